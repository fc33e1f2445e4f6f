// The service's SMBIOS walkers over any raw firmware table (header and structures) that
// GetSystemFirmwareTable('RSMB') may return.
#include <cstdint>
#include <vector>

#include "plat/firmware.h"
#include "platform_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    plat::firmware::SetRawSmbios(std::vector<uint8_t>(data, data + size));
    SmbiosSystemInfo info;
    ReadSmbiosSystemInfo(&info);
    (void)GetIsFccMode();
    return 0;
}
