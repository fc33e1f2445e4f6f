// The notification and response queues of a function with an interrupt-IN endpoint: responses the
// module sent on the function's control-in channel wait for GET_ENCAPSULATED_RESPONSE, and the CDC
// notifications (RESPONSE_AVAILABLE, SERIAL_STATE) wait for the host's interrupt-IN transfers, which
// the pump completes one whole notification each, in queue order. Both queues sit under the pipe's
// notification lock; the queue operations run with it held at up to DISPATCH_LEVEL, the pump takes it
// itself and completes transfers with it released.
//
// The queues are bounded so that a host that stops fetching cannot exhaust the pool: the control-
// receive pool lends 50 elements of 16 KiB, so 64 responses hold more than one pool's worth of replies
// waiting at once (an MBIM host fetches each reply right after its RESPONSE_AVAILABLE) and cap a pipe at
// 1 MiB of responses; every response brings one notification, and the serial state of the channels-32/33
// function adds its own, hence twice as many notifications. Past the bound the oldest node is dropped
// and traced: the newest state of a modem is what a late host needs.
#include "wendrel.h"

namespace {

ULONG* CountOf(PPIPE_CONTEXT Pipe, PLIST_ENTRY Queue) {
    return Queue == &Pipe->ResponseList ? &Pipe->ResponseCount : &Pipe->NotificationCount;
}

ULONG BoundOf(PPIPE_CONTEXT Pipe, PLIST_ENTRY Queue) {
    return Queue == &Pipe->ResponseList ? UDE_MAX_RESPONSES : UDE_MAX_NOTIFICATIONS;
}

// The 8-byte header of a CDC notification to the pipe's interface.
VOID NotificationHeader(PUCHAR Bytes, UCHAR Code, PPIPE_CONTEXT Pipe, USHORT DataLength) {
    Bytes[0] = 0xA1;
    Bytes[1] = Code;
    Bytes[2] = 0;
    Bytes[3] = 0;
    Bytes[4] = Pipe->InterfaceNumber;
    Bytes[5] = 0;
    Bytes[6] = (UCHAR)(DataLength & 0xFF);
    Bytes[7] = (UCHAR)(DataLength >> 8);
}

}  // namespace

VOID FreeControlNode(PCONTROL_QUEUE_NODE Node) {
    if (Node != NULL) {
        ExFreePoolWithTag(Node, UDE_POOL_TAG);
    }
}

NTSTATUS QueueControlNode(PPIPE_CONTEXT Pipe, PLIST_ENTRY Queue, const VOID* Bytes, ULONG Length,
                          PCONTROL_QUEUE_NODE* Node) {
    // The node carries its copy of the bytes behind its header, in one block.
    const SIZE_T size = FIELD_OFFSET(CONTROL_QUEUE_NODE, Data) + (SIZE_T)Length;
    PCONTROL_QUEUE_NODE node = (PCONTROL_QUEUE_NODE)ExAllocatePoolWithTag(NonPagedPoolNx, size, UDE_POOL_TAG);
    if (node == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "interface %u: no node for %u bytes", Pipe->InterfaceNumber,
                    Length);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    node->Length = Length;
    if (Length != 0) {
        RtlCopyMemory(node->Data, Bytes, Length);
    }
    InsertTailList(Queue, &node->Link);
    ULONG* count = CountOf(Pipe, Queue);
    (*count)++;
    if (*count > BoundOf(Pipe, Queue)) {
        PCONTROL_QUEUE_NODE oldest = CONTAINING_RECORD(RemoveHeadList(Queue), CONTROL_QUEUE_NODE, Link);
        (*count)--;
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_UDE,
                    "interface %u: %s queue full (%u): oldest of %u bytes dropped", Pipe->InterfaceNumber,
                    Queue == &Pipe->ResponseList ? "response" : "notification", BoundOf(Pipe, Queue),
                    oldest->Length);
        FreeControlNode(oldest);
    }
    if (Node != NULL) {
        *Node = node;
    }
    return STATUS_SUCCESS;
}

VOID UnqueueControlNode(PPIPE_CONTEXT Pipe, PLIST_ENTRY Queue, PCONTROL_QUEUE_NODE Node) {
    RemoveEntryList(&Node->Link);
    (*CountOf(Pipe, Queue))--;
    FreeControlNode(Node);
}

NTSTATUS QueueResponseAvailable(PLIST_ENTRY Queue, PPIPE_CONTEXT Pipe) {
    UCHAR bytes[8];
    NotificationHeader(bytes, 0x01, Pipe, 0);
    return QueueControlNode(Pipe, Queue, bytes, sizeof(bytes), NULL);
}

NTSTATUS QueueSerialState(PLIST_ENTRY Queue, PPIPE_CONTEXT Pipe, ULONG State) {
    UCHAR bytes[10];
    NotificationHeader(bytes, 0x20, Pipe, 2);
    bytes[8] = (UCHAR)(State & 0xFF);
    bytes[9] = (UCHAR)((State >> 8) & 0xFF);
    return QueueControlNode(Pipe, Queue, bytes, sizeof(bytes), NULL);
}

VOID FreeControlQueue(PPIPE_CONTEXT Pipe, PLIST_ENTRY Queue) {
    if (Queue->Flink == NULL) {
        return;
    }
    while (!IsListEmpty(Queue)) {
        FreeControlNode(CONTAINING_RECORD(RemoveHeadList(Queue), CONTROL_QUEUE_NODE, Link));
    }
    *CountOf(Pipe, Queue) = 0;
}

VOID PumpInterruptIn(PPIPE_CONTEXT Pipe) {
    if (Pipe == NULL || Pipe->NotificationLock == NULL || Pipe->InterruptInQueue == NULL) {
        return;
    }
    WdfSpinLockAcquire(Pipe->NotificationLock);
    while (!IsListEmpty(&Pipe->NotificationList)) {
        WDFREQUEST request = NULL;
        NTSTATUS status = WdfIoQueueRetrieveNextRequest(Pipe->InterruptInQueue, &request);
        if (!NT_SUCCESS(status)) {
            if (status != STATUS_NO_MORE_ENTRIES) {
                TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "interface %u: no interrupt transfer %!STATUS!",
                            Pipe->InterfaceNumber, status);
            }
            break;
        }
        PUCHAR buffer = NULL;
        ULONG length = 0;
        status = UdecxUrbRetrieveBuffer(request, &buffer, &length);
        if (!NT_SUCCESS(status)) {
            // No data stage: nothing to carry a notification; it waits for the next transfer.
            WdfSpinLockRelease(Pipe->NotificationLock);
            CompleteUrb(request, STATUS_SUCCESS, 0);
            WdfSpinLockAcquire(Pipe->NotificationLock);
            continue;
        }
        PCONTROL_QUEUE_NODE node =
            CONTAINING_RECORD(RemoveHeadList(&Pipe->NotificationList), CONTROL_QUEUE_NODE, Link);
        if (length < node->Length) {
            // Never split: the same notification goes whole to the next transfer.
            InsertHeadList(&Pipe->NotificationList, &node->Link);
            WdfSpinLockRelease(Pipe->NotificationLock);
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_UDE,
                        "interface %u: interrupt transfer of %u bytes too short", Pipe->InterfaceNumber,
                        length);
            CompleteUrb(request, STATUS_INSUFFICIENT_RESOURCES, 0);
            WdfSpinLockAcquire(Pipe->NotificationLock);
            continue;
        }
        Pipe->NotificationCount--;
        WdfSpinLockRelease(Pipe->NotificationLock);
        RtlCopyMemory(buffer, node->Data, node->Length);
        CompleteUrb(request, status, node->Length);
        FreeControlNode(node);
        WdfSpinLockAcquire(Pipe->NotificationLock);
    }
    WdfSpinLockRelease(Pipe->NotificationLock);
}
