// Registry parameters: the driver key's NCM transfer-block values, buffer counts and switches, read once
// in device add, and the device key's USBConfigMode, read in device add and again at every mission-mode
// build. Every value is a REG_DWORD read with the framework's query-ULONG call; a value that cannot be
// read leaves what the field held. PASSIVE_LEVEL.
#include "wendrel.h"

namespace {

// One query: the shared 32-bit buffer is written only by a successful query, and stored only then.
BOOLEAN QueryValue(WDFKEY Key, PCWSTR Name, ULONG* Buffer) {
    UNICODE_STRING name;
    ULONG value = 0;
    RtlInitUnicodeString(&name, Name);
    NTSTATUS status = WdfRegistryQueryULong(Key, &name, &value);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_UDE, "%ws not read %!STATUS!", Name, status);
        return FALSE;
    }
    *Buffer = value;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_UDE, "%ws = 0x%x", Name, value);
    return TRUE;
}

// A value for a 16-bit field keeps its low 16 bits.
NTSTATUS Read16(WDFKEY Key, PCWSTR Name, ULONG* Buffer, USHORT* Field) {
    if (QueryValue(Key, Name, Buffer)) {
        *Field = (USHORT)(*Buffer & 0xFFFF);
        return STATUS_SUCCESS;
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS Read32(WDFKEY Key, PCWSTR Name, ULONG* Buffer, ULONG* Field) {
    if (QueryValue(Key, Name, Buffer)) {
        *Field = *Buffer;
        return STATUS_SUCCESS;
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

}  // namespace

VOID UdeClientSetDefaultParameters(PWDFDEVICE_CONTEXT Context) {
    PUDE_NTB_PARAMETERS ntb = &Context->NtbParameters;
    ntb->bmNtbFormatsSupported = 1;
    ntb->dwNtbInMaxSize = 0x4000;
    ntb->wNdpInDivisor = 4;
    ntb->wNdpInPayloadRemainder = 0;
    ntb->wNdpInAlignment = 4;
    ntb->dwNtbOutMaxSize = 0x4000;
    ntb->wNdpOutDivisor = 4;
    ntb->wNdpOutPayloadRemainder = 0;
    ntb->wNdpOutAlignment = 4;
    ntb->wNtbOutMaxDatagrams = 16;
    Context->NonMbimEnumeration = 1;
}

NTSTATUS UdeClientReadParametersFromKey(PWDFDEVICE_CONTEXT Context, WDFKEY Key) {
    PUDE_NTB_PARAMETERS ntb = &Context->NtbParameters;
    ULONG buffer = 0;
    NTSTATUS status;

    (void)Read16(Key, (PCWSTR)u"NtbFormatSupported", &buffer, &ntb->bmNtbFormatsSupported);
    (void)Read32(Key, (PCWSTR)u"NtbInMaxSize", &buffer, &ntb->dwNtbInMaxSize);
    (void)Read16(Key, (PCWSTR)u"NdpInDivisor", &buffer, &ntb->wNdpInDivisor);
    (void)Read16(Key, (PCWSTR)u"NdpInPayloadRemainder", &buffer, &ntb->wNdpInPayloadRemainder);
    (void)Read16(Key, (PCWSTR)u"NdpInAlignment", &buffer, &ntb->wNdpInAlignment);
    (void)Read32(Key, (PCWSTR)u"NtbOutMaxSize", &buffer, &ntb->dwNtbOutMaxSize);
    (void)Read16(Key, (PCWSTR)u"NdpOutDivisor", &buffer, &ntb->wNdpOutDivisor);
    (void)Read16(Key, (PCWSTR)u"NdpOutPayloadRemainder", &buffer, &ntb->wNdpOutPayloadRemainder);
    (void)Read16(Key, (PCWSTR)u"NdpOutAlignment", &buffer, &ntb->wNdpOutAlignment);
    (void)Read16(Key, (PCWSTR)u"NtbOutMaxDatagrams", &buffer, &ntb->wNtbOutMaxDatagrams);
    (void)Read32(Key, (PCWSTR)u"NonMbimEnumeration", &buffer, &Context->NonMbimEnumeration);

    // The other defaults are set just before their queries.
    Context->ChipGenA = 0;
    (void)Read32(Key, (PCWSTR)u"ChipGenA", &buffer, &Context->ChipGenA);
    if (Context->ChipGenA == 1) {
        Context->NonMbimEnumeration = 0;
    }
    Context->ChipGenB = 0;
    (void)Read32(Key, (PCWSTR)u"ChipGenB", &buffer, &Context->ChipGenB);
    Context->OsVersion = 18800;
    (void)Read32(Key, (PCWSTR)u"OsVersion", &buffer, &Context->OsVersion);
    Context->CommercialConfig = 0;
    (void)Read32(Key, (PCWSTR)u"CommercialConfig", &buffer, &Context->CommercialConfig);
    Context->RmnetEnumeration = 0;
    (void)Read32(Key, (PCWSTR)u"RMNETEnumeration", &buffer, &Context->RmnetEnumeration);
    if (Context->RmnetEnumeration == 1) {
        Context->RmnetFlag = 1;
    }
    Context->EnableRemoteWakeup = 0;
    (void)Read32(Key, (PCWSTR)u"EnableRemoteWakeup", &buffer, &Context->EnableRemoteWakeup);
    Context->LogPackets = 0;
    (void)Read32(Key, (PCWSTR)u"LogPackets", &buffer, &Context->LogPackets);
    Context->NumberRxMhiBuffers = 240;
    (void)Read32(Key, (PCWSTR)u"NumberRxMHIBuffers", &buffer, &Context->NumberRxMhiBuffers);
    Context->NumberTxMhiBuffers = 240;
    (void)Read32(Key, (PCWSTR)u"NumberTxMHIBuffers", &buffer, &Context->NumberTxMhiBuffers);
    Context->TraceHw = 1;
    status = Read32(Key, (PCWSTR)u"TraceHW", &buffer, &Context->TraceHw);
    return status;
}

NTSTATUS UdeClientReadParameters(WDFDEVICE Device) {
    PWDFDEVICE_CONTEXT context = UdeGetDeviceContext(Device);
    WDFKEY key = NULL;
    NTSTATUS status =
        WdfDeviceOpenRegistryKey(Device, PLUGPLAY_REGKEY_DRIVER, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "driver key not opened %!STATUS!", status);
        return status;
    }
    status = UdeClientReadParametersFromKey(context, key);
    WdfRegistryClose(key);
    return status;
}

NTSTATUS UdeClientReadUsbConfigMode(WDFDEVICE Device) {
    PWDFDEVICE_CONTEXT context = UdeGetDeviceContext(Device);
    WDFKEY key = NULL;
    ULONG value = 0;
    NTSTATUS status =
        WdfDeviceOpenRegistryKey(Device, PLUGPLAY_REGKEY_DEVICE, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "device key not opened %!STATUS!: USBConfigMode 0x%x kept",
                    status, context->UsbConfigMode);
        return status;
    }
    status =
        QueryValue(key, (PCWSTR)u"USBConfigMode", &value) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
    if (NT_SUCCESS(status)) {
        context->UsbConfigMode = value;
    }
    WdfRegistryClose(key);
    return status;
}
