// The five event queues and their worker threads. The interrupt DPC (any queue) and MhiPostStateEvent
// (queue 0) put elements; each queue's one worker takes them at PASSIVE_LEVEL and hands them to the
// state machine, the transfer completion or the command completion. Puts and gets hold the queue's
// spin lock; RunState is a shared word read and written atomically.
#include "mhi.h"

static ULONG MhiRunState(PMHI_EVENT_QUEUE Queue) {
    return MhiOsReadUlong(&Queue->RunState);
}
static VOID MhiSetRunState(PMHI_EVENT_QUEUE Queue, ULONG State) {
    MhiOsWriteUlong(&Queue->RunState, State);
}

// Returns 0 on success and 1 when memory runs out, with everything allocated so far freed again.
// The buffers of queues not yet reached must be NULL on entry, since the cleanup looks at all of
// them.
ULONG MhiInitEventQueues(PMHI_CONTROLLER Controller) {
    for (ULONG i = 0; i < MHI_EVENT_QUEUES; i++) {
        PMHI_EVENT_QUEUE queue = &Controller->EventQueues[i];
        queue->QueueIndex = i;
        queue->Controller = Controller;
        MhiOsInitEvent(&queue->WorkEvent);
        MhiSetRunState(queue, MHI_RUN_STOPPED);
        MhiOsInitSpinLock(&queue->Lock.Lock);
        // One slot stays empty to tell a full queue from an empty one, so queue 0 holds 127
        // elements and the others 1023.
        queue->Capacity = i == 0 ? 128 : 1024;
        queue->Buffer = (PMHI_RING_ELEMENT)MhiOsAllocatePool(queue->Capacity * sizeof(MHI_RING_ELEMENT));
        if (queue->Buffer == NULL) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "no memory for event queue %u", i);
            MhiFreeEventQueues(Controller);
            return 1;
        }
        queue->Start = queue->Buffer;
        MhiResetQueue(queue);
    }
    return 0;
}

// The workers must have ended first, because the buffers are freed without the queue lock. A
// second call finds NULL pointers and does nothing.
VOID MhiFreeEventQueues(PMHI_CONTROLLER Controller) {
    for (ULONG i = 0; i < MHI_EVENT_QUEUES; i++) {
        PMHI_EVENT_QUEUE queue = &Controller->EventQueues[i];
        if (queue->Buffer != NULL) {
            MhiOsFreePool(queue->Buffer);
            queue->Buffer = NULL;
            queue->Start = NULL;
        }
    }
}

// Returns FALSE when the element was not stored, and the caller then still has to deal with it.
// Storing does not signal WorkEvent, so waking the worker is up to the caller.
BOOLEAN MhiQueuePut(PMHI_EVENT_QUEUE Queue, const MHI_RING_ELEMENT* Element) {
    BOOLEAN stored = FALSE;
    MhiOsAcquireSpinLock(&Queue->Lock);
    // With capacity 128, WriteIndex 127 and ReadIndex 0, the next index (127 + 1) % 128 is 0 and
    // the queue counts as full.
    if (Queue->Buffer != NULL && (Queue->WriteIndex + 1) % Queue->Capacity != Queue->ReadIndex) {
        Queue->Buffer[Queue->WriteIndex] = *Element;
        Queue->WriteIndex = (Queue->WriteIndex + 1) % Queue->Capacity;
        stored = TRUE;
    }
    MhiOsReleaseSpinLock(&Queue->Lock);
    if (!stored) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ENGINE, "event queue %u full", Queue->QueueIndex);
    }
    return stored;
}

// Copies the element out under the lock, so its slot can be reused while the worker is still
// handling it.
BOOLEAN MhiQueueGet(PMHI_EVENT_QUEUE Queue, PMHI_RING_ELEMENT Element) {
    BOOLEAN taken = FALSE;
    MhiOsAcquireSpinLock(&Queue->Lock);
    if (Queue->Buffer != NULL && Queue->ReadIndex != Queue->WriteIndex) {
        *Element = Queue->Buffer[Queue->ReadIndex];
        Queue->ReadIndex = (Queue->ReadIndex + 1) % Queue->Capacity;
        taken = TRUE;
    }
    MhiOsReleaseSpinLock(&Queue->Lock);
    return taken;
}

// Drops whatever is still queued. An element a worker has already taken is its own copy and is not
// affected.
VOID MhiResetQueue(PMHI_EVENT_QUEUE Queue) {
    MhiOsAcquireSpinLock(&Queue->Lock);
    Queue->WriteIndex = 0;
    Queue->ReadIndex = 0;
    MhiOsReleaseSpinLock(&Queue->Lock);
}

VOID MhiResetQueues(PMHI_CONTROLLER Controller) {
    for (ULONG i = 0; i < MHI_EVENT_QUEUES; i++) {
        MhiResetQueue(&Controller->EventQueues[i]);
    }
}

VOID MhiPauseQueues(PMHI_CONTROLLER Controller, ULONG Index) {
    for (ULONG i = 0; i < MHI_EVENT_QUEUES; i++) {
        if (Index == MHI_ALL_QUEUES || Index == i) {
            PMHI_EVENT_QUEUE queue = &Controller->EventQueues[i];
            // A stop request is never overridden by a pause.
            ULONG expected = MhiRunState(queue);
            while (expected != MHI_RUN_STOP_REQUESTED && expected != MHI_RUN_STOPPED) {
                ULONG seen = MhiOsCompareExchangeUlong(&queue->RunState, MHI_RUN_PAUSED, expected);
                if (seen == expected) {
                    break;
                }
                expected = seen;
            }
        }
    }
}

// Returns NULL when the caller is not one of the workers. The wait functions below use it to avoid
// waiting for their own thread.
PMHI_EVENT_QUEUE MhiCurrentWorkerQueue(PMHI_CONTROLLER Controller) {
    PKTHREAD current = KeGetCurrentThread();
    for (ULONG i = 0; i < MHI_EVENT_QUEUES; i++) {
        if (Controller->EventQueues[i].Thread != NULL && Controller->EventQueues[i].Thread == current) {
            return &Controller->EventQueues[i];
        }
    }
    return NULL;
}

static BOOLEAN MhiWaitStateQueue(PMHI_CONTROLLER Controller, PMHI_EVENT_QUEUE Queue, ULONG TimeoutMs);

BOOLEAN MhiWaitStateEventsHandled(PMHI_CONTROLLER Controller, ULONG TimeoutMs, PBOOLEAN Reinitialized) {
    PMHI_EVENT_QUEUE queue = &Controller->EventQueues[MHI_QUEUE_STATE];
    *Reinitialized = FALSE;
    if (MhiCurrentWorkerQueue(Controller) == queue) {
        return TRUE;
    }
    // One in progress now, or one begun before the wait ends.
    BOOLEAN inProgress = MhiOsReadLong(&Controller->Reinitializing) != 0;
    ULONG64 begun = MhiOsReadUlong64(&Controller->Statistics.Reinitializations);
    BOOLEAN handled = MhiWaitStateQueue(Controller, queue, TimeoutMs);
    *Reinitialized = inProgress || MhiOsReadUlong64(&Controller->Statistics.Reinitializations) != begun;
    return handled;
}

static BOOLEAN MhiWaitStateQueue(PMHI_CONTROLLER Controller, PMHI_EVENT_QUEUE Queue, ULONG TimeoutMs) {
    // Bounded by time, not by a number of polls: a delay comes back late while the processor serves
    // others. A re-initialisation in progress (a recovery from a system error on the state worker) may
    // take up to its own bounds: 20 s for the module's RESET and 2 s for its READY.
    ULONG64 frequency = 0;
    ULONG64 start = MhiOsQueryPerformanceCounter(&frequency);
    ULONG64 limit = frequency * TimeoutMs / 1000;
    ULONG64 recoveryLimit = frequency * MHI_REINIT_WAIT_MS / 1000;
    for (;;) {
        MhiOsAcquireSpinLock(&Queue->Lock);
        BOOLEAN empty = Queue->Buffer == NULL || Queue->ReadIndex == Queue->WriteIndex;
        MhiOsReleaseSpinLock(&Queue->Lock);
        ULONG state = MhiRunState(Queue);
        if (empty && MhiOsReadUlong(&Queue->InElement) == 0) {
            return TRUE;
        }
        // A stopping worker handles nothing more. A paused one goes on when the re-initialisation that
        // paused it ends; paused with none in progress, nobody lets it go on.
        BOOLEAN reinitializing = MhiOsReadLong(&Controller->Reinitializing) != 0;
        if (state == MHI_RUN_STOP_REQUESTED ||
            (state == MHI_RUN_PAUSED && !reinitializing && MhiRunState(Queue) == MHI_RUN_PAUSED)) {
            return FALSE;
        }
        ULONG64 elapsed = MhiOsQueryPerformanceCounter(NULL) - start;
        if (elapsed >= (reinitializing ? recoveryLimit : limit)) {
            return FALSE;
        }
        (void)MhiOsDelay(TRUE, FALSE, 1);
    }
}

// Lets the completions posted before a channel reset reach the client first. Returns FALSE on
// timeout or when the worker is paused or stopping. Channels that are not hardware channels are
// not waited for.
BOOLEAN MhiWaitChannelEventsHandled(PMHI_CONTROLLER Controller, ULONG Channel, ULONG TimeoutMs) {
    if (!MhiChannelHardware(Channel)) {
        return TRUE;
    }
    ULONG ring = MhiChannelEventRing(Channel);
    PMHI_EVENT_QUEUE queue = &Controller->EventQueues[1 + ring];
    if (MhiCurrentWorkerQueue(Controller) == queue) {
        return TRUE;
    }
    // What the module posted before it got to the reset may still sit in the event ring.
    (void)MhiServiceEventRing(Controller, ring);
    BOOLEAN traced = FALSE;
    for (ULONG waited = 0;; waited++) {
        MhiOsAcquireSpinLock(&queue->Lock);
        BOOLEAN empty = queue->Buffer == NULL || queue->ReadIndex == queue->WriteIndex;
        MhiOsReleaseSpinLock(&queue->Lock);
        // A stalled ring still holds events that did not fit into the queue, so an empty queue
        // alone does not prove that all were handed back.
        if (empty && MhiOsReadUlong(&queue->InElement) == 0 &&
            MhiOsReadUchar(&Controller->EventRingStalled[ring]) == 0) {
            return TRUE;
        }
        ULONG state = MhiRunState(queue);
        // Each pass sleeps about 1 ms, so waited approximates milliseconds. A timeout of 0 still
        // makes one full check.
        if (state == MHI_RUN_PAUSED || state == MHI_RUN_STOP_REQUESTED || waited >= TimeoutMs) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ENGINE,
                        "channel %u: completions not all handed back before its reset (worker state %u)",
                        Channel, state);
            return FALSE;
        }
        if (!traced) {
            TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENGINE,
                        "channel %u: reset waits for the completions before it", Channel);
            traced = TRUE;
        }
        (void)MhiOsDelay(TRUE, FALSE, 1);
    }
}

VOID MhiWorkerThread(PMHI_CONTROLLER Controller, PMHI_EVENT_QUEUE Queue) {
    if (Controller == NULL || Queue == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "worker started without a controller");
        return;
    }
    for (;;) {
        if (MhiOsWaitSilent(&Queue->WorkEvent, MHI_WAIT_INFINITE) != MHI_STATUS_SUCCESS) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "worker %u: wait failed", Queue->QueueIndex);
        }
        MhiOsClearEvent(&Queue->WorkEvent);
        ULONG state = MhiRunState(Queue);
        if (state == MHI_RUN_STOP_REQUESTED) {
            break;
        }
        if (state != MHI_RUN_PAUSED) {
            // Only a still-running worker becomes busy: a concurrent pause or stop request wins.
            MhiOsWriteUlong(&Queue->InElement, 1);
            if (MhiOsCompareExchangeUlong(&Queue->RunState, MHI_RUN_BUSY, state) == state) {
                if (Queue->QueueIndex == MHI_QUEUE_STATE) {
                    MhiProcessStateEvents(Controller, Queue);
                } else if (Queue->QueueIndex < MHI_EVENT_QUEUES) {
                    MhiProcessCompletionEvents(Controller, Queue);
                } else {
                    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "worker of unknown queue %u",
                                Queue->QueueIndex);
                }
            }
            MhiOsWriteUlong(&Queue->InElement, 0);
        }
        state = MhiRunState(Queue);
        if (state == MHI_RUN_STOP_REQUESTED) {
            break;
        }
        if (state == MHI_RUN_BUSY) {
            (void)MhiOsCompareExchangeUlong(&Queue->RunState, MHI_RUN_IDLE, MHI_RUN_BUSY);
        }
        // A ring walk that stopped on a full queue resumes once a worker has drained it.
        for (ULONG ring = 0; ring < MHI_EVENT_RINGS; ring++) {
            if (MhiOsReadUchar(&Controller->EventRingStalled[ring]) != 0) {
                MhiOsWriteUchar(&Controller->EventRingStalled[ring], 0);
                (void)MhiServiceEventRing(Controller, ring);
            }
        }
        // Elements that arrived while this worker was paused or busy are taken at once.
        if (MhiRunState(Queue) != MHI_RUN_PAUSED) {
            BOOLEAN more;
            MhiOsAcquireSpinLock(&Queue->Lock);
            more = Queue->ReadIndex != Queue->WriteIndex;
            MhiOsReleaseSpinLock(&Queue->Lock);
            if (more) {
                MhiOsSetEvent(&Queue->WorkEvent);
            }
        }
    }
    MhiSetRunState(Queue, MHI_RUN_STOPPED);
    MhiOsWriteUchar(&Queue->Exited, 1);
    MhiOsExitThread();
}

#define MHI_DEFINE_WORKER_START(n)                                \
    static VOID MhiWorkerStart##n(PVOID Context) {                \
        PMHI_CONTROLLER controller = (PMHI_CONTROLLER)Context;    \
        MhiWorkerThread(controller, &controller->EventQueues[n]); \
    }
MHI_DEFINE_WORKER_START(0)
MHI_DEFINE_WORKER_START(1)
MHI_DEFINE_WORKER_START(2)
MHI_DEFINE_WORKER_START(3)
MHI_DEFINE_WORKER_START(4)

static MHI_OS_THREAD_START* const MhiWorkerStarts[MHI_EVENT_QUEUES] = {
    MhiWorkerStart0, MhiWorkerStart1, MhiWorkerStart2, MhiWorkerStart3, MhiWorkerStart4};

// Returns 1 at the first thread that cannot be created. Workers started before it keep running,
// and MhiStopWorkers finds them by their ThreadHandle.
ULONG MhiStartWorkers(PMHI_CONTROLLER Controller) {
    for (ULONG i = 0; i < MHI_EVENT_QUEUES; i++) {
        PMHI_EVENT_QUEUE queue = &Controller->EventQueues[i];
        MHI_OS_THREAD thread = {};
        // Reset before the thread exists, because a new worker could end and set it to 1 before
        // the create call returns.
        MhiOsWriteUchar(&queue->Exited, 0);
        if (MhiOsCreateThread(MhiWorkerStarts[i], Controller, &thread) != 0) {
            MhiOsWriteUchar(&queue->Exited, 1);
            return 1;
        }
        queue->ThreadHandle = thread.Handle;
        queue->Thread = thread.Object;
    }
    return 0;
}

// All workers are asked to stop before the first wait, so they wind down side by side. It must not
// run on a worker thread, which would wait for its own end. Queues without a thread are skipped,
// so it also works after a partial start.
ULONG MhiStopWorkers(PMHI_CONTROLLER Controller) {
    for (ULONG i = 0; i < MHI_EVENT_QUEUES; i++) {
        PMHI_EVENT_QUEUE queue = &Controller->EventQueues[i];
        if (queue->ThreadHandle != NULL) {
            // The state is written before the signal, so the worker that wakes up finds the stop
            // request.
            MhiSetRunState(queue, MHI_RUN_STOP_REQUESTED);
            MhiOsSetEvent(&queue->WorkEvent);
        }
    }
    // Every started worker must have ended before its queue and the controller are freed: wait on the
    // thread objects themselves, tracing when it takes longer than 3 s.
    for (ULONG i = 0; i < MHI_EVENT_QUEUES; i++) {
        PMHI_EVENT_QUEUE queue = &Controller->EventQueues[i];
        if (queue->ThreadHandle == NULL) {
            continue;
        }
        if (queue->Thread != NULL) {
            if (MhiOsWaitSilent(queue->Thread, 3000) == MHI_STATUS_TIMEOUT) {
                TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ENGINE, "worker %u still running after 3 s", i);
                (void)MhiOsWaitSilent(queue->Thread, MHI_WAIT_INFINITE);
            }
            ObDereferenceObject(queue->Thread);
            queue->Thread = NULL;
        } else {
            // Without a thread object to wait on, the Exited flag that the worker sets last is
            // polled instead.
            while (MhiOsReadUchar(&queue->Exited) == 0) {
                (void)MhiOsDelay(FALSE, TRUE, 10);
            }
        }
        ZwClose(queue->ThreadHandle);
        queue->ThreadHandle = NULL;
    }
    return 0;
}

VOID MhiProcessCompletionEvents(PMHI_CONTROLLER Controller, PMHI_EVENT_QUEUE Queue) {
    MHI_RING_ELEMENT element;
    while (MhiRunState(Queue) == MHI_RUN_BUSY) {
        if (!MhiQueueGet(Queue, &element)) {
            return;
        }
        switch (MHI_ELEMENT_TYPE(&element)) {
            case MHI_ELEMENT_TRANSFER:
                MhiOnTransferEvent(Controller, Queue, &element);
                break;
            case MHI_ELEMENT_CMD_COMPLETION:
                MhiOnCommandComplete(Controller, &element);
                break;
            default:
                TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ENGINE,
                            "queue %u: element of type 0x%02X dropped", Queue->QueueIndex,
                            MHI_ELEMENT_TYPE(&element));
                break;
        }
    }
}
