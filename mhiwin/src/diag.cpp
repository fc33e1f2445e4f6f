// Diagnostic IOCTLs (functions 0xA00 to 0xA1E, after the router's access check): interface retrieval,
// device, ring and counter state, event injection, M-state requests, idle policy, channel reset,
// doorbells and the module's reset. Requests arrive at PASSIVE_LEVEL on the FDO's default queue, one at a
// time. Each code takes buffers of exact sizes; a mismatch completes with success and no data. Answers
// to user-mode requesters carry no kernel virtual or host physical addresses. Controller fields and
// registers are read without locks, as snapshots; the idle codes hold IdleLock.
#include "mhi.h"

// A length of 0 means the code does not use that buffer, and the caller's size for it is then not
// checked. Any other length must match exactly.
typedef struct _MHI_DIAG_CODE {
    ULONG Code;
    ULONG InputLength;
    ULONG OutputLength;
} MHI_DIAG_CODE;

// A new code needs a row here and a case in MhiDiagRun; without the row it is refused before it
// gets there. The two interface codes are the exception, as MhiDiagnosticIoctlWorker answers them
// itself. Inputs are decimal text, so a length of 4 means up to four digits and not a ULONG.
static const MHI_DIAG_CODE MhiDiagCodes[] = {
    {IOCTL_MHI_GET_INTERFACE, 0, sizeof(MHI_CLIENT_INTERFACE)},
    {IOCTL_MHI_GET_INTERFACE_V2, 0, sizeof(MHI_CLIENT_INTERFACE_V2)},
    {IOCTL_MHI_NO_OPERATION, 0, 0},
    {IOCTL_MHI_WRITE_DOORBELL_PATTERN, 0, 0},
    {IOCTL_MHI_SOC_RESET, 0, 0},
    {IOCTL_MHI_GET_EXEC_ENV, 0, sizeof(ULONG)},
    {IOCTL_MHI_GET_DEVICE_INFO, 0, sizeof(MHI_DIAG_DEVICE_INFO)},
    {IOCTL_MHI_GET_COUNTERS, 0, MHI_DIAG_COUNTERS_BYTES},
    {IOCTL_MHI_GET_COMMAND_RING, 0, sizeof(MHI_DIAG_RING_STATE)},
    {IOCTL_MHI_GET_CHANNEL_RING, 4, sizeof(MHI_DIAG_CHANNEL_STATE)},
    {IOCTL_MHI_GET_EVENT_RING, 1, sizeof(MHI_DIAG_EVENT_RING_STATE)},
    {IOCTL_MHI_GET_DOORBELL_MODE_STATS, 0, 24},
    {IOCTL_MHI_GET_WORKER_STATES, 0, 8},
    {IOCTL_MHI_INJECT_SYS_ERR, 0, 0},
    {IOCTL_MHI_INJECT_READY, 0, 0},
    {IOCTL_MHI_SET_M3, 0, 0},
    {IOCTL_MHI_ALLOW_IDLE_EXCLUDE_D3COLD, 0, 0},
    {IOCTL_MHI_ALLOW_IDLE, 0, 0},
    {IOCTL_MHI_HOLD_POWER, 0, 0},
    {IOCTL_MHI_CLEAR_COUNTERS, 0, 0},
    {IOCTL_MHI_RESET_CHANNEL, 4, 0},
    {IOCTL_MHI_RING_CHANNEL_DOORBELL, 4, 0},
    {IOCTL_MHI_RING_EVENT_DOORBELL, 4, 0},
    {IOCTL_MHI_GET_DEVICE_STATE, 0, 20},
    {IOCTL_MHI_GET_PCI_CONFIG, 0, sizeof(MHI_DIAG_PCI_INFO)},
    {IOCTL_MHI_REQUEST_M0, 0, 0},
    {IOCTL_MHI_DEASSERT_DEVICE_WAKE, 0, 0},
    {IOCTL_MHI_GET_DEVICE_WAKE, 0, 20},
    {IOCTL_MHI_ASSERT_DEVICE_WAKE, 0, 0},
    {IOCTL_MHI_RESERVED_A1E, 0, MHI_DIAG_RESERVED_A1E_BYTES},
};

// No code takes more than four input bytes (see the copy in MhiDiagnosticIoctlWorker).
static constexpr ULONG MhiDiagMaxInput = 4;

// A linear search over a short table. NULL means the code is unknown, which the worker turns into
// STATUS_INVALID_PARAMETER.
static const MHI_DIAG_CODE* MhiFindDiagCode(ULONG Code) {
    for (ULONG i = 0; i < ARRAYSIZE(MhiDiagCodes); i++) {
        if (MhiDiagCodes[i].Code == Code) {
            return &MhiDiagCodes[i];
        }
    }
    return NULL;
}

// Copies bytes instead of storing through a USHORT pointer, so Offset need not be aligned.
static inline VOID MhiPut16(PVOID Output, ULONG Offset, USHORT Value) {
    RtlCopyMemory((PUCHAR)Output + Offset, &Value, sizeof(Value));
}

// A register read for a code that acts on the module: all ones is a lost link (state 255, clients told,
// children unplugged) and the request fails.
static BOOLEAN MhiDiagReadRegister(PMHI_CONTROLLER Controller, ULONG Offset, ULONG* Value) {
    *Value = MhiReadRegister(Controller, Offset);
    // The value is stored in either case, but a caller must not use it after FALSE: it is all ones
    // and not register content.
    if (*Value == MHI_LINK_DOWN_VALUE) {
        MhiReportLinkDown(Controller);
        return FALSE;
    }
    return TRUE;
}

// Returns the type of the element a ring pointer refers to, or 0 when the pointer lies outside the
// shared area.
static ULONG MhiDiagElementType(PMHI_CONTROLLER Controller, ULONG64 Pointer) {
    PMHI_RING_ELEMENT element =
        (PMHI_RING_ELEMENT)MhiSharedPhysToVirt(Controller, Pointer, sizeof(MHI_RING_ELEMENT));
    // The type is in bits 16 to 23 of the last dword: 0x00210000 gives 0x21.
    return element != NULL ? (MhiOsReadShared32(&element->Dword3) >> 16) & 0xFF : 0;
}

// Ring base, pointers, length and indices; the addresses only for kernel-mode requesters.
template <typename State>
static VOID MhiDiagFillRing(State* Out, ULONG64 Base, ULONG64 Read, ULONG64 Write, ULONG64 Length,
                            BOOLEAN Kernel) {
    // A template because the command, channel and event outputs are different structures with the
    // same field names.
    Out->RingLength = Length;
    // A pointer below the base gives index 0 instead of a huge wrapped number. With 16-byte
    // elements, base 0x1000 and read pointer 0x1040 give index 4.
    Out->ReadIndex = Read >= Base ? (ULONG)((Read - Base) / sizeof(MHI_RING_ELEMENT)) : 0;
    Out->WriteIndex = Write >= Base ? (ULONG)((Write - Base) / sizeof(MHI_RING_ELEMENT)) : 0;
    // For other requesters the three address fields are left alone and keep the zeros the worker
    // filled in.
    if (Kernel) {
        Out->RingBase = Base;
        Out->ReadPointer = Read;
        Out->WritePointer = Write;
    }
}

// Counter Index (0 to 33) of the statistics block in its reported order: the handler runs are those
// of READY through M3_FAST (RESET has no handler counter).
static ULONG64* MhiDiagCounter(PMHI_STATISTICS Statistics, ULONG Index) {
    // The block is read as an array of 64-bit values, so the order of its fields is part of the
    // reported format. Moving or inserting a field shifts what callers see.
    if (Index < 15) {
        return &((ULONG64*)Statistics)[Index];
    }
    if (Index < 21) {
        // Indices 15 to 20 map to HandlerRuns[1] to HandlerRuns[6]; entry 0, for RESET, is left
        // out.
        return &Statistics->HandlerRuns[Index - 14];
    }
    // Index 21 is ResumeIdleCalls itself and 33 is the twelfth counter after it, so those fields
    // must stay next to each other.
    return &(&Statistics->ResumeIdleCalls)[Index - 21];
}

// Takes a byte offset from offsetof, so one helper serves each 64-bit field of a shared context.
static ULONG64 MhiReadShared64At(const VOID* Base, SIZE_T Offset) {
    return MhiOsReadShared64((const UCHAR*)Base + Offset);
}

// Reads the PCI configuration through the bus interface of the modem function. A short read is
// STATUS_INVALID_PARAMETER; the capability walk stays inside the 256-byte space and visits each
// capability at most once.
static NTSTATUS MhiDiagReadPciConfig(PDEVICE_CONTEXT Context, MHI_DIAG_PCI_INFO* Out) {
    PBUS_INTERFACE_STANDARD bus = &Context->BusInterface;
    UCHAR header[64];
    UCHAR data[42];

    if (bus->GetBusData == NULL ||
        bus->GetBusData(bus->Context, PCI_WHICHSPACE_CONFIG, header, 0, sizeof(header)) != sizeof(header)) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(&Out->VendorId, &header[0], 2);
    RtlCopyMemory(&Out->DeviceId, &header[2], 2);
    USHORT statusRegister;
    RtlCopyMemory(&statusRegister, &header[6], 2);
    if ((statusRegister & 0x10) == 0) {
        return STATUS_SUCCESS;
    }
    ULONG type = header[14] & 0x7F;
    Out->DeviceType = type == 1 ? 1 : type == 2 ? 2 : 0;
    ULONG pointer = header[type == 2 ? 0x14 : 0x34];
    // At most 48 capabilities fit between the header and the end of the space.
    for (ULONG visited = 0; pointer != 0 && visited < 48; visited++) {
        pointer &= 0xFC;
        if (pointer < sizeof(header)) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_IO, "PCI capability pointer 0x%02X inside the header",
                        pointer);
            break;
        }
        UCHAR capability[2];
        if (bus->GetBusData(bus->Context, PCI_WHICHSPACE_CONFIG, capability, pointer, 2) != 2) {
            return STATUS_INVALID_PARAMETER;
        }
        switch (capability[0]) {
            case 0x01:
                if (pointer + 2 + 6 > 256 ||
                    bus->GetBusData(bus->Context, PCI_WHICHSPACE_CONFIG, data, pointer + 2, 6) != 6) {
                    return STATUS_INVALID_PARAMETER;
                }
                {
                    USHORT pmc;
                    USHORT pmcsr;
                    RtlCopyMemory(&pmc, &data[0], 2);
                    RtlCopyMemory(&pmcsr, &data[2], 2);
                    Out->PmcD3HotPme = (UCHAR)((pmc >> 14) & 1);
                    Out->PmcD3ColdPme = (UCHAR)((pmc >> 15) & 1);
                    Out->PowerState = (USHORT)(pmcsr & 3);
                    Out->PmeEnable = (USHORT)((pmcsr >> 8) & 1);
                }
                break;
            case 0x10:
                if (pointer + 2 + 42 > 256 ||
                    bus->GetBusData(bus->Context, PCI_WHICHSPACE_CONFIG, data, pointer + 2, 42) != 42) {
                    return STATUS_INVALID_PARAMETER;
                }
                {
                    USHORT express;
                    ULONG deviceCaps;
                    ULONG linkCaps;
                    USHORT linkStatus;
                    RtlCopyMemory(&express, &data[0], 2);
                    RtlCopyMemory(&deviceCaps, &data[2], 4);
                    RtlCopyMemory(&linkCaps, &data[10], 4);
                    RtlCopyMemory(&linkStatus, &data[16], 2);
                    Out->DeviceType = (USHORT)((express >> 4) & 0xF);
                    Out->InterruptMessage = (USHORT)((express >> 9) & 0x1F);
                    Out->L0sAcceptableLatency = (deviceCaps >> 6) & 7;
                    Out->L1AcceptableLatency = (deviceCaps >> 9) & 7;
                    Out->MaxLinkSpeed = linkCaps & 0xF;
                    Out->MaxLinkWidth = (linkCaps >> 4) & 0x3F;
                    Out->AspmSupport = (linkCaps >> 10) & 3;
                    Out->L0sExitLatency = (linkCaps >> 12) & 7;
                    Out->L1ExitLatency = (linkCaps >> 15) & 7;
                    Out->CurrentLinkSpeed = (USHORT)(linkStatus & 0xF);
                    Out->NegotiatedLinkWidth = (USHORT)((linkStatus >> 4) & 0x3F);
                }
                break;
            case 0x09:
                TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_IO, "PCI vendor capability at 0x%02X", pointer);
                break;
            default:
                break;
        }
        pointer = capability[1];
    }
    return STATUS_SUCCESS;
}

// Idle give-back (Enable) or take-back under IdleLock. The settings change is applied at PASSIVE_LEVEL
// by the idle work item, in the order asked.
static NTSTATUS MhiDiagIdle(PMHI_CONTROLLER Controller, BOOLEAN Enable, BOOLEAN ExcludeD3Cold) {
    // This is the answer when the controller is already in the state asked for.
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    MhiOsAcquireSpinLock(&Controller->IdleLock);
    // IdleAllowed keeps stop and resume calls paired. A second hold, or a second allow, changes
    // nothing and fails, so one allow undoes one hold.
    if (Enable && Controller->IdleAllowed == 0) {
        (void)MhiSetS0Idle(Controller, TRUE, ExcludeD3Cold, 1);
        MhiOsResumeIdle(Controller->WdfDevice, Controller);
        Controller->IdleAllowed = 1;
        status = STATUS_SUCCESS;
    } else if (!Enable && Controller->IdleAllowed == 1) {
        (void)MhiSetS0Idle(Controller, FALSE, TRUE, 1);
        // ExcludeD3Cold has no effect on a hold, where the settings call gets a fixed TRUE.
        MhiOsStopIdle(Controller->WdfDevice, FALSE, Controller);
        Controller->IdleAllowed = 0;
        status = STATUS_SUCCESS;
    }
    MhiOsReleaseSpinLock(&Controller->IdleLock);
    return status;
}

static VOID MhiDiagWriteDoorbell(PMHI_CONTROLLER Controller, PUCHAR Doorbells, ULONG Index, ULONG64 Value) {
    // A skipped write is only traced. As there is no return value, the request still completes
    // with success.
    if (Doorbells == NULL) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_IO, "doorbell %u: registers not programmed", Index);
        return;
    }
    UNREFERENCED_PARAMETER(Controller);
    // Doorbells are 8 bytes apart, so index 5 is at offset 40. The index is not checked here;
    // callers bound it before the call.
    WRITE_REGISTER_ULONG64((volatile ULONG64*)(Doorbells + 8 * (SIZE_T)Index), Value);
    MhiOsMemoryBarrier();
}

static NTSTATUS MhiDiagDeviceState(PMHI_CONTROLLER Controller, PVOID Output, BOOLEAN WithWake) {
    PMHI_DEVICE device = MhiDeviceOf(Controller);
    ULONG status;
    if (!MhiDiagReadRegister(Controller, MHI_REG_MHISTATUS, &status)) {
        return STATUS_UNSUCCESSFUL;
    }
    ULONG* out = (ULONG*)Output;
    out[0] = device->DeviceIndex;
    out[1] = device->DeviceId;
    out[2] = device->VendorId;
    out[3] = MHISTATUS_STATE(status);
    PUCHAR doorbells = MhiDoorbells(&Controller->ChannelDoorbells);
    if (WithWake && doorbells != NULL) {
        out[4] = READ_REGISTER_ULONG((volatile ULONG*)(doorbells + 8 * (SIZE_T)MHI_DEVICE_WAKE_DOORBELL));
    }
    return STATUS_SUCCESS;
}

// Runs one code whose buffers matched. Returns the completion status; *Information the bytes written.
static NTSTATUS MhiDiagRun(PDEVICE_CONTEXT Context, PMHI_CONTROLLER Controller, ULONG Code, PVOID Output,
                           const VOID* Input, ULONG InputLength, BOOLEAN Kernel) {
    PMHI_DEVICE device = MhiDeviceOf(Controller);
    PMHI_SHARED_AREA area = MhiSharedArea(Controller);
    ULONG value;

    switch (Code) {
        case IOCTL_MHI_NO_OPERATION:
            MhiInterfaceNoop(NULL);
            return STATUS_SUCCESS;
        case IOCTL_MHI_WRITE_DOORBELL_PATTERN:
            if (!MhiDiagReadRegister(Controller, MHI_REG_SOC_RESET, &value)) {
                return STATUS_UNSUCCESSFUL;
            }
            MhiDiagWriteDoorbell(Controller, MhiDoorbells(&Controller->ChannelDoorbells),
                                 MHI_PATTERN_DOORBELL, 0x00000000EDEDEDEDull);
            return STATUS_SUCCESS;
        case IOCTL_MHI_SOC_RESET:
            if (!MhiDiagReadRegister(Controller, MHI_REG_SOC_RESET, &value)) {
                return STATUS_UNSUCCESSFUL;
            }
            MhiWriteRegister(Controller, MHI_REG_SOC_RESET, value | 1);
            MhiOsMemoryBarrier();
            MhiSetState(Controller, MHI_STATE_RESET);
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_IO, "module reset requested");
            return STATUS_SUCCESS;
        case IOCTL_MHI_GET_EXEC_ENV:
            *(ULONG*)Output = (ULONG)MhiGetExecEnv(Controller);
            return STATUS_SUCCESS;
        case IOCTL_MHI_GET_DEVICE_INFO: {
            MHI_DIAG_DEVICE_INFO* out = (MHI_DIAG_DEVICE_INFO*)Output;
            out->DeviceId = device->DeviceId;
            out->MhiState = (USHORT)MhiGetState(Controller);
            out->ExecEnv = (USHORT)MhiGetExecEnv(Controller);
            out->BusyMask = MhiOsReadUlong64(&Controller->BusyMask);
            if (Kernel) {
                out->SharedAreaVirtual = Controller->SharedArea.AlignedVirtual;
                out->SharedAreaPhysical = Controller->SharedArea.AlignedPhysical;
                out->Mmio = (ULONG64)(ULONG_PTR)Controller->Mmio;
            }
            out->MhiVersion = MhiOsReadUlong(&device->MhiVersion);
            out->DataWindowBase = device->DataWindowBase;
            out->DataWindowSize = device->DataWindowSize;
            out->InactivityThresholdMs = device->InactivityThresholdMs;
            out->ChannelCount = Controller->ChannelCount;
            out->EventRings = MHI_EVENT_RINGS;
            return STATUS_SUCCESS;
        }
        case IOCTL_MHI_GET_COUNTERS: {
            ULONG64* out = (ULONG64*)Output;
            for (ULONG i = 1; i < MHI_DIAG_COUNTERS; i++) {
                out[i] = ReadULong64NoFence(MhiDiagCounter(&Controller->Statistics, i));
            }
            return STATUS_SUCCESS;
        }
        case IOCTL_MHI_GET_COMMAND_RING: {
            MHI_DIAG_RING_STATE* out = (MHI_DIAG_RING_STATE*)Output;
            PMHI_HOST_CONTEXT host = &Controller->HostContexts[MHI_COMMAND_CONTEXT_INDEX];
            // Under the command lock: a command being written fills the element at the write pointer.
            if (MhiOsWait(&Controller->CommandLock, MHI_WAIT_INFINITE) != MHI_STATUS_SUCCESS) {
                return STATUS_UNSUCCESSFUL;
            }
            ULONG64 rp = MhiHostRp(host);
            ULONG64 wp = MhiHostWp(host);
            MhiDiagFillRing(out, host->RingBase, rp, wp, host->RingLength, Kernel);
            out->ReadElementType = MhiDiagElementType(Controller, rp);
            out->WriteElementType = MhiDiagElementType(Controller, wp);
            MhiOsReleaseMutex(&Controller->CommandLock);
            return STATUS_SUCCESS;
        }
        case IOCTL_MHI_GET_CHANNEL_RING: {
            ULONG channel = MhiParseDecimal((const CHAR*)Input, InputLength);
            if (!MhiChannelValid(channel) || channel > MHI_CH_HW_AUX_IN) {
                return STATUS_INVALID_PARAMETER;
            }
            MHI_DIAG_CHANNEL_STATE* out = (MHI_DIAG_CHANNEL_STATE*)Output;
            PMHI_HOST_CONTEXT host = &Controller->HostContexts[channel];
            MhiDiagFillRing(out, host->RingBase, MhiHostRp(host), MhiHostWp(host), host->RingLength, Kernel);
            out->ChannelState = (USHORT)(MhiOsReadShared32(&area->ChannelContexts[channel].Config) & 0xFF);
            out->PendingCommand = (USHORT)Controller->PendingCommands[channel].Command;
            out->FreeElements = MhiRingFreeCount(host);
            const ULONG64* counters = (const ULONG64*)&Controller->Statistics.Channels[channel];
            ULONG64* target = (ULONG64*)&out->Counters;
            for (ULONG i = 0; i < sizeof(MHI_CHANNEL_STATS) / sizeof(ULONG64); i++) {
                target[i] = ReadULong64NoFence(&counters[i]);
            }
            return STATUS_SUCCESS;
        }
        case IOCTL_MHI_GET_EVENT_RING: {
            ULONG ring = MhiParseDecimal((const CHAR*)Input, InputLength);
            if (ring >= MHI_EVENT_RINGS) {
                return STATUS_INVALID_PARAMETER;
            }
            MHI_DIAG_EVENT_RING_STATE* out = (MHI_DIAG_EVENT_RING_STATE*)Output;
            const MHI_RING_CONTEXT* shared = &area->EventContexts[ring];
            MhiDiagFillRing(out, MhiReadShared64At(shared, offsetof(MHI_RING_CONTEXT, RingBase)),
                            MhiReadShared64At(shared, offsetof(MHI_RING_CONTEXT, ReadPointer)),
                            MhiReadShared64At(shared, offsetof(MHI_RING_CONTEXT, WritePointer)),
                            MhiReadShared64At(shared, offsetof(MHI_RING_CONTEXT, RingLength)), Kernel);
            out->InterruptModeration = device->EventRingIntMod[ring];
            out->Doorbells = ReadULong64NoFence(&Controller->Statistics.EventRingDoorbells[ring]);
            return STATUS_SUCCESS;
        }
        case IOCTL_MHI_GET_DOORBELL_MODE_STATS: {
            ULONG64 totals[2] = {ReadULong64NoFence(&Controller->Statistics.DbModeCompletions),
                                 ReadULong64NoFence(&Controller->Statistics.OobCompletions)};
            RtlCopyMemory(Output, totals, sizeof(totals));
            MhiOsAcquireSpinLock(&Controller->ChannelLocks[MHI_CH_HW_DATA_OUT]);
            ((PUCHAR)Output)[16] = Controller->DoorbellMode[MHI_CH_HW_DATA_OUT];
            MhiOsReleaseSpinLock(&Controller->ChannelLocks[MHI_CH_HW_DATA_OUT]);
            MhiOsAcquireSpinLock(&Controller->ChannelLocks[MHI_CH_HW_DATA_IN]);
            ((PUCHAR)Output)[17] = Controller->DoorbellMode[MHI_CH_HW_DATA_IN];
            MhiOsReleaseSpinLock(&Controller->ChannelLocks[MHI_CH_HW_DATA_IN]);
            return STATUS_SUCCESS;
        }
        case IOCTL_MHI_GET_WORKER_STATES:
            // Eight bytes carry the first four of the five queues.
            for (ULONG i = 0; i < 4; i++) {
                MhiPut16(Output, 2 * i, (USHORT)MhiOsReadUlong(&Controller->EventQueues[i].RunState));
            }
            return STATUS_SUCCESS;
        case IOCTL_MHI_INJECT_SYS_ERR:
            (void)MhiPostStateEvent(Controller, MHI_POST_STATE, 0, MHI_STATE_SYS_ERR);
            return STATUS_SUCCESS;
        case IOCTL_MHI_INJECT_READY:
            return MhiPostStateEvent(Controller, MHI_POST_STATE, 0, MHI_STATE_READY) ? STATUS_SUCCESS
                                                                                     : STATUS_UNSUCCESSFUL;
        case IOCTL_MHI_SET_M3:
            MhiCount(&Controller->Statistics.M3Requests);
            if (!MhiDiagReadRegister(Controller, MHI_REG_MHICTRL, &value)) {
                return STATUS_UNSUCCESSFUL;
            }
            MhiCount(&Controller->Statistics.M3Requests);
            MhiOsMemoryBarrier();
            MhiWriteRegister(Controller, MHI_REG_MHICTRL,
                             (value & ~MHICTRL_STATE_MASK) | ((ULONG)MHI_STATE_M3 << MHICTRL_STATE_SHIFT));
            MhiOsMemoryBarrier();
            MhiOsWriteLong(&Controller->RequestedMhiState, MHI_STATE_M3);
            return STATUS_SUCCESS;
        case IOCTL_MHI_ALLOW_IDLE_EXCLUDE_D3COLD:
            return MhiDiagIdle(Controller, TRUE, TRUE);
        case IOCTL_MHI_ALLOW_IDLE:
            return MhiDiagIdle(Controller, TRUE, FALSE);
        case IOCTL_MHI_HOLD_POWER:
            return MhiDiagIdle(Controller, FALSE, TRUE);
        case IOCTL_MHI_CLEAR_COUNTERS: {
            for (ULONG i = 0; i < MHI_DIAG_COUNTERS; i++) {
                WriteULong64NoFence(MhiDiagCounter(&Controller->Statistics, i), 0);
            }
            return STATUS_SUCCESS;
        }
        case IOCTL_MHI_RESET_CHANNEL: {
            ULONG channel = MhiParseDecimal((const CHAR*)Input, InputLength);
            if (channel >= MHI_MAX_CHANNELS) {
                return STATUS_INVALID_PARAMETER;
            }
            MHI_STATUS status = MhiSendCommand(Controller, MHI_CMD_RESET_CHAN, channel, -1);
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_IO, "RESET_CHAN %u: %u", channel, status);
            return status == MHI_STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
        }
        case IOCTL_MHI_RING_CHANNEL_DOORBELL: {
            ULONG channel = MhiParseDecimal((const CHAR*)Input, InputLength);
            if (channel >= MHI_MAX_CHANNELS) {
                return STATUS_INVALID_PARAMETER;
            }
            MhiOsMemoryBarrier();
            MhiDiagWriteDoorbell(Controller, MhiDoorbells(&Controller->ChannelDoorbells), channel,
                                 MhiHostWp(&Controller->HostContexts[channel]));
            return STATUS_SUCCESS;
        }
        case IOCTL_MHI_RING_EVENT_DOORBELL: {
            ULONG ring = MhiParseDecimal((const CHAR*)Input, InputLength);
            if (ring >= MHI_EVENT_RINGS) {
                return STATUS_INVALID_PARAMETER;
            }
            MhiDiagWriteDoorbell(
                Controller, MhiDoorbells(&Controller->EventDoorbells), ring,
                MhiReadShared64At(&area->EventContexts[ring], offsetof(MHI_RING_CONTEXT, WritePointer)));
            return STATUS_SUCCESS;
        }
        case IOCTL_MHI_GET_DEVICE_STATE:
            return MhiDiagDeviceState(Controller, Output, FALSE);
        case IOCTL_MHI_GET_DEVICE_WAKE:
            return MhiDiagDeviceState(Controller, Output, TRUE);
        case IOCTL_MHI_GET_PCI_CONFIG:
            return MhiDiagReadPciConfig(Context, (MHI_DIAG_PCI_INFO*)Output);
        case IOCTL_MHI_REQUEST_M0:
            MhiRequestM0(Controller);
            return STATUS_SUCCESS;
        case IOCTL_MHI_DEASSERT_DEVICE_WAKE:
            MhiDiagWriteDoorbell(Controller, MhiDoorbells(&Controller->ChannelDoorbells),
                                 MHI_DEVICE_WAKE_DOORBELL, 0);
            return STATUS_SUCCESS;
        case IOCTL_MHI_ASSERT_DEVICE_WAKE:
            MhiDiagWriteDoorbell(Controller, MhiDoorbells(&Controller->ChannelDoorbells),
                                 MHI_DEVICE_WAKE_DOORBELL, 1);
            return STATUS_SUCCESS;
        case IOCTL_MHI_RESERVED_A1E:
            return STATUS_UNSUCCESSFUL;
        default:
            return STATUS_INVALID_PARAMETER;
    }
}

static VOID MhiDiagnosticIoctlWorker(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputLength,
                                     size_t InputLength, ULONG Code) {
    WDFDEVICE fdo = WdfIoQueueGetDevice(Queue);
    PDEVICE_CONTEXT context = MhiGetDeviceContext(fdo);
    PMHI_CONTROLLER controller = context->Controller;
    const MHI_DIAG_CODE* entry = MhiFindDiagCode(Code);
    PVOID output = NULL;
    PVOID input = NULL;

    if (entry == NULL) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_IO, "diagnostic request 0x%08X unknown", Code);
        WdfRequestComplete(Request, STATUS_INVALID_PARAMETER);
        return;
    }
    // Exact sizes for the buffers the code uses; a mismatch or an empty buffer is success with no data.
    if ((entry->OutputLength != 0 && OutputLength != entry->OutputLength) ||
        (entry->InputLength != 0 && InputLength != entry->InputLength) ||
        !NT_SUCCESS(MhiOsRetrieveBuffers(Request, entry->OutputLength, entry->InputLength,
                                         entry->OutputLength, entry->InputLength, &output, &input))) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_IO,
                    "diagnostic request 0x%08X: sizes out %zu in %zu refused", Code, OutputLength,
                    InputLength);
        WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, 0);
        return;
    }
    // With buffered I/O the input and the output share one system buffer: the input is read before the
    // output is zero-filled.
    CHAR inputCopy[MhiDiagMaxInput] = {};
    if (input != NULL && entry->InputLength <= MhiDiagMaxInput) {
        RtlCopyMemory(inputCopy, input, entry->InputLength);
    }
    if (output != NULL) {
        RtlZeroMemory(output, entry->OutputLength);
    }
    if (Code == IOCTL_MHI_GET_INTERFACE || Code == IOCTL_MHI_GET_INTERFACE_V2) {
        if (Code == IOCTL_MHI_GET_INTERFACE) {
            (void)MhiFillClientInterface((PMHI_CLIENT_INTERFACE)output);
        } else {
            (void)MhiFillClientInterfaceV2((PMHI_CLIENT_INTERFACE_V2)output);
        }
        WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, entry->OutputLength);
        return;
    }
    if (controller == NULL) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_IO, "diagnostic request 0x%08X before bring-up", Code);
        WdfRequestComplete(Request, STATUS_INVALID_DEVICE_STATE);
        return;
    }
    BOOLEAN kernel = WdfRequestGetRequestorMode(Request) == KernelMode;
    NTSTATUS status = MhiDiagRun(context, controller, Code, output, inputCopy, entry->InputLength, kernel);
    if (NT_SUCCESS(status) && entry->OutputLength != 0) {
        WdfRequestCompleteWithInformation(Request, status, entry->OutputLength);
    } else {
        if (output != NULL) {
            RtlZeroMemory(output, entry->OutputLength);
        }
        WdfRequestComplete(Request, status);
    }
}

VOID MhiDiagnosticIoctl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputLength, size_t InputLength,
                        ULONG Code) {
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_IO, "diagnostic 0x%08X (out %zu, in %zu) entry", Code,
                OutputLength, InputLength);
    MhiDiagnosticIoctlWorker(Queue, Request, OutputLength, InputLength, Code);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_IO, "diagnostic 0x%08X exit", Code);
}
