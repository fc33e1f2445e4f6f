// The stand-in USB function (see fake_mbim_device.h).
#include "fake_mbim_device.h"

#include <cstring>
#include <future>

namespace mbimhosttest {

namespace {

void Put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
    Put16(b, at, static_cast<uint16_t>(v));
    Put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}
uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

sim::NcmParams NcmOf(const DeviceConfig& c) {
    sim::NcmParams p;
    p.ntbInMaxSize = c.ntbInMaxSize;
    p.ntbOutMaxSize = c.ntbOutMaxSize;
    p.ntbOutMaxDatagrams = c.outMaxDatagrams;
    return p;
}

sim::MbimParams MbimOf(const DeviceConfig& c, sim::MbimParams p) {
    p.max_control_message = c.maxControlMessage;
    return p;
}

}  // namespace

Bytes MbimConfiguration(uint16_t maxControlMessage, uint8_t networkCapabilities) {
    Bytes b = {
        0x09, 0x02, 0x7B, 0x00, 0x02, 0x01, 0x00, 0xC0, 0x00,                          // configuration
        0x08, 0x0B, 0x00, 0x02, 0x02, 0x0E, 0x00, 0x00,                                // association
        0x09, 0x04, 0x00, 0x00, 0x01, 0x02, 0x0E, 0x00, 0x00,                          // interface 0
        0x05, 0x24, 0x00, 0x10, 0x01,                                                  // CDC header
        0x05, 0x24, 0x06, 0x00, 0x01,                                                  // union
        0x0C, 0x24, 0x1B, 0x00, 0x01, 0x00, 0x10, 0x20, 0x80, 0x00, 0x10, 0x20,        // MBIM
        0x08, 0x24, 0x1C, 0x00, 0x01, 0x40, 0xDC, 0x05,                                // MBIM extended
        0x07, 0x05, 0x82, 0x03, 0x00, 0x04, 0x01, 0x06, 0x30, 0x00, 0x00, 0x00, 0x04,  // interrupt IN
        0x09, 0x04, 0x01, 0x00, 0x00, 0x0A, 0x00, 0x02, 0x00,                          // interface 1 alt 0
        0x05, 0x24, 0x00, 0x02, 0x01,                                                  //
        0x09, 0x04, 0x01, 0x01, 0x02, 0x0A, 0x00, 0x02, 0x00,                          // interface 1 alt 1
        0x05, 0x24, 0x00, 0x02, 0x01,                                                  //
        0x07, 0x05, 0x81, 0x02, 0x00, 0x04, 0x00, 0x06, 0x30, 0x0F, 0x00, 0x00, 0x00,  // bulk IN
        0x07, 0x05, 0x01, 0x02, 0x00, 0x04, 0x00, 0x06, 0x30, 0x02, 0x00, 0x00, 0x00,  // bulk OUT
    };
    Put16(b, 9 + 8 + 9 + 5 + 5 + 5, maxControlMessage);
    b[9 + 8 + 9 + 5 + 5 + 11] = networkCapabilities;
    return b;
}

class FakeMbimDevice::Port : public sim::ChannelPort {
  public:
    explicit Port(FakeMbimDevice* device) : device_(device) {}
    bool WriteInbound(const uint8_t* data, size_t length) override {
        return device_->WriteBulkIn(data, length);
    }
    void Wake() override {
        FakeMbimDevice* d = device_;
        d->Post([d] { d->ncm_->Pump(); });
    }
    unsigned OutChannel() const override { return 100; }
    unsigned InChannel() const override { return 101; }

  private:
    FakeMbimDevice* device_;
};

FakeMbimDevice::FakeMbimDevice(DeviceConfig config, std::shared_ptr<sim::NcmNetworkSide> network,
                               sim::MbimParams mbim)
    : config_(config),
      mbim_(MbimOf(config, mbim)),
      ncm_(std::make_shared<sim::NcmDataFunction>(std::move(network), NcmOf(config))),
      port_(std::make_unique<Port>(this)) {
    thread_ = std::thread([this] { Run(); });
    ncm_->Bind(port_.get());
    mbim_.SetOutputCallback([this] { Post([this] { CollectResponses(); }); });
}

FakeMbimDevice::~FakeMbimDevice() {
    mbim_.SetOutputCallback({});
    ncm_->Unbind();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void FakeMbimDevice::Post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) {
            return;
        }
        tasks_.push_back(std::move(task));
    }
    cv_.notify_all();
}

void FakeMbimDevice::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        cv_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
        if (stop_) {
            return;
        }
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
}

void FakeMbimDevice::OnDevice(std::function<void()> action) {
    std::promise<void> done;
    Post([&] {
        action();
        done.set_value();
    });
    done.get_future().wait();
}

void FakeMbimDevice::Complete(Completion done, UsbResult r, size_t bytes) {
    done(r, bytes);
}

std::vector<FakeMbimDevice::Request> FakeMbimDevice::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<Bytes> FakeMbimDevice::OutBlocks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return outBlocks_;
}

size_t FakeMbimDevice::Pending(uint8_t endpoint) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pending_.find(endpoint);
    return it == pending_.end() ? 0 : it->second.size();
}

void FakeMbimDevice::Control(const ControlSetup& setup, uint8_t* data, Completion done) {
    Post([this, setup, data, done] { HandleControl(setup, data, done); });
}

void FakeMbimDevice::HandleControl(const ControlSetup& s, uint8_t* data, Completion done) {
    const bool out = !(s.bmRequestType & 0x80);
    bool unplugged;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        unplugged = unplugged_;
        if (!unplugged) {
            requests_.push_back(Request{s, out ? Bytes(data, data + s.wLength) : Bytes{}});
        }
    }
    if (unplugged) {
        return Complete(done, UsbResult::kCancelled, 0);
    }
    if (config_.stallRequest == (s.bmRequestType << 8 | s.bRequest)) {
        return Complete(done, UsbResult::kStall, 0);
    }
    const uint16_t request = static_cast<uint16_t>(s.bmRequestType << 8 | s.bRequest);
    switch (request) {
        case 0xA180: {  // GET_NTB_PARAMETERS
            Bytes p(28, 0);
            Put16(p, 0, 28);
            Put16(p, 2, config_.formats);
            Put32(p, 4, config_.ntbInMaxSize);
            Put16(p, 8, 4);
            Put16(p, 12, 4);
            Put32(p, 16, config_.ntbOutMaxSize);
            Put16(p, 20, config_.outDivisor);
            Put16(p, 22, config_.outRemainder);
            Put16(p, 24, config_.outAlignment);
            Put16(p, 26, config_.outMaxDatagrams);
            const size_t n = std::min<size_t>(28, s.wLength);
            std::memcpy(data, p.data(), n);
            return Complete(done, UsbResult::kSuccess, n);
        }
        case 0x2186: {  // SET_NTB_INPUT_SIZE
            uint16_t maxDatagrams = s.wLength >= 6 ? static_cast<uint16_t>(data[4] | data[5] << 8) : 0;
            if (s.wLength < 4 || !ncm_->SetNtbInputSize(Get32(data), maxDatagrams)) {
                return Complete(done, UsbResult::kStall, 0);
            }
            return Complete(done, UsbResult::kSuccess, s.wLength);
        }
        case 0x2184:  // SET_NTB_FORMAT
            return Complete(done, s.wValue > 1 ? UsbResult::kStall : UsbResult::kSuccess, 0);
        case 0x2105: {  // RESET_FUNCTION
            std::lock_guard<std::mutex> lock(mutex_);
            responses_.clear();
            notifications_.clear();
            ncm_->ResetFunction();
            break;
        }
        case 0x2100:  // SEND_ENCAPSULATED_COMMAND
            mbim_.Receive(data, s.wLength);
            return Complete(done, UsbResult::kSuccess, s.wLength);
        case 0xA101: {  // GET_ENCAPSULATED_RESPONSE
            Bytes response;
            bool unwritten;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                unwritten = responsesUnwritten_;
                if (unwritten || s.wValue != 0 || responses_.empty()) {
                    response.clear();
                } else if (responses_.front().size() > s.wLength) {
                    return Complete(done, UsbResult::kError, 0);  // kept whole for a larger buffer
                } else {
                    response = std::move(responses_.front());
                    responses_.pop_front();
                }
            }
            if (unwritten) {
                return Complete(done, UsbResult::kSuccess, s.wLength);
            }
            if (response.empty()) {
                return Complete(done, UsbResult::kStall, 0);
            }
            std::memcpy(data, response.data(), response.size());
            return Complete(done, UsbResult::kSuccess, response.size());
        }
        default:
            break;
    }
    Complete(done, UsbResult::kSuccess, out ? s.wLength : 0);
}

void FakeMbimDevice::Transfer(uint8_t endpoint, uint8_t* data, size_t length, Completion done) {
    Post([this, endpoint, data, length, done] {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (unplugged_ || (endpoint != 0x01 && endpoint != 0x81 && endpoint != 0x82)) {
                UsbResult r = unplugged_ ? UsbResult::kCancelled : UsbResult::kError;
                // not queued
                tasks_.push_front([done, r] { done(r, 0); });
                return;
            }
            if (endpoint != 0x01) {
                pending_[endpoint].push_back(Pend{data, length, done});
            }
        }
        if (endpoint == 0x01) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                outBlocks_.emplace_back(data, data + length);
            }
            ncm_->OnOutbound(data, length);
            Complete(done, UsbResult::kSuccess, length);
        } else if (endpoint == 0x81) {
            Bytes injected;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!injectedIn_.empty()) {
                    injected = std::move(injectedIn_.front());
                    injectedIn_.pop_front();
                }
            }
            if (!injected.empty()) {
                WriteBulkIn(injected.data(), injected.size());
            }
            ncm_->Pump();
        } else {
            PumpInterrupt();
        }
    });
}

bool FakeMbimDevice::WriteBulkIn(const uint8_t* data, size_t length) {
    Pend p;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& q = pending_[0x81];
        if (q.empty()) {
            return false;
        }
        p = std::move(q.front());
        q.pop_front();
    }
    const size_t n = std::min(length, p.length);  // a block longer than the transfer is cut: the host sees it
    std::memcpy(p.data, data, n);
    Complete(p.done, UsbResult::kSuccess, n);
    return true;
}

void FakeMbimDevice::CollectResponses() {
    while (auto t = mbim_.Poll()) {
        std::lock_guard<std::mutex> lock(mutex_);
        responses_.push_back(std::move(*t));
        notifications_.push_back(Bytes{0xA1, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    }
    PumpInterrupt();
}

void FakeMbimDevice::PumpInterrupt() {
    for (;;) {
        Pend p;
        Bytes n;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto& q = pending_[0x82];
            if (q.empty() || notifications_.empty()) {
                return;
            }
            p = std::move(q.front());
            q.pop_front();
            n = std::move(notifications_.front());
            notifications_.pop_front();
        }
        const size_t bytes = std::min(n.size(), p.length);
        std::memcpy(p.data, n.data(), bytes);
        Complete(p.done, UsbResult::kSuccess, bytes);
    }
}

void FakeMbimDevice::InjectBulkIn(Bytes block) {
    OnDevice([&] {
        if (!WriteBulkIn(block.data(), block.size())) {
            std::lock_guard<std::mutex> lock(mutex_);
            injectedIn_.push_back(block);
        }
    });
}

void FakeMbimDevice::InjectResponse(Bytes transfer) {
    OnDevice([&] {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            responses_.push_back(transfer);
            notifications_.push_back(Bytes{0xA1, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
        }
        PumpInterrupt();
    });
}

void FakeMbimDevice::InjectNotification(Bytes notification) {
    OnDevice([&] {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            notifications_.push_back(notification);
        }
        PumpInterrupt();
    });
}

void FakeMbimDevice::AnswerResponsesUnwritten(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    responsesUnwritten_ = on;
}

void FakeMbimDevice::Unplug() {
    OnDevice([&] {
        std::map<uint8_t, std::deque<Pend>> pending;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            unplugged_ = true;
            pending.swap(pending_);
        }
        for (auto& [endpoint, q] : pending) {
            for (Pend& p : q) {
                Complete(p.done, UsbResult::kCancelled, 0);
            }
        }
    });
}

}  // namespace mbimhosttest
