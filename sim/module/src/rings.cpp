// Host memory as the module reaches it: the one DMA pair that checks every access against the
// host's programmed ranges, the loading of the context arrays, event posting with credit, and MSI.
// Worker thread only.
#include <algorithm>

#include "module_core.h"
#include "module_util.h"
#include "plat/clock.h"
#include "plat/physmem.h"

namespace sim {

using C = ModemModule::Core;

namespace {

// One MiB in bytes, the longest ring that ValidRing accepts from a host context.
constexpr uint64_t kMaxRingLength = 0x100000;

}  // namespace

// ---------------- DMA ----------------

bool C::InHostRanges(uint64_t address, size_t length) {
    uint64_t cb, cl, db, dl, bar;
    {
        // The five values are copied together, so the check works on one consistent set even if
        // the host is writing the registers. Callers must not hold mutex_, which is not recursive.
        std::lock_guard<std::mutex> guard(mutex_);
        cb = regs_.ctrlBase;
        cl = regs_.ctrlLimit;
        db = regs_.dataBase;
        dl = regs_.dataLimit;
        bar = barPhysical_;
    }
    uint64_t end = address + length;
    if (length == 0 || end < address) {
        return false;  // wraps around the address space
    }
    // Limits are exclusive: with base 0x1000 and limit 0x2000, 0x1000 bytes at 0x1000 fit and one
    // more does not. The access must lie wholly inside one of the two ranges, even where they
    // touch. A limit at or below its base admits nothing.
    bool inCtrl = cl > cb && address >= cb && end <= cl;
    bool inData = dl > db && address >= db && end <= dl;
    // An overlap of a single byte with the module's own BAR is enough to refuse the access, even
    // if the host's ranges include it.
    bool inBar = bar != 0 && address < bar + wire::kBarSize && end > bar;
    return (inCtrl || inData) && !inBar;
}

bool C::DmaRead(uint64_t address, void* buffer, size_t length, const char* what,
                uint64_t ModuleStats::*also) {
    if (length == 0) {
        return true;
    }
    std::shared_lock<std::shared_mutex> bus(busLock_);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (BlockedLocked()) {
            return false;  // off the bus: nothing reaches host memory
        }
        ++stats_.dmaReads;
        if (also != nullptr) {
            ++(stats_.*also);
        }
    }
    if (!InHostRanges(address, length)) {
        HostError("%s: read of %zu bytes at 0x%llx is outside the host's control and data ranges", what,
                  length, U(address));
        return false;
    }
    if (!plat::phys::DmaRead(address, buffer, length, "module")) {
        HostError("%s: read of %zu bytes at 0x%llx hit no host memory", what, length, U(address));
        return false;
    }
    return true;
}

bool C::DmaWrite(uint64_t address, const void* buffer, size_t length, const char* what) {
    if (length == 0) {
        return true;
    }
    std::shared_lock<std::shared_mutex> bus(busLock_);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (BlockedLocked()) {
            return false;
        }
        ++stats_.dmaWrites;
    }
    if (!InHostRanges(address, length)) {
        HostError("%s: write of %zu bytes at 0x%llx is outside the host's control and data ranges", what,
                  length, U(address));
        return false;
    }
    if (!plat::phys::DmaWrite(address, buffer, length, "module")) {
        HostError("%s: write of %zu bytes at 0x%llx hit no host memory", what, length, U(address));
        return false;
    }
    return true;
}

// ---------------- rings and contexts ----------------

bool C::InRing(uint64_t pointer, uint64_t rbase, uint64_t rlen) const {
    // The first test keeps the unsigned subtraction from wrapping. For a ring at 0x1000 of 0x100
    // bytes with 16-byte elements, 0x10F0 passes, 0x1100 is past the end and 0x1008 is not the
    // start of an element.
    return pointer >= rbase && pointer - rbase < rlen && (pointer - rbase) % wire::kElementSize == 0;
}

uint64_t C::Advance(uint64_t pointer, uint64_t rbase, uint64_t rlen) const {
    pointer += wire::kElementSize;
    // The end address is never returned: in a ring at 0x1000 of 0x100 bytes, the element after
    // 0x10F0 is 0x1000 again.
    return pointer >= rbase + rlen ? rbase : pointer;
}

bool C::ValidRing(uint64_t rbase, uint64_t rlen, const char* what) {
    // Two elements are the minimum because equal read and write pointers have a fixed meaning
    // (full for an event ring, empty for a transfer ring), so one element stays unused. InRing and
    // Advance rely on the alignment checked here.
    if (rbase % wire::kElementSize != 0 || rlen % wire::kElementSize != 0 || rlen < 2 * wire::kElementSize ||
        rlen > kMaxRingLength) {
        HostError("%s: ring at 0x%llx of 0x%llx bytes is misaligned or of a bad length", what, U(rbase),
                  U(rlen));
        return false;
    }
    if (!InHostRanges(rbase, rlen)) {
        HostError("%s: ring at 0x%llx of 0x%llx bytes is outside the host's ranges", what, U(rbase), U(rlen));
        return false;
    }
    return true;
}

bool C::LoadContexts() {
    // The steps run in order: event rings, command ring, channels. nch_ and ner_ are only updated
    // at the end, but a failure part way through has already replaced entries of rings_.
    uint32_t cfg;
    uint64_t cca, eca, crc;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        cfg = regs_.mhiCfg;
        cca = regs_.ccaBap;
        eca = regs_.ecaBap;
        crc = regs_.crcBap;
    }
    // A channel count above the module's limit is cut without a report; too many event rings are
    // reported and then cut.
    uint32_t nch = wire::CfgNch(cfg) > wire::kMaxChannels ? wire::kMaxChannels : wire::CfgNch(cfg);
    uint32_t ner = wire::CfgNer(cfg);
    if (ner == 0) {
        HostError("MHICFG names no event ring (NER 0)");
        return false;
    }
    if (ner > wire::kMaxEventRings) {
        HostError("MHICFG names %u event rings; the module serves %u", ner, wire::kMaxEventRings);
        ner = wire::kMaxEventRings;
    }

    std::vector<wire::RingContext> events(ner);
    if (!DmaRead(eca, events.data(), ner * sizeof(wire::RingContext), "event context array")) {
        return false;
    }
    for (unsigned e = 0; e < ner; ++e) {
        const wire::RingContext& ctx = events[e];
        EventRing& r = rings_[e];
        // Only the stalled flag survives a reload. Pending events, the credit back-off and the
        // moderation window start afresh.
        bool stalled = r.stalled;
        r = EventRing{};
        r.stalled = stalled;
        char what[32];
        std::snprintf(what, sizeof what, "event ring %u", e);
        if (ctx.type != wire::kEventRingType) {
            HostError("event ring %u: context type %u", e, ctx.type);
            // A bad ring stays invalid and the others still load; PostEvent drops events meant for
            // it. Only ring 0 is required.
            continue;
        }
        if (!ValidRing(ctx.rbase, ctx.rlen, what)) {
            continue;
        }
        if (!InRing(ctx.rp, ctx.rbase, ctx.rlen)) {
            HostError("event ring %u: read pointer 0x%llx is not an element of its ring", e, U(ctx.rp));
            continue;
        }
        r.valid = true;
        // The address of the ring's context in host memory, needed later to read wp and to write
        // rp back.
        r.ctx = eca + e * sizeof(wire::RingContext);
        r.rbase = ctx.rbase;
        r.rlen = ctx.rlen;
        r.rp = ctx.rp;
        r.msiVector = ctx.index;
        r.moderationMs = wire::EventModeration(ctx.config);
    }
    if (!rings_[0].valid) {
        HostError("event ring 0 is unusable; no state event could be posted");
        return false;
    }

    wire::RingContext cmd;
    if (!DmaRead(crc, &cmd, sizeof cmd, "command context")) {
        return false;
    }
    if (!ValidRing(cmd.rbase, cmd.rlen, "command ring")) {
        return false;
    }
    command_ = CommandRing{};
    command_.valid = true;
    command_.rbase = cmd.rbase;
    command_.rlen = cmd.rlen;
    // A read pointer outside the ring is no error here; the ring then starts at its base.
    command_.rp = InRing(cmd.rp, cmd.rbase, cmd.rlen) ? cmd.rp : cmd.rbase;
    command_.target = command_.rp;

    // The channel array must be reachable; each element is read again when its channel starts.
    std::vector<wire::RingContext> chans(nch);
    if (!DmaRead(cca, chans.data(), nch * sizeof(wire::RingContext), "channel context array")) {
        return false;
    }
    // All channels are cleared, not just the first nch, so none beyond a smaller new count keeps
    // its old state.
    for (unsigned c = 0; c < wire::kMaxChannels; ++c) {
        channels_[c] = Channel{};
        channels_[c].ctx = cca + c * sizeof(wire::RingContext);
    }
    nch_ = nch;
    ner_ = ner;
    return true;
}

// ---------------- events ----------------

uint64_t C::ApplyPointerFault(uint64_t pointer, const EventRing& ring, PointerFaultState& fault) {
    // A count of 0 means used up, a positive count falls by one per use, and a negative one never
    // runs out.
    if (fault.kind == PointerFault::kNone || fault.count == 0) {
        return pointer;
    }
    if (fault.count > 0) {
        --fault.count;
    }
    Trace(kTraceFault, "event pointer fault applied to 0x%llx", U(pointer));
    switch (fault.kind) {
        case PointerFault::kZero:
            return 0;
        case PointerFault::kUnaligned:
            return pointer + 4;
        case PointerFault::kOutsideRing:
            // Four elements past the end: for a ring at 0x1000 of 0x100 bytes with 16-byte
            // elements this is 0x1140.
            return ring.rbase + ring.rlen + 4 * wire::kElementSize;
        case PointerFault::kNone:
            break;
    }
    return pointer;
}

void C::PostEvent(unsigned ring, wire::RingElement element, bool interrupt) {
    if (ring >= ner_ || !rings_[ring].valid) {
        Trace(kTraceRing, "event of type 0x%02x dropped: event ring %u not loaded",
              wire::ElementType(element.dword3), ring);
        Count([](ModuleStats& s) { ++s.eventsDropped; });
        return;
    }
    EventRing& r = rings_[ring];
    // When the queue is full the newest event is lost; those already waiting keep their place.
    if (r.pending.size() >= params_.maxPendingEvents) {
        Trace(kTraceRing, "event ring %u: %zu events wait for credit; event of type 0x%02x lost", ring,
              r.pending.size(), wire::ElementType(element.dword3));
        Count([](ModuleStats& s) { ++s.eventsDropped; });
        return;
    }
    // Even with credit at hand an event goes through the queue, so it cannot overtake one that
    // waits.
    r.pending.push_back(PendingEvent{element, interrupt});
    FlushRing(ring);
}

void C::FlushRing(unsigned ring) {
    EventRing& r = rings_[ring];
    // Events stay pending here and go out with a later flush.
    if (!r.valid || r.stalled || !DmaAllowed()) {
        return;
    }
    while (!r.pending.empty()) {
        // Credit: the host hands elements back by moving the context's wp; read it before every write.
        uint64_t wp = 0;
        if (!DmaRead(r.ctx + wire::kCtxWpOffset, &wp, sizeof wp, "event ring write pointer")) {
            // An unreadable write pointer is treated like missing credit: the events stay queued
            // and the poll tries again.
            WaitForCredit(r);
            return;
        }
        if (!InRing(wp, r.rbase, r.rlen)) {
            HostError("event ring %u: write pointer 0x%llx is not an element of its ring", ring, U(wp));
            WaitForCredit(r);
            return;
        }
        // For an event ring equal pointers mean full. With four elements, rp at 2 and wp at 0,
        // elements 2 and 3 are written; then rp wraps to 0, meets wp and the loop stops.
        if (wp == r.rp) {
            WaitForCredit(r);
            return;  // full: wait for the host
        }
        r.creditWaitMs = 0;
        PendingEvent ev = r.pending.front();
        r.pending.pop_front();
        uint32_t type = wire::ElementType(ev.element.dword3);
        if ((type == wire::kTypeStateChange || type == wire::kTypeExecEnv) && ev.element.pointer == 0) {
            ev.element.pointer = r.rp;  // never zero: the host's reader waits for a non-zero Pointer
        }
        // Applied after the zero check above, so that a kZero fault can still reach the host as
        // zero.
        ev.element.pointer = ApplyPointerFault(ev.element.pointer, r, pointerFault_);
        // The event has left the queue already, so a failed write loses it. rp has not moved, and
        // the next event takes the same element.
        if (!DmaWrite(r.rp, &ev.element, sizeof ev.element, "event element")) {
            Count([](ModuleStats& s) { ++s.eventsDropped; });
            return;
        }
        r.rp = Advance(r.rp, r.rbase, r.rlen);
        // The element is written before the read pointer that announces it, or the host could read
        // a stale one. The fault changes only the published copy; r.rp keeps the true position.
        uint64_t rp = ApplyPointerFault(r.rp, r, readPointerFault_);
        DmaWrite(r.ctx + wire::kCtxRpOffset, &rp, sizeof rp, "event ring read pointer");
        Count([ring](ModuleStats& s) { ++s.eventsPosted[ring]; });
        if (r.moderationMs != 0) {
            // Moderated: one MSI for what arrived in the window, BEI-only events included.
            if (r.moderationDue == 0) {
                // Only the first event of a window sets the due time, so a steady stream cannot
                // keep pushing the interrupt back.
                r.moderationDue = DueIn(r.moderationMs);
            }
        } else if (ev.interrupt) {
            QueueMsi(r.msiVector);
        }
    }
    // Reached only with nothing left pending, so the credit poll is switched off.
    r.creditPollDue = 0;
}

void C::WaitForCredit(EventRing& r) {
    // An event-ring doorbell flushes at once; the poll finds credit handed back without one (the host
    // rings none for rings of polled burst channels). It backs off to 16 intervals.
    uint32_t cap = params_.creditPollMs * 16;
    // With creditPollMs at 10 the waits are 10, 20, 40, 80 and 160 ms, then stay at 160. FlushRing
    // sets creditWaitMs back to 0 as soon as it finds credit.
    r.creditWaitMs = r.creditWaitMs == 0 ? params_.creditPollMs : std::min(r.creditWaitMs * 2, cap);
    r.creditPollDue = DueIn(r.creditWaitMs);
}

void C::FlushAllRings() {
    for (unsigned e = 0; e < ner_; ++e) {
        FlushRing(e);
    }
}

// ---------------- MSI ----------------

void C::QueueMsi(unsigned vector) {
    // The vector comes from the host's context and is wrapped to the available messages: with 4
    // messages, vector 5 becomes 1. msiMessages must not be 0.
    msiQueue_.push_back(vector % params_.msiMessages);
}

void C::FlushMsi() {
    if (msiQueue_.empty()) {
        return;
    }
    // Repeated vectors are raised once, in the order they were first queued: 0, 1, 0 gives 0 and
    // 1.
    std::vector<unsigned> vectors;
    for (unsigned v : msiQueue_) {
        bool seen = false;
        for (unsigned w : vectors) {
            seen = seen || w == v;
        }
        if (!seen) {
            vectors.push_back(v);
        }
    }
    // Cleared before the link is checked, so interrupts queued while the function is blocked or
    // not attached are dropped rather than raised later.
    msiQueue_.clear();
    plat::pci::Address address;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (BlockedLocked() || !attached_) {
            return;
        }
        address = address_;
        for (unsigned v : vectors) {
            ++stats_.msiRaised[v];
        }
    }
    // No lock held: the host's interrupt path may read registers from inside RaiseMsi.
    for (unsigned v : vectors) {
        plat::pci::RaiseMsi(address, v);
    }
}

}  // namespace sim
