// The fake parent and the pipe harness of fake_bus.h.
#include "fake_bus.h"

#include <plat/registry.h>
#include <wdf.h>

#include <cstring>

#ifndef WENDREL_TEST_INF_DIR
#error "WENDREL_TEST_INF_DIR names the folder of the test INF files"
#endif

// The fake interface's channel slot: the handle Wendrel holds for a channel.
struct _MHI_CHANNEL_SLOT {
    // The slot's own index in g_slots, which lets an operation given only a handle tell the script
    // and the record which channel is meant.
    ULONG channel;
    MHI_RESET_CALLBACK reset;
    PVOID resetContext;
    // True from a reset asked under ResetMode::kNever until CompleteReset delivers it.
    bool pending;
    MHI_COMPLETION_CALLBACK completion;
    PVOID completionContext;
};

namespace fakebus {
namespace {

constexpr USHORT kVendor = 0x1AB4;
constexpr USHORT kDevice = 0x7A01;

// Held while the fake's operations read or write the state below. It is not recursive, so script
// hooks and driver callbacks run only after it is released; one that called back into the fake
// would otherwise deadlock.
std::mutex g_lock;
Script g_script;
Record g_record;
// Indexed by channel number. A channel handle is a pointer into this array, so it still points at
// valid storage after the channel is closed.
_MHI_CHANNEL_SLOT g_slots[128];
MHI_DEVICE_ENTRY g_entries[2];
// Devices in the order HarnessDeviceAdd finished them; the position is the index HarnessDevice
// takes.
std::vector<WDFDEVICE> g_harness;

class FakeFunction : public plat::pci::Function {
  public:
    // Configuration space is little-endian, so the low byte goes first: vendor 0x1AB4 is stored as
    // B4 1A.
    FakeFunction() {
        config_[0x00] = kVendor & 0xFF;
        config_[0x01] = kVendor >> 8;
        config_[0x02] = kDevice & 0xFF;
        config_[0x03] = kDevice >> 8;
        config_[0x0B] = 0x02;
    }
    // Builds the value byte by byte, lowest address in the lowest bits: offset 0 with width 2
    // gives 0xB4 | 0x1A << 8 = 0x1AB4. Bytes past the 256 stored ones read as 0. The result has 32
    // bits, so width must not exceed 4.
    uint32_t ConfigRead(uint32_t offset, unsigned width) override {
        uint32_t value = 0;
        for (unsigned i = 0; i < width; i++) {
            value |= uint32_t(offset + i < sizeof(config_) ? config_[offset + i] : 0) << (8 * i);
        }
        return value;
    }
    void ConfigWrite(uint32_t, unsigned, uint32_t) override {}
    // All ones is what a PCI read returns when nothing answers; BarSize likewise reports no BAR at
    // all.
    uint64_t BarRead(unsigned, uint64_t, unsigned) override { return ~0ull; }
    void BarWrite(unsigned, uint64_t, unsigned, uint64_t) override {}
    uint64_t BarSize(unsigned) const override { return 0; }
    unsigned MsiMessages() const override { return 0; }

  private:
    uint8_t config_[256] = {};
};

//
// The fake client interface.
//
MHI_STATUS FakeEnumerate(PMHI_DEVICE_ENTRY* Entries, ULONG* Count) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (Entries == nullptr || Count == nullptr) {
        return MHI_STATUS_ERROR;
    }
    // Both entries are rebuilt whatever the script's count is, and the caller gets a pointer to
    // this static array. It holds two entries, so deviceCount has to stay within 0 to 2.
    for (ULONG i = 0; i < 2; i++) {
        g_entries[i] = MHI_DEVICE_ENTRY{};
        g_entries[i].DeviceIndex = i;
        g_entries[i].DeviceId = 0x0A11;
        g_entries[i].VendorId = 0x1F5E;
    }
    *Entries = g_script.deviceCount == 0 ? nullptr : g_entries;
    *Count = g_script.deviceCount;
    return MHI_STATUS_SUCCESS;
}

MHI_STATUS FakeGetDataWindow(PMHI_DEVICE_ENTRY Entry, PMHI_DATA_WINDOW Window) {
    std::lock_guard<std::mutex> guard(g_lock);
    if (Entry == nullptr || Window == nullptr) {
        return MHI_STATUS_ERROR;
    }
    *Window = g_script.window;
    return MHI_STATUS_SUCCESS;
}

MHI_STATUS FakeOpenChannel(MHI_CHANNEL_HANDLE* Handle, ULONG Channel, PMHI_DEVICE_ENTRY Entry,
                           MHI_COMPLETION_CALLBACK Completion, PVOID CompletionContext,
                           MHI_RESET_CALLBACK Reset, PVOID ResetContext) {
    std::lock_guard<std::mutex> guard(g_lock);
    // The range test comes before anything indexes g_slots. A channel that is already open is
    // refused like a scripted refusal, so it must be closed before it can be opened again. A null
    // Completion is accepted, a null Reset is not.
    if (Handle == nullptr || Entry == nullptr || Reset == nullptr || Channel >= 128 ||
        g_script.refusedChannels.count(Channel) != 0 || g_record.open.count(Channel) != 0) {
        return MHI_STATUS_ERROR;
    }
    g_slots[Channel].channel = Channel;
    g_slots[Channel].reset = Reset;
    g_slots[Channel].resetContext = ResetContext;
    g_slots[Channel].completion = Completion;
    g_slots[Channel].completionContext = CompletionContext;
    *Handle = &g_slots[Channel];
    // Reached only on success: a refused open leaves no trace in the record.
    g_record.opened.push_back(Channel);
    g_record.open.insert(Channel);
    return MHI_STATUS_SUCCESS;
}

// The operation the interface really exposes. FakeOpenChannel takes and releases g_lock itself, so
// the lock is taken a second time here just to copy the hook, which then runs unlocked and may
// call Snapshot or other operations.
MHI_STATUS FakeOpenChannelHooked(MHI_CHANNEL_HANDLE* Handle, ULONG Channel, PMHI_DEVICE_ENTRY Entry,
                                 MHI_COMPLETION_CALLBACK Completion, PVOID CompletionContext,
                                 MHI_RESET_CALLBACK Reset, PVOID ResetContext) {
    MHI_STATUS status =
        FakeOpenChannel(Handle, Channel, Entry, Completion, CompletionContext, Reset, ResetContext);
    std::function<void(ULONG)> hook;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        hook = g_script.onOpen;
    }
    if (status == MHI_STATUS_SUCCESS && hook) {
        hook(Channel);
    }
    return status;
}

// The callback and context given here replace those stored at open. A null Context is refused too,
// which OpenChannel does not do.
MHI_STATUS FakeResetChannel(MHI_CHANNEL_HANDLE Channel, MHI_RESET_CALLBACK Callback, PVOID Context) {
    if (Channel == nullptr || Callback == nullptr || Context == nullptr) {
        return MHI_STATUS_ERROR;
    }
    ResetMode mode;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        Channel->reset = Callback;
        Channel->resetContext = Context;
        g_record.resets.push_back(Channel->channel);
        mode = g_script.reset;
        // Set under the same lock as the callback, so a CompleteReset from another thread sees
        // both or neither.
        Channel->pending = mode == ResetMode::kNever;
    }
    // In this mode the callback runs on the caller's thread before the reset call returns, so the
    // caller must be ready for it before asking.
    if (mode == ResetMode::kAtOnce) {
        Callback(Context);
    }
    return MHI_STATUS_SUCCESS;
}

// Expects g_lock to be held by the caller. Slots 0 and 1 are accepted; any other is refused before
// anything is counted or written.
MHI_STATUS FakeRegisterLocked(PMHI_DEVICE_ENTRY, ULONG Slot, MHI_STATUS_CALLBACK Callback, ULONG* Current,
                              PVOID Context) {
    if (Slot > 1) {
        return MHI_STATUS_ERROR;
    }
    // The environment is reported even when the scripted result is a failure.
    if (Current != nullptr) {
        *Current = g_script.environment;
    }
    // A null callback means withdrawal. Both counters count attempts, whatever registerResult
    // says.
    if (Callback == nullptr) {
        g_record.withdrawals++;
    } else {
        g_record.registrations++;
    }
    MHI_STATUS result = g_script.registerResult;
    // A failing result also drops the callback stored earlier, so Report then has nobody to call.
    g_record.callback = result == MHI_STATUS_SUCCESS ? Callback : nullptr;
    g_record.callbackContext = result == MHI_STATUS_SUCCESS ? Context : nullptr;
    return result;
}

MHI_STATUS FakeRegister(PMHI_DEVICE_ENTRY Entry, ULONG Slot, MHI_STATUS_CALLBACK Callback, ULONG* Current,
                        PVOID Context) {
    MHI_STATUS result;
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        result = FakeRegisterLocked(Entry, Slot, Callback, Current, Context);
        // Withdrawals run no hook. A registration does even if its result is a failure; on success
        // the callback is already stored, so the hook can call Report and reach the driver before
        // RegisterStatusCallback has returned.
        hook = Callback != nullptr ? g_script.onRegister : nullptr;
    }
    if (hook) {
        hook();
    }
    return result;
}

MHI_STATUS FakeClose(MHI_CHANNEL_HANDLE Channel) {
    std::function<void(ULONG)> hook;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (Channel == nullptr) {
            return MHI_STATUS_ERROR;
        }
        // Each close with a handle is recorded, so closing a channel twice shows up as two entries
        // in closed.
        g_record.closed.push_back(Channel->channel);
        // Makes the channel available to OpenChannel again. The slot keeps its callbacks, so
        // CompletionOf still answers for a closed channel.
        g_record.open.erase(Channel->channel);
        hook = g_script.onClose;
    }
    if (hook) {
        hook(Channel->channel);
    }
    return MHI_STATUS_SUCCESS;
}

// Copies the script's function under the lock and calls it without, since the script may complete
// the transfer at once and so re-enter the driver. The result goes back to the driver unchanged.
MHI_STATUS FakeQueue(PMHI_TRANSFER_DESCRIPTOR Descriptor) {
    std::function<MHI_STATUS(ULONG, PMHI_TRANSFER_DESCRIPTOR)> queue;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        queue = g_script.queue;
    }
    if (!queue || Descriptor == nullptr || Descriptor->Channel == nullptr) {
        return MHI_STATUS_ERROR;
    }
    return queue(Descriptor->Channel->channel, Descriptor);
}
// Batches are refused, so transfers reach the script through FakeQueue alone.
MHI_STATUS FakeQueueBatch(PMHI_TRANSFER_DESCRIPTOR, ULONG) {
    return MHI_STATUS_ERROR;
}
MHI_STATUS FakeSignals(MHI_CHANNEL_HANDLE Channel, ULONG Signals) {
    std::function<MHI_STATUS(ULONG, ULONG)> signals;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        signals = g_script.signals;
    }
    // Answers "not ready" rather than the plain error FakeQueue gives for the same two cases.
    if (!signals || Channel == nullptr) {
        return MHI_STATUS_NOT_READY;
    }
    return signals(Channel->channel, Signals);
}
NTSTATUS FakeOsVersion(PMHI_OS_VERSION) {
    return STATUS_NOT_SUPPORTED;
}
MHI_STATUS FakeIds(PMHI_DEVICE_ENTRY, ULONG*, ULONG*) {
    return MHI_STATUS_ERROR;
}
MHI_STATUS FakeValue(PMHI_DEVICE_ENTRY, ULONG, ULONG*) {
    return MHI_STATUS_ERROR;
}
VOID FakeNoop(PVOID) {}

// Shared by both ways of offering the interface: the query interface passes the bus device as
// context, the IOCTL passes null. Zeroing first leaves any member not assigned below null or 0.
VOID FillInterface(MHI_CLIENT_INTERFACE_V2* record, PVOID context) {
    RtlZeroMemory(record, sizeof(*record));
    record->Size = sizeof(*record);
    record->Version = MHI_CLIENT_INTERFACE_VERSION_2;
    record->Context = context;
    // Nothing is counted: the functions are static code and do not depend on any reference being
    // held.
    record->InterfaceReference = FakeNoop;
    record->InterfaceDereference = FakeNoop;
    record->EnumerateDevices = FakeEnumerate;
    record->GetDataWindow = FakeGetDataWindow;
    record->OpenChannel = FakeOpenChannelHooked;
    record->QueueTransfer = FakeQueue;
    record->QueueTransferBatch = FakeQueueBatch;
    record->SendControlSignals = FakeSignals;
    record->ResetChannelAsync = FakeResetChannel;
    record->RegisterStatusCallback = FakeRegister;
    record->GetOsVersion = FakeOsVersion;
    record->CloseChannel = FakeClose;
    record->GetDeviceIds = FakeIds;
    record->GetDeviceValue = FakeValue;
}

//
// The fake bus driver.
//
VOID ChildIoctl(WDFQUEUE, WDFREQUEST Request, size_t OutputLength, size_t, ULONG Code) {
    bool answer;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        answer = g_script.answerIoctl;
    }
    // The output length must match the record exactly; a larger buffer is refused as well. Each
    // path through this handler completes the request once.
    if (!answer || Code != IOCTL_MHI_GET_INTERFACE_V2 || OutputLength != sizeof(MHI_CLIENT_INTERFACE_V2)) {
        WdfRequestComplete(Request, STATUS_INVALID_DEVICE_REQUEST);
        return;
    }
    PVOID buffer = nullptr;
    NTSTATUS status =
        WdfRequestRetrieveOutputBuffer(Request, sizeof(MHI_CLIENT_INTERFACE_V2), &buffer, nullptr);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
        return;
    }
    FillInterface(static_cast<MHI_CLIENT_INTERFACE_V2*>(buffer), nullptr);
    // The information value tells the I/O manager how many bytes to hand back to the sender.
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, sizeof(MHI_CLIENT_INTERFACE_V2));
}

// Creates the child and reports it to PnP. Ownership moves along the way: until WdfDeviceCreate
// succeeds, a failure must free the init structure; after that the framework has taken it, and a
// failure must delete the child device instead.
NTSTATUS PlugChild(WDFDEVICE Device) {
    PWDFDEVICE_INIT init = WdfPdoInitAllocate(Device);
    if (init == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UNICODE_STRING id;
    UNICODE_STRING instance;
    UNICODE_STRING text;
    UNICODE_STRING location;
    // The same string serves as device ID and hardware ID, and equals kChildHardwareId in the
    // header; the INF has to match it for a driver to bind.
    RtlInitUnicodeString(&id, u"DA07590B-4C4C-47A2-A04C-933F00E7FD54\\JX_UDE");
    RtlInitUnicodeString(&instance, u"00");
    RtlInitUnicodeString(&text, u"fake MHI child");
    RtlInitUnicodeString(&location, u"fake MHI bus");
    NTSTATUS status = WdfPdoInitAssignDeviceID(init, &id);
    if (NT_SUCCESS(status)) {
        status = WdfPdoInitAddHardwareID(init, &id);
    }
    if (NT_SUCCESS(status)) {
        status = WdfPdoInitAssignInstanceID(init, &instance);
    }
    if (NT_SUCCESS(status)) {
        status = WdfPdoInitAddDeviceText(init, &text, &location, 0x409);
    }
    if (!NT_SUCCESS(status)) {
        WdfDeviceInitFree(init);
        return status;
    }
    // Has to name a locale for which device text was added, here the 0x409 used above.
    WdfPdoInitSetDefaultLocale(init, 0x409);
    WDFDEVICE child = nullptr;
    status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &child);
    if (!NT_SUCCESS(status)) {
        WdfDeviceInitFree(init);
        return status;
    }
    bool offer;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        offer = g_script.offerQueryInterface;
    }
    if (offer) {
        // Static, so the record outlives this call. FillInterface rewrites it for each child
        // plugged.
        static MHI_CLIENT_INTERFACE_V2 record;
        FillInterface(&record, Device);
        WDF_QUERY_INTERFACE_CONFIG config;
        WDF_QUERY_INTERFACE_CONFIG_INIT(&config, reinterpret_cast<PINTERFACE>(&record),
                                        &GUID_MHI_CLIENT_INTERFACE_V2, nullptr);
        (void)WdfDeviceAddQueryInterface(child, &config);
    }
    WDF_IO_QUEUE_CONFIG queue;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue, WdfIoQueueDispatchSequential);
    // Requests are delivered whatever power state the child is in, so a driver above can ask for
    // the interface while it is still starting.
    queue.PowerManaged = WdfFalse;
    queue.EvtIoDeviceControl = ChildIoctl;
    status = WdfIoQueueCreate(child, &queue, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
    if (NT_SUCCESS(status)) {
        // The child becomes visible to PnP here, which is why its interface and queue are set up
        // first.
        status = WdfFdoAddStaticChild(Device, child);
    }
    if (!NT_SUCCESS(status)) {
        WdfObjectDelete(child);
    }
    return status;
}

NTSTATUS BusDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT DeviceInit) {
    WdfDeviceInitSetDeviceType(DeviceInit, FILE_DEVICE_BUS_EXTENDER);
    WDFDEVICE device = nullptr;
    NTSTATUS status = WdfDeviceCreate(&DeviceInit, WDF_NO_OBJECT_ATTRIBUTES, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A child that cannot be plugged fails the bus's device add too, so a bus never starts without
    // its child.
    return PlugChild(device);
}

NTSTATUS BusDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, BusDeviceAdd);
    return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

//
// The pipe harness: Wendrel's device context on the child's function device.
//
NTSTATUS HarnessDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT DeviceInit) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, WDFDEVICE_CONTEXT);
    WDFDEVICE device = nullptr;
    NTSTATUS status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PWDFDEVICE_CONTEXT context = UdeGetDeviceContext(device);
    context->Device = device;
    // The next lower device in the stack, through which requests sent down reach the child and
    // ChildIoctl.
    context->LowerTarget = WdfDeviceGetIoTarget(device);
    // Runs before the assignments below so that the buffer counts and TraceHw chosen here are the
    // ones that stand.
    UdeClientSetDefaultParameters(context);
    context->NumberRxMhiBuffers = 240;
    context->NumberTxMhiBuffers = 240;
    context->TraceHw = 1;
    // Notification events start unsignaled and, once set, stay set until cleared explicitly.
    KeInitializeEvent(&context->EeReportedEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&context->SwitchDoneEvent, NotificationEvent, FALSE);
    KeInitializeSpinLock(&context->SwitchLock);
    KeInitializeSpinLock(&context->RetainedLock);
    InitializeListHead(&context->RetainedList);
    // Each pipe gets its back pointer and starts with no channels; a test assigns them later
    // through SetUpPipe.
    for (ULONG index = 0; index < UDE_MAX_PIPES; index++) {
        context->Pipes[index].DeviceContext = context;
        context->Pipes[index].DataInChannel = UDE_NO_CHANNEL;
        context->Pipes[index].DataOutChannel = UDE_NO_CHANNEL;
        context->Pipes[index].ControlInChannel = UDE_NO_CHANNEL;
        context->Pipes[index].ControlOutChannel = UDE_NO_CHANNEL;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    // Published last, so HarnessDevice cannot return a device whose context is half initialized.
    g_harness.push_back(device);
    return STATUS_SUCCESS;
}

NTSTATUS HarnessDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, HarnessDeviceAdd);
    config.DriverPoolTag = UDE_POOL_TAG;
    return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

}  // namespace

// Returns the live script without taking the lock, so set it after constructing Machine, which
// resets it, and before Start.
Script& TheScript() {
    return g_script;
}

// A copy taken under the lock: it stays consistent while the test examines it, but shows nothing
// that happens later.
Record Snapshot() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_record;
}

// False when the channel is out of range or has no reset waiting. Clearing pending before the call
// makes delivery happen once: after one kNever reset, the first call returns true and a second
// returns false.
bool CompleteReset(ULONG channel) {
    MHI_RESET_CALLBACK callback = nullptr;
    PVOID context = nullptr;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (channel >= 128 || !g_slots[channel].pending) {
            return false;
        }
        g_slots[channel].pending = false;
        callback = g_slots[channel].reset;
        context = g_slots[channel].resetContext;
    }
    callback(context);
    return true;
}

void Report(ULONG value) {
    MHI_STATUS_CALLBACK callback;
    PVOID context;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        callback = g_record.callback;
        context = g_record.callbackContext;
    }
    // Does nothing after a withdrawal or a failed registration, since both leave the stored
    // callback null.
    if (callback != nullptr) {
        callback(context, value);
    }
}

MHI_COMPLETION_CALLBACK CompletionOf(ULONG channel, PVOID* context) {
    std::lock_guard<std::mutex> guard(g_lock);
    // An out-of-range channel returns before *context is written, so the caller's variable keeps
    // its value.
    if (channel >= 128) {
        return nullptr;
    }
    if (context != nullptr) {
        *context = g_slots[channel].completionContext;
    }
    return g_slots[channel].completion;
}

WDFDEVICE HarnessDevice(unsigned index) {
    std::lock_guard<std::mutex> guard(g_lock);
    return index < g_harness.size() ? g_harness[index] : nullptr;
}

PWDFDEVICE_CONTEXT HarnessContext(unsigned index) {
    WDFDEVICE device = HarnessDevice(index);
    return device != nullptr ? UdeGetDeviceContext(device) : nullptr;
}

// Clears what an earlier machine left in process-wide state. The PnP reset comes first, so that
// old devices are gone before the script, record and slots they use are wiped.
Machine::Machine(Child child) : child_(child) {
    km::pnp::Reset();
    plat::pci::Detach(kSlot);
    plat::pci::Detach(kSecondSlot);
    plat::reg::Clear();
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_script = Script{};
        g_record = Record{};
        std::memset(g_slots, 0, sizeof(g_slots));
        g_harness.clear();
    }
    // Selects the INF set that binds the child to the harness or to Wendrel. It must agree with
    // the driver registered below.
    km::pnp::SetInfDirectory(std::string(WENDREL_TEST_INF_DIR) +
                             (child == Child::kHarness ? "/harness" : "/wendrel"));
    km::pnp::RegisterDriver("WendrelFakeBus", BusDriverEntry);
    if (child == Child::kHarness) {
        km::pnp::RegisterDriver("WendrelPipeHarness", HarnessDriverEntry);
    } else {
        km::pnp::RegisterDriver("Wendrel", DriverEntry);
    }
}

Machine::~Machine() {
    // Done before taking g_lock: devices being removed may call CloseChannel or withdraw their
    // callback, and those operations need the lock.
    km::pnp::Reset();
    plat::pci::Detach(kSlot);
    plat::pci::Detach(kSecondSlot);
    plat::reg::Clear();
    std::lock_guard<std::mutex> guard(g_lock);
    g_harness.clear();
}

// The PCI functions must be attached before enumeration finds them, and the wait lets device adds
// finish before the result is read. Any count above 1 gives two buses.
bool Machine::Start(unsigned buses) {
    plat::pci::Attach(kSlot, std::make_shared<FakeFunction>());
    if (buses > 1) {
        plat::pci::Attach(kSecondSlot, std::make_shared<FakeFunction>());
    }
    km::pnp::EnumerateRoot();
    km::pnp::WaitIdle();
    return child_ == Child::kHarness ? HarnessDevice(0) != nullptr : Started("Wendrel");
}

std::string Machine::Instance(const std::string& service) {
    for (const km::pnp::DeviceInfo& device : km::pnp::Devices()) {
        if (device.service == service) {
            return device.instancePath;
        }
    }
    return "";
}

bool Machine::Started(const std::string& service) {
    for (const km::pnp::DeviceInfo& device : km::pnp::Devices()) {
        // One started device is enough, so with two buses this does not prove that both children
        // started.
        if (device.service == service && device.state == km::pnp::DeviceState::Started) {
            return true;
        }
    }
    return false;
}

// Uses the query interface alone; with offerQueryInterface off it returns false even if the IOCTL
// would answer.
bool Machine::Bind(PWDFDEVICE_CONTEXT context) {
    NTSTATUS status = WdfFdoQueryForInterface(
        context->Device, &GUID_MHI_CLIENT_INTERFACE_V2, reinterpret_cast<PINTERFACE>(&context->Interface),
        sizeof(MHI_CLIENT_INTERFACE_V2), MHI_CLIENT_INTERFACE_VERSION_2, nullptr);
    if (!NT_SUCCESS(status)) {
        return false;
    }
    // Set as soon as the interface is held, so it stays TRUE when the function returns false
    // because the script offers 0 or 2 devices. The count and entries are stored in that case as
    // well.
    context->InterfaceObtained = TRUE;
    PMHI_DEVICE_ENTRY entries = nullptr;
    ULONG count = 0;
    (void)context->Interface.EnumerateDevices(&entries, &count);
    context->DeviceCount = count;
    context->DeviceEntries = entries;
    return count == 1;
}

}  // namespace fakebus
