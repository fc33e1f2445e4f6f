// The host's view of the module: configuration space and the register BAR. Runs on the host's
// accessing thread under mutex_. A read has no side effect; a write decodes, stores, and queues work
// for the worker when it starts some (doorbells, MHICTRL, IMGTXDB, SoC reset). While the link is down
// or the function is gone everything reads all ones and writes are dropped.
#include <cassert>

#include "module_core.h"
#include "plat/pcibus.h"

namespace sim {

namespace {

// What a host read yields when nothing answers, cut to the access width: 4 bytes give 0xFFFFFFFF.
// A width of 8 or more takes its own path because shifting a 64-bit value by 64 bits is undefined.
uint64_t AllOnes(unsigned width) {
    return width >= 8 ? ~0ULL : ((1ULL << (8 * width)) - 1);
}

// Table lines hold BAR offsets, so the BHI registers are moved up here; ReadBhi and WriteBhi
// subtract the same base again before they switch.
constexpr uint32_t Bhi(uint32_t offset) {
    return wire::kBhiOffset + offset;
}

}  // namespace

using C = ModemModule::Core;

// One line per register (or register array) of BAR0.
const C::RegisterHandler C::kHandlers[] = {
    {wire::kRegMhiRegLen, 1, 4, "MHIREGLEN", &C::ReadConst, nullptr},
    {wire::kRegMhiVer, 1, 4, "MHIVER", &C::ReadConst, nullptr},
    {wire::kRegMhiCfg, 1, 4, "MHICFG", &C::ReadRegister, &C::WriteMhiCfg},
    {wire::kRegChDbOff, 1, 4, "CHDBOFF", &C::ReadConst, nullptr},
    {wire::kRegErDbOff, 1, 4, "ERDBOFF", &C::ReadConst, nullptr},
    {wire::kRegBhiOff, 1, 4, "BHIOFF", &C::ReadConst, nullptr},
    {wire::kRegMhiCtrl, 1, 4, "MHICTRL", &C::ReadRegister, &C::WriteMhiCtrl},
    {wire::kRegMhiStatus, 1, 4, "MHISTATUS", &C::ReadRegister, nullptr},
    {wire::kRegDiagnostic, 1, 4, "diagnostic", &C::ReadConst, nullptr},
    {wire::kRegCcaBap, 1, 8, "CCABAP", &C::ReadRegister, &C::WriteAddress},
    {wire::kRegEcaBap, 1, 8, "ECABAP", &C::ReadRegister, &C::WriteAddress},
    {wire::kRegCrcBap, 1, 8, "CRCBAP", &C::ReadRegister, &C::WriteAddress},
    {wire::kRegCrDb, 1, 8, "CRDB", &C::ReadRegister, &C::WriteCrDb},
    {wire::kRegCtrlBase, 1, 8, "MHICTRLBASE", &C::ReadRegister, &C::WriteAddress},
    {wire::kRegCtrlLimit, 1, 8, "MHICTRLLIMIT", &C::ReadRegister, &C::WriteAddress},
    {wire::kRegDataBase, 1, 8, "MHIDATABASE", &C::ReadRegister, &C::WriteAddress},
    {wire::kRegDataLimit, 1, 8, "MHIDATALIMIT", &C::ReadRegister, &C::WriteAddress},
    {wire::kRegSocReset, 1, 4, "SOC_RESET", &C::ReadConst, &C::WriteSocReset},
    {wire::kRegExecEnv, 1, 4, "EXECENV", &C::ReadRegister, nullptr},
    {wire::kChannelDoorbellOffset, wire::kMaxChannels, 8, "CHDB", &C::ReadChannelDb, &C::WriteChannelDb},
    {wire::kEventDoorbellOffset, wire::kMaxEventRings, 8, "ERDB", &C::ReadEventDb, &C::WriteEventDb},
    {Bhi(wire::kBhiVersionMinor), 1, 4, "BHIVERSION_MINOR", &C::ReadBhi, nullptr},
    {Bhi(wire::kBhiVersionMajor), 1, 4, "BHIVERSION_MAJOR", &C::ReadBhi, nullptr},
    {Bhi(wire::kBhiImgAddrLow), 1, 4, "IMGADDR_LOW", &C::ReadBhi, &C::WriteBhi},
    {Bhi(wire::kBhiImgAddrHigh), 1, 4, "IMGADDR_HIGH", &C::ReadBhi, &C::WriteBhi},
    {Bhi(wire::kBhiImgSize), 1, 4, "IMGSIZE", &C::ReadBhi, &C::WriteBhi},
    {Bhi(wire::kBhiImgTxDb), 1, 4, "IMGTXDB", &C::ReadBhi, &C::WriteBhi},
    {Bhi(wire::kBhiIntVec), 1, 4, "INTVEC", &C::ReadBhi, &C::WriteBhi},
    {Bhi(wire::kBhiExecEnv), 1, 4, "BHI EXECENV", &C::ReadBhi, nullptr},
    {Bhi(wire::kBhiStatus), 1, 4, "BHI STATUS", &C::ReadBhi, &C::WriteBhi},
    {Bhi(wire::kBhiErrCode), 1, 4, "ERRCODE", &C::ReadBhi, nullptr},
    {Bhi(wire::kBhiErrDbg1), 3, 4, "ERRDBG", &C::ReadBhi, nullptr},
    {Bhi(wire::kBhiSerialNumber), 1, 4, "SERIALNU", &C::ReadBhi, nullptr},
    {Bhi(wire::kBhiSblAntiRollback), 1, 4, "SBLANTIROLLVER", &C::ReadBhi, nullptr},
    {Bhi(wire::kBhiNumSegments), 1, 4, "NUMSEG", &C::ReadBhi, nullptr},
    {Bhi(wire::kBhiChipHwId), wire::kBhiChipHwIdCount, 4, "CHIPHWID", &C::ReadBhi, nullptr},
    {Bhi(wire::kBhiOemPkHash), wire::kBhiOemPkHashCount, 4, "OEMPKHASH", &C::ReadBhi, nullptr},
};

// Expands the table into one slot per 32-bit word of the BAR, so that an access finds its handler
// with offset / 4 and no search. Words that no table line claims keep the default slot, whose
// negative handler marks them unassigned. It must run before the first BAR access.
void C::BuildSlots() {
    slots_.assign(wire::kBarSize / 4, Slot{});
    for (size_t h = 0; h < sizeof kHandlers / sizeof kHandlers[0]; ++h) {
        const RegisterHandler& r = kHandlers[h];
        for (unsigned i = 0; i < r.count; ++i) {
            for (unsigned half = 0; half < r.width / 4; ++half) {
                // Element 3 of an array of 8-byte registers starts 24 bytes past the array's
                // offset, and its two halves take the words at +24 and +28.
                uint32_t offset = r.offset + i * r.width + half * 4;
                Slot& slot = slots_[offset / 4];
                assert(slot.handler == -1 && "two table lines claim one register");
                // The slot stores the table index, the array index and the 32-bit half in narrow
                // types, so the table and the register arrays have to stay within 16 bits.
                slot = Slot{static_cast<int16_t>(h), static_cast<uint16_t>(i), static_cast<uint8_t>(half)};
            }
        }
    }
}

// ---------------- reads ----------------

uint64_t C::ReadConst(uint32_t reg, unsigned) const {
    // Handlers are passed the table line's offset, not the offset of the access, so one case label
    // covers either half of a register.
    switch (reg) {
        case wire::kRegMhiRegLen:
            return wire::kMhiRegLenValue;
        case wire::kRegMhiVer:
            return wire::kMhiVersionValue;
        case wire::kRegChDbOff:
            return wire::kChannelDoorbellOffset;
        case wire::kRegErDbOff:
            return wire::kEventDoorbellOffset;
        case wire::kRegBhiOff:
            return wire::kBhiOffset;
        default:
            return 0;  // the diagnostic word and the self-clearing SoC reset register
    }
}

uint64_t C::ReadRegister(uint32_t reg, unsigned) const {
    switch (reg) {
        case wire::kRegMhiCfg:
            return regs_.mhiCfg;
        case wire::kRegMhiCtrl:
            // RESET is not kept in mhiCtrl. It is added from resetBusy, so a host that polls the
            // bit sees it set for as long as the reset is under way.
            return regs_.mhiCtrl | (regs_.resetBusy ? wire::kCtrlReset : 0);
        case wire::kRegMhiStatus:
            return regs_.status;
        case wire::kRegCcaBap:
            return regs_.ccaBap;
        case wire::kRegEcaBap:
            return regs_.ecaBap;
        case wire::kRegCrcBap:
            return regs_.crcBap;
        case wire::kRegCrDb:
            return regs_.crDb;
        case wire::kRegCtrlBase:
            return regs_.ctrlBase;
        case wire::kRegCtrlLimit:
            return regs_.ctrlLimit;
        case wire::kRegDataBase:
            return regs_.dataBase;
        case wire::kRegDataLimit:
            return regs_.dataLimit;
        case wire::kRegExecEnv:
            return regs_.execEnv;
        default:
            return 0;
    }
}

uint64_t C::ReadBhi(uint32_t reg, unsigned index) const {
    // For the arrays (ERRDBG, CHIPHWID, OEMPKHASH) reg names the first element and index tells
    // which one is read.
    switch (reg - wire::kBhiOffset) {
        case wire::kBhiVersionMinor:
            return params_.bhiVersionMinor;
        case wire::kBhiVersionMajor:
            return params_.bhiVersionMajor;
        case wire::kBhiImgAddrLow:
            return regs_.imgAddrLow;
        case wire::kBhiImgAddrHigh:
            return regs_.imgAddrHigh;
        case wire::kBhiImgSize:
            return regs_.imgSize;
        case wire::kBhiImgTxDb:
            return regs_.imgTxDb;
        case wire::kBhiIntVec:
            return regs_.intVec;
        case wire::kBhiExecEnv:
            return regs_.execEnv;  // the same word as register 0x128, always
        case wire::kBhiStatus:
            return regs_.bhiStatus;
        case wire::kBhiErrCode:
            return regs_.errCode;
        case wire::kBhiSerialNumber:
            return params_.serialNumber;
        case wire::kBhiSblAntiRollback:
            return params_.sblAntiRollback;
        case wire::kBhiNumSegments:
            return 1;
        case wire::kBhiChipHwId:
            return params_.chipHwId[index];
        case wire::kBhiOemPkHash: {
            // A fixed digest-like pattern derived from the serial number.
            uint32_t x = params_.serialNumber ^ (0x9E3779B9u * (index + 1));
            // Using index + 1 above keeps word 0 from being the bare serial number before mixing.
            // The same serial number and index give the same word on each read, so the host sees a
            // stable hash.
            x ^= x >> 15;
            x *= 0x2C1B3C6Du;
            return x ^ (x >> 12);
        }
        default:
            return 0;  // the debug registers
    }
}

// Reads one word; the caller holds mutex_ and has checked the offset. The handler returns the
// whole register and half picks the word: from 0x1122334455667788, half 0 gives 0x55667788 and
// half 1 gives 0x11223344. A 4-byte register only has half 0, so its value is not shifted.
uint32_t C::Read32Locked(uint32_t offset) {
    const Slot& slot = slots_[offset / 4];
    if (slot.handler < 0) {
        return 0;  // unassigned space reads zero
    }
    const RegisterHandler& h = kHandlers[slot.handler];
    uint64_t value = (this->*h.read)(h.offset, slot.index);
    return static_cast<uint32_t>(value >> (32 * slot.half));
}

uint64_t C::BarRead(unsigned bar, uint64_t offset, unsigned width) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Tested before the arguments, so an access to a blocked function gets its all ones without
    // being reported as a host error.
    if (BlockedLocked()) {
        return AllOnes(width);
    }
    // Eight-byte accesses need only 4-byte alignment. One at the last word of the BAR is refused,
    // because its upper half would lie past the end of slots_.
    if (bar != 0 || (width != 4 && width != 8) || offset % 4 != 0 || offset + width > wire::kBarSize) {
        HostErrorLocked("BAR%u read of %u bytes at 0x%llx refused", bar, width,
                        static_cast<unsigned long long>(offset));
        return AllOnes(width);
    }
    uint32_t at = static_cast<uint32_t>(offset);
    if (width == 8) {
        const Slot& slot = slots_[at / 4];
        // A 64-bit register read from its first word takes a single handler call.
        if (slot.handler >= 0 && kHandlers[slot.handler].width == 8 && slot.half == 0) {
            const RegisterHandler& h = kHandlers[slot.handler];
            return (this->*h.read)(h.offset, slot.index);
        }
        // Here the eight bytes cover two separate words: two 32-bit registers, or the upper half
        // of one 64-bit register and the lower half of the next. The word at the lower offset
        // lands in bits 0 to 31.
        return uint64_t(Read32Locked(at)) | uint64_t(Read32Locked(at + 4)) << 32;
    }
    return Read32Locked(at);
}

// ---------------- writes ----------------

void C::Write32Locked(uint32_t offset, uint32_t value) {
    const Slot& slot = slots_[offset / 4];
    // Unassigned words read as zero without a report, but a write to one is reported to the host's
    // error log and dropped, as is a write to a read-only register.
    if (slot.handler < 0) {
        HostErrorLocked("write of 0x%08x to unassigned register 0x%x ignored", value, offset);
        return;
    }
    const RegisterHandler& h = kHandlers[slot.handler];
    if (h.write == nullptr) {
        HostErrorLocked("write of 0x%08x to read-only %s ignored", value, h.name);
        return;
    }
    // A 4-byte register is complete with one write, so its handler is told to trigger at once.
    if (h.width == 4) {
        (this->*h.write)(h.offset, slot.index, value, true);
        return;
    }
    // A 32-bit half of a 64-bit register: merge; the low half completes a doorbell.
    uint64_t old = (this->*h.read)(h.offset, slot.index);
    // The old value comes from the read handler, so a register written in halves must return what
    // was stored. With old 0x1111111122222222 and 0xAAAAAAAA for half 1, shift is 32 and merged is
    // 0xAAAAAAAA22222222.
    unsigned shift = 32 * slot.half;
    // For a doorbell split into two writes the host must write the high half first: that only
    // stores it, and the low half then triggers with the merged value. In the other order the
    // doorbell would go out with the old high half.
    uint64_t merged = (old & ~(0xFFFFFFFFULL << shift)) | (uint64_t(value) << shift);
    (this->*h.write)(h.offset, slot.index, merged, slot.half == 0);
}

void C::BarWrite(unsigned bar, uint64_t offset, unsigned width, uint64_t value) {
    // Work that the write queues wakes the worker once the lock is released, so that the worker does
    // not wake only to wait for it.
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        deferredWake_ = &wake;
        BarWriteLocked(bar, offset, width, value);
        deferredWake_ = nullptr;
    }
    if (wake) {
        cv_.notify_all();
    }
}

void C::BarWriteLocked(unsigned bar, uint64_t offset, unsigned width, uint64_t value) {
    if (BlockedLocked()) {
        return;
    }
    if (bar != 0 || (width != 4 && width != 8) || offset % 4 != 0 || offset + width > wire::kBarSize) {
        HostErrorLocked("BAR%u write of %u bytes at 0x%llx refused", bar, width,
                        static_cast<unsigned long long>(offset));
        return;
    }
    uint32_t at = static_cast<uint32_t>(offset);
    if (width == 8) {
        const Slot& slot = slots_[at / 4];
        if (slot.handler >= 0 && kHandlers[slot.handler].width == 8 && slot.half == 0) {
            const RegisterHandler& h = kHandlers[slot.handler];
            if (h.write == nullptr) {
                HostErrorLocked("write to read-only %s ignored", h.name);
                return;
            }
            (this->*h.write)(h.offset, slot.index, value, true);
            return;
        }
        Write32Locked(at, static_cast<uint32_t>(value));
        Write32Locked(at + 4, static_cast<uint32_t>(value >> 32));
        return;
    }
    Write32Locked(at, static_cast<uint32_t>(value));
}

void C::WriteMhiCfg(uint32_t, unsigned, uint64_t value, bool) {
    // Storing is all that happens here. The ring and channel counts take effect when LoadContexts
    // next reads mhiCfg.
    regs_.mhiCfg = static_cast<uint32_t>(value);
}

void C::WriteMhiCtrl(uint32_t, unsigned, uint64_t value, bool) {
    uint32_t v = static_cast<uint32_t>(value);
    // The stored word loses RESET, but the work item queued below carries v with the bit still in
    // it, which is how the worker learns of the request.
    regs_.mhiCtrl = v & ~wire::kCtrlReset;
    if (v & wire::kCtrlReset) {
        // Set on the host's thread rather than by the worker, so a read that directly follows the
        // write already shows RESET.
        regs_.resetBusy = true;
    }
    // Every write is a request, also one that repeats the value already there.
    QueueLocked(WorkItem{Work::kMhiCtrl, 0, v});
}

void C::WriteAddress(uint32_t reg, unsigned, uint64_t value, bool) {
    // These registers start no work. InHostRanges reads the bases and limits anew for each DMA, so
    // a change holds from the next access on, while the context pointers are picked up by
    // LoadContexts. A write of one half is stored merged, whichever half comes first.
    switch (reg) {
        case wire::kRegCcaBap:
            regs_.ccaBap = value;
            break;
        case wire::kRegEcaBap:
            regs_.ecaBap = value;
            break;
        case wire::kRegCrcBap:
            regs_.crcBap = value;
            break;
        case wire::kRegCtrlBase:
            regs_.ctrlBase = value;
            break;
        case wire::kRegCtrlLimit:
            regs_.ctrlLimit = value;
            break;
        case wire::kRegDataBase:
            regs_.dataBase = value;
            break;
        case wire::kRegDataLimit:
            regs_.dataLimit = value;
            break;
        default:
            break;
    }
}

void C::WriteCrDb(uint32_t, unsigned, uint64_t value, bool trigger) {
    // Stored also without trigger: when the low half follows, Write32Locked reads this value back
    // to merge with it.
    regs_.crDb = value;
    if (trigger) {
        QueueDoorbellLocked(Work::kCommandDoorbell, 0, value);
    }
}

void C::WriteSocReset(uint32_t, unsigned, uint64_t value, bool) {
    if (value & wire::kSocResetRequest) {
        // The registers are reset before the item is queued and under the same lock, so the host's
        // next read shows the fresh values even if the worker has not run yet. Other bits of the
        // written value have no effect, and nothing is stored.
        ResetRegistersLocked();
        QueueLocked(WorkItem{Work::kSocReset});
    }
}

void C::ResetRegistersLocked() {
    // A new object replaces regs_ as a whole, so whatever is not assigned here returns to its
    // default, including doorbell values, resetBusy and imageArmed. The caller holds mutex_.
    Registers fresh;
    // MHICFG packs four counts of one byte each. With 128 channels, 2 hardware channels, 8 event
    // rings and 2 hardware event rings the word is 0x02080280. A count above 255 would spill into
    // the field above it.
    fresh.mhiCfg = params_.channelCount | params_.hwChannelCount << 8 | params_.eventRingCount << 16 |
                   params_.hwEventRingCount << 24;
    // The boot script needs at least one entry, since its first one gives the execution
    // environment shown after a reset.
    fresh.execEnv = params_.bootScript[0].execEnv;
    regs_ = fresh;
}

void C::WriteChannelDb(uint32_t, unsigned index, uint64_t value, bool trigger) {
    // The value is kept even when it does not trigger, because the low half of a split doorbell is
    // merged with it.
    regs_.channelDb[index] = value;
    if (!trigger) {
        return;
    }
    // This index does not announce TREs. Its writes go straight to QueueLocked, so a second write
    // is not folded into the first and the worker can see both values in order.
    if (index == wire::kDeviceWakeDoorbell) {
        QueueLocked(WorkItem{Work::kDeviceWake, index, value});
    } else {
        QueueDoorbellLocked(Work::kChannelDoorbell, index, value);
    }
}

bool C::QueueDoorbellLocked(Work kind, unsigned index, uint64_t value) {
    // Doorbells are taken in the order the host rang them, each with its own value: one that is rung
    // again before anything else was queued only moves its value on.
    if (!queue_.empty() && queue_.back().kind == kind && queue_.back().index == index) {
        // If channel 5 is rung with 0x1000 and then 0x1010 back to back, one item with 0x1010
        // remains. With a command doorbell queued in between, both stay, so the command is not
        // overtaken.
        queue_.back().value = value;
        return true;
    }
    return QueueLocked(WorkItem{kind, index, value});
}

void C::WriteEventDb(uint32_t, unsigned index, uint64_t value, bool trigger) {
    regs_.eventDb[index] = value;
    // The item carries no value, because FlushRing reads the ring's write pointer from host
    // memory. One waiting item per ring is therefore enough, wherever it stands in the queue. The
    // flag takes QueueLocked's answer, so after a false the next doorbell tries again.
    if (trigger && !eventDbQueued_[index]) {
        eventDbQueued_[index] = QueueLocked(WorkItem{Work::kEventDoorbell, index});
    }
}

void C::WriteBhi(uint32_t reg, unsigned, uint64_t value, bool) {
    uint32_t v = static_cast<uint32_t>(value);
    switch (reg - wire::kBhiOffset) {
        case wire::kBhiImgAddrLow:
            regs_.imgAddrLow = v;
            break;
        case wire::kBhiImgAddrHigh:
            regs_.imgAddrHigh = v;
            break;
        case wire::kBhiImgSize:
            regs_.imgSize = v;
            regs_.imageArmed = true;
            break;
        case wire::kBhiImgTxDb:
            // Whether an image was described before this doorbell is decided here, in the order of
            // the host's writes: a description written after it, while the worker has not yet come to
            // it, belongs to the next doorbell.
            regs_.imgTxDb = v;
            QueueLocked(WorkItem{Work::kImageDoorbell, regs_.imageArmed ? 1u : 0u, v});
            regs_.imageArmed = false;
            break;
        case wire::kBhiIntVec:
            regs_.intVec = v;
            break;
        case wire::kBhiStatus:
            regs_.bhiStatus = v;
            break;
        default:
            break;
    }
}

// ---------------- configuration space ----------------

uint32_t C::ConfigRead(uint32_t offset, unsigned width) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (BlockedLocked()) {
        // Cut to the access width: a one-byte configuration read returns 0xFF.
        return static_cast<uint32_t>(AllOnes(width));
    }
    return config_.Read(offset, width);
}

void C::ConfigWrite(uint32_t offset, unsigned width, uint32_t value) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (BlockedLocked()) {
        return;
    }
    // The power state is sampled before and after the write, so only the step into D3 counts.
    // Writing D3 again while already there loses nothing more.
    unsigned before = config_.PowerState();
    config_.Write(offset, width, value);
    if (config_.PowerState() == 3 && before != 3 && d3Loss_) {
        // The state is gone when the function enters D3: a register read that follows this write,
        // on any thread, already shows it. The worker drops the rest (rings, channels) next.
        wire::MhiState target = *d3Loss_ == wire::kStateReady ? wire::kStateReady : wire::kStateReset;
        // The target is READY if d3Loss_ asks for it and RESET in any other case. Clearing the
        // value makes the loss happen once; later entries into D3 leave the state alone unless
        // d3Loss_ is set again.
        d3Loss_.reset();
        PublishLostStateLocked(target);
        QueueLocked(WorkItem{Work::kEnterD3, 0, target});
    }
}

void C::Attached(plat::pci::Address address) {
    // The bus is asked before mutex_ is taken, so no platform call runs under the lock.
    uint64_t bar = plat::pci::BarPhysical(address, 0);
    std::lock_guard<std::mutex> guard(mutex_);
    address_ = address;
    // InHostRanges uses this address to refuse DMA into the module's own BAR.
    barPhysical_ = bar;
    // FlushMsi raises no interrupt before this is set.
    attached_ = true;
    config_.SetBar0(bar);
    // The registers must hold their power-on values before the worker is told to power on, since
    // its work reads them.
    ResetRegistersLocked();
    QueueLocked(WorkItem{Work::kPowerOn});
}

}  // namespace sim
