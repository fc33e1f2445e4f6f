// The FDO's default queue and the request router. Queue callbacks run at PASSIVE_LEVEL, one at a time
// (queue-level synchronisation). The access rule is applied first, from the request's own requestor
// mode and the identity of its caller, never from the thread that happens to handle it.
#include "mhi.h"

NTSTATUS MhiCreateDefaultQueue(WDFDEVICE Device) {
    WDF_IO_QUEUE_CONFIG config;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDFQUEUE queue;
    NTSTATUS status;

    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.AllowZeroLengthRequests = FALSE;
    config.EvtIoDeviceControl = MhiEvtIoDeviceControl;
    config.EvtIoStop = MhiEvtIoStop;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ExecutionLevel = WdfExecutionLevelPassive;
    attributes.SynchronizationScope = WdfSynchronizationScopeQueue;
    status = WdfIoQueueCreate(Device, &config, &attributes, &queue);
    if (NT_SUCCESS(status)) {
        MhiGetDeviceContext(Device)->DefaultQueue = queue;
    }
    return status;
}

// True when the request's caller belongs to the built-in Administrators group. While the framework
// calls back for a request the subject context is the request's caller, captured when it was sent.
static BOOLEAN MhiRequestFromAdministrator() {
    SECURITY_SUBJECT_CONTEXT subject;
    BOOLEAN admin;
    SeCaptureSubjectContext(&subject);
    PACCESS_TOKEN token = SeQuerySubjectContextToken(&subject);
    admin = token != NULL && SeTokenIsAdmin(token);
    SeReleaseSubjectContext(&subject);
    return admin;
}

VOID MhiEvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                           size_t InputBufferLength, ULONG IoControlCode) {
    ULONG function = MHI_IOCTL_FUNCTION(IoControlCode);
    NTSTATUS status;

    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_IO, "request 0x%08X (function 0x%03X)", IoControlCode,
                function);
    if (function >= MHI_FUNCTION_BHI_FIRST && function <= MHI_FUNCTION_DIAG_LAST) {
        BOOLEAN kernel = WdfRequestGetRequestorMode(Request) == KernelMode;
        BOOLEAN retrieval =
            IoControlCode == IOCTL_MHI_GET_INTERFACE || IoControlCode == IOCTL_MHI_GET_INTERFACE_V2;
        if (!kernel && (retrieval || !MhiRequestFromAdministrator())) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_IO, "request 0x%08X refused: access denied",
                        IoControlCode);
            WdfRequestComplete(Request, STATUS_ACCESS_DENIED);
            return;
        }
        if (function <= MHI_FUNCTION_BHI_LAST) {
            BhiIoctl(Queue, Request, OutputBufferLength, InputBufferLength, IoControlCode);
        } else {
            MhiDiagnosticIoctl(Queue, Request, OutputBufferLength, InputBufferLength, IoControlCode);
        }
        return;
    }

    WDF_REQUEST_SEND_OPTIONS options;
    WDFIOTARGET target = WdfDeviceGetIoTarget(WdfIoQueueGetDevice(Queue));
    WdfRequestFormatRequestUsingCurrentType(Request);
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET);
    if (!WdfRequestSend(Request, target, &options)) {
        status = WdfRequestGetStatus(Request);
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_IO, "request 0x%08X not sent down %!STATUS!", IoControlCode,
                    status);
        WdfRequestComplete(Request, status);
    }
}

VOID MhiEvtIoStop(WDFQUEUE Queue, WDFREQUEST Request, ULONG ActionFlags) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_IO, "stop: queue %p request %p flags 0x%08X",
                (PVOID)Queue, (PVOID)Request, ActionFlags);
}
