// MBIM 1.0 control messages as the class driver carries them over the control pipe: a message longer
// than the function's wMaxControlMessage is cut into fragments (only MBIM_COMMAND_MSG may be; answers
// are cut the same way for a host that reads them through a character device), and the
// fragments of COMMAND, COMMAND_DONE and INDICATE_STATUS messages are put back together into whole
// messages (TotalFragments 1, MessageLength the whole length). Plain data; a Reassembler belongs to
// one direction of one function and is not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim::host::mbimctl {

constexpr uint32_t kOpenMsg = 0x00000001;
constexpr uint32_t kCommandMsg = 0x00000003;
constexpr uint32_t kHostErrorMsg = 0x00000004;
constexpr uint32_t kCommandDone = 0x80000003;
constexpr uint32_t kIndicateStatusMsg = 0x80000007;
constexpr size_t kHeaderSize = 12;
constexpr size_t kFragmentedHeaderSize = 20;  // header and fragment header
constexpr size_t kMinControlMessage = 64;

constexpr uint32_t kErrorFragmentOutOfSequence = 2;
constexpr uint32_t kErrorLengthMismatch = 3;

uint32_t Le32(const uint8_t* p);
void PutLe32(uint8_t* p, uint32_t v);

// Cuts one whole message into transfers of at most `maxTransfer` bytes. False with `why` when the
// message is malformed (MessageLength not its length) or must not be fragmented but is too long.
bool Fragment(const uint8_t* message, size_t length, size_t maxTransfer,
              std::vector<std::vector<uint8_t>>* out, std::string* why);
// The same for a device-to-host message, cut as a function cuts its answers for a host whose OPEN
// named `maxTransfer`: only COMMAND_DONE and INDICATE_STATUS may be fragmented.
bool FragmentResponse(const uint8_t* message, size_t length, size_t maxTransfer,
                      std::vector<std::vector<uint8_t>>* out, std::string* why);

class Reassembler {
  public:
    explicit Reassembler(size_t maxMessage) : maxMessage_(maxMessage) {}
    struct Error {
        std::string why;
        uint32_t tid = 0;
        uint32_t code = 0;  // the MBIM protocol error to report; 0: none
    };
    // One transfer. A whole message when one is complete; nullopt while fragments are missing or
    // when the transfer was wrong (then `error` says why, and the partial message is dropped).
    std::optional<std::vector<uint8_t>> Take(const uint8_t* data, size_t length, Error* error);
    void Reset() { partial_.reset(); }
    bool Assembling() const { return partial_.has_value(); }  // fragments of a message are awaited

  private:
    struct Partial {
        uint32_t type, tid, total, next;
        std::vector<uint8_t> message;
    };
    size_t maxMessage_;
    std::optional<Partial> partial_;
};

}  // namespace sim::host::mbimctl
