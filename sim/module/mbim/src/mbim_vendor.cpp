// The vendor device service of the MBIM function: the functionality-level command (query: the level
// as a little-endian 32-bit value; set: a 4-byte level of 0, 1 or 4) and the radio that follows it.
//
// Runs with the function's mutex held.
#include "mbim_codec.h"
#include "plat/trace.h"
#include "sim/mbim/mbim_function.h"

namespace sim {

using namespace mbim;

MbimFunction::Answer MbimFunction::Vendor(uint32_t cid, uint32_t type, const uint8_t* information,
                                          size_t length) {
    if (cid != kCidVendorCfun) {
        return {kStatusNoDeviceSupport, {}};
    }
    if (type == kCommandTypeSet) {
        // Exactly one 32-bit level; a shorter or longer payload is not read as one.
        if (length != 4 || !IsValidLevel(Get32(information))) {
            plat::trace::Emitf("mbim", 3, 0, "host error: functionality level set with %zu bytes", length);
            return {kStatusInvalidParameters, {}};
        }
        SetLevel(Get32(information));
    }
    // A query carries no input; whatever the host put in its payload is ignored.
    InfoBuilder b(4);
    b.U32(0, level_);
    return {kStatusSuccess, b.Take()};
}

void MbimFunction::SetLevel(uint32_t level) {
    const bool was_on = RadioOn();
    if (level != level_) {
        plat::trace::Emitf("mbim", 4, 0, "functionality level %u -> %u", level_, level);
    }
    level_ = level;
    if (was_on == RadioOn()) {
        return;
    }
    // The radio went on or off: so did registration and packet service.
    Indicate(kUuidBasicConnect, kCidRadioState, RadioStateInfo());
    Indicate(kUuidBasicConnect, kCidRegisterState, RegistrationInfo());
    Indicate(kUuidBasicConnect, kCidPacketService, PacketServiceInfo());
}

}  // namespace sim
