// The command ring: on a CRDB write the module reads command elements from its read position up to
// the rung value, carries them out, and posts one completion per command on event ring 0, in ring
// order. Worker thread only.
#include "module_core.h"
#include "module_util.h"
#include "plat/clock.h"

namespace sim {

using C = ModemModule::Core;

// Fixed table of the channels each execution environment accepts, consulted by StartChannel after
// the NCH check. The same channel can be good in one environment and refused in another: 25 is
// served in SBL but not in AMSS, where 24, 25, 30, 31, 34 and 35 are gaps.
bool ChannelServedIn(unsigned channel, uint32_t execEnv) {
    switch (execEnv) {
        case wire::kEeSbl:
            return channel == 2 || channel == 3 || channel == 25;
        case wire::kEeFlashProgrammer:
            return channel == 34 || channel == 35;
        case wire::kEeAmss:
            return (channel <= 23 && channel != 2 && channel != 3) || (channel >= 26 && channel <= 29) ||
                   channel == 32 || channel == 33 || channel == 36 || channel == 37 ||
                   (channel >= 42 && channel <= 49) || (channel >= 60 && channel <= 67) ||
                   (channel >= 92 && channel <= 102);
        default:
            return false;  // the boot loaders and the other environments serve no channel
    }
}

void C::HandleCommandDoorbell(uint64_t value) {
    if (!command_.valid) {
        HostError("command doorbell 0x%llx rung with no command ring loaded (state %u)", U(value), state_);
        return;
    }
    if (!InRing(value, command_.rbase, command_.rlen)) {
        HostError("command doorbell 0x%llx is not an element of the command ring", U(value));
        return;
    }
    // The target is exclusive: ProcessCommands stops when the read position equals it. A later
    // doorbell just moves the target, and commands not yet read are still picked up, since the
    // read position is kept apart.
    command_.target = value;
    ProcessCommands();  // outside M0 the commands wait for it
}

// Each pass either settles the held completion or takes one command, and the preconditions are
// tested again every time, because posting events, running channels and hooks can come between
// passes.
void C::ProcessCommands() {
    for (;;) {
        if (!command_.valid || state_ != wire::kStateM0 || sysErr_) {
            return;
        }
        // A held command has already been carried out; only its completion waits. Returning here
        // without reading further is what keeps completions in ring order, and the entry stays for
        // a later call to find.
        if (held_) {
            if (held_->due > plat::clock::Now()) {
                return;  // later commands complete after this one
            }
            // Copied out first, because the reset destroys the held value that the lines below
            // still need.
            HeldCompletion done = *held_;
            held_.reset();
            PostEvent(0, done.element, true);
            Count([](ModuleStats& s) { ++s.commandsCompleted; });
            // The started channel runs only after its START completion has been posted, so events
            // from its first transfers cannot precede that completion.
            if (done.startedChannel != kNoChannel) {
                ProcessChannel(done.startedChannel);
            }
            continue;
        }
        if (command_.rp == command_.target) {
            return;
        }
        uint64_t at = command_.rp;
        // The read position moves on before the element is fetched, so a failed read skips that
        // element without a completion instead of fetching it again on the next pass.
        command_.rp = Advance(command_.rp, command_.rbase, command_.rlen);
        wire::RingElement element;
        if (!DmaRead(at, &element, sizeof element, "command element")) {
            continue;
        }
        FireHooks(HookPoint::kCommandReceived, wire::ElementChannel(element.dword3));
        if (!command_.valid || state_ != wire::kStateM0 || sysErr_) {
            return;  // a hook reset or failed the module
        }
        CommandResult result = ExecuteCommand(at, element);
        // No completion means a fault swallowed it. The command itself took effect, so a channel
        // it started must still be processed.
        if (!result.completion) {
            Count([](ModuleStats& s) { ++s.commandsLost; });
            if (result.startedChannel != kNoChannel) {
                ProcessChannel(result.startedChannel);
            }
            continue;
        }
        // The two delays add up: a general 5 ms and a fault's 20 ms hold the completion for 25 ms.
        // A sum of 0 posts at once.
        uint32_t delay = params_.commandDelayMs + result.extraDelayMs;
        if (delay != 0) {
            held_ = HeldCompletion{*result.completion, DueIn(delay), result.startedChannel};
            continue;
        }
        PostEvent(0, *result.completion, true);
        Count([](ModuleStats& s) { ++s.commandsCompleted; });
        if (result.startedChannel != kNoChannel) {
            ProcessChannel(result.startedChannel);
        }
    }
}

// Carries out one command and builds its completion, leaving the completion empty when a fault
// loses it. The caller does the posting and runs the started channel.
C::CommandResult C::ExecuteCommand(uint64_t address, const wire::RingElement& command) {
    uint32_t type = wire::ElementType(command.dword3);
    unsigned channel = wire::ElementChannel(command.dword3);
    // Stray bits are only reported; the command is still carried out by its type and channel.
    if (command.pointer != 0 || command.dword2 != 0 || (command.dword3 & 0xFFFF) != 0) {
        HostError("command element at 0x%llx carries bits beyond its type and channel", U(address));
    }

    CommandResult result;
    std::optional<CommandFault> fault;
    // The front fault applies to whichever command comes next, regardless of type or channel. A
    // count of 2 covers two commands and is then removed; a count of 0 is never decremented, so
    // that fault stays at the front. It is copied because pop_front destroys the original.
    if (!commandFaults_.empty()) {
        CommandFault& f = commandFaults_.front();
        fault = f;
        if (f.count > 0 && --f.count == 0) {
            commandFaults_.pop_front();
        }
        Trace(kTraceFault, "command fault on type 0x%02x channel %u", type, channel);
    }

    uint32_t code;
    if (fault && fault->action == CommandFault::Action::kFail) {
        code = fault->code;  // refused: nothing changes
    } else {
        switch (type) {
            case wire::kTypeStartChannel:
                code = StartChannel(channel);
                if (code == wire::kCodeSuccess) {
                    result.startedChannel = channel;
                }
                break;
            case wire::kTypeResetChannel:
            case wire::kTypeStopChannel:
                // Only the channel number is checked: stopping or resetting an idle channel also
                // succeeds.
                if (channel >= nch_) {
                    HostError("command 0x%02x for channel %u beyond NCH %u", type, channel, nch_);
                    code = wire::kCodeChannelUnavailable;
                } else {
                    ResetChannel(channel, type == wire::kTypeStopChannel);
                    code = wire::kCodeSuccess;
                }
                break;
            default:
                HostError("command element at 0x%llx has unknown type 0x%02x", U(address), type);
                code = wire::kCodeUndefinedCommand;
                break;
        }
    }
    Trace(kTraceRing, "command 0x%02x channel %u completes with code %u", type, channel, code);
    if (fault && fault->action == CommandFault::Action::kLose) {
        return result;
    }
    if (fault && fault->action == CommandFault::Action::kDelay) {
        result.extraDelayMs = fault->delayMs;
    }
    // The completion points at the command's own ring element, which lets the host match it to the
    // command.
    result.completion =
        wire::RingElement{address, wire::EventDword2(code), wire::EventDword3(wire::kTypeCommandCompletion)};
    return result;
}

// Validates the channel and its host-memory context, then loads the ring from it. Every check
// comes before the channel is touched, so a refusal up to there leaves a running channel as it
// was.
uint32_t C::StartChannel(unsigned channel) {
    uint32_t ee;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ee = regs_.execEnv;
    }
    if (channel >= nch_) {
        HostError("START_CHAN for channel %u beyond NCH %u", channel, nch_);
        return wire::kCodeChannelUnavailable;
    }
    if (!ChannelServedIn(channel, ee)) {
        HostError("START_CHAN for channel %u, which execution environment %u does not serve", channel, ee);
        return wire::kCodeChannelUnavailable;
    }
    Channel& ch = channels_[channel];
    wire::RingContext ctx;
    if (!DmaRead(ch.ctx, &ctx, sizeof ctx, "channel context")) {
        return wire::kCodeContextError;
    }
    char what[32];
    std::snprintf(what, sizeof what, "channel %u", channel);
    if (ctx.type != wire::kChannelTypeOutbound && ctx.type != wire::kChannelTypeInbound) {
        HostError("channel %u: context type %u", channel, ctx.type);
        return wire::kCodeContextError;
    }
    // The index comes from host memory, so the bound must be tested before it is used on rings_.
    if (ctx.index >= ner_ || !rings_[ctx.index].valid) {
        HostError("channel %u: event ring %u is not loaded", channel, ctx.index);
        return wire::kCodeContextError;
    }
    if (!ValidRing(ctx.rbase, ctx.rlen, what)) {
        return wire::kCodeContextError;
    }
    if (!InRing(ctx.rp, ctx.rbase, ctx.rlen) || !InRing(ctx.wp, ctx.rbase, ctx.rlen)) {
        HostError("channel %u: rp 0x%llx or wp 0x%llx is not an element of its ring", channel, U(ctx.rp),
                  U(ctx.wp));
        return wire::kCodeContextError;
    }
    if (ch.run != Run::kIdle) {
        NotifyReset(channel);  // started again: what was in flight is gone
    }
    // The context address is not part of what the context supplies, so it has to be carried across
    // the wipe.
    uint64_t ctxAddress = ch.ctx;
    ch = Channel{};
    ch.ctx = ctxAddress;
    ch.run = Run::kRunning;
    ch.inbound = ctx.type == wire::kChannelTypeInbound;
    ch.eventRing = ctx.index;
    ch.burst = wire::ChBurstMode(ctx.config) == wire::kBurstModeOn;
    ch.rbase = ctx.rbase;
    ch.rlen = ctx.rlen;
    ch.rp = ctx.rp;
    ch.wp = ctx.wp;
    // Only the low byte, the channel state, is replaced; the upper 24 bits go back as the host
    // wrote them.
    uint32_t config = (ctx.config & ~0xFFu) | wire::kChStateRunning;
    if (!DmaWrite(ch.ctx + wire::kCtxConfigOffset, &config, sizeof config, "channel state")) {
        ch.run = Run::kIdle;
        return wire::kCodeContextError;
    }
    Trace(kTraceRing, "channel %u running: %s, event ring %u%s", channel, ch.inbound ? "inbound" : "outbound",
          ch.eventRing, ch.burst ? ", burst" : "");
    return wire::kCodeSuccess;
}

// Stop keeps the ring and its positions, while reset wipes everything but the context address. The
// caller must have checked the channel against NCH.
void C::ResetChannel(unsigned channel, bool stopOnly) {
    Channel& ch = channels_[channel];
    // A stopped channel is not idle, so a stop followed by a reset notifies twice.
    if (ch.run != Run::kIdle) {
        NotifyReset(channel);
    }
    if (stopOnly) {
        // An idle channel stays idle, as it has no loaded ring to be stopped on.
        if (ch.run == Run::kRunning) {
            ch.run = Run::kStopped;
        }
        ch.polling = false;
        ch.pollDue = 0;
        Trace(kTraceRing, "channel %u stopped", channel);
        return;
    }
    uint64_t ctxAddress = ch.ctx;
    ch = Channel{};
    ch.ctx = ctxAddress;
    Trace(kTraceRing, "channel %u reset", channel);
}

}  // namespace sim
