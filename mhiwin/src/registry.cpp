// Registry parameters of the device key, read once per start at PASSIVE_LEVEL by PrepareHardware: nine
// numbers of fixed widths with their defaults, and the three name strings of the children.
#include "mhi.h"

// Reads a number of exactly `Width` bytes into `Value`; each value has a zeroed buffer of its own, so a
// shorter value stored under a name never picks up bytes of another.
static BOOLEAN MhiQueryNumber(WDFKEY Key, PCWSTR Name, ULONG Width, ULONG64* Value) {
    UNICODE_STRING name;
    UCHAR buffer[8] = {};
    ULONG length = 0;
    ULONG type = 0;
    NTSTATUS status;

    RtlInitUnicodeString(&name, Name);
    status = WdfRegistryQueryValue(Key, &name, Width, buffer, &length, &type);
    if (status != STATUS_SUCCESS) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "%ws not read %!STATUS!: default kept", Name,
                    status);
        return FALSE;
    }
    ULONG64 value = 0;
    for (ULONG i = 0; i < Width && i < length && i < sizeof(buffer); i++) {
        value |= (ULONG64)buffer[i] << (8 * i);
    }
    *Value = value;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "%ws = 0x%llx", Name, (unsigned long long)value);
    return TRUE;
}

// A name string holding the built-in text, parented to the FDO; NULL when it cannot be created.
static WDFSTRING MhiCreateNameString(WDFDEVICE Device, PCWSTR Name, PCWSTR Default) {
    UNICODE_STRING text;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDFSTRING string = NULL;
    NTSTATUS status;

    RtlInitUnicodeString(&text, Default);
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // The device owns the string, so it is deleted along with the device and needs no explicit
    // delete.
    attributes.ParentObject = Device;
    status = WdfStringCreate(&text, &attributes, &string);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "%ws: no string object %!STATUS!", Name, status);
        return NULL;
    }
    return string;
}

// Creates the string with its default text first and then lets the registry value replace it, so a
// missing value still yields a usable name. NULL comes back only when the string object itself
// cannot be created.
static WDFSTRING MhiReadString(WDFDEVICE Device, WDFKEY Key, PCWSTR Name, PCWSTR Default) {
    UNICODE_STRING name;
    NTSTATUS status;

    WDFSTRING string = MhiCreateNameString(Device, Name, Default);
    if (string == NULL) {
        return NULL;
    }
    RtlInitUnicodeString(&name, Name);
    status = WdfRegistryQueryString(Key, &name, string);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "%ws not read %!STATUS!: default kept", Name,
                    status);
    }
    return string;
}

NTSTATUS MhiReadRegistryConfig(WDFDEVICE Device, PMHI_DEVICE_CONFIG Config, ULONG* Rs6Info) {
    PDEVICE_CONTEXT context = MhiGetDeviceContext(Device);
    WDFKEY key = NULL;
    ULONG64 value;
    NTSTATUS status;

    status = WdfDeviceOpenRegistryKey(Device, PLUGPLAY_REGKEY_DEVICE, STANDARD_RIGHTS_ALL,
                                      WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT, "device key not opened %!STATUS!: built-in values",
                    status);
        Config->DataWindowBase = 0;
        Config->DataWindowSize = MHI_DEFAULT_DATA_WINDOW_SIZE;
        Config->HwInERIntMod = 0;
        Config->S0IdleExcludeD3 = 0;
        Config->InactivityThresholdMs = MHI_DEFAULT_INACTIVITY_MS;
        Config->CommandTimeoutMs = MHI_DEFAULT_COMMAND_TIMEOUT_MS;
        *Rs6Info = 0;
        // The child's identity and bus type come from these names: without the key, the built-in ones.
        context->BusPdoGuid =
            MhiCreateNameString(Device, (PCWSTR)u"BusPdoGuid", (PCWSTR)MHI_DEFAULT_BUS_PDO_GUID);
        context->UdePdo = MhiCreateNameString(Device, (PCWSTR)u"UdePdo", (PCWSTR)MHI_DEFAULT_UDE_PDO);
        context->AuxPdo = MhiCreateNameString(Device, (PCWSTR)u"AuxPdo", (PCWSTR)MHI_DEFAULT_AUX_PDO);
        return STATUS_SUCCESS;
    }

    Config->DataWindowBase = MhiQueryNumber(key, (PCWSTR)u"PelmarkMemBase", 8, &value) ? value : 0;
    Config->DataWindowSize =
        MhiQueryNumber(key, (PCWSTR)u"PelmarkMemSize", 8, &value) ? value : MHI_DEFAULT_DATA_WINDOW_SIZE;
    Config->HwInERIntMod = MhiQueryNumber(key, (PCWSTR)u"HwInERIntMod", 4, &value) ? (ULONG)value : 0;
    Config->InactivityThresholdMs =
        MhiQueryNumber(key, (PCWSTR)u"MhiInactivityThreshold", 8, &value) ? value : MHI_DEFAULT_INACTIVITY_MS;
    Config->CommandTimeoutMs = MhiQueryNumber(key, (PCWSTR)u"MhiDevResetTimer", 4, &value)
                                   ? (ULONG)value
                                   : MHI_DEFAULT_COMMAND_TIMEOUT_MS;
    Config->BurstMode = MhiQueryNumber(key, (PCWSTR)u"BurstMode", 4, &value) ? (ULONG)value : 1;
    ULONG64 rs6 = MhiQueryNumber(key, (PCWSTR)u"RS6OSInfo", 8, &value) ? value : 0;
    Config->S0IdleExcludeD3 =
        MhiQueryNumber(key, (PCWSTR)u"MhiS0IdleExcludeD3", 4, &value) ? (ULONG)value : 0;
    Config->OosWA = MhiQueryNumber(key, (PCWSTR)u"OosWA", 4, &value) ? (ULONG)value : 0;
    *Rs6Info = (ULONG)(rs6 & 0xFFFFFF);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT,
                "RS6OSInfo 0x%06X, bits 24-31 0x%02X, bits 32-39 0x%02X", *Rs6Info,
                (ULONG)((rs6 >> 24) & 0xFF), (ULONG)((rs6 >> 32) & 0xFF));

    context->BusPdoGuid = MhiReadString(Device, key, (PCWSTR)u"BusPdoGuid", (PCWSTR)MHI_DEFAULT_BUS_PDO_GUID);
    context->UdePdo = MhiReadString(Device, key, (PCWSTR)u"UdePdo", (PCWSTR)MHI_DEFAULT_UDE_PDO);
    context->AuxPdo = MhiReadString(Device, key, (PCWSTR)u"AuxPdo", (PCWSTR)MHI_DEFAULT_AUX_PDO);
    WdfRegistryClose(key);
    return STATUS_SUCCESS;
}
