// The module's MBIM function: after an OPEN, the input as a series of host-to-device control
// transfers, each a 16-bit little-endian length and that many bytes; every answer is drained.
#include <cstdint>
#include <vector>

#include "sim/mbim/mbim_function.h"

namespace {

void Put32(std::vector<uint8_t>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sim::MbimFunction fn;
    std::vector<uint8_t> open;
    Put32(open, sim::mbim::kOpenMsg);
    Put32(open, 16);
    Put32(open, 1);
    Put32(open, 4096);
    fn.Receive(open);
    while (fn.Poll()) {
    }
    size_t at = 0;
    while (at + 2 <= size) {
        size_t length = data[at] | data[at + 1] << 8;
        at += 2;
        if (length > size - at) {
            length = size - at;
        }
        fn.Receive(data + at, length);
        at += length;
        while (fn.Poll()) {
        }
    }
    return 0;
}
