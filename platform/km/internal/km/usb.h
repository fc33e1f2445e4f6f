// Platform-internal: the emulated USB host controllers that UdeCx client drivers create, as the host
// operating system's USB stack (sim/host) drives them. Not for driver code.
//
// A controller appears when its framework device has started and goes when it stops or is removed.
// The host attaches a port listener, hears of devices connected to and disconnected from its root
// ports, and submits URBs to the device on a port; the class extension answers what it answers itself
// and hands the rest to the driver's endpoint queues. Ports are numbered from 1, the USB 2.0 ports
// first.
//
// Threads: Submit, SetLinkState and QueryCapability may call the driver's callbacks and are
// PASSIVE_LEVEL; Cancel may come on any thread up to DISPATCH_LEVEL. URB completions are called on
// the thread that completes the URB (the driver's, at up to DISPATCH_LEVEL, or the submitter's, inside
// Submit, for requests the class extension answers at once), so a completion routine only records the
// result and wakes its owner.
#pragma once

#include <ntddk.h>
#include <usb.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace km::usb {

enum class Speed { Low, Full, High, Super };
enum class TransferType : uint8_t { Control, Bulk, Interrupt };
// U0: working; U3: suspended (the device's link power exit callback ran).
enum class LinkState { U0, U3 };

struct SetupPacket {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
};
static_assert(sizeof(SetupPacket) == 8);

// One USB request block. The URB owns its transfer buffer: the driver may keep and write it until it
// completes the request, whatever the host has done meanwhile.
struct Urb {
    uint64_t id = 0;       // set by Submit: unique on the machine
    uint8_t endpoint = 0;  // address: 0 the default control endpoint, bit 7 IN
    TransferType type = TransferType::Control;
    SetupPacket setup{};          // control transfers
    std::vector<uint8_t> buffer;  // OUT: the bytes sent; IN: room for the answer. Control: wLength bytes

    // Results, valid once completed.
    NTSTATUS status = STATUS_PENDING;
    USBD_STATUS usbdStatus = USBD_STATUS_PENDING;
    uint32_t actualLength = 0;

    bool in() const {
        return type == TransferType::Control ? (setup.bmRequestType & 0x80) != 0 : (endpoint & 0x80) != 0;
    }
};
using UrbPtr = std::shared_ptr<Urb>;
using UrbCompletion = std::function<void(const UrbPtr&)>;

struct PortInfo {
    unsigned number = 0;
    bool usb3 = false;
    bool connected = false;  // a device is plugged in and attached
    Speed speed = Speed::Super;
    LinkState link = LinkState::U0;
};

// What a host hears from a controller's root ports. Calls come on the thread of the event (the
// driver's plug-in or plug-out, the controller's start or stop, the driver's function wake) and must
// not call back into the controller on that thread: a listener records the event and returns.
class PortListener {
  public:
    virtual ~PortListener() = default;
    virtual void PortConnected(unsigned port, Speed speed) = 0;
    // Every URB of the device that the class extension still held is completed before this call.
    virtual void PortDisconnected(unsigned port) = 0;
    // The function whose first interface is `interfaceNumber` signalled a function wake; the link is
    // in U0.
    virtual void FunctionWake(unsigned port, unsigned interfaceNumber) = 0;
};

class Controller {
  public:
    virtual ~Controller() = default;

    // The instance path of the controller's device.
    virtual std::string name() const = 0;
    // False once the controller has stopped or its device is gone: every call then fails.
    virtual bool running() const = 0;
    virtual unsigned PortCount() const = 0;
    virtual PortInfo Port(unsigned port) const = 0;

    // Attaches the host (nullptr detaches). The connected ports are reported to the new listener at
    // once; returns only when no call to the old listener is running.
    virtual void SetListener(PortListener* listener) = 0;

    // The driver's capability callback (EvtUdecxWdfDeviceQueryUsbCapability) with an output buffer
    // of `outputLength` bytes; *output receives the bytes the driver reported. STATUS_NOT_SUPPORTED
    // when the driver gave no callback. PASSIVE_LEVEL.
    virtual NTSTATUS QueryCapability(const GUID& capability, ULONG outputLength,
                                     std::vector<uint8_t>* output) = 0;

    // Submits a URB to the device on a port. STATUS_PENDING: `done` is called exactly once with the
    // completed URB (possibly before Submit returns). Any other status: refused, `done` is not called, and
    // urb->status and urb->usbdStatus say why (no device: STATUS_NO_SUCH_DEVICE / USBD_STATUS_DEVICE_GONE; an
    // endpoint address the device lacks: STATUS_INVALID_PARAMETER / USBD_STATUS_INVALID_PIPE_HANDLE;
    // a control buffer that is not wLength bytes: STATUS_INVALID_PARAMETER /
    // USBD_STATUS_INVALID_PARAMETER; the link in U3: STATUS_DEVICE_NOT_READY / USBD_STATUS_ERROR_BUSY).
    virtual NTSTATUS Submit(unsigned port, const UrbPtr& urb, UrbCompletion done) = 0;
    // Cancels a pending URB: one still queued completes with STATUS_CANCELLED at once; one the driver
    // holds is offered to the driver's cancel routine. Nothing for a completed URB.
    virtual void Cancel(const UrbPtr& urb) = 0;

    // U3 entry (EvtUsbDeviceLinkPowerExit with the wake setting) and exit (EvtUsbDeviceLinkPowerEntry)
    // of a port's link; the driver's failure is returned and the link keeps its state. PASSIVE_LEVEL.
    virtual NTSTATUS SetLinkState(unsigned port, LinkState state) = 0;
};
using ControllerPtr = std::shared_ptr<Controller>;

// Hears of each controller as it starts (`started` true; those running when the watcher is added are
// reported from the call) and as it stops (false). Called on the PnP manager's thread; the watcher
// must not wait for the PnP manager.
using ControllerWatcher = std::function<void(const ControllerPtr& controller, bool started)>;
NTKERNELAPI uint64_t AddControllerWatcher(ControllerWatcher watcher);
// Returns once no call of that watcher is running.
NTKERNELAPI void RemoveControllerWatcher(uint64_t cookie);
// The controllers running now.
NTKERNELAPI std::vector<ControllerPtr> Controllers();

// What the class extension holds, for tests that look for leaks: device and endpoint inits not yet
// consumed or freed, UDECXUSBDEVICE and UDECXUSBENDPOINT objects alive, URBs handed to drivers and
// not completed.
struct ObjectCounts {
    size_t inits = 0;
    size_t devices = 0;
    size_t endpoints = 0;
    size_t urbsInFlight = 0;
};
NTKERNELAPI ObjectCounts LiveObjects();

}  // namespace km::usb
