// Test side of the enabling suites: a capture of the service's log lines, a private state folder per
// test, a look at the worker's queue, hand-made Mobile Broadband objects for the sinks, and a modem
// (the module's MBIM function behind an in-process channel to the platform's mobile-broadband service).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <mbnapi.h>
#include <spdlog/sinks/base_sink.h>

#include "LogHelper.h"
#include "Velmora.h"
#include "plat/clock.h"
#include "plat/com.h"
#include "plat/mbn.h"
#include "plat/registry.h"
#include "plat_um/um.h"
#include "sim/mbim/mbim_function.h"

namespace enabletest {

// Generous platform times: the suites run at a time scale of 0.01 and under sanitizers.
constexpr int64_t kLongTicks = 600 * plat::clock::kTicksPerSecond;

// The manager's completion waits (0.5 to 2 s) are only milliseconds at the suites' time scale: tests
// that expect a completion to come in time run the clock at a quarter of real time at least, so that a
// busy or instrumented machine still delivers within the limits. Returns the scale to go back to.
inline double SlowClock() {
    double scale = plat::clock::Scale();
    if (scale < 0.25) {
        plat::clock::SetScale(0.25);
    }
    return scale;
}

// Every line the logger writes, as its message text ("<tid> i :   text").
class LogCapture : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // True once a line ending in `text` has been written (waits).
    bool WaitFor(const std::string& text) {
        std::unique_lock<std::mutex> lock(m_lines_mutex);
        return plat::clock::WaitUntil(m_cv, lock, plat::clock::Now() + kLongTicks,
                                      [&] { return FindLocked(text) != std::string::npos; });
    }
    // True once a line containing `text` has been written (waits).
    bool WaitForContaining(const std::string& text) {
        std::unique_lock<std::mutex> lock(m_lines_mutex);
        return plat::clock::WaitUntil(m_cv, lock, plat::clock::Now() + kLongTicks, [&] {
            for (const std::string& line : m_lines) {
                if (line.find(text) != std::string::npos) {
                    return true;
                }
            }
            return false;
        });
    }
    // True once `count` lines ending in `text` have been written (waits).
    bool WaitForCount(const std::string& text, size_t count) {
        std::unique_lock<std::mutex> lock(m_lines_mutex);
        return plat::clock::WaitUntil(m_cv, lock, plat::clock::Now() + kLongTicks, [&] {
            size_t n = 0;
            for (const std::string& line : m_lines) {
                n += EndsWith(line, text);
            }
            return n >= count;
        });
    }
    // Number of lines ending in `text`, after every line written so far has reached the capture.
    size_t Count(const std::string& text) {
        Sync();
        std::lock_guard<std::mutex> lock(m_lines_mutex);
        size_t count = 0;
        for (const std::string& line : m_lines) {
            count += EndsWith(line, text);
        }
        return count;
    }
    bool Has(const std::string& text) { return Count(text) > 0; }
    // Number of lines containing `text`, after a sync.
    size_t CountContaining(const std::string& text) {
        Sync();
        std::lock_guard<std::mutex> lock(m_lines_mutex);
        size_t count = 0;
        for (const std::string& line : m_lines) {
            count += line.find(text) != std::string::npos;
        }
        return count;
    }
    // Index of the first line ending in `text` at or after `from` (npos when none), after a sync.
    size_t IndexOf(const std::string& text, size_t from = 0) {
        Sync();
        std::lock_guard<std::mutex> lock(m_lines_mutex);
        return FindLocked(text, from);
    }
    std::vector<std::string> Lines() {
        Sync();
        std::lock_guard<std::mutex> lock(m_lines_mutex);
        return m_lines;
    }
    // Writes a marker line and waits for it: lines written before it have then been captured.
    void Sync() {
        std::string marker = "sync marker " + std::to_string(++m_markers);
        LogHelper::GetInstance().WriteLog(LOG_TYPE_INFO, "test", "%s", marker.c_str());
        ASSERT_TRUE(WaitFor(marker));
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::lock_guard<std::mutex> lock(m_lines_mutex);
        m_lines.emplace_back(msg.payload.data(), msg.payload.size());
        m_cv.notify_all();
    }
    void flush_() override {}

  private:
    static bool EndsWith(const std::string& line, const std::string& text) {
        return line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0;
    }
    size_t FindLocked(const std::string& text, size_t from = 0) const {
        for (size_t i = from; i < m_lines.size(); ++i) {
            if (EndsWith(m_lines[i], text)) {
                return i;
            }
        }
        return std::string::npos;
    }

    std::mutex m_lines_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_lines;
    std::atomic<int> m_markers{0};
};

// A state folder of its own, an empty registry, the log opened with a capture, the service object's
// flags clear and its queue empty and running.
class EnableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/velmora-enable-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        plat::um::SetStateDir(m_dir);
        plat::reg::Clear();
        LogHelper::GetInstance().Init();
        ASSERT_TRUE(LogHelper::GetInstance().m_logger);
        m_log = std::make_shared<LogCapture>();
        LogHelper::GetInstance().m_logger->sinks().push_back(m_log);
        CVelmora* velmora = CVelmora::GetInstance();
        velmora->m_power_resumed = false;
        velmora->m_interface_arrived = false;
        velmora->m_modem_reset = false;
        velmora->m_device_service_opened = false;
        velmora->m_work_queue.Start();
    }
    void TearDown() override {
        // Events still on their way (a removal, a late completion) are delivered before the log goes.
        plat::com::WaitMtaIdle();
        if (HasFailure()) {
            for (const std::string& line : m_log->Lines()) {
                fprintf(stderr, "log: %s\n", line.c_str());
            }
        }
        LogHelper::GetInstance().Shutdown();
        plat::reg::Clear();
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    // The codes queued for the worker, oldest first; the queue is left empty.
    static std::vector<int> TakeMessages() {
        CVelmora* velmora = CVelmora::GetInstance();
        char marker = 0x7F;
        velmora->PushMsg(&marker);
        std::vector<int> codes;
        for (;;) {
            std::shared_ptr<CDVN_PacketData> packet;
            if (!velmora->m_work_queue.Pop(packet) || packet->IsEmpty() || packet->Code() == 0x7F) {
                return codes;
            }
            codes.push_back(packet->Code());
        }
    }

    std::string m_dir;
    std::shared_ptr<LogCapture> m_log;
};

// Reference counting for the hand-made objects, which the tests own (never freed by Release).
template <typename I>
class Fake : public I {
  public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, __uuidof(I))) {
            *ppv = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    std::atomic<ULONG> refs{1};
};

struct FakeInterface : Fake<IMbnInterface> {
    HRESULT result = S_OK;  // of every read below
    std::u16string id = u"{5D5F3C4B-1A2B-4C3D-8E9F-0A1B2C3D4E5F}";
    MBN_READY_STATE ready = MBN_READY_STATE_INITIALIZED;
    VARIANT_BOOL emergency = VARIANT_FALSE;
    std::u16string provider_id = u"00101";
    std::u16string provider_name = u"Simnet";
    ULONG provider_state = MBN_PROVIDER_STATE_HOME;

    STDMETHODIMP get_InterfaceID(BSTR* out) override {
        *out = result == S_OK ? SysAllocStringLen(id.data(), static_cast<UINT>(id.size())) : nullptr;
        return result;
    }
    STDMETHODIMP GetInterfaceCapability(MBN_INTERFACE_CAPS*) override { return E_NOTIMPL; }
    STDMETHODIMP GetSubscriberInformation(IMbnSubscriberInformation**) override { return E_NOTIMPL; }
    STDMETHODIMP GetReadyState(MBN_READY_STATE* out) override {
        *out = ready;
        return result;
    }
    STDMETHODIMP InEmergencyMode(VARIANT_BOOL* out) override {
        *out = emergency;
        return result;
    }
    STDMETHODIMP GetHomeProvider(MBN_PROVIDER* out) override {
        out->providerID = SysAllocString(provider_id.c_str());
        out->providerName = SysAllocString(provider_name.c_str());
        out->providerState = provider_state;
        out->dataClass = 0;
        return result;
    }
    STDMETHODIMP GetPreferredProviders(SAFEARRAY**) override { return E_NOTIMPL; }
    STDMETHODIMP SetPreferredProviders(SAFEARRAY*, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetVisibleProviders(ULONG*, SAFEARRAY**) override { return E_NOTIMPL; }
    STDMETHODIMP ScanNetwork(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetConnection(IMbnConnection**) override { return E_NOTIMPL; }
};

struct FakeRegistration : Fake<IMbnRegistration> {
    HRESULT result = S_OK;
    MBN_REGISTER_STATE state = MBN_REGISTER_STATE_HOME;
    MBN_REGISTER_MODE mode = MBN_REGISTER_MODE_AUTOMATIC;

    STDMETHODIMP GetRegisterState(MBN_REGISTER_STATE* out) override {
        if (result == S_OK) {
            *out = state;
        }
        return result;
    }
    STDMETHODIMP GetRegisterMode(MBN_REGISTER_MODE* out) override {
        *out = mode;
        return result;
    }
    STDMETHODIMP GetProviderID(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP GetProviderName(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP GetRoamingText(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP GetAvailableDataClasses(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetCurrentDataClass(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetRegistrationNetworkError(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetPacketAttachNetworkError(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP SetRegisterMode(MBN_REGISTER_MODE, LPCWSTR, ULONG, ULONG*) override { return E_NOTIMPL; }
};

struct FakeConnection : Fake<IMbnConnection> {
    HRESULT result = S_OK;
    MBN_ACTIVATION_STATE state = MBN_ACTIVATION_STATE_ACTIVATED;
    std::u16string profile = u"internet";

    STDMETHODIMP get_ConnectionID(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP get_InterfaceID(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP Connect(MBN_CONNECTION_MODE, LPCWSTR, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP Disconnect(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetConnectionState(MBN_ACTIVATION_STATE* out, BSTR* name) override {
        *out = state;
        *name = SysAllocString(profile.c_str());
        return result;
    }
    STDMETHODIMP GetVoiceCallState(MBN_VOICE_CALL_STATE*) override { return E_NOTIMPL; }
    STDMETHODIMP GetActivationNetworkError(ULONG*) override { return E_NOTIMPL; }
};

struct FakeDeviceService : Fake<IMbnDeviceService> {
    STDMETHODIMP QuerySupportedCommands(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP OpenCommandSession(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP CloseCommandSession(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP SetCommand(ULONG, SAFEARRAY*, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP QueryCommand(ULONG, SAFEARRAY*, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP OpenDataSession(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP CloseDataSession(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP WriteData(SAFEARRAY*, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP get_InterfaceID(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP get_DeviceServiceID(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP get_IsCommandSessionOpen(BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP get_IsDataSessionOpen(BOOL*) override { return E_NOTIMPL; }
};

// The module's MBIM function behind an in-process channel, attached to the platform's mobile-broadband
// service as one WWAN interface. Detached when destroyed.
class Modem {
  public:
    explicit Modem(sim::MbimParams params = {}) : fn(params) {
        channel = std::make_shared<plat::mbn::InProcessChannel>(
            [this](const uint8_t* data, size_t length) { fn.Receive(data, length); });
        fn.SetOutputCallback([this] {
            std::lock_guard<std::mutex> lock(m_pump);  // keeps the transfers in order
            while (auto transfer = fn.Poll()) {
                channel->FromDevice(std::move(*transfer));
            }
        });
        id = plat::mbn::AttachDevice(channel);
    }
    ~Modem() {
        (void)plat::mbn::DetachDevice(id);
        fn.SetOutputCallback({});
    }
    Modem(const Modem&) = delete;
    Modem& operator=(const Modem&) = delete;

    bool WaitUp() { return !id.empty() && plat::mbn::WaitInterfaceUp(id, 600000); }

    sim::MbimFunction fn;
    std::shared_ptr<plat::mbn::InProcessChannel> channel;
    std::string id;

  private:
    std::mutex m_pump;
};

}  // namespace enabletest
