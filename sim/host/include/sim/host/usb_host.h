// The host operating system's USB stack above the emulated host controllers: a root hub per
// controller that enumerates each device plugged into a root port (device descriptor 8 then 18
// bytes, SET_ADDRESS, BOS 5 then wTotalLength, configuration 9 then wTotalLength, strings 0 to 3 in
// language 0x0409, SET_SEL and SET_ISOCH_DELAY for a SuperSpeed device, SET_CONFIGURATION 1),
// validating every descriptor it reads, and binds class drivers to the device's functions by
// class, subclass and protocol.
//
// A function is an interface association (its first interface's number, its interface count, the
// association's class triple) or, for interfaces outside every association, one interface with the
// class triple of its alternate setting 0.
//
// Threads: the hub runs enumeration on its own thread. Each device has a device thread (PASSIVE_LEVEL)
// on which every call into its class drivers runs, one at a time: the factory that binds a function,
// the completion callback of every transfer they submitted, FunctionWake and PlugOut. The calls of
// UsbFunction may be made on any thread at PASSIVE_LEVEL, the synchronous ones too (also from a
// device-thread callback: their completion does not pass through the device thread).
#pragma once

#include <ntddk.h>
#include <usb.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim::host {

struct UsbSetup {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;
};

// One transfer a class driver submits. The transfer (and its buffer) belongs to the stack from Submit
// until its completion callback has been called; keep the shared pointer, never a raw pointer into
// the buffer, across that time.
struct UsbTransfer {
    // Set by the submitter.
    uint8_t endpoint = 0;         // endpoint address (bit 7 IN); 0 is the default control endpoint
    UsbSetup setup{};             // control transfers: wLength is set from the buffer's size by Submit
    std::vector<uint8_t> buffer;  // OUT: the bytes sent; IN: buffer.size() bytes are asked for
    // Called once on the device thread when the transfer has completed (not when Submit refused it).
    std::function<void(UsbTransfer& transfer)> completion;
    void* context = nullptr;  // the submitter's

    // Results, valid in the completion callback. IN data is buffer[0, actualLength).
    NTSTATUS status = STATUS_PENDING;
    USBD_STATUS usbdStatus = USBD_STATUS_PENDING;
    uint32_t actualLength = 0;
};
using UsbTransferPtr = std::shared_ptr<UsbTransfer>;

enum class UsbSpeed { Low, Full, High, Super };

// A function of a configured device, as its class driver drives it.
class UsbFunction {
  public:
    virtual ~UsbFunction() = default;

    // Where the device is: bus (its controller's number on this host, from 1), root port, address.
    virtual unsigned bus() const = 0;
    virtual unsigned port() const = 0;
    virtual unsigned address() const = 0;
    virtual UsbSpeed speed() const = 0;

    virtual uint8_t firstInterface() const = 0;
    virtual uint8_t interfaceCount() const = 0;
    virtual uint8_t functionClass() const = 0;
    virtual uint8_t functionSubClass() const = 0;
    virtual uint8_t functionProtocol() const = 0;

    // The descriptors read at enumeration (validated: every length and type checked). The
    // configuration descriptor is the whole set, wTotalLength bytes.
    virtual const std::vector<uint8_t>& deviceDescriptor() const = 0;
    virtual const std::vector<uint8_t>& configurationDescriptor() const = 0;
    // The descriptors of one interface's alternate setting: from its interface descriptor up to the
    // next interface (or association) descriptor; empty when the configuration has no such setting.
    virtual std::vector<uint8_t> InterfaceDescriptors(uint8_t interfaceNumber,
                                                      uint8_t alternateSetting) const = 0;
    // A string read at enumeration (language 0x0409), empty when the device had none at that index.
    virtual std::u16string String(uint8_t index) const = 0;

    // False once the device is unplugged (PlugOut follows on the device thread).
    virtual bool present() const = 0;

    // Submits a transfer. STATUS_PENDING: its completion callback will be called exactly once.
    // Otherwise refused, no callback: STATUS_NO_SUCH_DEVICE once the device is gone,
    // STATUS_INVALID_PARAMETER for an endpoint that is not in the selected alternate setting of one
    // of this function's interfaces (or a control transfer whose buffer exceeds 65535 bytes),
    // STATUS_DEVICE_NOT_READY while the device is suspended.
    virtual NTSTATUS Submit(const UsbTransferPtr& transfer) = 0;
    // Cancels a pending transfer: its completion follows with STATUS_CANCELLED, unless it completed
    // otherwise first. Nothing for a transfer that is not pending.
    virtual void Cancel(const UsbTransferPtr& transfer) = 0;

    // A control transfer on the default endpoint, waited for (at most timeoutMs of platform time; a
    // transfer that takes longer is cancelled and STATUS_IO_TIMEOUT returned). `data` holds
    // setup.wLength bytes (OUT: sent; IN: received, *actual of them valid). Returns the transfer's
    // status.
    virtual NTSTATUS ControlTransfer(const UsbSetup& setup, void* data, uint32_t* actual,
                                     uint32_t timeoutMs = 5000) = 0;
    // SET_INTERFACE of one of the function's interfaces, waited for. On success only the endpoints of
    // the new setting take transfers; transfers pending on endpoints of the old setting are cancelled
    // first. STATUS_INVALID_PARAMETER for a setting the configuration does not have.
    virtual NTSTATUS SelectAlternateSetting(uint8_t interfaceNumber, uint8_t alternateSetting) = 0;
    virtual uint8_t AlternateSetting(uint8_t interfaceNumber) const = 0;
};
using UsbFunctionPtr = std::shared_ptr<UsbFunction>;

// One class driver's binding to one function.
class UsbFunctionDriver {
  public:
    virtual ~UsbFunctionDriver() = default;
    // The device signalled a function wake for this function (the host has resumed it: its link is
    // in U0 and the function is no longer suspended). Device thread.
    virtual void FunctionWake() {}
    // The device was unplugged, or the host stopped. Called once, on the device thread, after every
    // transfer this binding submitted has completed (those the device still held with
    // STATUS_CANCELLED); no callback of the binding comes afterwards and Submit fails.
    virtual void PlugOut() = 0;
};
using UsbFunctionDriverPtr = std::shared_ptr<UsbFunctionDriver>;

// A class triple to match; -1 matches any value.
struct UsbClassMatch {
    int functionClass = -1;
    int functionSubClass = -1;
    int functionProtocol = -1;
};

// Offered a matching function of a configured device, on its device thread: returns the binding
// (which may start transfers from here), or nullptr to leave the function to the next matching
// driver. The host keeps the binding until PlugOut has returned.
using UsbClassDriverFactory = std::function<UsbFunctionDriverPtr(const UsbFunctionPtr& function)>;

// What the hub reports of a device it enumerated (or failed to).
struct UsbDeviceInfo {
    enum class State { Enumerating, Configured, Failed, Suspended };
    unsigned bus = 0;
    unsigned port = 0;
    unsigned address = 0;
    UsbSpeed speed = UsbSpeed::Super;
    State state = State::Enumerating;
    std::string failure;  // why enumeration failed, naming the descriptor and byte
    std::vector<uint8_t> deviceDescriptor;
    std::vector<uint8_t> configurationDescriptor;
    std::vector<std::string> boundDrivers;  // names of the class drivers bound to its functions
};

// A URB as the host submitted it and as it completed, for observers (the usbmon capture, tests).
struct UsbUrbRecord {
    bool completion = false;  // false: the submission; true: its completion
    uint64_t id = 0;          // the same for a submission and its completion
    int64_t time = 0;         // platform ticks
    unsigned bus = 0;
    unsigned address = 0;      // the device's address when the URB was submitted (0 before SET_ADDRESS)
    uint8_t endpoint = 0;      // with the direction bit
    uint8_t transferType = 0;  // USB_ENDPOINT_TYPE_CONTROL, _BULK or _INTERRUPT
    bool isControl() const { return transferType == USB_ENDPOINT_TYPE_CONTROL; }
    UsbSetup setup{};
    uint32_t length = 0;  // submission: the transfer's length; completion: the bytes transferred
    NTSTATUS status = STATUS_PENDING;
    USBD_STATUS usbdStatus = USBD_STATUS_PENDING;
    // The data of the record: an OUT submission's bytes, an IN completion's received bytes.
    std::vector<uint8_t> data;
};
using UsbUrbObserver = std::function<void(const UsbUrbRecord& record)>;

class UsbHost {
  public:
    UsbHost();
    ~UsbHost();  // Stop()
    UsbHost(const UsbHost&) = delete;
    UsbHost& operator=(const UsbHost&) = delete;

    // Registers a class driver before or after Start; a device configured later is offered to it
    // (drivers registered first are offered a function first).
    void RegisterClassDriver(const std::string& name, const UsbClassMatch& match,
                             UsbClassDriverFactory factory);

    // Attaches to every emulated controller that is running or starts later, and enumerates what
    // is plugged into them. Stop detaches: every bound function gets PlugOut (after its transfers
    // have completed) before Stop returns. PASSIVE_LEVEL, not on a device thread.
    void Start();
    void Stop();

    // Observers of every URB submission and completion, called on the thread where it happens
    // (they record and return). Returns a cookie for RemoveUrbObserver, which returns once no call
    // of that observer is running.
    uint64_t AddUrbObserver(UsbUrbObserver observer);
    void RemoveUrbObserver(uint64_t cookie);
    // Writes every URB to a usbmon capture file (pcap, LINKTYPE_USB_LINUX_MMAPPED); false when the
    // file cannot be created. A second call replaces the first capture; StopCapture closes the file.
    bool StartCapture(const std::string& path);
    void StopCapture();

    // Waits until the hub and every device thread have nothing left to do (enumeration done, bindings
    // made, plug-outs told). PASSIVE_LEVEL, not on a device thread.
    void WaitIdle();
    std::vector<UsbDeviceInfo> Devices();

    // Selective suspend of a device: every function is suspended (SET_FEATURE(FUNCTION_SUSPEND) with
    // remote wake enabled), then the link enters U3. Resume brings the link to U0 and resumes every
    // function. A function wake that the device signals resumes it likewise and reaches its binding's
    // FunctionWake.
    NTSTATUS SuspendDevice(unsigned bus, unsigned port);
    NTSTATUS ResumeDevice(unsigned bus, unsigned port);

    class Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim::host
