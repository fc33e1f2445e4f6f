// Security descriptors of devices, written in SDDL ("D:P(A;;GA;;;SY)(A;;GRGW;;;WD)"): the DACL's access
// entries and the access check that the I/O manager applies when a user-mode caller opens a device.
#pragma once

#include <ntddk.h>

#include <optional>
#include <string>
#include <vector>

#include "io_irp.h"

namespace pnp {

// File access rights that the checks use.
constexpr ACCESS_MASK kFileReadData = 0x0001;
constexpr ACCESS_MASK kFileWriteData = 0x0002;
constexpr ACCESS_MASK kFileGenericRead = 0x00120089;
constexpr ACCESS_MASK kFileGenericWrite = 0x00120116;
constexpr ACCESS_MASK kFileGenericExecute = 0x001200A0;
constexpr ACCESS_MASK kFileAllAccess = 0x001F01FF;

class Sddl {
  public:
    // nullopt for text that is not a DACL this reader understands.
    static std::optional<Sddl> Parse(const std::u16string& text);

    // The rights the DACL grants an identity out of `desired` (generic rights mapped to file rights);
    // true when all of them are granted.
    bool Check(io::Identity identity, ACCESS_MASK desired, ACCESS_MASK* granted) const;
    const std::u16string& text() const { return text_; }

  private:
    struct Ace {
        bool allow;
        ACCESS_MASK mask;
        std::string sid;  // "SY", "BA", "WD", ... or "S-1-..."
    };
    std::u16string text_;
    bool protectedDacl_ = false;
    bool nullDacl_ = false;
    std::vector<Ace> aces_;
};

// Generic rights to file rights.
ACCESS_MASK MapGenericFile(ACCESS_MASK mask);

}  // namespace pnp
