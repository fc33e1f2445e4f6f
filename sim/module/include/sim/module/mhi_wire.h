// What the modem module and its host share on the wire, as the module's firmware sees it: the layout of
// the register BAR (MHI registers, doorbell arrays, boot host interface), the 44-byte context elements
// the host keeps in its memory, the 16-byte ring elements and the values they carry. All little-endian.
//
// These are the module's own definitions; nothing here is shared with a host driver. Plain constants
// and layouts, usable from any thread.
#pragma once

#include <cstdint>

namespace sim::wire {

// ---- Register BAR (BAR0) ----
constexpr uint64_t kBarSize = 0x1000;

constexpr uint32_t kRegMhiRegLen = 0x00;
constexpr uint32_t kRegMhiVer = 0x08;
constexpr uint32_t kRegMhiCfg = 0x10;
constexpr uint32_t kRegChDbOff = 0x18;
constexpr uint32_t kRegErDbOff = 0x20;
constexpr uint32_t kRegBhiOff = 0x28;
constexpr uint32_t kRegMhiCtrl = 0x38;
constexpr uint32_t kRegMhiStatus = 0x48;
constexpr uint32_t kRegDiagnostic = 0x50;
constexpr uint32_t kRegCcaBap = 0x58;     // 64
constexpr uint32_t kRegEcaBap = 0x60;     // 64
constexpr uint32_t kRegCrcBap = 0x68;     // 64
constexpr uint32_t kRegCrDb = 0x70;       // 64
constexpr uint32_t kRegCtrlBase = 0x80;   // 64
constexpr uint32_t kRegCtrlLimit = 0x88;  // 64
constexpr uint32_t kRegDataBase = 0x98;   // 64
constexpr uint32_t kRegDataLimit = 0xA0;  // 64
constexpr uint32_t kRegSocReset = 0xB0;
constexpr uint32_t kRegExecEnv = 0x128;

constexpr uint32_t kMhiRegLenValue = 0x100;
constexpr uint32_t kMhiVersionValue = 0x01000000;

// Where the module places its doorbell arrays and boot host interface inside the BAR.
constexpr uint32_t kChannelDoorbellOffset = 0x400;  // 128 channel doorbells, 8 bytes apart
constexpr uint32_t kEventDoorbellOffset = 0x800;    // kMaxEventRings event-ring doorbells
constexpr uint32_t kBhiOffset = 0x900;

constexpr unsigned kMaxChannels = 128;
constexpr unsigned kMaxEventRings = 32;
constexpr unsigned kDeviceWakeDoorbell = 127;  // channel doorbell 127: device wake, not a channel

// MHICFG fields.
constexpr uint32_t CfgNch(uint32_t cfg) {
    return cfg & 0xFF;
}
constexpr uint32_t CfgNer(uint32_t cfg) {
    return (cfg >> 16) & 0xFF;
}

// MHICTRL: bit 1 RESET, bits 15:8 requested state.
constexpr uint32_t kCtrlReset = 0x2;
constexpr uint32_t CtrlState(uint32_t ctrl) {
    return (ctrl >> 8) & 0xFF;
}

// MHISTATUS: bit 0 READY, bit 2 SYSERR, bits 15:8 current state.
constexpr uint32_t kStatusReady = 0x1;
constexpr uint32_t kStatusSysErr = 0x4;

constexpr uint32_t kSocResetRequest = 0x1;

// ---- Boot host interface, offsets from kBhiOffset ----
constexpr uint32_t kBhiVersionMinor = 0x00;
constexpr uint32_t kBhiVersionMajor = 0x04;
constexpr uint32_t kBhiImgAddrLow = 0x08;
constexpr uint32_t kBhiImgAddrHigh = 0x0C;
constexpr uint32_t kBhiImgSize = 0x10;
constexpr uint32_t kBhiImgTxDb = 0x18;
constexpr uint32_t kBhiIntVec = 0x20;
constexpr uint32_t kBhiExecEnv = 0x28;
constexpr uint32_t kBhiStatus = 0x2C;
constexpr uint32_t kBhiErrCode = 0x30;
constexpr uint32_t kBhiErrDbg1 = 0x34;
constexpr uint32_t kBhiSerialNumber = 0x40;
constexpr uint32_t kBhiSblAntiRollback = 0x44;
constexpr uint32_t kBhiNumSegments = 0x48;
constexpr uint32_t kBhiChipHwId = 0x4C;   // 6 registers
constexpr uint32_t kBhiOemPkHash = 0x64;  // 48 registers, to 0x120
constexpr unsigned kBhiChipHwIdCount = 6;
constexpr unsigned kBhiOemPkHashCount = 48;
constexpr uint32_t kBhiBlockSize = 0x124;

// STATUS after a download: bit 31 with the doorbell's sequence value when the image was accepted; the
// module reports a refused image with bit 30 and the sequence, and the reason in ERRCODE.
constexpr uint32_t kBhiStatusAccepted = 0x80000000;
constexpr uint32_t kBhiStatusFailed = 0x40000000;
constexpr uint32_t kBhiSequenceMask = 0x3FFFFFFF;
enum BhiError : uint32_t {
    kBhiErrNone = 0,
    kBhiErrImageSize = 1,   // IMGSIZE zero or beyond what the boot loader accepts
    kBhiErrImageFetch = 2,  // the image could not be read from host memory
};

// ---- MHI states and execution environments ----
enum MhiState : uint32_t {
    kStateReset = 0,
    kStateReady = 1,
    kStateM0 = 2,
    kStateM1 = 3,
    kStateM2 = 4,
    kStateM3 = 5,
};

enum ExecEnv : uint32_t {
    kEePbl = 0,
    kEeSbl = 1,
    kEeAmss = 2,
    kEeEdl = 6,
    kEeFlashProgrammer = 7,
};

// ---- Context elements (44 bytes each, packed) ----
struct __attribute__((packed)) RingContext {
    uint32_t config;  // channel: bits 7:0 CHSTATE, 9:8 BRSTMODE; event ring: bits 31:16 moderation (ms)
    uint32_t type;    // channel: 1 outbound, 2 inbound; event ring: 1
    uint32_t index;   // channel: its event ring; event ring: its MSI vector
    uint64_t rbase;
    uint64_t rlen;
    uint64_t rp;
    uint64_t wp;
};
static_assert(sizeof(RingContext) == 44);

constexpr uint64_t kCtxConfigOffset = 0;
constexpr uint64_t kCtxRpOffset = 28;
constexpr uint64_t kCtxWpOffset = 36;

constexpr uint32_t kChannelTypeOutbound = 1;
constexpr uint32_t kChannelTypeInbound = 2;
constexpr uint32_t kEventRingType = 1;

enum ChannelState : uint32_t {
    kChStateDisabled = 0,
    kChStateEnabled = 1,
    kChStateRunning = 2,
    kChStateSuspended = 3,
};
constexpr uint32_t ChState(uint32_t config) {
    return config & 0xFF;
}
constexpr uint32_t ChBurstMode(uint32_t config) {
    return (config >> 8) & 0x3;
}
constexpr uint32_t kBurstModeOn = 3;
constexpr uint32_t EventModeration(uint32_t config) {
    return config >> 16;
}

// ---- Ring elements (16 bytes) ----
struct RingElement {
    uint64_t pointer;
    uint32_t dword2;
    uint32_t dword3;
};
static_assert(sizeof(RingElement) == 16);

constexpr uint64_t kElementSize = 16;
constexpr uint32_t ElementType(uint32_t dword3) {
    return (dword3 >> 16) & 0xFF;
}
constexpr uint32_t ElementChannel(uint32_t dword3) {
    return dword3 >> 24;
}

enum ElementTypeCode : uint32_t {
    kTypeTransfer = 0x02,
    kTypeResetChannel = 0x10,
    kTypeStopChannel = 0x11,
    kTypeStartChannel = 0x12,
    kTypeStateChange = 0x20,
    kTypeCommandCompletion = 0x21,
    kTypeTransferEvent = 0x22,
    kTypeExecEnv = 0x40,
};

// TRE flags in Dword3.
constexpr uint32_t kTreChain = 1u << 0;
constexpr uint32_t kTreIeob = 1u << 8;
constexpr uint32_t kTreIeot = 1u << 9;
constexpr uint32_t kTreBei = 1u << 10;
constexpr uint32_t TreLength(uint32_t dword2) {
    return dword2 & 0xFFFF;
}

// Completion codes of transfer and command-completion events (Dword2 bits 31:24). Codes from 0x10 on
// are the module's own failure reports.
enum CompletionCode : uint32_t {
    kCodeSuccess = 1,
    kCodeEot = 2,
    kCodeOverflow = 3,
    kCodeEob = 4,
    kCodeOob = 5,
    kCodeDbMode = 6,
    kCodeUndefinedCommand = 0x10,    // command element of an unknown type
    kCodeChannelUnavailable = 0x11,  // command for a channel this environment does not serve
    kCodeContextError = 0x12,        // the channel's context or ring is malformed or out of range
    kCodeRingElementError = 0x13,    // a malformed TRE or a buffer outside the host's ranges
};

constexpr uint32_t EventDword2(uint32_t code, uint32_t low16 = 0) {
    return (code << 24) | (low16 & 0xFFFF);
}
constexpr uint32_t EventDword3(uint32_t type, uint32_t channel = 0) {
    return (channel << 24) | (type << 16);
}

// ---- Control-signal messages on channels 18 (host to module) and 19 (module to host) ----
constexpr unsigned kControlSignalOutChannel = 18;
constexpr unsigned kControlSignalInChannel = 19;
constexpr uint32_t kControlSignalPreamble = 0x4354524C;
constexpr uint8_t kControlMessageHostState = 0x10;
constexpr uint8_t kControlMessageDeviceState = 0x11;
constexpr size_t kControlSignalMessageSize = 20;
constexpr uint32_t kControlSignalPayloadSize = 4;

}  // namespace sim::wire
