// Program start-up: the process entry point applies the machine's COM settings and attaches the
// machine's modem to the program's mobile-broadband service, then calls the program's wWinMain with the
// command line as wide text and returns its result as the exit code.
//
// COM settings: under HKEY_LOCAL_MACHINE\HARDWARE\Simulation\COM, a REG_DWORD value named by a class's
// CLSID text ("{2269DAA3-2A9F-4165-A501-CE00A6F7A75B}") makes every CoCreateInstance of that class in
// this program fail with that HRESULT, as on a machine where the class is not installed
// (REGDB_E_CLASSNOTREG, 0x80040154).
//
// Modem: under HKEY_LOCAL_MACHINE\HARDWARE\Simulation\MBIM, the REG_SZ value "Socket" names the local
// socket (a native path) on which the machine serves the modem's MBIM function; the program's
// mobile-broadband service attaches it as one WWAN interface, named by the REG_SZ value "InterfaceId"
// when it is set. The interface arrives once the function has opened (plat/mbn.h). The socket goes
// with the modem's USB device: when the device side closes it, the interface is removed, and once the
// socket accepts a connection again (the device was rebuilt) the same interface arrives again, as a
// re-enumerated device's does.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "plat/clock.h"
#include "plat/com.h"
#include "plat/mbn.h"
#include "plat/registry.h"
#include "plat/strings.h"
#include "windows.h"

namespace {

constexpr const char* kComSettings = "HKEY_LOCAL_MACHINE\\HARDWARE\\Simulation\\COM";
constexpr const char* kMbimSettings = "HKEY_LOCAL_MACHINE\\HARDWARE\\Simulation\\MBIM";

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"; false for any other text.
bool ParseClsid(const std::string& text, GUID* guid) {
    static const char kShape[] = "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
    if (text.size() != sizeof(kShape) - 1) {
        return false;
    }
    uint8_t bytes[16];
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (kShape[i] != 'X') {
            if (text[i] != kShape[i]) {
                return false;
            }
            continue;
        }
        int high = HexValue(text[i]);
        int low = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
        if (high < 0 || low < 0 || kShape[i + 1] != 'X') {
            return false;
        }
        bytes[n++] = static_cast<uint8_t>(high << 4 | low);
        ++i;
    }
    guid->Data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    guid->Data2 = static_cast<unsigned short>(bytes[4] << 8 | bytes[5]);
    guid->Data3 = static_cast<unsigned short>(bytes[6] << 8 | bytes[7]);
    for (int i = 0; i < 8; ++i) {
        guid->Data4[i] = bytes[8 + i];
    }
    return true;
}

void ApplyComSettings() {
    // Opening the key loads the machine's registry into this process.
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"HARDWARE\\Simulation\\COM", 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return;
    }
    RegCloseKey(key);
    for (const std::string& name : plat::reg::ValueNames(kComSettings)) {
        GUID clsid;
        std::optional<uint32_t> hr = plat::reg::GetDword(kComSettings, name);
        if (hr && ParseClsid(name, &clsid)) {
            plat::com::InjectCreateFailure(clsid, static_cast<HRESULT>(*hr), -1);
        }
    }
}

// The modem's socket channel, telling its watcher once the device side has closed it (after the
// service has removed the interface).
class WatchedChannel : public plat::mbn::MbimChannel {
  public:
    struct Watch {
        std::mutex mutex;
        std::condition_variable cv;
        bool closed = false;
    };

    WatchedChannel(std::shared_ptr<plat::mbn::SocketChannel> channel, std::shared_ptr<Watch> watch)
        : channel_(std::move(channel)), watch_(std::move(watch)) {}
    void Start(Receiver receiver, std::function<void()> closed) override {
        std::shared_ptr<Watch> watch = watch_;
        channel_->Start(std::move(receiver), [closed, watch] {
            closed();
            std::lock_guard<std::mutex> lock(watch->mutex);
            watch->closed = true;
            watch->cv.notify_all();
        });
    }
    bool Send(const uint8_t* data, size_t length) override { return channel_->Send(data, length); }
    void Stop() override { channel_->Stop(); }

  private:
    std::shared_ptr<plat::mbn::SocketChannel> channel_;
    std::shared_ptr<Watch> watch_;
};

// Attaches the channel; false when the service refused the interface ID.
bool Attach(std::shared_ptr<plat::mbn::SocketChannel> channel, plat::mbn::DeviceOptions* options,
            const std::shared_ptr<WatchedChannel::Watch>& watch) {
    {
        std::lock_guard<std::mutex> lock(watch->mutex);
        watch->closed = false;
    }
    std::string id =
        plat::mbn::AttachDevice(std::make_shared<WatchedChannel>(std::move(channel), watch), *options);
    if (id.empty()) {
        OutputDebugStringA("mbim: the modem's interface ID is malformed or in use");
        return false;
    }
    // Attached again, the same device keeps its interface ID.
    options->interface_id = id;
    return true;
}

// For the life of the process: waits for the channel to close, then connects again as soon as the
// socket is back (polled every 100 ms of platform time) and attaches the modem anew.
void ReattachForever(std::string path, plat::mbn::DeviceOptions options,
                     std::shared_ptr<WatchedChannel::Watch> watch) {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(watch->mutex);
            watch->cv.wait(lock, [&] { return watch->closed; });
        }
        std::shared_ptr<plat::mbn::SocketChannel> channel;
        while (!(channel = plat::mbn::SocketChannel::Connect(path))) {
            plat::clock::SleepFor(100 * plat::clock::kTicksPerMillisecond);
        }
        if (!Attach(std::move(channel), &options, watch)) {
            return;
        }
    }
}

void AttachMachineModem() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"HARDWARE\\Simulation\\MBIM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return;
    }
    RegCloseKey(key);
    std::optional<std::string> path = plat::reg::GetString(kMbimSettings, "Socket");
    if (!path || path->empty()) {
        return;
    }
    std::shared_ptr<plat::mbn::SocketChannel> channel = plat::mbn::SocketChannel::Connect(*path);
    if (!channel) {
        OutputDebugStringA(("mbim: cannot connect to the modem's socket " + *path).c_str());
        return;
    }
    plat::mbn::DeviceOptions options;
    options.interface_id = plat::reg::GetString(kMbimSettings, "InterfaceId").value_or("");
    auto watch = std::make_shared<WatchedChannel::Watch>();
    if (!Attach(std::move(channel), &options, watch)) {
        return;
    }
    std::thread(ReattachForever, *path, options, watch).detach();
}

}  // namespace

int main(int argc, char** argv) {
    ApplyComSettings();
    AttachMachineModem();
    std::string line;
    for (int i = 1; i < argc; ++i) {
        line += (i > 1 ? " " : "") + std::string(argv[i]);
    }
    std::u16string wide = plat::Utf8ToUtf16(line);
    return wWinMain(nullptr, nullptr, wide.data(), SW_SHOWDEFAULT);
}
