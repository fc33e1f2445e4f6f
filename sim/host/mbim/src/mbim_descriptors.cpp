// Reading an MBIM function out of a configuration descriptor: the communication interface with its
// class-specific descriptors and interrupt endpoint, and alternate setting 1 of the data interface
// that the union descriptor names, with its two bulk endpoints. Every descriptor is bounds-checked
// against wTotalLength before a field of it is read.
#include <cstdio>
#include <vector>

#include "sim/host/mbim_class_driver.h"

namespace sim::host {

namespace {

struct Endpoint {
    uint8_t address;
    uint8_t type;  // bmAttributes bits 1:0
    uint16_t packetSize;
};

// One entry for each alternate setting, so the same number can occur several times; the endpoints
// are those that follow its descriptor.
struct Interface {
    uint8_t number, alternate, cls, subclass, protocol;
    std::vector<Endpoint> endpoints;
};

uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// Always returns false, so that a check can report and leave in one statement. The arguments are
// passed as unsigned, so a format may use %u or %x, for at most three values; text beyond 199
// characters is cut.
bool Fail(std::string* why, const char* format, unsigned a = 0, unsigned b = 0, unsigned c = 0) {
    char text[200];
    std::snprintf(text, sizeof text, format, a, b, c);
    *why = text;
    return false;
}

}  // namespace

// Works in two passes: the loop collects interfaces and class-specific fields in the order they
// come, then the checks pick out the control and data interfaces. `out` is written only once
// everything has passed, so a failure leaves it as it was.
bool ParseMbimFunction(const uint8_t* config, size_t length, uint8_t comm, MbimFunctionInfo* out,
                       std::string* why) {
    if (length < 9 || config[0] < 9 || config[1] != 2) {
        return Fail(why, "configuration descriptor: byte 0 (bLength %u) or byte 1 (bDescriptorType %u) wrong",
                    length > 0 ? config[0] : 0, length > 1 ? config[1] : 0);
    }
    const size_t total = Le16(config + 2);
    // Bytes read beyond wTotalLength are ignored; a total larger than what was read is refused,
    // since the walk below trusts it as its end.
    if (total > length || total < config[0]) {
        return Fail(why, "configuration descriptor: wTotalLength %u at byte 2 with %u bytes read",
                    unsigned(total), unsigned(length));
    }
    MbimFunctionInfo info;
    info.communicationInterface = comm;
    std::vector<Interface> interfaces;
    bool haveUnion = false, haveMbim = false;
    uint8_t unionControl = 0, unionData = 0;
    // Starts behind the configuration descriptor, by its own bLength, and steps by each
    // descriptor's bLength at the end of the body.
    for (size_t at = config[0]; at < total;) {
        const uint8_t* d = config + at;
        // Two bytes must remain before bLength and bDescriptorType are read, and a bLength below 2
        // is refused because a 0 would keep the loop in place for ever.
        if (total - at < 2 || d[0] < 2 || d[0] > total - at) {
            return Fail(why, "descriptor at byte %u: bLength %u beyond wTotalLength %u", unsigned(at),
                        total - at < 1 ? 0 : d[0], unsigned(total));
        }
        const uint8_t len = d[0], type = d[1];
        if (type == 4) {  // interface
            if (len < 9) {
                return Fail(why, "interface descriptor at byte %u: bLength %u", unsigned(at), len);
            }
            // bNumEndpoints (d[4]) is not used; the endpoint descriptors that follow are collected
            // instead.
            interfaces.push_back(Interface{d[2], d[3], d[5], d[6], d[7], {}});
        } else if (type == 5) {  // endpoint
            if (len < 7) {
                return Fail(why, "endpoint descriptor at byte %u: bLength %u", unsigned(at), len);
            }
            if (interfaces.empty()) {
                return Fail(why, "endpoint descriptor at byte %u before any interface", unsigned(at));
            }
            // An endpoint belongs to the interface descriptor last seen. The mask keeps the size
            // in bits 10:0 and drops the extra transactions in the bits above: 0x1400 gives 1024.
            interfaces.back().endpoints.push_back(
                Endpoint{d[2], static_cast<uint8_t>(d[3] & 3), static_cast<uint16_t>(Le16(d + 4) & 0x7FF)});
        } else if (type == 0x24 && !interfaces.empty() && interfaces.back().number == comm &&
                   interfaces.back().alternate == 0) {
            // Only descriptors that follow alternate setting 0 of the asked-for interface get
            // here, so those of another function in the same configuration are skipped. bLength
            // must cover the subtype byte.
            if (len < 3) {
                return Fail(why, "class-specific descriptor at byte %u: bLength %u", unsigned(at), len);
            }
            const uint8_t subtype = d[2];
            if (subtype == 0x06) {  // union
                if (len < 5) {
                    return Fail(why, "union descriptor at byte %u: bLength %u", unsigned(at), len);
                }
                // If the descriptor occurs again, the later one replaces these values. Only the
                // first subordinate interface is taken.
                haveUnion = true;
                unionControl = d[3];
                unionData = d[4];
            } else if (subtype == 0x1B) {  // MBIM functional
                if (len < 12) {
                    return Fail(why, "MBIM functional descriptor at byte %u: bLength %u (12 expected)",
                                unsigned(at), len);
                }
                haveMbim = true;
                info.mbimVersion = Le16(d + 3);
                info.maxControlMessage = Le16(d + 5);
                info.numberFilters = d[7];
                info.maxFilterSize = d[8];
                info.maxSegmentSize = Le16(d + 9);
                info.networkCapabilities = d[11];
            } else if (subtype == 0x1C && len >= 8) {  // MBIM extended functional
                // The MTU ends at byte 7, hence the 8 bytes asked for. A shorter extended
                // descriptor is passed over rather than failing the function.
                info.mtu = Le16(d + 6);
            }
        }
        // Descriptor types not handled above are stepped over in the same way.
        at += len;
    }
    // These point into `interfaces`, which must not grow from here on.
    const Interface* control = nullptr;
    const Interface* data = nullptr;
    for (const Interface& i : interfaces) {
        if (i.number == comm && i.alternate == 0) {
            control = &i;
        }
    }
    if (control == nullptr) {
        return Fail(why, "no interface %u in the configuration", comm);
    }
    if (control->cls != 2 || control->subclass != 0x0E) {
        return Fail(why, "interface %u is class %u subclass %u, not an MBIM communication interface", comm,
                    control->cls, control->subclass);
    }
    if (!haveMbim) {
        return Fail(why, "interface %u has no MBIM functional descriptor", comm);
    }
    // 64 bytes hold the 48-byte fixed part of a command, so a first fragment cut to this limit
    // still carries its InformationBufferLength.
    if (info.maxControlMessage < 64) {
        return Fail(why, "MBIM functional descriptor: wMaxControlMessage %u below 64",
                    info.maxControlMessage);
    }
    // Only the major version counts: 0x0100 >> 8 is 1 and passes, 0x0200 gives 2 and is refused.
    if (info.mbimVersion >> 8 != 1) {
        return Fail(why, "MBIM functional descriptor: bcdMBIMVersion 0x%04x", info.mbimVersion);
    }
    if (!haveUnion || unionControl != comm) {
        return Fail(why, "interface %u has no union descriptor naming it as the control interface", comm);
    }
    for (const Endpoint& e : control->endpoints) {
        // Type 3 is interrupt, and bit 7 of the address means IN, as in 0x81.
        if (e.type == 3 && (e.address & 0x80)) {
            info.interruptEndpoint = e.address;
            info.interruptPacketSize = e.packetSize;
        }
    }
    // Eight bytes are the size of the RESPONSE_AVAILABLE notification, which thus fits one packet.
    if (info.interruptEndpoint == 0 || info.interruptPacketSize < 8) {
        return Fail(why, "interface %u has no interrupt-IN endpoint of at least 8 bytes", comm);
    }
    // Alternate setting 0 of the data interface carries no endpoints; the bulk pair belongs to
    // setting 1.
    for (const Interface& i : interfaces) {
        if (i.number == unionData && i.alternate == 1) {
            data = &i;
        }
    }
    if (data == nullptr || data->cls != 0x0A || data->protocol != 0x02) {
        return Fail(why, "data interface %u has no alternate setting 1 of class 0x0A protocol 2", unionData);
    }
    info.dataInterface = unionData;
    for (const Endpoint& e : data->endpoints) {
        // Both directions are type 2, so bit 7 alone tells them apart: 0x81 is bulk-IN, 0x01
        // bulk-OUT.
        if (e.type == 2 && (e.address & 0x80)) {
            info.bulkInEndpoint = e.address;
        } else if (e.type == 2) {
            info.bulkOutEndpoint = e.address;
        }
    }
    if (info.bulkInEndpoint == 0 || info.bulkOutEndpoint == 0) {
        return Fail(why, "data interface %u alternate 1 lacks a bulk-IN or bulk-OUT endpoint", unionData);
    }
    *out = info;
    return true;
}

}  // namespace sim::host
