// SDDL reading and the access check of opens. Any thread.
#include "pnp_security.h"

#include <plat/strings.h>

#include <cctype>
#include <cstdlib>

namespace pnp {
namespace {

// Turns SDDL text into a list of access entries and decides whether an identity gets the rights it
// asks for. Sddl::Parse splits the text, validates each entry's SID and converts its rights to a
// mask; text it cannot read gives no object at all. Check then walks the entries in text order:
// HoldsSid picks those that apply, and MapGenericFile brings both the request and the entries to
// file rights so that their bits can be compared.
struct RightCode {
    const char* code;
    ACCESS_MASK mask;
};

// The field decides what a code means: "WD" is WRITE_DAC here but Everyone in the SID field.
const RightCode kRights[] = {
    {"GA", GENERIC_ALL},
    {"GR", GENERIC_READ},
    {"GW", GENERIC_WRITE},
    {"GX", GENERIC_EXECUTE},
    {"RC", READ_CONTROL},
    {"SD", DELETE},
    {"WD", WRITE_DAC},
    {"WO", WRITE_OWNER},
    {"FA", kFileAllAccess},
    {"FR", kFileGenericRead},
    {"FW", kFileGenericWrite},
    {"FX", kFileGenericExecute},
    {"RP", 0x0010},
    {"WP", 0x0020},
    {"CC", 0x0001},
    {"DC", 0x0002},
    {"LC", 0x0004},
    {"SW", 0x0008},
    {"LO", 0x0080},
    {"DT", 0x0040},
    {"CR", 0x0100},
};

// The SIDs an identity's token holds.
bool HoldsSid(io::Identity identity, const std::string& sid) {
    if (sid == "WD" || sid == "S-1-1-0") {
        return true;  // Everyone
    }
    switch (identity) {
        case io::Identity::Kernel:
            return sid == "SY" || sid == "BA" || sid == "S-1-5-18" || sid == "S-1-5-32-544" || sid == "AU";
        case io::Identity::Administrator:
            return sid == "BA" || sid == "S-1-5-32-544" || sid == "AU" || sid == "BU" || sid == "IU" ||
                   sid == "S-1-5-11" || sid == "S-1-5-32-545" || sid == "S-1-5-4";
        case io::Identity::User:
            return sid == "AU" || sid == "BU" || sid == "IU" || sid == "S-1-5-11" || sid == "S-1-5-32-545" ||
                   sid == "S-1-5-4";
    }
    return false;
}

// Accepts a hexadecimal number or two-letter codes run together: "GRGW" gives GENERIC_READ |
// GENERIC_WRITE. Empty text succeeds with mask 0. After a failure the mask can hold the codes read
// so far, so the caller must not use it.
bool ParseRights(const std::string& text, ACCESS_MASK* mask) {
    *mask = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        char* end = nullptr;
        unsigned long value = std::strtoul(text.c_str() + 2, &end, 16);
        if (end == nullptr || *end != '\0' || value > 0xFFFFFFFFul) {
            return false;
        }
        *mask = static_cast<ACCESS_MASK>(value);
        return true;
    }
    if (text.size() % 2 != 0) {
        return false;
    }
    for (size_t i = 0; i < text.size(); i += 2) {
        bool found = false;
        for (const RightCode& right : kRights) {
            if (text.compare(i, 2, right.code) == 0) {
                *mask |= right.mask;
                found = true;
                break;
            }
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

// Passing here does not mean that some identity holds the SID: "LS" is valid, but HoldsSid matches
// it for none, so such an entry parses and has no effect.
bool ValidSid(const std::string& sid) {
    static const char* const kAliases[] = {"SY", "BA", "WD", "RC", "AU", "BU",
                                           "IU", "LS", "NS", "BG", "CO", "AN"};
    for (const char* alias : kAliases) {
        if (sid == alias) {
            return true;
        }
    }
    return sid.size() > 4 && sid.compare(0, 4, "S-1-") == 0;
}

}  // namespace

// Specific bits pass through and generic bits are replaced: GENERIC_READ | DELETE becomes
// 0x00120089 | 0x00010000 = 0x00130089. Mapping a mask twice changes nothing.
ACCESS_MASK MapGenericFile(ACCESS_MASK mask) {
    ACCESS_MASK mapped = mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (mask & GENERIC_READ) {
        mapped |= kFileGenericRead;
    }
    if (mask & GENERIC_WRITE) {
        mapped |= kFileGenericWrite;
    }
    if (mask & GENERIC_EXECUTE) {
        mapped |= kFileGenericExecute;
    }
    if (mask & GENERIC_ALL) {
        mapped |= kFileAllAccess;
    }
    return mapped;
}

std::optional<Sddl> Sddl::Parse(const std::u16string& text16) {
    std::string text = plat::Utf16ToUtf8(text16);
    Sddl sddl;
    sddl.text_ = text16;
    size_t pos = 0;
    // Owner and group are accepted and ignored; the DACL decides.
    bool sawDacl = false;
    while (pos < text.size()) {
        if (text.compare(pos, 2, "O:") == 0 || text.compare(pos, 2, "G:") == 0) {
            pos += 2;
            if (text.compare(pos, 2, "S-") == 0) {
                // A written-out SID has no terminator, so it is skipped by character and ends at
                // the next section letter: in "O:S-1-5-18D:" the scan stops at the D.
                while (pos < text.size() && (std::isdigit(static_cast<unsigned char>(text[pos])) ||
                                             text[pos] == '-' || text[pos] == 'S')) {
                    pos++;
                }
            } else {
                pos += 2;
            }
            continue;
        }
        if (text.compare(pos, 2, "D:") != 0 || sawDacl) {
            return std::nullopt;
        }
        sawDacl = true;
        pos += 2;
        while (pos < text.size() && text[pos] != '(') {
            if (text.compare(pos, 1, "P") == 0) {
                sddl.protectedDacl_ = true;
                pos++;
            } else if (text.compare(pos, 2, "AI") == 0 || text.compare(pos, 2, "AR") == 0) {
                pos += 2;
            } else if (text.compare(pos, 8, "NO_ACCESS_CONTROL") == 0) {
                sddl.nullDacl_ = true;
                pos += 17;
            } else {
                return std::nullopt;
            }
        }
        while (pos < text.size() && text[pos] == '(') {
            size_t close = text.find(')', pos);
            if (close == std::string::npos) {
                return std::nullopt;
            }
            std::string body = text.substr(pos + 1, close - pos - 1);
            std::vector<std::string> fields;
            size_t start = 0;
            // Empty fields are kept, so "A;;GA;;;SY" always splits into six: type in 0, rights in
            // 2 and SID in 5. Fields 1, 3 and 4 are not looked at.
            for (;;) {
                size_t semi = body.find(';', start);
                fields.push_back(
                    body.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
                if (semi == std::string::npos) {
                    break;
                }
                start = semi + 1;
            }
            if (fields.size() != 6 || (fields[0] != "A" && fields[0] != "D") || !ValidSid(fields[5])) {
                return std::nullopt;
            }
            Ace ace;
            ace.allow = fields[0] == "A";
            if (!ParseRights(fields[2], &ace.mask)) {
                return std::nullopt;
            }
            ace.sid = fields[5];
            sddl.aces_.push_back(ace);
            pos = close + 1;
        }
        // Whatever follows "S:" is not validated, though text() still returns it.
        if (pos < text.size() && text.compare(pos, 2, "S:") == 0) {
            break;  // a SACL does not affect access
        }
    }
    if (!sawDacl) {
        return std::nullopt;
    }
    return sddl;
}

bool Sddl::Check(io::Identity identity, ACCESS_MASK desired, ACCESS_MASK* granted) const {
    ACCESS_MASK wanted = MapGenericFile(desired);
    if (nullDacl_) {
        *granted = wanted;
        return true;
    }
    ACCESS_MASK allowed = 0;
    ACCESS_MASK denied = 0;
    // The first entry to name a right decides it. For a User asking GENERIC_READ (0x120089),
    // "(D;;GW;;;BU)(A;;GA;;;WD)" first denies 0x120116; the allow then adds 0x1F01FF without those
    // bits, 0x0D00E9. Only 0x89 of the request is granted and the check fails, because read and
    // write share the bits 0x120000.
    for (const Ace& ace : aces_) {
        if (!HoldsSid(identity, ace.sid)) {
            continue;
        }
        ACCESS_MASK mask = MapGenericFile(ace.mask);
        if (ace.allow) {
            allowed |= mask & ~denied;
        } else {
            denied |= mask & ~allowed;
        }
    }
    *granted = allowed & wanted;
    // A request granted in part still fails, with *granted showing the part. With no matching
    // entry only a request for no rights succeeds.
    return (allowed & wanted) == wanted;
}

}  // namespace pnp
