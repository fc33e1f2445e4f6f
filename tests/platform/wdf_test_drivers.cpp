// The test drivers and the fake PCI function of wdf_test_drivers.h.
#include "wdf_test_drivers.h"

#include <plat/clock.h>
#include <ntstrsafe.h>
#include <plat/registry.h>

#include <chrono>
#include <cstring>
#include <thread>

#ifndef WDF_TEST_INF_DIR
#error "WDF_TEST_INF_DIR names the folder of the test drivers' INF files"
#endif

namespace wdftest {

// Runs a bus driver, the child it plugs in and a simulated PCI function, and lets tests steer and
// watch them. Machine resets the shared state, registers both drivers and attaches the function on
// Start. The drivers read Settings() as their callbacks run, append to Events() and leave handles
// and counters in Bus(). A control request sent to the child goes down to its PDO, which forwards
// it to the bus driver's queue, so BusIoDeviceControl serves both devices. Settings therefore have
// to be changed after Machine is constructed, which restores the defaults, and before the callback
// that reads them.
Options& Settings() {
    static Options options;
    return options;
}

// One recorder serves the bus, PDO and child roles, so their events stand in one list in the order
// they were added. The role prefix that Record writes tells them apart.
Recorder& Events() {
    static Recorder recorder;
    return recorder;
}

BusState& Bus() {
    static BusState state;
    return state;
}

// Callbacks may run on framework threads while a test reads, so each access to the list takes the
// mutex.
void Recorder::Add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
}

// Swapping with an empty vector hands out the events and clears the list in one locked step, so an
// event added meanwhile lands either in this result or in the next one, never in neither.
std::vector<std::string> Recorder::Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> events;
    events.swap(events_);
    return events;
}

// Returns a copy and leaves the list as it is, so a later Take or Count still sees these events.
std::vector<std::string> Recorder::Snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

// Polls about once a millisecond until the event is present or the time is up. An event recorded
// before the call counts too, so Take has to clear old ones first when a new occurrence is meant.
// With zero seconds the loop is not entered and the result is false even if the event is there.
bool Recorder::WaitFor(const std::string& event, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        // Count takes the mutex itself and releases it again. Holding it here across the call
        // would deadlock, and holding it across the sleep would block the callbacks that add
        // events.
        if (Count(event) > 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Compares whole strings, so the value that Record appends is part of the match: "bus:EvtIoStop"
// does not count "bus:EvtIoStop 1".
size_t Recorder::Count(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = 0;
    for (const std::string& e : events_) {
        count += e == event ? 1 : 0;
    }
    return count;
}

//
// The fake function.
//
FakeFunction::FakeFunction(unsigned messages, USHORT device) : messages_(messages) {
    // Configuration space is little-endian: put16(0x42, 0xC803) stores 0x03 at 0x42 and 0xC8 at
    // 0x43.
    auto put16 = [this](uint32_t offset, uint16_t value) {
        config_[offset] = static_cast<uint8_t>(value);
        config_[offset + 1] = static_cast<uint8_t>(value >> 8);
    };
    put16(0x00, kVendor);
    put16(0x02, device);
    put16(0x06, 0x0010);   // capabilities list
    config_[0x08] = 0x02;  // revision
    config_[0x09] = 0x00;
    config_[0x0A] = 0x80;
    config_[0x0B] = 0x02;  // network controller, other
    put16(0x2C, kVendor);
    put16(0x2E, 0x5001);
    // The capability pointer leads to 0x40, and the zero next pointer at 0x41 ends the list there.
    // The capabilities bit set in the status word at 0x06 is what tells a reader that this pointer
    // is valid.
    config_[0x34] = 0x40;
    config_[0x40] = 0x01;  // power management, last capability
    config_[0x41] = 0x00;
    put16(0x42, 0xC803);   // PME from D3hot and D3cold
    // The low two bits of this byte are the power state that PowerState returns, so it reads 3
    // until someone writes 0 to request D0.
    config_[0x44] = 0x03;  // PMCSR: D3 until started
}

// Assembles the value byte by byte, lowest address in the lowest bits, and gives zero for bytes
// past the end of the array. A four-byte read at 0x00 has the vendor in its low half and the
// device in its high half.
uint32_t FakeFunction::ConfigRead(uint32_t offset, unsigned width) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t value = 0;
    for (unsigned i = 0; i < width; i++) {
        value |= uint32_t(offset + i < sizeof(config_) ? config_[offset + i] : 0) << (8 * i);
    }
    return value;
}

// Each byte is checked on its own, so a wide write changes just its writable part. A four-byte
// write at 0x04 updates the command register at 0x04 and 0x05 and drops the two bytes meant for
// the status word, which keeps the capabilities bit set. The other writable pair, 0x44 and 0x45,
// is the power management control register.
void FakeFunction::ConfigWrite(uint32_t offset, unsigned width, uint32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (unsigned i = 0; i < width; i++) {
        uint32_t at = offset + i;
        // Identity and the capability list are read-only.
        if (at < sizeof(config_) && (at == 0x04 || at == 0x05 || at == 0x44 || at == 0x45)) {
            config_[at] = static_cast<uint8_t>(value >> (8 * i));
        }
    }
}

// Only BAR 0 exists, with 0x400 registers of four bytes, so offset 0xFFC is the last one and
// 0x1000 is outside. Anything outside reads as all ones, as an unclaimed PCI read does.
uint64_t FakeFunction::BarRead(unsigned bar, uint64_t offset, unsigned width) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (bar != 0 || offset / 4 >= 0x400) {
        return ~0ull;
    }
    uint64_t value = registers_[offset / 4];
    // An eight-byte read joins two neighbouring registers, the lower one in the low half. At the
    // last register there is no neighbour, and the high half stays zero.
    if (width == 8 && offset / 4 + 1 < 0x400) {
        value |= uint64_t(registers_[offset / 4 + 1]) << 32;
    }
    return value;
}

// Mirrors BarRead: writes outside the window are dropped, and an eight-byte write at 0x10 puts the
// low half in register 4 and the high half in register 5.
void FakeFunction::BarWrite(unsigned bar, uint64_t offset, unsigned width, uint64_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (bar != 0 || offset / 4 >= 0x400) {
        return;
    }
    registers_[offset / 4] = static_cast<uint32_t>(value);
    if (width == 8 && offset / 4 + 1 < 0x400) {
        registers_[offset / 4 + 1] = static_cast<uint32_t>(value >> 32);
    }
}

// Gives 0 for D0 up to 3 for D3, as last written through ConfigWrite.
unsigned FakeFunction::PowerState() {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_[0x44] & 3;
}

//
// The bus driver.
//
namespace {

// Per-device state of the bus driver, allocated by the framework with the device. BusDeviceAdd
// fills most of it, BusPrepareHardware the interrupts and BusD0Entry the power framework flag.
struct BUS_CONTEXT {
    WDFDEVICE Device;
    WDFQUEUE Queue;
    WDFINTERRUPT Interrupts[8];
    ULONG InterruptCount;
    BUS_INTERFACE_STANDARD PciInterface;
    // Result of the query for PciInterface. PlugChild offers that interface to the child only if
    // this is a success.
    NTSTATUS PciInterfaceStatus;
    // Address of the kernel routine found by name in BusDeviceAdd, or null if the kernel does not
    // export it. It is kept untyped and cast where BusDirectedPowerDown calls it.
    PVOID CompleteDirectedPowerDown;
    // BusD0Entry runs at every return to D0, and this flag keeps it from registering the device a
    // second time.
    BOOLEAN PoFxRegistered;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(BUS_CONTEXT, GetBusContext)

struct INTERRUPT_CONTEXT {
    // Index of the message this interrupt object was created for. BusIsr compares it with the
    // message that arrived.
    ULONG MessageNumber;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(INTERRUPT_CONTEXT, GetInterruptContext)

struct CHILD_PDO_CONTEXT {
    // The bus device that plugged the child. The PDO's queue callback uses it to find the queue to
    // forward to.
    WDFDEVICE Parent;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(CHILD_PDO_CONTEXT, GetChildPdoContext)

void Record(const char* who, const char* what) {
    // Builds strings such as "bus:EvtDeviceSelfManagedIoInit", which tests compare literally, so a
    // changed separator or name breaks them.
    Events().Add(std::string(who) + ":" + what);
}

// Appends the number after one space. Power states are recorded with the framework's own
// numbering, where D0 is 1 and D3Final is 5, so a first start gives "bus:EvtDeviceD0Entry 5".
void Record(const char* who, const char* what, int value) {
    Events().Add(std::string(who) + ":" + what + " " + std::to_string(value));
}

// The PnP and power callbacks, recorded for a role.
template <const char* Who>
struct Recording {
    static NTSTATUS D0Entry(WDFDEVICE, WDF_POWER_DEVICE_STATE previous) {
        Record(Who, "EvtDeviceD0Entry", previous);
        return STATUS_SUCCESS;
    }
    static NTSTATUS D0EntryPost(WDFDEVICE, WDF_POWER_DEVICE_STATE previous) {
        Record(Who, "EvtDeviceD0EntryPostInterruptsEnabled", previous);
        return STATUS_SUCCESS;
    }
    static NTSTATUS D0ExitPre(WDFDEVICE, WDF_POWER_DEVICE_STATE target) {
        Record(Who, "EvtDeviceD0ExitPreInterruptsDisabled", target);
        return STATUS_SUCCESS;
    }
    static NTSTATUS D0Exit(WDFDEVICE, WDF_POWER_DEVICE_STATE target) {
        Record(Who, "EvtDeviceD0Exit", target);
        return STATUS_SUCCESS;
    }
    static NTSTATUS Release(WDFDEVICE, WDFCMRESLIST) {
        Record(Who, "EvtDeviceReleaseHardware");
        return STATUS_SUCCESS;
    }
    static NTSTATUS SmioInit(WDFDEVICE) {
        Record(Who, "EvtDeviceSelfManagedIoInit");
        return STATUS_SUCCESS;
    }
    static NTSTATUS SmioRestart(WDFDEVICE) {
        Record(Who, "EvtDeviceSelfManagedIoRestart");
        return STATUS_SUCCESS;
    }
    static NTSTATUS SmioSuspend(WDFDEVICE) {
        Record(Who, "EvtDeviceSelfManagedIoSuspend");
        return STATUS_SUCCESS;
    }
    static VOID SmioFlush(WDFDEVICE) { Record(Who, "EvtDeviceSelfManagedIoFlush"); }
    static VOID SmioCleanup(WDFDEVICE) { Record(Who, "EvtDeviceSelfManagedIoCleanup"); }
    static VOID Surprise(WDFDEVICE) { Record(Who, "EvtDeviceSurpriseRemoval"); }
    // The event is recorded before the configured answer is returned, so a refused stop shows up
    // in the list as well. QueryRemove works the same way.
    static NTSTATUS QueryStop(WDFDEVICE) {
        Record(Who, "EvtDeviceQueryStop");
        return Settings().queryStop;
    }
    static NTSTATUS QueryRemove(WDFDEVICE) {
        Record(Who, "EvtDeviceQueryRemove");
        return Settings().queryRemove;
    }
    static NTSTATUS ArmS0(WDFDEVICE) {
        Record(Who, "EvtDeviceArmWakeFromS0");
        return STATUS_SUCCESS;
    }
    static VOID DisarmS0(WDFDEVICE) { Record(Who, "EvtDeviceDisarmWakeFromS0"); }
    static VOID TriggeredS0(WDFDEVICE) { Record(Who, "EvtDeviceWakeFromS0Triggered"); }
    static NTSTATUS ArmSx(WDFDEVICE) {
        Record(Who, "EvtDeviceArmWakeFromSx");
        return STATUS_SUCCESS;
    }
    static VOID DisarmSx(WDFDEVICE) { Record(Who, "EvtDeviceDisarmWakeFromSx"); }
    static VOID CleanupDevice(WDFOBJECT) { Record(Who, "EvtCleanupCallback"); }

    // The init macro clears the structure, so it has to come before the assignments.
    // EvtDevicePrepareHardware stays unset here, and a role that needs its own version of a
    // callback replaces it after this call, as BusDeviceAdd does.
    static void Fill(WDF_PNPPOWER_EVENT_CALLBACKS* pnp) {
        WDF_PNPPOWER_EVENT_CALLBACKS_INIT(pnp);
        pnp->EvtDeviceD0Entry = D0Entry;
        pnp->EvtDeviceD0EntryPostInterruptsEnabled = D0EntryPost;
        pnp->EvtDeviceD0ExitPreInterruptsDisabled = D0ExitPre;
        pnp->EvtDeviceD0Exit = D0Exit;
        pnp->EvtDeviceReleaseHardware = Release;
        pnp->EvtDeviceSelfManagedIoInit = SmioInit;
        pnp->EvtDeviceSelfManagedIoRestart = SmioRestart;
        pnp->EvtDeviceSelfManagedIoSuspend = SmioSuspend;
        pnp->EvtDeviceSelfManagedIoFlush = SmioFlush;
        pnp->EvtDeviceSelfManagedIoCleanup = SmioCleanup;
        pnp->EvtDeviceSurpriseRemoval = Surprise;
        pnp->EvtDeviceQueryStop = QueryStop;
        pnp->EvtDeviceQueryRemove = QueryRemove;
    }
    // This overload fills the wake callbacks of a power policy owner. The bus and the child use
    // it, while the PDO records wake through its own bus-level callbacks.
    static void Fill(WDF_POWER_POLICY_EVENT_CALLBACKS* policy) {
        WDF_POWER_POLICY_EVENT_CALLBACKS_INIT(policy);
        policy->EvtDeviceArmWakeFromS0 = ArmS0;
        policy->EvtDeviceDisarmWakeFromS0 = DisarmS0;
        policy->EvtDeviceWakeFromS0Triggered = TriggeredS0;
        policy->EvtDeviceArmWakeFromSx = ArmSx;
        policy->EvtDeviceDisarmWakeFromSx = DisarmSx;
    }
};

// These are named arrays because a string literal cannot be a template argument. Each name gives
// its own instance of Recording, which lets callbacks without a user pointer know their role.
constexpr char kBus[] = "bus";
constexpr char kPdo[] = "pdo";
constexpr char kChild[] = "child";

EVT_WDF_DEVICE_PREPARE_HARDWARE BusPrepareHardware;
EVT_WDF_INTERRUPT_ISR BusIsr;
EVT_WDF_INTERRUPT_DPC BusDpc;
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL BusIoDeviceControl;
EVT_WDF_IO_QUEUE_IO_STOP BusIoStop;
EVT_WDF_REQUEST_CANCEL BusCancel;
EVT_WDF_DEVICE_SELF_MANAGED_IO_INIT BusSmioInit;
EVT_WDF_DEVICE_D0_ENTRY BusD0Entry;
EVT_WDF_DEVICE_D0_EXIT BusD0Exit;
EVT_WDF_DRIVER_DEVICE_ADD BusDeviceAdd;
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL PdoIoDeviceControl;
EVT_WDF_DEVICE_ENABLE_WAKE_AT_BUS PdoEnableWake;
EVT_WDF_DEVICE_DISABLE_WAKE_AT_BUS PdoDisableWake;
EVT_WDF_DEVICE_REPORTED_MISSING PdoReportedMissing;
EVT_WDF_DRIVER_DEVICE_ADD ChildDeviceAdd;
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL ChildIoDeviceControl;

// A fixed answer for any context, by which a caller can tell that it reached this function through
// the queried interface.
ULONG GetMagic(PVOID) {
    return 0x5A5A;
}

// Counts up here and down in TestInterfaceDereference, so zero means that each reference taken has
// been given back.
VOID TestInterfaceReference(PVOID) {
    Bus().interfaceReferences++;
}

VOID TestInterfaceDereference(PVOID) {
    Bus().interfaceReferences--;
}

// Records how many translated resources arrived, then either fails with the configured status or
// creates one interrupt object per message. The record comes first, so a forced failure still
// shows that the callback ran.
NTSTATUS BusPrepareHardware(WDFDEVICE Device, WDFCMRESLIST Raw, WDFCMRESLIST Translated) {
    Record(kBus, "EvtDevicePrepareHardware", static_cast<int>(WdfCmResourceListGetCount(Translated)));
    if (!NT_SUCCESS(Settings().prepareHardware)) {
        return Settings().prepareHardware;
    }
    BUS_CONTEXT* context = GetBusContext(Device);
    for (ULONG i = 0; i < WdfCmResourceListGetCount(Translated); i++) {
        PCM_PARTIAL_RESOURCE_DESCRIPTOR translated = WdfCmResourceListGetDescriptor(Translated, i);
        // The raw and translated lists run in parallel, so the same index describes the same
        // resource in both.
        PCM_PARTIAL_RESOURCE_DESCRIPTOR raw = WdfCmResourceListGetDescriptor(Raw, i);
        // The flags must match exactly: only latched, message-signalled interrupts pass, and
        // memory ranges or line-based interrupts are skipped.
        if (translated->Type != CmResourceTypeInterrupt ||
            translated->Flags != (CM_RESOURCE_INTERRUPT_LATCHED | CM_RESOURCE_INTERRUPT_MESSAGE)) {
            continue;
        }
        // One descriptor covers all messages, and its raw form holds their number. The limit of 8
        // is the size of the Interrupts array: a count of 4 creates objects 0 to 3, a count of 16
        // stops after object 7.
        for (ULONG k = 0; k < raw->u.MessageInterrupt.Raw.MessageCount && k < 8; k++) {
            WDF_INTERRUPT_CONFIG config;
            WDF_INTERRUPT_CONFIG_INIT(&config, BusIsr, BusDpc);
            // An interrupt created in this callback must be given its raw and translated
            // descriptors. The framework assigns them by itself only for interrupts created in the
            // device-add callback.
            config.InterruptRaw = raw;
            config.InterruptTranslated = translated;
            WDF_OBJECT_ATTRIBUTES attributes;
            WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, INTERRUPT_CONTEXT);
            NTSTATUS status = WdfInterruptCreate(Device, &config, &attributes, &context->Interrupts[k]);
            if (!NT_SUCCESS(status)) {
                return status;
            }
            // Set before the framework connects the interrupt, which happens later on the way into
            // D0, so BusIsr always finds a valid number.
            GetInterruptContext(context->Interrupts[k])->MessageNumber = k;
            context->InterruptCount = k + 1;
        }
    }
    return STATUS_SUCCESS;
}

// Runs at device level, so it only stores values and queues the DPC. The call is counted before
// the message is checked: a message delivered to the wrong object raises isrCalls but returns
// FALSE and queues nothing.
BOOLEAN BusIsr(WDFINTERRUPT Interrupt, ULONG MessageID) {
    Bus().isrIrql = KeGetCurrentIrql();
    Bus().isrMessage = MessageID;
    Bus().isrCalls++;
    if (GetInterruptContext(Interrupt)->MessageNumber != MessageID) {
        return FALSE;
    }
    WdfInterruptQueueDpcForIsr(Interrupt);
    return TRUE;
}

// dpcCalls can stay below isrCalls, because queueing a DPC that is already queued has no further
// effect.
VOID BusDpc(WDFINTERRUPT Interrupt, WDFOBJECT AssociatedObject) {
    (void)Interrupt;
    (void)AssociatedObject;
    Bus().dpcIrql = KeGetCurrentIrql();
    Bus().dpcCalls++;
}

// The context is the WDFDEVICE that BusD0Entry passed as DeviceContext. The transition is reported
// complete from within the callback, with the handle stored at registration.
NTSTATUS BusDirectedPowerDown(PVOID Context, ULONG Flags) {
    (void)Flags;
    Bus().directedDowns++;
    BUS_CONTEXT* context = GetBusContext(static_cast<WDFDEVICE>(Context));
    auto complete = reinterpret_cast<VOID (*)(POHANDLE)>(context->CompleteDirectedPowerDown);
    if (complete != nullptr) {
        complete(Bus().pofx);
    }
    return STATUS_SUCCESS;
}

// Reports the device as powered on at once, as the counterpart of the completion in
// BusDirectedPowerDown.
NTSTATUS BusDirectedPowerUp(PVOID Context, ULONG Flags) {
    (void)Context;
    (void)Flags;
    Bus().directedUps++;
    PoFxReportDevicePoweredOn(Bus().pofx);
    return STATUS_SUCCESS;
}

// Records the entry, then registers with the power framework if the test asks for it and the
// completion routine exists. Without that routine a directed power-down could not be completed, so
// registration is skipped.
NTSTATUS BusD0Entry(WDFDEVICE Device, WDF_POWER_DEVICE_STATE previous) {
    Recording<kBus>::D0Entry(Device, previous);
    BUS_CONTEXT* context = GetBusContext(Device);
    if (Settings().pofx && context->CompleteDirectedPowerDown != nullptr && !context->PoFxRegistered) {
        static PO_FX_COMPONENT_IDLE_STATE idleState = {0, 0, PO_FX_UNKNOWN_POWER};
        PO_FX_DEVICE device = {};
        device.Version = PO_FX_VERSION_V3;
        device.DirectedPowerDownCallback = BusDirectedPowerDown;
        device.DirectedPowerUpCallback = BusDirectedPowerUp;
        device.DeviceContext = Device;
        // PO_FX_DEVICE ends in an array with room for one component, so a single component needs
        // no larger allocation. Its one idle state is F0, the fully-on state, with no latency or
        // residency.
        device.ComponentCount = 1;
        device.Components[0].IdleStateCount = 1;
        device.Components[0].IdleStates = &idleState;
        // A failure does not fail the D0 entry. The flag then stays false, and the next entry
        // tries again.
        if (NT_SUCCESS(PoFxRegisterDevice(WdfDeviceWdmGetPhysicalDevice(Device), &device, &Bus().pofx))) {
            context->PoFxRegistered = TRUE;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS BusD0Exit(WDFDEVICE Device, WDF_POWER_DEVICE_STATE target) {
    return Recording<kBus>::D0Exit(Device, target);
}

NTSTATUS BusSmioInit(WDFDEVICE Device) {
    Recording<kBus>::SmioInit(Device);
    if (Settings().holdPowerInSelfManagedIo) {
        // Takes a power reference that keeps the device from idling out of D0. FALSE means not to
        // wait for D0: waiting inside a power callback would block the very transition it waits
        // for.
        WdfDeviceStopIdle(Device, FALSE);
    }
    return STATUS_SUCCESS;
}

// Creates the child's PDO in stages: identity, callbacks, device, interfaces, queue, capabilities,
// and last the entry in the bus device's static child list. The order matters, since the first
// group works only before WdfDeviceCreate and the child must be complete before PnP can see it.
NTSTATUS PlugChild(WDFDEVICE Device) {
    PWDFDEVICE_INIT init = WdfPdoInitAllocate(Device);
    if (init == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UNICODE_STRING id;
    RtlInitUnicodeString(&id, u"{5A1C7E53-9B2D-4D11-8C3A-0F1E2D3C4B5A}\\TEST_CHILD");
    UNICODE_STRING instance;
    RtlInitUnicodeString(&instance, u"00");
    UNICODE_STRING description;
    RtlInitUnicodeString(&description, u"TEST_CHILD_NODE_00");
    UNICODE_STRING location;
    RtlInitUnicodeString(&location, u"TEST_BUS_00");
    // Each later step runs only if those before it succeeded, so one check after the chain handles
    // a failure in any of them.
    NTSTATUS status = WdfPdoInitAssignDeviceID(init, &id);
    if (NT_SUCCESS(status)) {
        status = WdfPdoInitAddHardwareID(init, &id);
    }
    if (NT_SUCCESS(status)) {
        status = WdfPdoInitAssignInstanceID(init, &instance);
    }
    if (NT_SUCCESS(status)) {
        status = WdfPdoInitAddDeviceText(init, &description, &location, 0x409);
    }
    if (!NT_SUCCESS(status)) {
        // A structure from WdfPdoInitAllocate belongs to this driver until WdfDeviceCreate
        // succeeds and takes it over. Both failure paths up to that point therefore free it.
        WdfDeviceInitFree(init);
        return status;
    }
    WdfPdoInitSetDefaultLocale(init, 0x409);
    // Without this, the forward to the parent's queue in PdoIoDeviceControl would be refused.
    WdfPdoInitAllowForwardingRequestToParent(init);
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    Recording<kPdo>::Fill(&pnp);
    WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
    WDF_PDO_EVENT_CALLBACKS pdo;
    WDF_PDO_EVENT_CALLBACKS_INIT(&pdo);
    pdo.EvtDeviceEnableWakeAtBus = PdoEnableWake;
    pdo.EvtDeviceDisableWakeAtBus = PdoDisableWake;
    pdo.EvtDeviceReportedMissing = PdoReportedMissing;
    WdfPdoInitSetEventCallbacks(init, &pdo);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, CHILD_PDO_CONTEXT);
    attributes.EvtCleanupCallback = Recording<kPdo>::CleanupDevice;
    WDFDEVICE child = nullptr;
    status = WdfDeviceCreate(&init, &attributes, &child);
    if (!NT_SUCCESS(status)) {
        WdfDeviceInitFree(init);
        return status;
    }
    // Set before the child is added to the list, because the queue callback and the child walk
    // both read it without a null check.
    GetChildPdoContext(child)->Parent = Device;
    BUS_CONTEXT* context = GetBusContext(Device);
    // The child offers the bus interface obtained from the PCI stack as its own, so its function
    // driver can query it. Failing to add it does not stop the plug.
    if (NT_SUCCESS(context->PciInterfaceStatus)) {
        WDF_QUERY_INTERFACE_CONFIG config;
        WDF_QUERY_INTERFACE_CONFIG_INIT(&config, reinterpret_cast<PINTERFACE>(&context->PciInterface),
                                        &GUID_BUS_INTERFACE_STANDARD, nullptr);
        (void)WdfDeviceAddQueryInterface(child, &config);
    }
    WDF_IO_QUEUE_CONFIG queue;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue, WdfIoQueueDispatchSequential);
    // A queue that is not power managed delivers requests even while the child is out of D0. With
    // a power-managed one they wait until the child is powered.
    queue.PowerManaged = Settings().childQueuePowerManaged ? WdfTrue : WdfFalse;
    queue.EvtIoDeviceControl = PdoIoDeviceControl;
    WDF_OBJECT_ATTRIBUTES queueAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&queueAttributes);
    queueAttributes.ExecutionLevel = WdfExecutionLevelPassive;
    status = WdfIoQueueCreate(child, &queue, &queueAttributes, WDF_NO_HANDLE);
    if (NT_SUCCESS(status)) {
        WDF_DEVICE_PNP_CAPABILITIES pnpCaps;
        WDF_DEVICE_PNP_CAPABILITIES_INIT(&pnpCaps);
        pnpCaps.Removable = WdfFalse;
        pnpCaps.SurpriseRemovalOK = WdfFalse;
        pnpCaps.Address = 0;
        pnpCaps.UINumber = 0;
        WdfDeviceSetPnpCapabilities(child, &pnpCaps);
        WDF_DEVICE_POWER_CAPABILITIES powerCaps;
        WDF_DEVICE_POWER_CAPABILITIES_INIT(&powerCaps);
        powerCaps.WakeFromD3 = WdfTrue;
        powerCaps.DeviceWake = PowerDeviceD3;
        powerCaps.SystemWake = PowerSystemWorking;
        // Fills the entries from S0 to shutdown. Index 0, the unspecified state, keeps the value
        // from the init macro.
        for (int s = PowerSystemWorking; s <= PowerSystemShutdown; s++) {
            powerCaps.DeviceState[s] = PowerDeviceD3;
        }
        WdfDeviceSetPowerCapabilities(child, &powerCaps);
        WdfFdoLockStaticChildListForIteration(Device);
        status = WdfFdoAddStaticChild(Device, child);
        WdfFdoUnlockStaticChildListFromIteration(Device);
    }
    if (!NT_SUCCESS(status)) {
        // Until it is in the child list the device is the driver's to delete, and its queue goes
        // with it. After a successful add the framework owns it.
        WdfObjectDelete(child);
        return status;
    }
    Bus().child = child;
    return STATUS_SUCCESS;
}

// Passes every control code to the bus driver's queue, where BusIoDeviceControl then sees the bus
// device and not the child. The request is lost to this driver once forwarded, so it completes it
// only if forwarding fails.
VOID PdoIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t, size_t, ULONG) {
    WDFDEVICE parent = GetChildPdoContext(WdfIoQueueGetDevice(Queue))->Parent;
    WDF_REQUEST_FORWARD_OPTIONS options;
    WDF_REQUEST_FORWARD_OPTIONS_INIT(&options);
    NTSTATUS status = WdfRequestForwardToParentDeviceIoQueue(Request, GetBusContext(parent)->Queue, &options);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
    }
}

NTSTATUS PdoEnableWake(WDFDEVICE, SYSTEM_POWER_STATE state) {
    Record(kPdo, "EvtDeviceEnableWakeAtBus", state);
    return STATUS_SUCCESS;
}

VOID PdoDisableWake(WDFDEVICE) {
    Record(kPdo, "EvtDeviceDisableWakeAtBus");
}

VOID PdoReportedMissing(WDFDEVICE) {
    Record(kPdo, "EvtDeviceReportedMissing");
}

// Self-managed I/O starts once for a device, while later returns to D0 use the restart callback,
// so the child is not plugged again on each power-up. A failed plug is ignored and does not fail
// the bus device's start.
NTSTATUS BusSmioInitAndPlug(WDFDEVICE Device) {
    NTSTATUS status = BusSmioInit(Device);
    if (Settings().plugChildAtStart) {
        (void)PlugChild(Device);
    }
    return status;
}

// With cancelCompletes off, the request stays parked and whoever reads Bus().parked has to
// complete it. Otherwise the handle is cleared first, since it must not be used after completion.
VOID BusCancel(WDFREQUEST Request) {
    Record(kBus, "EvtRequestCancel");
    Bus().cancelCalls++;
    if (Settings().cancelCompletes) {
        Bus().parked = nullptr;
        WdfRequestComplete(Request, STATUS_CANCELLED);
    }
}

// Called for requests still held when the power-managed queue stops. The recorded number includes
// the cancelable flag: a suspend of a cancelable request is 0x10000001 and reads "bus:EvtIoStop
// 268435457".
VOID BusIoStop(WDFQUEUE Queue, WDFREQUEST Request, ULONG ActionFlags) {
    (void)Queue;
    Record(kBus, "EvtIoStop", static_cast<int>(ActionFlags));
    // A parked request is handed back; anything else runs to its completion.
    if (Request == Bus().parked.load() && (ActionFlags & WdfRequestStopActionSuspend)) {
        // FALSE keeps the request with the driver and does not requeue it, so the parked handle
        // stays in use across the power-down. For a request that is not acknowledged, the
        // framework waits until it is completed before the device leaves D0.
        WdfRequestStopAcknowledge(Request, FALSE);
    }
}

// Cases that break are completed at the end with status and information. Cases that return have
// completed the request, parked it or passed it on, and touching it afterwards would be a second
// completion or a use after handover.
VOID BusIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                        size_t InputBufferLength, ULONG IoControlCode) {
    WDFDEVICE device = WdfIoQueueGetDevice(Queue);
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    switch (IoControlCode) {
        case IOCTL_TEST_ECHO: {
            PVOID in = nullptr;
            PVOID out = nullptr;
            // Copies the shorter of the two lengths: 10 bytes in and room for 4 give 4 bytes back.
            // If either is zero, no buffer is fetched, because the framework fails that for an
            // empty one, and the request succeeds with 0 bytes.
            size_t copy = InputBufferLength < OutputBufferLength ? InputBufferLength : OutputBufferLength;
            if (copy > 0) {
                status = WdfRequestRetrieveInputBuffer(Request, copy, &in, nullptr);
                if (NT_SUCCESS(status)) {
                    status = WdfRequestRetrieveOutputBuffer(Request, copy, &out, nullptr);
                }
                if (NT_SUCCESS(status)) {
                    // With buffered I/O both pointers name the same system buffer, and memmove
                    // allows such an overlap where memcpy does not.
                    memmove(out, in, copy);
                    information = copy;
                }
            }
            break;
        }
        case IOCTL_TEST_WHO: {
            WhoAnswer* answer = nullptr;
            status = WdfRequestRetrieveOutputBuffer(Request, sizeof(WhoAnswer),
                                                    reinterpret_cast<PVOID*>(&answer), nullptr);
            if (NT_SUCCESS(status)) {
                SECURITY_SUBJECT_CONTEXT subject;
                // The captured context keeps the token referenced, so the token is examined before
                // the release. The answer describes the thread this callback runs on,
                // impersonation included.
                SeCaptureSubjectContext(&subject);
                answer->admin = SeTokenIsAdmin(SeQuerySubjectContextToken(&subject));
                SeReleaseSubjectContext(&subject);
                answer->requestorMode = static_cast<ULONG>(WdfRequestGetRequestorMode(Request));
                answer->passive = KeGetCurrentIrql() == PASSIVE_LEVEL;
                information = sizeof(WhoAnswer);
            }
            break;
        }
        case IOCTL_TEST_PEND:
            // Fails if the request has already been cancelled, and BusCancel is then not called.
            // The break lets the end of the function complete it with that status.
            status = WdfRequestMarkCancelableEx(Request, BusCancel);
            if (NT_SUCCESS(status)) {
                Bus().parked = Request;
                return;
            }
            break;
        case IOCTL_TEST_OVERRUN:
            // Reports 8 bytes more than the output buffer has room for and writes nothing, for
            // example 24 for a buffer of 16.
            information = OutputBufferLength + 8;
            break;
        case IOCTL_TEST_PLUG:
            status = PlugChild(device);
            break;
        case IOCTL_TEST_UNPLUG: {
            // Stays the answer if the list holds no child that is still present.
            status = STATUS_NOT_FOUND;
            WdfFdoLockStaticChildListForIteration(device);
            // Starting from null gives the first child. Children already marked missing are left
            // out, so repeating the request does not pick the same child again.
            WDFDEVICE child = WdfFdoRetrieveNextStaticChild(device, nullptr, WdfRetrieveAddedChildren);
            if (child != nullptr) {
                status = WdfPdoMarkMissing(child);
            }
            WdfFdoUnlockStaticChildListFromIteration(device);
            break;
        }
        // Visits every child in the list, those marked missing included, and fails if one names
        // another parent. The lock keeps the list and its devices in place between steps, as each
        // step starts from the child before it.
        case IOCTL_TEST_WALK_CHILDREN: {
            WdfFdoLockStaticChildListForIteration(device);
            WDFDEVICE child = nullptr;
            while ((child = WdfFdoRetrieveNextStaticChild(device, child, WdfRetrieveAllChildren)) !=
                   nullptr) {
                if (GetChildPdoContext(child)->Parent != device) {
                    status = STATUS_UNSUCCESSFUL;
                }
            }
            WdfFdoUnlockStaticChildListFromIteration(device);
            break;
        }
        case IOCTL_TEST_FAIL:
            // Completed before the failure is reported, so that the teardown finds no request.
            WdfRequestComplete(Request, STATUS_SUCCESS);
            WdfDeviceSetFailed(device, WdfDeviceFailedAttemptRestart);
            return;
        // Uses the same order as the case above, but the device is not restarted afterwards.
        case IOCTL_TEST_FAIL_FOR_GOOD:
            WdfRequestComplete(Request, STATUS_SUCCESS);
            WdfDeviceSetFailed(device, WdfDeviceFailedNoRestart);
            return;
        // Does nothing, so success with 0 bytes shows that the request got as far as this handler.
        case IOCTL_TEST_READ_ONLY:
            break;
        case IOCTL_TEST_TO_MANUAL:
            // Without the manual queue the request is completed with an error. Once forwarded it
            // belongs to that queue, and it stays there until someone retrieves it.
            status = Bus().manual.load() != nullptr ? WdfRequestForwardToIoQueue(Request, Bus().manual.load())
                                                    : STATUS_INVALID_DEVICE_STATE;
            if (NT_SUCCESS(status)) {
                return;
            }
            break;
        // The request is not marked cancelable, so BusCancel never runs for it and it stays
        // outstanding until the holder of Bus().parked completes it.
        case IOCTL_TEST_PARK_UNMARKED:
            Bus().parked = Request;
            return;
        default: {
            WdfRequestFormatRequestUsingCurrentType(Request);
            WDF_REQUEST_SEND_OPTIONS options;
            // With send-and-forget the lower driver's completion goes straight to the caller. This
            // driver completes the request only if the send itself fails.
            WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET);
            if (!WdfRequestSend(Request, WdfDeviceGetIoTarget(device), &options)) {
                WdfRequestComplete(Request, WdfRequestGetStatus(Request));
            }
            return;
        }
    }
    WdfRequestCompleteWithInformation(Request, status, information);
}

// Works in two phases: everything set on DeviceInit must come before WdfDeviceCreate, and the
// link, interfaces and queues need the finished device. A failure in most steps fails the add, but
// the PCI interface query and the idle settings only leave their status behind.
NTSTATUS BusDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit) {
    (void)Driver;
    Record(kBus, "EvtDriverDeviceAdd");
    WdfDeviceInitSetPowerPolicyOwnership(DeviceInit, TRUE);
    WdfDeviceInitSetExclusive(DeviceInit, Settings().exclusive);
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    Recording<kBus>::Fill(&pnp);
    // These replace what Fill has set, so they have to follow it. Each one still records its event
    // before doing its extra work.
    pnp.EvtDevicePrepareHardware = BusPrepareHardware;
    pnp.EvtDeviceSelfManagedIoInit = BusSmioInitAndPlug;
    pnp.EvtDeviceD0Entry = BusD0Entry;
    pnp.EvtDeviceD0Exit = BusD0Exit;
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &pnp);
    WDF_POWER_POLICY_EVENT_CALLBACKS policy;
    Recording<kBus>::Fill(&policy);
    WdfDeviceInitSetPowerPolicyEventCallbacks(DeviceInit, &policy);
    if (Settings().busSddl) {
        UNICODE_STRING sddl;
        // Grants full access to the system account and administrators and read access to everyone.
        // The P shuts out inherited entries.
        RtlInitUnicodeString(&sddl, u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GR;;;WD)");
        NTSTATUS status = WdfDeviceInitAssignSDDLString(DeviceInit, &sddl);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, BUS_CONTEXT);
    attributes.EvtCleanupCallback = Recording<kBus>::CleanupDevice;
    WDFDEVICE device = nullptr;
    // Starts as a collision so that the naming loop is entered the first time.
    NTSTATUS status = STATUS_OBJECT_NAME_COLLISION;
    ULONG number = 0;
    if (Settings().numberedNames) {
        // The first free number, as a driver with several instances names them.
        for (; number < 8 && status == STATUS_OBJECT_NAME_COLLISION; number++) {
            WCHAR buffer[64];
            RtlStringCbPrintfW(buffer, sizeof(buffer), u"\\Device\\WdfTestBus%u", number);
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, buffer);
            status = WdfDeviceInitAssignName(DeviceInit, &name);
            if (NT_SUCCESS(status)) {
                // A name collision leaves DeviceInit usable, so the next round can assign another
                // name to it. Success takes it over and ends the loop.
                status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
            }
        }
        // The loop increments once more after the successful round: a device created as number 0
        // leaves 1 here, and this brings it back to 0 for the link name.
        number--;
    } else {
        status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
    }
    // DeviceInit is not freed here, in contrast to PlugChild, because the framework owns the one
    // it passes to this callback.
    if (!NT_SUCCESS(status)) {
        return status;
    }
    BUS_CONTEXT* context = GetBusContext(device);
    context->Device = device;
    Bus().device = device;
    WCHAR linkBuffer[64];
    if (Settings().numberedNames) {
        Bus().deviceNumber = number;
        RtlStringCbPrintfW(linkBuffer, sizeof(linkBuffer), u"\\DosDevices\\WdfTestBus%u", number);
    } else {
        RtlStringCbPrintfW(linkBuffer, sizeof(linkBuffer), u"\\??\\WdfTestBus");
    }
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, linkBuffer);
    status = WdfDeviceCreateSymbolicLink(device, &link);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = WdfDeviceCreateDeviceInterface(device, &kBusInterfaceClass, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    context->PciInterfaceStatus = WdfFdoQueryForInterface(
        device, &GUID_BUS_INTERFACE_STANDARD, reinterpret_cast<PINTERFACE>(&context->PciInterface),
        sizeof(BUS_INTERFACE_STANDARD), BUS_INTERFACE_STANDARD_VERSION, nullptr);
    WDF_DEVICE_POWER_CAPABILITIES powerCaps;
    WDF_DEVICE_POWER_CAPABILITIES_INIT(&powerCaps);
    powerCaps.WakeFromD3 = WdfTrue;
    powerCaps.DeviceWake = PowerDeviceD3;
    WdfDeviceSetPowerCapabilities(device, &powerCaps);
    // The result is stored for the test and not returned, so the device still starts when the
    // framework rejects the settings.
    if (Settings().assignIdle) {
        Settings().idleStatus = WdfDeviceAssignS0IdleSettings(device, &Settings().idle);
    }
    WDF_IO_QUEUE_CONFIG queue;
    // Parallel dispatch lets further requests through while one is parked. A sequential queue
    // would hold them back until that one was completed.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue, WdfIoQueueDispatchParallel);
    queue.EvtIoDeviceControl = BusIoDeviceControl;
    queue.EvtIoStop = BusIoStop;
    WDF_OBJECT_ATTRIBUTES queueAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&queueAttributes);
    // Keeps the callbacks at PASSIVE_LEVEL, which the token queries and child creation in
    // BusIoDeviceControl need.
    queueAttributes.ExecutionLevel = WdfExecutionLevelPassive;
    queueAttributes.SynchronizationScope = WdfSynchronizationScopeNone;
    status = WdfIoQueueCreate(device, &queue, &queueAttributes, &context->Queue);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (Settings().manualQueue) {
        WDF_IO_QUEUE_CONFIG manual;
        // A manual queue has no request callback: what IOCTL_TEST_TO_MANUAL forwards waits there
        // to be fetched.
        WDF_IO_QUEUE_CONFIG_INIT(&manual, WdfIoQueueDispatchManual);
        WDFQUEUE manualQueue = nullptr;
        status = WdfIoQueueCreate(device, &manual, WDF_NO_OBJECT_ATTRIBUTES, &manualQueue);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        Bus().manual = manualQueue;
    }
    static TEST_INTERFACE offered;
    RtlZeroMemory(&offered, sizeof(offered));
    offered.Header.Size = sizeof(TEST_INTERFACE);
    offered.Header.Version = 2;
    offered.Header.Context = device;
    offered.Header.InterfaceReference = TestInterfaceReference;
    offered.Header.InterfaceDereference = TestInterfaceDereference;
    offered.GetMagic = GetMagic;
    WDF_QUERY_INTERFACE_CONFIG qi;
    // The framework calls InterfaceReference when it hands the interface out, so each successful
    // query raises interfaceReferences by one.
    WDF_QUERY_INTERFACE_CONFIG_INIT(&qi, &offered.Header, &kTestInterface, nullptr);
    status = WdfDeviceAddQueryInterface(device, &qi);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PNP_BUS_INFORMATION bus = {kChildBusType, PNPBus, 0};
    WdfDeviceSetBusInformationForChildren(device, &bus);
    UNICODE_STRING routine;
    RtlInitUnicodeString(&routine, u"PoFxCompleteDirectedPowerDown");
    // Resolved at run time, so the driver also loads on a kernel without this routine. The result
    // is then null and BusD0Entry does not register with the power framework.
    context->CompleteDirectedPowerDown = MmGetSystemRoutineAddress(&routine);
    return STATUS_SUCCESS;
}

DRIVER_INITIALIZE BusDriverEntry;
NTSTATUS BusDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    // Counts entries since the last Machine was constructed, which shows whether the driver was
    // loaded again.
    Bus().driverEntries++;
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, BusDeviceAdd);
    return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

//
// The child's function driver.
//
VOID ChildIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t, size_t, ULONG) {
    WDFDEVICE device = WdfIoQueueGetDevice(Queue);
    // The request goes unchanged to the PDO below, whose queue forwards it to the bus driver. It
    // is completed here only if it could not be sent.
    WdfRequestFormatRequestUsingCurrentType(Request);
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET);
    if (!WdfRequestSend(Request, WdfDeviceGetIoTarget(device), &options)) {
        WdfRequestComplete(Request, WdfRequestGetStatus(Request));
    }
}

NTSTATUS ChildDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit) {
    (void)Driver;
    Record(kChild, "EvtDriverDeviceAdd");
    WdfDeviceInitSetPowerPolicyOwnership(DeviceInit, TRUE);
    WDF_PNPPOWER_EVENT_CALLBACKS pnp;
    Recording<kChild>::Fill(&pnp);
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &pnp);
    WDF_POWER_POLICY_EVENT_CALLBACKS policy;
    Recording<kChild>::Fill(&policy);
    WdfDeviceInitSetPowerPolicyEventCallbacks(DeviceInit, &policy);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = Recording<kChild>::CleanupDevice;
    WDFDEVICE device = nullptr;
    NTSTATUS status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, u"\\DosDevices\\WdfTestChild");
    status = WdfDeviceCreateSymbolicLink(device, &link);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDF_IO_QUEUE_CONFIG queue;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue, WdfIoQueueDispatchParallel);
    // Requests pass through even while the child is in a low-power state, and they do not power it
    // up.
    queue.PowerManaged = WdfFalse;
    queue.EvtIoDeviceControl = ChildIoDeviceControl;
    status = WdfIoQueueCreate(device, &queue, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (Settings().childSendsWho) {
        WDF_MEMORY_DESCRIPTOR output;
        WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&output, &Bus().childWho, sizeof(WhoAnswer));
        ULONG_PTR bytes = 0;
        // This runs before the child is started. A power-managed PDO queue would hold the request
        // until D0, and as no timeout is given the add would wait with it, so this setting needs
        // childQueuePowerManaged to be off.
        Bus().childWhoStatus = WdfIoTargetSendIoctlSynchronously(
            WdfDeviceGetIoTarget(device), nullptr, IOCTL_TEST_WHO, nullptr, &output, nullptr, &bytes);
    }
    if (Settings().childIdles) {
        WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
        WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleCanWakeFromS0);
        // The timeout is in milliseconds, so the child may leave D0 after a tenth of a second
        // without activity.
        idle.IdleTimeout = 100;
        // Unlike in BusDeviceAdd, a rejected idle setting is returned and fails the add.
        status = WdfDeviceAssignS0IdleSettings(device, &idle);
    }
    return status;
}

DRIVER_INITIALIZE ChildDriverEntry;
NTSTATUS ChildDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, ChildDeviceAdd);
    return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

}  // namespace

//
// The machine.
//
Machine::Machine(unsigned messages) {
    // The reset comes before the shared state is cleared, so anything that old devices record or
    // count while they go is wiped with the rest.
    km::pnp::Reset();
    // The test drivers' INF files live with the tests, not among the deliverables' in inf/.
    km::pnp::SetInfDirectory(WDF_TEST_INF_DIR);
    plat::pci::Detach(kBusSlot);
    plat::reg::Clear();
    Settings() = Options{};
    // The returned events are dropped on purpose, which empties the list for the new test.
    Events().Take();
    Bus().device = nullptr;
    Bus().parked = nullptr;
    Bus().child = nullptr;
    // PASSIVE_LEVEL is 0, so -1 marks an ISR or DPC that has not run. The message below starts at
    // 0xFFFFFFFF for the same reason, as 0 is a valid message.
    Bus().isrIrql = -1;
    Bus().dpcIrql = -1;
    Bus().isrCalls = 0;
    Bus().dpcCalls = 0;
    Bus().isrMessage = 0xFFFFFFFF;
    Bus().interfaceReferences = 0;
    Bus().driverEntries = 0;
    Bus().directedDowns = 0;
    Bus().directedUps = 0;
    Bus().pofx = nullptr;
    Bus().manual = nullptr;
    Bus().readyCalls = 0;
    Bus().cancelCalls = 0;
    Bus().deviceNumber = 0xFFFFFFFF;
    // Stays pending until ChildDeviceAdd has sent its request, which it does only with
    // childSendsWho set.
    Bus().childWhoStatus = STATUS_PENDING;
    Bus().childWho = WhoAnswer{};
    km::pnp::RegisterDriver("WdfTestBus", BusDriverEntry);
    km::pnp::RegisterDriver("WdfTestChild", ChildDriverEntry);
    // A new function for each machine, so register and power state do not carry over. It is not
    // attached yet, which leaves room to adjust it and Settings() before Start.
    function = std::make_shared<FakeFunction>(messages);
}

// Settings, events and Bus() keep their last values and are reset by the next constructor.
Machine::~Machine() {
    km::pnp::Reset();
    plat::pci::Detach(kBusSlot);
    plat::reg::Clear();
}

// The function is attached first so that the enumeration can find it. The result is the bus
// device's instance path, or an empty string if no device has the expected hardware ID.
std::string Machine::Start() {
    plat::pci::Attach(kBusSlot, function);
    km::pnp::EnumerateRoot();
    return PathOf(kBusHardwareId);
}

std::string PathOf(const char* hardwareId) {
    auto info = km::pnp::FindByHardwareId(hardwareId);
    return info ? info->instancePath : std::string();
}

// The status pointer may be null if only the handle matters. The handle starts as null, so a
// failed open that stores nothing returns null.
km::io::Handle* OpenAs(const char16_t* path, km::io::Caller caller, NTSTATUS* status) {
    km::io::Handle* handle = nullptr;
    NTSTATUS result = km::io::Open(path, caller, &handle);
    if (status != nullptr) {
        *status = result;
    }
    return handle;
}

}  // namespace wdftest
