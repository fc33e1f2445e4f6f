// The MBIM class driver over the stand-in USB function: its start-up order byte by byte, a start-up
// that fails at each step, OPEN and a vendor-service query through the module's MBIM function with a
// small wMaxControlMessage (fragments both ways), responses that break the reassembly, NCM datagrams
// both ways through the module's NCM function (echo, generator, checker), malformed bulk-IN blocks,
// plug-out, and the message stream on its socket.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>

#include "fake_mbim_device.h"
#include "mbim_test_support.h"
#include "plat/clock.h"
#include "sim/host/mbim_message_socket.h"
#include "sim/host/wwan_packets.h"

namespace mbimhosttest {
namespace {

using sim::host::MbimClassDriver;
using sim::host::MbimHostOptions;

// Runs the class driver against a simulated USB function and checks what each side saw. The
// fixture's Start builds a device, hooks the message log to the driver as its sink and binds the
// two with a configuration made from the same settings. Tests then send through the driver or
// inject raw transfers at the device, and compare the device's record of requests and blocks, the
// driver's counters and the logged messages. The work runs on other threads, so a test waits on
// the log, polls a counter or passes a round through the device thread before it reads a result.
// TearDown unplugs the device first and unbinds the driver after it.
uint32_t At32(const Bytes& b, size_t at) {
    return mbimtest::At32(b, at);
}

// Whole messages that reach the upper edge.
class MessageLog {
  public:
    // Called through the driver's message sink, so the bytes are copied under the lock before the
    // call returns; readers work on the copies.
    void Take(const uint8_t* m, size_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.emplace_back(m, m + n);
        cv_.notify_all();
    }
    // The first message of `type` with transaction `tid`, waited for.
    std::optional<Bytes> Wait(uint32_t type, uint32_t tid) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The deadline is in platform-clock ticks, so it has to be used with the platform's own
        // WaitUntil and not with a wait on std::chrono time.
        const int64_t deadline = plat::clock::Now() + int64_t(kWaitMs) * plat::clock::kTicksPerMillisecond;
        std::optional<Bytes> found;
        // The predicate searches the whole log again at each wake-up, so an answer that came
        // before the call is found too. Messages stay in the log, and a second wait for the same
        // type and transaction would return the first match again.
        plat::clock::WaitUntil(cv_, lock, deadline, [&] {
            for (const Bytes& m : messages_) {
                // Type sits at byte 0 and transaction at byte 8, so 12 bytes are the least that
                // can be read here; a shorter message is passed over.
                if (m.size() >= 12 && At32(m, 0) == type && At32(m, 8) == tid) {
                    found = m;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // Returns a copy, so a test can loop over it while the sink goes on adding messages.
    std::vector<Bytes> All() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Bytes> messages_;
};

class ClassDriver : public ::testing::Test {
  protected:
    // Brings the driver up to the point where Bind has accepted the descriptors; the start-up
    // requests run on after that, and tests call WaitUp for their end. A test that passes no
    // network side gets the echo. The ASSERT in here ends only this helper and not the calling
    // test.
    void Start(DeviceConfig config = {}, std::shared_ptr<sim::NcmNetworkSide> network = nullptr,
               MbimHostOptions options = {}) {
        if (!network) {
            network = std::make_shared<sim::NcmEcho>();
        }
        device = std::make_shared<FakeMbimDevice>(config, network);
        driver = std::make_unique<MbimClassDriver>(options);
        // The sink is in place before Bind, so that no message can arrive while there is nobody to
        // take it.
        driver->SetMessageSink([this](const uint8_t* m, size_t n) { log.Take(m, n); });
        // The descriptor repeats the device's own control-message size and capabilities. If the
        // two disagreed, the driver would cut messages to a size the function does not have.
        const Bytes configuration = MbimConfiguration(config.maxControlMessage, config.networkCapabilities);
        std::string why;
        ASSERT_TRUE(driver->Bind(configuration.data(), configuration.size(), 0, device, &why)) << why;
    }
    // Either pointer is still null when a test ended before Start set it. The sink captures this
    // fixture, so the driver has to be unbound here, before the members it writes to are
    // destroyed.
    void TearDown() override {
        if (device) {
            device->Unplug();
        }
        if (driver) {
            driver->Unbind();
        }
    }
    // The requests after start-up (from the first SEND_ENCAPSULATED_COMMAND or GET on).
    std::vector<FakeMbimDevice::Request> Requests(uint8_t bmRequestType, uint8_t bRequest) {
        std::vector<FakeMbimDevice::Request> out;
        for (const auto& r : device->Requests()) {
            // The whole record is searched, start-up included: 0x21 with 0x86 finds the input-size
            // request that the driver sends before it is up.
            if (r.setup.bmRequestType == bmRequestType && r.setup.bRequest == bRequest) {
                out.push_back(r);
            }
        }
        return out;
    }
    // Polls a counter that has no event of its own, up to the suite's platform-time limit.
    bool WaitFor(const std::function<bool()>& condition) {
        const int64_t deadline = plat::clock::Now() + int64_t(kWaitMs) * plat::clock::kTicksPerMillisecond;
        // The condition is tested before the clock, so one that already holds returns true at
        // once, without a sleep.
        while (!condition()) {
            if (plat::clock::Now() > deadline) {
                return false;
            }
            // Sleeps a millisecond of platform time between two looks, on the same clock as the
            // deadline.
            plat::clock::SleepFor(plat::clock::kTicksPerMillisecond);
        }
        return true;
    }

    std::shared_ptr<FakeMbimDevice> device;
    std::unique_ptr<MbimClassDriver> driver;
    MessageLog log;
};

// ---------------- start-up ----------------

struct Expected {
    // The fields stand in the order of a USB setup packet, so a row of the table reads like the
    // eight bytes on the bus, followed by the data stage.
    uint8_t bmRequestType, bRequest;
    uint16_t wValue, wIndex, wLength;
    Bytes data;
};

// Compares the first want.size() requests and accepts more after them; a test that allows no
// others has to check the count itself.
void ExpectRequests(const std::vector<FakeMbimDevice::Request>& got, const std::vector<Expected>& want) {
    // Has to be fatal, as the loop below indexes got by the positions of want.
    ASSERT_GE(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        EXPECT_EQ(got[i].setup.bmRequestType, want[i].bmRequestType);
        EXPECT_EQ(got[i].setup.bRequest, want[i].bRequest);
        EXPECT_EQ(got[i].setup.wValue, want[i].wValue);
        EXPECT_EQ(got[i].setup.wIndex, want[i].wIndex);
        EXPECT_EQ(got[i].setup.wLength, want[i].wLength);
        // Bit 7 of bmRequestType is the direction. With 0xA1 the data comes from the device and
        // the host has none to compare; with 0x21 or 0x01 the bytes sent must match, even when
        // there are none.
        if (!(want[i].bmRequestType & 0x80)) {
            EXPECT_EQ(got[i].data, want[i].data);
        }
    }
}

TEST_F(ClassDriver, StartsInTheInboxDriversOrderAndKeepsTransfersPending) {
    MbimHostOptions options;
    // Five is also the count of pending bulk-IN transfers expected further down, which shows that
    // the option is obeyed.
    options.bulkInTransfers = 5;
    Start({}, nullptr, options);
    ASSERT_TRUE(driver->WaitUp(kWaitMs));
    ExpectRequests(device->Requests(),
                   {
                       {0xA1, 0x80, 0, 0, 28, {}},                             // GET_NTB_PARAMETERS
                       {0x21, 0x86, 0, 0, 8, {0x00, 0x40, 0, 0, 0, 0, 0, 0}},  // input size
                       {0x21, 0x84, 0, 0, 0, {}},                              // SET_NTB_FORMAT NTB16
                       {0x21, 0x05, 0, 0, 0, {}},                              // RESET_FUNCTION
                       {0x01, 0x0B, 1, 1, 0, {}},  // SET_INTERFACE 1 of interface 1
                   });
    // ExpectRequests lets extra requests pass, so the exact count is checked here.
    EXPECT_EQ(device->Requests().size(), 5u) << "nothing else before the upper edge speaks";
    // Polled, since the transfers may be posted a little after the driver reports that it is up:
    // one on the interrupt endpoint 0x82 and five on the bulk-IN endpoint 0x81.
    EXPECT_TRUE(WaitFor([&] { return device->Pending(0x82) == 1 && device->Pending(0x81) == 5; }));
    const auto info = driver->Function();
    EXPECT_EQ(info.maxControlMessage, 4096);
    EXPECT_EQ(info.maxSegmentSize, 4096);
    EXPECT_EQ(info.mtu, 1500);
    EXPECT_EQ(info.interruptEndpoint, 0x82);
    EXPECT_EQ(driver->NtbParameters().outMaxDatagrams, 16);
    // The same 0x4000 went out in the input-size request as the little-endian bytes 00 40 00 00.
    EXPECT_EQ(driver->NtbInputSize(), 0x4000u);
}

TEST_F(ClassDriver, InputSizeIsTheSmallerOfBothAndTheFourByteFormWithoutCapabilityBit5) {
    DeviceConfig config;
    // Zero clears bit 5 (0x20) of the capabilities, and the request then carries four bytes in
    // place of the eight seen with the default settings.
    config.networkCapabilities = 0;
    MbimHostOptions options;
    // 0x1000 lies below the 0x4000 that the device allows, so the host's limit wins the minimum
    // and goes out as 00 10 00 00.
    options.maxNtbInSize = 0x1000;
    Start(config, nullptr, options);
    ASSERT_TRUE(driver->WaitUp(kWaitMs));
    auto set = Requests(0x21, 0x86);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].data, (Bytes{0x00, 0x10, 0x00, 0x00}));
    EXPECT_EQ(driver->NtbInputSize(), 0x1000u);
}

struct FailingStep {
    const char* name;
    // 0x2186, for example, is bmRequestType 0x21 with bRequest 0x86.
    uint16_t request;  // bmRequestType << 8 | bRequest
    // Counts the failing request too: a stall at the third step, SET_NTB_FORMAT, leaves three
    // requests in the record.
    size_t requestsSent;
};

class ClassDriverStartUp : public ClassDriver, public ::testing::WithParamInterface<FailingStep> {};

// Each run stalls one request of the start-up. The driver must then report failure, name the step
// in lastError, send none of the later requests, leave no IN transfer posted and refuse messages.
TEST_P(ClassDriverStartUp, StopsAtTheFailingStepWithNothingPending) {
    DeviceConfig config;
    config.stallRequest = GetParam().request;
    Start(config);
    EXPECT_FALSE(driver->WaitUp(kWaitMs));
    EXPECT_EQ(driver->GetState(), MbimClassDriver::State::kFailed);
    EXPECT_NE(driver->Stats().lastError.find(GetParam().name), std::string::npos)
        << driver->Stats().lastError;
    // An empty round through the device thread comes first, so that a request queued right behind
    // the failing one would already be in the record when it is counted.
    device->OnDevice([] {});
    EXPECT_EQ(device->Requests().size(), GetParam().requestsSent);
    EXPECT_EQ(device->Pending(0x81) + device->Pending(0x82), 0u);
    Bytes open = mbimtest::Open(1, 4096);
    EXPECT_FALSE(driver->SendMessage(open.data(), open.size()));
}

// The rows follow the start-up order, so requestsSent rises by one from row to row. Test names
// take three letters and the row's index, as in GET0, SET1 and SET2; without the index, the three
// names that begin with SET would collide.
INSTANTIATE_TEST_SUITE_P(
    Steps, ClassDriverStartUp,
    ::testing::Values(FailingStep{"GET_NTB_PARAMETERS", 0xA180, 1},
                      FailingStep{"SET_NTB_INPUT_SIZE", 0x2186, 2}, FailingStep{"SET_NTB_FORMAT", 0x2184, 3},
                      FailingStep{"RESET_FUNCTION", 0x2105, 4}, FailingStep{"SET_INTERFACE", 0x010B, 5}),
    [](const auto& info) { return std::string(info.param.name).substr(0, 3) + std::to_string(info.index); });

TEST_F(ClassDriver, UnusableNtbParametersFailTheStart) {
    DeviceConfig config;
    // Bit 0 stands for NTB16 and bit 1 for NTB32, so 2 offers no NTB16. No request is stalled
    // here: the parameters arrive, and the start fails over what they say.
    config.formats = 2;  // NTB32 only
    Start(config);
    EXPECT_FALSE(driver->WaitUp(kWaitMs));
    EXPECT_NE(driver->Stats().lastError.find("bmNtbFormatsSupported"), std::string::npos);
}

// ---------------- control messages ----------------

TEST_F(ClassDriver, OpenAndQueriesAtASmallControlMessageFragmentBothWays) {
    DeviceConfig config;
    config.maxControlMessage = 64;
    Start(config);
    ASSERT_TRUE(driver->WaitUp(kWaitMs));

    // The upper edge asks for 4096 bytes although the pipe carries 64. The driver has to replace
    // the figure on the way down, which the check of byte 12 of the sent message shows.
    Bytes open = mbimtest::Open(1, 4096);
    ASSERT_TRUE(driver->SendMessage(open.data(), open.size()));
    auto done = log.Wait(0x80000001, 1);
    ASSERT_TRUE(done);
    EXPECT_EQ(At32(*done, 12), 0u) << "OPEN_DONE status";
    auto sent = Requests(0x21, 0x00);
    // Must be exactly one before its data is read: the OPEN is 16 bytes long and needs no
    // fragments.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(At32(sent[0].data, 12), 64u) << "MaxControlTransfer is the pipe's wMaxControlMessage";

    // A device-caps answer is longer than 64 bytes: the function cuts it, the driver joins it.
    Bytes caps = mbimtest::Command(2, mbimtest::kBasicConnect, 1, 0);
    ASSERT_TRUE(driver->SendMessage(caps.data(), caps.size()));
    auto capsDone = log.Wait(0x80000003, 2);
    ASSERT_TRUE(capsDone);
    // The length field must be that of the joined message and not the one from the first fragment.
    EXPECT_EQ(At32(*capsDone, 4), capsDone->size());
    EXPECT_EQ(At32(*capsDone, 12), 1u) << "TotalFragments of a whole message";
    EXPECT_EQ(At32(*capsDone, 16), 0u);
    EXPECT_EQ(At32(*capsDone, 40), 0u) << "status";
    // The information starts at byte 48: 20 bytes of message and fragment header, 16 of service
    // UUID, then command, status and information length at 4 bytes each.
    EXPECT_EQ(At32(*capsDone, 44) + 48, capsDone->size());
    // An answer longer than 64 bytes cannot have come in one transfer, so this proves that the
    // joining took place.
    EXPECT_GT(capsDone->size(), 64u);
    for (const auto& r : Requests(0xA1, 0x01)) {
        EXPECT_EQ(r.setup.wLength, 64);
    }

    // The vendor service's functionality-level query.
    Bytes cfun = mbimtest::Command(3, mbimtest::kVendor, 1, 0);
    ASSERT_TRUE(driver->SendMessage(cfun.data(), cfun.size()));
    auto cfunDone = log.Wait(0x80000003, 3);
    ASSERT_TRUE(cfunDone);
    EXPECT_EQ(0, std::memcmp(cfunDone->data() + 20, mbimtest::kVendor, 16));
    EXPECT_EQ(At32(*cfunDone, 40), 0u);
    // Fatal, because the level is read from the four information bytes at 48.
    ASSERT_EQ(At32(*cfunDone, 44), 4u);
    EXPECT_EQ(At32(*cfunDone, 48), 4u) << "radio off at power-on";

    // A command of 300 information bytes leaves in fragments of at most 64 bytes.
    Bytes info(300);
    for (size_t i = 0; i < info.size(); ++i) {
        // The values wrap at 256, so the 300 bytes run from 0 to 255 and then from 0 to 43.
        // Neighbouring pieces differ, and a swapped or repeated one shows in the comparison.
        info[i] = static_cast<uint8_t>(i);
    }
    Bytes big = mbimtest::Command(4, mbimtest::kOtherService, 7, 1, info);
    // The record already holds OPEN and the two queries, so the count is kept to skip them later.
    const size_t before = Requests(0x21, 0x00).size();
    ASSERT_TRUE(driver->SendMessage(big.data(), big.size()));
    auto bigDone = log.Wait(0x80000003, 4);
    ASSERT_TRUE(bigDone) << "the function joined the fragments and answered the command";
    auto fragments = Requests(0x21, 0x00);
    fragments.erase(fragments.begin(), fragments.begin() + static_cast<ptrdiff_t>(before));
    // Rounds up by hand: the command has 48 + 300 = 348 bytes, 328 of them after the 20-byte
    // header. At 44 a fragment, (328 + 43) / 44 gives 8, and the last fragment carries 20.
    const size_t total = (big.size() - 20 + 43) / 44;
    ASSERT_EQ(fragments.size(), total);
    // Starts from the command's own header, with its full length and a fragment count of 1; the
    // loop then adds the fragments without their headers, so the result can be compared with the
    // command byte for byte.
    Bytes joined(big.begin(), big.begin() + 20);
    for (size_t i = 0; i < fragments.size(); ++i) {
        const Bytes& f = fragments[i].data;
        EXPECT_LE(f.size(), 64u);
        EXPECT_EQ(At32(f, 0), 3u);
        // Each fragment states its own length, not that of the whole command.
        EXPECT_EQ(At32(f, 4), f.size());
        EXPECT_EQ(At32(f, 8), 4u);
        EXPECT_EQ(At32(f, 12), total);
        // Fragments are numbered from 0, so the last of eight is 7.
        EXPECT_EQ(At32(f, 16), i);
        joined.insert(joined.end(), f.begin() + 20, f.end());
    }
    EXPECT_EQ(joined, big);
    EXPECT_TRUE(log.All().size() >= 4);
    for (const Bytes& m : log.All()) {
        EXPECT_NE(At32(m, 0), 0x80000004u) << "no FUNCTION_ERROR";
    }
}

// One row: the transfers that the device hands out in turn, and the error code and transaction
// that the driver must report back.
struct BrokenResponse {
    const char* name;
    std::vector<Bytes> transfers;
    uint32_t hostError;  // 0: none sent
    // Most rows break transaction 9; a row sets this when the driver should name another one.
    uint32_t errorTid = 9;
};

// Builds one COMMAND_DONE fragment. infoLength is what the header claims and carried is what
// really follows, so a row can make the two disagree. Done(77, 1, 0, 4, 4) is consistent: 48 bytes
// of header and 4 of information, 52 in all.
Bytes Done(uint32_t tid, uint32_t total, uint32_t current, size_t infoLength, size_t carried) {
    Bytes b;
    mbimtest::Le32(b, 0x80000003);
    mbimtest::Le32(b, 0);
    mbimtest::Le32(b, tid);
    mbimtest::Le32(b, total);
    mbimtest::Le32(b, current);
    // Service, command, status and information length travel in the first fragment alone; later
    // ones go straight from the 20-byte header to the data.
    if (current == 0) {
        mbimtest::Raw(b, mbimtest::kBasicConnect, 16);
        mbimtest::Le32(b, 1);
        mbimtest::Le32(b, 0);
        mbimtest::Le32(b, static_cast<uint32_t>(infoLength));
    }
    b.resize(b.size() + carried, 0x5A);
    // Fills in the message length once the size is known. Just the low byte is written, so a
    // fragment made here has to stay below 256 bytes.
    b[4] = static_cast<uint8_t>(b.size());
    return b;
}

class ClassDriverReassembly : public ClassDriver, public ::testing::WithParamInterface<BrokenResponse> {};

TEST_P(ClassDriverReassembly, DropsTheMessageCountsItAndTellsTheFunction) {
    Start();
    ASSERT_TRUE(driver->WaitUp(kWaitMs));
    for (const Bytes& t : GetParam().transfers) {
        device->InjectResponse(t);
    }
    // A good message after the broken ones still arrives whole.
    device->InjectResponse(Done(77, 1, 0, 4, 4));
    // Responses are fetched in order, so once the good message has arrived the broken ones have
    // been dealt with, and the counters and the record can be read without polling.
    ASSERT_TRUE(log.Wait(0x80000003, 77));
    EXPECT_GE(driver->Stats().badMessages, 1u);
    for (const Bytes& m : log.All()) {
        EXPECT_EQ(At32(m, 8), 77u) << "only the good message reached the upper edge";
    }
    auto sent = Requests(0x21, 0x00);
    if (GetParam().hostError == 0) {
        EXPECT_TRUE(sent.empty());
    } else {
        ASSERT_EQ(sent.size(), 1u);
        // Twelve bytes of header and four of error code.
        EXPECT_EQ(sent[0].data.size(), 16u);
        EXPECT_EQ(At32(sent[0].data, 0), 4u) << "MBIM_HOST_ERROR_MSG";
        // In OtherTransaction this is 8, the transaction of the fragment that broke in, and not 9,
        // the one being joined.
        EXPECT_EQ(At32(sent[0].data, 8), GetParam().errorTid);
        EXPECT_EQ(At32(sent[0].data, 12), GetParam().hostError);
    }
}

// Code 2 is for fragments out of sequence and 3 for lengths that do not agree. The two
// information-length rows claim 10 bytes and carry 2 + 9 = 11 or 2 + 7 = 9. OtherTransaction
// carries 2 + 28 = 30 as claimed, so the transaction number is its one fault.
// WholeMessageWithExtraBytes has a message length that matches its transfer, but 6 bytes of
// information where 4 are claimed.
INSTANTIATE_TEST_SUITE_P(
    Table, ClassDriverReassembly,
    ::testing::Values(
        BrokenResponse{"SecondFragmentFirst", {Done(9, 2, 1, 20, 8)}, 2},
        BrokenResponse{"FragmentSkipped", {Done(9, 3, 0, 30, 2), Done(9, 3, 2, 0, 8)}, 2},
        BrokenResponse{"OtherTransaction", {Done(9, 2, 0, 30, 2), Done(8, 2, 1, 0, 28)}, 2, 8},
        BrokenResponse{"MoreThanTheInformationLength", {Done(9, 2, 0, 10, 2), Done(9, 2, 1, 0, 9)}, 3},
        BrokenResponse{"LessThanTheInformationLength", {Done(9, 2, 0, 10, 2), Done(9, 2, 1, 0, 7)}, 3},
        BrokenResponse{"MessageLengthNotTheTransfer",
                       {[] {
                           // The message is 52 bytes long; writing 60 into its length field makes
                           // it disagree with the transfer, while the information length stays
                           // right.
                           Bytes b = Done(9, 1, 0, 4, 4);
                           b[4] = 60;
                           return b;
                       }()},
                       3},
        BrokenResponse{"WholeMessageWithExtraBytes", {Done(9, 1, 0, 4, 6)}, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// A function that answers every GET_ENCAPSULATED_RESPONSE with a full buffer of no message: the driver
// drops the transfer, tells the function once and fetches no more until the next RESPONSE_AVAILABLE
// (it used to fetch again at once, without end, while the function stayed plugged in).
TEST_F(ClassDriver, AnAnswerThatIsNoMessageEndsTheFetchingUntilTheNextResponseAvailable) {
    Start();
    ASSERT_TRUE(driver->WaitUp(kWaitMs));
    device->AnswerResponsesUnwritten(true);
    // A RESPONSE_AVAILABLE for interface 0, injected by hand, with no response queued behind it.
    device->InjectNotification(Bytes{0xA1, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    ASSERT_TRUE(WaitFor([&] { return !Requests(0x21, 0x00).empty(); })) << "MBIM_HOST_ERROR_MSG sent";
    // A fetch queued after the HOST_ERROR would have reached the device by the second round.
    device->OnDevice([] {});
    device->OnDevice([] {});
    // Counted after the two rounds, so that a driver which fetched again would show a second
    // request by now.
    EXPECT_EQ(Requests(0xA1, 0x01).size(), 1u) << "one fetch for the one RESPONSE_AVAILABLE";
    EXPECT_EQ(driver->Stats().badMessages, 1u);
    auto sent = Requests(0x21, 0x00);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(At32(sent[0].data, 0), 4u) << "MBIM_HOST_ERROR_MSG";
    EXPECT_EQ(At32(sent[0].data, 12), 3u) << "MBIM_ERROR_LENGTH_MISMATCH";

    // The next RESPONSE_AVAILABLE is fetched as ever, until the function has nothing more.
    device->AnswerResponsesUnwritten(false);
    // Injecting a response also makes the function announce it; no notification is sent by hand
    // this time.
    device->InjectResponse(Done(77, 1, 0, 4, 4));
    ASSERT_TRUE(log.Wait(0x80000003, 77));
    // One fetch from before, one that brings the message and one that finds nothing make three.
    // The last may follow the delivery of the message, hence the polling.
    EXPECT_TRUE(WaitFor([&] { return Requests(0xA1, 0x01).size() == 3; })) << "the response, then none";
    device->OnDevice([] {});
    EXPECT_EQ(Requests(0xA1, 0x01).size(), 3u);
    EXPECT_EQ(driver->Stats().badMessages, 1u);
    EXPECT_EQ(Requests(0x21, 0x00).size(), 1u);
}

TEST_F(ClassDriver, NotificationsOfOtherInterfacesOrShapesAreIgnored) {
    Start();
    ASSERT_TRUE(driver->WaitUp(kWaitMs));
    // The fifth byte is the low half of wIndex: interface 5 is not the bound function.
    device->InjectNotification(Bytes{0xA1, 0x01, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00});
    // Three bytes are less than the eight of a notification header.
    device->InjectNotification(Bytes{0xA1, 0x01, 0x00});
    // A well-formed CONNECTION_SPEED_CHANGE, eight bytes of header and the eight that wLength
    // states. It is counted as a notification, yet must start no fetch.
    device->InjectNotification(Bytes{0xA1, 0x2A, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 1, 2, 3, 4, 5, 6, 7, 8});
    device->OnDevice([] {});
    EXPECT_TRUE(
        WaitFor([&] { return driver->Stats().notifications == 1 && driver->Stats().badNotifications == 2; }));
    EXPECT_TRUE(Requests(0xA1, 0x01).empty()) << "no GET_ENCAPSULATED_RESPONSE without RESPONSE_AVAILABLE";
    EXPECT_EQ(device->Pending(0x82), 1u) << "the interrupt-IN transfer is pending again";
}

// ---------------- data ----------------

TEST_F(ClassDriver, UplinkBlocksKeepTheFunctionsLimitsAndLayoutAndReachTheChecker) {
    DeviceConfig config;
    // These limits are tight on purpose, and the function's NCM side refuses a block that breaks
    // one of them, so badBlocks at zero shows that the driver kept to them all.
    config.ntbOutMaxSize = 2048;
    config.outMaxDatagrams = 3;
    config.outDivisor = 8;
    config.outRemainder = 2;
    config.outAlignment = 16;
    auto checker = std::make_shared<sim::NcmChecker>();
    Start(config, checker);
    ASSERT_TRUE(driver->WaitUp(kWaitMs));
    // The sizes make both limits bite: 100, 1400 and 33 reach three datagrams in one block, while
    // 2000 fits beside neither of its neighbours.
    const size_t sizes[] = {100, 1400, 33, 600, 600, 600, 600, 2000, 64};
    size_t bytes = 0;
    for (uint32_t i = 0; i < std::size(sizes); ++i) {
        Bytes p = sim::host::WwanTestPacket(i, sizes[i]);
        ASSERT_TRUE(driver->SendPacket(0, p.data(), p.size()));
        bytes += p.size();
    }
    ASSERT_TRUE(checker->WaitForReceived(std::size(sizes), kWaitMs));
    const auto s = checker->Stats();
    EXPECT_EQ(s.bytes, bytes);
    EXPECT_EQ(s.lost + s.outOfOrder + s.badChecksum + s.malformed, 0u);
    const auto ncm = device->ncm().Stats();
    EXPECT_EQ(ncm.badBlocks, 0u) << ncm.lastError << " (the function refuses blocks beyond its limits)";
    // In sending order the packets need at least five blocks: 100 with 1400 and 33, three of 600,
    // the fourth 600, then 2000 and 64 alone. The bound of 4 is a looser floor.
    EXPECT_GE(ncm.uplinkBlocks, 4u) << "at most 3 datagrams and 2048 bytes a block";
    // A packet that no block of 2048 bytes can carry is dropped and counted.
    Bytes huge = sim::host::WwanTestPacket(99, 2040);
    // SendPacket still returns true, since the drop happens later, when a block is built: 2040
    // bytes with 12 of NTH16 and 16 of NDP16 come to 2068, above 2048.
    ASSERT_TRUE(driver->SendPacket(0, huge.data(), huge.size()));
    EXPECT_TRUE(WaitFor([&] { return driver->Stats().droppedPackets == 1; }));
}

TEST_F(ClassDriver, UplinkBlockLayoutByHand) {
    DeviceConfig config;
    config.outDivisor = 8;
    config.outRemainder = 2;
    config.outAlignment = 16;
    auto checker = std::make_shared<sim::NcmChecker>();
    MbimHostOptions options;
    // With a single transfer, the first block holds the endpoint until the device thread is free
    // again, and the later packets have to queue.
    options.bulkOutTransfers = 1;
    Start(config, checker, options);
    ASSERT_TRUE(driver->WaitUp(kWaitMs));
    // Sent on the device thread: the first block cannot complete before the last packet is queued,
    // so the second and third wait together for the next block.
    const Bytes a = sim::host::WwanTestPacket(0, 45), b = sim::host::WwanTestPacket(1, 50),
                c = sim::host::WwanTestPacket(2, 33);
    device->OnDevice([&] {
        driver->SendPacket(3, a.data(), a.size());
        driver->SendPacket(3, b.data(), b.size());
        driver->SendPacket(3, c.data(), c.size());
    });
    ASSERT_TRUE(checker->WaitForReceived(3, kWaitMs));
    const auto blocks = device->OutBlocks();
    // The first block carries the 45-byte packet alone and the second carries the other two; the
    // second is the one taken apart below.
    ASSERT_EQ(blocks.size(), 2u);
    const Bytes& block = blocks.back();
    // Reads a little-endian 16-bit field through at(), so an offset beyond the block throws
    // instead of reading stray memory.
    auto get16 = [&](size_t at) { return static_cast<size_t>(block.at(at) | block.at(at + 1) << 8); };
    EXPECT_EQ(At32(block, 0), 0x484D434Eu);
    EXPECT_EQ(get16(4), 12u);
    EXPECT_EQ(get16(8), block.size());
    const size_t ndp = get16(10);
    // The header ends at 12, and the next multiple of 16 is 16.
    EXPECT_EQ(ndp, 16u) << "the NDP16 right after the NTH16, at the NDP alignment";
    // In memory these are the letters I, P, S and the byte 3, the session number given to
    // SendPacket.
    EXPECT_EQ(At32(block, ndp), 0x03535049u) << "IPS of session 3";
    // Eight bytes of NDP16 header, four for each datagram and four for the closing null pointer: a
    // length of 20 gives 12 / 4 - 1 = 2.
    const size_t count = (get16(ndp + 4) - 8) / 4 - 1;
    ASSERT_EQ(count, 2u);
    for (size_t i = 0; i < count; ++i) {
        // The remainder counts from the start of the block. The NDP16 ends at 16 + 20 = 36, and
        // the first offset from there that leaves 2 when divided by 8 is 42.
        EXPECT_EQ(get16(ndp + 8 + 4 * i) % 8, 2u) << "datagram " << i << " at the payload remainder";
    }
    EXPECT_EQ(get16(ndp + 8 + 4 * count), 0u);
    EXPECT_EQ(get16(ndp + 10 + 4 * count), 0u);
}

TEST_F(ClassDriver, DownlinkFromTheGeneratorArrivesWholeAndInOrder) {
    auto generator = std::make_shared<sim::NcmGenerator>();
    Start({}, generator);
    ASSERT_TRUE(driver->WaitUp(kWaitMs));
    sim::host::WwanPacketSink sink;
    // Set before the generator starts, or the first packets would be missing from the count.
    driver->SetPacketSink([&](uint8_t s, const uint8_t* p, size_t n) { sink.Take(s, p, n); });
    ASSERT_TRUE(generator->Start(1400, 500));
    ASSERT_TRUE(sink.WaitForReceived(500, kWaitMs));
    const auto s = sink.Stats();
    EXPECT_EQ(s.bytes, 500u * 1400);
    EXPECT_EQ(s.lost + s.outOfOrder + s.badChecksum + s.malformed, 0u);
    EXPECT_EQ(driver->Stats().badBlocks, 0u);
    // Eleven packets take 15400 bytes and twelve would take 16800, above the 16384 of a block, so
    // 500 packets cannot arrive in fewer than 45 blocks.
    EXPECT_GE(driver->Stats().blocksIn, 500u / 11) << "eleven datagrams of 1400 bytes to a 16 KiB block";
}

TEST_F(ClassDriver, EchoTurnsPacketsAround) {
    Start();
    ASSERT_TRUE(driver->WaitUp(kWaitMs));
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<uint8_t, Bytes>> got;
    // Runs on a thread of the driver while the test waits, so got is touched under the mutex on
    // both sides.
    driver->SetPacketSink([&](uint8_t s, const uint8_t* p, size_t n) {
        std::lock_guard<std::mutex> lock(m);
        got.emplace_back(s, Bytes(p, p + n));
        cv.notify_all();
    });
    for (uint32_t i = 0; i < 40; ++i) {
        // Lengths run from 60 to 99, so no two packets are alike in size and a mix-up shows.
        Bytes p = sim::host::WwanTestPacket(i, 60 + i);
        ASSERT_TRUE(driver->SendPacket(0, p.data(), p.size()));
    }
    std::unique_lock<std::mutex> lock(m);
    const int64_t deadline = plat::clock::Now() + int64_t(kWaitMs) * plat::clock::kTicksPerMillisecond;
    ASSERT_TRUE(plat::clock::WaitUntil(cv, lock, deadline, [&] { return got.size() == 40; }));
    for (uint32_t i = 0; i < 40; ++i) {
        Bytes sent = sim::host::WwanTestPacket(i, 60 + i);
        // The echo swaps the IPv4 source address at bytes 12 to 15 with the destination at 16 to
        // 19. The header checksum stays valid, because the sum does not depend on the order of its
        // words.
        std::swap_ranges(sent.begin() + 12, sent.begin() + 16, sent.begin() + 16);
        EXPECT_EQ(got[i].second, sent) << "packet " << i;
    }
}

struct BadBlock {
    const char* name;
    // Changes a copy of the good block in place, by one fault a row.
    std::function<void(Bytes&)> damage;
};

// The smallest useful block, built by hand: 32 bytes of headers and a 40-byte packet make 72. The
// bytes left at zero count as well: the sequence number, the link to a next NDP at 18 and the null
// pointer at 24.
Bytes GoodBlock() {
    // NTH16, NDP16 "IPS"+0 at 12 with one datagram at 32 of 40 bytes and the null pointer.
    Bytes b(72, 0);
    auto put16 = [&](size_t at, uint16_t v) {
        b[at] = static_cast<uint8_t>(v);
        b[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    put16(0, 0x434E), put16(2, 0x484D), put16(4, 12), put16(8, 72), put16(10, 12);
    // The NDP16 length of 16 is its 8-byte header, one datagram pointer and the null pointer.
    put16(12, 0x5049), put16(14, 0x0053), put16(16, 16), put16(20, 32), put16(22, 40);
    Bytes p = sim::host::WwanTestPacket(0, 40);
    std::copy(p.begin(), p.end(), b.begin() + 32);
    return b;
}

class ClassDriverBulkIn : public ClassDriver, public ::testing::WithParamInterface<BadBlock> {};

TEST_P(ClassDriverBulkIn, MalformedBlocksAreCountedAndDropped) {
    // Not started, so the packets that reach the sink come from the injected blocks alone.
    auto generator = std::make_shared<sim::NcmGenerator>();
    Start({}, generator);
    ASSERT_TRUE(driver->WaitUp(kWaitMs));
    sim::host::WwanPacketSink sink;
    driver->SetPacketSink([&](uint8_t s, const uint8_t* p, size_t n) { sink.Take(s, p, n); });
    Bytes good = GoodBlock();
    // The undamaged block goes first: it shows that the pattern is accepted, so the later refusal
    // is due to the damage.
    device->InjectBulkIn(good);
    ASSERT_TRUE(sink.WaitForReceived(1, kWaitMs)) << driver->Stats().lastError;
    Bytes bad = GoodBlock();
    GetParam().damage(bad);
    device->InjectBulkIn(bad);
    EXPECT_TRUE(WaitFor([&] { return driver->Stats().badBlocks == 1; })) << driver->Stats().lastError;
    // Adds up all the ways in which the sink counts a packet, so a damaged one that slipped
    // through would show even if the sink found fault with it.
    EXPECT_EQ(sink.Stats().received + sink.Stats().malformed + sink.Stats().badChecksum, 1u);
    device->InjectBulkIn(good);
    EXPECT_TRUE(sink.WaitForReceived(2, kWaitMs)) << "the transfer was posted again";
}

// Little-endian, without resizing; a row that needs a longer block has to resize it first.
void Set16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Offsets follow GoodBlock: block length at 8, NDP index at 10, NDP length at 16, next NDP at 18,
// datagram index and length at 20 and 22. Several rows miss by one: 73 bytes in a transfer of 72,
// or a datagram of 32 + 41 = 73. BlockLengthBeyondInputSize lengthens the transfer as well, so
// just the 0x4000 limit is broken. In DatagramIndexWrapsPast65535, 0xFFF0 + 40 is 65560, which cut
// to 16 bits would be 24 and look valid. NdpChainLoop links the NDP to itself at 12.
INSTANTIATE_TEST_SUITE_P(
    Table, ClassDriverBulkIn,
    ::testing::Values(BadBlock{"Short", [](Bytes& b) { b.resize(10); }},
                      BadBlock{"Signature", [](Bytes& b) { b[3] = 'X'; }},
                      BadBlock{"HeaderLength", [](Bytes& b) { Set16(b, 4, 14); }},
                      BadBlock{"BlockLengthBeyondTransfer", [](Bytes& b) { Set16(b, 8, 73); }},
                      BadBlock{"BlockLengthBeyondInputSize",
                               [](Bytes& b) { b.resize(0x4001), Set16(b, 8, 0x4001); }},
                      BadBlock{"NdpInsideHeader", [](Bytes& b) { Set16(b, 10, 4); }},
                      BadBlock{"NdpUnaligned", [](Bytes& b) { Set16(b, 10, 13); }},
                      BadBlock{"NdpBeyondBlock", [](Bytes& b) { Set16(b, 10, 64); }},
                      BadBlock{"NdpLengthShort", [](Bytes& b) { Set16(b, 16, 8); }},
                      BadBlock{"NdpLengthOdd", [](Bytes& b) { Set16(b, 16, 18); }},
                      BadBlock{"NdpLengthBeyondBlock", [](Bytes& b) { Set16(b, 16, 64); }},
                      BadBlock{"NdpChainLoop", [](Bytes& b) { Set16(b, 18, 12); }},
                      BadBlock{"DatagramInHeader", [](Bytes& b) { Set16(b, 20, 8); }},
                      BadBlock{"DatagramBeyondBlock", [](Bytes& b) { Set16(b, 22, 41); }},
                      BadBlock{"DatagramIndexWrapsPast65535", [](Bytes& b) { Set16(b, 20, 0xFFF0); }},
                      BadBlock{"DatagramEmpty", [](Bytes& b) { Set16(b, 22, 0); }},
                      BadBlock{"NoNullPointer", [](Bytes& b) { Set16(b, 24, 32), Set16(b, 26, 4); }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------- plug-out ----------------

TEST_F(ClassDriver, PlugOutCancelsEverythingAndNothingReachesTheUpperEdgeAfterwards) {
    auto generator = std::make_shared<sim::NcmGenerator>();
    Start({}, generator);
    ASSERT_TRUE(driver->WaitUp(kWaitMs));
    // Atomic, since the sink counts on another thread while the test reads.
    std::atomic<int> packets{0};
    driver->SetPacketSink([&](uint8_t, const uint8_t*, size_t) { ++packets; });
    ASSERT_TRUE(generator->Start(200));  // a stream without end
    // Makes sure that the stream is running, so that the plug-out hits transfers in use.
    EXPECT_TRUE(WaitFor([&] { return packets > 100; }));
    device->Unplug();
    driver->Unbind();
    // Read once Unbind has returned; a packet delivered later would make the two counts differ.
    const int after = packets;
    EXPECT_EQ(driver->GetState(), MbimClassDriver::State::kUnbound);
    Bytes open = mbimtest::Open(1, 4096);
    EXPECT_FALSE(driver->SendMessage(open.data(), open.size()));
    EXPECT_FALSE(driver->SendPacket(0, open.data(), open.size()));
    // Gives work still queued on the device thread a chance to run before the count is compared.
    device->OnDevice([] {});
    EXPECT_EQ(packets, after);
    EXPECT_EQ(device->Pending(0x81) + device->Pending(0x82), 0u);
    generator->Stop();
}

// ---------------- the message stream's socket ----------------

TEST_F(ClassDriver, SocketClientsReachTheFunctionThroughTheDriver) {
    DeviceConfig config;
    config.maxControlMessage = 128;
    Start(config);
    ASSERT_TRUE(driver->WaitUp(kWaitMs));
    // The process id keeps test runs side by side from using the same socket file.
    const std::string path =
        (std::filesystem::temp_directory_path() / ("mbimhost-" + std::to_string(::getpid()) + ".sock"))
            .string();
    sim::host::MbimMessageSocket socket(*driver, path);
    ASSERT_TRUE(socket.ok());

    // SOCK_SEQPACKET keeps message boundaries: one send is one message or fragment, and one recv
    // returns one.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the address was zeroed, so the path stays
    // terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // A missing answer ends recv after 20 seconds, so the test fails instead of hanging.
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    auto receive = [&]() {
        Bytes b(65536);
        ssize_t n = ::recv(fd, b.data(), b.size(), 0);
        // A timeout, an error and a closed socket all give an empty buffer, which the size checks
        // after each call turn into a failure.
        b.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return b;
    };

    Bytes open = mbimtest::Open(1, 4096);
    ASSERT_EQ(::send(fd, open.data(), open.size(), 0), ssize_t(open.size()));
    Bytes done = receive();
    ASSERT_GE(done.size(), 16u);
    EXPECT_EQ(At32(done, 0), 0x80000001u);

    // The client cuts a command to its own transfer size; the driver sends it at 128 bytes a piece.
    Bytes info(500, 0x33);
    Bytes big = mbimtest::Command(2, mbimtest::kOtherService, 3, 0, info);
    for (const Bytes& f : mbimtest::Fragments(big, 200, 300)) {
        ASSERT_EQ(::send(fd, f.data(), f.size(), 0), ssize_t(f.size()));
    }
    Bytes answer = receive();
    // The size test keeps an empty buffer from being read, and ends the loop when nothing more
    // comes.
    while (answer.size() >= 12 && At32(answer, 0) == 0x80000007u) {
        answer = receive();  // the vendor service's open-done indication
    }
    ASSERT_GE(answer.size(), 48u);
    EXPECT_EQ(At32(answer, 0), 0x80000003u) << "COMMAND_DONE, no FUNCTION_ERROR";
    EXPECT_EQ(At32(answer, 8), 2u);
    EXPECT_EQ(At32(answer, 12), 1u) << "whole";
    // Covers OPEN and the recut command alike: client pieces above 128 bytes would show up here if
    // they were passed on as they came.
    for (const auto& r : Requests(0x21, 0x00)) {
        EXPECT_LE(r.data.size(), 128u);
    }
    ::close(fd);
}

}  // namespace
}  // namespace mbimhosttest
