// Device power: D0 exit marks a stay in D3; D0 entry after D3 waits up to 30 seconds for the module's
// environment report and restarts the pipes when it is unchanged; release hardware tears the
// composition down through the bus driver and withdraws the status callback. Framework power threads,
// PASSIVE_LEVEL.
#include "wendrel.h"

namespace {

constexpr LONGLONG kEeReportWait = -300000000LL;  // 30 s, relative

constexpr ULONG kPauseOrder[UdeWorkerCount] = {UdeWorkerCtrlRx, UdeWorkerDataOut, UdeWorkerDataRxPost,
                                               UdeWorkerBulkIn, UdeWorkerCtrlOut};

}  // namespace

NTSTATUS UdeClientEvtDevicePrepareHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesRaw,
                                           WDFCMRESLIST ResourcesTranslated) {
    UNREFERENCED_PARAMETER(Device);
    UNREFERENCED_PARAMETER(ResourcesRaw);
    UNREFERENCED_PARAMETER(ResourcesTranslated);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_UDE, "%!FUNC!");
    return STATUS_SUCCESS;
}

NTSTATUS UdeClientEvtDeviceD0EntryPostInterruptsEnabled(WDFDEVICE Device,
                                                        WDF_POWER_DEVICE_STATE PreviousState) {
    UNREFERENCED_PARAMETER(Device);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_UDE, "%!FUNC! from %d", (int)PreviousState);
    return STATUS_SUCCESS;
}

NTSTATUS UdeClientEvtDeviceD0ExitPreInterruptsDisabled(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState) {
    UNREFERENCED_PARAMETER(Device);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_UDE, "%!FUNC! to %d", (int)TargetState);
    return STATUS_SUCCESS;
}

NTSTATUS UdeClientEvtDeviceD0Exit(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState) {
    PWDFDEVICE_CONTEXT context = UdeGetDeviceContext(Device);
    KIRQL irql;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_UDE, "%!FUNC! to %d", (int)TargetState);
    KeAcquireSpinLock(&context->SwitchLock, &irql);
    if (TargetState == WdfPowerDeviceD3) {
        context->WaitingAfterD3 = 1;
        KeClearEvent(&context->EeReportedEvent);
    } else {
        context->WaitingAfterD3 = 0;
    }
    KeReleaseSpinLock(&context->SwitchLock, irql);
    return STATUS_SUCCESS;
}

NTSTATUS UdeClientEvtDeviceD0Entry(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState) {
    PWDFDEVICE_CONTEXT context = UdeGetDeviceContext(Device);
    LARGE_INTEGER timeout;
    KIRQL irql;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_UDE, "%!FUNC! from %d", (int)PreviousState);
    if (PreviousState != WdfPowerDeviceD3 || context->WaitingAfterD3 != 1) {
        return STATUS_SUCCESS;
    }
    timeout.QuadPart = kEeReportWait;
    NTSTATUS status =
        KeWaitForSingleObject(&context->EeReportedEvent, Executive, KernelMode, FALSE, &timeout);
    KeAcquireSpinLock(&context->SwitchLock, &irql);
    KeClearEvent(&context->EeReportedEvent);
    context->WaitingAfterD3 = 0;
    const ULONG previous = context->PreviousEnvironment;
    const ULONG current = context->CurrentEnvironment;
    BOOLEAN restart = FALSE;
    if (status != STATUS_TIMEOUT) {
        if (previous == current) {
            restart = TRUE;
        } else if (!(previous == MHI_EE_FP && current == MHI_EE_EDL)) {
            // The composition built before D3 stays: so does its record.
            context->CurrentEnvironment = previous;
        }
    }
    KeReleaseSpinLock(&context->SwitchLock, irql);
    if (status == STATUS_TIMEOUT) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_UDE, "no environment report within 30 s after D3");
        return STATUS_SUCCESS;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_UDE, "after D3: environment %u, before %u", current, previous);
    if (restart) {
        (void)RestartPipes(context);
    }
    return STATUS_SUCCESS;
}

NTSTATUS RestartPipes(PWDFDEVICE_CONTEXT Context) {
    static const ULONG flushOrder[UdeKindCount] = {UdeKindControlIn, UdeKindControlOut, UdeKindDataIn,
                                                   UdeKindDataOut};
    for (ULONG index = 0; index < UDE_MAX_PIPES; index++) {
        PPIPE_CONTEXT pipe = &Context->Pipes[index];
        if (pipe->Valid == 0) {
            continue;
        }
        for (ULONG role : kPauseOrder) {
            (void)PausePipeWorker(pipe, role);
        }
        // A pass already under way runs to its end before the channels are touched.
        for (ULONG role : kPauseOrder) {
            if (UdeWorkerRoleExists(pipe, role)) {
                UdeWaitWorkerIdle(pipe, role);
            }
        }
        // The module keeps its rings through M3, read pointers and lent receive buffers included: each
        // channel is reset through the bus driver, so that the module drops them and starts the ring
        // again at its base, where the reopened channel writes. Flushing only the host's lists would
        // leave the module reading the old positions and filling buffers taken back. Without the bus
        // driver's interface, or when no reset comes within 5 seconds, the flush is local.
        for (ULONG kind : flushOrder) {
            if (UdeChannelOf(pipe, kind) != UDE_NO_CHANNEL) {
                UdeFlushChannel(pipe, kind, TRUE);
            }
        }
        ClosePipeChannels(pipe);
        ResetPipeBuffers(pipe);
    }
    UdeFreeControlQueues(Context);
    for (ULONG index = 0; index < UDE_MAX_PIPES; index++) {
        PPIPE_CONTEXT pipe = &Context->Pipes[index];
        if (pipe->Valid == 0) {
            continue;
        }
        if (UdeChannelOf(pipe, UdeKindControlOut) != UDE_NO_CHANNEL ||
            UdeChannelOf(pipe, UdeKindDataIn) != UDE_NO_CHANNEL ||
            UdeChannelOf(pipe, UdeKindDataOut) != UDE_NO_CHANNEL ||
            UdeChannelOf(pipe, UdeKindControlIn) != UDE_NO_CHANNEL) {
            (void)ReopenPipeChannels(Context->Device, pipe);
        }
        for (ULONG role : kPauseOrder) {
            (void)ResumePipeWorker(pipe, role);
        }
    }
    UdeSignalAllWorkers(Context);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_UDE, "pipes restarted after D3 in environment %u",
                Context->CurrentEnvironment);
    return STATUS_SUCCESS;
}

NTSTATUS UdeClientEvtDeviceReleaseHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesTranslated) {
    UNREFERENCED_PARAMETER(ResourcesTranslated);
    PWDFDEVICE_CONTEXT context = UdeGetDeviceContext(Device);
    KIRQL irql;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_UDE, "%!FUNC!");

    // No report builds anything from here on: the status callback tests the flag under the same lock.
    KeAcquireSpinLock(&context->SwitchLock, &irql);
    context->Released = 1;
    KeReleaseSpinLock(&context->SwitchLock, irql);

    for (;;) {
        NTSTATUS status = SwitchUsbComposition(context, MHI_EE_DEVICE_ERROR, TRUE);
        if (status != STATUS_UDE_SWITCH_BUSY) {
            break;
        }
        // The running switch ends (its done event was reset when it began); then the teardown runs.
        (void)KeWaitForSingleObject(&context->SwitchDoneEvent, Executive, KernelMode, FALSE, NULL);
    }
    if (context->InterfaceObtained) {
        ULONG unused = 0;
        (void)context->Interface.RegisterStatusCallback(context->DeviceEntries, 0, NULL, &unused, context);
    }
    return STATUS_SUCCESS;
}
