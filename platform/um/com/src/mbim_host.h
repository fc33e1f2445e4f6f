// The host side of MBIM 1.0 control messages, as the mobile-broadband service speaks them to a
// modem's MBIM function: building OPEN, CLOSE and COMMAND messages (a command larger than the
// function's maximum control transfer is cut into fragments), reassembling the function's
// fragmented COMMAND_DONE and INDICATE_STATUS messages, and reading the information structures of
// the basic connect CIDs. Everything that comes from the device is bounds-checked before use.
//
// Plain data and functions; a Reassembler belongs to one receive path and is not thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plat::mbn::mbim {

using Bytes = std::vector<uint8_t>;
using Uuid = std::array<uint8_t, 16>;

constexpr uint32_t kOpenMsg = 0x00000001;
constexpr uint32_t kCloseMsg = 0x00000002;
constexpr uint32_t kCommandMsg = 0x00000003;
constexpr uint32_t kHostErrorMsg = 0x00000004;
constexpr uint32_t kOpenDone = 0x80000001;
constexpr uint32_t kCloseDone = 0x80000002;
constexpr uint32_t kCommandDone = 0x80000003;
constexpr uint32_t kFunctionErrorMsg = 0x80000004;
constexpr uint32_t kIndicateStatusMsg = 0x80000007;

constexpr uint32_t kCommandQuery = 0;
constexpr uint32_t kCommandSet = 1;

// Protocol errors carried by HOST_ERROR and FUNCTION_ERROR.
constexpr uint32_t kErrorFragmentOutOfSequence = 2;
constexpr uint32_t kErrorLengthMismatch = 3;

// Status codes of the answers that the service maps to results.
constexpr uint32_t kStatusSuccess = 0;
constexpr uint32_t kStatusBusy = 1;
constexpr uint32_t kStatusFailure = 2;
constexpr uint32_t kStatusSimNotInserted = 3;
constexpr uint32_t kStatusBadSim = 4;
constexpr uint32_t kStatusNotRegistered = 7;
constexpr uint32_t kStatusNoDeviceSupport = 9;
constexpr uint32_t kStatusRadioPowerOff = 20;
constexpr uint32_t kStatusInvalidParameters = 21;

// Basic connect service and the CIDs the service uses.
constexpr Uuid kBasicConnect = {0xa2, 0x89, 0xcc, 0x33, 0xbc, 0xbb, 0x8b, 0x4f,
                                0xb6, 0xb0, 0x13, 0x3e, 0xc2, 0xaa, 0xe6, 0xdf};
constexpr uint32_t kCidSubscriberReadyStatus = 2;
constexpr uint32_t kCidHomeProvider = 6;
constexpr uint32_t kCidPreferredProviders = 7;
constexpr uint32_t kCidRegisterState = 9;
constexpr uint32_t kCidPacketService = 10;
constexpr uint32_t kCidConnect = 12;
constexpr uint32_t kCidDeviceServices = 16;
constexpr uint32_t kCidEmergencyMode = 22;

// Largest message the host reassembles.
constexpr size_t kMaxMessage = 64 * 1024;

Bytes BuildOpen(uint32_t tid, uint32_t max_control_transfer);
Bytes BuildClose(uint32_t tid);
Bytes BuildHostError(uint32_t tid, uint32_t error);
// One command as transfers of at most `max_transfer` bytes each (at least 64).
std::vector<Bytes> BuildCommand(uint32_t tid, const Uuid& service, uint32_t cid, uint32_t type,
                                const Bytes& info, uint32_t max_transfer);

// One whole device-to-host message.
struct Message {
    uint32_t type = 0;
    uint32_t tid = 0;
    uint32_t status = 0;  // OPEN_DONE, CLOSE_DONE, COMMAND_DONE; the error code of FUNCTION_ERROR
    Uuid service{};       // COMMAND_DONE, INDICATE_STATUS
    uint32_t cid = 0;
    Bytes info;
};

// Puts the function's transfers back together into messages.
class Reassembler {
  public:
    // Takes one transfer. Returns a whole message when one is complete; nullopt while a fragmented
    // message is incomplete or when the transfer was malformed (then `error`, when set, names the
    // protocol error to report to the function for `error_tid`).
    std::optional<Message> Take(const uint8_t* data, size_t length, std::string* problem, uint32_t* error,
                                uint32_t* error_tid);

  private:
    struct Partial {
        uint32_t type;
        uint32_t tid;
        uint32_t total;
        uint32_t next;
        uint32_t info_length;
        Message message;
    };
    std::optional<Partial> partial_;
};

// Text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" of a UUID in wire byte order, and back (either
// letter case, braces optional).
std::u16string UuidText(const Uuid& uuid);
std::optional<Uuid> ParseUuid(std::u16string_view text);

// Bounded reads of an information buffer.
class InfoReader {
  public:
    InfoReader(const uint8_t* data, size_t length) : data_(data), length_(length) {}
    explicit InfoReader(const Bytes& b) : data_(b.data()), length_(b.size()) {}
    bool U32(size_t at, uint32_t* out) const;
    bool U64(size_t at, uint64_t* out) const;
    // An OL_PAIR {offset, size} at `at`, checked to lie inside the buffer.
    bool Pair(size_t at, size_t* offset, size_t* size) const;
    // A UTF-16LE text referenced by the pair at `at` (size 0: empty; an odd size is malformed).
    bool Text(size_t at, std::u16string* out) const;
    InfoReader Sub(size_t offset, size_t size) const { return InfoReader(data_ + offset, size); }
    const uint8_t* data() const { return data_; }
    size_t size() const { return length_; }

  private:
    const uint8_t* data_;
    size_t length_;
};

struct SubscriberReady {
    uint32_t ready_state = 0;
    std::u16string subscriber_id;
    std::u16string sim_icc_id;
};
struct Provider {
    std::u16string id;
    uint32_t state = 0;
    std::u16string name;
    uint32_t cellular_class = 0;
};
struct Registration {
    uint32_t nw_error = 0;
    uint32_t register_state = 0;
    uint32_t register_mode = 0;
    uint32_t available_data_classes = 0;
    std::u16string provider_id;
    std::u16string provider_name;
    std::u16string roaming_text;
};
struct PacketService {
    uint32_t nw_error = 0;
    uint32_t state = 0;
    uint32_t data_class = 0;
};
struct ServiceElement {
    Uuid id{};
    uint32_t dss_payload = 0;
    std::vector<uint32_t> cids;
};
struct Connect {
    uint32_t session_id = 0;
    uint32_t activation_state = 0;
    uint32_t voice_call_state = 0;
    uint32_t nw_error = 0;
};

bool ParseSubscriberReady(const Bytes& info, SubscriberReady* out);
bool ParseProvider(const InfoReader& info, Provider* out);
bool ParseRegistration(const Bytes& info, Registration* out);
bool ParsePacketService(const Bytes& info, PacketService* out);
bool ParseEmergencyMode(const Bytes& info, uint32_t* out);
bool ParseDeviceServices(const Bytes& info, std::vector<ServiceElement>* out);
bool ParseConnect(const Bytes& info, Connect* out);

}  // namespace plat::mbn::mbim
