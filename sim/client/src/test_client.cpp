// The test client driver: a function driver for Pelmark's child device that reaches the MHI client
// interface the way the emulation driver does. PnP callbacks run at PASSIVE_LEVEL on the child's PnP
// thread; status and completion callbacks on Pelmark's workers. The test-facing state is guarded by
// one mutex and waited on with the platform clock. On the data path (sends, their completions and
// receives) nothing is copied or allocated under that mutex: the callbacks only count, link and unlink.
#include "test_client.h"

#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>

#include "plat/clock.h"

namespace pelmark_test {
namespace {

struct Buffer {
    PVOID virt = nullptr;
    ULONG64 phys = 0;
    ULONG size = 0;
    MHI_TRANSFER_DESCRIPTOR descriptor = {};
};

struct Client {
    std::mutex mutex;
    std::condition_variable changed;
    ClientOptions options;
    ClientStatus status;
    bool haveInterface = false;
    MHI_CLIENT_INTERFACE_V2 iface = {};
    MHI_DEVICE_ENTRY entry = {};
    MHI_CHANNEL_HANDLE out = nullptr;
    MHI_CHANNEL_HANDLE in = nullptr;
    std::list<Buffer> buffers;      // every buffer ever lent; freed at unload
    std::vector<Buffer*> sendable;  // send buffers whose transfer completed, free for the next send
    // Units received, in order; each node is made outside the lock and spliced in.
    std::list<std::vector<uint8_t>> received;
    unsigned resetsDone = 0;  // reset callbacks of ClientClosePair's channel resets
};

Client& TheClient() {
    // Never destroyed: the PnP manager may unload the driver from its own thread while the process
    // exits (a machine kept in a static of its own), after statics like this one would be gone.
    static Client* client = new Client;
    return *client;
}

void Notify(const std::function<void(ClientStatus&)>& change) {
    Client& client = TheClient();
    {
        std::lock_guard<std::mutex> lock(client.mutex);
        change(client.status);
    }
    client.changed.notify_all();
}

Buffer* AllocateBuffer(ULONG size) {
    Client& client = TheClient();
    PHYSICAL_ADDRESS lowest;
    PHYSICAL_ADDRESS highest;
    PHYSICAL_ADDRESS boundary;
    lowest.QuadPart = (LONGLONG)client.status.window.WindowBase;
    highest.QuadPart = (LONGLONG)(client.status.window.WindowBase + client.status.window.WindowSize);
    boundary.QuadPart = 0;
    PVOID virt = MmAllocateContiguousMemorySpecifyCache(size, lowest, highest, boundary, MmCached);
    if (virt == nullptr) {
        return nullptr;
    }
    std::memset(virt, 0, size);
    std::list<Buffer> node(1);
    Buffer& buffer = node.front();
    buffer.virt = virt;
    buffer.phys = (ULONG64)MmGetPhysicalAddress(virt).QuadPart;
    buffer.size = size;
    std::lock_guard<std::mutex> lock(client.mutex);
    client.buffers.splice(client.buffers.end(), node);
    return &buffer;
}

VOID ClientStatusCallback(PVOID Context, ULONG Value) {
    UNREFERENCED_PARAMETER(Context);
    bool passive = KeGetCurrentIrql() == PASSIVE_LEVEL;
    Notify([&](ClientStatus& s) {
        s.reports.push_back(Value);
        s.reportsAtPassive = s.reportsAtPassive && passive;
    });
}

VOID ClientResetCallback(PVOID Context) {
    UNREFERENCED_PARAMETER(Context);
}

VOID ClientOutComplete(PMHI_COMPLETION_RECORD Record) {
    Client& client = TheClient();
    bool passive = KeGetCurrentIrql() == PASSIVE_LEVEL;
    {
        // One visit under the lock, which allocates nothing (the free list keeps its capacity).
        std::lock_guard<std::mutex> lock(client.mutex);
        ClientStatus& s = client.status;
        s.completionsAtPassive = s.completionsAtPassive && passive;
        if (Record->Kind == MHI_COMPLETION_CONTROL_SIGNAL) {
            s.signalRecords++;
            s.lastSignalValue = Record->SignalValue;
        } else {
            s.sendsCompleted++;
            if (Record->Kind == MHI_COMPLETION_DATA) {
                client.sendable.push_back(static_cast<Buffer*>(Record->Cookie));
            }
        }
    }
    client.changed.notify_all();
}

VOID ClientInComplete(PMHI_COMPLETION_RECORD Record) {
    Client& client = TheClient();
    bool passive = KeGetCurrentIrql() == PASSIVE_LEVEL;
    if (Record->Kind == MHI_COMPLETION_CONTROL_SIGNAL) {
        Notify([&](ClientStatus& s) {
            s.completionsAtPassive = s.completionsAtPassive && passive;
            s.signalRecords++;
            s.lastSignalValue = Record->SignalValue;
        });
        return;
    }
    Buffer* buffer = static_cast<Buffer*>(Record->Cookie);
    ULONG bytes = Record->BytesTransferred <= buffer->size ? Record->BytesTransferred : buffer->size;
    // The copy out is made before the lock is taken, in a node that is then only linked in.
    const uint8_t* data = static_cast<const uint8_t*>(buffer->virt);
    std::list<std::vector<uint8_t>> unit;
    unit.emplace_back(data, data + bytes);
    {
        std::lock_guard<std::mutex> lock(client.mutex);
        client.received.splice(client.received.end(), unit);
        client.status.completionsAtPassive = client.status.completionsAtPassive && passive;
        client.status.receivesCompleted++;
        client.status.bytesReceived += bytes;
    }
    client.changed.notify_all();
    // The buffer goes straight back to the module.
    buffer->descriptor.BytesTransferred = 0;
    (void)client.iface.QueueTransfer(&buffer->descriptor);
}

// The interface through IOCTL_MHI_GET_INTERFACE_V2, sent to the child (which forwards it to the bus).
NTSTATUS QueryByIoctl(WDFDEVICE Device, MHI_CLIENT_INTERFACE_V2* Interface) {
    WDF_MEMORY_DESCRIPTOR output;
    ULONG_PTR returned = 0;
    RtlZeroMemory(Interface, sizeof(*Interface));
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&output, Interface, sizeof(*Interface));
    NTSTATUS status = WdfIoTargetSendIoctlSynchronously(
        WdfDeviceGetIoTarget(Device), NULL, IOCTL_MHI_GET_INTERFACE_V2, NULL, &output, NULL, &returned);
    if (NT_SUCCESS(status) && returned != sizeof(*Interface)) {
        status = STATUS_INVALID_DEVICE_STATE;
    }
    return status;
}

NTSTATUS ClientEvtPrepareHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesRaw,
                                  WDFCMRESLIST ResourcesTranslated) {
    UNREFERENCED_PARAMETER(ResourcesRaw);
    UNREFERENCED_PARAMETER(ResourcesTranslated);
    Client& client = TheClient();
    MHI_CLIENT_INTERFACE_V2 iface = {};
    InterfaceSource source = InterfaceSource::kNone;
    NTSTATUS status = STATUS_NOT_SUPPORTED;

    if (!client.options.skipQueryInterface) {
        status = WdfFdoQueryForInterface(Device, &GUID_MHI_CLIENT_INTERFACE_V2, (PINTERFACE)&iface,
                                         sizeof(iface), MHI_CLIENT_INTERFACE_VERSION_2, NULL);
        source = InterfaceSource::kQueryInterface;
    }
    if (!NT_SUCCESS(status)) {
        status = QueryByIoctl(Device, &iface);
        source = InterfaceSource::kIoctl;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PMHI_DEVICE_ENTRY entries = nullptr;
    ULONG count = 0;
    MHI_STATUS result = iface.EnumerateDevices(&entries, &count);
    if (result != MHI_STATUS_SUCCESS || count == 0) {
        return STATUS_NO_SUCH_DEVICE;
    }
    MHI_DEVICE_ENTRY entry = entries[0];
    MHI_DATA_WINDOW window = {};
    (void)iface.GetDataWindow(&entry, &window);
    {
        std::lock_guard<std::mutex> lock(client.mutex);
        client.iface = iface;
        client.entry = entry;
        client.haveInterface = true;
        client.status.bound = true;
        client.status.source = source;
        client.status.interfaceSize = iface.Size;
        client.status.interfaceVersion = iface.Version;
        client.status.contextIsParent = iface.Context != nullptr;
        client.status.deviceCount = count;
        client.status.entry = entry;
        client.status.window = window;
    }
    ULONG environment = 0;
    result = iface.RegisterStatusCallback(&entry, 0, ClientStatusCallback, &environment, &client);
    Notify([&](ClientStatus& s) {
        s.registerResult = result;
        s.environmentAtRegister = environment;
    });
    return STATUS_SUCCESS;
}

NTSTATUS ClientEvtReleaseHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesTranslated) {
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(ResourcesTranslated);
    Client& client = TheClient();
    ClientClosePair();
    if (client.haveInterface) {
        ULONG environment = 0;
        (void)client.iface.RegisterStatusCallback(&client.entry, 0, NULL, &environment, NULL);
    }
    {
        std::lock_guard<std::mutex> lock(client.mutex);
        client.haveInterface = false;
        client.status.bound = false;
        client.status.releases++;
    }
    client.changed.notify_all();
    return STATUS_SUCCESS;
}

NTSTATUS ClientEvtDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit) {
    UNREFERENCED_PARAMETER(Driver);
    WDF_PNPPOWER_EVENT_CALLBACKS callbacks;
    WDFDEVICE device;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&callbacks);
    callbacks.EvtDevicePrepareHardware = ClientEvtPrepareHardware;
    callbacks.EvtDeviceReleaseHardware = ClientEvtReleaseHardware;
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &callbacks);
    NTSTATUS status = WdfDeviceCreate(&DeviceInit, WDF_NO_OBJECT_ATTRIBUTES, &device);
    ULONG idleAfterMs;
    {
        Client& client = TheClient();
        std::lock_guard<std::mutex> lock(client.mutex);
        idleAfterMs = client.options.idleAfterMs;
    }
    if (NT_SUCCESS(status) && idleAfterMs != 0) {
        WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
        WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleCannotWakeFromS0);
        idle.IdleTimeout = idleAfterMs;
        status = WdfDeviceAssignS0IdleSettings(device, &idle);
    }
    return status;
}

VOID ClientEvtDriverUnload(WDFDRIVER Driver) {
    UNREFERENCED_PARAMETER(Driver);
    Client& client = TheClient();
    std::list<Buffer> buffers;
    {
        std::lock_guard<std::mutex> lock(client.mutex);
        buffers.swap(client.buffers);
        client.sendable.clear();
    }
    for (Buffer& buffer : buffers) {
        MmFreeContiguousMemory(buffer.virt);
    }
}

}  // namespace

extern "C" NTSTATUS ClientDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, ClientEvtDeviceAdd);
    config.EvtDriverUnload = ClientEvtDriverUnload;
    return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

void SetClientOptions(const ClientOptions& options) {
    Client& client = TheClient();
    std::lock_guard<std::mutex> lock(client.mutex);
    client.options = options;
    client.status = ClientStatus{};
    client.received.clear();
}

ClientStatus ClientSnapshot() {
    Client& client = TheClient();
    std::lock_guard<std::mutex> lock(client.mutex);
    return client.status;
}

bool ClientWaitFor(const std::function<bool(const ClientStatus&)>& predicate, uint32_t timeoutMs) {
    Client& client = TheClient();
    std::unique_lock<std::mutex> lock(client.mutex);
    int64_t deadline = plat::clock::Now() + (int64_t)timeoutMs * plat::clock::kTicksPerMillisecond;
    return plat::clock::WaitUntil(client.changed, lock, deadline, [&] { return predicate(client.status); });
}

const MHI_CLIENT_INTERFACE_V2* ClientInterface() {
    Client& client = TheClient();
    std::lock_guard<std::mutex> lock(client.mutex);
    return client.haveInterface ? &client.iface : nullptr;
}

MHI_STATUS ClientOpenPair(ULONG out, ULONG in, ULONG receives, ULONG bufferSize) {
    Client& client = TheClient();
    if (ClientInterface() == nullptr) {
        return MHI_STATUS_ERROR;
    }
    MHI_STATUS status = client.iface.OpenChannel(&client.out, out, &client.entry, ClientOutComplete, &client,
                                                 ClientResetCallback, &client);
    if (status != MHI_STATUS_SUCCESS) {
        return status;
    }
    status = client.iface.OpenChannel(&client.in, in, &client.entry, ClientInComplete, &client,
                                      ClientResetCallback, &client);
    if (status != MHI_STATUS_SUCCESS) {
        (void)client.iface.CloseChannel(client.out);
        client.out = nullptr;
        return status;
    }
    {
        std::lock_guard<std::mutex> lock(client.mutex);
        client.received.clear();
    }
    for (ULONG i = 0; i < receives; i++) {
        Buffer* buffer = AllocateBuffer(bufferSize);
        if (buffer == nullptr) {
            return MHI_STATUS_NO_MEMORY;
        }
        buffer->descriptor.Channel = client.in;
        buffer->descriptor.BufferAddress = buffer->phys;
        buffer->descriptor.Length = bufferSize;
        buffer->descriptor.Flags = MHI_TRANSFER_FLAG_NOTIFY;
        buffer->descriptor.Cookie = buffer;
        status = client.iface.QueueTransfer(&buffer->descriptor);
        if (status != MHI_STATUS_SUCCESS) {
            return status;
        }
    }
    return MHI_STATUS_SUCCESS;
}

MHI_STATUS ClientSend(const std::vector<uint8_t>& data) {
    Client& client = TheClient();
    if (client.out == nullptr || data.empty()) {
        return MHI_STATUS_ERROR;
    }
    // A completed send's buffer is used again; the module no longer reads it.
    Buffer* buffer = nullptr;
    {
        std::lock_guard<std::mutex> lock(client.mutex);
        for (size_t i = client.sendable.size(); i-- > 0;) {
            if (client.sendable[i]->size >= data.size()) {
                buffer = client.sendable[i];
                client.sendable[i] = client.sendable.back();
                client.sendable.pop_back();
                break;
            }
        }
    }
    if (buffer == nullptr) {
        buffer = AllocateBuffer((ULONG)data.size());
    }
    if (buffer == nullptr) {
        return MHI_STATUS_NO_MEMORY;
    }
    std::memcpy(buffer->virt, data.data(), data.size());
    buffer->descriptor.Channel = client.out;
    buffer->descriptor.BufferAddress = buffer->phys;
    buffer->descriptor.Length = (ULONG)data.size();
    buffer->descriptor.Flags = MHI_TRANSFER_FLAG_NOTIFY;
    buffer->descriptor.Cookie = buffer;
    return client.iface.QueueTransfer(&buffer->descriptor);
}

std::vector<std::vector<uint8_t>> ClientReceived() {
    Client& client = TheClient();
    std::lock_guard<std::mutex> lock(client.mutex);
    return std::vector<std::vector<uint8_t>>(client.received.begin(), client.received.end());
}

std::vector<std::vector<uint8_t>> ClientTakeReceived() {
    Client& client = TheClient();
    std::list<std::vector<uint8_t>> taken;
    {
        std::lock_guard<std::mutex> lock(client.mutex);
        taken.swap(client.received);
    }
    std::vector<std::vector<uint8_t>> units;
    units.reserve(taken.size());
    for (std::vector<uint8_t>& unit : taken) {
        units.push_back(std::move(unit));
    }
    return units;
}

MHI_STATUS ClientSendSignals(ULONG value) {
    Client& client = TheClient();
    if (client.out == nullptr) {
        return MHI_STATUS_ERROR;
    }
    return client.iface.SendControlSignals(client.out, value);
}

namespace {

VOID ClientCloseResetDone(PVOID Context) {
    Client* client = static_cast<Client*>(Context);
    {
        std::lock_guard<std::mutex> lock(client->mutex);
        client->resetsDone++;
    }
    client->changed.notify_all();
}

// Resets the channel on the module's side first, as a client must before it closes a running channel:
// closing alone puts the host's ring pointers back to the base while the module keeps its own.
void ResetAndClose(Client& client, MHI_CHANNEL_HANDLE* handle, bool reset) {
    if (*handle == nullptr) {
        return;
    }
    if (!reset) {
        (void)client.iface.CloseChannel(*handle);
        *handle = nullptr;
        return;
    }
    unsigned before;
    {
        std::lock_guard<std::mutex> lock(client.mutex);
        before = client.resetsDone;
    }
    MHI_STATUS status = client.iface.ResetChannelAsync(*handle, ClientCloseResetDone, &client);
    if (status == MHI_STATUS_SUCCESS || status == MHI_STATUS_LINK_DOWN) {
        std::unique_lock<std::mutex> lock(client.mutex);
        int64_t deadline = plat::clock::Now() + 300000 * plat::clock::kTicksPerMillisecond;
        (void)plat::clock::WaitUntil(client.changed, lock, deadline,
                                     [&] { return client.resetsDone > before; });
    }
    (void)client.iface.CloseChannel(*handle);
    *handle = nullptr;
}

}  // namespace

void ClientClosePair(bool reset) {
    Client& client = TheClient();
    if (!client.haveInterface) {
        client.out = nullptr;
        client.in = nullptr;
        return;
    }
    ResetAndClose(client, &client.out, reset);
    ResetAndClose(client, &client.in, reset);
}

bool ClientPairOpen() {
    return TheClient().out != nullptr;
}

}  // namespace pelmark_test
