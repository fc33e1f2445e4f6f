// Inside the mobile-broadband service: one Device per attached modem (its MBIM session, the state
// read from it, its outstanding requests, its start-up and low-power thread) and the hooks through
// which the COM objects (mbn_objects.cpp) deliver the events a Device raises.
//
// Locking: a Device's mutex guards its state and request table; it is never held while sending on
// the channel, while posting to the MTA worker or while calling into a COM object.
#pragma once

#include <condition_variable>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <mbnapi.h>

#include "mbim_host.h"
#include "plat/mbn.h"

namespace plat::mbn {

#define PLAT_MBN_HR_WIN32(code) PLAT_HR(0x80070000u | (code))
inline constexpr HRESULT kHrNotFound = PLAT_MBN_HR_WIN32(1168);            // ERROR_NOT_FOUND
inline constexpr HRESULT kHrDeviceNotAvailable = PLAT_MBN_HR_WIN32(4319);  // ERROR_DEVICE_NOT_AVAILABLE
inline constexpr HRESULT kHrInvalidAccess = PLAT_MBN_HR_WIN32(12);         // ERROR_INVALID_ACCESS
inline constexpr HRESULT kHrInvalidState = PLAT_MBN_HR_WIN32(5023);        // ERROR_INVALID_STATE
inline constexpr HRESULT kHrTimeout = PLAT_MBN_HR_WIN32(1460);             // ERROR_TIMEOUT
inline constexpr HRESULT kHrBusy = PLAT_MBN_HR_WIN32(170);                 // ERROR_BUSY
inline constexpr HRESULT kHrNotSupported = PLAT_MBN_HR_WIN32(50);          // ERROR_NOT_SUPPORTED
inline constexpr HRESULT kHrLowPower = ERROR_NDIS_LOW_POWER_STATE;

// The result that an MBIM status maps to.
HRESULT StatusToHresult(uint32_t status);

enum class InterfaceEvent {
    kCapabilityAvailable = 0,
    kSubscriberInformation = 1,
    kReadyState = 2,
    kEmergencyMode = 3,
    kHomeProvider = 4,
    kPreferredProviders = 5,
};
enum class RegistrationEvent {
    kRegisterModeAvailable = 0,
    kRegisterState = 1,
    kPacketServiceState = 2,
};

// A device-service completion to hand to every device-services sink.
struct DsCompletion {
    enum class Kind { kOpen, kClose, kSet, kQuery, kSupportedCommands };
    Kind kind = Kind::kOpen;
    IMbnDeviceService* service = nullptr;  // one reference, released after delivery
    ULONG request_id = 0;
    HRESULT status = S_OK;
    ULONG response_id = 0;
    std::vector<uint8_t> data;
    std::vector<uint32_t> cids;
};

class Device;

// Implemented by the COM layer; each runs on the MTA worker.
void DeliverArrival(const std::shared_ptr<Device>& device, IMbnInterface* object);
void DeliverRemoval(const std::shared_ptr<Device>& device, IMbnInterface* object);
void DeliverInterfaceEvent(IMbnInterface* object, InterfaceEvent event);
void DeliverRegistrationEvent(IMbnInterface* object, RegistrationEvent event);
void DeliverConnectStateChange(IMbnConnection* object);
void DeliverDsCompletion(DsCompletion& completion);
void DeliverDsEvent(const std::shared_ptr<Device>& device, const mbim::Uuid& service, ULONG event_id,
                    const std::vector<uint8_t>& data);
// The per-interface COM objects, each created with one reference for the device.
IMbnInterface* NewInterfaceObject(const std::shared_ptr<Device>& device);
IMbnConnection* NewConnectionObject(const std::shared_ptr<Device>& device);

// What the device has reported, as the API's Get* calls read it.
struct DeviceState {
    std::optional<mbim::SubscriberReady> subscriber;
    std::optional<uint32_t> emergency_mode;
    std::optional<mbim::Provider> home_provider;
    std::optional<mbim::Registration> registration;
    std::optional<mbim::PacketService> packet_service;
    std::optional<std::vector<mbim::ServiceElement>> services;
    mbim::Connect connect{0, MBN_ACTIVATION_STATE_DEACTIVATED, 0, 0};
};

class Device : public std::enable_shared_from_this<Device> {
  public:
    Device(std::shared_ptr<MbimChannel> channel, DeviceOptions options, std::string id);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    void Start();
    // Detach: completes outstanding requests with an error, reports the removal, stops the thread and
    // the channel. Idempotent.
    void Remove();

    const std::string& Id() const { return id_; }
    const std::u16string& WideId() const { return wide_id_; }
    const DeviceOptions& Options() const { return options_; }

    DeviceState State() const;
    bool Arrived() const;  // arrival reported and not removed
    bool Removed() const;
    // Up: arrived, function open, not in low power.
    bool Up() const;
    bool LowPower() const;
    // Raised at every entry into low power: command sessions opened before it have ended.
    uint64_t SessionEpoch() const;
    bool WaitUp(uint32_t timeout_ms);
    void SetLowPower(bool low_power);

    // The interface and connection objects, with a reference added; null after removal.
    IMbnInterface* InterfaceObject();
    IMbnConnection* ConnectionObject();

    // A device-service command for `owner` (which gets a reference until the completion has been
    // delivered). S_OK with the request ID, or the reason it was not sent.
    HRESULT SendServiceCommand(IMbnDeviceService* owner, const mbim::Uuid& service, uint32_t cid,
                               uint32_t type, const std::vector<uint8_t>& payload, DsCompletion::Kind kind,
                               ULONG* request_id, const mbim::Uuid* target = nullptr);
    // Asks the device for its services and completes with the commands it lists for `target`.
    HRESULT QuerySupportedCommands(IMbnDeviceService* owner, const mbim::Uuid& target, ULONG* request_id);
    // A completion that needs no MBIM exchange (session open and close), delivered on the MTA worker.
    void PostCompletion(DsCompletion completion);

    static ULONG NextRequestId();

    uint32_t if_index = 0;  // the adapter's interface index, set before Start

  private:
    struct Waiter {
        bool done = false;
        mbim::Message message;
    };
    struct Pending {
        std::shared_ptr<Waiter> waiter;  // internal exchange; else a device-service request
        DsCompletion::Kind kind = DsCompletion::Kind::kQuery;
        IMbnDeviceService* owner = nullptr;
        ULONG request_id = 0;
        mbim::Uuid service{};  // the service the command went to (the answer must name it)
        mbim::Uuid target{};   // supported-commands requests: the device service asked about
        uint32_t cid = 0;
        int64_t deadline = 0;
    };
    struct Events {
        std::vector<InterfaceEvent> interface;
        std::vector<RegistrationEvent> registration;
        bool connect = false;
    };

    void Run();
    bool OpenFunction();
    void CloseFunction();
    // One internal exchange; false on time-out, removal or a send failure.
    bool Exchange(const std::vector<mbim::Bytes>& transfers, uint32_t tid, mbim::Message* reply);
    bool Query(uint32_t cid, mbim::Bytes* info);
    bool Send(const std::vector<mbim::Bytes>& transfers);
    uint32_t NewTid();  // expects mutex_ held

    void OnTransfer(const uint8_t* data, size_t length);
    void OnClosed();
    void OnMessage(mbim::Message message);
    // Applies a basic connect answer or indication; expects mutex_ held.
    void Apply(uint32_t cid, const mbim::Bytes& info, bool fire, Events* events);
    void Post(const Events& events);
    // Takes the device-service requests out of the table (expects mutex_ held).
    std::vector<Pending> TakeRequests(bool expired_only, int64_t now);
    void Fail(std::vector<Pending> requests, HRESULT status);

    const std::shared_ptr<MbimChannel> channel_;
    const DeviceOptions options_;
    const std::string id_;
    const std::u16string wide_id_;

    mutable std::mutex mutex_;
    std::condition_variable cv_;        // the thread's wake-ups and the WaitUp waiters
    std::condition_variable reply_cv_;  // internal exchanges
    DeviceState state_;
    std::map<uint32_t, Pending> pending_;
    uint32_t next_tid_ = 1;
    mbim::Reassembler reassembler_;
    bool function_open_ = false;
    bool arrived_ = false;
    bool removed_ = false;
    bool want_low_power_ = false;
    uint64_t suspends_ = 0;       // entries into low power asked for
    uint64_t suspends_done_ = 0;  // of those, the ones the thread has closed the function for
    bool low_power_ = false;
    uint64_t epoch_ = 0;
    // The deadline the thread sleeps until (the earliest of the device-service requests' when it
    // last looked); a request with an earlier one wakes it, any other waits for that wake-up.
    int64_t timer_at_ = std::numeric_limits<int64_t>::max();
    IMbnInterface* interface_object_ = nullptr;
    IMbnConnection* connection_object_ = nullptr;
    std::thread thread_;
};

// The attached devices.
std::shared_ptr<Device> FindDevice(std::u16string_view interface_id);
std::vector<std::shared_ptr<Device>> AllDevices();

}  // namespace plat::mbn
