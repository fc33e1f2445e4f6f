// System firmware tables: the raw SMBIOS data of the machine ('RSMB'), built from its settings (see
// plat/firmware.h).
#pragma once

#include <windows.h>

#ifndef ERROR_INVALID_FUNCTION
#define ERROR_INVALID_FUNCTION 1L
#endif
#ifndef ERROR_NOT_FOUND
#define ERROR_NOT_FOUND 1168L
#endif

extern "C" {
// Copies the table of the provider into the buffer and returns its size. When BufferSize is too
// small (0 to ask), nothing is copied, the size needed is returned and the last error is
// ERROR_INSUFFICIENT_BUFFER. 0 with ERROR_INVALID_FUNCTION for a provider other than 'RSMB' and
// with ERROR_NOT_FOUND when the machine has no SMBIOS table.
UINT WINAPI GetSystemFirmwareTable(DWORD FirmwareTableProviderSignature, DWORD FirmwareTableID,
                                   PVOID pFirmwareTableBuffer, DWORD BufferSize);
}
