// The tests' hand-written MHI host.
#include "mhi_test_host.h"

#include <cctype>
#include <cstring>
#include <stdexcept>

#include "plat/clock.h"
#include "plat/physmem.h"

namespace simtest {

namespace {

// Turns a relative limit into an absolute platform time, the form WaitUntil and WaitFor compare
// with. The limit is widened before the multiplication so that the product is formed in 64 bits.
int64_t Deadline(uint32_t ms) {
    return plat::clock::Now() + int64_t(ms) * plat::clock::kTicksPerMillisecond;
}

// Ring positions are physical addresses that run from rbase up to, but not including, rbase +
// 4096. With 16-byte elements, the step from rbase + 4080 lands on rbase again.
uint64_t NextElement(uint64_t p, uint64_t rbase) {
    p += wire::kElementSize;
    return p >= rbase + kRingBytes ? rbase : p;
}

uint64_t PrevElement(uint64_t p, uint64_t rbase) {
    return p == rbase ? rbase + kRingBytes - wire::kElementSize : p - wire::kElementSize;
}

// The 62 channels a host may use.
bool ValidChannel(unsigned c) {
    // The ranges add up to 24 + 5 + 6 + 8 + 8 + 11 = 62. InitContexts gives numbers in the gaps,
    // such as 24 or 30, an all-zero context.
    return c <= 23 || (c >= 25 && c <= 29) || (c >= 32 && c <= 37) || (c >= 42 && c <= 49) ||
           (c >= 60 && c <= 67) || (c >= 92 && c <= 102);
}

}  // namespace

// Seven is odd, so the first 256 bytes all differ, and i >> 8 shifts each later block so that data
// displaced by 256 bytes does not compare equal. With seed 0x42, byte 0 is 0x42, byte 1 is 0x49
// and byte 256 is 0x43.
std::vector<uint8_t> Pattern(size_t length, uint8_t seed) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    }
    return bytes;
}

// "too large" becomes "TooLarge": a character that is not alphanumeric is dropped and capitalises
// the next one kept. GoogleTest needs parameter names to be non-empty and unique, so descriptions
// in one suite must differ in more than punctuation.
std::string CaseName(const char* description) {
    std::string name;
    bool upper = true;
    for (const char* c = description; *c; ++c) {
        // The cast matters because isalnum and toupper are undefined for negative values other
        // than EOF, which a plain char may hold.
        if (std::isalnum(static_cast<unsigned char>(*c))) {
            name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c;
            upper = false;
        } else {
            upper = true;
        }
    }
    return name;
}

sim::ModuleParams StayIn(uint32_t execEnv) {
    sim::ModuleParams p;
    p.bootScript = {{execEnv, sim::BootStage::Advance::kHold, 0}};
    return p;
}

MhiTestHost::MhiTestHost(sim::ModuleParams params, HostOptions options)
    : module_(std::make_shared<sim::ModemModule>(std::move(params))), options_(options) {
    area_ = static_cast<uint8_t*>(
        plat::phys::Allocate(kSharedAreaSize, 0, 0, 0, plat::phys::CacheType::NonCached, &areaPhys_));
    data_ = static_cast<uint8_t*>(
        plat::phys::Allocate(options_.dataWindowSize, 0, 0, 0, plat::phys::CacheType::Cached, &dataPhys_));
    if (area_ == nullptr || data_ == nullptr) {
        throw std::runtime_error("no simulated memory for the test host");
    }
    // The handler is connected before the module is attached, so a message sent during attachment
    // is counted. It may run on another thread, which is why the counters are changed under
    // msiMutex_.
    plat::pci::ConnectMsi(kSlot, [this](unsigned message) {
        {
            std::lock_guard<std::mutex> guard(msiMutex_);
            if (message < 32) {
                ++msi_[message];
            }
        }
        // Notifying after the lock is released lets a woken waiter take the mutex without blocking
        // on this handler.
        msiCv_.notify_all();
    });
    plat::pci::Attach(kSlot, module_);
    bar_ = plat::pci::BarPhysical(kSlot, 0);
}

// Teardown goes from the users of memory to the memory itself. The MSI handler captures this, so
// it is disconnected before the members die. A test must drop any pointer it got from shared()
// first, since the reset below destroys the module only when it releases the last reference.
MhiTestHost::~MhiTestHost() {
    plat::pci::Detach(kSlot);
    plat::pci::DisconnectMsi(kSlot);
    module_.reset();  // joins the module's worker before the memory goes
    plat::phys::Free(area_);
    plat::phys::Free(data_);
}

uint32_t MhiTestHost::Read32(uint32_t offset) {
    uint64_t v = 0;
    plat::pci::MmioRead(Bar() + offset, 4, &v);
    return static_cast<uint32_t>(v);
}

uint64_t MhiTestHost::Read64(uint32_t offset) {
    uint64_t v = 0;
    plat::pci::MmioRead(Bar() + offset, 8, &v);
    return v;
}

void MhiTestHost::Write32(uint32_t offset, uint32_t value) {
    plat::pci::MmioWrite(Bar() + offset, 4, value);
}
void MhiTestHost::Write64(uint32_t offset, uint64_t value) {
    plat::pci::MmioWrite(Bar() + offset, 8, value);
}

// Bit 31 enables the access, followed by bus, device, function and a dword-aligned offset; offset
// 0x13 therefore selects the dword at 0x10. The address and data accesses form a pair, so two
// threads must not interleave them.
uint32_t MhiTestHost::ConfigPort32(uint32_t offset) {
    uint32_t address = 0x80000000u | uint32_t(kSlot.bus) << 16 | uint32_t(kSlot.device) << 11 |
                       uint32_t(kSlot.function) << 8 | (offset & 0xFC);
    plat::pci::PortWrite(0xCF8, 4, address);
    return plat::pci::PortRead(0xCFC, 4);
}

void MhiTestHost::ConfigPortWrite32(uint32_t offset, uint32_t value) {
    uint32_t address = 0x80000000u | uint32_t(kSlot.bus) << 16 | uint32_t(kSlot.device) << 11 |
                       uint32_t(kSlot.function) << 8 | (offset & 0xFC);
    plat::pci::PortWrite(0xCF8, 4, address);
    plat::pci::PortWrite(0xCFC, 4, value);
}

// Counts only grow and are never cleared, so a test takes one before its action and compares
// afterwards. The vector must be below 32.
uint64_t MhiTestHost::MsiCount(unsigned vector) {
    std::lock_guard<std::mutex> guard(msiMutex_);
    return msi_[vector];
}

// atLeast is a running total, not a number of new messages: pass an earlier MsiCount plus one to
// wait for one more. A message that arrived before this call still counts, because the predicate
// is checked under the lock.
bool MhiTestHost::WaitMsi(unsigned vector, uint64_t atLeast, uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(msiMutex_);
    return plat::clock::WaitUntil(msiCv_, lock, Deadline(timeoutMs), [&] { return msi_[vector] >= atLeast; });
}

// pred runs without msiMutex_ held, so it may itself call MsiCount. Register and context changes
// need not come with an MSI, hence the sleep is capped at one platform millisecond before pred is
// tried again.
bool MhiTestHost::WaitFor(const std::function<bool()>& pred, uint32_t timeoutMs) {
    int64_t deadline = Deadline(timeoutMs);
    for (;;) {
        if (pred()) {
            return true;
        }
        if (plat::clock::Now() > deadline) {
            // One last try covers a condition that became true between the first check and the
            // reading of the clock.
            return pred();
        }
        std::unique_lock<std::mutex> lock(msiMutex_);
        msiCv_.wait_for(lock, plat::clock::ToReal(plat::clock::kTicksPerMillisecond));
    }
}

// Sizes are rounded up to 16, so 5000 bytes take 5008. Nothing is given back before the host is
// destroyed, so a long test may need a larger dataWindowSize. A size of zero takes no space, and
// the next buffer then gets the same address.
uint64_t MhiTestHost::AllocBuffer(size_t size) {
    size_t aligned = (size + 15) & ~size_t(15);
    if (dataUsed_ + aligned > options_.dataWindowSize) {
        throw std::runtime_error("test data window exhausted");
    }
    uint64_t phys = dataPhys_ + dataUsed_;
    dataUsed_ += aligned;
    return phys;
}

uint8_t* MhiTestHost::Virt(uint64_t phys) {
    return static_cast<uint8_t*>(plat::phys::VirtualOf(phys));
}

std::vector<uint8_t> MhiTestHost::Bytes(uint64_t phys, size_t length) {
    uint8_t* p = Virt(phys);
    return std::vector<uint8_t>(p, p + length);
}

void MhiTestHost::Fill(uint64_t phys, const std::vector<uint8_t>& bytes) {
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!bytes.empty()) {
        std::memcpy(Virt(phys), bytes.data(), bytes.size());
    }
}

wire::RingContext MhiTestHost::ChannelContext(unsigned channel) {
    wire::RingContext ctx;
    std::memcpy(&ctx, area_ + kChannelContexts + channel * sizeof ctx, sizeof ctx);
    return ctx;
}

wire::RingContext MhiTestHost::EventContext(unsigned ring) {
    wire::RingContext ctx;
    std::memcpy(&ctx, area_ + kEventContexts + ring * sizeof ctx, sizeof ctx);
    return ctx;
}

// This replaces the whole context, including the rp that the module advances. On a running ring
// use SetChannelWp, which leaves the other fields alone.
void MhiTestHost::SetChannelContext(unsigned channel, const wire::RingContext& ctx) {
    std::memcpy(area_ + kChannelContexts + channel * sizeof ctx, &ctx, sizeof ctx);
}

void MhiTestHost::SetEventContext(unsigned ring, const wire::RingContext& ctx) {
    std::memcpy(area_ + kEventContexts + ring * sizeof ctx, &ctx, sizeof ctx);
}

void MhiTestHost::SetEventWp(unsigned ring, uint64_t wp) {
    std::memcpy(area_ + kEventContexts + ring * sizeof(wire::RingContext) + wire::kCtxWpOffset, &wp,
                sizeof wp);
}

void MhiTestHost::SetChannelWp(unsigned channel, uint64_t wp) {
    std::memcpy(area_ + kChannelContexts + channel * sizeof(wire::RingContext) + wire::kCtxWpOffset, &wp,
                sizeof wp);
}

bool MhiTestHost::WaitReady(uint32_t timeoutMs) {
    return WaitFor([this] { return (Read32(wire::kRegMhiStatus) & wire::kStatusReady) != 0; }, timeoutMs);
}

// Rewrites the contexts and the host's own ring positions together, because the two must agree.
// Events not yet read are forgotten, so this belongs to a fresh start and not to ReenterM0.
void MhiTestHost::InitContexts() {
    bool singleMsi = module_->MsiMessages() == 1;
    for (unsigned c = 0; c < wire::kMaxChannels; ++c) {
        wire::RingContext ctx{};
        if (ValidChannel(c)) {
            uint32_t burst = 0;
            if (c == 102) {
                burst = 2;
            } else if (c == 100 || c == 101) {
                burst = options_.burst ? 3 : 2;
            }
            ctx.config = wire::kChStateEnabled | burst << 8;
            // Odd channels are inbound and even ones outbound, except 102, which is inbound
            // although even.
            ctx.type = (c % 2 == 1 || c == 102) ? wire::kChannelTypeInbound : wire::kChannelTypeOutbound;
            // Channels 100, 101 and 102 report on event rings 1, 2 and 3, and the others on ring
            // 0. Using all three therefore takes eventRings = 4.
            ctx.index = c == 100 ? 1 : c == 101 ? 2 : c == 102 ? 3 : 0;
            ctx.rbase = ChannelRing(c);
            ctx.rlen = kRingBytes;
            ctx.rp = ctx.wp = ctx.rbase;
        }
        SetChannelContext(c, ctx);
        channelWp_[c] = ChannelRing(c);
    }
    // The shared area has room for four event rings: 0x80000 + 4 * 4096 is 0x84000, where the
    // command ring begins. eventRings must not exceed that.
    for (unsigned e = 0; e < options_.eventRings; ++e) {
        wire::RingContext ctx{};
        ctx.config = (e == 2 ? options_.ring2Moderation : 0) << 16;
        ctx.type = wire::kEventRingType;
        // Each ring signals on the vector of its own number, unless the module has a single
        // message; then they share vector 0.
        ctx.index = singleMsi ? 0 : e;
        ctx.rbase = EventRing(e);
        ctx.rlen = kRingBytes;
        ctx.rp = ctx.wp = ctx.rbase;
        SetEventContext(e, ctx);
        eventRp_[e] = ctx.rbase;
    }
    wire::RingContext cmd{};
    cmd.rbase = CommandRingBase();
    cmd.rlen = kRingBytes;
    cmd.rp = cmd.wp = cmd.rbase;
    std::memcpy(area_ + kCommandContext, &cmd, sizeof cmd);
    commandWp_ = cmd.rbase;
}

void MhiTestHost::ProgramRegisters() {
    uint32_t cfg = Read32(wire::kRegMhiCfg);
    // The low 16 bits are kept and the ring count goes into bits 23:16. From the power-on value
    // 128 with four rings the result is 0x03040080.
    Write32(wire::kRegMhiCfg, (cfg & 0xFFFF) | options_.eventRings << 16 | 3u << 24);
    Write64(wire::kRegCcaBap, areaPhys_ + kChannelContexts);
    Write64(wire::kRegEcaBap, areaPhys_ + kEventContexts);
    Write64(wire::kRegCrcBap, areaPhys_ + kCommandContext);
    Write64(wire::kRegCtrlBase, areaPhys_);
    Write64(wire::kRegCtrlLimit, areaPhys_ + kSharedAreaSize);
    Write64(wire::kRegDataBase, dataPhys_);
    Write64(wire::kRegDataLimit, dataPhys_ + options_.dataWindowSize);
}

// The write pointer goes one element behind the host's read position. On a fresh ring that is
// rbase + 4080, so 255 of 256 elements are usable. Filling all of them would bring rp back to the
// host's position, which EventRingEmpty takes for an empty ring. The context is updated before the
// doorbell announces it.
void MhiTestHost::HandEventRing(unsigned ring) {
    uint64_t wp = PrevElement(eventRp_[ring], EventRing(ring));
    SetEventWp(ring, wp);
    Write64(wire::kEventDoorbellOffset + 8 * ring, wp);
}

void MhiTestHost::GiveCredit(unsigned ring) {
    HandEventRing(ring);
}

void MhiTestHost::RequestState(uint32_t state) {
    uint32_t ctrl = Read32(wire::kRegMhiCtrl);
    Write32(wire::kRegMhiCtrl, (ctrl & ~0xFF00u) | state << 8);
}

void MhiTestHost::Reset() {
    Write32(wire::kRegMhiCtrl, Read32(wire::kRegMhiCtrl) | wire::kCtrlReset);
}

// RESET has to read as clear first, so that the READY checked next belongs to the new start.
// Contexts and registers are left to the caller.
bool MhiTestHost::ResetToReady() {
    Reset();
    return WaitFor([this] { return (Read32(wire::kRegMhiCtrl) & wire::kCtrlReset) == 0; }) && WaitReady();
}

uint32_t MhiTestHost::BringUp() {
    if (!WaitReady()) {
        throw std::runtime_error("module never became READY");
    }
    InitContexts();
    return ReenterM0();
}

uint32_t MhiTestHost::ReenterM0() {
    if (!WaitFor([this] { return State() == wire::kStateReady; })) {
        throw std::runtime_error("module not READY");
    }
    ProgramRegisters();
    // Ring 0 needs credit before the M0 request, because both answers, the state change and then
    // the execution environment, arrive there.
    HandEventRing(0);
    RequestState(wire::kStateM0);
    auto m0 = NextEvent(0);
    auto ee = NextEvent(0);
    if (!m0 || Type(*m0) != wire::kTypeStateChange || !ee || Type(*ee) != wire::kTypeExecEnv) {
        throw std::runtime_error("no M0 and execution-environment events after the M0 request");
    }
    for (unsigned e = 1; e < options_.eventRings; ++e) {
        HandEventRing(e);
    }
    return ee->dword2 >> 24;
}

bool MhiTestHost::EventRingEmpty(unsigned ring) {
    return EventContext(ring).rp == eventRp_[ring];
}

// On a timeout the read position stays put and nullopt is returned. With autoCredit off, the
// module runs out of elements unless the test calls GiveCredit.
std::optional<wire::RingElement> MhiTestHost::NextEvent(unsigned ring, uint32_t timeoutMs) {
    if (!WaitFor([&] { return !EventRingEmpty(ring); }, timeoutMs)) {
        return std::nullopt;
    }
    uint64_t at = eventRp_[ring];
    wire::RingElement e;
    std::memcpy(&e, Virt(at), sizeof e);
    // A consumed slot is zeroed so that an old event cannot pass for a new one after the ring
    // wraps.
    std::memset(Virt(at), 0, sizeof e);
    eventRp_[ring] = NextElement(at, EventRing(ring));
    if (options_.autoCredit) {
        HandEventRing(ring);
    }
    return e;
}

// The element is stored before the doorbell makes it visible. Only the doorbell carries the new
// position; the wp in the command context is not changed.
uint64_t MhiTestHost::SendCommand(uint32_t type, unsigned channel) {
    uint64_t at = commandWp_;
    wire::RingElement cmd{0, 0, type << 16 | channel << 24};
    std::memcpy(Virt(at), &cmd, sizeof cmd);
    commandWp_ = NextElement(commandWp_, CommandRingBase());
    Write64(wire::kRegCrDb, commandWp_);
    return at;
}

// Takes whatever event comes next on ring 0, so earlier events there must be consumed first.
// Callers check the type, as StartChannel does.
std::optional<wire::RingElement> MhiTestHost::Command(uint32_t type, unsigned channel, uint32_t timeoutMs) {
    SendCommand(type, channel);
    return NextEvent(0, timeoutMs);
}

bool MhiTestHost::StartChannel(unsigned channel) {
    auto done = Command(wire::kTypeStartChannel, channel);
    return done && Type(*done) == wire::kTypeCommandCompletion && Code(*done) == wire::kCodeSuccess;
}

// The TRE is written before the wp that covers it. Only 16 bits of length fit, so 65536 would
// become 0, and a caller must not queue more than the ring can hold unprocessed. Several TREs may
// be queued before one RingChannel.
uint64_t MhiTestHost::QueueTre(unsigned channel, uint64_t buffer, uint32_t length, uint32_t flags) {
    uint64_t at = channelWp_[channel];
    wire::RingElement tre{buffer, length & 0xFFFF, wire::kTypeTransfer << 16 | flags};
    std::memcpy(Virt(at), &tre, sizeof tre);
    channelWp_[channel] = NextElement(at, ChannelRing(channel));
    SetChannelWp(channel, channelWp_[channel]);
    return at;
}

void MhiTestHost::RingChannel(unsigned channel) {
    Write64(wire::kChannelDoorbellOffset + 8 * channel, channelWp_[channel]);
}

uint64_t MhiTestHost::SendUnit(unsigned channel, const std::vector<uint8_t>& bytes) {
    uint64_t buffer = AllocBuffer(bytes.size());
    Fill(buffer, bytes);
    uint64_t tre = QueueTre(channel, buffer, static_cast<uint32_t>(bytes.size()), wire::kTreIeot);
    RingChannel(channel);
    return tre;
}

// Returns the TRE's address, which the tests match against the completion event's pointer. The
// buffer's own address is in the TRE.
uint64_t MhiTestHost::PostReceive(unsigned channel, uint32_t length) {
    uint64_t buffer = AllocBuffer(length);
    uint64_t tre = QueueTre(channel, buffer, length, wire::kTreIeot);
    RingChannel(channel);
    return tre;
}

}  // namespace simtest
