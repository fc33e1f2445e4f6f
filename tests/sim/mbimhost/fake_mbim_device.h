// A stand-in for the USB stack below the class driver: one emulated MBIM function whose control
// requests are answered as the emulation driver answers them (NTB parameters, input size, format,
// RESET_FUNCTION, SET_INTERFACE, encapsulated commands and responses with RESPONSE_AVAILABLE on the
// interrupt endpoint) and whose functions are the module's: the MBIM function behind the control
// requests, the NCM data function behind the bulk endpoints. Everything runs on one device thread,
// which also calls the completions, as the host's stack does.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/host/mbim_class_driver.h"
#include "sim/mbim/mbim_function.h"
#include "sim/module/ncm_function.h"

namespace mbimhosttest {

using Bytes = std::vector<uint8_t>;
using sim::host::ControlSetup;
using sim::host::UsbResult;

constexpr uint32_t kWaitMs = 200000;

struct DeviceConfig {
    uint16_t maxControlMessage = 4096;
    uint8_t networkCapabilities = 0x20;
    // The 28-byte NTB parameters as the function reports them.
    uint16_t formats = 1;
    uint32_t ntbInMaxSize = 0x4000;
    uint32_t ntbOutMaxSize = 0x4000;
    uint16_t outDivisor = 4, outRemainder = 0, outAlignment = 4;
    uint16_t outMaxDatagrams = 16;
    // A control request (bmRequestType << 8 | bRequest) that stalls.
    int stallRequest = -1;
};

// The configuration descriptor of the emulated device with only its MBIM function: header and the
// 114-byte MBIM block, byte by byte.
Bytes MbimConfiguration(uint16_t maxControlMessage = 4096, uint8_t networkCapabilities = 0x20);

class FakeMbimDevice : public sim::host::UsbFunctionPipes,
                       public std::enable_shared_from_this<FakeMbimDevice> {
  public:
    FakeMbimDevice(DeviceConfig config, std::shared_ptr<sim::NcmNetworkSide> network,
                   sim::MbimParams mbim = {});
    ~FakeMbimDevice() override;

    void Control(const ControlSetup& setup, uint8_t* data, Completion done) override;
    void Transfer(uint8_t endpoint, uint8_t* data, size_t length, Completion done) override;

    struct Request {
        ControlSetup setup;
        Bytes data;  // host-to-device data stage
    };
    std::vector<Request> Requests() const;
    size_t Pending(uint8_t endpoint) const;
    std::vector<Bytes> OutBlocks() const;  // every bulk-OUT transfer, in order
    // Runs `action` on the device thread and waits for it.
    void OnDevice(std::function<void()> action);
    // Plug-out: every pending transfer completes cancelled, and later ones fail at once.
    void Unplug();
    // Puts a raw block in front of the NCM function's output, for the next bulk-IN transfer.
    void InjectBulkIn(Bytes block);
    // A raw transfer for the next GET_ENCAPSULATED_RESPONSE and its RESPONSE_AVAILABLE.
    void InjectResponse(Bytes transfer);
    void InjectNotification(Bytes notification);
    // While set, GET_ENCAPSULATED_RESPONSE succeeds with its whole buffer reported and nothing written
    // (as the emulation driver answers it outside mission mode), and the queued responses stay.
    void AnswerResponsesUnwritten(bool on);

    sim::MbimFunction& mbim() { return mbim_; }
    sim::NcmDataFunction& ncm() { return *ncm_; }

  private:
    struct Pend {
        uint8_t* data;
        size_t length;
        Completion done;
    };
    class Port;

    void Post(std::function<void()> task);
    void Run();
    void Complete(Completion done, UsbResult r, size_t bytes);  // device thread
    void HandleControl(const ControlSetup& setup, uint8_t* data, Completion done);
    void PumpInterrupt();
    bool WriteBulkIn(const uint8_t* data, size_t length);
    void CollectResponses();

    const DeviceConfig config_;
    sim::MbimFunction mbim_;
    std::shared_ptr<sim::NcmDataFunction> ncm_;
    std::unique_ptr<Port> port_;

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    bool stop_ = false;
    bool unplugged_ = false;
    bool responsesUnwritten_ = false;
    std::vector<Request> requests_;
    std::map<uint8_t, std::deque<Pend>> pending_;
    std::deque<Bytes> responses_;
    std::deque<Bytes> notifications_;
    std::deque<Bytes> injectedIn_;
    std::vector<Bytes> outBlocks_;
    std::thread thread_;
};

}  // namespace mbimhosttest
