// The machine's calls into the platform's PnP, power and I/O managers (km/pnp.h).
#include "platform_glue.h"

#include <km/pnp.h>
#include <km/test.h>

#include <filesystem>

namespace sim::machine::glue {

void RegisterDriver(const std::string& service, PDRIVER_INITIALIZE entry) {
    km::pnp::RegisterDriver(service, entry);
}

void UseInfFiles(const std::vector<std::string>& paths) {
    // Only the files named: the INF folder also holds the emulation driver's, which names the same child.
    std::filesystem::path none = std::filesystem::temp_directory_path() / "pcsim-no-inf";
    std::error_code error;
    // The error_code overload keeps a failed creation from throwing; the result is ignored, and
    // the path is passed on either way.
    std::filesystem::create_directories(none, error);
    km::pnp::SetInfDirectory(none.string());
    for (const std::string& path : paths) {
        km::pnp::AddInf(path);
    }
}

void EnumerateBus() {
    km::pnp::EnumerateRoot();
    km::pnp::WaitIdle();
}

void WaitIdle() {
    km::pnp::WaitIdle();
}

bool SystemSleep(bool hibernate) {
    return NT_SUCCESS(km::pnp::SetSystemPowerState(hibernate ? PowerSystemHibernate : PowerSystemSleeping3));
}

bool SystemWake() {
    return NT_SUCCESS(km::pnp::SetSystemPowerState(PowerSystemWorking));
}

std::vector<DeviceInfo> Devices() {
    std::vector<DeviceInfo> devices;
    for (const km::pnp::DeviceInfo& node : km::pnp::Devices()) {
        if (node.state == km::pnp::DeviceState::Removed) {
            continue;
        }
        DeviceInfo device;
        device.instance = node.instancePath;
        device.hardwareIds = node.hardwareIds;
        device.service = node.service;
        device.started = node.state == km::pnp::DeviceState::Started;
        device.problem = node.state == km::pnp::DeviceState::Failed ? node.problem : 0;
        devices.push_back(device);
    }
    return devices;
}

// Each call opens its own handle, sends one request and closes the handle again, so nothing stays
// open between calls. The returned status is that of the open if it failed, otherwise that of the
// request.
int32_t Ioctl(const std::u16string& name, Requestor requestor, uint32_t code,
              const std::vector<uint8_t>& input, uint32_t outputLength, std::vector<uint8_t>* output,
              uint64_t* information) {
    // Any requestor other than kernel or administrator is sent as an ordinary user.
    km::io::Caller caller = requestor == Requestor::kKernel          ? km::io::Caller::Kernel
                            : requestor == Requestor::kAdministrator ? km::io::Caller::Administrator
                                                                     : km::io::Caller::User;
    km::io::Handle* handle = nullptr;
    NTSTATUS status = km::io::Open(name, caller, &handle);
    // Both results are reset before the open is checked, so a failed open can't leave the answer
    // of an earlier call in the caller's variables.
    output->clear();
    *information = 0;
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Empty input goes down as a null pointer with length 0.
    km::io::Result result = km::io::DeviceIoControl(handle, code, input.empty() ? nullptr : input.data(),
                                                    input.size(), outputLength);
    km::io::Close(handle);
    *output = std::move(result.output);
    *information = result.information;
    return result.status;
}

bool RemoveDevice(const std::string& instance) {
    return NT_SUCCESS(km::pnp::RemoveDevice(instance));
}

size_t PoolBlocks(ULONG tag) {
    // Counts blocks, not bytes.
    return km::test::PoolInUse(tag).blocks;
}

void Shutdown() {
    km::pnp::Reset();
}

}  // namespace sim::machine::glue
