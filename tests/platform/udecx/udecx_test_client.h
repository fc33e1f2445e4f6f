// A small UdeCx client driver for the USB device emulation and USB host tests, and the machine it
// runs in.
//
//   UdecxTestClient  function driver of a test PCI function (PCI\VEN_1AB4&DEV_7101, inf/test_udecx.inf):
//                    an emulated host controller (one USB 2.0 and one USB 3.0 port, so the USB 3.0
//                    port is 2) with one SuperSpeed device carrying one MBIM function: default control
//                    endpoint, interrupt IN 0x82, bulk IN 0x81, bulk OUT 0x01. The endpoints' URBs are
//                    served by the test itself: control transfers through a handler the test sets, the
//                    data endpoints' manual queues by retrieving from them.
//
// Callbacks are recorded as text: "LinkPowerEntry", "LinkPowerExit <wake setting>",
// "FunctionSuspend <interface> <power>", "EndpointReset 0x<address>", "Ready 0x<address>",
// "Capability <Data1 in hex>".
#pragma once

#include <km/pnp.h>
#include <plat/pcibus.h>
#include <udecx.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace udecxtest {

constexpr plat::pci::Address kSlot{0, 5, 0};
constexpr USHORT kVendor = 0x1AB4;
constexpr USHORT kDevice = 0x7101;
constexpr char kHardwareId[] = "PCI\\VEN_1AB4&DEV_7101";
constexpr USHORT kUsbVendor = 0x1AB4;
constexpr USHORT kUsbProduct = 0x7102;
constexpr unsigned kUsb3Port = 2;

// {3ABF6F2D-71C4-462A-8A92-1E6861E6AF27}
inline constexpr GUID kHostControllerInterface = {
    0x3ABF6F2D, 0x71C4, 0x462A, {0x8A, 0x92, 0x1E, 0x68, 0x61, 0xE6, 0xAF, 0x27}};

using Bytes = std::vector<uint8_t>;

// What the emulated device registers with the class extension.
struct Descriptors {
    Bytes device;
    Bytes bos;
    Bytes configuration;
    Bytes string0;
    std::map<uint8_t, std::u16string> strings;  // language 0x0409
};
// The MBIM function's device: device descriptor (class EF/02/01), the 22-byte BOS, the 123-byte
// configuration, strings 1 to 3.
Descriptors MbimDevice();

struct Options {
    bool plugInAtAdd = true;  // build and plug in the device during device add (before the start)
    Descriptors descriptors = MbimDevice();
    NTSTATUS linkPowerExit = STATUS_SUCCESS;  // what the link power exit callback returns
};
Options& Settings();

class Recorder {
  public:
    void Add(std::string event);
    std::vector<std::string> Take();
    std::vector<std::string> Snapshot();
    size_t Count(const std::string& event);
    bool WaitFor(const std::string& event, int seconds = 20);

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
};

// A control transfer as it reached the control queue.
struct ControlRecord {
    WDF_USB_CONTROL_SETUP_PACKET setup{};
    Bytes data;  // the buffer as it arrived (OUT data; IN: what the host sent in, zeros)
};

// Driver-side state the tests read and steer.
struct Client {
    std::atomic<WDFDEVICE> device{nullptr};
    std::atomic<UDECXUSBDEVICE> usb{nullptr};
    std::atomic<WDFQUEUE> control{nullptr};
    std::atomic<WDFQUEUE> interruptIn{nullptr};
    std::atomic<WDFQUEUE> bulkIn{nullptr};
    std::atomic<WDFQUEUE> bulkOut{nullptr};
    Recorder events;

    std::mutex mutex;
    std::vector<ControlRecord> controls;
    // Called for every control transfer that reaches the driver; returns true when it keeps the
    // request (to complete it later). Unset: IN transfers are answered with bytes 0, 1, 2, ... and
    // every transfer succeeds with its whole length.
    std::function<bool(WDFREQUEST, const WDF_USB_CONTROL_SETUP_PACKET&)> controlHandler;
    // Called for an endpoint reset; unset: the request completes at once with success.
    std::function<void(UDECXUSBENDPOINT, WDFREQUEST)> resetHandler;
    // Called (after the record) when a data endpoint's queue goes from empty to holding URBs.
    std::function<void(UCHAR address)> readyHandler;
};
Client& State();

// Builds the emulated device from Settings() and plugs it into port 2, as the driver (the device
// add does it when plugInAtAdd is set).
NTSTATUS CreateDevice();
// UdecxUsbDevicePlugOutAndDelete as the driver.
NTSTATUS PlugOut();
NTSTATUS SignalFunctionWake(ULONG interfaceNumber);
std::vector<ControlRecord> TakeControls();

// Takes the next URB of a manual queue (nullptr when none); completes a URB.
WDFREQUEST Next(WDFQUEUE queue);
void CompleteUrb(WDFREQUEST request, NTSTATUS status, ULONG bytes);

// The PCI function the controller driver binds to.
class ControllerFunction : public plat::pci::Function {
  public:
    ControllerFunction();
    uint32_t ConfigRead(uint32_t offset, unsigned width) override;
    void ConfigWrite(uint32_t offset, unsigned width, uint32_t value) override;
    uint64_t BarRead(unsigned, uint64_t, unsigned) override { return ~0ull; }
    void BarWrite(unsigned, uint64_t, unsigned, uint64_t) override {}
    uint64_t BarSize(unsigned) const override { return 0; }
    unsigned MsiMessages() const override { return 0; }

  private:
    std::mutex mutex_;
    uint8_t config_[256] = {};
};

// Resets the PnP manager and the client's state, registers the client driver and its INF file.
class Machine {
  public:
    Machine();
    ~Machine();
    // Attaches the function and enumerates; returns the controller's instance path ("" when it
    // did not start).
    std::string Start();
    // Removes the controller device (orderly removal).
    NTSTATUS Remove();
    std::string path;
};

}  // namespace udecxtest
