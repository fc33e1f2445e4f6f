// Pelmark's driver frame on the simulated PC: the request router's access rule by code range and
// requester (requests held in D3 included), the device key's numbers and names with their defaults and
// the key that cannot be opened, the resource list that prepare-hardware is given, the PnP and power
// callbacks in their order through a system sleep, and a second modem function beside the first.
#include <gtest/gtest.h>

#include <km/pnp.h>
#include <km/test.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

#include "plat/clock.h"
#include "plat/pcibus.h"
#include "plat/physmem.h"
#include "plat/registry.h"
#include "plat/trace.h"
#include "sim/machine/machine.h"
#include "pelmark_support.h"
#include "test_client.h"

#ifndef FRAME_INF_DIR
#error "FRAME_INF_DIR names the folder of the INF files"
#endif

namespace {

using sim::machine::IoctlResult;
using sim::machine::Machine;
using sim::machine::MachineConfig;
using sim::machine::Requestor;
using namespace pelmark_support;

constexpr ULONG kProblemFailedStart = 10;
constexpr ULONG kProblemFailedAdd = 31;
constexpr uint64_t kDefaultWindowSize = 0x2000000000ull;
constexpr uint64_t kDefaultInactivityMs = 300000;
constexpr ULONG kPelmarkTag = km::test::Tag("JMHI");

std::vector<std::string> PelmarkLines() {
    std::vector<std::string> lines;
    for (const plat::trace::Line& line : plat::trace::Snapshot()) {
        if (line.component == "pelmark") {
            lines.push_back(line.text);
        }
    }
    return lines;
}

size_t CountLines(const std::string& needle) {
    size_t count = 0;
    for (const std::string& line : PelmarkLines()) {
        count += line.find(needle) != std::string::npos ? 1 : 0;
    }
    return count;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += "\n  " + line;
    }
    return text;
}

// The first node not removed that `match` takes.
std::optional<km::pnp::DeviceInfo> LiveNode(const std::function<bool(const km::pnp::DeviceInfo&)>& match) {
    for (const km::pnp::DeviceInfo& node : km::pnp::Devices()) {
        if (node.state != km::pnp::DeviceState::Removed && match(node)) {
            return node;
        }
    }
    return std::nullopt;
}

// The first node not removed with a hardware ID that `match` takes.
std::optional<km::pnp::DeviceInfo> NodeWithHardwareId(const std::function<bool(const std::string&)>& match) {
    return LiveNode([&](const km::pnp::DeviceInfo& node) {
        for (const std::string& id : node.hardwareIds) {
            if (match(id)) {
                return true;
            }
        }
        return false;
    });
}

std::optional<km::pnp::DeviceInfo> PelmarkNode() {
    return LiveNode([](const km::pnp::DeviceInfo& node) { return node.service == "Pelmark"; });
}

// The PCI function's node in a slot, whatever became of its driver.
std::optional<km::pnp::DeviceInfo> NodeWithHardwareIdPrefix(const std::string& prefix) {
    return NodeWithHardwareId(
        [&](const std::string& id) { return id.compare(0, prefix.size(), prefix) == 0; });
}

std::optional<km::pnp::DeviceInfo> ChildNamed(const std::string& name) {
    return NodeWithHardwareId([&](const std::string& id) {
        return id.size() >= name.size() && id.compare(id.size() - name.size(), name.size(), name) == 0;
    });
}

//
// A probe driver for a renamed child: it records the bus information the child's PDO reports.
//
struct ProbeRecord {
    int added = 0;
    NTSTATUS busGuidStatus = STATUS_PENDING;
    GUID busGuid = {};
    NTSTATUS legacyStatus = STATUS_PENDING;
    ULONG legacyBusType = 0;
};

std::mutex g_probeLock;
ProbeRecord g_probe;

constexpr const char* kProbeService = "PelmarkFrameProbe";
constexpr const char* kProbeChild = "JX_PROBE";
constexpr const char* kDefaultGuid = "DA07590B-4C4C-47A2-A04C-933F00E7FD54";
// The brace-less and braced forms of one GUID other than the default, and a text that is none.
constexpr const char* kOtherGuid = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
constexpr const char* kOtherGuidBraced = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
constexpr const char* kNoGuid = "not-a-guid";
constexpr GUID kDefaultGuidValue = {
    0xDA07590B, 0x4C4C, 0x47A2, {0xA0, 0x4C, 0x93, 0x3F, 0x00, 0xE7, 0xFD, 0x54}};
constexpr GUID kOtherGuidValue = {
    0x0F1E2D3C, 0x4B5A, 0x6978, {0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0}};

constexpr char16_t kProbeDeviceName[] = u"\\Device\\PelmarkFrameProbe";

// Every device control request goes down to the child unchanged, as a driver stacked on the child
// passes on what it does not handle: the same request, with its requester.
VOID ProbeEvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                             size_t InputBufferLength, ULONG IoControlCode) {
    UNREFERENCED_PARAMETER(OutputBufferLength);
    UNREFERENCED_PARAMETER(InputBufferLength);
    UNREFERENCED_PARAMETER(IoControlCode);
    WDF_REQUEST_SEND_OPTIONS options;
    WdfRequestFormatRequestUsingCurrentType(Request);
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET);
    if (!WdfRequestSend(Request, WdfDeviceGetIoTarget(WdfIoQueueGetDevice(Queue)), &options)) {
        WdfRequestComplete(Request, WdfRequestGetStatus(Request));
    }
}

NTSTATUS ProbeEvtDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit) {
    UNREFERENCED_PARAMETER(Driver);
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, (PCWSTR)kProbeDeviceName);
    NTSTATUS status = WdfDeviceInitAssignName(DeviceInit, &name);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDFDEVICE device = nullptr;
    status = WdfDeviceCreate(&DeviceInit, WDF_NO_OBJECT_ATTRIBUTES, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDF_IO_QUEUE_CONFIG queue;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue, WdfIoQueueDispatchParallel);
    queue.EvtIoDeviceControl = ProbeEvtIoDeviceControl;
    status = WdfIoQueueCreate(device, &queue, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PDEVICE_OBJECT pdo = WdfDeviceWdmGetPhysicalDevice(device);
    ProbeRecord record;
    ULONG length = 0;
    record.busGuidStatus =
        IoGetDeviceProperty(pdo, DevicePropertyBusTypeGuid, sizeof(record.busGuid), &record.busGuid, &length);
    record.legacyStatus = IoGetDeviceProperty(pdo, DevicePropertyLegacyBusType, sizeof(record.legacyBusType),
                                              &record.legacyBusType, &length);
    std::lock_guard<std::mutex> lock(g_probeLock);
    record.added = g_probe.added + 1;
    g_probe = record;
    return STATUS_SUCCESS;
}

extern "C" NTSTATUS ProbeDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, ProbeEvtDeviceAdd);
    return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

ProbeRecord ProbeSnapshot() {
    std::lock_guard<std::mutex> lock(g_probeLock);
    return g_probe;
}

// Writes the probe's INF (bound to each child ID the name cases produce) and returns its path.
std::string WriteProbeInf() {
    std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("pelmark-frame-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    std::filesystem::path file = folder / "frame_probe.inf";
    std::ofstream out(file);
    out << "[Version]\n"
           "Signature = \"$WINDOWS NT$\"\n"
           "Class = System\n"
           "ClassGuid = {4d36e97d-e325-11ce-bfc1-08002be10318}\n"
           "Provider = %Maker%\n"
           "DriverVer = 01/01/2024,1.0.0.0\n"
           "\n[Manufacturer]\n%Maker% = Probe, NTamd64\n"
           "\n[Probe.NTamd64]\n";
    for (const char* guid : {kDefaultGuid, kOtherGuid, kOtherGuidBraced, kNoGuid}) {
        out << "%Probe.Desc% = Probe_Device, " << guid << "\\" << kProbeChild << "\n";
    }
    out << "\n[Probe_Device.NT]\n"
           "\n[Probe_Device.NT.Services]\n"
           "AddService = "
        << kProbeService
        << ", 0x00000002, Probe_Service\n"
           "\n[Probe_Service]\n"
           "ServiceType = 1\nStartType = 3\nErrorControl = 1\nServiceBinary = %13%\\frame_probe.sys\n"
           "\n[Strings]\nMaker = \"Tarvell Zororezu Inc\"\nProbe.Desc = \"Frame probe\"\n";
    return file.string();
}

//
// The whole PC, booted to mission mode with the child bound to the test client.
//
MachineConfig MissionConfig() {
    MachineConfig config;
    config.module.bootScript = {{sim::wire::kEeAmss, sim::BootStage::Advance::kHold, 0}};
    return config;
}

class PelmarkFrame : public ::testing::Test {
  protected:
    void SetUp() override {
        // Each case installs the drivers anew, with the INF's values in a fresh device key.
        plat::reg::Clear();
        plat::trace::Clear();
        {
            std::lock_guard<std::mutex> lock(g_probeLock);
            g_probe = ProbeRecord{};
        }
    }
    void TearDown() override { machine_.reset(); }

    void Boot(MachineConfig config = MissionConfig()) {
        machine_ = std::make_unique<Machine>(std::move(config));
        km::pnp::RegisterDriver(kProbeService, ProbeDriverEntry);
        km::pnp::AddInf(WriteProbeInf());
        std::string reason;
        ASSERT_TRUE(machine_->PowerOn(&reason)) << reason << Timeline();
        ASSERT_TRUE(machine_->BootToMissionMode(&reason)) << reason << Timeline();
        std::optional<km::pnp::DeviceInfo> node = PelmarkNode();
        ASSERT_TRUE(node.has_value());
        instance_ = node->instancePath;
    }

    std::string Timeline() {
        std::string text = "\n";
        if (machine_ != nullptr) {
            for (const std::string& line : machine_->timeline().Lines()) {
                text += line + "\n";
            }
        }
        return text;
    }

    std::string DeviceKey() const {
        return "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Enum\\" + instance_ + "\\Device Parameters";
    }
    void ClearDeviceKey() {
        for (const std::string& name : plat::reg::ValueNames(DeviceKey())) {
            (void)plat::reg::DeleteValue(DeviceKey(), name);
        }
    }
    void SetNumber(const std::string& name, uint32_t type, uint64_t value) {
        plat::reg::Value data;
        data.type = type;
        for (size_t i = 0; i < (type == plat::reg::kQword ? 8u : 4u); i++) {
            data.data.push_back(uint8_t(value >> (8 * i)));
        }
        plat::reg::SetValue(DeviceKey(), name, data);
    }

    // Removes the bus driver's device and enumerates the bus again: the next start (a new device add)
    // reads the device key anew. Returns once the device has started.
    void Restart() {
        pelmark_test::ClientClosePair();
        ASSERT_EQ(km::pnp::RemoveDevice(instance_), STATUS_SUCCESS);
        plat::trace::Clear();
        km::pnp::EnumerateRoot();
        std::optional<km::pnp::DeviceInfo> node = km::pnp::FindDevice(instance_);
        ASSERT_TRUE(node.has_value());
        ASSERT_EQ(node->state, km::pnp::DeviceState::Started) << "problem " << node->problem << Timeline();
    }

    IoctlResult Ioctl(Requestor who, uint32_t code, std::vector<uint8_t> input, uint32_t output) {
        return machine_->Ioctl(who, code, input, output);
    }
    // The device record as the diagnostic code reports it to an administrator (80 bytes).
    std::vector<uint8_t> DeviceInfo() {
        IoctlResult info = Ioctl(Requestor::kAdministrator, Code(0xA07), {}, 80);
        EXPECT_EQ(info.status, kSuccess);
        EXPECT_EQ(info.output.size(), 80u);
        return info.output;
    }
    // The event ring's interrupt moderation as the driver reports it.
    uint32_t EventRingModeration(char ring) {
        IoctlResult state = Ioctl(Requestor::kAdministrator, Code(0xA0B), {uint8_t(ring)}, 56);
        EXPECT_EQ(state.output.size(), 56u);
        return U32(state.output, 40);
    }

    // A context element as the module reads it: from the array whose address the host programmed.
    sim::wire::RingContext Context(uint32_t arrayRegister, unsigned index) {
        uint64_t base = machine_->module().BarRead(0, arrayRegister, 4) |
                        uint64_t(machine_->module().BarRead(0, arrayRegister + 4, 4)) << 32;
        sim::wire::RingContext context = {};
        EXPECT_TRUE(
            plat::phys::DmaRead(base + index * sizeof(context), &context, sizeof(context), "frame test"));
        return context;
    }
    uint32_t BurstMode(unsigned channel) {
        return sim::wire::ChBurstMode(Context(sim::wire::kRegCcaBap, channel).config);
    }

    std::unique_ptr<Machine> machine_;
    std::string instance_;
};

//
// The router's access rule: each code range as kernel, administrator and user.
//
struct AccessCase {
    const char* name;
    uint32_t code;
    uint32_t output;
    int32_t kernel;  // the status for each requester
    int32_t administrator;
    int32_t user;
    uint64_t information;  // bytes returned on success
};

void PrintTo(const AccessCase& c, std::ostream* os) {
    *os << c.name;
}

class PelmarkAccess : public PelmarkFrame, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(PelmarkAccess, EachRequesterGetsTheRangesVerdict) {
    const AccessCase& c = GetParam();
    Boot();
    for (auto [who, expected] :
         {std::pair{Requestor::kKernel, c.kernel}, std::pair{Requestor::kAdministrator, c.administrator},
          std::pair{Requestor::kUser, c.user}}) {
        IoctlResult result = Ioctl(who, c.code, {}, c.output);
        SCOPED_TRACE("requester " + std::to_string(int(who)));
        EXPECT_EQ(result.status, expected);
        EXPECT_EQ(result.information, expected == kSuccess ? c.information : 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, PelmarkAccess,
    ::testing::Values(
        // Interface retrieval: kernel-mode requesters only.
        AccessCase{"GetInterface", Code(0xA00), 112, kSuccess, kAccessDenied, kAccessDenied, 112},
        AccessCase{"GetInterfaceV2", Code(0xA01), 128, kSuccess, kAccessDenied, kAccessDenied, 128},
        // The other diagnostic codes, to the span's last: kernel and administrators.
        AccessCase{"Diagnostic", Code(0xA06), 4, kSuccess, kSuccess, kAccessDenied, 4},
        AccessCase{"LastOfTheSpan", Code(0xA1E), 16, kSuccess, kSuccess, kAccessDenied, 0},
        // The boot host interface, refused in mission mode, and an unknown code of its range.
        AccessCase{"BhiInfo", Code(0x900), 296, kInvalidDeviceState, kInvalidDeviceState, kAccessDenied, 0},
        AccessCase{"BhiRangeUnknown", Code(0x9FF), 0, kInvalidParameter, kInvalidParameter, kAccessDenied, 0},
        // A function of the span under another device type and method is the bus driver's all the same;
        // only the exact retrieval codes hand out the interface.
        AccessCase{"BhiFunctionOtherType", Code(0x900, 0x22, 3), 296, kInvalidParameter, kInvalidParameter,
                   kAccessDenied, 0},
        AccessCase{"RetrievalFunctionOtherType", Code(0xA01, 0x22, 3), 128, kInvalidParameter,
                   kInvalidParameter, kAccessDenied, 0},
        // Outside both spans: sent down unchanged; the PCI bus driver answers no device control.
        AccessCase{"BelowTheSpan", Code(0x8FF), 4, kInvalidDeviceRequest, kInvalidDeviceRequest,
                   kInvalidDeviceRequest, 0},
        AccessCase{"AboveTheSpan", Code(0xA1F), 4, kInvalidDeviceRequest, kInvalidDeviceRequest,
                   kInvalidDeviceRequest, 0},
        AccessCase{"LastFunction", Code(0xFFF, 0x22), 4, kInvalidDeviceRequest, kInvalidDeviceRequest,
                   kInvalidDeviceRequest, 0}),
    [](const ::testing::TestParamInfo<AccessCase>& info) { return std::string(info.param.name); });

// Requests sent while the system sleeps wait in the power-managed queue and are handled after resume on
// the device's power thread: the verdict still follows the caller captured with each request.
TEST_F(PelmarkFrame, RequestsHeldInD3AreJudgedByTheirOwnCaller) {
    Boot();
    std::string reason;
    ASSERT_TRUE(machine_->Suspend(&reason)) << reason << Timeline();
    struct Held {
        km::io::Caller caller;
        uint32_t code;
        uint32_t output;
        int32_t status;
        uint64_t information;
        km::io::Handle* handle = nullptr;
        km::io::Pending* pending = nullptr;
    };
    std::vector<Held> held = {
        {km::io::Caller::User, Code(0xA06), 4, kAccessDenied, 0},
        {km::io::Caller::Administrator, Code(0xA06), 4, kSuccess, 4},
        {km::io::Caller::Administrator, Code(0xA01), 128, kAccessDenied, 0},
        {km::io::Caller::Kernel, Code(0xA01), 128, kSuccess, 128},
        {km::io::Caller::User, Code(0xA1F), 4, kInvalidDeviceRequest, 0},
    };
    for (Held& h : held) {
        ASSERT_EQ(km::io::Open(u"\\??\\ViZurOra", h.caller, &h.handle), STATUS_SUCCESS);
        h.pending = km::io::SendIoControl(h.handle, h.code, nullptr, 0, h.output);
        ASSERT_NE(h.pending, nullptr);
    }
    // Nothing is handled, not even the refusal, before the device is back in D0.
    km::pnp::WaitIdle();
    for (Held& h : held) {
        km::io::Result result;
        EXPECT_FALSE(km::io::Wait(h.pending, 0, &result)) << std::hex << h.code;
    }
    ASSERT_TRUE(machine_->Resume(&reason)) << reason << Timeline();
    for (Held& h : held) {
        km::io::Result result;
        ASSERT_TRUE(km::io::Wait(h.pending, int64_t(kWaitMs) * plat::clock::kTicksPerMillisecond, &result));
        EXPECT_EQ(result.status, h.status) << std::hex << h.code << " caller " << int(h.caller);
        EXPECT_EQ(result.information, h.information) << std::hex << h.code << " caller " << int(h.caller);
        km::io::Release(h.pending);
        km::io::Close(h.handle);
    }
}

//
// The device key.
//
TEST_F(PelmarkFrame, EmptyDeviceKeyGivesTheBuiltInValues) {
    Boot();
    ClearDeviceKey();
    Restart();
    std::string reason;
    ASSERT_TRUE(machine_->BootToMissionMode(&reason)) << reason << Timeline();
    std::vector<uint8_t> info = DeviceInfo();
    EXPECT_EQ(U64(info, 48), 0u);
    EXPECT_EQ(U64(info, 56), kDefaultWindowSize);
    EXPECT_EQ(U64(info, 64), kDefaultInactivityMs);
    EXPECT_EQ(EventRingModeration('2'), 0u);
    EXPECT_EQ(sim::wire::EventModeration(Context(sim::wire::kRegEcaBap, 2).config), 0u);
    // BurstMode's own default is on: the hardware data pair runs in burst mode.
    EXPECT_EQ(BurstMode(100), sim::wire::kBurstModeOn);
    EXPECT_EQ(BurstMode(101), sim::wire::kBurstModeOn);
    // The built-in names: the child keeps its identity and is bound.
    EXPECT_TRUE(ChildNamed(std::string(kDefaultGuid) + "\\JX_UDE").has_value());
    EXPECT_TRUE(machine_->LoopData(2, 4096, &reason)) << reason;
}

TEST_F(PelmarkFrame, DeviceKeyValuesOverrideTheDefaults) {
    Boot();
    SetNumber("PelmarkMemSize", plat::reg::kQword, 0x100000000ull);
    SetNumber("MhiInactivityThreshold", plat::reg::kQword, 0x7FFFFFFF0ull);
    SetNumber("HwInERIntMod", plat::reg::kDword, 5);
    SetNumber("BurstMode", plat::reg::kDword, 0);
    Restart();
    std::string reason;
    ASSERT_TRUE(machine_->BootToMissionMode(&reason)) << reason << Timeline();
    std::vector<uint8_t> info = DeviceInfo();
    EXPECT_EQ(U64(info, 56), 0x100000000ull);
    EXPECT_EQ(U64(info, 64), 0x7FFFFFFF0ull);
    EXPECT_EQ(pelmark_test::ClientSnapshot().window.WindowSize, 0x100000000ull);
    EXPECT_EQ(EventRingModeration('2'), 5u);
    EXPECT_EQ(sim::wire::EventModeration(Context(sim::wire::kRegEcaBap, 2).config), 5u);
    EXPECT_EQ(EventRingModeration('1'), 0u);
    EXPECT_NE(BurstMode(100), sim::wire::kBurstModeOn);
    EXPECT_NE(BurstMode(101), sim::wire::kBurstModeOn);
    EXPECT_TRUE(machine_->LoopData(4, 4096, &reason)) << reason;
}

// Each number is read for exactly its width: four bytes where eight are expected are the value with
// nothing above them (never the high bytes of the 8-byte value read before it), and eight bytes where
// four are expected are not read at all (the default stays).
TEST_F(PelmarkFrame, NumbersOfAnotherWidthTakeNothingFromTheirNeighbours) {
    Boot();
    SetNumber("PelmarkMemBase", plat::reg::kQword, 0);
    SetNumber("PelmarkMemSize", plat::reg::kQword, 0x3000000000ull);
    SetNumber("MhiInactivityThreshold", plat::reg::kDword, 0x7FFFFFFF);
    SetNumber("HwInERIntMod", plat::reg::kQword, 7);
    SetNumber("BurstMode", plat::reg::kQword, 0);
    Restart();
    std::string reason;
    ASSERT_TRUE(machine_->BootToMissionMode(&reason)) << reason << Timeline();
    std::vector<uint8_t> info = DeviceInfo();
    EXPECT_EQ(U64(info, 56), 0x3000000000ull);
    EXPECT_EQ(U64(info, 64), 0x7FFFFFFFull);
    EXPECT_EQ(EventRingModeration('2'), 0u);
    EXPECT_EQ(BurstMode(100), sim::wire::kBurstModeOn);
}

// A device key that cannot be opened: the built-in numbers (burst mode off, the one difference from an
// empty key) and a device that still starts, brings MHI up and offers its child under the built-in
// names.
TEST_F(PelmarkFrame, KeyThatCannotBeOpenedStartsWithBuiltInValues) {
    Boot();
    km::pnp::SetDeviceKeyRefused(instance_, true);
    Restart();
    EXPECT_GE(CountLines("device key not opened"), 1u) << Joined(PelmarkLines());
    std::string reason;
    ASSERT_TRUE(machine_->BootToMissionMode(&reason)) << reason << Timeline();
    std::vector<uint8_t> info = DeviceInfo();
    EXPECT_EQ(U64(info, 48), 0u);
    EXPECT_EQ(U64(info, 56), kDefaultWindowSize);
    EXPECT_EQ(U64(info, 64), kDefaultInactivityMs);
    EXPECT_EQ(EventRingModeration('2'), 0u);
    EXPECT_NE(BurstMode(100), sim::wire::kBurstModeOn);
    EXPECT_NE(BurstMode(101), sim::wire::kBurstModeOn);
    EXPECT_TRUE(ChildNamed(std::string(kDefaultGuid) + "\\JX_UDE").has_value());
    EXPECT_TRUE(machine_->LoopData(2, 4096, &reason)) << reason;
    km::pnp::SetDeviceKeyRefused(instance_, false);
}

//
// The child's identity and bus type from BusPdoGuid and UdePdo.
//
struct NameCase {
    const char* name;
    std::optional<std::string> busPdoGuid;  // nullopt: no value (the built-in text)
    std::string hardwareId;
    std::optional<GUID> busType;  // nullopt: the child reports no bus type
};

void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.name;
}

class PelmarkChildNames : public PelmarkFrame, public ::testing::WithParamInterface<NameCase> {};

TEST_P(PelmarkChildNames, TheNamesMakeTheChildsIdAndBusType) {
    const NameCase& c = GetParam();
    Boot();
    if (c.busPdoGuid) {
        plat::reg::SetString(DeviceKey(), "BusPdoGuid", *c.busPdoGuid);
    } else {
        (void)plat::reg::DeleteValue(DeviceKey(), "BusPdoGuid");
    }
    plat::reg::SetString(DeviceKey(), "UdePdo", kProbeChild);
    Restart();
    ASSERT_TRUE(WaitFor([] { return ProbeSnapshot().added >= 1; })) << Joined(PelmarkLines());
    std::optional<km::pnp::DeviceInfo> child = ChildNamed(std::string("\\") + kProbeChild);
    ASSERT_TRUE(child.has_value());
    ASSERT_EQ(child->hardwareIds.size(), 1u);
    EXPECT_EQ(child->hardwareIds[0], c.hardwareId);
    EXPECT_EQ(child->parent, instance_);
    // Instance "00" below the bus driver's device.
    EXPECT_EQ(child->instancePath.substr(child->instancePath.size() - 2), "00") << child->instancePath;
    ProbeRecord probe = ProbeSnapshot();
    if (c.busType) {
        EXPECT_EQ(probe.busGuidStatus, STATUS_SUCCESS);
        EXPECT_EQ(std::memcmp(&probe.busGuid, &*c.busType, sizeof(GUID)), 0);
        EXPECT_EQ(probe.legacyStatus, STATUS_SUCCESS);
        EXPECT_EQ(probe.legacyBusType, ULONG(PNPBus));
    } else {
        EXPECT_NE(probe.busGuidStatus, STATUS_SUCCESS);
        EXPECT_GE(CountLines("BusPdoGuid is no GUID"), 1u);
    }
    // No other child under the old name.
    EXPECT_FALSE(ChildNamed("\\JX_UDE").has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Names, PelmarkChildNames,
    ::testing::Values(NameCase{"BuiltInWithoutBraces", std::nullopt,
                               std::string(kDefaultGuid) + "\\" + kProbeChild, kDefaultGuidValue},
                      NameCase{"WithBraces", std::string(kOtherGuidBraced),
                               std::string(kOtherGuidBraced) + "\\" + kProbeChild, kOtherGuidValue},
                      NameCase{"WithoutBraces", std::string(kOtherGuid),
                               std::string(kOtherGuid) + "\\" + kProbeChild, kOtherGuidValue},
                      NameCase{"NoGuid", std::string(kNoGuid), std::string(kNoGuid) + "\\" + kProbeChild,
                               std::nullopt}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

// Requests that reach the bus driver through its child, from a driver stacked on the child, get the
// verdict of their own requester.
TEST_F(PelmarkFrame, RequestsThroughTheChildKeepTheirRequestersVerdict) {
    Boot();
    plat::reg::SetString(DeviceKey(), "UdePdo", kProbeChild);
    Restart();
    ASSERT_TRUE(WaitFor([] { return ProbeSnapshot().added >= 1; })) << Joined(PelmarkLines());
    struct Case {
        km::io::Caller caller;
        uint32_t code;
        uint32_t output;
        int32_t status;
        uint64_t information;
    };
    const Case cases[] = {
        {km::io::Caller::Kernel, Code(0xA01), 128, kSuccess, 128},
        {km::io::Caller::Administrator, Code(0xA01), 128, kAccessDenied, 0},
        {km::io::Caller::User, Code(0xA00), 112, kAccessDenied, 0},
        {km::io::Caller::Administrator, Code(0xA06), 4, kSuccess, 4},
        {km::io::Caller::User, Code(0xA06), 4, kAccessDenied, 0},
        {km::io::Caller::User, Code(0x900), 296, kAccessDenied, 0},
        {km::io::Caller::User, Code(0xA1F), 4, kInvalidDeviceRequest, 0},
    };
    for (const Case& c : cases) {
        km::io::Handle* handle = nullptr;
        ASSERT_EQ(km::io::Open(kProbeDeviceName, c.caller, &handle), STATUS_SUCCESS);
        km::io::Result result = km::io::DeviceIoControl(handle, c.code, nullptr, 0, c.output);
        km::io::Close(handle);
        EXPECT_EQ(result.status, c.status) << std::hex << c.code << " caller " << int(c.caller);
        EXPECT_EQ(result.information, c.information) << std::hex << c.code << " caller " << int(c.caller);
    }
}

//
// MSI messages: one interrupt object per granted message, all of them serving.
//
class PelmarkMessages : public PelmarkFrame, public ::testing::WithParamInterface<unsigned> {};

TEST_P(PelmarkMessages, OneInterruptObjectPerMessage) {
    unsigned messages = GetParam();
    MachineConfig config = MissionConfig();
    config.module.msiMessages = messages;
    Boot(config);
    for (unsigned k = 0; k < messages; k++) {
        EXPECT_GE(CountLines("interrupt " + std::to_string(k) + " enabled"), 1u) << k;
    }
    EXPECT_EQ(CountLines("interrupt " + std::to_string(messages) + " enabled"), 0u);
    std::string reason;
    EXPECT_TRUE(machine_->LoopData(8, 4096, &reason)) << reason << Timeline();
    sim::ModuleStats stats = machine_->module().Stats();
    uint64_t raised = 0;
    for (unsigned k = messages; k < 32; k++) {
        raised += stats.msiRaised[k];
    }
    EXPECT_EQ(raised, 0u);
}

INSTANTIATE_TEST_SUITE_P(Counts, PelmarkMessages, ::testing::Values(1u, 2u, 8u, 32u));

//
// Resource lists that the PCI bus would not hand out: the modem's function in its slot with a list of
// the test's choosing, started without the machine around it.
//
constexpr plat::pci::Address kResourceSlot = Machine::kModemSlot;

CM_PARTIAL_RESOURCE_DESCRIPTOR Memory(uint64_t start, ULONG length) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR memory = {};
    memory.Type = CmResourceTypeMemory;
    memory.ShareDisposition = CmResourceShareDeviceExclusive;
    memory.Flags = CM_RESOURCE_MEMORY_READ_WRITE;
    memory.u.Memory.Start.QuadPart = LONGLONG(start);
    memory.u.Memory.Length = length;
    return memory;
}
CM_PARTIAL_RESOURCE_DESCRIPTOR Port(uint64_t start, ULONG length) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR port = {};
    port.Type = CmResourceTypePort;
    port.ShareDisposition = CmResourceShareDeviceExclusive;
    port.Flags = CM_RESOURCE_PORT_IO;
    port.u.Port.Start.QuadPart = LONGLONG(start);
    port.u.Port.Length = length;
    return port;
}
// The register BAR as the bus assigns it.
CM_PARTIAL_RESOURCE_DESCRIPTOR Bar() {
    return Memory(plat::pci::BarPhysical(kResourceSlot, 0), ULONG(sim::wire::kBarSize));
}
// An MSI resource of `messages` messages: its raw and its translated form.
std::pair<CM_PARTIAL_RESOURCE_DESCRIPTOR, CM_PARTIAL_RESOURCE_DESCRIPTOR> Msi(USHORT messages) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR raw = {};
    raw.Type = CmResourceTypeInterrupt;
    raw.ShareDisposition = CmResourceShareDeviceExclusive;
    raw.Flags = CM_RESOURCE_INTERRUPT_LATCHED | CM_RESOURCE_INTERRUPT_MESSAGE;
    raw.u.MessageInterrupt.Raw.MessageCount = messages;
    raw.u.MessageInterrupt.Raw.Vector = 0x60;
    raw.u.MessageInterrupt.Raw.Affinity = 1;
    CM_PARTIAL_RESOURCE_DESCRIPTOR translated = raw;
    translated.u.MessageInterrupt.Translated.Level = 5;
    translated.u.MessageInterrupt.Translated.Group = 0;
    translated.u.MessageInterrupt.Translated.Vector = 0x60;
    translated.u.MessageInterrupt.Translated.Affinity = 1;
    return {raw, translated};
}

class PelmarkResources : public ::testing::Test {
  protected:
    void SetUp() override {
        plat::reg::Clear();
        plat::trace::Clear();
        plat::trace::Enable(true);
        plat::phys::ClearFaults();
        sim::ModuleParams params;
        params.msiMessages = 32;
        params.bootScript = {{sim::wire::kEeAmss, sim::BootStage::Advance::kHold, 0}};
        module_ = std::make_shared<sim::ModemModule>(params);
        plat::pci::Attach(kResourceSlot, module_);
        std::filesystem::path none = std::filesystem::temp_directory_path() / "pcsim-no-inf";
        std::filesystem::create_directories(none);
        km::pnp::SetInfDirectory(none.string());
        km::pnp::AddInf(std::string(FRAME_INF_DIR) + "/pelmark.inf");
    }
    void TearDown() override {
        km::pnp::Reset();
        plat::pci::Detach(kResourceSlot);
        module_.reset();
        EXPECT_EQ(km::test::PoolInUse(kPelmarkTag).blocks, 0u);
        EXPECT_TRUE(plat::phys::Faults().empty());
    }

    // Starts the function with these lists (the same descriptors raw and translated, but for MSI).
    std::optional<km::pnp::DeviceInfo> Start(const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& raw,
                                             const std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& translated) {
        km::pnp::SetResourceOverride(kResourceSlot, raw, translated);
        km::pnp::EnumerateRoot();
        return NodeWithHardwareIdPrefix("PCI\\VEN_1F5E");
    }

    std::shared_ptr<sim::ModemModule> module_;
};

struct BadListCase {
    const char* name;
    std::function<std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>()> ranges;
    const char* trace;
};

void PrintTo(const BadListCase& c, std::ostream* os) {
    *os << c.name;
}

class PelmarkBadResources : public PelmarkResources, public ::testing::WithParamInterface<BadListCase> {};

TEST_P(PelmarkBadResources, StartFailsWithATraceAndNoMapping) {
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> raw = GetParam().ranges();
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> translated = raw;
    auto [msiRaw, msiTranslated] = Msi(8);
    raw.push_back(msiRaw);
    translated.push_back(msiTranslated);
    std::optional<km::pnp::DeviceInfo> node = Start(raw, translated);
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->service, "Pelmark");
    EXPECT_EQ(node->state, km::pnp::DeviceState::Failed);
    EXPECT_EQ(node->problem, kProblemFailedStart);
    EXPECT_GE(CountLines(GetParam().trace), 1u) << Joined(PelmarkLines());
    // Refused before bring-up: no register was read through a missing mapping.
    EXPECT_EQ(CountLines("brought up"), 0u);
    EXPECT_EQ(CountLines("bring-up refused"), 0u);
    EXPECT_EQ(module_->Stats().hostErrors, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, PelmarkBadResources,
    ::testing::Values(BadListCase{"NoRange", [] { return std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>{}; },
                                  "range 0 is no memory range"},
                      BadListCase{
                          "PortFirst",
                          [] {
                              return std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>{Port(0x3000, 0x100), Bar()};
                          },
                          "range 0 is no memory range"},
                      BadListCase{"MemoryTooSmall",
                                  [] {
                                      return std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>{Memory(
                                          plat::pci::BarPhysical(kResourceSlot, 0), sim::wire::kRegExecEnv)};
                                  },
                                  "range 0 is no memory range"},
                      BadListCase{"SevenRanges",
                                  [] {
                                      std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> ranges = {Bar()};
                                      for (int i = 0; i < 6; i++) {
                                          ranges.push_back(Port(0x3000 + 0x100 * i, 0x100));
                                      }
                                      return ranges;
                                  },
                                  "more than 6 register ranges"}),
    [](const ::testing::TestParamInfo<BadListCase>& info) { return std::string(info.param.name); });

// A message count above what the Interrupts array holds creates 32 objects, not more; a second interrupt
// descriptor is skipped; the device starts and reaches mission mode on its 32 messages.
TEST_F(PelmarkResources, MessageCountAboveTheArrayIsBounded) {
    auto [msiRaw, msiTranslated] = Msi(40);
    auto [otherRaw, otherTranslated] = Msi(4);
    std::optional<km::pnp::DeviceInfo> node =
        Start({Bar(), msiRaw, otherRaw}, {Bar(), msiTranslated, otherTranslated});
    ASSERT_TRUE(node.has_value());
    ASSERT_EQ(node->state, km::pnp::DeviceState::Started) << Joined(PelmarkLines());
    EXPECT_GE(CountLines("40 MSI messages granted; 32 used"), 1u) << Joined(PelmarkLines());
    EXPECT_GE(CountLines("interrupt descriptor 2 skipped"), 1u);
    EXPECT_GE(CountLines("interrupt 31 enabled"), 1u);
    EXPECT_EQ(CountLines("interrupt 32 enabled"), 0u);
    // Mission mode is reported through the interrupts: the child appears.
    EXPECT_TRUE(WaitFor([] { return ChildNamed("\\JX_UDE").has_value(); })) << Joined(PelmarkLines());
}

//
// The PnP and power callbacks in the framework's order, as the driver traces them.
//
std::vector<std::string> CallbackOrder(const std::vector<std::string>& lines) {
    static const char* const kCallbacks[] = {
        "MhiEvtDevicePrepareHardware entry",
        "MhiEvtDeviceD0Entry ",
        "MhiEvtDeviceD0EntryPostInterruptsEnabled",
        "MhiEvtDeviceSelfManagedIoInit",
        "MhiEvtDeviceSelfManagedIoSuspend",
        "MhiEvtDeviceSelfManagedIoRestart",
        "MhiEvtDeviceD0ExitPreInterruptsDisabled",
        "MhiEvtDeviceD0Exit ",
        "interrupt 0 enabled",
        "interrupt 0 disabled",
    };
    std::vector<std::string> order;
    for (const std::string& line : lines) {
        for (const char* callback : kCallbacks) {
            if (line.find(callback) != std::string::npos) {
                order.push_back(callback);
            }
        }
    }
    return order;
}

TEST_F(PelmarkFrame, CallbacksRunInTheirOrderThroughStartSuspendAndResume) {
    Boot();
    std::vector<std::string> start = CallbackOrder(PelmarkLines());
    EXPECT_EQ(start, (std::vector<std::string>{
                         "MhiEvtDevicePrepareHardware entry", "MhiEvtDeviceD0Entry ", "interrupt 0 enabled",
                         "MhiEvtDeviceD0EntryPostInterruptsEnabled", "MhiEvtDeviceSelfManagedIoInit"}))
        << Joined(PelmarkLines());

    // The module enters M3 once although the driver asks twice (suspend, then before the interrupts go).
    std::atomic<int> m3{0};
    int hook = machine_->module().AddHook(
        sim::HookPoint::kStateEntered, sim::wire::kStateM3, [&](sim::ModemModule&) { m3++; }, false);
    plat::trace::Clear();
    std::string reason;
    ASSERT_TRUE(machine_->Suspend(&reason)) << reason << Timeline();
    ASSERT_TRUE(machine_->module().Sync());
    std::vector<std::string> suspend = PelmarkLines();
    EXPECT_EQ(CallbackOrder(suspend),
              (std::vector<std::string>{"MhiEvtDeviceSelfManagedIoSuspend",
                                        "MhiEvtDeviceD0ExitPreInterruptsDisabled", "interrupt 0 disabled",
                                        "MhiEvtDeviceD0Exit "}))
        << Joined(suspend);
    EXPECT_GE(CountLines("MhiEvtDeviceD0Exit to D3"), 1u) << Joined(suspend);
    EXPECT_EQ(m3.load(), 1);

    plat::trace::Clear();
    ASSERT_TRUE(machine_->Resume(&reason)) << reason << Timeline();
    machine_->module().RemoveHook(hook);
    std::vector<std::string> resume = PelmarkLines();
    EXPECT_EQ(CallbackOrder(resume), (std::vector<std::string>{"MhiEvtDeviceD0Entry ", "interrupt 0 enabled",
                                                               "MhiEvtDeviceD0EntryPostInterruptsEnabled",
                                                               "MhiEvtDeviceSelfManagedIoRestart"}))
        << Joined(resume);
    EXPECT_GE(CountLines("MhiEvtDeviceD0Entry entry from D3"), 1u) << Joined(resume);
    // The callbacks found their MHI device by the FDO's index.
    EXPECT_EQ(CountLines("no MHI device"), 0u) << Joined(resume);
}

// Each device add takes the driver-wide index of its FDO; the engine holds one MHI device. Starts after
// a removal (a new device add each) find that device through suspend and resume.
TEST_F(PelmarkFrame, EveryStartFindsItsMhiDeviceByItsIndex) {
    Boot();
    for (int start = 0; start < 2; start++) {
        SCOPED_TRACE("restart " + std::to_string(start));
        Restart();
        std::string reason;
        ASSERT_TRUE(machine_->BootToMissionMode(&reason)) << reason << Timeline();
        ASSERT_TRUE(machine_->Suspend(&reason)) << reason << Timeline();
        ASSERT_TRUE(machine_->Resume(&reason)) << reason << Timeline();
        EXPECT_EQ(CountLines("no MHI device"), 0u) << Joined(PelmarkLines());
        EXPECT_EQ(CountLines("bring-up refused"), 0u) << Joined(PelmarkLines());
    }
}

//
// A second modem function beside the first: its device add fails on the name the first one holds; the
// first keeps its MHI device and works on.
//
constexpr plat::pci::Address kSecondSlot{3, 0, 0};

TEST_F(PelmarkFrame, SecondFunctionFailsCleanlyBesideTheFirst) {
    sim::ModuleParams params;
    params.deviceId = module_identity::kPciDeviceIdModel2;
    params.bootScript = {{sim::wire::kEeAmss, sim::BootStage::Advance::kHold, 0}};
    auto second = std::make_shared<sim::ModemModule>(params);
    plat::pci::Attach(kSecondSlot, second);
    struct Unplug {
        ~Unplug() { plat::pci::Detach(kSecondSlot); }
    } unplug;
    Boot();
    std::optional<km::pnp::DeviceInfo> other;
    for (const km::pnp::DeviceInfo& node : km::pnp::Devices()) {
        if (node.service == "Pelmark" && node.instancePath != instance_) {
            other = node;
        }
    }
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->state, km::pnp::DeviceState::Failed);
    EXPECT_EQ(other->problem, kProblemFailedAdd);
    EXPECT_GE(CountLines("symbolic link failed"), 1u) << Joined(PelmarkLines());
    EXPECT_EQ(CountLines("bring-up refused"), 0u);
    // The control device is the first function's, in mission mode; the second was never touched.
    std::vector<uint8_t> info = DeviceInfo();
    EXPECT_EQ(U32(info, 0), uint32_t(module_identity::kPciDeviceIdModel1));
    EXPECT_EQ(U32(Ioctl(Requestor::kAdministrator, Code(0xA06), {}, 4).output, 0), sim::wire::kEeAmss);
    EXPECT_EQ(second->Stats().hostErrors, 0u);
    EXPECT_EQ(second->Stats().mhiResets, 0u);
    machine_.reset();
}

}  // namespace
