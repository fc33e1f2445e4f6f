// Transfer rings. A channel doorbell (or, for a polled burst-mode channel, a changed write pointer in
// its context) tells the module how far the host has posted TREs. Outbound, the module reads each
// TRE's buffer, gathers chained TREs into one data unit for the channel's function and posts events
// where the TREs ask for them. Inbound, the function's data units fill the posted TREs, one event per
// unit naming the TRE that holds its last byte. The context's rp follows every TRE consumed.
// Worker thread only.
#include "module_core.h"
#include "module_util.h"
#include "plat/clock.h"

namespace sim {

using C = ModemModule::Core;

namespace {

// The shortest real time between two polls of a burst-mode channel.
constexpr int64_t kBurstPollFloorNs = 10000;

}  // namespace

void C::HandleChannelDoorbell(unsigned channel, uint64_t value) {
    // The index is compared with nch_ before channels_ is touched. A doorbell for a channel that
    // is not running is counted and has no later effect: its write pointer is not stored.
    if (channel >= nch_ || channels_[channel].run != Run::kRunning) {
        HostError("doorbell 0x%llx for channel %u, which is not running, ignored", U(value), channel);
        Count([](ModuleStats& s) { ++s.ignoredDoorbells; });
        return;
    }
    Channel& ch = channels_[channel];
    // The value is the host's new write pointer, which is the element after the last TRE it
    // posted. A bad one leaves the old wp in force.
    if (!InRing(value, ch.rbase, ch.rlen)) {
        HostError("channel %u doorbell 0x%llx is not an element of its ring", channel, U(value));
        return;
    }
    ch.wp = value;
    if (ch.burst) {
        ch.polling = true;  // the host rings no more until the module reports OOB or DB_MODE
        ch.oobSent = false;
        ch.idleSince = 0;
    }
    ProcessChannel(channel);
}

void C::ProcessChannel(unsigned channel) {
    Channel& ch = channels_[channel];
    // The doorbell is not lost in these states, because HandleChannelDoorbell has stored the new
    // wp before calling.
    if (ch.run != Run::kRunning || state_ != wire::kStateM0 || sysErr_) {
        return;  // M0 entry picks the work up again
    }
    if (ch.inbound) {
        // Posted inbound TREs do nothing by themselves, so the function behind the channel is
        // asked to deliver what it has.
        PumpChannel(channel);
    } else {
        ProcessOutbound(channel);
    }
    SchedulePoll(channel);
}

void C::ProcessAllChannels() {
    // Commands run first, so the loop sees each channel in the state they leave it in.
    ProcessCommands();
    for (unsigned c = 0; c < nch_; ++c) {
        ProcessChannel(c);
    }
}

bool C::RefreshWritePointer(unsigned channel, bool poll) {
    Channel& ch = channels_[channel];
    uint64_t wp = 0;
    if (!DmaRead(ch.ctx + wire::kCtxWpOffset, &wp, sizeof wp, "channel write pointer",
                 poll ? &ModuleStats::burstPolls : nullptr)) {
        return false;
    }
    if (!InRing(wp, ch.rbase, ch.rlen)) {
        HostError("channel %u: context wp 0x%llx is not an element of its ring", channel, U(wp));
        return false;
    }
    bool changed = wp != ch.wp;
    ch.wp = wp;
    return changed;
}

void C::SchedulePoll(unsigned channel) {
    Channel& ch = channels_[channel];
    // Only a polled channel that has run out of TREs needs to look for more.
    if (ch.run != Run::kRunning || !ch.burst || !ch.polling || ch.rp != ch.wp || state_ != wire::kStateM0) {
        ch.pollDue = 0;
        return;
    }
    if (ch.idleSince == 0) {
        ch.idleSince = plat::clock::Now();
    }
    if (ch.pollDue == 0) {
        // The interval in platform time, but never shorter than a floor in real time: at a small time
        // scale the poll would otherwise spin.
        int64_t interval = int64_t(params_.burstPollUs) * (plat::clock::kTicksPerMillisecond / 1000);
        int64_t floor = int64_t(double(kBurstPollFloorNs) / 100.0 / plat::clock::Scale()) + 1;
        int64_t due = plat::clock::Now() + (interval > floor ? interval : floor);
        ch.pollDue = due == 0 ? 1 : due;
    }
}

void C::PollBurstChannel(unsigned channel, int64_t now) {
    Channel& ch = channels_[channel];
    if (ch.run != Run::kRunning || !ch.polling || state_ != wire::kStateM0 || sysErr_) {
        return;
    }
    if (RefreshWritePointer(channel, true)) {
        ch.idleSince = 0;
        ProcessChannel(channel);
        return;
    }
    if (ch.rp == ch.wp && ch.idleSince != 0 &&
        now - ch.idleSince >= int64_t(params_.burstIdleMs) * plat::clock::kTicksPerMillisecond) {
        EnterDoorbellMode(channel, wire::kCodeDbMode);
        return;
    }
    SchedulePoll(channel);
}

void C::EnterDoorbellMode(unsigned channel, uint32_t code) {
    Channel& ch = channels_[channel];
    // Polling ends before the event is posted. From here on the host must ring again, and
    // HandleChannelDoorbell turns polling back on.
    ch.polling = false;
    ch.pollDue = 0;
    ch.idleSince = 0;
    if (code == wire::kCodeOob) {
        ch.oobSent = true;
    }
    Trace(kTraceTransfer, "channel %u back to doorbell mode (%s)", channel,
          code == wire::kCodeOob ? "OOB" : "DB_MODE");
    // The event names the current rp, reports zero bytes and asks for an interrupt, since the host
    // would otherwise not know that a doorbell is needed.
    PostTransferEvent(channel, ch.rp, code, 0, true);
}

void C::PostTransferEvent(unsigned channel, uint64_t tre, uint32_t code, uint32_t bytes, bool interrupt) {
    // Only completions that report data are altered; error, OOB and DB_MODE events keep their byte
    // count. A negative count applies to each such event without running out.
    if ((code == wire::kCodeEot || code == wire::kCodeEob || code == wire::kCodeOverflow) &&
        oversize_.count != 0) {
        // The sum is capped at 16 bits: 1500 bytes with 500 extra give 2000, and 65,000 with 1000
        // extra give 65,535.
        bytes = bytes + oversize_.extra > 0xFFFF ? 0xFFFF : bytes + oversize_.extra;
        if (oversize_.count > 0) {
            --oversize_.count;
        }
        Trace(kTraceFault, "channel %u: transfer event reports %u bytes", channel, bytes);
    }
    wire::RingElement e{tre, wire::EventDword2(code, bytes),
                        wire::EventDword3(wire::kTypeTransferEvent, channel)};
    PostEvent(channels_[channel].eventRing, e, interrupt);
}

void C::ChannelError(unsigned channel, uint64_t tre, const char* why) {
    Channel& ch = channels_[channel];
    HostError("channel %u: %s at TRE 0x%llx; the channel stops until it is reset", channel, why, U(tre));
    // kError ends the processing loops and makes WriteInbound refuse further units. Polling stops
    // too, and the partly gathered unit is dropped so that half a chain never reaches the
    // function.
    ch.run = Run::kError;
    ch.polling = false;
    ch.pollDue = 0;
    ch.unit.clear();
    PostTransferEvent(channel, tre, wire::kCodeRingElementError, 0, true);
}

void C::ProcessOutbound(unsigned channel) {
    Channel& ch = channels_[channel];
    while (ch.run == Run::kRunning && ch.rp != ch.wp && state_ == wire::kStateM0 && !sysErr_) {
        uint64_t at = ch.rp;
        wire::RingElement tre;
        if (!DmaRead(at, &tre, sizeof tre, "TRE")) {
            ChannelError(channel, at, "TRE unreadable");
            return;
        }
        uint32_t length = wire::TreLength(tre.dword2);
        if (wire::ElementType(tre.dword3) != wire::kTypeTransfer || length == 0) {
            ChannelError(channel, at, "malformed TRE (type or length)");
            return;
        }
        if (ch.unit.size() + length > params_.maxTransferSize) {
            if (!ch.unitTooLarge) {
                HostError("channel %u: chained transfer beyond %u bytes is dropped", channel,
                          params_.maxTransferSize);
            }
            ch.unitTooLarge = true;
            ch.unit.clear();
        } else if (!ch.unitTooLarge) {
            size_t old = ch.unit.size();
            ch.unit.resize(old + length);
            if (!DmaRead(tre.pointer, ch.unit.data() + old, length, "outbound buffer")) {
                ChannelError(channel, at, "buffer outside host memory");
                return;
            }
        }
        ch.rp = Advance(ch.rp, ch.rbase, ch.rlen);
        DmaWrite(ch.ctx + wire::kCtxRpOffset, &ch.rp, sizeof ch.rp, "channel read pointer");

        if (!(tre.dword3 & wire::kTreChain)) {
            if (!ch.unitTooLarge) {
                size_t bytes = ch.unit.size();
                Count([bytes](ModuleStats& s) {
                    ++s.outboundUnits;
                    s.outboundBytes += bytes;
                });
                int b = outBinding_[channel];
                if (b >= 0 && bindings_[b].function) {
                    DataUnit unit;
                    unit.swap(ch.unit);
                    bindings_[b].function->OnOutboundUnit(std::move(unit));
                } else {
                    Trace(kTraceTransfer, "channel %u: %zu bytes with no function behind the channel",
                          channel, bytes);
                }
            }
            ch.unit.clear();
            ch.unitTooLarge = false;
        }
        bool interrupt = !(tre.dword3 & wire::kTreBei);
        if (tre.dword3 & wire::kTreIeot) {
            PostTransferEvent(channel, at, wire::kCodeEot, length, interrupt);
        } else if (tre.dword3 & wire::kTreIeob) {
            PostTransferEvent(channel, at, wire::kCodeEob, length, interrupt);
        }
    }
}

void C::SkipChainRest(unsigned channel) {
    Channel& ch = channels_[channel];
    bool moved = false;
    // If the posted TREs run out before the chain ends, skipChain stays set and the next
    // WriteInbound goes on from here.
    while (ch.skipChain && ch.rp != ch.wp) {
        wire::RingElement tre;
        if (!DmaRead(ch.rp, &tre, sizeof tre, "TRE")) {
            ch.skipChain = false;
            ChannelError(channel, ch.rp, "TRE unreadable");
            return;
        }
        ch.rp = Advance(ch.rp, ch.rbase, ch.rlen);
        moved = true;
        if (!(tre.dword3 & wire::kTreChain)) {
            ch.skipChain = false;
        }
    }
    // The context's rp is written once for all TREs skipped, and not at all if none was.
    if (moved) {
        DmaWrite(ch.ctx + wire::kCtxRpOffset, &ch.rp, sizeof ch.rp, "channel read pointer");
    }
}

bool C::WriteInbound(unsigned channel, const uint8_t* data, size_t length) {
    // False means that nothing was written to the host's inbound buffers. True means the unit is
    // finished with, even if it was cut short by an overflow or lost to a bad buffer.
    if (channel >= nch_) {
        return false;
    }
    Channel& ch = channels_[channel];
    if (ch.run != Run::kRunning || state_ != wire::kStateM0 || sysErr_ || !ch.inbound) {
        return false;
    }
    if (ch.skipChain) {
        SkipChainRest(channel);
        // While the old chain is still open, a new unit must not start in TREs that belong to the
        // previous transfer.
        if (ch.skipChain || ch.run != Run::kRunning) {
            return false;
        }
    }
    // The host rings no doorbell while the channel polls, so the context is read before the ring
    // is taken to be empty.
    if (ch.rp == ch.wp && ch.burst && ch.polling) {
        RefreshWritePointer(channel);
    }
    if (ch.rp == ch.wp) {
        if (ch.burst && ch.polling) {
            EnterDoorbellMode(channel, wire::kCodeOob);  // data has come and the host posted no buffer
        }
        return false;
    }

    // Find the TREs that take the unit: from rp, following CHAIN, until the unit fits.
    struct Piece {
        uint64_t at;
        wire::RingElement tre;
    };
    std::vector<Piece> plan;
    size_t capacity = 0;
    bool overflow = false;
    uint64_t p = ch.rp;
    // This loop only plans. A 3000-byte unit over chained TREs of 2048 bytes takes two of them:
    // 2048 falls short, CHAIN leads on, and 4096 is enough. Since no buffer is touched and rp
    // stays put, giving up here leaves the transfer as it was.
    for (;;) {
        if (p == ch.wp) {
            // A true result means wp has moved, so the same p is tested again against the new
            // value.
            if (ch.burst && ch.polling && RefreshWritePointer(channel)) {
                continue;
            }
            return false;  // the chain goes on beyond what the host has posted so far
        }
        wire::RingElement tre;
        if (!DmaRead(p, &tre, sizeof tre, "TRE")) {
            ChannelError(channel, p, "TRE unreadable");
            return false;
        }
        uint32_t len = wire::TreLength(tre.dword2);
        if (wire::ElementType(tre.dword3) != wire::kTypeTransfer || len == 0) {
            ChannelError(channel, p, "malformed TRE (type or length)");
            return false;
        }
        plan.push_back(Piece{p, tre});
        capacity += len;
        // An exact fit ends the search here, so it does not count as an overflow.
        if (capacity >= length) {
            break;
        }
        if (!(tre.dword3 & wire::kTreChain)) {
            overflow = true;  // the transfer ends before the unit does
            break;
        }
        p = Advance(p, ch.rbase, ch.rlen);
    }

    size_t offset = 0;
    uint32_t lastBytes = 0;
    for (const Piece& piece : plan) {
        size_t n = length - offset;
        size_t len = wire::TreLength(piece.tre.dword2);
        // Each piece takes the smaller of what is left and what fits: 2048 and then 952 for the
        // 3000-byte unit. On overflow the last buffer is filled and the rest of the unit is
        // discarded.
        n = n < len ? n : len;
        if (!DmaWrite(piece.tre.pointer, data + offset, n, "inbound buffer")) {
            ChannelError(channel, piece.at, "buffer outside host memory");
            return true;  // the unit cannot be delivered; the host is told by the error event
        }
        offset += n;
        lastBytes = static_cast<uint32_t>(n);
    }
    // rp passes all planned TREs at once, after the last buffer is written and before the event
    // goes out, so the host never sees a consumed TRE without its data.
    for (size_t i = 0; i < plan.size(); ++i) {
        ch.rp = Advance(ch.rp, ch.rbase, ch.rlen);
    }
    DmaWrite(ch.ctx + wire::kCtxRpOffset, &ch.rp, sizeof ch.rp, "channel read pointer");
    // After an overflow this is less than length, so the statistics count only what reached the
    // host.
    size_t delivered = offset;
    Count([delivered](ModuleStats& s) {
        ++s.inboundUnits;
        s.inboundBytes += delivered;
    });
    if (overflow) {
        Trace(kTraceTransfer, "channel %u: %zu-byte unit overflowed %zu bytes of buffers", channel, length,
              capacity);
    }

    const Piece& last = plan.back();
    // Either event bit on the last TRE is enough, and flags on earlier TREs of the chain post
    // nothing. lastBytes covers that TRE alone, 952 in the example above.
    if (last.tre.dword3 & (wire::kTreIeot | wire::kTreIeob)) {
        PostTransferEvent(channel, last.at, overflow ? wire::kCodeOverflow : wire::kCodeEot, lastBytes,
                          !(last.tre.dword3 & wire::kTreBei));
    }
    // The unit ended inside a longer chain. The unused TREs are consumed too, or the next unit
    // would land in the middle of this transfer.
    if (!overflow && (last.tre.dword3 & wire::kTreChain)) {
        ch.skipChain = true;  // the rest of the host's transfer belongs to this unit
        SkipChainRest(channel);
    }
    // The unit may have used up the last TRE, in which case a polling channel has to plan its next
    // look.
    SchedulePoll(channel);
    return true;
}

void C::PumpBinding(int binding) {
    // A negative binding marks a channel with no inbound function, so callers can pass the table
    // entry unchecked.
    if (binding < 0 || static_cast<size_t>(binding) >= bindings_.size() || !bindings_[binding].function) {
        return;
    }
    bindings_[binding].function->Pump();
}

void C::PumpChannel(unsigned channel) {
    PumpBinding(inBinding_[channel]);
}

void C::NotifyReset(unsigned channel) {
    // Either direction may have no function, and a negative entry is passed over.
    for (int b : {outBinding_[channel], inBinding_[channel]}) {
        if (b >= 0 && bindings_[b].function) {
            bindings_[b].function->OnReset(channel);
        }
    }
}

void C::StopChannelsOutsideEe() {
    uint32_t ee;
    {
        // execEnv is read under the lock because the host's thread can replace it with a SoC
        // reset.
        std::lock_guard<std::mutex> guard(mutex_);
        ee = regs_.execEnv;
    }
    for (unsigned c = 0; c < nch_; ++c) {
        Channel& ch = channels_[c];
        if (ch.run != Run::kIdle && !ChannelServedIn(c, ee)) {
            // The function hears of the reset while the channel still holds its old state; the
            // wipe comes after.
            NotifyReset(c);
            // Only the context address is carried over. It was worked out in LoadContexts, and the
            // channel needs it to be started again without a new load.
            uint64_t ctx = ch.ctx;
            ch = Channel{};
            ch.ctx = ctx;
            Trace(kTraceRing, "channel %u stopped: execution environment %u does not serve it", c, ee);
        }
    }
}

}  // namespace sim
