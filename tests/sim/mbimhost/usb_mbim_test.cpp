// End to end over the host's USB stack: the test UdeCx client's emulated MBIM device is enumerated by
// the host's hub and bound by the MBIM class driver; a responder in the test serves the device's
// endpoints as the emulation driver would, with the module's MBIM function behind the encapsulated
// commands and responses and its NCM function behind the bulk endpoints. MBIM OPEN and a vendor-service
// query pass through the class driver and back; NCM datagrams cross both ways; plug-out unbinds.
#include <gtest/gtest.h>
#include <sim/host/usb_host.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <deque>
#include <mutex>
#include <thread>

#include "plat/clock.h"
#include "sim/host/mbim_host_service.h"
#include "sim/host/mbim_usb_binding.h"
#include "sim/host/wwan_packets.h"
#include "sim/mbim/mbim_function.h"
#include "sim/module/ncm_function.h"
#include "udecx_test_client.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kWaitMs = 200000;

uint32_t At32(const Bytes& b, size_t at) {
    return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 | static_cast<uint32_t>(b.at(at + 3)) << 24;
}
void Le32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

constexpr uint8_t kVendorService[16] = {0x84, 0x60, 0x49, 0x60, 0x80, 0x59, 0x16, 0x05,
                                        0x65, 0xdc, 0xad, 0xef, 0xab, 0xaa, 0xed, 0x27};

Bytes Open(uint32_t tid) {
    Bytes b;
    Le32(b, 1), Le32(b, 16), Le32(b, tid), Le32(b, 4096);
    return b;
}
Bytes VendorQuery(uint32_t tid) {
    Bytes b;
    Le32(b, 3), Le32(b, 48), Le32(b, tid), Le32(b, 1), Le32(b, 0);
    b.insert(b.end(), kVendorService, kVendorService + 16);
    Le32(b, 1), Le32(b, 0), Le32(b, 0);
    return b;
}

// Serves the client's endpoint queues as the emulation driver serves them: control requests in the
// client's handler, the interrupt and bulk queues from a thread of its own, which is also the NCM
// function's worker.
class Responder : public sim::ChannelPort {
  public:
    explicit Responder(std::shared_ptr<sim::NcmNetworkSide> network) : ncm_(std::move(network)) {
        ncm_.Bind(this);
        mbim_.SetOutputCallback([this] { Poke(); });
        {
            auto& s = udecxtest::State();
            std::lock_guard<std::mutex> lock(s.mutex);
            s.controlHandler = [this](WDFREQUEST r, const WDF_USB_CONTROL_SETUP_PACKET& p) {
                return Control(r, p);
            };
        }
        thread_ = std::thread([this] { Run(); });
    }
    ~Responder() override {
        {
            auto& s = udecxtest::State();
            std::lock_guard<std::mutex> lock(s.mutex);
            s.controlHandler = nullptr;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
        mbim_.SetOutputCallback({});
        ncm_.Unbind();
    }

    // sim::ChannelPort: NCM blocks for the host go into the next bulk-IN URB.
    bool WriteInbound(const uint8_t* data, size_t length) override {
        WDFQUEUE queue = udecxtest::State().bulkIn.load();
        WDFREQUEST r = queue != nullptr ? udecxtest::Next(queue) : nullptr;
        if (r == nullptr) {
            return false;
        }
        PUCHAR buffer = nullptr;
        ULONG size = 0;
        if (!NT_SUCCESS(UdecxUrbRetrieveBuffer(r, &buffer, &size))) {
            udecxtest::CompleteUrb(r, STATUS_SUCCESS, 0);
            return true;
        }
        const size_t n = std::min<size_t>(size, length);
        std::memcpy(buffer, data, n);
        udecxtest::CompleteUrb(r, STATUS_SUCCESS, static_cast<ULONG>(n));
        return true;
    }
    void Wake() override { Poke(); }
    unsigned OutChannel() const override { return 100; }
    unsigned InChannel() const override { return 101; }

    sim::MbimFunction& mbim() { return mbim_; }
    sim::NcmDataFunction& ncm() { return ncm_; }
    uint32_t inputSize() {
        std::lock_guard<std::mutex> lock(mutex_);
        return inputSize_;
    }

  private:
    void Poke() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            poked_ = true;
        }
        cv_.notify_all();
    }

    // The control queue's callback: true when the request is completed here.
    bool Control(WDFREQUEST r, const WDF_USB_CONTROL_SETUP_PACKET& p) {
        PUCHAR buffer = nullptr;
        ULONG length = 0;
        if (!NT_SUCCESS(UdecxUrbRetrieveBuffer(r, &buffer, &length))) {
            buffer = nullptr;
            length = 0;
        }
        const uint16_t request = static_cast<uint16_t>(p.Packet.bm.Byte << 8 | p.Packet.bRequest);
        switch (request) {
            case 0xA180: {  // GET_NTB_PARAMETERS: the emulation driver's defaults
                const uint8_t params[28] = {28, 0, 1,    0,    0x00, 0x40, 0, 0, 4, 0, 0, 0, 4,  0,
                                            0,  0, 0x00, 0x40, 0,    0,    4, 0, 0, 0, 4, 0, 16, 0};
                const size_t n = std::min<size_t>(length, sizeof params);
                std::memcpy(buffer, params, n);
                udecxtest::CompleteUrb(r, STATUS_SUCCESS, static_cast<ULONG>(n));
                return true;
            }
            case 0x2186:  // SET_NTB_INPUT_SIZE
                if (length >= 4) {
                    const uint32_t size =
                        buffer[0] | buffer[1] << 8 | buffer[2] << 16 | uint32_t(buffer[3]) << 24;
                    std::lock_guard<std::mutex> lock(mutex_);
                    inputSize_ = size;
                    ncmInput_ = true;
                }
                Poke();
                return false;
            case 0x2100:  // SEND_ENCAPSULATED_COMMAND
                mbim_.Receive(buffer, length);
                return false;
            case 0xA101: {  // GET_ENCAPSULATED_RESPONSE
                Bytes response;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (!responses_.empty() && responses_.front().size() <= length) {
                        response = std::move(responses_.front());
                        responses_.pop_front();
                    }
                }
                if (response.empty()) {
                    udecxtest::CompleteUrb(r, STATUS_INVALID_DEVICE_REQUEST, 0);
                } else {
                    std::memcpy(buffer, response.data(), response.size());
                    udecxtest::CompleteUrb(r, STATUS_SUCCESS, static_cast<ULONG>(response.size()));
                }
                return true;
            }
            default:
                return false;  // success, as the emulation driver answers the rest
        }
    }

    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            poked_ = false;
            bool setSize = ncmInput_;
            ncmInput_ = false;
            const uint32_t size = inputSize_;
            lock.unlock();
            if (setSize) {
                ncm_.SetNtbInputSize(size);
            }
            while (auto t = mbim_.Poll()) {
                std::lock_guard<std::mutex> l(mutex_);
                responses_.push_back(std::move(*t));
                notifications_++;
            }
            ServeInterrupt();
            WDFQUEUE out = udecxtest::State().bulkOut.load();
            while (WDFREQUEST r = out != nullptr ? udecxtest::Next(out) : nullptr) {
                PUCHAR buffer = nullptr;
                ULONG length = 0;
                if (NT_SUCCESS(UdecxUrbRetrieveBuffer(r, &buffer, &length))) {
                    ncm_.OnOutbound(buffer, length);
                }
                udecxtest::CompleteUrb(r, STATUS_SUCCESS, static_cast<ULONG>(length));
            }
            ncm_.Pump();
            lock.lock();
            // The queues have no event of their own here: look again soon.
            const int64_t deadline = plat::clock::Now() + plat::clock::kTicksPerMillisecond;
            plat::clock::WaitUntil(cv_, lock, deadline, [&] { return stop_ || poked_; });
        }
    }

    void ServeInterrupt() {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (notifications_ == 0) {
                    return;
                }
            }
            WDFQUEUE queue = udecxtest::State().interruptIn.load();
            WDFREQUEST r = queue != nullptr ? udecxtest::Next(queue) : nullptr;
            if (r == nullptr) {
                return;
            }
            PUCHAR buffer = nullptr;
            ULONG length = 0;
            const uint8_t available[8] = {0xA1, 0x01, 0, 0, 0, 0, 0, 0};
            if (!NT_SUCCESS(UdecxUrbRetrieveBuffer(r, &buffer, &length)) || length < 8) {
                udecxtest::CompleteUrb(r, STATUS_INSUFFICIENT_RESOURCES, 0);
                continue;
            }
            std::memcpy(buffer, available, 8);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                notifications_--;
            }
            udecxtest::CompleteUrb(r, STATUS_SUCCESS, 8);
        }
    }

    sim::MbimFunction mbim_;
    sim::NcmDataFunction ncm_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false, poked_ = false, ncmInput_ = false;
    uint32_t inputSize_ = 0;
    std::deque<Bytes> responses_;
    size_t notifications_ = 0;
    std::thread thread_;
};

class Messages {
  public:
    void Take(const uint8_t* m, size_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        all_.emplace_back(m, m + n);
        cv_.notify_all();
    }
    std::optional<Bytes> Wait(uint32_t type, uint32_t tid) {
        std::unique_lock<std::mutex> lock(mutex_);
        std::optional<Bytes> found;
        const int64_t deadline = plat::clock::Now() + int64_t(kWaitMs) * plat::clock::kTicksPerMillisecond;
        plat::clock::WaitUntil(cv_, lock, deadline, [&] {
            for (const Bytes& m : all_) {
                if (At32(m, 0) == type && At32(m, 8) == tid) {
                    found = m;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Bytes> all_;
};

class MbimOverUsb : public ::testing::Test {
  protected:
    void SetUp() override { machine = std::make_unique<udecxtest::Machine>(); }
    void TearDown() override {
        host.reset();
        responder.reset();
        machine.reset();
    }
    // Enumerates the device and waits until the class driver has bound and started the function.
    void Start(std::shared_ptr<sim::NcmNetworkSide> network, const std::string& capture = {}) {
        responder = std::make_unique<Responder>(std::move(network));
        host = std::make_unique<sim::host::UsbHost>();
        if (!capture.empty()) {
            ASSERT_TRUE(host->StartCapture(capture));
        }
        sim::host::RegisterMbimClassDriver(
            *host, {}, [this](const std::shared_ptr<sim::host::MbimClassDriver>& d, bool bound) {
                std::lock_guard<std::mutex> lock(mutex);
                if (bound) {
                    d->SetMessageSink([this](const uint8_t* m, size_t n) { messages.Take(m, n); });
                    driver = d;
                } else {
                    unbound = true;
                }
                cv.notify_all();
            });
        ASSERT_FALSE(machine->Start().empty());
        host->Start();
        host->WaitIdle();
        std::shared_ptr<sim::host::MbimClassDriver> d;
        {
            std::lock_guard<std::mutex> lock(mutex);
            d = driver;
        }
        ASSERT_TRUE(d) << "the MBIM function was not bound";
        ASSERT_TRUE(d->WaitUp(kWaitMs)) << d->Stats().lastError;
    }

    std::unique_ptr<udecxtest::Machine> machine;
    std::unique_ptr<Responder> responder;
    std::unique_ptr<sim::host::UsbHost> host;
    std::mutex mutex;
    std::condition_variable cv;
    std::shared_ptr<sim::host::MbimClassDriver> driver;
    bool unbound = false;
    Messages messages;
};

TEST_F(MbimOverUsb, OpenAndAVendorQueryPassThroughTheClassDriver) {
    Start(std::make_shared<sim::NcmEcho>());
    EXPECT_EQ(responder->inputSize(), 0x4000u);
    Bytes open = Open(1);
    ASSERT_TRUE(driver->SendMessage(open.data(), open.size()));
    auto done = messages.Wait(0x80000001, 1);
    ASSERT_TRUE(done);
    EXPECT_EQ(At32(*done, 12), 0u);
    EXPECT_TRUE(responder->mbim().IsOpen());
    Bytes query = VendorQuery(2);
    ASSERT_TRUE(driver->SendMessage(query.data(), query.size()));
    auto answer = messages.Wait(0x80000003, 2);
    ASSERT_TRUE(answer);
    EXPECT_EQ(0, std::memcmp(answer->data() + 20, kVendorService, 16));
    EXPECT_EQ(At32(*answer, 40), 0u) << "status";
    ASSERT_EQ(At32(*answer, 44), 4u);
    EXPECT_EQ(At32(*answer, 48), responder->mbim().FunctionalityLevel());
}

TEST_F(MbimOverUsb, DatagramsCrossBothWays) {
    auto checker = std::make_shared<sim::NcmChecker>();
    Start(checker);
    for (uint32_t i = 0; i < 200; ++i) {
        Bytes p = sim::host::WwanTestPacket(i, 100 + i * 7);
        ASSERT_TRUE(driver->SendPacket(0, p.data(), p.size()));
    }
    ASSERT_TRUE(checker->WaitForReceived(200, kWaitMs));
    auto up = checker->Stats();
    EXPECT_EQ(up.lost + up.outOfOrder + up.badChecksum + up.malformed, 0u);
    EXPECT_EQ(responder->ncm().Stats().badBlocks, 0u);
}

TEST_F(MbimOverUsb, DownlinkFromTheGeneratorAndPlugOut) {
    auto generator = std::make_shared<sim::NcmGenerator>();
    Start(generator);
    sim::host::WwanPacketSink sink;
    driver->SetPacketSink([&](uint8_t s, const uint8_t* p, size_t n) { sink.Take(s, p, n); });
    ASSERT_TRUE(generator->Start(1400, 300));
    ASSERT_TRUE(sink.WaitForReceived(300, kWaitMs));
    auto down = sink.Stats();
    EXPECT_EQ(down.lost + down.outOfOrder + down.badChecksum + down.malformed, 0u);
    EXPECT_EQ(driver->Stats().badBlocks, 0u);

    ASSERT_TRUE(NT_SUCCESS(udecxtest::PlugOut()));
    host->WaitIdle();
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(unbound);
    EXPECT_EQ(driver->GetState(), sim::host::MbimClassDriver::State::kUnbound);
}

// Runs tshark (Debian package tshark) on a capture; its standard output. A reader that fails, or says
// anything on its error stream but its warning about running as root, fails the test.
std::string Tshark(const std::string& arguments) {
    const std::string errors = "/tmp/mbimhost-tshark-" + std::to_string(::getpid());
    const std::string command = "tshark " + arguments + " 2>" + errors;
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr) << "tshark is needed (Debian package tshark)";
    if (pipe == nullptr) {
        return {};
    }
    std::string output;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        output += line;
    }
    EXPECT_EQ(::pclose(pipe), 0) << command;
    std::ifstream in(errors);
    for (std::string text; std::getline(in, text);) {
        if (text.find("Running as user") == std::string::npos &&
            text.find("dangerous") == std::string::npos) {
            ADD_FAILURE() << "tshark: " << text;
        }
    }
    ::unlink(errors.c_str());
    return output;
}

size_t Occurrences(const std::string& text, const std::string& word) {
    size_t n = 0;
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) {
        ++n;
    }
    return n;
}

TEST_F(MbimOverUsb, TheCaptureDecodesTheClassRequestsMessagesAndDatagramsInAStandardReader) {
    const std::string path = "/tmp/mbimhost-" + std::to_string(::getpid()) + ".pcap";
    Start(std::make_shared<sim::NcmEcho>(), path);
    std::mutex m;
    std::condition_variable echoed;
    size_t back = 0;
    driver->SetPacketSink([&](uint8_t, const uint8_t*, size_t) {
        std::lock_guard<std::mutex> lock(m);
        ++back;
        echoed.notify_all();
    });
    Bytes open = Open(1), query = VendorQuery(2);
    ASSERT_TRUE(driver->SendMessage(open.data(), open.size()));
    ASSERT_TRUE(messages.Wait(0x80000001, 1));
    ASSERT_TRUE(driver->SendMessage(query.data(), query.size()));
    ASSERT_TRUE(messages.Wait(0x80000003, 2));
    for (uint32_t i = 0; i < 40; ++i) {
        Bytes p = sim::host::WwanTestPacket(i, 64 + 13 * i);
        ASSERT_TRUE(driver->SendPacket(0, p.data(), p.size()));
    }
    {
        std::unique_lock<std::mutex> lock(m);
        const int64_t deadline = plat::clock::Now() + int64_t(kWaitMs) * plat::clock::kTicksPerMillisecond;
        ASSERT_TRUE(plat::clock::WaitUntil(echoed, lock, deadline, [&] { return back == 40; }));
    }
    host->StopCapture();

    const std::string summary = Tshark("-r " + path);
    for (const char* text : {"GET NTB PARAMETERS Request", "GET NTB PARAMETERS Response",
                             "SET NTB INPUT SIZE Request", "SET NTB FORMAT Request", "RESET FUNCTION Request",
                             "SET INTERFACE Request", "OPEN_MSG", "OPEN_DONE", "COMMAND_MSG", "COMMAND_DONE",
                             "RESPONSE AVAILABLE", "GET ENCAPSULATED RESPONSE Request"}) {
        EXPECT_NE(summary.find(text), std::string::npos) << text << " not decoded:\n" << summary;
    }
    EXPECT_EQ(summary.find("Malformed"), std::string::npos) << summary;
    // Every datagram of the NTB16 blocks, both ways, with its IP and UDP checksums right.
    const std::string sources =
        Tshark("-r " + path + " -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -T fields -e ip.src");
    EXPECT_EQ(Occurrences(sources, "192.0.2.1"), 40u) << "uplink datagrams";
    EXPECT_EQ(Occurrences(sources, "198.51.100.1"), 40u) << "echoed datagrams";
    const std::string bad =
        Tshark("-r " + path +
               " -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -Y "
               "\"ip.checksum.status == 0 || udp.checksum.status == 0 || _ws.malformed\"");
    EXPECT_TRUE(bad.empty()) << bad;
    ::unlink(path.c_str());
}

TEST_F(MbimOverUsb, TheServiceServesTheBoundFunctionOnItsSocketUntilPlugOut) {
    responder = std::make_unique<Responder>(std::make_shared<sim::NcmEcho>());
    host = std::make_unique<sim::host::UsbHost>();
    const std::string path = "/tmp/mbimhost-service-" + std::to_string(::getpid()) + ".sock";
    sim::host::MbimHostService service(*host, path);
    EXPECT_FALSE(service.Driver());
    ASSERT_FALSE(machine->Start().empty());
    host->Start();
    host->WaitIdle();
    ASSERT_TRUE(service.WaitUp(kWaitMs));

    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    Bytes open = Open(7);
    ASSERT_EQ(::send(fd, open.data(), open.size(), 0), ssize_t(open.size()));
    Bytes reply(4096);
    ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
    ASSERT_GE(n, 16);
    reply.resize(static_cast<size_t>(n));
    EXPECT_EQ(At32(reply, 0), 0x80000001u) << "OPEN_DONE through the USB stack";
    EXPECT_EQ(At32(reply, 8), 7u);

    ASSERT_TRUE(NT_SUCCESS(udecxtest::PlugOut()));
    host->WaitIdle();
    EXPECT_FALSE(service.Driver());
    // The socket closed with the function: the client reads the end of the stream (after any
    // indication the function sent first).
    Bytes rest(4096);
    while ((n = ::recv(fd, rest.data(), rest.size(), 0)) > 0) {
    }
    EXPECT_EQ(n, 0);
    ::close(fd);
}

}  // namespace
