// A small fake parent for the cases the real bus driver cannot produce: a bus driver on a fake PCI
// function that plugs a child with the bus driver's child hardware ID and offers it a version-2 MHI
// client interface (query interface and/or IOCTL) whose operations the test scripts: the number of
// MHI devices, the data window, refused channels, resets that complete at once or never, the
// environment reported at registration. Bound to the child: a pipe harness driver whose device
// carries Wendrel's device context, so that tests drive the driver's pipes, flushes and teardown on
// the test thread. Everything runs at PASSIVE_LEVEL on the test's thread unless said otherwise.
#pragma once

#include <km/pnp.h>
#include <plat/pcibus.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "wendrel.h"

namespace fakebus {

constexpr plat::pci::Address kSlot{0, 5, 0};
constexpr plat::pci::Address kSecondSlot{0, 6, 0};
constexpr char kChildHardwareId[] = "DA07590B-4C4C-47A2-A04C-933F00E7FD54\\JX_UDE";

enum class ResetMode { kAtOnce, kNever };

// What the fake interface does; set before the bus starts.
struct Script {
    bool offerQueryInterface = true;
    bool answerIoctl = true;
    ULONG deviceCount = 1;
    MHI_DATA_WINDOW window{0, 0x2000000000ULL};
    std::set<ULONG> refusedChannels;  // OpenChannel answers 1
    ResetMode reset = ResetMode::kAtOnce;
    ULONG environment = MHI_EE_AMSS;  // what RegisterStatusCallback reports
    MHI_STATUS registerResult = MHI_STATUS_SUCCESS;
    // Run by the operations, outside the fake's lock: after a successful OpenChannel (with the
    // channel), and inside RegisterStatusCallback once the callback is stored, before it returns.
    std::function<void(ULONG channel)> onOpen;
    std::function<void()> onRegister;
    // QueueTransfer and SendControlSignals, with the channel the handle names; unset: both refuse.
    // Called on the driver's thread, outside the fake's lock.
    std::function<MHI_STATUS(ULONG channel, PMHI_TRANSFER_DESCRIPTOR descriptor)> queue;
    std::function<MHI_STATUS(ULONG channel, ULONG signals)> signals;
    // After a CloseChannel, with the channel, outside the fake's lock.
    std::function<void(ULONG channel)> onClose;
};

// What the fake interface saw.
struct Record {
    std::vector<ULONG> opened;  // channels, in order of successful opens
    std::vector<ULONG> closed;  // channels, in order of closes
    std::vector<ULONG> resets;  // channels whose reset was asked
    std::set<ULONG> open;       // channels open now
    ULONG registrations = 0;
    ULONG withdrawals = 0;
    MHI_STATUS_CALLBACK callback = nullptr;
    PVOID callbackContext = nullptr;
};

Script& TheScript();
Record Snapshot();
// Calls the reset callback stored for a channel whose reset was never completed (a late reset).
bool CompleteReset(ULONG channel);
// Calls the registered status callback as the bus driver's worker would.
void Report(ULONG value);
// The completion callback and context a channel was last opened with (nullptr when never opened).
MHI_COMPLETION_CALLBACK CompletionOf(ULONG channel, PVOID* context = nullptr);

// The harness device bound to the child: Wendrel's context on a framework device.
PWDFDEVICE_CONTEXT HarnessContext(unsigned index = 0);
WDFDEVICE HarnessDevice(unsigned index = 0);

// The driver bound to the fake bus's child: the pipe harness, or Wendrel itself (in process).
enum class Child { kHarness, kWendrel };

// One fake PC: the fake PCI function(s), the INF file of the fake bus and the child's driver.
class Machine {
  public:
    explicit Machine(Child child = Child::kHarness);
    ~Machine();
    // Enumerates `buses` fake buses (one child each); with the harness, true once it is bound to the
    // first child; with Wendrel, true once the child's device node is started.
    bool Start(unsigned buses = 1);
    // The instance path of the first device with a service, "" when none.
    static std::string Instance(const std::string& service);
    static bool Started(const std::string& service);
    // The harness's binding as device add did it (the interface, the one device entry).
    bool Bind(PWDFDEVICE_CONTEXT context);

  private:
    Child child_;
};

}  // namespace fakebus
