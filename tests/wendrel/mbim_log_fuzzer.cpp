// Wendrel's MBIM message log under libFuzzer: the input is logged as a buffer of the transfer paths,
// once as it stands and once with its MessageLength set to its size so that the decode and the
// command dumpers run on it. Each copy is an allocation of exactly the input's size, so that a read
// past it is a sanitizer fault; the trace sink records (every line is formatted) and is emptied after
// each input.
#include <cstdint>
#include <cstring>
#include <memory>

#include "plat/trace.h"
#include "wendrel.h"

namespace {

void LogExact(const uint8_t* data, size_t size, bool fixLength) {
    std::unique_ptr<UCHAR[]> copy(new UCHAR[size == 0 ? 1 : size]);
    if (size != 0) {
        std::memcpy(copy.get(), data, size);
    }
    if (fixLength && size >= 8) {
        const ULONG length = (ULONG)size;
        std::memcpy(copy.get() + 4, &length, 4);
    }
    LogPacket(copy.get(), (LONG)size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        plat::trace::Enable(true);
        WPP_INIT_TRACING(nullptr, nullptr);
        return true;
    }();
    (void)ready;
    if (size > 0x10000) {
        return 0;
    }
    LogExact(data, size, false);
    LogExact(data, size, true);
    plat::trace::Clear();
    return 0;
}
