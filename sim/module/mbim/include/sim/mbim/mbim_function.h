// The module's MBIM function: an MBIM 1.0 device that takes host-to-device control transfers (whole
// messages or fragments of a command) and produces device-to-host transfers (OPEN_DONE, CLOSE_DONE,
// COMMAND_DONE, MBIM_INDICATE_STATUS_MSG and MBIM_FUNCTION_ERROR_MSG), each at most the
// MaxControlTransfer that the host named in its OPEN. It answers the basic connect CIDs that the
// Mobile Broadband API above uses and the vendor device service with its functionality-level command.
// It knows nothing of the transport: the module runs it behind MHI channels 12/13 (see
// mbim_channel.h), the tests feed it bytes directly.
//
// Threads: every public operation may be called from any thread; one mutex guards all state. Answers
// that a scenario holds back and the fragment time-out are handled on the function's own timer
// thread. The output callback is called without the lock, on whichever thread produced the output.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "module_identity.h"
#include "sim/mbim/mbim_protocol.h"

namespace sim {

// Settings of one MBIM function, validated once by the constructor (std::invalid_argument with a
// message naming the field).
struct MbimParams {
    // Functionality level after power-on and after a modem reset: 0, 1 or 4.
    uint32_t power_on_level = mbim::kLevelRadioOff;
    // The device's own limit for one control transfer in either direction (the wMaxControlMessage of
    // its MBIM functional descriptor); answers are cut to min(this, the host's MaxControlTransfer).
    uint32_t max_control_message = 4096;
    // Largest reassembled command information buffer accepted.
    uint32_t max_command_information = 16384;
    // Time allowed between two fragments of one command, in milliseconds of platform time.
    uint32_t fragment_timeout_ms = 1250;
    // Whether DEVICE_SERVICES lists the vendor device service (and its commands are answered).
    bool vendor_service = true;
    // Whether a successful OPEN is followed by the vendor open-done event.
    bool open_done_event = true;
    // PCI device ID of the module model (one of the two in module_identity.h); picks the hardware text.
    uint16_t pci_device_id = module_identity::kPciDeviceIdModel1;
    uint32_t ready_state = mbim::kReadyStateInitialized;
    std::string device_id = "356938035643809";
    std::string firmware_info = "HT3XK.01.02.0007";
    std::string subscriber_id = "001010123456789";
    std::string sim_icc_id = "89001012012341234012";
    std::string home_provider_id = "00101";
    std::string home_provider_name = "Simnet";
};

// A scenario fault on the answers to matching commands.
struct MbimFault {
    enum class Action {
        kDelay,    // the answer is sent `delay_ms` of platform time late
        kDrop,     // the answer is never sent (the command still takes effect)
        kFail,     // the command is refused: COMMAND_DONE with `status` and no information
        kReplace,  // the command is not executed; COMMAND_DONE carries `status` and `information`
    };
    mbim::Uuid service = mbim::kUuidVendor;
    uint32_t cid = mbim::kCidVendorCfun;
    std::optional<uint32_t> command_type;  // empty: queries and sets alike
    Action action = Action::kFail;
    uint32_t delay_ms = 0;
    uint32_t status = mbim::kStatusFailure;
    std::vector<uint8_t> information;  // kReplace only
    int32_t count = 1;                 // number of commands it applies to; -1: until cleared
};

class MbimFunction {
  public:
    explicit MbimFunction(MbimParams params = {});
    ~MbimFunction();
    MbimFunction(const MbimFunction&) = delete;
    MbimFunction& operator=(const MbimFunction&) = delete;

    // One host-to-device control transfer: a whole message, or one fragment of a command. The bytes
    // are copied; malformed input is answered with MBIM_FUNCTION_ERROR_MSG, never trusted.
    void Receive(const uint8_t* data, size_t length);
    void Receive(const std::vector<uint8_t>& transfer) { Receive(transfer.data(), transfer.size()); }

    // The next device-to-host transfer, oldest first; empty when none is queued.
    std::optional<std::vector<uint8_t>> Poll();
    // Same, waiting up to `timeout_ms` of platform time for one to be queued.
    std::optional<std::vector<uint8_t>> WaitForTransfer(uint32_t timeout_ms);
    // Called (without the function's lock) each time transfers were queued; the transport drains
    // them with Poll. It may run on several threads at once. An empty function removes it. Returns
    // once no call of the previous callback is running; so it must not be called from a callback.
    void SetOutputCallback(std::function<void()> callback);

    // The host side went away without a CLOSE (its transport disconnected): the session ends as a
    // CLOSE ends it, with no answer; answers still held back or being assembled are dropped.
    void HostDisconnected();

    // Scenario hooks.
    // The modem resets: the level falls back to its power-on value, held-back answers are forgotten
    // and, while the function is open, the vendor modem-reset event is indicated.
    void ResetModem();
    // Indicates the vendor open-done event (while the function is open).
    void IndicateOpenDone();
    void InjectFault(const MbimFault& fault);
    void ClearFaults();

    // Observers.
    uint32_t FunctionalityLevel() const;
    bool IsOpen() const;

  private:
    struct Answer {
        uint32_t status = mbim::kStatusSuccess;
        std::vector<uint8_t> information;
    };
    struct HeldAnswer {
        int64_t due;
        uint64_t session;
        uint32_t transaction_id;
        std::vector<uint8_t> message;
    };
    struct Partial {
        uint32_t transaction_id;
        uint32_t total_fragments;
        uint32_t next_fragment;
        uint32_t information_length;
        int64_t last_arrival;
        std::vector<uint8_t> message;  // the first fragment's fixed part, then the information so far
    };
    struct Subscription {
        mbim::Uuid service;
        std::vector<uint32_t> cids;  // empty: every CID of the service
    };
    struct Provider {
        std::u16string id;
        uint32_t state = 0;
        std::u16string name;
        uint32_t cellular_class = 0;
        uint32_t rssi = 0;
        uint32_t error_rate = 0;
    };

    // Message handling; all expect mutex_ held.
    void ReceiveLocked(const uint8_t* data, size_t length);
    void HandleOpen(uint32_t tid, uint32_t max_control_transfer);
    void HandleClose(uint32_t tid);
    void HandleHostError(uint32_t tid, uint32_t error);
    void HandleCommandFragment(const uint8_t* data, size_t length, uint32_t tid);
    void ExecuteCommand(uint32_t tid, const mbim::Uuid& service, uint32_t cid, uint32_t type,
                        const uint8_t* information, size_t information_length);
    Answer Dispatch(const mbim::Uuid& service, uint32_t cid, uint32_t type, const uint8_t* information,
                    size_t information_length);
    void EndSession();
    void ExpirePartial(int64_t now);
    // Drops the command being assembled, telling its host unless it is transaction `tid`.
    void AbandonPartial(uint32_t tid);

    // Basic connect service (mbim_basic_connect.cpp).
    Answer BasicConnect(uint32_t cid, uint32_t type, const uint8_t* information, size_t length);
    std::vector<uint8_t> DeviceCapsInfo() const;
    std::vector<uint8_t> SubscriberReadyInfo() const;
    std::vector<uint8_t> RadioStateInfo() const;
    std::vector<uint8_t> HomeProviderInfo() const;
    std::vector<uint8_t> ProvidersInfo(const std::vector<Provider>& providers) const;
    std::vector<uint8_t> RegistrationInfo() const;
    std::vector<uint8_t> PacketServiceInfo() const;
    std::vector<uint8_t> EmergencyModeInfo() const;
    std::vector<uint8_t> DeviceServicesInfo() const;
    std::vector<uint8_t> SubscribeListInfo() const;
    bool ParseProviders(const uint8_t* information, size_t length, std::vector<Provider>* out) const;
    bool ParseSubscribeList(const uint8_t* information, size_t length, std::vector<Subscription>* out) const;

    // Vendor device service (mbim_vendor.cpp).
    Answer Vendor(uint32_t cid, uint32_t type, const uint8_t* information, size_t length);
    void SetLevel(uint32_t level);
    bool RadioOn() const { return level_ == mbim::kLevelFull; }

    // Output; expect mutex_ held.
    void Emit(const std::vector<uint8_t>& message);
    void EmitFunctionError(uint32_t tid, uint32_t error);
    void Indicate(const mbim::Uuid& service, uint32_t cid, const std::vector<uint8_t>& information);
    bool Subscribed(const mbim::Uuid& service, uint32_t cid) const;
    uint32_t TransferLimit() const;
    // Calls the output callback when output was added, releasing the lock around the call.
    void Notify(std::unique_lock<std::mutex>& lock);

    void TimerThread();
    int64_t NextDeadline() const;

    const MbimParams params_;
    mutable std::mutex mutex_;
    std::condition_variable timer_cv_;
    std::condition_variable output_cv_;
    std::condition_variable callback_cv_;

    bool open_ = false;
    uint64_t session_ = 0;  // raised by every OPEN, CLOSE and modem reset
    uint32_t max_control_transfer_ = 0;
    std::optional<Partial> partial_;
    std::vector<HeldAnswer> held_;
    std::deque<std::vector<uint8_t>> output_;
    bool output_added_ = false;
    std::function<void()> output_callback_;
    int callbacks_running_ = 0;
    std::vector<MbimFault> faults_;
    bool defer_indications_ = false;
    std::vector<std::vector<uint8_t>> deferred_;  // indications caused by the command being executed

    uint32_t level_;
    bool host_detached_ = false;
    uint32_t emergency_mode_ = 0;
    std::vector<Provider> preferred_providers_;
    std::optional<std::vector<Subscription>> subscriptions_;  // empty: no list set, all indications

    bool stop_ = false;
    std::thread timer_;
};

}  // namespace sim
