// Validation of a configuration descriptor set as a careful host reads it: every descriptor's
// length inside wTotalLength, interface and endpoint descriptors of their full size, endpoints
// inside an interface with the count it declares, SuperSpeed companions after each endpoint of a
// SuperSpeed device, associations over interfaces that exist, and the interface count the header
// gives. The first fault is reported with the byte that shows it.
#include <cstdio>
#include <set>
#include <string>

#include "usb_internal.h"

namespace sim::host {

namespace {

// Builds the one sentence all faults share, such as "configuration descriptor byte 20 (bLength) is
// 1, expected at least 2". The caller's expected text completes it; anything past 199 characters
// is cut.
std::string Fault(size_t offset, const char* field, unsigned value, const char* expected) {
    char text[200];
    std::snprintf(text, sizeof(text), "configuration descriptor byte %zu (%s) is %u, %s", offset, field,
                  value, expected);
    return text;
}

// USB fields are little-endian: 0x20 0x01 reads as 288. There is no bounds check here, so the
// caller must know that offset + 1 is inside the set.
uint16_t Word(const std::vector<uint8_t>& bytes, size_t offset) {
    return static_cast<uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

}  // namespace

// Works in three stages: the header, one walk over the descriptors, then the checks that need the
// whole set. *config is cleared first and filled during the walk, so after a failure it holds a
// partial result and must not be used. *error is written only on failure.
bool ParseConfiguration(const std::vector<uint8_t>& bytes, UsbSpeed speed, Configuration* config,
                        std::string* error) {
    *config = Configuration();
    // Covers the fixed header reads below, which go as far as byte 7.
    if (bytes.size() < 9) {
        *error = Fault(0, "size of the set", static_cast<unsigned>(bytes.size()), "expected at least 9");
        return false;
    }
    if (bytes[0] != 9) {
        *error = Fault(0, "bLength of the configuration descriptor", bytes[0], "expected 9");
        return false;
    }
    if (bytes[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        *error = Fault(1, "bDescriptorType", bytes[1], "expected 2 (configuration)");
        return false;
    }
    // The match must be exact, so both a short read and surplus bytes are refused. After this,
    // bytes.size() and wTotalLength can stand for each other.
    if (Word(bytes, 2) != bytes.size()) {
        *error =
            Fault(2, "wTotalLength", Word(bytes, 2), "but the device returned a different number of bytes");
        return false;
    }
    // SET_CONFIGURATION with value 0 returns a device to the unconfigured state, so 0 cannot
    // select a configuration.
    if (bytes[5] == 0) {
        *error = Fault(5, "bConfigurationValue", 0, "which no configuration may use");
        return false;
    }
    // This is still just the device's claim; it is compared with the interfaces found once the
    // walk is over.
    config->interfaces = bytes[4];
    config->value = bytes[5];
    config->attributes = bytes[7];

    const bool superSpeed = speed == UsbSpeed::Super;
    // The setting that endpoints are added to: null until the first interface descriptor, then the
    // entry stored in config->settings.
    AltSetting* current = nullptr;
    size_t currentOffset = 0;
    // Zero is free to mean none because the walk starts at byte 9.
    size_t endpointOffset = 0;  // the endpoint still waiting for its SuperSpeed companion (0: none)
    // A set, so that an interface with several alternate settings counts once.
    std::set<uint8_t> interfaceNumbers;
    // Kept in step with config->associations, index for index, so that a fault found after the
    // walk can still name its byte.
    std::vector<size_t> associationOffsets;

    // Ends the current setting once its extent is known, and checks its endpoint count. It runs
    // before each new interface descriptor and once after the walk; before the first interface
    // there is nothing to close and it succeeds. end is exclusive: an interface at byte 9 followed
    // by another at 32 covers bytes 9 to 31, with any class-specific descriptors among them.
    auto closeSetting = [&](size_t end) -> bool {
        // Inside the walk a missing companion is caught by the next descriptor's type, so this
        // test catches an endpoint that is the last descriptor of the set.
        if (endpointOffset != 0) {
            *error = Fault(endpointOffset, "bDescriptorType of an endpoint without its SuperSpeed companion",
                           USB_ENDPOINT_DESCRIPTOR_TYPE, "expected a companion descriptor (0x30) to follow");
            return false;
        }
        if (current != nullptr) {
            current->end = end;
            if (current->endpoints.size() != current->declaredEndpoints) {
                char expected[96];
                std::snprintf(expected, sizeof(expected), "but %zu endpoint descriptors follow",
                              current->endpoints.size());
                *error = Fault(currentOffset + 4, "bNumEndpoints", current->declaredEndpoints, expected);
                return false;
            }
        }
        return true;
    };

    size_t offset = 9;
    while (offset < bytes.size()) {
        // Both header bytes must exist before they are read: in a set of 33 bytes, a descriptor at
        // 32 has a length but no type.
        if (offset + 2 > bytes.size()) {
            *error = Fault(offset, "a descriptor header cut off by wTotalLength", bytes[offset],
                           "expected bLength and bDescriptorType");
            return false;
        }
        const uint8_t length = bytes[offset];
        const uint8_t type = bytes[offset + 1];
        // The length counts its own two header bytes. A length of 0 would also keep the walk at
        // the same offset for ever.
        if (length < 2) {
            *error = Fault(offset, "bLength", length, "expected at least 2");
            return false;
        }
        // Once this holds, each case below needs to compare length only with its own minimum
        // before reading its fields.
        if (offset + length > bytes.size()) {
            char expected[96];
            std::snprintf(expected, sizeof(expected), "running past wTotalLength %zu", bytes.size());
            *error = Fault(offset, "bLength", length, expected);
            return false;
        }
        // The companion must come directly after its endpoint; even a class-specific descriptor
        // between them is a fault. At other speeds endpointOffset stays 0 and this never applies.
        if (endpointOffset != 0 && type != USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR_TYPE) {
            *error = Fault(offset + 1, "bDescriptorType after a SuperSpeed endpoint", type,
                           "expected 0x30 (endpoint companion)");
            return false;
        }
        switch (type) {
            case USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE: {
                if (length < 8) {
                    *error = Fault(offset, "bLength of an interface association", length, "expected 8");
                    return false;
                }
                // An association over no interfaces would pass the loop at the end without a
                // single check, so it is refused here.
                if (bytes[offset + 3] == 0) {
                    *error = Fault(offset + 3, "bInterfaceCount", 0, "expected at least 1");
                    return false;
                }
                Association association;
                association.first = bytes[offset + 2];
                association.count = bytes[offset + 3];
                association.cls = bytes[offset + 4];
                association.subclass = bytes[offset + 5];
                association.protocol = bytes[offset + 6];
                // Only recorded for now: the interfaces it names may come later in the set, so
                // they are looked up after the walk.
                config->associations.push_back(association);
                associationOffsets.push_back(offset);
                break;
            }
            case USB_INTERFACE_DESCRIPTOR_TYPE: {
                if (length < 9) {
                    *error =
                        Fault(offset, "bLength of an interface descriptor", length, "expected at least 9");
                    return false;
                }
                // Must come before current moves on, while it and currentOffset still describe the
                // setting being closed.
                if (!closeSetting(offset)) {
                    return false;
                }
                AltSetting setting;
                setting.number = bytes[offset + 2];
                setting.alternate = bytes[offset + 3];
                setting.declaredEndpoints = bytes[offset + 4];
                setting.cls = bytes[offset + 5];
                setting.subclass = bytes[offset + 6];
                setting.protocol = bytes[offset + 7];
                setting.begin = offset;
                // Interface and alternate setting together form the key: 1/0 and 1/1 may both
                // appear, a second 1/1 may not. Without this test emplace would keep the old
                // entry, and the endpoints of both descriptors would gather in it.
                auto key = std::make_pair(setting.number, setting.alternate);
                if (config->settings.count(key) != 0) {
                    *error = Fault(offset + 3, "bAlternateSetting", setting.alternate,
                                   "a second descriptor of the same interface and setting");
                    return false;
                }
                // Takes the address of the stored entry, not of the local setting, so that later
                // endpoints and the end offset reach the result.
                current = &config->settings.emplace(key, setting).first->second;
                currentOffset = offset;
                interfaceNumbers.insert(setting.number);
                break;
            }
            case USB_ENDPOINT_DESCRIPTOR_TYPE: {
                if (current == nullptr) {
                    *error = Fault(offset + 1, "bDescriptorType of an endpoint outside every interface", type,
                                   "expected an interface descriptor first");
                    return false;
                }
                if (length < 7) {
                    *error =
                        Fault(offset, "bLength of an endpoint descriptor", length, "expected at least 7");
                    return false;
                }
                EndpointInfo endpoint;
                endpoint.address = bytes[offset + 2];
                // The mask keeps the transfer type and drops the other attribute bits: 0x05, an
                // asynchronous isochronous endpoint, gives 1.
                endpoint.type = bytes[offset + 3] & USB_ENDPOINT_TYPE_MASK;
                endpoint.maxPacket = Word(bytes, offset + 4);
                endpoint.interval = bytes[offset + 6];
                // Bit 7 is the direction and is left out of the test. 0x81 passes as IN endpoint
                // 1; 0x80 fails for its number 0 and 0x91 for bit 4.
                if ((endpoint.address & 0x0F) == 0 || (endpoint.address & 0x70) != 0) {
                    *error = Fault(offset + 2, "bEndpointAddress", endpoint.address,
                                   "expected an endpoint number from 1 to 15 and bits 4 to 6 clear");
                    return false;
                }
                if (endpoint.type == USB_ENDPOINT_TYPE_CONTROL) {
                    *error = Fault(offset + 3, "bmAttributes", bytes[offset + 3],
                                   "a control endpoint besides endpoint 0");
                    return false;
                }
                // The low 11 bits are the packet size and the bits above have other uses: 0x1400
                // gives 1024. The endpoint keeps the raw field, so a user of maxPacket has to mask
                // it too.
                uint16_t size = endpoint.maxPacket & 0x07FF;
                // SuperSpeed bulk endpoints must have exactly 1024 bytes and the other SuperSpeed
                // types at most that. At other speeds only a size of zero is refused.
                if (size == 0 || (superSpeed && endpoint.type == USB_ENDPOINT_TYPE_BULK && size != 1024) ||
                    (superSpeed && size > 1024)) {
                    *error = Fault(offset + 4, "wMaxPacketSize", endpoint.maxPacket,
                                   superSpeed && endpoint.type == USB_ENDPOINT_TYPE_BULK
                                       ? "expected 1024 for a SuperSpeed bulk endpoint"
                                       : "out of range for the endpoint's type and speed");
                    return false;
                }
                // The direction bit is part of the address, so 0x01 and 0x81 can share a setting.
                // Another alternate setting may use the same address again, since each has its own
                // endpoints.
                if (current->endpoints.count(endpoint.address) != 0) {
                    *error = Fault(offset + 2, "bEndpointAddress", endpoint.address,
                                   "already used in the same interface setting");
                    return false;
                }
                current->endpoints[endpoint.address] = endpoint;
                // From here the next descriptor has to be the companion; the offset is kept to
                // name this endpoint if none follows.
                if (superSpeed) {
                    endpointOffset = offset;
                }
                break;
            }
            case USB_SUPERSPEED_ENDPOINT_COMPANION_DESCRIPTOR_TYPE: {
                // Also refuses every companion in a set read at another speed, where
                // endpointOffset is never set.
                if (endpointOffset == 0) {
                    *error = Fault(offset + 1, "bDescriptorType of a companion that follows no endpoint",
                                   type, "expected an endpoint descriptor before it");
                    return false;
                }
                if (length < 6) {
                    *error = Fault(offset, "bLength of an endpoint companion", length, "expected 6");
                    return false;
                }
                // Lets any descriptor type follow again, and makes a second companion for the same
                // endpoint a fault. The companion's own fields are not stored.
                endpointOffset = 0;
                break;
            }
            case USB_DEVICE_DESCRIPTOR_TYPE:
            case USB_CONFIGURATION_DESCRIPTOR_TYPE:
                *error = Fault(offset + 1, "bDescriptorType inside the configuration set", type,
                               "a device or configuration descriptor cannot appear there");
                return false;
            default:
                break;  // class-specific and other descriptors are the class drivers'
        }
        // The checks above make length at least 2 and keep it inside the set, so the walk moves on
        // each time and ends exactly at bytes.size().
        offset += length;
    }
    // The last setting has no interface descriptor after it to close it, so the end of the set
    // does.
    if (!closeSetting(bytes.size())) {
        return false;
    }
    // Compares distinct interface numbers, not descriptors: interface 0 with settings 0 and 1 plus
    // interface 1 with setting 0 makes 2.
    if (interfaceNumbers.size() != config->interfaces) {
        char expected[96];
        std::snprintf(expected, sizeof(expected), "but the set describes %zu interfaces",
                      interfaceNumbers.size());
        *error = Fault(4, "bNumInterfaces", config->interfaces, expected);
        return false;
    }
    // Setting 0 is the one in force when a configuration is selected, so each interface needs it.
    // The numbers may have gaps: 0 and 2 pass with a count of 2.
    for (uint8_t number : interfaceNumbers) {
        if (config->settings.count({number, 0}) == 0) {
            char field[64];
            std::snprintf(field, sizeof(field), "interface %u", number);
            *error = Fault(4, field, number, "has no alternate setting 0");
            return false;
        }
    }
    for (size_t i = 0; i < config->associations.size(); i++) {
        const Association& association = config->associations[i];
        // An association with first 1 and count 2 needs interfaces 1 and 2. The first one missing
        // is reported against the association's bInterfaceCount byte.
        for (unsigned n = association.first; n < association.first + association.count; n++) {
            if (interfaceNumbers.count(static_cast<uint8_t>(n)) == 0) {
                char expected[96];
                std::snprintf(expected, sizeof(expected),
                              "but interface %u of the association does not exist", n);
                *error = Fault(associationOffsets[i] + 3, "bInterfaceCount", association.count, expected);
                return false;
            }
        }
    }
    return true;
}

}  // namespace sim::host
