// The basic connect service of the MBIM function: the CIDs that the Mobile Broadband API uses. The
// radio follows the vendor functionality level: at level 1 the radio is on, the module is registered
// on its home network and packet service is attached (unless the host detached it); at any other
// level the radio is off, the module deregistered and detached.
//
// Every handler runs with the function's mutex held (from ExecuteCommand).
#include <algorithm>

#include "mbim_codec.h"
#include "plat/strings.h"
#include "sim/mbim/mbim_function.h"

namespace sim {

using namespace mbim;

namespace {

// Turns one basic connect command into a status and an information buffer. BasicConnect selects
// the case by CID; a query goes straight to a builder that serialises the parameters and current
// state through InfoBuilder. A set with a list is parsed completely before preferred_providers_ or
// subscriptions_ is replaced, so a refused set leaves the earlier state in place. An accepted set
// ends in the same builder as the query and so answers with the resulting state. Registration and
// packet service are worked out from RadioOn() and host_detached_ whenever they are asked for.
constexpr uint32_t kDeviceTypeEmbedded = 1;
constexpr uint32_t kVoiceClassNoVoice = 1;
constexpr uint32_t kSimClassRemovable = 2;
// GPRS, EDGE, UMTS, HSDPA, HSUPA and LTE.
constexpr uint32_t kDataClasses = 0x3F;
constexpr uint32_t kRssiUnknown = 99;
constexpr uint32_t kErrorRateUnknown = 99;
// Bits per second. PacketServiceInfo reports both speeds only while attached and sends 0
// otherwise.
constexpr uint64_t kUplinkSpeed = 50'000'000;
constexpr uint64_t kDownlinkSpeed = 150'000'000;

// Limits on what a host may set.
constexpr uint32_t kMaxProviders = 32;
// Counts UTF-16 units, not bytes: InfoReader::Text compares half the byte length with it, so 64
// admits up to 128 bytes.
constexpr size_t kMaxProviderText = 64;
// Both counts are checked before the parse loops run, which bounds the memory a request can claim
// and keeps the 32-bit offset arithmetic from wrapping: the last pair is read at 4 + 8 * 31 = 252.
constexpr uint32_t kMaxSubscribedServices = 32;
constexpr uint32_t kMaxSubscribedCids = 256;

// CIDs that this service answers, listed in DEVICE_SERVICES.
constexpr uint32_t kBasicConnectCids[] = {
    kCidDeviceCaps,    kCidSubscriberReadyStatus, kCidRadioState,
    kCidHomeProvider,  kCidPreferredProviders,    kCidRegisterState,
    kCidPacketService, kCidDeviceServices,        kCidDeviceServiceSubscribeList,
    kCidEmergencyMode,
};
constexpr uint32_t kVendorCids[] = {kCidVendorCfun};

std::u16string Wide(const std::string& text) {
    return plat::Utf8ToUtf16(text);
}

// Validate admits only the two model IDs, so the fallback branch stands for model 1. A further
// model needs its own case here, or it would report the model 1 text.
const char* HardwareInfo(uint16_t pci_device_id) {
    return pci_device_id == module_identity::kPciDeviceIdModel2 ? "HT330K-XR" : "HT310K-XR";
}

}  // namespace

// A `break` leads to the common refusal at the end, shared by sets on read-only CIDs and by
// unknown CIDs. ExecuteCommand passes on only query and set, so whatever is not a set is a query;
// the information bytes of a query are not looked at.
MbimFunction::Answer MbimFunction::BasicConnect(uint32_t cid, uint32_t type, const uint8_t* information,
                                                size_t length) {
    const bool set = type == kCommandTypeSet;
    const InfoReader in(information, length);
    switch (cid) {
        case kCidDeviceCaps:
            if (set) {
                break;
            }
            return {kStatusSuccess, DeviceCapsInfo()};

        case kCidSubscriberReadyStatus:
            if (set) {
                break;
            }
            return {kStatusSuccess, SubscriberReadyInfo()};

        case kCidRadioState:
            if (set) {
                // The radio is switched through the vendor functionality level only: a set that asks
                // for the state the radio is in succeeds, one that asks for a change is refused.
                uint32_t wanted = 0;
                if (!in.U32(0, &wanted) || wanted > kRadioOn) {
                    return {kStatusInvalidParameters, {}};
                }
                if (wanted != (RadioOn() ? kRadioOn : kRadioOff)) {
                    return {kStatusOperationNotAllowed, {}};
                }
            }
            return {kStatusSuccess, RadioStateInfo()};

        case kCidHomeProvider:
            if (set) {
                break;
            }
            return {kStatusSuccess, HomeProviderInfo()};

        case kCidPreferredProviders:
            if (set) {
                std::vector<Provider> providers;
                // Parsing fills a local list, so a bad entry late in the request cannot leave half
                // a list behind. An ElementCount of 0 is valid and empties the stored list.
                if (!ParseProviders(information, length, &providers)) {
                    return {kStatusInvalidParameters, {}};
                }
                preferred_providers_ = std::move(providers);
            }
            return {kStatusSuccess, ProvidersInfo(preferred_providers_)};

        case kCidRegisterState:
            if (set) {
                // MBIM_SET_REGISTRATION_STATE: ProviderId, RegisterAction, DataClass. Only automatic
                // registration is offered (no manual selection in the device caps).
                size_t off = 0;
                size_t len = 0;
                uint32_t action = 0;
                uint32_t data_class = 0;
                // The ProviderId pair must lie inside the buffer, but its text plays no part in
                // automatic registration. An accepted set changes no state: registration follows
                // the radio, so with the radio off the answer is a success that reports
                // deregistered.
                if (!in.Block(0, &off, &len) || !in.U32(8, &action) || !in.U32(12, &data_class)) {
                    return {kStatusInvalidParameters, {}};
                }
                // Manual is a known action that is not offered, hence a different status from
                // values outside the two known actions.
                if (action == kRegisterActionManual) {
                    return {kStatusNoDeviceSupport, {}};
                }
                if (action != kRegisterActionAutomatic) {
                    return {kStatusInvalidParameters, {}};
                }
            }
            return {kStatusSuccess, RegistrationInfo()};

        case kCidPacketService:
            if (set) {
                uint32_t action = 0;
                // Leaves only attach and detach, so the else branch below can only mean detach.
                if (!in.U32(0, &action) || action > kPacketServiceActionDetach) {
                    return {kStatusInvalidParameters, {}};
                }
                if (action == kPacketServiceActionAttach) {
                    // Attaching needs the radio, detaching does not: a detach with the radio off
                    // is remembered and still holds when the radio comes on. ResetModem clears the
                    // flag as well; EndSession does not, so it outlives a CLOSE and OPEN.
                    if (!RadioOn()) {
                        return {kStatusRadioPowerOff, {}};
                    }
                    host_detached_ = false;
                } else {
                    host_detached_ = true;
                }
            }
            return {kStatusSuccess, PacketServiceInfo()};

        case kCidDeviceServices:
            if (set) {
                break;
            }
            return {kStatusSuccess, DeviceServicesInfo()};

        case kCidDeviceServiceSubscribeList:
            if (set) {
                std::vector<Subscription> list;
                if (!ParseSubscribeList(information, length, &list)) {
                    return {kStatusInvalidParameters, {}};
                }
                // Storing even an empty list counts as having a list: Subscribed then refuses
                // every indication until another list is set or EndSession removes it.
                subscriptions_ = std::move(list);
            }
            return {kStatusSuccess, SubscribeListInfo()};

        case kCidEmergencyMode:
            if (set) {
                break;
            }
            return {kStatusSuccess, EmergencyModeInfo()};

        default:
            break;
    }
    return {kStatusNoDeviceSupport, {}};
}

// MBIM_DEVICE_CAPS_INFO.
std::vector<uint8_t> MbimFunction::DeviceCapsInfo() const {
    // Eight 32-bit fields and four offset/size pairs make the 64 fixed bytes. Texts land behind
    // them in call order: the empty CustomDataClass takes no room, so a 15-character device ID
    // starts at 64, fills 30 bytes, is padded to 32, and the firmware text starts at 96.
    InfoBuilder b(64);
    b.U32(0, kDeviceTypeEmbedded);
    b.U32(4, kCellularClassGsm);
    b.U32(8, kVoiceClassNoVoice);
    b.U32(12, kSimClassRemovable);
    b.U32(16, kDataClasses);
    b.U32(20, 0);     // SmsCaps
    b.U32(24, 0);     // ControlCaps
    b.U32(28, 1);     // MaxSessions
    b.Text(32, u"");  // CustomDataClass
    b.Text(40, Wide(params_.device_id));
    b.Text(48, Wide(params_.firmware_info));
    b.Text(56, Wide(HardwareInfo(params_.pci_device_id)));
    return b.Take();
}

// MBIM_SUBSCRIBER_READY_INFO, without telephone numbers.
std::vector<uint8_t> MbimFunction::SubscriberReadyInfo() const {
    InfoBuilder b(28);
    b.U32(0, params_.ready_state);
    b.Text(4, Wide(params_.subscriber_id));
    b.Text(12, Wide(params_.sim_icc_id));
    b.U32(20, 0);  // ReadyInfo
    b.U32(24, 0);  // ElementCount
    return b.Take();
}

// MBIM_RADIO_STATE_INFO: the hardware switch is always on.
std::vector<uint8_t> MbimFunction::RadioStateInfo() const {
    InfoBuilder b(8);
    b.U32(0, kRadioOn);
    b.U32(4, RadioOn() ? kRadioOn : kRadioOff);
    return b.Take();
}

// MBIM_PROVIDER of the home network.
std::vector<uint8_t> MbimFunction::HomeProviderInfo() const {
    // The same 32-byte layout is written per element in ProvidersInfo and read in ParseProviders;
    // a change to one must be made in all three. The values come from the parameters alone, so the
    // answer is the same with the radio off.
    InfoBuilder b(32);
    b.Text(0, Wide(params_.home_provider_id));
    b.U32(8, kProviderStateHome);
    b.Text(12, Wide(params_.home_provider_name));
    b.U32(20, kCellularClassGsm);
    b.U32(24, kRssiUnknown);
    b.U32(28, kErrorRateUnknown);
    return b.Take();
}

// MBIM_PROVIDERS: ElementCount, then one offset/size pair per MBIM_PROVIDER.
std::vector<uint8_t> MbimFunction::ProvidersInfo(const std::vector<Provider>& providers) const {
    // The pair table must have its full size from the start, because blocks are appended behind it
    // and the setters do not grow the buffer. Two providers without texts give 4 + 16 = 20 fixed
    // bytes, elements at 20 and 52, and 84 bytes in total.
    InfoBuilder b(4 + 8 * providers.size());
    b.U32(0, static_cast<uint32_t>(providers.size()));
    for (size_t i = 0; i < providers.size(); ++i) {
        const Provider& p = providers[i];
        // Each element is built on its own because the offsets of its texts count from the start
        // of the element, not of the whole list.
        InfoBuilder e(32);
        e.Text(0, p.id);
        e.U32(8, p.state);
        e.Text(12, p.name);
        e.U32(20, p.cellular_class);
        e.U32(24, p.rssi);
        e.U32(28, p.error_rate);
        b.Block(4 + 8 * i, e.Take());
    }
    return b.Take();
}

// On failure `out` may hold the entries read before the bad one, so it may be used only when this
// returns true.
bool MbimFunction::ParseProviders(const uint8_t* information, size_t length,
                                  std::vector<Provider>* out) const {
    const InfoReader in(information, length);
    uint32_t count = 0;
    if (!in.U32(0, &count) || count > kMaxProviders) {
        return false;
    }
    out->clear();
    for (uint32_t i = 0; i < count; ++i) {
        size_t off = 0;
        size_t len = 0;
        // Block accepts a pair of size 0 wherever it points, so the length test is also what
        // rejects an empty element.
        if (!in.Block(4 + 8 * i, &off, &len) || len < 32) {
            return false;
        }
        // The sub-reader confines the text pairs to this element: a pair reaching into a
        // neighbouring element fails. The numeric fields are stored as given and returned
        // unchanged by a later query.
        const InfoReader e = in.Sub(off, len);
        Provider p;
        if (!e.Text(0, kMaxProviderText, &p.id) || !e.U32(8, &p.state) ||
            !e.Text(12, kMaxProviderText, &p.name) || !e.U32(20, &p.cellular_class) || !e.U32(24, &p.rssi) ||
            !e.U32(28, &p.error_rate)) {
            return false;
        }
        out->push_back(std::move(p));
    }
    return true;
}

// MBIM_REGISTRATION_STATE_INFO.
std::vector<uint8_t> MbimFunction::RegistrationInfo() const {
    // Read once so that state, data class and names agree within one answer. With the radio off
    // both names are empty and their pairs read {0, 0}.
    const bool on = RadioOn();
    InfoBuilder b(48);
    b.U32(0, 0);  // NwError
    b.U32(4, on ? kRegisterStateHome : kRegisterStateDeregistered);
    b.U32(8, kRegisterModeAutomatic);
    b.U32(12, on ? kDataClassLte : 0);  // AvailableDataClasses
    b.U32(16, kCellularClassGsm);
    b.Text(20, on ? Wide(params_.home_provider_id) : u"");
    b.Text(28, on ? Wide(params_.home_provider_name) : u"");
    b.Text(36, u"");  // RoamingText
    b.U32(44, kRegistrationFlagAutoAttach);
    return b.Take();
}

// MBIM_PACKET_SERVICE_INFO.
std::vector<uint8_t> MbimFunction::PacketServiceInfo() const {
    // Both conditions are needed: with the radio on but the host detached, the answer reads
    // detached with data class and speeds 0.
    const bool attached = RadioOn() && !host_detached_;
    InfoBuilder b(28);
    b.U32(0, 0);  // NwError
    b.U32(4, attached ? kPacketServiceAttached : kPacketServiceDetached);
    b.U32(8, attached ? kDataClassLte : 0);
    b.U64(12, attached ? kUplinkSpeed : 0);
    b.U64(20, attached ? kDownlinkSpeed : 0);
    return b.Take();
}

// MBIM_EMERGENCY_MODE_INFO.
std::vector<uint8_t> MbimFunction::EmergencyModeInfo() const {
    InfoBuilder b(4);
    b.U32(0, emergency_mode_);
    return b.Take();
}

// MBIM_DEVICE_SERVICES_INFO: the basic connect service and, when offered, the vendor service.
std::vector<uint8_t> MbimFunction::DeviceServicesInfo() const {
    struct Entry {
        const Uuid* service;
        const uint32_t* cids;
        size_t count;
    };
    std::vector<Entry> entries{{&kUuidBasicConnect, kBasicConnectCids, std::size(kBasicConnectCids)}};
    // The same flag decides in Dispatch whether vendor commands are routed, so the list names the
    // vendor service exactly when it can be reached.
    if (params_.vendor_service) {
        entries.push_back({&kUuidVendor, kVendorCids, std::size(kVendorCids)});
    }
    // With both services the fixed part is 8 + 16 = 24 bytes. The basic connect element, 28 + 4 *
    // 10 = 68 bytes, starts at 24, and the vendor element, 32 bytes, at 92, for 124 in all.
    InfoBuilder b(8 + 8 * entries.size());
    b.U32(0, static_cast<uint32_t>(entries.size()));
    b.U32(4, 0);  // MaxDssSessions
    for (size_t i = 0; i < entries.size(); ++i) {
        // MBIM_DEVICE_SERVICE_ELEMENT: DeviceServiceId, DssPayload, MaxDssInstances, CidCount, CidList.
        InfoBuilder e(28 + 4 * entries[i].count);
        e.Bytes(0, entries[i].service->data(), 16);
        e.U32(16, 0);
        e.U32(20, 0);
        e.U32(24, static_cast<uint32_t>(entries[i].count));
        for (size_t c = 0; c < entries[i].count; ++c) {
            e.U32(28 + 4 * c, entries[i].cids[c]);
        }
        b.Block(8 + 8 * i, e.Take());
    }
    return b.Take();
}

// MBIM_DEVICE_SERVICE_SUBSCRIBE_LIST: ElementCount, then pairs to MBIM_EVENT_ENTRY {DeviceServiceId,
// CidCount, CidList}. With no list set, the answer lists nothing (every indication is sent).
std::vector<uint8_t> MbimFunction::SubscribeListInfo() const {
    // An unset list and a set but empty one both give ElementCount 0, although Subscribed treats
    // them in opposite ways.
    const size_t count = subscriptions_ ? subscriptions_->size() : 0;
    InfoBuilder b(4 + 8 * count);
    b.U32(0, static_cast<uint32_t>(count));
    for (size_t i = 0; i < count; ++i) {
        const Subscription& s = (*subscriptions_)[i];
        InfoBuilder e(20 + 4 * s.cids.size());
        e.Bytes(0, s.service.data(), 16);
        e.U32(16, static_cast<uint32_t>(s.cids.size()));
        for (size_t c = 0; c < s.cids.size(); ++c) {
            e.U32(20 + 4 * c, s.cids[c]);
        }
        b.Block(4 + 8 * i, e.Take());
    }
    return b.Take();
}

bool MbimFunction::ParseSubscribeList(const uint8_t* information, size_t length,
                                      std::vector<Subscription>* out) const {
    const InfoReader in(information, length);
    uint32_t count = 0;
    if (!in.U32(0, &count) || count > kMaxSubscribedServices) {
        return false;
    }
    out->clear();
    for (uint32_t i = 0; i < count; ++i) {
        size_t off = 0;
        size_t len = 0;
        // The 20 bytes cover the service UUID and CidCount; without this test GetUuid could read
        // past the element and `len - 20` below would wrap.
        if (!in.Block(4 + 8 * i, &off, &len) || len < 20) {
            return false;
        }
        const InfoReader e = in.Sub(off, len);
        uint32_t cid_count = 0;
        // Compares by division, so no product of a host-supplied count is formed. An element of 32
        // bytes has room for (32 - 20) / 4 = 3 CIDs; spare bytes after the list are tolerated.
        if (!e.U32(16, &cid_count) || cid_count > kMaxSubscribedCids || (len - 20) / 4 < cid_count) {
            return false;
        }
        // A service named twice stays as two entries, and Subscribed goes through both, so their
        // CIDs add up. A CidCount of 0 is kept as an empty list, which stands for every CID of the
        // service.
        Subscription s{GetUuid(e.data()), {}};
        for (uint32_t c = 0; c < cid_count; ++c) {
            uint32_t cid = 0;
            (void)e.U32(20 + 4 * c, &cid);  // inside the element, checked above
            s.cids.push_back(cid);
        }
        out->push_back(std::move(s));
    }
    return true;
}

}  // namespace sim
