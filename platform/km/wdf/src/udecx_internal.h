// The USB device emulation class extension inside the framework: the emulated host controller (the
// class extension of a framework device, and the km::usb::Controller the host drives), its emulated
// USB devices and their simple endpoints, and the URBs in flight to the driver's queues.
//
// Lifetimes: the Controller lives as long as its framework device or a host holds it; once its device
// stops it refuses every call. A USB device's state (DeviceState) is shared by its framework object
// (UDECXUSBDEVICE), the controller's port and every URB still in flight, so a URB the driver completes
// after the device is gone finds nothing freed. Endpoints are framework objects, children of the USB
// device object.
//
// Locks: a DeviceState's mutex guards its USB state, endpoints and URBs in flight; the controller's
// mutex guards its ports; neither is held while the driver or the host is called. Calls into the
// driver for a device run inside an "operation" that plug-out waits for.
#pragma once

#include <km/usb.h>
#include <udecx.h>

#include <array>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "fx_device.h"
#include "fx_io.h"
#include "fx_object.h"

namespace udecx {

class Controller;
class DeviceState;
class UsbDeviceObject;
class EndpointObject;

// Registered descriptors by type, index and language (0xFFFF: any language).
using DescriptorKey = std::tuple<uint8_t, uint8_t, uint16_t>;
constexpr uint16_t kAnyLanguage = 0xFFFF;

}  // namespace udecx

struct _UDECXUSBDEVICE_INIT {
    static constexpr uint32_t kMagic = 0x49445544;  // "DUDI"
    uint32_t magic = kMagic;
    std::shared_ptr<udecx::Controller> controller;
    UDECX_USB_DEVICE_STATE_CHANGE_CALLBACKS callbacks{};
    UDECX_USB_DEVICE_SPEED speed = UdecxUsbSuperSpeed;
    UDECX_ENDPOINT_TYPE endpointsType = UdecxEndpointTypeSimple;
    std::map<udecx::DescriptorKey, std::vector<uint8_t>> descriptors;
};

struct _UDECXUSBENDPOINT_INIT {
    static constexpr uint32_t kMagic = 0x49455544;  // "DUEI"
    uint32_t magic = kMagic;
    std::shared_ptr<udecx::DeviceState> device;
    udecx::UsbDeviceObject* owner = nullptr;
    UCHAR address = 0;
    UDECX_USB_ENDPOINT_CALLBACKS callbacks{};
};

namespace udecx {

// Live counts for tests (km::usb::LiveObjects).
void CountInit(int delta);
void CountDevice(int delta);
void CountEndpoint(int delta);

// The USBD status that an NTSTATUS completion gives a URB, and the reverse.
USBD_STATUS UsbdStatusOf(NTSTATUS status);
NTSTATUS NtStatusOf(USBD_STATUS status);

// One URB that the class extension handed to the driver (through an endpoint queue, or as the
// request of an endpoint reset). Reached from the request's IRP (Argument2).
struct UrbContext {
    static constexpr uint32_t kMagic = 0x43425255;  // "URBC"
    uint32_t magic = kMagic;
    km::usb::UrbPtr urb;
    km::usb::UrbCompletion done;
    std::shared_ptr<DeviceState> device;
};

// The URB context of a request the class extension created; a bug check naming `call` for any other
// request.
UrbContext* UrbOf(WDFREQUEST request, fx::Request** object, const char* call);

class EndpointObject : public fx::Object {
  public:
    EndpointObject(std::shared_ptr<DeviceState> device, UCHAR address,
                   const UDECX_USB_ENDPOINT_CALLBACKS& callbacks)
        : fx::Object(fx::Type::UsbEndpoint),
          device_(std::move(device)),
          address_(address),
          callbacks_(callbacks) {
        CountEndpoint(1);
    }
    ~EndpointObject() override { CountEndpoint(-1); }
    static EndpointObject* FromHandle(UDECXUSBENDPOINT handle, const char* call) {
        return fx::Object::From<EndpointObject>(handle, fx::Type::UsbEndpoint, call);
    }
    UDECXUSBENDPOINT wdf() { return static_cast<UDECXUSBENDPOINT>(handle()); }
    UCHAR address() const { return address_; }
    const UDECX_USB_ENDPOINT_CALLBACKS& callbacks() const { return callbacks_; }
    const std::shared_ptr<DeviceState>& device() const { return device_; }

    // The endpoint's queue (guarded by the device's mutex).
    fx::Queue* queue = nullptr;

  protected:
    void Dispose() override;

  private:
    std::shared_ptr<DeviceState> device_;
    UCHAR address_;
    UDECX_USB_ENDPOINT_CALLBACKS callbacks_;
};

class UsbDeviceObject : public fx::Object {
  public:
    explicit UsbDeviceObject(std::shared_ptr<DeviceState> state)
        : fx::Object(fx::Type::UsbDevice), state_(std::move(state)) {
        CountDevice(1);
    }
    ~UsbDeviceObject() override { CountDevice(-1); }
    static UsbDeviceObject* FromHandle(UDECXUSBDEVICE handle, const char* call) {
        return fx::Object::From<UsbDeviceObject>(handle, fx::Type::UsbDevice, call);
    }
    UDECXUSBDEVICE wdf() { return static_cast<UDECXUSBDEVICE>(handle()); }
    const std::shared_ptr<DeviceState>& state() const { return state_; }

  protected:
    void Dispose() override;
    bool needsPassiveDispose() const override { return true; }

  private:
    std::shared_ptr<DeviceState> state_;
};

// An emulated USB device: what its init registered, where it is plugged in, and the USB state the
// host's requests set.
class DeviceState : public std::enable_shared_from_this<DeviceState> {
  public:
    DeviceState(const std::shared_ptr<Controller>& controller, const UDECXUSBDEVICE_INIT& init);

    enum class Plug {
        Unplugged,  // created, not plugged in yet
        Pending,    // plugged in; the controller has not started (or has stopped)
        Attached,   // the host sees it on its port
        Gone,       // plugged out, or deleted
    };

    std::shared_ptr<Controller> controller() const { return controller_.lock(); }
    UDECX_USB_DEVICE_SPEED speed() const { return speed_; }
    UDECXUSBDEVICE handle() const { return handle_; }
    void SetHandle(UDECXUSBDEVICE handle) { handle_ = handle; }

    // Endpoint bookkeeping. AddEndpoint fails once plugged in or for an address taken.
    NTSTATUS AddEndpoint(EndpointObject* endpoint);
    void RemoveEndpoint(EndpointObject* endpoint);
    void SetEndpointQueue(EndpointObject* endpoint, fx::Queue* queue);

    // Plugging. PlugIn records the port (Pending); the controller attaches it when it runs.
    NTSTATUS PlugIn(unsigned port);
    Plug plug();
    unsigned port();
    // The controller runs: the device is reset to the default state and the host sees it.
    bool Attach();
    // Detaches from the host: new URBs are refused, running operations are waited for, and the URBs
    // in flight are cancelled (those still queued complete now). `forGood`: plugged out or deleted
    // (Gone); otherwise the controller stopped and the device waits for its next start (Pending).
    // Returns true when the device was attached.
    bool Detach(bool forGood);

    // A URB from the host for this device (controller's Submit).
    NTSTATUS Submit(const km::usb::UrbPtr& urb, km::usb::UrbCompletion done);
    void Cancel(km::usb::Urb* urb);
    // The URB's request completed (its IRP's final completion).
    void Finished(UrbContext* context);

    NTSTATUS SetLinkState(km::usb::LinkState state);
    km::usb::LinkState link();
    NTSTATUS SignalFunctionWake(ULONG interfaceNumber);

    size_t UrbsInFlight();

  private:
    // An operation on the device: driver callbacks and URB dispatch run inside one; Detach waits for
    // them. False when the device is not attached.
    bool Enter();
    void Leave();
    struct Operation {
        explicit Operation(DeviceState* device) : device_(device), entered_(device->Enter()) {}
        ~Operation() {
            if (entered_) {
                device_->Leave();
            }
        }
        bool entered() const { return entered_; }
        DeviceState* device_;
        bool entered_;
    };

    // Standard requests the class extension answers. True when handled (the URB is completed, now or
    // through the driver's endpoint reset).
    bool HandleStandard(const km::usb::UrbPtr& urb, const km::usb::UrbCompletion& done);
    // Sends the URB to an endpoint's queue as an internal device-control request.
    void Forward(const km::usb::UrbPtr& urb, km::usb::UrbCompletion done, fx::Queue* queue);
    // An endpoint reset request for CLEAR_FEATURE(ENDPOINT_HALT), completed by the driver.
    void ResetEndpoint(EndpointObject* endpoint, const km::usb::UrbPtr& urb, km::usb::UrbCompletion done);
    // Creates the request of a URB context; nullptr when it cannot be created.
    fx::Request* NewRequest(const std::shared_ptr<UrbContext>& context, fx::Device* device);
    static void Complete(const km::usb::UrbPtr& urb, const km::usb::UrbCompletion& done, NTSTATUS status,
                         uint32_t actual);
    // The configuration descriptor's bConfigurationValue, bmAttributes and whether an interface has
    // an alternate setting (read from the registered descriptor, bounds-checked).
    bool ConfigurationValue(uint8_t* value, uint8_t* attributes);
    bool HasSetting(uint8_t interfaceNumber, uint8_t alternate);
    void ResetUsbState();

    std::weak_ptr<Controller> controller_;
    fx::Device* controllerDevice_;
    UDECX_USB_DEVICE_STATE_CHANGE_CALLBACKS callbacks_;
    UDECX_USB_DEVICE_SPEED speed_;
    std::map<DescriptorKey, std::vector<uint8_t>> descriptors_;
    UDECXUSBDEVICE handle_ = nullptr;

    std::mutex mutex_;
    std::condition_variable cv_;
    Plug plug_ = Plug::Unplugged;
    unsigned port_ = 0;
    int operations_ = 0;
    bool closing_ = false;
    std::map<UCHAR, EndpointObject*> endpoints_;
    std::map<km::usb::Urb*, io::IrpPtr> inFlight_;

    // USB state set by the host.
    uint8_t address_ = 0;
    uint8_t configuration_ = 0;
    std::map<uint8_t, uint8_t> alternates_;
    bool remoteWake_ = false;
    bool u1_ = false;
    bool u2_ = false;
    std::array<uint8_t, 6> sel_{};
    uint16_t isochDelay_ = 0;
    km::usb::LinkState link_ = km::usb::LinkState::U0;
};

// The emulated host controller of one framework device.
class Controller : public km::usb::Controller,
                   public fx::ClassExtension,
                   public std::enable_shared_from_this<Controller> {
  public:
    Controller(fx::Device* device, const UDECX_WDF_DEVICE_CONFIG& config);

    fx::Device* device() const { return device_; }
    WDFDEVICE wdf() const { return device_->wdf(); }
    unsigned usb20Ports() const { return config_.NumberOfUsb20Ports; }
    unsigned usb30Ports() const { return config_.NumberOfUsb30Ports; }

    // km::usb::Controller.
    std::string name() const override;
    bool running() const override;
    unsigned PortCount() const override;
    km::usb::PortInfo Port(unsigned port) const override;
    void SetListener(km::usb::PortListener* listener) override;
    NTSTATUS QueryCapability(const GUID& capability, ULONG outputLength,
                             std::vector<uint8_t>* output) override;
    NTSTATUS Submit(unsigned port, const km::usb::UrbPtr& urb, km::usb::UrbCompletion done) override;
    void Cancel(const km::usb::UrbPtr& urb) override;
    NTSTATUS SetLinkState(unsigned port, km::usb::LinkState state) override;

    // fx::ClassExtension.
    bool Dispatch(const io::IrpPtr& irp) override;
    void Started() override;
    void Stopping() override;

    // Ports for the devices.
    NTSTATUS TakePort(const std::shared_ptr<DeviceState>& device, unsigned port);
    void ReleasePort(DeviceState* device);
    // Attaches a pending device when the controller runs (PlugIn after the start).
    void AttachIfRunning(const std::shared_ptr<DeviceState>& device);
    // Tells the host.
    void NotifyConnected(unsigned port, UDECX_USB_DEVICE_SPEED speed);
    void NotifyDisconnected(unsigned port);
    void NotifyFunctionWake(unsigned port, unsigned interfaceNumber);

    // The user-mode host-controller queries.
    bool HandleUserIoctl(fx::Request* request);

  private:
    std::shared_ptr<DeviceState> DeviceOn(unsigned port) const;

    fx::Device* device_;
    UDECX_WDF_DEVICE_CONFIG config_;
    unsigned number_;  // the controller's number on the machine (root hub names)

    mutable std::mutex mutex_;
    bool running_ = false;
    std::vector<std::shared_ptr<DeviceState>> ports_;  // index = port number - 1

    std::mutex listenerMutex_;  // held while the listener is called
    km::usb::PortListener* listener_ = nullptr;
};

// The machine's running controllers and their watchers.
void ControllerStarted(const std::shared_ptr<Controller>& controller);
void ControllerStopped(const std::shared_ptr<Controller>& controller);

}  // namespace udecx
