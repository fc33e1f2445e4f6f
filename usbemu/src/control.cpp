// The default control endpoint: the control transfers that the class extension hands to the driver
// (the CDC, NCM and MBIM class requests of the current composition and a few descriptor and status
// requests), and the one way every URB of the driver is finished. The control queue dispatches one
// transfer at a time, at up to DISPATCH_LEVEL. Class requests act only in mission mode and succeed
// without effect elsewhere; nothing is read past its source or written past the request's buffer.
#include "wendrel.h"

#include "mbim_log.h"
#include "module_identity.h"

namespace {

// The pipe of a function named by wIndex, when the function is part of the current composition.
PPIPE_CONTEXT ResolveInterface(PWDFDEVICE_CONTEXT Context, USHORT Index) {
    ULONG function;
    switch (Index) {
        case 0:
            function = UdeFunctionMbim;
            break;
        case 2:
            function = UdeFunctionControl2;
            break;
        case 9:
            function = UdeFunctionData32;
            break;
        case 13:
            if (Context->RmnetEnumeration != 1) {
                return NULL;
            }
            function = UdeFunctionRmnet;
            break;
        default:
            return NULL;
    }
    const ULONG pipeIndex = Context->FunctionPipe[function];
    if (pipeIndex >= UDE_MAX_PIPES) {
        return NULL;
    }
    PPIPE_CONTEXT pipe = &Context->Pipes[pipeIndex];
    // The table keeps stale entries: only a set-up pipe of that interface counts.
    if (pipe->Valid != 1 || pipe->InterfaceNumber != Index) {
        return NULL;
    }
    return pipe;
}

// The lock and the lists are made together by the interrupt-IN queue's set-up. The lists' heads change
// under the lock as the control-receive pass queues responses, so even this look is taken under it.
BOOLEAN HasQueues(PPIPE_CONTEXT Pipe) {
    if (Pipe == NULL || Pipe->NotificationLock == NULL) {
        return FALSE;
    }
    WdfSpinLockAcquire(Pipe->NotificationLock);
    const BOOLEAN made = Pipe->ResponseList.Flink != NULL;
    WdfSpinLockRelease(Pipe->NotificationLock);
    return made;
}

// Copies at most the source's bytes, cut to the buffer.
ULONG CopyCut(PUCHAR Buffer, ULONG Length, const VOID* Source, ULONG SourceLength) {
    const ULONG bytes = SourceLength < Length ? SourceLength : Length;
    if (bytes != 0) {
        RtlCopyMemory(Buffer, Source, bytes);
    }
    return bytes;
}

// A string descriptor of a text, cut to the buffer.
VOID AnswerString(PUCHAR Buffer, ULONG Length, const char16_t* Text) {
    UCHAR descriptor[2 + 2 * 64];
    ULONG characters = 0;
    while (Text[characters] != 0 && characters < 64) {
        descriptor[2 + 2 * characters] = (UCHAR)(Text[characters] & 0xFF);
        descriptor[3 + 2 * characters] = (UCHAR)(Text[characters] >> 8);
        characters++;
    }
    descriptor[0] = (UCHAR)(2 + 2 * characters);
    descriptor[1] = 3;
    (void)CopyCut(Buffer, Length, descriptor, 2 + 2 * characters);
}

VOID PutUshort(PUCHAR Buffer, ULONG Offset, USHORT Value) {
    Buffer[Offset] = (UCHAR)(Value & 0xFF);
    Buffer[Offset + 1] = (UCHAR)(Value >> 8);
}

VOID PutUlong(PUCHAR Buffer, ULONG Offset, ULONG Value) {
    PutUshort(Buffer, Offset, (USHORT)(Value & 0xFFFF));
    PutUshort(Buffer, Offset + 2, (USHORT)(Value >> 16));
}

// One cancel routine per interface a command may be sent to, each bound to that interface's pipe.
template <USHORT Interface>
VOID CancelEncapsulatedCommandOf(WDFREQUEST Request) {
    WDFQUEUE queue = WdfRequestGetIoQueue(Request);
    WDFDEVICE device = queue != NULL ? WdfIoQueueGetDevice(queue) : NULL;
    if (device == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "cancel of %p: no queue or device", Request);
        return;
    }
    PPIPE_CONTEXT pipe = ResolveInterface(UdeGetDeviceContext(device), Interface);
    if (pipe == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "cancel of %p: interface %u has no pipe", Request,
                    Interface);
        return;
    }
    CancelPendingCommand(pipe, Request);
}

PFN_WDF_REQUEST_CANCEL CancelRoutineOf(USHORT Interface) {
    switch (Interface) {
        case 0:
            return CancelEncapsulatedCommandOf<0>;
        case 2:
            return CancelEncapsulatedCommandOf<2>;
        case 9:
            return CancelEncapsulatedCommandOf<9>;
        default:
            return CancelEncapsulatedCommandOf<13>;
    }
}

// Parks a SEND_ENCAPSULATED_COMMAND on its pipe's command list for the control-out worker.
VOID QueueEncapsulatedCommand(PPIPE_CONTEXT Pipe, WDFREQUEST Request, USHORT Interface, ULONG Length) {
    PENCAPSULATED_COMMAND_ENTRY entry = (PENCAPSULATED_COMMAND_ENTRY)ExAllocatePoolWithTag(
        UdePoolType, sizeof(ENCAPSULATED_COMMAND_ENTRY), UDE_BULK_TAG);
    if (entry == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "interface %u: no entry, command dropped", Interface);
        CompleteUrb(Request, STATUS_SUCCESS, Length);
        return;
    }
    entry->Request = Request;
    entry->Length = Length;
    // Listed and made cancelable under one hold of the list's lock: a cancel that comes at once waits
    // for the lock and finds the entry, and the worker never sees a request not yet cancelable.
    KeAcquireSpinLock(&Pipe->CommandLock, &Pipe->CommandOldIrql);
    InsertTailList(&Pipe->CommandList, &entry->Link);
    const NTSTATUS status = WdfRequestMarkCancelableEx(Request, CancelRoutineOf(Interface));
    if (!NT_SUCCESS(status)) {
        // Being cancelled already: no cancel routine will run for it.
        RemoveEntryList(&entry->Link);
    }
    KeReleaseSpinLock(&Pipe->CommandLock, Pipe->CommandOldIrql);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(entry, UDE_BULK_TAG);
        CompleteUrb(Request, status, 0);
        return;
    }
    (void)SignalPipeWorker(Pipe, UdeWorkerCtrlOut);
}

}  // namespace

VOID CancelPendingCommand(PPIPE_CONTEXT Pipe, WDFREQUEST Request) {
    PENCAPSULATED_COMMAND_ENTRY found = NULL;
    KeAcquireSpinLock(&Pipe->CommandLock, &Pipe->CommandOldIrql);
    for (PLIST_ENTRY e = Pipe->CommandList.Flink; e != &Pipe->CommandList; e = e->Flink) {
        PENCAPSULATED_COMMAND_ENTRY entry = CONTAINING_RECORD(e, ENCAPSULATED_COMMAND_ENTRY, Link);
        if (entry->Request == Request) {
            RemoveEntryList(e);
            found = entry;
            break;
        }
    }
    KeReleaseSpinLock(&Pipe->CommandLock, Pipe->CommandOldIrql);
    if (found == NULL) {
        // The control-out worker holds it and completes it.
        return;
    }
    ExFreePoolWithTag(found, UDE_BULK_TAG);
    CompleteUrb(Request, STATUS_CANCELLED, 0);
}

NTSTATUS GetEncapsulatedResponse(PPIPE_CONTEXT Pipe, USHORT Value, PUCHAR Buffer, ULONG Length,
                                 PULONG Bytes) {
    if (Value != 0) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    WdfSpinLockAcquire(Pipe->NotificationLock);
    if (IsListEmpty(&Pipe->ResponseList)) {
        WdfSpinLockRelease(Pipe->NotificationLock);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    PCONTROL_QUEUE_NODE node = CONTAINING_RECORD(Pipe->ResponseList.Flink, CONTROL_QUEUE_NODE, Link);
    if (Length < node->Length) {
        // Never split: it stays first in line, whole.
        WdfSpinLockRelease(Pipe->NotificationLock);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RemoveEntryList(&node->Link);
    Pipe->ResponseCount--;
    WdfSpinLockRelease(Pipe->NotificationLock);
    *Bytes = node->Length;
    RtlCopyMemory(Buffer, node->Data, node->Length);
    UdeLogPacket(Pipe->DeviceContext, Buffer, node->Length);
    FreeControlNode(node);
    return STATUS_SUCCESS;
}

NTSTATUS GetNtbParameters(PWDFDEVICE_CONTEXT Context, PUCHAR Buffer, ULONG Length, PULONG Bytes) {
    if (Length < sizeof(UDE_NTB_PARAMETERS)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    const UDE_NTB_PARAMETERS& p = Context->NtbParameters;
    PutUshort(Buffer, 0, (USHORT)sizeof(UDE_NTB_PARAMETERS));
    PutUshort(Buffer, 2, p.bmNtbFormatsSupported);
    PutUlong(Buffer, 4, p.dwNtbInMaxSize);
    PutUshort(Buffer, 8, p.wNdpInDivisor);
    PutUshort(Buffer, 10, p.wNdpInPayloadRemainder);
    PutUshort(Buffer, 12, p.wNdpInAlignment);
    // Bytes 14 and 15 are reserved and stay as they were.
    PutUlong(Buffer, 16, p.dwNtbOutMaxSize);
    PutUshort(Buffer, 20, p.wNdpOutDivisor);
    PutUshort(Buffer, 22, p.wNdpOutPayloadRemainder);
    PutUshort(Buffer, 24, p.wNdpOutAlignment);
    PutUshort(Buffer, 26, p.wNtbOutMaxDatagrams);
    *Bytes = sizeof(UDE_NTB_PARAMETERS);
    return STATUS_SUCCESS;
}

NTSTATUS ResetFunction(PPIPE_CONTEXT Pipe) {
    if (!HasQueues(Pipe)) {
        return STATUS_SUCCESS;
    }
    WdfSpinLockAcquire(Pipe->NotificationLock);
    FreeControlQueue(Pipe, &Pipe->NotificationList);
    FreeControlQueue(Pipe, &Pipe->ResponseList);
    WdfSpinLockRelease(Pipe->NotificationLock);
    return STATUS_SUCCESS;
}

NTSTATUS UdeAnswerControlRequest(PWDFDEVICE_CONTEXT Context, const WDF_USB_CONTROL_SETUP_PACKET* Setup,
                                 PUCHAR Buffer, ULONG Length, PULONG Bytes, PPIPE_CONTEXT* CommandPipe) {
    const UCHAR request = Setup->Packet.bRequest;
    const USHORT value = Setup->Packet.wValue.Value;
    const USHORT index = Setup->Packet.wIndex.Value;
    const BOOLEAN mission = Context->CurrentEnvironment == MHI_EE_AMSS;
    *CommandPipe = NULL;
    *Bytes = Length;
    if (Buffer == NULL) {
        Length = 0;
        *Bytes = 0;
    }

    if (Setup->Packet.bm.Request.Dir == 1) {
        switch (request) {
            case 0x01: {  // GET_ENCAPSULATED_RESPONSE
                PPIPE_CONTEXT pipe = mission ? ResolveInterface(Context, index) : NULL;
                if (HasQueues(pipe)) {
                    *Bytes = 0;
                    return GetEncapsulatedResponse(pipe, value, Buffer, Length, Bytes);
                }
                break;
            }
            case 0x06: {  // GET_DESCRIPTOR
                const UCHAR type = Setup->Packet.wValue.Bytes.HiByte;
                const UCHAR number = Setup->Packet.wValue.Bytes.LowByte;
                if (type == 2 && Context->CurrentEnvironment == MHI_EE_SBL) {
                    UCHAR descriptor[UDE_MAX_CONFIG_LENGTH];
                    const ULONG total = UdeBuildConfigDescriptor(MHI_EE_SBL, Context->UsbConfigMode, 0,
                                                                 descriptor, sizeof(descriptor));
                    (void)CopyCut(Buffer, Length, descriptor, total);
                    if (Context->EnableRemoteWakeup == 1 && Length > 7 && total > 7) {
                        Buffer[7] |= 0x20;
                    }
                    return STATUS_SUCCESS;
                }
                if (type == 3 && number == 1) {
                    AnswerString(Buffer, Length, UdeStrings[0]);
                    return STATUS_SUCCESS;
                }
                if (type == 3 && number == 2 && Context->DeviceEntries != NULL &&
                    Context->DeviceEntries[0].VendorId == module_identity::kPciVendorId) {
                    const ULONG device = Context->DeviceEntries[0].DeviceId;
                    if (device == module_identity::kPciDeviceIdModel1) {
                        AnswerString(Buffer, Length, u"Tarvell HT310K-XR");
                    } else if (device == module_identity::kPciDeviceIdModel2) {
                        AnswerString(Buffer, Length, u"Tarvell HT330K-XR");
                    }
                    return STATUS_SUCCESS;
                }
                break;
            }
            case 0x21: {  // GET_LINE_CODING
                PPIPE_CONTEXT pipe = mission && index == 9 ? ResolveInterface(Context, index) : NULL;
                if (pipe != NULL) {
                    (void)CopyCut(Buffer, Length, &pipe->LineCoding, sizeof(pipe->LineCoding));
                    return STATUS_SUCCESS;
                }
                break;
            }
            case 0x80:  // GET_NTB_PARAMETERS
                if (mission && index == 0) {
                    const NTSTATUS status = GetNtbParameters(Context, Buffer, Length, Bytes);
                    *Bytes = sizeof(UDE_NTB_PARAMETERS);
                    return status;
                }
                break;
            case 0x00:  // GET_STATUS to an interface
                if (Setup->Packet.bm.Request.Type == 0 && Setup->Packet.bm.Request.Recipient == 1) {
                    if (Length < 2) {
                        return STATUS_INVALID_BUFFER_SIZE;
                    }
                    USHORT status = (USHORT)(Buffer[0] | (Buffer[1] << 8));
                    status = Context->EnableRemoteWakeup == 1 ? (USHORT)(status | 3) : (USHORT)(status & ~3);
                    PutUshort(Buffer, 0, status);
                    *Bytes = 2;
                    return STATUS_SUCCESS;
                }
                break;
            default:
                break;
        }
    } else {
        switch (request) {
            case 0x00: {  // SEND_ENCAPSULATED_COMMAND
                PPIPE_CONTEXT pipe = mission ? ResolveInterface(Context, index) : NULL;
                if (pipe != NULL && pipe->ControlOutChannel != UDE_NO_CHANNEL) {
                    *CommandPipe = pipe;
                    return STATUS_PENDING;
                }
                break;
            }
            case 0x05: {  // RESET_FUNCTION
                PPIPE_CONTEXT pipe = mission ? ResolveInterface(Context, index) : NULL;
                if (pipe != NULL) {
                    return ResetFunction(pipe);
                }
                break;
            }
            case 0x20: {  // SET_LINE_CODING
                PPIPE_CONTEXT pipe = mission && index == 9 ? ResolveInterface(Context, index) : NULL;
                if (pipe != NULL) {
                    (void)CopyCut((PUCHAR)&pipe->LineCoding, sizeof(pipe->LineCoding), Buffer, Length);
                    return STATUS_SUCCESS;
                }
                break;
            }
            case 0x22: {  // SET_CONTROL_LINE_STATE
                PPIPE_CONTEXT pipe = mission && index == 9 ? ResolveInterface(Context, index) : NULL;
                if (pipe != NULL && Context->Interface.SendControlSignals != NULL) {
                    if (Context->Interface.SendControlSignals(pipe->DataOutHandle, value) !=
                        MHI_STATUS_SUCCESS) {
                        TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "control-line state 0x%x refused", value);
                        return STATUS_UNSUCCESSFUL;
                    }
                    return STATUS_SUCCESS;
                }
                break;
            }
            case 0x23:  // SEND_BREAK
                return STATUS_SUCCESS;
            case 0x84:  // SET_NTB_FORMAT
                if (mission && index == 0) {
                    return value > 1 ? STATUS_INVALID_DEVICE_REQUEST : STATUS_SUCCESS;
                }
                break;
            case 0x86:  // SET_NTB_INPUT_SIZE
                if (mission && index == 0) {
                    return Length < 4 ? STATUS_INVALID_DEVICE_REQUEST : STATUS_SUCCESS;
                }
                break;
            default:
                break;
        }
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_UDE, "request %02x %02x %04x %04x not handled: no effect",
                Setup->Packet.bm.Byte, request, value, index);
    return STATUS_SUCCESS;
}

namespace {

// Answers one control transfer whose setup packet was read, and completes it unless it was queued.
VOID AnswerControlUrb(PWDFDEVICE_CONTEXT Context, WDFREQUEST Request,
                      const WDF_USB_CONTROL_SETUP_PACKET* Setup) {
    PUCHAR buffer = NULL;
    ULONG length = 0;
    if (!NT_SUCCESS(UdecxUrbRetrieveBuffer(Request, &buffer, &length))) {
        buffer = NULL;
        length = 0;
    }
    ULONG bytes = 0;
    PPIPE_CONTEXT commandPipe = NULL;
    const NTSTATUS status = UdeAnswerControlRequest(Context, Setup, buffer, length, &bytes, &commandPipe);
    if (commandPipe != NULL) {
        QueueEncapsulatedCommand(commandPipe, Request, Setup->Packet.wIndex.Value, length);
        return;
    }
    CompleteUrb(Request, status, bytes);
}

BOOLEAN IsControlLineState(const WDF_USB_CONTROL_SETUP_PACKET& Setup) {
    return Setup.Packet.bm.Request.Dir == 0 && Setup.Packet.bRequest == 0x22;
}

}  // namespace

VOID UdeClientEvtControlUrb(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                            size_t InputBufferLength, ULONG IoControlCode) {
    UNREFERENCED_PARAMETER(OutputBufferLength);
    UNREFERENCED_PARAMETER(InputBufferLength);
    UNREFERENCED_PARAMETER(IoControlCode);
    PWDFDEVICE_CONTEXT context = UdeGetDeviceContext(WdfIoQueueGetDevice(Queue));
    WDF_USB_CONTROL_SETUP_PACKET setup;
    NTSTATUS status = UdecxUrbRetrieveControlSetupPacket(Request, &setup);
    if (!NT_SUCCESS(status)) {
        CompleteUrb(Request, status, 0);
        return;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_UDE, "setup %02x %02x %04x %04x %04x", setup.Packet.bm.Byte,
                setup.Packet.bRequest, setup.Packet.wValue.Value, setup.Packet.wIndex.Value,
                setup.Packet.wLength);
    if (IsControlLineState(setup) && KeGetCurrentIrql() > PASSIVE_LEVEL && context->ControlLineWork != NULL) {
        // The bus driver takes control signals at PASSIVE_LEVEL only. The request stays presented, so
        // the queue holds every later control transfer until the work item has completed it.
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_UDE, "control-line state presented at IRQL %u: deferred",
                    (ULONG)KeGetCurrentIrql());
        context->ControlLineRequest = Request;
        context->ControlLineSetup = setup;
        WdfWorkItemEnqueue(context->ControlLineWork);
        return;
    }
    AnswerControlUrb(context, Request, &setup);
}

VOID UdeControlLineWork(WDFWORKITEM WorkItem) {
    PWDFDEVICE_CONTEXT context = UdeGetDeviceContext((WDFDEVICE)WdfWorkItemGetParentObject(WorkItem));
    // Taken before the completion: once it is completed, the queue may present the next one.
    WDFREQUEST request = context->ControlLineRequest;
    const WDF_USB_CONTROL_SETUP_PACKET setup = context->ControlLineSetup;
    context->ControlLineRequest = NULL;
    if (request != NULL) {
        AnswerControlUrb(context, request, &setup);
    }
}

VOID CompleteUrb(WDFREQUEST Request, NTSTATUS Status, ULONG BytesCompleted) {
    // A failed transfer carries no data.
    if (NT_SUCCESS(Status)) {
        UdecxUrbSetBytesCompleted(Request, BytesCompleted);
    }
    UdecxUrbCompleteWithNtStatus(Request, Status);
}
