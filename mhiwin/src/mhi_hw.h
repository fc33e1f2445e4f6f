// What the bus driver and the module's firmware share: the MHI register map, the doorbell arrays, the
// one block of host memory that holds every ring and context array, the 44-byte context element and the
// 16-byte ring element, the channel rules and the ring arithmetic. Little-endian throughout; every
// physical address handed to the module is 64 bits. Pure definitions: any IRQL, no locks.
#pragma once

#include <ntddk.h>

#include <stddef.h>

//
// Register block (the module's first memory BAR). A 32-bit read of all ones means the link is down.
//
#define MHI_REG_MHIREGLEN 0x00
#define MHI_REG_MHIVER 0x08
#define MHI_REG_MHICFG 0x10
#define MHI_REG_CHDBOFF 0x18
#define MHI_REG_ERDBOFF 0x20
#define MHI_REG_BHIOFF 0x28
#define MHI_REG_MHICTRL 0x38
#define MHI_REG_MHISTATUS 0x48
#define MHI_REG_DIAG 0x50
#define MHI_REG_CCABAP 0x58
#define MHI_REG_ECABAP 0x60
#define MHI_REG_CRCBAP 0x68
#define MHI_REG_CRDB 0x70
#define MHI_REG_MHICTRLBASE 0x80
#define MHI_REG_MHICTRLLIMIT 0x88
#define MHI_REG_MHIDATABASE 0x98
#define MHI_REG_MHIDATALIMIT 0xA0
#define MHI_REG_SOC_RESET 0xB0
#define MHI_REG_EXECENV 0x128
// The driver reads registers up to and including the execution-environment register.
#define MHI_REG_MIN_LENGTH (MHI_REG_EXECENV + 4)

#define MHI_REGLEN_EXPECTED 0x100
#define MHI_VERSION_EXPECTED 0x01000000

#define MHI_LINK_DOWN_VALUE 0xFFFFFFFFu

#define MHICTRL_RESET 0x00000002u
#define MHICTRL_STATE_MASK 0x0000FF00u
#define MHICTRL_STATE_SHIFT 8

#define MHISTATUS_READY 0x00000001u
#define MHISTATUS_SYSERR 0x00000004u
#define MHISTATUS_STATE(v) (((v) >> 8) & 0xFF)

#define MHICFG_NCH(v) ((v)&0xFF)

// Channel doorbell 127 is no channel: writing 1 asserts device wake, 0 releases it.
#define MHI_DEVICE_WAKE_DOORBELL 127

//
// MHI states (MHISTATUS bits 15:8, state-change events). 255 is the driver's own value for a system
// error or a lost link.
//
#define MHI_STATE_RESET 0
#define MHI_STATE_READY 1
#define MHI_STATE_M0 2
#define MHI_STATE_M1 3
#define MHI_STATE_M2 4
#define MHI_STATE_M3 5
#define MHI_STATE_M3_FAST 6
#define MHI_STATE_SYS_ERR 255

//
// Ring elements.
//
#define MHI_ELEMENT_TRE 0x02
#define MHI_ELEMENT_CMD_RESET_CHAN 0x10
#define MHI_ELEMENT_CMD_STOP_CHAN 0x11
#define MHI_ELEMENT_CMD_START_CHAN 0x12
#define MHI_ELEMENT_STATE_CHANGE 0x20
#define MHI_ELEMENT_CMD_COMPLETION 0x21
#define MHI_ELEMENT_TRANSFER 0x22
#define MHI_ELEMENT_EXEC_ENV 0x40

#define MHI_TRE_CHAIN 0x00000001u
#define MHI_TRE_IEOB 0x00000100u
#define MHI_TRE_IEOT 0x00000200u
#define MHI_TRE_BEI 0x00000400u
#define MHI_TRE_MAX_LENGTH 65535u

#define MHI_CC_SUCCESS 1
#define MHI_CC_EOT 2
#define MHI_CC_OVERFLOW 3
#define MHI_CC_EOB 4
#define MHI_CC_OOB 5
#define MHI_CC_DB_MODE 6

typedef struct _MHI_RING_ELEMENT {
    ULONG64 Pointer;
    ULONG Dword2;
    ULONG Dword3;
} MHI_RING_ELEMENT, *PMHI_RING_ELEMENT;

static_assert(sizeof(MHI_RING_ELEMENT) == 16, "MHI_RING_ELEMENT is 16 bytes");

#define MHI_ELEMENT_TYPE(e) (((e)->Dword3 >> 16) & 0xFF)
#define MHI_ELEMENT_CHANNEL(e) (((e)->Dword3 >> 24) & 0xFF)
#define MHI_ELEMENT_CODE(e) (((e)->Dword2 >> 24) & 0xFF)
#define MHI_ELEMENT_LENGTH(e) ((e)->Dword2 & 0xFFFF)

//
// Context element: channel, event-ring and command forms share one 44-byte packed layout.
//
#pragma pack(push, 1)
typedef struct _MHI_RING_CONTEXT {
    ULONG Config;  // channel: bits 7:0 CHSTATE, 9:8 BRSTMODE; event ring: bits 31:16 interrupt moderation
    ULONG Type;    // channel: 1 outbound, 2 inbound; event ring: 1
    ULONG Index;   // channel: its event ring; event ring: its MSI vector
    ULONG64 RingBase;
    ULONG64 RingLength;
    ULONG64 ReadPointer;
    ULONG64 WritePointer;
} MHI_RING_CONTEXT, *PMHI_RING_CONTEXT;
#pragma pack(pop)

static_assert(sizeof(MHI_RING_CONTEXT) == 44, "MHI_RING_CONTEXT is 44 bytes");
static_assert(offsetof(MHI_RING_CONTEXT, RingBase) == 12, "rbase at 12");
static_assert(offsetof(MHI_RING_CONTEXT, ReadPointer) == 28, "rp at 28");
static_assert(offsetof(MHI_RING_CONTEXT, WritePointer) == 36, "wp at 36");

#define MHI_CHSTATE_DISABLED 0
#define MHI_CHSTATE_ENABLED 1
#define MHI_CHSTATE_RUNNING 2
#define MHI_CHSTATE(ctx) ((ctx)->Config & 0xFF)
#define MHI_BRSTMODE(ctx) (((ctx)->Config >> 8) & 0x3)
#define MHI_BRSTMODE_NONE 0
#define MHI_BRSTMODE_OFF 2
#define MHI_BRSTMODE_ON 3

#define MHI_CHTYPE_OUTBOUND 1
#define MHI_CHTYPE_INBOUND 2
#define MHI_ERTYPE_VALID 1

//
// The shared area: one physically contiguous, non-cached, 4 KiB aligned block.
//
#define MHI_MAX_CHANNELS 128
#define MHI_EVENT_RINGS 4
#define MHI_RING_ELEMENTS 256
#define MHI_RING_BYTES (MHI_RING_ELEMENTS * sizeof(MHI_RING_ELEMENT))
#define MHI_RING_LAST_OFFSET (MHI_RING_BYTES - sizeof(MHI_RING_ELEMENT))
// Host copies: channels 0-127, event rings 0-3, command ring.
#define MHI_HOST_CONTEXTS (MHI_MAX_CHANNELS + MHI_EVENT_RINGS + 1)
#define MHI_EVENT_CONTEXT_INDEX(e) (MHI_MAX_CHANNELS + (e))
#define MHI_COMMAND_CONTEXT_INDEX (MHI_MAX_CHANNELS + MHI_EVENT_RINGS)

#pragma pack(push, 1)
typedef struct _MHI_SHARED_AREA {
    MHI_RING_ELEMENT TransferRings[MHI_MAX_CHANNELS][MHI_RING_ELEMENTS];
    MHI_RING_ELEMENT EventRings[MHI_EVENT_RINGS][MHI_RING_ELEMENTS];
    MHI_RING_ELEMENT CommandRing[MHI_RING_ELEMENTS];
    MHI_RING_CONTEXT ChannelContexts[MHI_MAX_CHANNELS];
    MHI_RING_CONTEXT EventContexts[MHI_EVENT_RINGS];
    MHI_RING_CONTEXT CommandContext;
} MHI_SHARED_AREA, *PMHI_SHARED_AREA;
#pragma pack(pop)

#define MHI_SHARED_AREA_SIZE 550620
#define MHI_OFFSET_TRANSFER_RING(c) ((ULONG64)(c)*MHI_RING_BYTES)
#define MHI_OFFSET_EVENT_RING(e) (0x80000 + (ULONG64)(e)*MHI_RING_BYTES)
#define MHI_OFFSET_COMMAND_RING 0x84000
#define MHI_OFFSET_CHANNEL_CONTEXTS 0x85000
#define MHI_OFFSET_EVENT_CONTEXTS 0x86600
#define MHI_OFFSET_COMMAND_CONTEXT 0x866B0

static_assert(sizeof(MHI_SHARED_AREA) == MHI_SHARED_AREA_SIZE, "MHI_SHARED_AREA is 550620 bytes");
static_assert(offsetof(MHI_SHARED_AREA, EventRings) == MHI_OFFSET_EVENT_RING(0), "event rings at 0x80000");
static_assert(offsetof(MHI_SHARED_AREA, CommandRing) == MHI_OFFSET_COMMAND_RING, "command ring at 0x84000");
static_assert(offsetof(MHI_SHARED_AREA, ChannelContexts) == MHI_OFFSET_CHANNEL_CONTEXTS,
              "contexts at 0x85000");
static_assert(offsetof(MHI_SHARED_AREA, EventContexts) == MHI_OFFSET_EVENT_CONTEXTS,
              "event contexts at 0x86600");
static_assert(offsetof(MHI_SHARED_AREA, CommandContext) == MHI_OFFSET_COMMAND_CONTEXT,
              "command context at 0x866B0");

//
// Channel rules: one predicate wherever a channel number arrives.
//
// 0-23, 25-29, 32-37, 42-49, 60-67 and 92-102: 62 channels.
constexpr bool MhiChannelValid(ULONG Channel) {
    return Channel <= 23 || (Channel >= 25 && Channel <= 29) || (Channel >= 32 && Channel <= 37) ||
           (Channel >= 42 && Channel <= 49) || (Channel >= 60 && Channel <= 67) ||
           (Channel >= 92 && Channel <= 102);
}

// Odd channels and 102 carry data from the module.
constexpr bool MhiChannelInbound(ULONG Channel) {
    return (Channel & 1) != 0 || Channel == 102;
}
constexpr bool MhiChannelOutbound(ULONG Channel) {
    return !MhiChannelInbound(Channel);
}
constexpr bool MhiChannelHardware(ULONG Channel) {
    return Channel >= 100 && Channel <= 102;
}

// 100, 101, 102 -> 1, 2, 3; anything else -1.
constexpr LONG MhiEventRingOfChannel(ULONG Channel) {
    return MhiChannelHardware(Channel) ? (LONG)(Channel - 99) : -1;
}
// 1, 2, 3 -> 100, 101, 102; anything else -1.
constexpr LONG MhiChannelOfEventRing(ULONG Ring) {
    return (Ring >= 1 && Ring <= 3) ? (LONG)(Ring + 99) : -1;
}
// The event ring that serves a channel's transfer events (0 for every channel but 100-102).
constexpr ULONG MhiChannelEventRing(ULONG Channel) {
    return MhiChannelHardware(Channel) ? Channel - 99 : 0;
}

// The execution environment that owns a valid channel: 2, 3, 25 SBL; 34, 35 FP; the rest AMSS.
constexpr ULONG MhiChannelExecEnv(ULONG Channel) {
    if (Channel == 2 || Channel == 3 || Channel == 25) {
        return 1;
    }
    if (Channel == 34 || Channel == 35) {
        return 7;
    }
    return 2;
}

#define MHI_BUSY_BIT_NONE 255
// Bit of the busy mask owned by an even valid channel below 102 (counted in order); 255 otherwise.
constexpr ULONG MhiChannelBusyBit(ULONG Channel) {
    if (Channel >= 102 || !MhiChannelValid(Channel) || (Channel & 1) != 0) {
        return MHI_BUSY_BIT_NONE;
    }
    ULONG bit = 0;
    for (ULONG c = 0; c < Channel; c += 2) {
        if (MhiChannelValid(c)) {
            bit++;
        }
    }
    return bit;
}

//
// Ring arithmetic on 256-element rings of 16-byte elements. No locks: the caller holds the ring's lock.
//
#define MHI_RING_EMPTY 0
#define MHI_RING_FULL 1
#define MHI_RING_PARTIAL 2

constexpr ULONG MhiRingIndex(ULONG64 RingBase, ULONG64 Pointer) {
    return (ULONG)((Pointer - RingBase) / sizeof(MHI_RING_ELEMENT));
}

// Moves a pointer one element on, from the last element back to the base.
constexpr ULONG64 MhiRingAdvance(ULONG64 RingBase, ULONG64 Pointer) {
    return (Pointer >= RingBase + MHI_RING_LAST_OFFSET) ? RingBase : Pointer + sizeof(MHI_RING_ELEMENT);
}

// True when a pointer names an element of the ring: inside it and on an element boundary.
constexpr bool MhiRingPointerValid(ULONG64 RingBase, ULONG64 Pointer) {
    return Pointer >= RingBase && Pointer <= RingBase + MHI_RING_LAST_OFFSET &&
           ((Pointer - RingBase) % sizeof(MHI_RING_ELEMENT)) == 0;
}

// 0 empty, 1 full, 2 otherwise.
ULONG MhiRingOccupancy(ULONG64 RingBase, ULONG64 WritePointer, ULONG64 ReadPointer, ULONG Size);
// Elements that can still be written: (read index - write index - 1) mod size.
ULONG MhiRingFreeCount(const MHI_RING_CONTEXT* Context);
// Sets rp and wp to rbase.
VOID MhiRingResetPointers(PMHI_RING_CONTEXT Context);
// True when Pointer lies in [rp, wp) of the ring, wrap included; an empty ring holds nothing.
bool MhiRingPointerOutstanding(ULONG64 RingBase, ULONG64 ReadPointer, ULONG64 WritePointer, ULONG64 Pointer);

// Leading ASCII decimal digits of Text, read no further than Length bytes or the first other byte;
// 0 for a NULL or empty text. A value past 32 bits reads 0xFFFFFFFF.
ULONG MhiParseDecimal(const CHAR* Text, SIZE_T Length);
