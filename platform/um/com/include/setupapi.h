// SetupAPI device enumeration over the machine's device list: the device instances that the PnP
// manager records in the registry store under the key
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Enum\<enumerator>\<device>\<instance>, with their DeviceDesc
// and HardwareID values. Which recorded devices are present, and their power state, come from the machine
// (plat/setupapi.h); without an answer from it every recorded device is present in D0.
//
// A device information set is a snapshot taken by SetupDiGetClassDevsW. Failures return
// INVALID_HANDLE_VALUE or FALSE with the reason in GetLastError. Thread-safe.
#pragma once

#include <objbase.h>

typedef PVOID HDEVINFO;

typedef struct _SP_DEVINFO_DATA {
    DWORD cbSize;  // sizeof(SP_DEVINFO_DATA), set by the caller
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;
static_assert(sizeof(SP_DEVINFO_DATA) == 32, "SP_DEVINFO_DATA is 32 bytes on x64");

#define DIGCF_DEFAULT 0x00000001
#define DIGCF_PRESENT 0x00000002
#define DIGCF_ALLCLASSES 0x00000004
#define DIGCF_PROFILE 0x00000008
#define DIGCF_DEVICEINTERFACE 0x00000010

#define SPDRP_DEVICEDESC 0x00000000
#define SPDRP_HARDWAREID 0x00000001
#define SPDRP_DEVICE_POWER_DATA 0x0000001E

#ifndef REG_SZ
#define REG_SZ 1
#define REG_BINARY 3
#define REG_MULTI_SZ 7
#endif

#ifndef ERROR_NO_MORE_ITEMS
#define ERROR_NO_MORE_ITEMS 259L
#endif
#ifndef ERROR_INVALID_FLAGS
#define ERROR_INVALID_FLAGS 1004L
#endif
#ifndef ERROR_INVALID_USER_BUFFER
#define ERROR_INVALID_USER_BUFFER 1784L
#endif

#ifndef PLAT_POWER_STATES_DEFINED
#define PLAT_POWER_STATES_DEFINED
typedef enum _DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0,
    PowerDeviceD1,
    PowerDeviceD2,
    PowerDeviceD3,
    PowerDeviceMaximum
} DEVICE_POWER_STATE;
typedef enum _SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7
} SYSTEM_POWER_STATE;
#define POWER_SYSTEM_MAXIMUM 7
#endif

#define PDCAP_D0_SUPPORTED 0x00000001
#define PDCAP_D3_SUPPORTED 0x00000008

typedef struct CM_Power_Data_s {
    ULONG PD_Size;
    DEVICE_POWER_STATE PD_MostRecentPowerState;
    ULONG PD_Capabilities;
    ULONG PD_D1Latency;
    ULONG PD_D2Latency;
    ULONG PD_D3Latency;
    DEVICE_POWER_STATE PD_PowerStateMapping[POWER_SYSTEM_MAXIMUM];
    SYSTEM_POWER_STATE PD_DeepestSystemWake;
} CM_POWER_DATA, *PCM_POWER_DATA;
static_assert(sizeof(CM_POWER_DATA) == 56, "CM_POWER_DATA is 56 bytes");

extern "C" {
// Snapshot of the recorded devices: of every class with DIGCF_ALLCLASSES (else of the class
// `ClassGuid`), of one enumerator when `Enumerator` names one, only the present ones with
// DIGCF_PRESENT. DIGCF_DEVICEINTERFACE is not offered (ERROR_INVALID_FLAGS).
HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND hwndParent, DWORD Flags);
// The member at MemberIndex; ERROR_NO_MORE_ITEMS past the last.
BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData);
// SPDRP_DEVICEDESC (REG_SZ), SPDRP_HARDWAREID (REG_MULTI_SZ) or SPDRP_DEVICE_POWER_DATA (REG_BINARY,
// a CM_POWER_DATA). ERROR_INSUFFICIENT_BUFFER with *RequiredSize when the buffer is too small,
// ERROR_INVALID_DATA when the device has no such property.
BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                              DWORD Property, PDWORD PropertyRegDataType,
                                              PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                              PDWORD RequiredSize);
BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);
}
