// Pipes: the set-up of a USB function's pipe over up to four MHI channels, the open, reopen and close of
// its channels, its buffer pools inside the bus driver's data window, and the return of every buffer to
// its pool once the channels are flushed. PASSIVE_LEVEL on the thread of the composition switch or of
// D0 entry, while the pipe's workers are stopped or paused.
#include "wendrel.h"

// NonPagedPoolNx from 6.2 on (DriverEntry decides); the driver's pool blocks use it.
POOL_TYPE UdePoolType = NonPagedPool;

namespace {

constexpr ULONG kCtrlDataSize = 16384;
constexpr ULONG kDataRxSize = 32768;
constexpr ULONG kOtherTxSize = 16384;
constexpr ULONG kDefaultCount = 50;
constexpr ULONG kMbimMaxBuffers = 240;
constexpr ULONG kMbimCopyNodes = 2048;
constexpr ULONG64 kWindowGuard = 4096;

// How long ResetPipeBuffers waits for buffers that are still posted: 100 ms at a time, 5 s at most.
constexpr ULONG kPostedWaitRounds = 50;

MHI_COMPLETION_CALLBACK CompletionOf(ULONG Kind) {
    switch (Kind) {
        case UdeKindControlOut:
            return CtrlOutTransferComplete;
        case UdeKindControlIn:
            return CtrlRxTransferComplete;
        case UdeKindDataOut:
            return DataOutTransferComplete;
        default:
            return DataRxTransferComplete;
    }
}

VOID InitPool(PUDE_ELEMENT_POOL Pool) {
    KeInitializeSpinLock(&Pool->Lock);
    Pool->OutCount = 0;
    InitializeListHead(&Pool->FreeList);
    InitializeListHead(&Pool->PostedList);
    InitializeListHead(&Pool->CompletedList);
}

// Allocates count x (size + 24) bytes inside the window, halving the count until it fits; puts every
// element on the free list in address order.
NTSTATUS AllocateElementPool(PPIPE_CONTEXT Pipe, PUDE_ELEMENT_POOL Pool, ULONG DataSize, ULONG* Count,
                             PVOID* Block) {
    PWDFDEVICE_CONTEXT context = Pipe->DeviceContext;
    PHYSICAL_ADDRESS lowest;
    PHYSICAL_ADDRESS highest;
    PHYSICAL_ADDRESS boundary;
    lowest.QuadPart = (LONGLONG)context->LowestAddress;
    highest.QuadPart = context->HighestAddress > context->LowestAddress + kWindowGuard
                           ? (LONGLONG)(context->HighestAddress - kWindowGuard)
                           : (LONGLONG)context->LowestAddress;
    boundary.QuadPart = 0;
    const SIZE_T stride = (SIZE_T)DataSize + UDE_ELEMENT_HEADER;
    ULONG count = *Count;
    *Block = NULL;
    while (count > 0) {
        PVOID block =
            MmAllocateContiguousMemorySpecifyCache(stride * count, lowest, highest, boundary, MmCached);
        if (block != NULL) {
            // Only the headers need a value: the data of an element is written before it is read.
            for (ULONG i = 0; i < count; i++) {
                PMHI_BUFFER_ELEMENT element = (PMHI_BUFFER_ELEMENT)((PUCHAR)block + stride * i);
                RtlZeroMemory(element, UDE_ELEMENT_HEADER);
                InsertTailList(&Pool->FreeList, &element->Link);
            }
            *Block = block;
            *Count = count;
            return STATUS_SUCCESS;
        }
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_UDE, "pool of %u x %u bytes not had: halving", count,
                    DataSize);
        count /= 2;
    }
    *Count = 0;
    return STATUS_UNSUCCESSFUL;
}

// Waits (bounded) for the posted list of a pool to empty, then frees every completed element.
VOID ResetPool(PUDE_ELEMENT_POOL Pool) {
    LARGE_INTEGER interval;
    interval.QuadPart = -1000000LL;  // 100 ms
    KeAcquireSpinLock(&Pool->Lock, &Pool->OldIrql);
    for (ULONG round = 0; !IsListEmpty(&Pool->PostedList); round++) {
        if (round == kPostedWaitRounds) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "pool %p: buffers still posted after 5 s; left posted",
                        Pool);
            break;
        }
        KeReleaseSpinLock(&Pool->Lock, Pool->OldIrql);
        (void)KeDelayExecutionThread(KernelMode, FALSE, &interval);
        KeAcquireSpinLock(&Pool->Lock, &Pool->OldIrql);
    }
    while (!IsListEmpty(&Pool->CompletedList)) {
        PLIST_ENTRY entry = RemoveHeadList(&Pool->CompletedList);
        InsertTailList(&Pool->FreeList, entry);
    }
    Pool->OutCount = 0;
    KeReleaseSpinLock(&Pool->Lock, Pool->OldIrql);
}

}  // namespace

ULONG UdePipeIndex(ULONG ControlOut, ULONG DataOut, ULONG DataIn) {
    if (ControlOut != UDE_NO_CHANNEL) {
        return ControlOut;
    }
    if (DataOut != UDE_NO_CHANNEL) {
        return DataOut;
    }
    return DataIn;
}

BOOLEAN UdeIsMbimPipe(PPIPE_CONTEXT Pipe) {
    return Pipe->ControlOutChannel != UDE_NO_CHANNEL &&
           Pipe->ControlOutChannel == Pipe->DeviceContext->FunctionPipe[UdeFunctionMbim];
}

ULONG UdeChannelOf(PPIPE_CONTEXT Pipe, ULONG Kind) {
    switch (Kind) {
        case UdeKindDataOut:
            return Pipe->DataOutChannel;
        case UdeKindDataIn:
            return Pipe->DataInChannel;
        case UdeKindControlIn:
            return Pipe->ControlInChannel;
        default:
            return Pipe->ControlOutChannel;
    }
}

MHI_CHANNEL_HANDLE* UdeHandleOf(PPIPE_CONTEXT Pipe, ULONG Kind) {
    switch (Kind) {
        case UdeKindDataOut:
            return &Pipe->DataOutHandle;
        case UdeKindDataIn:
            return &Pipe->DataInHandle;
        case UdeKindControlIn:
            return &Pipe->ControlInHandle;
        default:
            return &Pipe->ControlOutHandle;
    }
}

// The open order: control out, control in, data out, data in.
static const ULONG kOpenOrder[UdeKindCount] = {UdeKindControlOut, UdeKindControlIn, UdeKindDataOut,
                                               UdeKindDataIn};

// Opens the present channels in order; on a failure closes again those this call opened.
static NTSTATUS OpenChannels(PPIPE_CONTEXT Pipe) {
    PWDFDEVICE_CONTEXT context = Pipe->DeviceContext;
    ULONG opened = 0;
    for (ULONG i = 0; i < UdeKindCount; i++) {
        const ULONG kind = kOpenOrder[i];
        const ULONG channel = UdeChannelOf(Pipe, kind);
        if (channel == UDE_NO_CHANNEL) {
            continue;
        }
        MHI_STATUS result =
            context->Interface.OpenChannel(UdeHandleOf(Pipe, kind), channel, Pipe->DeviceEntry,
                                           CompletionOf(kind), Pipe, *UdeResetCallbackOf(kind), Pipe);
        if (result != MHI_STATUS_SUCCESS) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "channel %u not opened: %u", channel, result);
            for (ULONG j = 0; j < i; j++) {
                if ((opened & (1u << kOpenOrder[j])) != 0) {
                    (void)context->Interface.CloseChannel(*UdeHandleOf(Pipe, kOpenOrder[j]));
                }
            }
            return STATUS_UNSUCCESSFUL;
        }
        opened |= 1u << kind;
    }
    return STATUS_SUCCESS;
}

NTSTATUS OpenPipeChannels(WDFDEVICE Device, ULONG PipeIndex) {
    PWDFDEVICE_CONTEXT context = UdeGetDeviceContext(Device);
    PPIPE_CONTEXT pipe = &context->Pipes[PipeIndex];
    MHI_DATA_WINDOW window = {};
    NTSTATUS status;

    if (context->Interface.GetDataWindow(pipe->DeviceEntry, &window) != MHI_STATUS_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "pipe %u: no data window", PipeIndex);
        return STATUS_UNSUCCESSFUL;
    }
    context->DataWindow = window;
    context->DataWindowSize = window.WindowSize;
    context->LowestAddress = window.WindowBase;
    // A window reaching past the end of the address space ends there.
    context->HighestAddress = window.WindowBase + window.WindowSize < window.WindowBase
                                  ? ~0ULL
                                  : window.WindowBase + window.WindowSize;

    status = OpenChannels(pipe);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (ULONG kind = 0; kind < UdeKindCount; kind++) {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = Device;
        if (pipe->PendingLock[kind] == NULL) {
            status = WdfSpinLockCreate(&attributes, &pipe->PendingLock[kind]);
            if (!NT_SUCCESS(status)) {
                TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "pipe %u: no pending lock %!STATUS!", PipeIndex,
                            status);
                return status;
            }
        }
    }
    for (ULONG kind = 0; kind < UdeKindCount; kind++) {
        InitializeListHead(&pipe->PendingList[kind]);
        KeInitializeEvent(&pipe->ResetDone[kind], NotificationEvent, FALSE);
    }
    pipe->CtrlRxPool.OutCount = 0;
    pipe->DataRxPool.OutCount = 0;
    pipe->DataTxPool.OutCount = 0;
    return STATUS_SUCCESS;
}

NTSTATUS ReopenPipeChannels(WDFDEVICE Device, PPIPE_CONTEXT Pipe) {
    UNREFERENCED_PARAMETER(Device);
    return OpenChannels(Pipe);
}

VOID ClosePipeChannels(PPIPE_CONTEXT Pipe) {
    PWDFDEVICE_CONTEXT context = Pipe->DeviceContext;
    static const ULONG order[UdeKindCount] = {UdeKindDataIn, UdeKindDataOut, UdeKindControlIn,
                                              UdeKindControlOut};
    for (ULONG kind : order) {
        if (UdeChannelOf(Pipe, kind) != UDE_NO_CHANNEL && *UdeHandleOf(Pipe, kind) != NULL) {
            (void)context->Interface.CloseChannel(*UdeHandleOf(Pipe, kind));
        }
    }
}

NTSTATUS SetUpPipe(WDFDEVICE Device, PMHI_DEVICE_ENTRY Entry, ULONG ControlOut, ULONG ControlIn,
                   ULONG DataOut, ULONG DataIn) {
    PWDFDEVICE_CONTEXT context = UdeGetDeviceContext(Device);
    const ULONG index = UdePipeIndex(ControlOut, DataOut, DataIn);
    NTSTATUS status;

    if (index >= UDE_MAX_PIPES) {
        return STATUS_INVALID_PARAMETER;
    }
    PPIPE_CONTEXT pipe = &context->Pipes[index];
    pipe->DeviceEntry = Entry;
    pipe->ControlOutChannel = ControlOut;
    pipe->ControlInChannel = ControlIn;
    pipe->DataOutChannel = DataOut;
    pipe->DataInChannel = DataIn;
    pipe->DeviceContext = context;
    pipe->Valid = 1;
    InitializeListHead(&pipe->RetainedTransfers);

    status = OpenPipeChannels(Device, index);
    if (!NT_SUCCESS(status)) {
        pipe->ControlOutChannel = UDE_NO_CHANNEL;
        pipe->ControlInChannel = UDE_NO_CHANNEL;
        pipe->DataOutChannel = UDE_NO_CHANNEL;
        pipe->DataInChannel = UDE_NO_CHANNEL;
        return STATUS_UNSUCCESSFUL;
    }
    if (ControlIn != UDE_NO_CHANNEL) {
        InitPool(&pipe->CtrlRxPool);
        pipe->CtrlRxBlock = NULL;
        UdeInitPipeWorker(pipe, UdeWorkerCtrlRx);
        (void)AllocateCtrlRxPool(pipe);
        (void)StartPipeWorker(pipe, UdeWorkerCtrlRx);
    }
    if (ControlOut != UDE_NO_CHANNEL) {
        InitPool(&pipe->CtrlTxPool);
        InitializeListHead(&pipe->CommandList);
        KeInitializeSpinLock(&pipe->CommandLock);
        UdeInitPipeWorker(pipe, UdeWorkerCtrlOut);
        (void)AllocateCtrlTxPool(pipe);
        (void)StartPipeWorker(pipe, UdeWorkerCtrlOut);
    }
    if (DataIn != UDE_NO_CHANNEL) {
        InitPool(&pipe->DataRxPool);
        UdeInitPipeWorker(pipe, UdeWorkerDataRxPost);
        (void)AllocateDataRxPool(pipe);
        (void)StartPipeWorker(pipe, UdeWorkerDataRxPost);
        KeInitializeSpinLock(&pipe->CopyLock);
        InitializeListHead(&pipe->CopyReadyList);
        InitializeListHead(&pipe->CopyFreeList);
        pipe->CopyFreeCount = 0;
        UdeInitPipeWorker(pipe, UdeWorkerBulkIn);
        (void)AllocateBulkCopyPool(pipe);
        (void)StartPipeWorker(pipe, UdeWorkerBulkIn);
    }
    if (DataOut != UDE_NO_CHANNEL) {
        InitPool(&pipe->DataTxPool);
        UdeInitPipeWorker(pipe, UdeWorkerDataOut);
        (void)AllocateDataTxPool(pipe);
        (void)StartPipeWorker(pipe, UdeWorkerDataOut);
    }
    return STATUS_SUCCESS;
}

NTSTATUS AllocateCtrlRxPool(PPIPE_CONTEXT Pipe) {
    Pipe->CtrlRxCount = kDefaultCount;
    return AllocateElementPool(Pipe, &Pipe->CtrlRxPool, kCtrlDataSize, &Pipe->CtrlRxCount,
                               &Pipe->CtrlRxBlock);
}

NTSTATUS AllocateCtrlTxPool(PPIPE_CONTEXT Pipe) {
    Pipe->CtrlTxCount = kDefaultCount;
    return AllocateElementPool(Pipe, &Pipe->CtrlTxPool, kCtrlDataSize, &Pipe->CtrlTxCount,
                               &Pipe->CtrlTxBlock);
}

NTSTATUS AllocateDataRxPool(PPIPE_CONTEXT Pipe) {
    Pipe->DataRxElementSize = kDataRxSize;
    if (UdeIsMbimPipe(Pipe)) {
        const ULONG wanted = Pipe->DeviceContext->NumberRxMhiBuffers;
        Pipe->DataRxCount = wanted > kMbimMaxBuffers ? kMbimMaxBuffers : wanted;
    } else {
        Pipe->DataRxCount = kDefaultCount;
    }
    return AllocateElementPool(Pipe, &Pipe->DataRxPool, Pipe->DataRxElementSize, &Pipe->DataRxCount,
                               &Pipe->DataRxBlock);
}

NTSTATUS AllocateDataTxPool(PPIPE_CONTEXT Pipe) {
    if (UdeIsMbimPipe(Pipe)) {
        const ULONG wanted = Pipe->DeviceContext->NumberTxMhiBuffers;
        Pipe->DataTxElementSize = Pipe->DeviceContext->NtbParameters.dwNtbOutMaxSize;
        Pipe->DataTxCount = wanted > kMbimMaxBuffers ? kMbimMaxBuffers : wanted;
    } else {
        Pipe->DataTxElementSize = kOtherTxSize;
        Pipe->DataTxCount = kDefaultCount;
    }
    return AllocateElementPool(Pipe, &Pipe->DataTxPool, Pipe->DataTxElementSize, &Pipe->DataTxCount,
                               &Pipe->DataTxBlock);
}

NTSTATUS AllocateBulkCopyPool(PPIPE_CONTEXT Pipe) {
    const ULONG count = UdeIsMbimPipe(Pipe) ? kMbimCopyNodes : kDefaultCount;
    const SIZE_T stride = (SIZE_T)Pipe->DataRxElementSize + UDE_COPY_NODE_HEADER;
    Pipe->CopyNodeCount = 0;
    Pipe->CopyNodeBlock = ExAllocatePoolWithTag(UdePoolType, stride * count, UDE_BULK_TAG);
    if (Pipe->CopyNodeBlock == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "no %u copy nodes", count);
        return STATUS_NO_MEMORY;
    }
    for (ULONG i = 0; i < count; i++) {
        PBULK_COPY_NODE node = (PBULK_COPY_NODE)((PUCHAR)Pipe->CopyNodeBlock + stride * i);
        RtlZeroMemory(node, UDE_COPY_NODE_HEADER);
        node->ReadOffset = 0;
        InsertTailList(&Pipe->CopyFreeList, &node->Link);
    }
    Pipe->CopyNodeCount = count;
    Pipe->CopyFreeCount = (LONG)count;
    return STATUS_SUCCESS;
}

VOID ResetPipeBuffers(PPIPE_CONTEXT Pipe) {
    if (Pipe->ControlInChannel != UDE_NO_CHANNEL && Pipe->CtrlRxPool.OutCount > 0) {
        ResetPool(&Pipe->CtrlRxPool);
    }
    if (Pipe->ControlOutChannel != UDE_NO_CHANNEL) {
        ResetPool(&Pipe->CtrlTxPool);
        // Every pending command is completed, or left to its cancel routine, which completes it.
        LIST_ENTRY failed;
        InitializeListHead(&failed);
        KeAcquireSpinLock(&Pipe->CommandLock, &Pipe->CommandOldIrql);
        PLIST_ENTRY entry = Pipe->CommandList.Flink;
        while (entry != &Pipe->CommandList) {
            PLIST_ENTRY next = entry->Flink;
            PENCAPSULATED_COMMAND_ENTRY command = CONTAINING_RECORD(entry, ENCAPSULATED_COMMAND_ENTRY, Link);
            NTSTATUS status = WdfRequestUnmarkCancelable(command->Request);
            if (status != STATUS_CANCELLED) {
                RemoveEntryList(entry);
                InsertTailList(&failed, entry);
            }
            entry = next;
        }
        KeReleaseSpinLock(&Pipe->CommandLock, Pipe->CommandOldIrql);
        while (!IsListEmpty(&failed)) {
            PENCAPSULATED_COMMAND_ENTRY command =
                CONTAINING_RECORD(RemoveHeadList(&failed), ENCAPSULATED_COMMAND_ENTRY, Link);
            WDFREQUEST request = command->Request;
            ExFreePoolWithTag(command, UDE_BULK_TAG);
            CompleteUrb(request, STATUS_UNSUCCESSFUL, 0);
        }
    }
    if (Pipe->DataInChannel != UDE_NO_CHANNEL) {
        // Not only while elements are out: the walker lowers this pool's out count as it takes them
        // back, and elements that found no free copy node wait on the completed list with a count of 0.
        ResetPool(&Pipe->DataRxPool);
        KeAcquireSpinLock(&Pipe->CopyLock, &Pipe->CopyOldIrql);
        while (!IsListEmpty(&Pipe->CopyReadyList)) {
            InsertTailList(&Pipe->CopyFreeList, RemoveHeadList(&Pipe->CopyReadyList));
            InterlockedIncrement(&Pipe->CopyFreeCount);
        }
        KeReleaseSpinLock(&Pipe->CopyLock, Pipe->CopyOldIrql);
    }
    if (Pipe->DataOutChannel != UDE_NO_CHANNEL && Pipe->DataTxPool.OutCount > 0) {
        ResetPool(&Pipe->DataTxPool);
    }
}

// Frees a record's memory. Below DISPATCH_LEVEL only.
static VOID FreeRetained(PUDE_RETAINED_POOLS Retained) {
    for (PVOID block : Retained->Contiguous) {
        if (block != NULL) {
            MmFreeContiguousMemory(block);
        }
    }
    if (Retained->CopyNodes != NULL) {
        ExFreePoolWithTag(Retained->CopyNodes, UDE_BULK_TAG);
    }
    while (!IsListEmpty(&Retained->Transfers)) {
        ExFreePoolWithTag(
            CONTAINING_RECORD(RemoveHeadList(&Retained->Transfers), PIPE_TRANSFER_CONTEXT, Link),
            UDE_POOL_TAG);
    }
    ExFreePoolWithTag(Retained, UDE_POOL_TAG);
}

VOID UdeFreePipePools(PPIPE_CONTEXT Pipe) {
    PWDFDEVICE_CONTEXT context = Pipe->DeviceContext;
    PVOID contiguous[4] = {Pipe->CtrlRxBlock, Pipe->DataRxBlock, Pipe->DataTxBlock, Pipe->CtrlTxBlock};
    PVOID copyNodes = Pipe->CopyNodeBlock;
    Pipe->CtrlRxBlock = NULL;
    if (Pipe->DataInChannel != UDE_NO_CHANNEL) {
        // A bulk-IN queue-ready callback may still move received data into the nodes: it looks for them
        // under this lock.
        KIRQL poolIrql;
        KeAcquireSpinLock(&Pipe->DataRxPool.Lock, &poolIrql);
        Pipe->DataRxBlock = NULL;
        Pipe->CopyNodeBlock = NULL;
        KeReleaseSpinLock(&Pipe->DataRxPool.Lock, poolIrql);
    }
    Pipe->DataRxBlock = NULL;
    Pipe->DataTxBlock = NULL;
    Pipe->CopyNodeBlock = NULL;
    Pipe->CtrlTxBlock = NULL;

    PUDE_RETAINED_POOLS retained =
        (PUDE_RETAINED_POOLS)ExAllocatePoolWithTag(UdePoolType, sizeof(UDE_RETAINED_POOLS), UDE_POOL_TAG);
    if (retained != NULL) {
        RtlZeroMemory(retained, sizeof(*retained));
        retained->PipeIndex = (ULONG)(Pipe - context->Pipes);
        RtlCopyMemory(retained->Contiguous, contiguous, sizeof(contiguous));
        retained->CopyNodes = copyNodes;
        InitializeListHead(&retained->Transfers);
    }
    // A channel whose reset timed out may still own these buffers: the record waits for its late reset
    // callback, which takes the same lock to see the awaited marks.
    ULONG awaited = 0;
    KIRQL irql;
    KeAcquireSpinLock(&context->RetainedLock, &irql);
    for (ULONG kind = 0; kind < UdeKindCount; kind++) {
        if (Pipe->ResetAwaited[kind] != 0) {
            awaited |= 1u << kind;
        }
    }
    if (awaited != 0 && retained != NULL) {
        retained->AwaitedMask = awaited;
        while (!IsListEmpty(&Pipe->RetainedTransfers)) {
            InsertTailList(&retained->Transfers, RemoveHeadList(&Pipe->RetainedTransfers));
        }
        InsertTailList(&context->RetainedList, &retained->Link);
        context->RetainedCount++;
    }
    KeReleaseSpinLock(&context->RetainedLock, irql);
    if (awaited != 0 && retained != NULL) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_UDE,
                    "pipe %u: buffers kept until its channels are reset (0x%x)", retained->PipeIndex,
                    awaited);
        return;
    }
    if (awaited != 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_UDE, "pipe %p: no record to keep its buffers: freed", Pipe);
    }
    if (retained != NULL) {
        // Nothing awaited: the record only carries the blocks to their free, in the pools' order.
        while (!IsListEmpty(&Pipe->RetainedTransfers)) {
            InsertTailList(&retained->Transfers, RemoveHeadList(&Pipe->RetainedTransfers));
        }
        FreeRetained(retained);
        return;
    }
    // Control receive, data receive, data transmit, copy nodes, control transmit.
    for (ULONG i = 0; i < 3; i++) {
        if (contiguous[i] != NULL) {
            MmFreeContiguousMemory(contiguous[i]);
        }
    }
    if (copyNodes != NULL) {
        ExFreePoolWithTag(copyNodes, UDE_BULK_TAG);
    }
    if (contiguous[3] != NULL) {
        MmFreeContiguousMemory(contiguous[3]);
    }
    while (!IsListEmpty(&Pipe->RetainedTransfers)) {
        ExFreePoolWithTag(
            CONTAINING_RECORD(RemoveHeadList(&Pipe->RetainedTransfers), PIPE_TRANSFER_CONTEXT, Link),
            UDE_POOL_TAG);
    }
}

LONG UdeChannelResetSeen(PPIPE_CONTEXT Pipe, ULONG Kind) {
    PWDFDEVICE_CONTEXT context = Pipe->DeviceContext;
    const ULONG index = (ULONG)(Pipe - context->Pipes);
    LIST_ENTRY done;
    KIRQL irql;
    InitializeListHead(&done);
    KeAcquireSpinLock(&context->RetainedLock, &irql);
    const LONG previous = InterlockedExchange(&Pipe->ResetAwaited[Kind], 0);
    PLIST_ENTRY entry = context->RetainedList.Flink;
    while (entry != &context->RetainedList) {
        PLIST_ENTRY next = entry->Flink;
        PUDE_RETAINED_POOLS retained = CONTAINING_RECORD(entry, UDE_RETAINED_POOLS, Link);
        if (retained->PipeIndex == index) {
            retained->AwaitedMask &= ~(1u << Kind);
        }
        // A record freed late at DISPATCH_LEVEL stays listed with nothing awaited; it goes now.
        if (retained->AwaitedMask == 0 && irql < DISPATCH_LEVEL) {
            RemoveEntryList(entry);
            InsertTailList(&done, entry);
            context->RetainedCount--;
        }
        entry = next;
    }
    KeReleaseSpinLock(&context->RetainedLock, irql);
    while (!IsListEmpty(&done)) {
        FreeRetained(CONTAINING_RECORD(RemoveHeadList(&done), UDE_RETAINED_POOLS, Link));
    }
    return previous;
}

VOID UdeReleaseAllRetained(PWDFDEVICE_CONTEXT Context) {
    LIST_ENTRY done;
    KIRQL irql;
    InitializeListHead(&done);
    KeAcquireSpinLock(&Context->RetainedLock, &irql);
    while (!IsListEmpty(&Context->RetainedList)) {
        InsertTailList(&done, RemoveHeadList(&Context->RetainedList));
    }
    Context->RetainedCount = 0;
    KeReleaseSpinLock(&Context->RetainedLock, irql);
    while (!IsListEmpty(&done)) {
        FreeRetained(CONTAINING_RECORD(RemoveHeadList(&done), UDE_RETAINED_POOLS, Link));
    }
}
