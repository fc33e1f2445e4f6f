// The class driver's message stream as a pseudo-terminal, over the stand-in USB function: a tool that
// opens the node as MBIM tools do (non-blocking, no controlling terminal) sees every byte value cross
// unchanged, its byte stream cut into transfers by MessageLength, answers longer than its OPEN's
// MaxControlTransfer in fragments and its own fragments put back together; bad transfers get a
// FUNCTION_ERROR and the stream goes on; nothing is left for the next tool; and a tool that stops
// reading loses whole old messages only, never the stream's framing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>

#include "fake_mbim_device.h"
#include "mbim_test_support.h"
#include "plat/clock.h"
#include "sim/host/mbim_pty_device.h"

namespace mbimhosttest {
namespace {

using mbimtest::At32;
using sim::host::MbimClassDriver;
using sim::host::MbimPtyDevice;

constexpr int kReadMs = 20000;  // real time a read waits for the driver's answer

// A tool on the node: opens it as MBIM tools do and reads transfers cut by their MessageLength.
class Tool {
  public:
    explicit Tool(const std::string& path)
        : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
    ~Tool() { Close(); }
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void Close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    void Write(const Bytes& bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + at, bytes.size() - at);
            if (n < 0 && errno == EAGAIN) {
                pollfd p{fd_, POLLOUT, 0};
                ASSERT_EQ(::poll(&p, 1, kReadMs), 1) << "the node takes no more bytes";
                continue;
            }
            ASSERT_GT(n, 0) << std::strerror(errno);
            at += static_cast<size_t>(n);
        }
    }
    // The next transfer; empty when none came within `ms` real milliseconds.
    Bytes Next(int ms = kReadMs) {
        for (;;) {
            if (buffer_.size() >= 12 && buffer_.size() >= At32(buffer_, 4)) {
                const size_t length = At32(buffer_, 4);
                EXPECT_GE(length, 12u);
                Bytes transfer(buffer_.begin(), buffer_.begin() + static_cast<long>(length));
                buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(length));
                return transfer;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, ms) != 1) {
                return {};
            }
            uint8_t chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n <= 0) {
                return {};
            }
            buffer_.insert(buffer_.end(), chunk, chunk + n);
        }
    }
    // The next transfer that is not an indication.
    Bytes NextAnswer() {
        Bytes t = Next();
        while (t.size() >= 12 && At32(t, 0) == 0x80000007u) {
            t = Next();
        }
        return t;
    }

  private:
    int fd_;
    Bytes buffer_;
};

class PtyDevice : public ::testing::Test {
  protected:
    void Start(sim::MbimParams mbim = {}) {
        DeviceConfig config;
        device = std::make_shared<FakeMbimDevice>(config, std::make_shared<sim::NcmEcho>(), mbim);
        driver = std::make_unique<MbimClassDriver>();
        const Bytes configuration = MbimConfiguration(config.maxControlMessage, config.networkCapabilities);
        std::string why;
        ASSERT_TRUE(driver->Bind(configuration.data(), configuration.size(), 0, device, &why)) << why;
        ASSERT_TRUE(driver->WaitUp(kWaitMs));
        node = std::make_unique<MbimPtyDevice>(*driver);
        ASSERT_TRUE(node->ok()) << node->error();
    }
    void TearDown() override {
        node.reset();
        if (device) {
            device->Unplug();
        }
        if (driver) {
            driver->Unbind();
        }
    }
    // Polls a condition that has no event of its own, up to the suite's platform-time limit.
    bool WaitFor(const std::function<bool()>& condition) {
        const int64_t deadline = plat::clock::Now() + int64_t(kWaitMs) * plat::clock::kTicksPerMillisecond;
        while (!condition()) {
            if (plat::clock::Now() > deadline) {
                return false;
            }
            plat::clock::SleepFor(plat::clock::kTicksPerMillisecond);
        }
        return true;
    }

    std::shared_ptr<FakeMbimDevice> device;
    std::unique_ptr<MbimClassDriver> driver;
    std::unique_ptr<MbimPtyDevice> node;
};

TEST_F(PtyDevice, TheNodeIsRawAndCarriesEveryByteValueCutByMessageLength) {
    Start();
    Tool tool(node->path());
    ASSERT_TRUE(tool.ok()) << node->path();
    termios t{};
    ASSERT_EQ(::tcgetattr(tool.fd(), &t), 0);
    EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | ICRNL | INLCR | ISTRIP | PARMRK), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);

    // Transaction ids made of the bytes a terminal would act on: line ends, flow control, erase,
    // interrupt, end of file, 0xFF. The OPEN is written in three pieces.
    const Bytes open = mbimtest::Open(0x0A0D1113, 4096);
    tool.Write(Bytes(open.begin(), open.begin() + 3));
    tool.Write(Bytes(open.begin() + 3, open.begin() + 9));
    tool.Write(Bytes(open.begin() + 9, open.end()));
    Bytes done = tool.Next();
    ASSERT_EQ(done.size(), 16u);
    EXPECT_EQ(At32(done, 0), 0x80000001u);
    EXPECT_EQ(At32(done, 8), 0x0A0D1113u);
    EXPECT_EQ(At32(done, 12), 0u);

    // Two messages in one write: each is answered.
    Bytes two = mbimtest::Close(0xFF7F0304);
    const Bytes again = mbimtest::Open(0x1A1C5C7F, 4096);
    two.insert(two.end(), again.begin(), again.end());
    tool.Write(two);
    done = tool.NextAnswer();
    ASSERT_EQ(done.size(), 16u);
    EXPECT_EQ(At32(done, 0), 0x80000002u);
    EXPECT_EQ(At32(done, 8), 0xFF7F0304u);
    done = tool.NextAnswer();
    ASSERT_EQ(done.size(), 16u);
    EXPECT_EQ(At32(done, 0), 0x80000001u);
    EXPECT_EQ(At32(done, 8), 0x1A1C5C7Fu);
    EXPECT_TRUE(node->ClientOpen());
    EXPECT_EQ(node->Stats().badInput, 0u);
}

TEST_F(PtyDevice, AnswersLongerThanTheToolsTransferSizeComeInFragmentsAndItsFragmentsGoWhole) {
    Start();
    Tool tool(node->path());
    ASSERT_TRUE(tool.ok());
    tool.Write(mbimtest::Open(1, 64));
    ASSERT_EQ(At32(tool.NextAnswer(), 0), 0x80000001u);

    tool.Write(mbimtest::Command(2, mbimtest::kBasicConnect, 1, 0));
    Bytes whole;
    uint32_t total = 0;
    for (uint32_t current = 0; total == 0 || current < total; ++current) {
        const Bytes f = tool.NextAnswer();
        ASSERT_GE(f.size(), 20u);
        EXPECT_LE(f.size(), 64u);
        EXPECT_EQ(At32(f, 0), 0x80000003u);
        EXPECT_EQ(At32(f, 8), 2u);
        total = At32(f, 12);
        EXPECT_EQ(At32(f, 16), current);
        whole.insert(whole.end(), f.begin() + (current == 0 ? 0 : 20), f.end());
    }
    EXPECT_GT(total, 2u);
    whole[4] = static_cast<uint8_t>(whole.size());
    whole[5] = static_cast<uint8_t>(whole.size() >> 8);
    whole[12] = 1;
    const mbimtest::Done caps = mbimtest::Parse(whole);
    EXPECT_EQ(caps.status, 0u);
    EXPECT_EQ(mbimtest::Text(caps.info, 0, 40), "356938035643809");

    // The tool's own fragments of a long command reach the function as one command.
    const Bytes big = mbimtest::Command(3, mbimtest::kOtherService, 3, 0, Bytes(500, 0x33));
    for (const Bytes& f : mbimtest::Fragments(big, 16, 44)) {
        tool.Write(f);
    }
    const Bytes answer = tool.NextAnswer();
    ASSERT_EQ(answer.size(), 48u);
    EXPECT_EQ(At32(answer, 0), 0x80000003u) << "COMMAND_DONE, no FUNCTION_ERROR";
    EXPECT_EQ(At32(answer, 8), 3u);
    EXPECT_EQ(At32(answer, 40), 9u) << "NO_DEVICE_SUPPORT for the unknown service";
}

struct BadTransfer {
    const char* name;
    Bytes bytes;
    uint32_t tid;
    uint32_t code;
};

class PtyDeviceBadTransfer : public PtyDevice, public ::testing::WithParamInterface<BadTransfer> {};

TEST_P(PtyDeviceBadTransfer, IsAnsweredWithAFunctionErrorAndTheStreamGoesOn) {
    Start();
    Tool tool(node->path());
    ASSERT_TRUE(tool.ok());
    tool.Write(mbimtest::Open(1, 4096));
    ASSERT_EQ(At32(tool.NextAnswer(), 0), 0x80000001u);

    tool.Write(GetParam().bytes);
    const Bytes error = tool.NextAnswer();
    ASSERT_EQ(error.size(), 16u);
    EXPECT_EQ(At32(error, 0), 0x80000004u);
    EXPECT_EQ(At32(error, 8), GetParam().tid);
    EXPECT_EQ(At32(error, 12), GetParam().code);
    EXPECT_EQ(node->Stats().badInput, 1u);

    tool.Write(mbimtest::Command(9, mbimtest::kBasicConnect, 3, 0));
    const Bytes radio = tool.NextAnswer();
    ASSERT_EQ(radio.size(), 56u);
    EXPECT_EQ(At32(radio, 8), 9u);
    EXPECT_EQ(At32(radio, 40), 0u);
}

Bytes Header(uint32_t type, uint32_t length, uint32_t tid) {
    Bytes b;
    mbimtest::Le32(b, type);
    mbimtest::Le32(b, length);
    mbimtest::Le32(b, tid);
    return b;
}

Bytes SecondFragmentAlone() {
    Bytes f = Header(3, 24, 5);
    mbimtest::Le32(f, 2);
    mbimtest::Le32(f, 1);
    mbimtest::Le32(f, 0);
    return f;
}

INSTANTIATE_TEST_SUITE_P(Table, PtyDeviceBadTransfer,
                         ::testing::Values(BadTransfer{"LengthBelowAHeader", Header(3, 8, 4), 4, 3},
                                           BadTransfer{"LengthBeyondTheLargest", Header(3, 65537, 6), 6, 3},
                                           BadTransfer{"FragmentOutOfSequence", SecondFragmentAlone(), 5, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PtyDevice, NothingIsLeftForTheNextTool) {
    Start();
    {
        // A tool that opens the function and goes without reading its answers.
        Tool first(node->path());
        ASSERT_TRUE(first.ok());
        first.Write(mbimtest::Open(1, 4096));
        ASSERT_TRUE(WaitFor([&] {
            const auto s = node->Stats();
            return s.messagesToDriver == 1 && s.transfersToClient + s.dropped >= 2;  // OPEN_DONE, event
        }));
    }
    ASSERT_TRUE(WaitFor([&] { return !node->ClientOpen(); }));
    // While nobody has the node open, the driver's messages are dropped.
    const uint64_t dropped = node->Stats().dropped;
    device->mbim().IndicateOpenDone();
    ASSERT_TRUE(WaitFor([&] { return node->Stats().dropped > dropped; }));

    Tool next(node->path());
    ASSERT_TRUE(next.ok());
    EXPECT_TRUE(next.Next(0).empty()) << "bytes left from the first tool";
    next.Write(mbimtest::Open(2, 4096));
    const Bytes done = next.Next();
    ASSERT_EQ(done.size(), 16u);
    EXPECT_EQ(At32(done, 0), 0x80000001u);
    EXPECT_EQ(At32(done, 8), 2u);
    EXPECT_EQ(node->Stats().opens, 2u);
}

TEST_F(PtyDevice, AToolThatStopsReadingLosesWholeOldMessagesOnly) {
    Start();
    const Bytes information(16000, 0x5A);
    sim::MbimFault big;
    big.service = sim::mbim::kUuidBasicConnect;
    big.cid = sim::mbim::kCidDeviceCaps;
    big.action = sim::MbimFault::Action::kReplace;
    big.status = 0;
    big.information = information;
    big.count = -1;
    device->mbim().InjectFault(big);

    Tool tool(node->path());
    ASSERT_TRUE(tool.ok());
    tool.Write(mbimtest::Open(1, 4096));
    ASSERT_EQ(At32(tool.NextAnswer(), 0), 0x80000001u);

    // 40 answers of 16 KB, none read, then a CLOSE whose answer is the newest of all.
    constexpr uint32_t kQueries = 40;
    for (uint32_t tid = 10; tid < 10 + kQueries; ++tid) {
        tool.Write(mbimtest::Command(tid, mbimtest::kBasicConnect, 1, 0));
    }
    tool.Write(mbimtest::Close(99));
    ASSERT_TRUE(WaitFor([&] { return driver->Stats().messagesDelivered >= 3 + kQueries; }));
    EXPECT_GT(node->Stats().dropped, 0u);

    // Every transfer is well framed, every answer that came has all its fragments in order and the
    // injected bytes, and the CLOSE_DONE comes last.
    std::map<uint32_t, Bytes> answers;
    uint32_t lastTid = 0;
    uint32_t expectFragment = 0;
    for (;;) {
        const Bytes t = tool.Next();
        ASSERT_GE(t.size(), 12u) << "the stream ended before CLOSE_DONE";
        const uint32_t type = At32(t, 0);
        if (type == 0x80000007u) {
            continue;
        }
        if (type == 0x80000002u) {
            EXPECT_EQ(At32(t, 8), 99u);
            EXPECT_EQ(expectFragment, 0u) << "an answer was cut short";
            break;
        }
        ASSERT_EQ(type, 0x80000003u);
        ASSERT_LE(t.size(), 4096u);
        const uint32_t tid = At32(t, 8);
        const uint32_t current = At32(t, 16);
        if (current == 0) {
            EXPECT_EQ(expectFragment, 0u) << "tid " << lastTid << " was cut short";
            EXPECT_GT(tid, lastTid) << "answers in order";
            lastTid = tid;
            answers[tid].assign(t.begin() + 48, t.end());
        } else {
            EXPECT_EQ(tid, lastTid);
            EXPECT_EQ(current, expectFragment);
            answers[tid].insert(answers[tid].end(), t.begin() + 20, t.end());
        }
        expectFragment = current + 1 == At32(t, 12) ? 0 : current + 1;
    }
    EXPECT_LT(answers.size(), kQueries);
    EXPECT_TRUE(answers.count(10 + kQueries - 1)) << "the newest answer is kept";
    for (const auto& [tid, info] : answers) {
        EXPECT_EQ(info, information) << "tid " << tid;
    }
}

}  // namespace
}  // namespace mbimhosttest
