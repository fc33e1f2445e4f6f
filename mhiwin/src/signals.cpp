// Control-signal channels 18 and 19: host line state to the module, the module's serial state back to
// the channel a message names. The bus driver owns both channels; clients see kind-1 completion records
// on their own channels. SendControlSignals runs on client threads at PASSIVE_LEVEL or APC_LEVEL; the two
// completion handlers on the queue-1 worker at PASSIVE_LEVEL. Indices, buffers and the slots' signal
// values are serialised by SignalLock (a kernel mutex, waited on for 50 ms at most); every client
// callback is made after it is released, with a record of its own.
#include "mhi.h"

// Carries a client's host line state to the module and hands the module's serial state to the
// client it is meant for. Each direction has an array of descriptors whose cookie is the
// descriptor's own address, so a completion leads back to its slot and to the message buffer that
// belongs to it. MhiOpenControlChannels has to set Ready before MhiSendControlSignals accepts
// anything; it also queues the first receives, and MhiControlRxIndication queues a receive again
// once it has handled it. The serial state stored by a receive is what a later transmit completion
// reports for that channel. The completion handlers work on the controller of the first device in
// the table.
static PMHI_CONTROLLER MhiSignalController() {
    PMHI_DEVICE device = MhiDeviceTable.Devices[0];
    return device != NULL ? &device->Controller : NULL;
}

// The descriptor's index in Array, or MHI_CONTROL_SIGNAL_SLOTS when the pointer is not one of them.
static ULONG MhiSignalIndex(const MHI_TRANSFER_DESCRIPTOR* Array, const VOID* Cookie) {
    // The addresses are compared as integers, so a pointer from outside the array can be tested
    // too; NULL lies below the base and is refused. With descriptors of S bytes, base + 2S gives
    // index 2, while base + 2S + 1 leaves a remainder of 1 and is refused.
    ULONG_PTR base = (ULONG_PTR)Array;
    ULONG_PTR pointer = (ULONG_PTR)Cookie;
    if (pointer < base || pointer >= base + sizeof(MHI_TRANSFER_DESCRIPTOR) * MHI_CONTROL_SIGNAL_SLOTS ||
        (pointer - base) % sizeof(MHI_TRANSFER_DESCRIPTOR) != 0) {
        return MHI_CONTROL_SIGNAL_SLOTS;
    }
    return (ULONG)((pointer - base) / sizeof(MHI_TRANSFER_DESCRIPTOR));
}

// Registered for both channels. It leaves the ring indices alone: they go back to zero in
// MhiOpenControlChannels, on a first opening or when that finds the receive ring empty.
static VOID MhiControlChannelReset(PVOID Context) {
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_ENGINE, "control-signal channel reset (%p)", Context);
}

// Snapshot of a client channel's completion callback and context, taken under its channel lock.
static BOOLEAN MhiSignalTarget(PMHI_CONTROLLER Controller, ULONG Channel, MHI_COMPLETION_CALLBACK* Callback,
                               PVOID* Context) {
    PMHI_CHANNEL_SLOT slot = &Controller->ChannelSlots[Channel];
    BOOLEAN open;
    *Callback = NULL;
    *Context = NULL;
    if (!MhiChannelValid(Channel)) {
        return FALSE;
    }
    // The open flag, callback and context are read in one hold of the lock, so that the caller
    // does not pair one client's callback with another's context. Callers hold SignalLock at this
    // point, so the order is SignalLock first, then a channel lock.
    MhiOsAcquireSpinLock(&Controller->ChannelLocks[Channel]);
    open = Controller->ChannelOpen[Channel] != 0;
    if (open) {
        *Callback = slot->CompletionCallback;
        *Context = slot->CompletionContext;
    }
    MhiOsReleaseSpinLock(&Controller->ChannelLocks[Channel]);
    // An open channel without a callback also gives FALSE, although its context has been copied
    // out by then.
    return open && *Callback != NULL;
}

// The block outlives a failed opening: the next attempt finds it here and allocates nothing.
static BOOLEAN MhiAllocateSignalBuffers(PMHI_CONTROLLER Controller) {
    PMHI_DEVICE device = MhiDeviceOf(Controller);
    PHYSICAL_ADDRESS lowest;
    PHYSICAL_ADDRESS highest;
    PHYSICAL_ADDRESS boundary;
    // One block serves both directions: the first half holds the transmit messages, the second
    // half the receive messages. Receive slot i therefore uses message MHI_CONTROL_SIGNAL_SLOTS +
    // i.
    SIZE_T bytes = sizeof(MHI_CONTROL_SIGNAL_MESSAGE) * 2 * MHI_CONTROL_SIGNAL_SLOTS;

    if (Controller->Signals.Buffers != NULL) {
        return TRUE;
    }
    lowest.QuadPart = (LONGLONG)device->DataWindowBase;
    // The highest acceptable address is inclusive, hence the - 1: a window at 0x1000 of size
    // 0x1000 ends at 0x1FFF.
    highest.QuadPart = (LONGLONG)(device->DataWindowBase + device->DataWindowSize - 1);
    // Zero means that the block may cross any physical boundary.
    boundary.QuadPart = 0;
    PVOID buffers = MmAllocateContiguousMemorySpecifyCache(bytes, lowest, highest, boundary, MmNonCached);
    if (buffers == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE,
                    "control signals: no contiguous memory in the window");
        return FALSE;
    }
    // The allocator does not clear the memory, and the module is given its address.
    RtlZeroMemory(buffers, bytes);
    Controller->Signals.Buffers = (PMHI_CONTROL_SIGNAL_MESSAGE)buffers;
    Controller->Signals.BuffersPhysical = (ULONG64)MmGetPhysicalAddress(buffers).QuadPart;
    return TRUE;
}

// A second call does nothing, because the pointer is cleared. The descriptors still carry physical
// addresses inside the block, so no transfer may be outstanding when it is freed.
VOID MhiFreeControlSignals(PMHI_CONTROLLER Controller) {
    if (Controller->Signals.Buffers != NULL) {
        MmFreeContiguousMemory(Controller->Signals.Buffers);
        Controller->Signals.Buffers = NULL;
        Controller->Signals.BuffersPhysical = 0;
    }
}

// Fills in what stays the same for a slot over its whole life; later code changes only the cookie
// and, for transmits, the client's channel. It runs when the channels are first opened and needs
// BuffersPhysical to be set. With 256 slots, for example, receive 3 would point at message 259.
static VOID MhiBuildSignalDescriptors(PMHI_CONTROLLER Controller) {
    MHI_CONTROL_SIGNALS* signals = &Controller->Signals;
    for (ULONG i = 0; i < MHI_CONTROL_SIGNAL_SLOTS; i++) {
        PMHI_TRANSFER_DESCRIPTOR tx = &signals->Transmit[i];
        PMHI_TRANSFER_DESCRIPTOR rx = &signals->Receive[i];
        RtlZeroMemory(tx, sizeof(*tx));
        RtlZeroMemory(rx, sizeof(*rx));
        tx->Channel = &Controller->ChannelSlots[MHI_CH_CONTROL_SIGNAL_OUT];
        tx->BufferAddress = signals->BuffersPhysical + (ULONG64)i * sizeof(MHI_CONTROL_SIGNAL_MESSAGE);
        tx->Length = sizeof(MHI_CONTROL_SIGNAL_MESSAGE);
        tx->Flags = MHI_TRANSFER_FLAG_NOTIFY;
        rx->Channel = &Controller->ChannelSlots[MHI_CH_CONTROL_SIGNAL_IN];
        rx->BufferAddress = signals->BuffersPhysical +
                            (ULONG64)(MHI_CONTROL_SIGNAL_SLOTS + i) * sizeof(MHI_CONTROL_SIGNAL_MESSAGE);
        rx->Length = sizeof(MHI_CONTROL_SIGNAL_MESSAGE);
        rx->Flags = MHI_TRANSFER_FLAG_NOTIFY;
    }
}

// Returns 0 on success and 1 on failure. It is called for each AMSS report, so it has two ways in:
// without Ready it allocates, opens both channels and builds the descriptors; with Ready it keeps
// all that and only queues the receives again, provided the ring is empty.
ULONG MhiOpenControlChannels(PMHI_CONTROLLER Controller) {
    MHI_CONTROL_SIGNALS* signals = &Controller->Signals;
    PMHI_DEVICE_ENTRY entry = (PMHI_DEVICE_ENTRY)MhiDeviceOf(Controller);
    MHI_CHANNEL_HANDLE out = NULL;
    MHI_CHANNEL_HANDLE in = NULL;
    MHI_STATUS status;

    BOOLEAN opened = FALSE;
    if (MhiOsReadUchar(&signals->Ready) == 0) {
        if (!MhiAllocateSignalBuffers(Controller)) {
            return 1;
        }
        status = MhiOpenChannel(&out, MHI_CH_CONTROL_SIGNAL_OUT, entry, MhiControlTxComplete, NULL,
                                MhiControlChannelReset, NULL);
        if (status != MHI_STATUS_SUCCESS) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "channel 18 not opened: %u", status);
            return 1;
        }
        status = MhiOpenChannel(&in, MHI_CH_CONTROL_SIGNAL_IN, entry, MhiControlRxIndication, NULL,
                                MhiControlChannelReset, NULL);
        if (status != MHI_STATUS_SUCCESS) {
            // Channel 18 is closed again so that the next AMSS report can open both.
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "channel 19 not opened: %u", status);
            (void)MhiCloseChannel(out);
            return 1;
        }
        MhiBuildSignalDescriptors(Controller);
        opened = TRUE;
    } else {
        // The receives queued before are gone only when the ring was reset (re-initialisation). While
        // the ring still holds them, queueing the descriptors again would lend them twice.
        PMHI_HOST_CONTEXT host = &Controller->HostContexts[MHI_CH_CONTROL_SIGNAL_IN];
        MhiOsAcquireSpinLock(&Controller->ChannelLocks[MHI_CH_CONTROL_SIGNAL_IN]);
        // Equal read and write pointers mean that the ring holds nothing. Both are read under the
        // channel lock so that they belong to the same moment.
        BOOLEAN empty = MhiHostRp(host) == MhiHostWp(host);
        MhiOsReleaseSpinLock(&Controller->ChannelLocks[MHI_CH_CONTROL_SIGNAL_IN]);
        if (!empty) {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_ENGINE,
                        "control signals: receives still outstanding, none added");
            return 0;
        }
    }

    if (MhiOsWait(&Controller->SignalLock, MHI_WAIT_INFINITE) != MHI_STATUS_SUCCESS) {
        return 1;
    }
    // All four indices restart at zero before the first receive is queued, because the completion
    // handlers compare the slot they are given with TransmitDone or ReceiveDone.
    signals->TransmitPost = 0;
    signals->TransmitDone = 0;
    signals->ReceiveDone = 0;
    signals->ReceivePost = 0;
    for (ULONG i = 0; i < MHI_CONTROL_SIGNAL_SLOTS; i++) {
        signals->Transmit[i].Cookie = NULL;
    }
    RtlZeroMemory(signals->Buffers, sizeof(MHI_CONTROL_SIGNAL_MESSAGE) * 2 * MHI_CONTROL_SIGNAL_SLOTS);
    MhiOsReleaseMutex(&Controller->SignalLock);

    for (ULONG i = 0; i < MHI_CONTROL_SIGNAL_RECEIVES; i++) {
        PMHI_TRANSFER_DESCRIPTOR rx = &signals->Receive[i];
        // The cookie comes back in the completion record, where MhiSignalIndex turns it into the
        // slot number again.
        rx->Cookie = rx;
        status = MhiQueueTransfer(rx);
        if (status != MHI_STATUS_SUCCESS) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "control-signal receive %u not queued: %u", i,
                        status);
            // Channels opened by this call are closed again, so that the next mission-mode report
            // (after the recovery that the error state leads to) opens both anew; left open, that
            // report would find them taken and the control signals would stay off for good.
            if (opened) {
                (void)MhiCloseChannel(&Controller->ChannelSlots[MHI_CH_CONTROL_SIGNAL_OUT]);
                (void)MhiCloseChannel(&Controller->ChannelSlots[MHI_CH_CONTROL_SIGNAL_IN]);
            }
            return 1;
        }
        // The lock is taken per receive and only after queueing, so it is not held across
        // MhiQueueTransfer here. A receive may thus complete before its ReceivePost step is made.
        if (MhiOsWait(&Controller->SignalLock, MHI_WAIT_INFINITE) == MHI_STATUS_SUCCESS) {
            signals->ReceivePost = (signals->ReceivePost + 1) % MHI_CONTROL_SIGNAL_SLOTS;
            MhiOsReleaseMutex(&Controller->SignalLock);
        }
    }
    // Written last on a first opening: until then senders get MHI_STATUS_NOT_READY and cannot
    // touch descriptors or indices that are still being set up.
    MhiOsWriteUchar(&signals->Ready, 1);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_ENGINE, "control-signal channels ready, %u receives",
                MHI_CONTROL_SIGNAL_RECEIVES);
    return 0;
}

// Takes the next transmit slot, fills its message and queues it, all in one hold of SignalLock.
// Success means that the message is queued, not that the module has it; the client hears of that
// through MhiControlTxComplete.
MHI_STATUS MhiSendControlSignals(MHI_CHANNEL_HANDLE Channel, ULONG Value) {
    PMHI_CHANNEL_SLOT slot = Channel;
    PMHI_CONTROLLER controller;
    MHI_CONTROL_SIGNALS* signals;
    MHI_STATUS status;

    if (slot == NULL || slot->Controller == NULL || !MhiChannelValid(slot->Channel)) {
        return MHI_STATUS_ERROR;
    }
    controller = slot->Controller;
    signals = &controller->Signals;
    if (MhiOsReadUchar(&signals->Ready) == 0) {
        return MHI_STATUS_NOT_READY;
    }
    if (MhiOsWait(&controller->SignalLock, MHI_CONTROL_SIGNAL_WAIT_MS) != MHI_STATUS_SUCCESS) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_IO, "control signals: lock not obtained");
        return MHI_STATUS_ERROR;
    }
    ULONG p = signals->TransmitPost;
    // One slot stays unused so that a full ring differs from an empty one, where both indices are
    // equal. In a ring of 256, post 255 and done 0 is full, since (255 + 1) % 256 is 0.
    if ((p + 1) % MHI_CONTROL_SIGNAL_SLOTS == signals->TransmitDone) {
        MhiOsReleaseMutex(&controller->SignalLock);
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_IO, "control signals: 255 messages outstanding");
        return MHI_STATUS_ERROR;
    }
    signals->TransmitPost = (p + 1) % MHI_CONTROL_SIGNAL_SLOTS;
    PMHI_TRANSFER_DESCRIPTOR tx = &signals->Transmit[p];
    tx->Cookie = tx;
    // The completion handler learns from this field which client to tell; it does not read the
    // channel back from the message.
    tx->SignalChannel = slot->Channel;
    PMHI_CONTROL_SIGNAL_MESSAGE message = &signals->Buffers[p];
    message->Preamble = MHI_CONTROL_SIGNAL_PREAMBLE;
    message->MessageId = MHI_CTRL_MSG_HOST_STATE;
    message->TargetChannel = (UCHAR)(slot->Channel & 0xFF);
    message->PayloadSize = sizeof(ULONG);
    // Only the two lowest bits reach the module: a Value of 7 is sent as 3.
    message->Value = Value & 3;
    // Queued before the lock is released: a refused queue is still the newest slot and is given back.
    status = MhiQueueTransfer(tx);
    if (status != MHI_STATUS_SUCCESS) {
        // Putting the index back works only because the lock has been held since the slot was
        // taken; otherwise another sender could already own the slot after it.
        signals->TransmitPost = p;
        tx->Cookie = NULL;
        RtlZeroMemory(message, sizeof(*message));
    }
    MhiOsReleaseMutex(&controller->SignalLock);
    if (status != MHI_STATUS_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_IO, "host state for channel %u not queued: %u",
                    slot->Channel, status);
        return MHI_STATUS_ERROR;
    }
    return MHI_STATUS_SUCCESS;
}

// Frees the transmit slot and tells the client whose state was sent. The record is built under the
// lock and delivered after it.
VOID MhiControlTxComplete(PMHI_COMPLETION_RECORD Record) {
    PMHI_CONTROLLER controller = MhiSignalController();
    MHI_CONTROL_SIGNALS* signals;
    ULONG d;

    if (controller == NULL || Record == NULL) {
        return;
    }
    signals = &controller->Signals;
    d = MhiSignalIndex(signals->Transmit, Record->Cookie);
    if (d == MHI_CONTROL_SIGNAL_SLOTS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "channel 18 completion names no descriptor");
        return;
    }
    if (MhiOsWait(&controller->SignalLock, MHI_CONTROL_SIGNAL_WAIT_MS) != MHI_STATUS_SUCCESS) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ENGINE, "host-state completion %u dropped: lock busy", d);
        return;
    }
    if (d != signals->TransmitDone) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ENGINE, "host-state completion %u, expected %u", d,
                    signals->TransmitDone);
    }
    PMHI_TRANSFER_DESCRIPTOR tx = &signals->Transmit[d];
    // Copied out while the lock is held, because the slot can be taken by another sender as soon
    // as the lock is released.
    ULONG e = tx->SignalChannel;
    MHI_COMPLETION_RECORD record = {};
    MHI_COMPLETION_CALLBACK callback = NULL;
    PVOID context = NULL;
    BOOLEAN deliver = e < MHI_MAX_CHANNELS && MhiSignalTarget(controller, e, &callback, &context);
    if (e < MHI_MAX_CHANNELS) {
        PMHI_CHANNEL_SLOT target = &controller->ChannelSlots[e];
        record.Kind = MHI_COMPLETION_CONTROL_SIGNAL;
        record.Cookie = context;
        record.Status = MhiSlotRecordStatus(target);
        // This is the serial state last stored for the channel by MhiControlRxIndication, not the
        // host state that has just been sent.
        record.SignalValue = MhiSlotSignalValue(target);
    }
    // The cookie and message are cleared before TransmitDone moves on, since that step is what
    // makes room for MhiSendControlSignals to use a slot again.
    tx->Cookie = NULL;
    RtlZeroMemory(&signals->Buffers[d], sizeof(MHI_CONTROL_SIGNAL_MESSAGE));
    signals->TransmitDone = (signals->TransmitDone + 1) % MHI_CONTROL_SIGNAL_SLOTS;
    MhiOsReleaseMutex(&controller->SignalLock);

    // A slow callback made under SignalLock would use up the limited wait of other senders and of
    // the handlers, which then give up.
    if (deliver) {
        callback(&record);
    } else {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENGINE, "host state for channel %u: nobody to tell", e);
    }
}

// Copies the module's message, stores the state it carries for the named channel, tells that
// channel's client and then queues the same descriptor again.
VOID MhiControlRxIndication(PMHI_COMPLETION_RECORD Record) {
    PMHI_CONTROLLER controller = MhiSignalController();
    MHI_CONTROL_SIGNALS* signals;
    MHI_CONTROL_SIGNAL_MESSAGE message;
    ULONG d;

    if (controller == NULL || Record == NULL) {
        return;
    }
    signals = &controller->Signals;
    d = MhiSignalIndex(signals->Receive, Record->Cookie);
    if (d == MHI_CONTROL_SIGNAL_SLOTS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "channel 19 completion names no descriptor");
        return;
    }
    if (MhiOsWait(&controller->SignalLock, MHI_CONTROL_SIGNAL_WAIT_MS) != MHI_STATUS_SUCCESS) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ENGINE, "device-state message %u dropped: lock busy", d);
        return;
    }
    if (d != signals->ReceiveDone) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ENGINE, "device-state message %u, expected %u", d,
                    signals->ReceiveDone);
    }
    // The module wrote the buffer by DMA: read it once into a local copy.
    KeMemoryBarrierWithoutFence();
    // Later decisions use this copy, so a change to the shared buffer cannot alter the target
    // channel between the range check and its use as an index.
    RtlCopyMemory(&message, &signals->Buffers[MHI_CONTROL_SIGNAL_SLOTS + d], sizeof(message));
    KeMemoryBarrierWithoutFence();
    if (message.Preamble != MHI_CONTROL_SIGNAL_PREAMBLE || message.MessageId != MHI_CTRL_MSG_DEVICE_STATE ||
        message.PayloadSize != sizeof(ULONG)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ENGINE,
                    "device-state message %u malformed: preamble 0x%08X id 0x%02X size %u", d,
                    message.Preamble, message.MessageId, message.PayloadSize);
    }
    ULONG t = message.TargetChannel;
    ULONG value = message.Value;
    // Cleared before the descriptor is queued again, so that an old message is not left to be
    // taken for a new one.
    RtlZeroMemory(&signals->Buffers[MHI_CONTROL_SIGNAL_SLOTS + d], sizeof(MHI_CONTROL_SIGNAL_MESSAGE));
    signals->ReceiveDone = (signals->ReceiveDone + 1) % MHI_CONTROL_SIGNAL_SLOTS;

    // Channels 18 and 19 are the bus driver's own: their records never carry a client's signals.
    BOOLEAN client = t < MHI_MAX_CHANNELS && t != MHI_CH_CONTROL_SIGNAL_OUT && t != MHI_CH_CONTROL_SIGNAL_IN;
    MHI_COMPLETION_RECORD record = {};
    MHI_COMPLETION_CALLBACK callback = NULL;
    PVOID context = NULL;
    BOOLEAN deliver = FALSE;
    if (client) {
        PMHI_CHANNEL_SLOT target = &controller->ChannelSlots[t];
        deliver = MhiSignalTarget(controller, t, &callback, &context);
        // Stored even when no client is there to be told, so that the next transmit completion for
        // this channel can report it.
        MhiSlotSetSignalValue(target, value);
        record.Kind = MHI_COMPLETION_CONTROL_SIGNAL;
        record.Cookie = context;
        record.Status = MhiSlotRecordStatus(target);
        record.SignalValue = value;
        signals->ReceivePost = (signals->ReceivePost + 1) % MHI_CONTROL_SIGNAL_SLOTS;
    }
    MhiOsReleaseMutex(&controller->SignalLock);

    if (!client) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ENGINE, "device-state message for channel %u dropped", t);
    } else if (deliver) {
        callback(&record);
    } else {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_ENGINE,
                    "device state 0x%08X for channel %u: nobody to tell", value, t);
    }

    // The receive goes back to the module last, whether or not a client was told; by now the
    // message has been copied and its buffer cleared. Address, length and flags are still those
    // set by MhiBuildSignalDescriptors.
    PMHI_TRANSFER_DESCRIPTOR rx = &signals->Receive[d];
    rx->Cookie = rx;
    MHI_STATUS status = MhiQueueTransfer(rx);
    if (status != MHI_STATUS_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_ENGINE, "control-signal receive %u not queued again: %u", d,
                    status);
    }
}
