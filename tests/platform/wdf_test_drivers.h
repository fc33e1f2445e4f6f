// Small framework drivers for the PnP, power and I/O tests, and a fake PCI function for them to drive.
//
//   WdfTestBus    function driver of the test PCI function (PCI\VEN_1AB4&DEV_7001, inf/test_wdf.inf): records
//                 every PnP and power callback, creates one interrupt object per MSI message, answers the
//                 test IOCTLs below, and plugs a child PDO ({5A1C7E53-...}\TEST_CHILD) on request
//   WdfTestChild  function driver of that child: records its callbacks and sends every IOCTL down
//
// Callbacks are recorded as "<who>:<callback>[ <state>]" where <who> is bus, pdo or child.
#pragma once

#include <km/pnp.h>
#include <plat/pcibus.h>
#include <wdf.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wdftest {

constexpr plat::pci::Address kBusSlot{0, 3, 0};
constexpr USHORT kVendor = 0x1AB4;
constexpr USHORT kDevice = 0x7001;
constexpr char kBusHardwareId[] = "PCI\\VEN_1AB4&DEV_7001";
constexpr char kChildHardwareId[] = "{5A1C7E53-9B2D-4D11-8C3A-0F1E2D3C4B5A}\\TEST_CHILD";

// {0E3C9D21-7B4A-4E5F-9A8B-1C2D3E4F5A6B}
inline constexpr GUID kBusInterfaceClass = {
    0x0E3C9D21, 0x7B4A, 0x4E5F, {0x9A, 0x8B, 0x1C, 0x2D, 0x3E, 0x4F, 0x5A, 0x6B}};
// {6D4B2A10-3C5E-4F70-8192-A3B4C5D6E7F8}: the query interface the bus offers (version 2, 48 bytes)
inline constexpr GUID kTestInterface = {
    0x6D4B2A10, 0x3C5E, 0x4F70, {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8}};

// {A1B2C3D4-0001-0002-0003-000400050006}: the bus type the bus reports for its children
inline constexpr GUID kChildBusType = {
    0xA1B2C3D4, 0x0001, 0x0002, {0x00, 0x03, 0x00, 0x04, 0x00, 0x05, 0x00, 0x06}};

struct TEST_INTERFACE {
    INTERFACE Header;
    ULONG (*GetMagic)(PVOID Context);
    PVOID Reserved;
};
static_assert(sizeof(TEST_INTERFACE) == 48);

#define IOCTL_TEST_ECHO CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TEST_WHO CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TEST_PEND CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TEST_OVERRUN CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TEST_PLUG CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TEST_UNPLUG CTL_CODE(FILE_DEVICE_UNKNOWN, 0x805, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TEST_FAIL CTL_CODE(FILE_DEVICE_UNKNOWN, 0x806, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TEST_UNHANDLED CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TEST_READ_ONLY CTL_CODE(FILE_DEVICE_UNKNOWN, 0x807, METHOD_BUFFERED, FILE_READ_ACCESS)
#define IOCTL_TEST_TO_MANUAL CTL_CODE(FILE_DEVICE_UNKNOWN, 0x809, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TEST_PARK_UNMARKED CTL_CODE(FILE_DEVICE_UNKNOWN, 0x80A, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_TEST_FAIL_FOR_GOOD CTL_CODE(FILE_DEVICE_UNKNOWN, 0x80B, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Walks the static child list and reads every child's context: STATUS_SUCCESS when each names the bus.
#define IOCTL_TEST_WALK_CHILDREN CTL_CODE(FILE_DEVICE_UNKNOWN, 0x80C, METHOD_BUFFERED, FILE_ANY_ACCESS)

// What IOCTL_TEST_WHO returns.
struct WhoAnswer {
    ULONG requestorMode;
    ULONG admin;
    ULONG passive;
};

// How the test drivers behave; tests set it before the device starts.
struct Options {
    NTSTATUS queryStop = STATUS_SUCCESS;
    NTSTATUS queryRemove = STATUS_SUCCESS;
    NTSTATUS prepareHardware = STATUS_SUCCESS;
    bool busSddl = false;  // the bus's SDDL admits users read-only
    bool exclusive = false;
    bool assignIdle = false;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle{};
    NTSTATUS idleStatus = STATUS_SUCCESS;  // what WdfDeviceAssignS0IdleSettings returned
    bool pofx = false;
    bool holdPowerInSelfManagedIo = false;
    bool plugChildAtStart = false;
    bool childQueuePowerManaged = false;
    bool numberedNames = false;   // "\Device\WdfTestBus<n>" with the first free n, and its link
    bool manualQueue = false;     // a manual queue that IOCTL_TEST_TO_MANUAL forwards to
    bool cancelCompletes = true;  // the cancel routine completes the parked request
    bool childSendsWho = false;   // the child's device add asks its parent IOCTL_TEST_WHO synchronously
    bool childIdles = false;      // the child's device idles armed for wake from S0
};

Options& Settings();

// The record of callbacks, in order.
class Recorder {
  public:
    void Add(std::string event);
    std::vector<std::string> Take();
    std::vector<std::string> Snapshot();
    // Waits (real time, generous) until `event` has been recorded.
    bool WaitFor(const std::string& event, int seconds = 20);
    size_t Count(const std::string& event);

  private:
    std::mutex mutex_;
    std::vector<std::string> events_;
};
Recorder& Events();

// A PCI function with a register BAR, MSI messages and a configuration space with a power-management
// capability.
class FakeFunction : public plat::pci::Function {
  public:
    explicit FakeFunction(unsigned messages = 2, USHORT device = kDevice);
    uint32_t ConfigRead(uint32_t offset, unsigned width) override;
    void ConfigWrite(uint32_t offset, unsigned width, uint32_t value) override;
    uint64_t BarRead(unsigned bar, uint64_t offset, unsigned width) override;
    void BarWrite(unsigned bar, uint64_t offset, unsigned width, uint64_t value) override;
    uint64_t BarSize(unsigned bar) const override { return bar == 0 ? 0x1000 : 0; }
    unsigned MsiMessages() const override { return messages_; }
    // The power state bits of the PMCSR (0 = D0 .. 3 = D3).
    unsigned PowerState();

  private:
    std::mutex mutex_;
    uint8_t config_[256] = {};
    uint32_t registers_[0x400] = {};
    unsigned messages_;
};

// Registers both test drivers, resets the machine and the settings, and attaches a fake function.
class Machine {
  public:
    explicit Machine(unsigned messages = 2);
    ~Machine();
    // Enumerates and returns the bus device's instance path ("" when it did not appear).
    std::string Start();
    std::shared_ptr<FakeFunction> function;
};

// The instance path of the first device with a hardware ID.
std::string PathOf(const char* hardwareId);
// Opens a link as a caller; nullptr on failure (the status in *status).
km::io::Handle* OpenAs(const char16_t* path, km::io::Caller caller, NTSTATUS* status = nullptr);

// Driver-side state tests read.
struct BusState {
    std::atomic<WDFDEVICE> device{nullptr};
    std::atomic<WDFREQUEST> parked{nullptr};
    std::atomic<int> isrIrql{-1};
    std::atomic<int> dpcIrql{-1};
    std::atomic<ULONG> isrMessage{0xFFFFFFFF};
    std::atomic<int> isrCalls{0};
    std::atomic<int> dpcCalls{0};
    std::atomic<ULONG> interfaceReferences{0};
    std::atomic<int> driverEntries{0};
    std::atomic<int> directedDowns{0};
    std::atomic<int> directedUps{0};
    POHANDLE pofx = nullptr;
    std::atomic<WDFDEVICE> child{nullptr};
    std::atomic<WDFQUEUE> manual{nullptr};
    std::atomic<int> readyCalls{0};
    std::atomic<int> cancelCalls{0};
    std::atomic<ULONG> deviceNumber{0xFFFFFFFF};
    std::atomic<NTSTATUS> childWhoStatus{STATUS_PENDING};
    WhoAnswer childWho{};
};
BusState& Bus();

}  // namespace wdftest
