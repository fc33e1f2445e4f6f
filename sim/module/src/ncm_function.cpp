// The NCM data function and its network sides (see ncm_function.h).
#include "sim/module/ncm_function.h"

#include <bit>
#include <cstring>
#include <stdexcept>

#include "ncm_ntb.h"
#include "plat/clock.h"
#include "plat/trace.h"

namespace sim {

namespace {

constexpr uint32_t kTraceHostError = 0x01;  // the module's host-error trace flag
constexpr uint32_t kMinInputSize = 64;

bool PowerOfTwo(uint32_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

NcmParams Validate(NcmParams p) {
    auto fail = [](const char* what) { throw std::invalid_argument(std::string("NcmParams.") + what); };
    if (p.ntbInMaxSize < kMinInputSize || p.ntbInMaxSize > ncm::kNtb16MaxSize) {
        fail("ntbInMaxSize must lie in 64..65535 (16-bit blocks)");
    }
    if (p.ntbOutMaxSize < kMinInputSize || p.ntbOutMaxSize > ncm::kNtb16MaxSize) {
        fail("ntbOutMaxSize must lie in 64..65535 (16-bit blocks)");
    }
    if (!PowerOfTwo(p.ndpInDivisor) || p.ndpInPayloadRemainder >= p.ndpInDivisor) {
        fail("ndpInDivisor must be a power of two above ndpInPayloadRemainder");
    }
    if (!PowerOfTwo(p.ndpInAlignment) || p.ndpInAlignment < 4) {
        fail("ndpInAlignment must be a power of two of at least 4");
    }
    if (p.maxQueuedDatagrams == 0) {
        fail("maxQueuedDatagrams must be at least 1");
    }
    return p;
}

uint16_t Be16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void PutBe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// The Internet checksum's ones' complement sum, folded to 16 bits.
// The words are summed in the machine's own byte order, eight bytes at a time: a ones' complement sum
// taken in either byte order is the other's with its two bytes swapped, and every caller folds the
// result, so this gives the same checksum as adding the big-endian words one by one.
uint32_t SumWords(const uint8_t* p, size_t length, uint32_t sum = 0) {
    uint64_t wide = 0;
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t v;
        std::memcpy(&v, p + i, sizeof v);
        wide += (v & 0xFFFFFFFFu) + (v >> 32);
    }
    for (; i + 2 <= length; i += 2) {
        uint16_t v;
        std::memcpy(&v, p + i, sizeof v);
        wide += v;
    }
    if (i < length) {
        uint16_t v = 0;
        std::memcpy(&v, p + i, 1);  // a lone last byte is the high byte of a big-endian word
        wide += v;
    }
    while (wide >> 16) {
        wide = (wide & 0xFFFF) + (wide >> 16);
    }
    uint16_t folded = static_cast<uint16_t>(wide);
    if constexpr (std::endian::native == std::endian::little) {
        folded = static_cast<uint16_t>(folded << 8 | folded >> 8);
    }
    return sum + folded;
}

uint16_t Fold(uint32_t sum) {
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(sum);
}

// Sum of the UDP pseudo header and the UDP header and payload of an IPv4 datagram with a 20-byte header.
uint32_t UdpSum(const uint8_t* d, size_t length) {
    uint32_t sum = SumWords(d + 12, 8);  // source and destination addresses
    sum += 17;
    sum += static_cast<uint32_t>(length - 20);
    return SumWords(d + 20, length - 20, sum);
}

}  // namespace

// ---------------- network side ----------------

void NcmNetworkSide::Attach(std::function<void()> wake) {
    std::lock_guard<std::mutex> guard(wakeMutex_);
    wake_ = std::move(wake);
}

void NcmNetworkSide::WakeFunction() {
    std::lock_guard<std::mutex> guard(wakeMutex_);
    if (wake_) {
        wake_();
    }
}

// ---------------- the data function ----------------

NcmDataFunction::NcmDataFunction(std::shared_ptr<NcmNetworkSide> network, NcmParams params)
    : params_(Validate(params)), network_(std::move(network)), inputSize_(params_.ntbInMaxSize) {
    if (!network_) {
        throw std::invalid_argument("NcmDataFunction needs a network side");
    }
    network_->Attach([this] { Wake(); });
}

NcmDataFunction::~NcmDataFunction() {
    network_->Attach({});
}

void NcmDataFunction::Bind(ChannelPort* port) {
    ChannelFunction::Bind(port);
    Wake();  // a generator started before the function was plugged
}

void NcmDataFunction::Wake() {
    if (ChannelPort* port = Port()) {
        port->Wake();
    }
}

void NcmDataFunction::OnOutbound(const uint8_t* data, size_t length) {
    std::vector<ncm::BlockDatagram> datagrams;
    std::string why;
    uint64_t ignored = 0;
    const ncm::OutLimits limits{params_.ntbOutMaxSize, params_.ntbOutMaxDatagrams};
    if (!ncm::ParseBlock(data, length, limits, &datagrams, &ignored, &why)) {
        plat::trace::Emit("module", 2, kTraceHostError, "host error: NCM block dropped: " + why);
        std::lock_guard<std::mutex> guard(mutex_);
        ++stats_.badBlocks;
        stats_.lastError = why;
        return;
    }
    std::vector<NcmDatagram> replies;
    for (const ncm::BlockDatagram& d : datagrams) {
        network_->Uplink(d.session, d.data, d.length, &replies);
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ++stats_.uplinkBlocks;
        stats_.uplinkDatagrams += datagrams.size();
        stats_.ignoredNdps += ignored;
        for (NcmDatagram& r : replies) {
            if (queue_.size() >= params_.maxQueuedDatagrams) {
                ++stats_.droppedDatagrams;
                continue;
            }
            queue_.push_back(std::move(r));
        }
    }
    if (!replies.empty()) {
        Wake();
    }
}

std::vector<uint8_t> NcmDataFunction::BuildBlockLocked() {
    const ncm::InLayout layout{inputSize_, inputMaxDatagrams_, params_.ndpInDivisor,
                               params_.ndpInPayloadRemainder, params_.ndpInAlignment};
    std::optional<ncm::BlockWriter> writer;
    heldDatagrams_ = 0;
    for (;;) {
        if (queue_.empty()) {
            NcmDatagram produced;
            if (!network_->NextDownlink(&produced)) {
                break;
            }
            queue_.push_back(std::move(produced));
        }
        const NcmDatagram& head = queue_.front();
        if (!writer) {
            writer.emplace(layout, head.session);
        }
        if (writer->Session() != head.session) {
            break;  // one session per block: the next block takes it
        }
        if (!writer->Fits(head.bytes.size())) {
            if (!writer->Empty()) {
                break;
            }
            ++stats_.droppedDatagrams;  // larger than any block the host takes
            queue_.pop_front();
            writer.reset();
            continue;
        }
        writer->Add(head.bytes.data(), head.bytes.size());
        ++heldDatagrams_;
        queue_.pop_front();
    }
    if (!writer || writer->Empty()) {
        return {};
    }
    return writer->Finish(sequence_++);
}

void NcmDataFunction::Pump() {
    ChannelPort* port = Port();
    if (port == nullptr) {
        return;
    }
    for (;;) {
        std::vector<uint8_t> block;
        uint64_t datagrams;
        uint64_t generation;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (!held_) {
                std::vector<uint8_t> built = BuildBlockLocked();
                if (built.empty()) {
                    return;
                }
                held_ = std::move(built);
            }
            block = std::move(*held_);
            held_.reset();
            datagrams = heldDatagrams_;
            generation = generation_;
        }
        const bool placed = port->WriteInbound(block.data(), block.size());
        std::lock_guard<std::mutex> guard(mutex_);
        if (!placed) {
            if (generation == generation_) {
                held_ = std::move(block);  // offered again when the host posts a buffer
            }
            return;
        }
        ++stats_.downlinkBlocks;
        stats_.downlinkDatagrams += datagrams;
    }
}

void NcmDataFunction::OnReset(unsigned channel) {
    // Blocks on their way in belong to transfers the host has abandoned.
    ChannelPort* port = Port();
    if (port != nullptr && channel == port->InChannel()) {
        std::lock_guard<std::mutex> guard(mutex_);
        queue_.clear();
        held_.reset();
        ++generation_;
    }
}

bool NcmDataFunction::SetNtbInputSize(uint32_t size, uint16_t maxDatagrams) {
    if (size < kMinInputSize || size > params_.ntbInMaxSize) {
        return false;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    inputSize_ = size;
    inputMaxDatagrams_ = maxDatagrams;
    return true;
}

void NcmDataFunction::ResetFunction() {
    std::lock_guard<std::mutex> guard(mutex_);
    sequence_ = 0;
    queue_.clear();
    held_.reset();
    ++generation_;
}

NcmStats NcmDataFunction::Stats() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return stats_;
}

// ---------------- echo ----------------

void NcmEcho::Uplink(uint8_t session, const uint8_t* data, size_t length, std::vector<NcmDatagram>* replies) {
    const unsigned version = length > 0 ? data[0] >> 4 : 0;
    size_t address = 0, size = 0;
    if (version == 4 && length >= 20 && (data[0] & 0x0F) >= 5 && size_t(data[0] & 0x0F) * 4 <= length) {
        address = 12;
        size = 4;
    } else if (version == 6 && length >= 40) {
        address = 8;
        size = 16;
    } else {
        std::lock_guard<std::mutex> guard(mutex_);
        ++notIp_;
        return;
    }
    NcmDatagram reply{session, std::vector<uint8_t>(data, data + length)};
    // Swapping the addresses leaves every checksum that covers them as it was.
    std::swap_ranges(reply.bytes.begin() + address, reply.bytes.begin() + address + size,
                     reply.bytes.begin() + address + size);
    replies->push_back(std::move(reply));
    std::lock_guard<std::mutex> guard(mutex_);
    ++echoed_;
}

uint64_t NcmEcho::Echoed() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return echoed_;
}

uint64_t NcmEcho::NotIp() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return notIp_;
}

// ---------------- generator ----------------

std::vector<uint8_t> NcmTestDatagram(uint64_t sequence, size_t size) {
    std::vector<uint8_t> d(std::max(size, ncm::kTestHeaderSize), 0);
    const size_t length = d.size();
    d[0] = 0x45;
    PutBe16(&d[2], static_cast<uint16_t>(length));
    PutBe16(&d[4], static_cast<uint16_t>(sequence));
    d[6] = 0x40;  // don't fragment
    d[8] = 64;
    d[9] = 17;  // UDP
    std::copy(std::begin(ncm::kNetworkAddress), std::end(ncm::kNetworkAddress), &d[12]);
    std::copy(std::begin(ncm::kHostAddress), std::end(ncm::kHostAddress), &d[16]);
    PutBe16(&d[10], static_cast<uint16_t>(~Fold(SumWords(d.data(), 20))));
    PutBe16(&d[20], ncm::kTestPort);
    PutBe16(&d[22], ncm::kTestPort);
    PutBe16(&d[24], static_cast<uint16_t>(length - 20));
    const uint32_t seq = static_cast<uint32_t>(sequence);
    d[28] = static_cast<uint8_t>(seq >> 24);
    d[29] = static_cast<uint8_t>(seq >> 16);
    d[30] = static_cast<uint8_t>(seq >> 8);
    d[31] = static_cast<uint8_t>(seq);
    // The payload after the sequence number counts on from it, byte by byte, so it repeats every 256
    // bytes: the first 256 are written, the rest copied from them.
    uint8_t* payload = d.data() + 28;
    const size_t end = length - 28;
    constexpr size_t kPeriod = 256;
    for (size_t i = 4; i < std::min(end, 4 + kPeriod); ++i) {
        payload[i] = static_cast<uint8_t>(seq + i);
    }
    for (size_t i = 4 + kPeriod; i < end; i += kPeriod) {
        std::memcpy(payload + i, payload + 4, std::min(kPeriod, end - i));
    }
    uint16_t udp = static_cast<uint16_t>(~Fold(UdpSum(d.data(), length)));
    PutBe16(&d[26], udp == 0 ? 0xFFFF : udp);
    return d;
}

bool NcmGenerator::Start(size_t size, uint64_t count, uint8_t session) {
    if (size < ncm::kTestHeaderSize || size > 0xFFFF) {
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        running_ = true;
        size_ = size;
        count_ = count;
        produced_ = 0;
        session_ = session;
    }
    WakeFunction();
    return true;
}

void NcmGenerator::Stop() {
    std::lock_guard<std::mutex> guard(mutex_);
    running_ = false;
}

uint64_t NcmGenerator::Produced() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return produced_;
}

void NcmGenerator::Uplink(uint8_t, const uint8_t*, size_t, std::vector<NcmDatagram>*) {
    // The generator only sends; what the host sends it is taken and forgotten.
}

bool NcmGenerator::NextDownlink(NcmDatagram* out) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!running_ || (count_ != 0 && produced_ >= count_)) {
        return false;
    }
    out->session = session_;
    out->bytes = NcmTestDatagram(produced_++, size_);
    return true;
}

// ---------------- checker ----------------

void NcmChecker::Uplink(uint8_t, const uint8_t* d, size_t length, std::vector<NcmDatagram>*) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (length < ncm::kTestHeaderSize || d[0] != 0x45 || Be16(d + 2) != length || d[9] != 17 ||
        Be16(d + 24) != length - 20) {
        ++stats_.malformed;
        return;
    }
    if (Fold(SumWords(d, 20)) != 0xFFFF || Be16(d + 26) == 0 || Fold(UdpSum(d, length)) != 0xFFFF) {
        ++stats_.badChecksum;
        return;
    }
    const uint32_t seq = uint32_t(d[28]) << 24 | uint32_t(d[29]) << 16 | uint32_t(d[30]) << 8 | d[31];
    if (seq < stats_.nextSequence) {
        ++stats_.outOfOrder;
    } else {
        stats_.lost += seq - stats_.nextSequence;
        stats_.nextSequence = uint64_t(seq) + 1;
    }
    ++stats_.received;
    stats_.bytes += length;
    cv_.notify_all();
}

NcmCheckerStats NcmChecker::Stats() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return stats_;
}

void NcmChecker::Reset() {
    std::lock_guard<std::mutex> guard(mutex_);
    stats_ = {};
}

bool NcmChecker::WaitForReceived(uint64_t count, uint32_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    int64_t deadline = plat::clock::Now() + int64_t(timeoutMs) * plat::clock::kTicksPerMillisecond;
    return plat::clock::WaitUntil(cv_, lock, deadline, [&] { return stats_.received >= count; });
}

}  // namespace sim
