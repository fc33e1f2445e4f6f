// The whole USB road of the MBIM control path: the host's MBIM class driver, bound by the host's USB
// stack to the test UdeCx client's MBIM function through the device emulation class extension, with
// the module's own MBIM function answering behind the client's control endpoint (encapsulated
// commands in, RESPONSE_AVAILABLE on the interrupt endpoint, encapsulated responses out).
#include <gtest/gtest.h>
#include <sim/host/mbim_usb_binding.h>
#include <sim/host/usb_host.h>
#include <sim/host/wwan_packets.h>
#include <sim/mbim/mbim_function.h>
#include <sim/module/ncm_function.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "udecx_test_client.h"

using namespace sim::host;
using udecxtest::Bytes;

namespace {

// Stores the low byte first, as USB and MBIM fields expect: 0x4000 becomes 00 40. The buffer must
// already reach at + 2, since nothing grows it.
void Put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}
// Does no bounds check, so callers make sure of four bytes from `at` first. The top byte is
// widened to unsigned before its shift, so 0x80 in it gives 0x80000000 rather than reaching an
// int's sign bit.
uint32_t Get32(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 |
                                 static_cast<uint32_t>(b[at + 3]) << 24);
}

// Serves the client's MBIM function as the emulation driver does: class requests on the control
// endpoint, the module's MBIM function behind the encapsulated commands, one RESPONSE_AVAILABLE per
// queued response on the interrupt endpoint, and the module's NCM function (with an echoing network)
// behind the bulk endpoints. The NCM function is pumped on a thread of the responder's own.
class Responder {
  public:
    // The thread starts in the body, not in an initializer, because members declared after worker_
    // have to be constructed before Run, the output callback or the handlers can touch them.
    Responder() {
        ncm_->Bind(&port_);
        worker_ = std::thread([this] { Run(); });
        mbim_.SetOutputCallback([this] {
            {
                // This lock ends before Pump is called: Pump takes mutex_ itself, and a std::mutex
                // cannot be taken twice by one thread.
                std::lock_guard<std::mutex> lock(mutex_);
                while (auto transfer = mbim_.Poll()) {
                    responses_.push_back(std::move(*transfer));
                    notifications_++;
                }
            }
            Pump();
        });
        std::lock_guard<std::mutex> lock(udecxtest::State().mutex);
        udecxtest::State().controlHandler = [this](WDFREQUEST request,
                                                   const WDF_USB_CONTROL_SETUP_PACKET& setup) {
            Control(request, setup);
            return true;
        };
        udecxtest::State().readyHandler = [this](UCHAR address) {
            // 0x82 is the interrupt IN endpoint, served directly on the calling thread. The bulk
            // endpoints only wake the worker.
            if (address == 0x82) {
                Pump();
            } else {
                Post();  // bulk OUT to take, or room for bulk IN
            }
        };
    }
    // Takes the sources of work away first, then stops the worker, and unbinds the port last,
    // because Run may be inside ncm_->Pump and writing through port_ until the join returns.
    ~Responder() {
        {
            std::lock_guard<std::mutex> lock(udecxtest::State().mutex);
            udecxtest::State().controlHandler = nullptr;
            udecxtest::State().readyHandler = nullptr;
        }
        mbim_.SetOutputCallback({});
        {
            // stop_ changes under workMutex_, so the worker cannot test its predicate, miss the
            // change and then sleep through the notification.
            std::lock_guard<std::mutex> lock(workMutex_);
            stop_ = true;
            workCv_.notify_all();
        }
        worker_.join();
        ncm_->Unbind();
    }
    uint64_t Echoed() const { return echo_->Echoed(); }

    std::vector<uint16_t> Requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    sim::MbimFunction& mbim() { return mbim_; }

  private:
    // Answers one control request. It logs the code before acting on it, so Requests() also shows
    // requests that end in an error.
    void Control(WDFREQUEST request, const WDF_USB_CONTROL_SETUP_PACKET& setup) {
        PUCHAR buffer = nullptr;
        ULONG length = 0;
        if (!NT_SUCCESS(UdecxUrbRetrieveBuffer(request, &buffer, &length))) {
            // Without a data buffer the request counts as zero bytes long, which the length checks
            // below turn into a refusal or an empty copy.
            length = 0;
        }
        // Request type in the high byte, request number in the low byte: type 0xA1 with request
        // 0x80 gives 0xA180, so one switch tells both direction and request apart.
        const uint16_t code = static_cast<uint16_t>(setup.Packet.bm.Byte << 8 | setup.Packet.bRequest);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(code);
        }
        switch (code) {
            case 0xA180: {  // GET_NTB_PARAMETERS
                // Offsets that are not written, such as 10, 14 and 22, stay zero from the fill.
                // Both directions announce blocks of up to 0x4000, that is 16384 bytes.
                Bytes p(28, 0);
                Put16(p, 0, 28);
                Put16(p, 2, 1);
                Put32(p, 4, 0x4000);
                Put16(p, 8, 4);
                Put16(p, 12, 4);
                Put32(p, 16, 0x4000);
                Put16(p, 20, 4);
                Put16(p, 24, 4);
                Put16(p, 26, 16);
                // A host that asks for less gets only the start of the structure: with length 8 it
                // receives the first two 16-bit fields and the IN size.
                ULONG n = std::min<ULONG>(28, length);
                std::memcpy(buffer, p.data(), n);
                return udecxtest::CompleteUrb(request, STATUS_SUCCESS, n);
            }
            case 0x2186: {  // SET_NTB_INPUT_SIZE
                // The datagram limit is present only in the longer form. The bytes 00 40 00 00 10
                // 00 mean size 0x4000 and 16 datagrams; a 4-byte request leaves the limit at 0.
                uint16_t maxDatagrams = length >= 6 ? static_cast<uint16_t>(buffer[4] | buffer[5] << 8) : 0;
                // Copies at most four bytes and pads to four, so Get32 stays in bounds. A padded
                // value is never applied, because the length test below comes first and
                // short-circuits.
                Bytes size(buffer, buffer + std::min<ULONG>(length, 4));
                size.resize(4);
                bool ok = length >= 4 && ncm_->SetNtbInputSize(Get32(size, 0), maxDatagrams);
                return udecxtest::CompleteUrb(request, ok ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER,
                                              length);
            }
            case 0x2105:  // RESET_FUNCTION
                ncm_->ResetFunction();
                return udecxtest::CompleteUrb(request, STATUS_SUCCESS, length);
            case 0x2100:  // SEND_ENCAPSULATED_COMMAND
                // The transfer succeeds whatever the function makes of the message; its verdict
                // reaches the host through the responses queued by the output callback.
                mbim_.Receive(buffer, length);
                return udecxtest::CompleteUrb(request, STATUS_SUCCESS, length);
            case 0xA101: {  // GET_ENCAPSULATED_RESPONSE
                Bytes response;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    // A response is handed over whole or not at all. One of 48 bytes stays at the
                    // front of the queue when the host offers only 16, and a later request with
                    // enough room can still fetch it.
                    if (!responses_.empty() && responses_.front().size() <= length) {
                        response = std::move(responses_.front());
                        responses_.pop_front();
                    }
                }
                // Empty covers both cases, nothing queued and a front response too big for the
                // buffer; the host sees the same failed request.
                if (response.empty()) {
                    return udecxtest::CompleteUrb(request, STATUS_INVALID_DEVICE_REQUEST, 0);
                }
                std::memcpy(buffer, response.data(), response.size());
                return udecxtest::CompleteUrb(request, STATUS_SUCCESS, static_cast<ULONG>(response.size()));
            }
            default:  // SET_NTB_INPUT_SIZE, SET_NTB_FORMAT, RESET_FUNCTION and the rest
                // Requests without a case of their own are acknowledged in full and leave no trace
                // but their entry in requests_.
                return udecxtest::CompleteUrb(request, STATUS_SUCCESS, length);
        }
    }

    // Completes waiting interrupt-IN URBs, one RESPONSE_AVAILABLE each.
    void Pump() {
        // Pump is entered from the output callback and from the ready handler. Without this lock
        // two callers could both see a count of 1 and both decrement it, wrapping the unsigned
        // counter.
        std::lock_guard<std::mutex> pump(pumpMutex_);
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (notifications_ == 0) {
                    return;
                }
            }
            WDFREQUEST request = udecxtest::Next(udecxtest::State().interruptIn);
            // The count is left as it is when no URB waits, so the notification goes out when the
            // ready handler for 0x82 calls Pump again.
            if (request == nullptr) {
                return;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                notifications_--;
            }
            PUCHAR buffer = nullptr;
            ULONG length = 0;
            static const UCHAR kResponseAvailable[8] = {0xA1, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
            if (NT_SUCCESS(UdecxUrbRetrieveBuffer(request, &buffer, &length)) && length >= 8) {
                std::memcpy(buffer, kResponseAvailable, 8);
                udecxtest::CompleteUrb(request, STATUS_SUCCESS, 8);
            } else {
                udecxtest::CompleteUrb(request, STATUS_INVALID_PARAMETER, 0);
            }
        }
    }

    // The NCM function's port: bulk-IN URBs take its blocks.
    class Port : public sim::ChannelPort {
      public:
        explicit Port(Responder* responder) : responder_(responder) {}
        bool WriteInbound(const uint8_t* data, size_t length) override {
            WDFREQUEST request = udecxtest::Next(udecxtest::State().bulkIn);
            // False tells the NCM function that the block was not taken. A bulk IN URB arriving
            // later triggers Post, and the worker pumps the function again.
            if (request == nullptr) {
                return false;
            }
            PUCHAR buffer = nullptr;
            ULONG room = 0;
            if (!NT_SUCCESS(UdecxUrbRetrieveBuffer(request, &buffer, &room))) {
                udecxtest::CompleteUrb(request, STATUS_SUCCESS, 0);
                return false;
            }
            ULONG n = static_cast<ULONG>(std::min<size_t>(length, room));
            std::memcpy(buffer, data, n);
            udecxtest::CompleteUrb(request, STATUS_SUCCESS, n);
            return true;
        }
        // Only signals, so that OnOutbound and Pump of the NCM function are called from the worker
        // thread alone.
        void Wake() override { responder_->Post(); }
        unsigned OutChannel() const override { return 100; }
        unsigned InChannel() const override { return 101; }

      private:
        Responder* responder_;
    };

    // The flag keeps a post made while the worker is busy, and several posts may merge into one
    // pass, which is why Run empties the whole bulk OUT queue each time.
    void Post() {
        std::lock_guard<std::mutex> lock(workMutex_);
        work_ = true;
        workCv_.notify_all();
    }

    // Takes every bulk-OUT block to the NCM function, then lets it fill bulk-IN URBs.
    void Run() {
        std::unique_lock<std::mutex> lock(workMutex_);
        for (;;) {
            workCv_.wait(lock, [this] { return stop_ || work_; });
            // Tested before the work flag is used, so shutdown wins over pending work.
            if (stop_) {
                return;
            }
            // Cleared before the lock is dropped: a Post during the pass sets it again and earns
            // another pass, whereas clearing it afterwards would lose that signal.
            work_ = false;
            // The pass runs unlocked because the NCM function can call Wake, which reaches Post
            // and takes workMutex_ on this same thread.
            lock.unlock();
            while (WDFREQUEST request = udecxtest::Next(udecxtest::State().bulkOut)) {
                PUCHAR buffer = nullptr;
                ULONG length = 0;
                if (NT_SUCCESS(UdecxUrbRetrieveBuffer(request, &buffer, &length))) {
                    ncm_->OnOutbound(buffer, length);
                }
                // Completed only after OnOutbound has returned, since the block is read straight
                // from the URB's buffer.
                udecxtest::CompleteUrb(request, STATUS_SUCCESS, length);
            }
            ncm_->Pump();
            lock.lock();
        }
    }

    sim::MbimFunction mbim_;
    std::shared_ptr<sim::NcmEcho> echo_ = std::make_shared<sim::NcmEcho>();
    // Initialized from echo_, so it has to stay declared after it.
    std::shared_ptr<sim::NcmDataFunction> ncm_ = std::make_shared<sim::NcmDataFunction>(echo_);
    Port port_{this};
    std::mutex workMutex_;
    std::condition_variable workCv_;
    bool work_ = false;
    bool stop_ = false;
    std::thread worker_;
    // Lock order: pumpMutex_ first, then mutex_, never the other way round. mutex_ guards the
    // request log, the response queue and the notification count.
    std::mutex pumpMutex_;
    std::mutex mutex_;
    std::vector<uint16_t> requests_;
    std::deque<Bytes> responses_;
    // Counts responses not yet announced, not those still queued: with two queued and one
    // announced it is 1 while responses_ holds 2.
    size_t notifications_ = 0;
};

TEST(UsbMbimTest, AnOpenAndADatagramCrossTheClassDriverTheUsbStackAndTheClassExtension) {
    udecxtest::Machine machine;
    UsbHost host;
    std::mutex mutex;
    std::condition_variable cv;
    std::shared_ptr<MbimClassDriver> driver;
    std::vector<Bytes> messages;
    RegisterMbimClassDriver(host, {}, [&](const std::shared_ptr<MbimClassDriver>& d, bool bound) {
        std::lock_guard<std::mutex> lock(mutex);
        // Dropped on unbind, which is what the check after the plug-out looks for.
        driver = bound ? d : nullptr;
        cv.notify_all();
    });
    ASSERT_FALSE(machine.Start().empty());
    // Installed before the host starts, because the class driver's start-up already sends control
    // requests that need an answer and are checked below.
    auto responder = std::make_unique<Responder>();
    host.Start();
    host.WaitIdle();
    std::shared_ptr<MbimClassDriver> bound;
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return driver != nullptr; }));
        // A reference of the test's own, so the driver object outlives the callback resetting
        // `driver`.
        bound = driver;
    }
    ASSERT_TRUE(bound->WaitUp(200000));
    EXPECT_EQ(host.Devices().at(0).boundDrivers, std::vector<std::string>{"mbim"});
    // The class driver's start-up reached the emulated function's control endpoint.
    std::vector<uint16_t> startup = responder->Requests();
    EXPECT_NE(std::find(startup.begin(), startup.end(), 0xA180), startup.end());  // GET_NTB_PARAMETERS
    EXPECT_NE(std::find(startup.begin(), startup.end(), 0x2186), startup.end());  // SET_NTB_INPUT_SIZE

    bound->SetMessageSink([&](const uint8_t* message, size_t length) {
        std::lock_guard<std::mutex> lock(mutex);
        // Copied, so the checks do not depend on the sender's buffer after the sink returns.
        messages.emplace_back(message, message + length);
        cv.notify_all();
    });
    // The finished message is 01 00 00 00, 10 00 00 00, 07 00 00 00, 00 10 00 00: type, total
    // length, transaction and largest control transfer.
    Bytes open(16, 0);
    Put32(open, 0, 0x00000001);  // OPEN
    Put32(open, 4, 16);
    Put32(open, 8, 7);  // transaction
    Put32(open, 12, 4096);
    ASSERT_TRUE(bound->SendMessage(open.data(), open.size()));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] {
            for (const Bytes& m : messages) {
                // The answer to an OPEN carries its type with the top bit set. Other messages may
                // arrive before it, so the whole list is searched on each wake-up.
                if (m.size() >= 16 && Get32(m, 0) == 0x80000001) {
                    return true;
                }
            }
            return false;
        }));
        for (const Bytes& m : messages) {
            if (m.size() >= 16 && Get32(m, 0) == 0x80000001) {
                EXPECT_EQ(Get32(m, 8), 7u);   // the transaction of the OPEN
                EXPECT_EQ(Get32(m, 12), 0u);  // success
            }
        }
    }
    EXPECT_TRUE(responder->mbim().IsOpen());
    bound->SetMessageSink({});

    // NCM: a datagram up through bulk OUT, echoed by the module's network, back down through bulk IN.
    std::vector<Bytes> packets;
    bound->SetPacketSink([&](uint8_t session, const uint8_t* packet, size_t length) {
        std::lock_guard<std::mutex> lock(mutex);
        // Packets of other sessions are ignored; they still wake the waiter, whose predicate then
        // finds the list empty and goes on waiting.
        if (session == 0) {
            packets.emplace_back(packet, packet + length);
        }
        cv.notify_all();
    });
    const Bytes sent = WwanTestPacket(1, 120);
    ASSERT_TRUE(bound->SendPacket(0, sent.data(), sent.size()));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return !packets.empty(); }));
        const Bytes& back = packets[0];
        ASSERT_EQ(back.size(), sent.size());
        // In an IPv4 header bytes 12 to 15 are the source and 16 to 19 the destination. Everything
        // from byte 20 on must return unchanged; the first 12 bytes are not compared.
        EXPECT_TRUE(
            std::equal(back.begin() + 12, back.begin() + 16, sent.begin() + 16));  // addresses swapped
        EXPECT_TRUE(std::equal(back.begin() + 16, back.begin() + 20, sent.begin() + 12));
        EXPECT_TRUE(std::equal(back.begin() + 20, back.end(), sent.begin() + 20));
    }
    EXPECT_EQ(responder->Echoed(), 1u);
    bound->SetPacketSink({});

    // Plug-out unbinds the class driver.
    ASSERT_EQ(udecxtest::PlugOut(), STATUS_SUCCESS);
    // Lets the host finish handling the removal, so the unbind callback has run before `driver` is
    // read.
    host.WaitIdle();
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_EQ(driver, nullptr);
    // Released before the stop, since the bind callback takes the same mutex.
    lock.unlock();
    host.Stop();
    // Goes after the host has stopped, so requests are answered until then, and before `machine`
    // is destroyed at the end of the scope.
    responder.reset();
}

}  // namespace
