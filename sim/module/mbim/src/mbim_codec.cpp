// Building and fragmenting device-to-host messages.
#include "mbim_codec.h"

#include <algorithm>
#include <cstddef>

namespace sim::mbim {

// Serialises an answer or indication as one whole message, then cuts it to the size that the host
// accepts. ServiceMessage places the information buffer behind the fixed fields; Fragment copies
// the shared header into each piece and rewrites its length, total and index. Neither keeps state,
// so the caller supplies the limit and must queue the pieces in the order returned.
std::vector<uint8_t> ServiceMessage(uint32_t type, uint32_t tid, const Uuid& service, uint32_t cid,
                                    uint32_t status, const std::vector<uint8_t>& information) {
    const bool indication = type == kIndicateStatusMsg;
    const size_t fixed = indication ? kIndicateFixedSize : kCommandDoneFixedSize;
    std::vector<uint8_t> m(fixed + information.size());
    Put32(&m[0], type);
    Put32(&m[4], static_cast<uint32_t>(m.size()));
    Put32(&m[8], tid);
    Put32(&m[12], 1);  // TotalFragments
    Put32(&m[16], 0);  // CurrentFragment
    std::copy(service.begin(), service.end(), m.begin() + 20);
    Put32(&m[36], cid);
    if (indication) {
        Put32(&m[40], static_cast<uint32_t>(information.size()));
    } else {
        Put32(&m[40], status);
        Put32(&m[44], static_cast<uint32_t>(information.size()));
    }
    std::copy(information.begin(), information.end(), m.begin() + static_cast<std::ptrdiff_t>(fixed));
    return m;
}

std::vector<std::vector<uint8_t>> Fragment(const std::vector<uint8_t>& message, uint32_t limit) {
    constexpr size_t kPrefix = kHeaderSize + kFragmentHeaderSize;
    if (message.size() <= limit) {
        return {message};
    }
    // Every fragment repeats the header and the fragment header; the body (the fixed fields and the
    // information buffer) is cut into consecutive pieces.
    const size_t piece = limit - kPrefix;
    const size_t body = message.size() - kPrefix;
    // Rounds up: a 148-byte message at limit 64 has a body of 128 and pieces of 44, giving three
    // fragments that carry 44, 44 and 40.
    const size_t count = (body + piece - 1) / piece;
    std::vector<std::vector<uint8_t>> fragments;
    fragments.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const size_t start = kPrefix + i * piece;
        const size_t length = std::min(piece, message.size() - start);
        std::vector<uint8_t> f(kPrefix + length);
        std::copy(message.begin(), message.begin() + kHeaderSize, f.begin());
        // MessageLength covers this fragment alone, not the whole message.
        Put32(&f[4], static_cast<uint32_t>(f.size()));
        Put32(&f[12], static_cast<uint32_t>(count));
        Put32(&f[16], static_cast<uint32_t>(i));
        std::copy(message.begin() + static_cast<std::ptrdiff_t>(start),
                  message.begin() + static_cast<std::ptrdiff_t>(start + length), f.begin() + kPrefix);
        fragments.push_back(std::move(f));
    }
    return fragments;
}

}  // namespace sim::mbim
