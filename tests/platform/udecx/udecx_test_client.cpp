// The tests' UdeCx client driver: an emulated host controller with one MBIM device whose endpoints the
// tests serve, and the machine around it.
#include "udecx_test_client.h"

#include <plat/clock.h>
#include <plat/registry.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace udecxtest {

namespace {

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

std::string Hex(unsigned value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%02X", value);
    return text;
}

}  // namespace

Descriptors MbimDevice() {
    Descriptors d;
    d.device = {0x12,
                0x01,
                0x00,
                0x03,
                0xEF,
                0x02,
                0x01,
                0x09,
                kUsbVendor & 0xFF,
                kUsbVendor >> 8,
                kUsbProduct & 0xFF,
                kUsbProduct >> 8,
                0x00,
                0x03,
                0x01,
                0x02,
                0x03,
                0x01};
    d.bos = {0x05, 0x0F, 0x16, 0x00, 0x02,                                 // BOS
             0x07, 0x10, 0x02, 0x02, 0x00, 0x00, 0x00,                     // USB 2.0 extension
             0x0A, 0x10, 0x03, 0x00, 0x0E, 0x00, 0x03, 0x00, 0x00, 0x00};  // SuperSpeed capability
    d.configuration = Concat({
        {0x09, 0x02, 0x7B, 0x00, 0x02, 0x01, 0x00, 0xC0, 0x00},                          // configuration
        {0x08, 0x0B, 0x00, 0x02, 0x02, 0x0E, 0x00, 0x00},                                // association
        {0x09, 0x04, 0x00, 0x00, 0x01, 0x02, 0x0E, 0x00, 0x00},                          // interface 0
        {0x05, 0x24, 0x00, 0x10, 0x01},                                                  // CDC header
        {0x05, 0x24, 0x06, 0x00, 0x01},                                                  // CDC union
        {0x0C, 0x24, 0x1B, 0x00, 0x01, 0x00, 0x10, 0x20, 0x80, 0x00, 0x10, 0x20},        // MBIM functional
        {0x08, 0x24, 0x1C, 0x00, 0x01, 0x40, 0xDC, 0x05},                                // MBIM extended
        {0x07, 0x05, 0x82, 0x03, 0x00, 0x04, 0x01, 0x06, 0x30, 0x00, 0x00, 0x00, 0x04},  // interrupt IN
        {0x09, 0x04, 0x01, 0x00, 0x00, 0x0A, 0x00, 0x02, 0x00},                          // interface 1/0
        {0x05, 0x24, 0x00, 0x02, 0x01},
        {0x09, 0x04, 0x01, 0x01, 0x02, 0x0A, 0x00, 0x02, 0x00},  // interface 1/1
        {0x05, 0x24, 0x00, 0x02, 0x01},
        {0x07, 0x05, 0x81, 0x02, 0x00, 0x04, 0x00, 0x06, 0x30, 0x0F, 0x00, 0x00, 0x00},  // bulk IN
        {0x07, 0x05, 0x01, 0x02, 0x00, 0x04, 0x00, 0x06, 0x30, 0x02, 0x00, 0x00, 0x00},  // bulk OUT
    });
    d.string0 = {0x04, 0x03, 0x09, 0x04};
    d.strings = {{1, u"Tarvell"}, {2, u"Tarvell UDE Client"}, {3, u"90abcdef"}};
    return d;
}

Options& Settings() {
    static Options options;
    return options;
}

Client& State() {
    static Client* client = new Client();
    return *client;
}

//
// Recorder.
//
void Recorder::Add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    cv_.notify_all();
}

std::vector<std::string> Recorder::Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    out.swap(events_);
    return out;
}

std::vector<std::string> Recorder::Snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

size_t Recorder::Count(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = 0;
    for (const auto& e : events_) {
        count += e == event ? 1 : 0;
    }
    return count;
}

bool Recorder::WaitFor(const std::string& event, int seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] {
        for (const auto& e : events_) {
            if (e == event) {
                return true;
            }
        }
        return false;
    });
}

//
// The driver.
//
namespace {

EVT_WDF_DRIVER_DEVICE_ADD ClientEvtDeviceAdd;
EVT_UDECX_WDF_DEVICE_QUERY_USB_CAPABILITY ClientEvtQueryUsbCapability;
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL ClientEvtIoDeviceControl;
EVT_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL ClientEvtControlUrb;
EVT_WDF_IO_QUEUE_STATE ClientEvtQueueReady;
EVT_UDECX_USB_DEVICE_D0_ENTRY ClientEvtLinkPowerEntry;
EVT_UDECX_USB_DEVICE_D0_EXIT ClientEvtLinkPowerExit;
EVT_UDECX_USB_DEVICE_SET_FUNCTION_SUSPEND_AND_WAKE ClientEvtSetFunctionSuspendAndWake;
EVT_UDECX_USB_ENDPOINT_RESET ClientEvtEndpointReset;

NTSTATUS ClientEvtQueryUsbCapability(WDFDEVICE, PGUID CapabilityType, ULONG OutputBufferLength,
                                     PVOID OutputBuffer, PULONG ResultLength) {
    char text[32];
    std::snprintf(text, sizeof(text), "Capability %08X", CapabilityType->Data1);
    State().events.Add(text);
    *ResultLength = 0;
    if (CapabilityType->Data1 == 0x146FED19) {
        static const UCHAR answer[10] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
        if (OutputBufferLength < sizeof(answer)) {
            return STATUS_UNSUCCESSFUL;
        }
        std::memcpy(OutputBuffer, answer, sizeof(answer));
        *ResultLength = sizeof(answer);
        return STATUS_SUCCESS;
    }
    return STATUS_UNSUCCESSFUL;
}

VOID ClientEvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t, size_t, ULONG) {
    if (UdecxWdfDeviceTryHandleUserIoctl(WdfIoQueueGetDevice(Queue), Request)) {
        return;
    }
    WdfRequestComplete(Request, STATUS_INVALID_DEVICE_REQUEST);
}

VOID ClientEvtControlUrb(WDFQUEUE, WDFREQUEST Request, size_t, size_t, ULONG) {
    WDF_USB_CONTROL_SETUP_PACKET setup;
    NTSTATUS status = UdecxUrbRetrieveControlSetupPacket(Request, &setup);
    if (!NT_SUCCESS(status)) {
        UdecxUrbCompleteWithNtStatus(Request, status);
        return;
    }
    PUCHAR buffer = nullptr;
    ULONG length = 0;
    if (!NT_SUCCESS(UdecxUrbRetrieveBuffer(Request, &buffer, &length))) {
        buffer = nullptr;
        length = 0;
    }
    std::function<bool(WDFREQUEST, const WDF_USB_CONTROL_SETUP_PACKET&)> handler;
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        State().controls.push_back({setup, Bytes(buffer, buffer + length)});
        handler = State().controlHandler;
    }
    if (handler && handler(Request, setup)) {
        return;
    }
    if (setup.Packet.bm.Request.Dir == BMREQUEST_DEVICE_TO_HOST) {
        for (ULONG i = 0; i < length; i++) {
            buffer[i] = static_cast<UCHAR>(i);
        }
    }
    UdecxUrbSetBytesCompleted(Request, length);
    UdecxUrbCompleteWithNtStatus(Request, STATUS_SUCCESS);
}

VOID ClientEvtQueueReady(WDFQUEUE, WDFCONTEXT Context) {
    auto address = static_cast<UCHAR>(reinterpret_cast<uintptr_t>(Context));
    State().events.Add("Ready " + Hex(address));
    std::function<void(UCHAR)> handler;
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        handler = State().readyHandler;
    }
    if (handler) {
        handler(address);
    }
}

NTSTATUS ClientEvtLinkPowerEntry(WDFDEVICE, UDECXUSBDEVICE) {
    State().events.Add("LinkPowerEntry");
    return STATUS_SUCCESS;
}

NTSTATUS ClientEvtLinkPowerExit(WDFDEVICE, UDECXUSBDEVICE, UDECX_USB_DEVICE_WAKE_SETTING WakeSetting) {
    State().events.Add("LinkPowerExit " + std::to_string(WakeSetting));
    return Settings().linkPowerExit;
}

NTSTATUS ClientEvtSetFunctionSuspendAndWake(WDFDEVICE, UDECXUSBDEVICE, ULONG Interface,
                                            UDECX_USB_DEVICE_FUNCTION_POWER FunctionPower) {
    State().events.Add("FunctionSuspend " + std::to_string(Interface) + " " + std::to_string(FunctionPower));
    return STATUS_SUCCESS;
}

VOID ClientEvtEndpointReset(UDECXUSBENDPOINT Endpoint, WDFREQUEST Request) {
    std::function<void(UDECXUSBENDPOINT, WDFREQUEST)> handler;
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        handler = State().resetHandler;
    }
    State().events.Add("EndpointReset");
    if (handler) {
        handler(Endpoint, Request);
        return;
    }
    WdfRequestComplete(Request, STATUS_SUCCESS);
}

NTSTATUS CreateManualQueue(WDFDEVICE device, UCHAR address, std::atomic<WDFQUEUE>* out) {
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
    WDFQUEUE queue;
    NTSTATUS status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &queue);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status =
        WdfIoQueueReadyNotify(queue, ClientEvtQueueReady, reinterpret_cast<WDFCONTEXT>(uintptr_t(address)));
    *out = queue;
    return status;
}

NTSTATUS CreateEndpoint(UDECXUSBDEVICE usb, UCHAR address, WDFQUEUE queue) {
    PUDECXUSBENDPOINT_INIT init = UdecxUsbSimpleEndpointInitAllocate(usb);
    if (init == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UdecxUsbEndpointInitSetEndpointAddress(init, address);
    UDECX_USB_ENDPOINT_CALLBACKS callbacks;
    UDECX_USB_ENDPOINT_CALLBACKS_INIT(&callbacks, ClientEvtEndpointReset);
    UdecxUsbEndpointInitSetCallbacks(init, &callbacks);
    UDECXUSBENDPOINT endpoint;
    NTSTATUS status = UdecxUsbEndpointCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &endpoint);
    if (!NT_SUCCESS(status)) {
        UdecxUsbEndpointInitFree(init);
        return status;
    }
    UdecxUsbEndpointSetWdfIoQueue(endpoint, queue);
    return STATUS_SUCCESS;
}

NTSTATUS BuildDevice(WDFDEVICE device) {
    const Descriptors& d = Settings().descriptors;
    PUDECXUSBDEVICE_INIT init = UdecxUsbDeviceInitAllocate(device);
    if (init == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UDECX_USB_DEVICE_STATE_CHANGE_CALLBACKS callbacks;
    UDECX_USB_DEVICE_STATE_CHANGE_CALLBACKS_INIT(&callbacks);
    callbacks.EvtUsbDeviceLinkPowerEntry = ClientEvtLinkPowerEntry;
    callbacks.EvtUsbDeviceLinkPowerExit = ClientEvtLinkPowerExit;
    callbacks.EvtUsbDeviceSetFunctionSuspendAndWake = ClientEvtSetFunctionSuspendAndWake;
    UdecxUsbDeviceInitSetStateChangeCallbacks(init, &callbacks);
    UdecxUsbDeviceInitSetSpeed(init, UdecxUsbSuperSpeed);
    UdecxUsbDeviceInitSetEndpointsType(init, UdecxEndpointTypeSimple);
    NTSTATUS status = STATUS_SUCCESS;
    auto add = [&](const Bytes& bytes) {
        if (NT_SUCCESS(status) && !bytes.empty()) {
            status = UdecxUsbDeviceInitAddDescriptor(init, const_cast<PUCHAR>(bytes.data()),
                                                     static_cast<USHORT>(bytes.size()));
        }
    };
    add(d.device);
    add(d.bos);
    add(d.configuration);
    if (NT_SUCCESS(status) && !d.string0.empty()) {
        status = UdecxUsbDeviceInitAddDescriptorWithIndex(init, const_cast<PUCHAR>(d.string0.data()),
                                                          static_cast<USHORT>(d.string0.size()), 0);
    }
    for (const auto& entry : d.strings) {
        if (!NT_SUCCESS(status)) {
            break;
        }
        UNICODE_STRING text;
        text.Buffer = const_cast<PWCH>(entry.second.c_str());
        text.Length = static_cast<USHORT>(entry.second.size() * 2);
        text.MaximumLength = text.Length;
        status = UdecxUsbDeviceInitAddStringDescriptor(init, &text, entry.first, 0x0409);
    }
    UDECXUSBDEVICE usb = nullptr;
    if (NT_SUCCESS(status)) {
        status = UdecxUsbDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &usb);
    }
    if (!NT_SUCCESS(status)) {
        UdecxUsbDeviceInitFree(init);
        return status;
    }
    State().usb = usb;
    Client& s = State();
    status = CreateEndpoint(usb, 0x00, s.control);
    if (NT_SUCCESS(status)) {
        status = CreateEndpoint(usb, 0x82, s.interruptIn);
    }
    if (NT_SUCCESS(status)) {
        status = CreateEndpoint(usb, 0x81, s.bulkIn);
    }
    if (NT_SUCCESS(status)) {
        status = CreateEndpoint(usb, 0x01, s.bulkOut);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UDECX_USB_DEVICE_PLUG_IN_OPTIONS options;
    UDECX_USB_DEVICE_PLUG_IN_OPTIONS_INIT(&options);
    options.Usb30PortNumber = kUsb3Port;
    return UdecxUsbDevicePlugIn(usb, &options);
}

NTSTATUS ClientEvtDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT DeviceInit) {
    NTSTATUS status = UdecxInitializeWdfDeviceInit(DeviceInit);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDFDEVICE device;
    status = WdfDeviceCreate(&DeviceInit, WDF_NO_OBJECT_ATTRIBUTES, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = WdfDeviceCreateDeviceInterface(device, &kHostControllerInterface, nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    UDECX_WDF_DEVICE_CONFIG config;
    UDECX_WDF_DEVICE_CONFIG_INIT(&config, ClientEvtQueryUsbCapability);
    status = UdecxWdfDeviceAddUsbDeviceEmulation(device, &config);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDF_IO_QUEUE_CONFIG queueConfig;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, WdfIoQueueDispatchSequential);
    queueConfig.EvtIoDeviceControl = ClientEvtIoDeviceControl;
    status = WdfIoQueueCreate(device, &queueConfig, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDF_IO_QUEUE_CONFIG_INIT(&queueConfig, WdfIoQueueDispatchSequential);
    queueConfig.EvtIoInternalDeviceControl = ClientEvtControlUrb;
    WDFQUEUE control;
    status = WdfIoQueueCreate(device, &queueConfig, WDF_NO_OBJECT_ATTRIBUTES, &control);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Client& s = State();
    s.control = control;
    for (auto [address, queue] : {std::pair<UCHAR, std::atomic<WDFQUEUE>*>{0x82, &s.interruptIn},
                                  {0x81, &s.bulkIn},
                                  {0x01, &s.bulkOut}}) {
        status = CreateManualQueue(device, address, queue);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    s.device = device;
    if (Settings().plugInAtAdd) {
        return BuildDevice(device);
    }
    return STATUS_SUCCESS;
}

DRIVER_INITIALIZE ClientDriverEntry;
NTSTATUS ClientDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, ClientEvtDeviceAdd);
    return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

void AsDriver(const std::function<void()>& body) {
    WDFDEVICE device = State().device;
    km::pnp::RunAsDriver(WdfDriverWdmGetDriverObject(WdfDeviceGetDriver(device)), body);
}

}  // namespace

NTSTATUS CreateDevice() {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    AsDriver([&] { status = BuildDevice(State().device); });
    return status;
}

NTSTATUS PlugOut() {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    AsDriver([&] {
        status = UdecxUsbDevicePlugOutAndDelete(State().usb);
        State().usb = nullptr;
    });
    return status;
}

NTSTATUS SignalFunctionWake(ULONG interfaceNumber) {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    AsDriver([&] { status = UdecxUsbDeviceSignalFunctionWake(State().usb, interfaceNumber); });
    return status;
}

std::vector<ControlRecord> TakeControls() {
    std::lock_guard<std::mutex> lock(State().mutex);
    std::vector<ControlRecord> out;
    out.swap(State().controls);
    return out;
}

WDFREQUEST Next(WDFQUEUE queue) {
    WDFREQUEST request = nullptr;
    if (!NT_SUCCESS(WdfIoQueueRetrieveNextRequest(queue, &request))) {
        return nullptr;
    }
    return request;
}

void CompleteUrb(WDFREQUEST request, NTSTATUS status, ULONG bytes) {
    if (NT_SUCCESS(status)) {
        UdecxUrbSetBytesCompleted(request, bytes);
    }
    UdecxUrbCompleteWithNtStatus(request, status);
}

//
// The PCI function and the machine.
//
ControllerFunction::ControllerFunction() {
    config_[0x00] = kVendor & 0xFF;
    config_[0x01] = kVendor >> 8;
    config_[0x02] = kDevice & 0xFF;
    config_[0x03] = kDevice >> 8;
    config_[0x0A] = 0x03;  // USB controller
    config_[0x0B] = 0x0C;  // serial bus
    config_[0x09] = 0x30;  // xHCI
}

uint32_t ControllerFunction::ConfigRead(uint32_t offset, unsigned width) {
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t value = 0;
    for (unsigned i = 0; i < width; i++) {
        value |= uint32_t(offset + i < sizeof(config_) ? config_[offset + i] : 0) << (8 * i);
    }
    return value;
}

void ControllerFunction::ConfigWrite(uint32_t offset, unsigned width, uint32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (unsigned i = 0; i < width; i++) {
        if (offset + i == 0x04 || offset + i == 0x05) {
            config_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
        }
    }
}

Machine::Machine() {
    km::pnp::Reset();
    km::pnp::SetInfDirectory(UDECX_TEST_INF_DIR);
    plat::pci::Detach(kSlot);
    plat::reg::Clear();
    Settings() = Options{};
    Client& s = State();
    s.device = nullptr;
    s.usb = nullptr;
    s.control = nullptr;
    s.interruptIn = nullptr;
    s.bulkIn = nullptr;
    s.bulkOut = nullptr;
    s.events.Take();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.controls.clear();
        s.controlHandler = nullptr;
        s.resetHandler = nullptr;
        s.readyHandler = nullptr;
    }
    km::pnp::RegisterDriver("UdecxTestClient", ClientDriverEntry);
}

Machine::~Machine() {
    km::pnp::Reset();
    plat::pci::Detach(kSlot);
    std::lock_guard<std::mutex> lock(State().mutex);
    State().controlHandler = nullptr;
    State().resetHandler = nullptr;
    State().readyHandler = nullptr;
}

std::string Machine::Start() {
    plat::pci::Attach(kSlot, std::make_shared<ControllerFunction>());
    km::pnp::EnumerateRoot();
    km::pnp::WaitIdle();
    auto info = km::pnp::FindByHardwareId(kHardwareId);
    path = info && info->state == km::pnp::DeviceState::Started ? info->instancePath : std::string();
    return path;
}

NTSTATUS Machine::Remove() {
    return km::pnp::RemoveDevice(path);
}

}  // namespace udecxtest
