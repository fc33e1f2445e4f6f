// The kernel's printf engine (see format.h).
#include "format.h"

#include <cstdio>
#include <cstring>

#include "plat/strings.h"

namespace km::fmt {
namespace {

// Expands printf-style formats into UTF-8 or UTF-16 strings, with one template engine serving both
// character types. The engine walks the format once, copies plain characters, parses each
// conversion into a Conversion record, then takes the arguments that conversion needs and hands
// the value to the append helpers. Arguments are read in format order through a shared va_list
// pointer, so each read must match what the caller passed or later ones go astray. Output is
// appended to the caller's string, and a format that is rejected midway leaves the text produced
// so far in it.
enum class Size { Default, Char, Short, Long32, Long64, Pointer, LongDouble, Wide, Narrow };

// The parsed flags, width, precision and size of one conversion. A fresh one is built for each
// '%', so nothing carries over to the next.
struct Conversion {
    bool left = false, plus = false, space = false, alt = false, zero = false;
    // -1 means no width was given; after parsing, a negative '*' width has become the left flag
    // plus a positive width.
    int width = -1;
    // -1 means no precision was given, which differs from 0: "%.0d" prints nothing for the value
    // 0, while "%d" prints "0".
    int precision = -1;
    Size size = Size::Default;
};

template <typename CharT>
void AppendAscii(std::basic_string<CharT>& out, const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended when
        // CharT is 16 bits wide, where 0xE9 could otherwise become 0xFFE9.
        out.push_back(static_cast<CharT>(static_cast<unsigned char>(text[i])));
    }
}

template <typename CharT>
void Pad(std::basic_string<CharT>& out, int count, char fill) {
    // A zero or negative count adds nothing, so callers need no check of their own.
    for (int i = 0; i < count; ++i) {
        out.push_back(static_cast<CharT>(fill));
    }
}

// Appends already converted text with its conversion's width.
template <typename CharT>
void AppendPadded(std::basic_string<CharT>& out, const std::basic_string<CharT>& text,
                  const Conversion& conv) {
    // Width is counted in output units after conversion, not in characters or input units: "%5s"
    // with "abc" gives two spaces of padding. Text longer than the width is never cut here; only
    // precision shortens it, earlier.
    int padding = conv.width > static_cast<int>(text.size()) ? conv.width - static_cast<int>(text.size()) : 0;
    if (!conv.left) {
        // Text is padded with spaces even when the '0' flag was given; zero fill is left to
        // numbers.
        Pad(out, padding, ' ');
    }
    out += text;
    if (conv.left) {
        Pad(out, padding, ' ');
    }
}

// Turns narrow input into the output type. Narrow output takes the bytes unchanged, and wide
// output decodes them as UTF-8.
template <typename CharT>
std::basic_string<CharT> FromNarrow(const char* text, size_t length) {
    // The two branches return different string types, so the choice must be made at compile time;
    // a plain if would not compile for either CharT.
    if constexpr (sizeof(CharT) == 1) {
        return std::string(text, length);
    } else {
        return plat::Utf8ToUtf16(std::string_view(text, length));
    }
}

// The counterpart for UTF-16 input: copied as it is for wide output, encoded as UTF-8 for narrow
// output. One input unit can therefore become several output bytes, which is why padding is worked
// out afterwards.
template <typename CharT>
std::basic_string<CharT> FromWide(const char16_t* text, size_t length) {
    if constexpr (sizeof(CharT) == 1) {
        return plat::Utf16ToUtf8(std::u16string_view(text, length));
    } else {
        return std::u16string(text, length);
    }
}

size_t BoundedLength(const char* s, int precision) {
    size_t n = 0;
    // The limit is tested before s[n] is read, so with a precision the text needs no terminator:
    // "%.4s" reads at most four bytes. Without one, the scan runs to the terminating zero.
    while ((precision < 0 || n < static_cast<size_t>(precision)) && s[n] != 0) {
        ++n;
    }
    return n;
}

// The same scan for UTF-16. Precision counts 16-bit input units here, so the converted narrow text
// may hold more bytes than the precision says.
size_t BoundedLength(const char16_t* s, int precision) {
    size_t n = 0;
    while ((precision < 0 || n < static_cast<size_t>(precision)) && s[n] != 0) {
        ++n;
    }
    return n;
}

// Integer conversion to text (ASCII) with precision, sign and prefix, then width.
template <typename CharT>
void AppendInteger(std::basic_string<CharT>& out, uint64_t magnitude, bool negative, bool isSigned,
                   unsigned base, bool upper, const Conversion& conv) {
    // Digits are produced lowest first and read back in reverse below. The longest case, a 64-bit
    // value in octal, needs 22 of the 32 places.
    char digits[32];
    int n = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    uint64_t v = magnitude;
    while (v != 0) {
        digits[n++] = set[v % base];
        v /= base;
    }
    // The digit loop yields nothing for zero, so the default precision of 1 is what makes it print
    // "0". An explicit precision of 0 leaves the body empty.
    int precision = conv.precision < 0 ? 1 : conv.precision;
    std::string body;
    // Precision sets the minimum number of digits: 42 with "%.5d" gets three zeros first and
    // becomes "00042".
    for (int i = n; i < precision; ++i) {
        body.push_back('0');
    }
    for (int i = n - 1; i >= 0; --i) {
        body.push_back(digits[i]);
    }
    // The octal '#' form adds a zero only when the body doesn't already start with one: 8 gives
    // "010", while "%#.5o" stays "00010". It also turns the empty body of "%#.0o" with zero into
    // "0".
    if (conv.alt && base == 8 && (body.empty() || body[0] != '0')) {
        body.insert(body.begin(), '0');
    }
    std::string prefix;
    // The sign flags apply to signed conversions only, and '+' wins over a space when both are
    // given.
    if (isSigned) {
        if (negative) {
            prefix = "-";
        } else if (conv.plus) {
            prefix = "+";
        } else if (conv.space) {
            prefix = " ";
        }
    }
    // Zero gets no hex prefix, so "%#x" prints "0" for it.
    if (conv.alt && base == 16 && magnitude != 0) {
        prefix += upper ? "0X" : "0x";
    }
    int total = static_cast<int>(prefix.size() + body.size());
    int padding = conv.width > total ? conv.width - total : 0;
    // Left alignment or an explicit precision switches zero fill off, so "%08.3d" with 42 gives
    // five spaces and "042".
    bool zeroFill = conv.zero && !conv.left && conv.precision < 0;
    if (!conv.left && !zeroFill) {
        Pad(out, padding, ' ');
    }
    // Spaces go before the prefix but zeros after it, so the sign stays in front: "%+08d" with 42
    // has a total of 3 and a padding of 5, giving "+0000042".
    AppendAscii(out, prefix.data(), prefix.size());
    if (zeroFill) {
        Pad(out, padding, '0');
    }
    AppendAscii(out, body.data(), body.size());
    if (conv.left) {
        Pad(out, padding, ' ');
    }
}

struct StatusName {
    NTSTATUS status;
    const char* name;
};

// The # operator takes the argument as written, before macro expansion, so the table holds the
// constant's name even where the constant is itself a macro.
#define KM_STATUS(name) \
    { name, #name }
// Searched from the top by StatusText, so if two names share a value, the earlier entry is the one
// printed.
const StatusName kStatusNames[] = {
    KM_STATUS(STATUS_SUCCESS),
    KM_STATUS(STATUS_WAIT_1),
    KM_STATUS(STATUS_WAIT_2),
    KM_STATUS(STATUS_WAIT_3),
    KM_STATUS(STATUS_ABANDONED),
    KM_STATUS(STATUS_USER_APC),
    KM_STATUS(STATUS_KERNEL_APC),
    KM_STATUS(STATUS_ALERTED),
    KM_STATUS(STATUS_TIMEOUT),
    KM_STATUS(STATUS_PENDING),
    KM_STATUS(STATUS_REPARSE),
    KM_STATUS(STATUS_MORE_ENTRIES),
    KM_STATUS(STATUS_OBJECT_NAME_EXISTS),
    KM_STATUS(STATUS_BUFFER_OVERFLOW),
    KM_STATUS(STATUS_DEVICE_BUSY),
    KM_STATUS(STATUS_NO_MORE_ENTRIES),
    KM_STATUS(STATUS_UNSUCCESSFUL),
    KM_STATUS(STATUS_NOT_IMPLEMENTED),
    KM_STATUS(STATUS_INVALID_INFO_CLASS),
    KM_STATUS(STATUS_INFO_LENGTH_MISMATCH),
    KM_STATUS(STATUS_ACCESS_VIOLATION),
    KM_STATUS(STATUS_INVALID_HANDLE),
    KM_STATUS(STATUS_INVALID_PARAMETER),
    KM_STATUS(STATUS_NO_SUCH_DEVICE),
    KM_STATUS(STATUS_INVALID_DEVICE_REQUEST),
    KM_STATUS(STATUS_END_OF_FILE),
    KM_STATUS(STATUS_MORE_PROCESSING_REQUIRED),
    KM_STATUS(STATUS_NO_MEMORY),
    KM_STATUS(STATUS_ACCESS_DENIED),
    KM_STATUS(STATUS_BUFFER_TOO_SMALL),
    KM_STATUS(STATUS_OBJECT_TYPE_MISMATCH),
    KM_STATUS(STATUS_OBJECT_NAME_INVALID),
    KM_STATUS(STATUS_OBJECT_NAME_NOT_FOUND),
    KM_STATUS(STATUS_OBJECT_NAME_COLLISION),
    KM_STATUS(STATUS_OBJECT_PATH_NOT_FOUND),
    KM_STATUS(STATUS_DATA_ERROR),
    KM_STATUS(STATUS_MUTANT_NOT_OWNED),
    KM_STATUS(STATUS_DELETE_PENDING),
    KM_STATUS(STATUS_PRIVILEGE_NOT_HELD),
    KM_STATUS(STATUS_INTEGER_OVERFLOW),
    KM_STATUS(STATUS_INSUFFICIENT_RESOURCES),
    KM_STATUS(STATUS_DEVICE_DATA_ERROR),
    KM_STATUS(STATUS_DEVICE_NOT_CONNECTED),
    KM_STATUS(STATUS_DEVICE_NOT_READY),
    KM_STATUS(STATUS_IO_TIMEOUT),
    KM_STATUS(STATUS_NOT_SUPPORTED),
    KM_STATUS(STATUS_DEVICE_DOES_NOT_EXIST),
    KM_STATUS(STATUS_REQUEST_NOT_ACCEPTED),
    KM_STATUS(STATUS_INTERNAL_ERROR),
    KM_STATUS(STATUS_CANCELLED),
    KM_STATUS(STATUS_DEVICE_CONFIGURATION_ERROR),
    KM_STATUS(STATUS_INVALID_DEVICE_STATE),
    KM_STATUS(STATUS_INVALID_BUFFER_SIZE),
    KM_STATUS(STATUS_NOT_FOUND),
    KM_STATUS(STATUS_DEVICE_REMOVED),
    KM_STATUS(STATUS_POWER_STATE_INVALID),
    KM_STATUS(STATUS_WDF_PAUSED),
    KM_STATUS(STATUS_WDF_BUSY),
};
#undef KM_STATUS

// Gives the 36-character form without braces. Data1 to Data3 print as numbers and Data4 byte by
// byte, with its first two bytes set apart as a group.
std::string GuidText(const GUID* g) {
    if (g == nullptr) {
        return "(null)";
    }
    char text[40];
    std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g->Data1, g->Data2,
                  g->Data3, g->Data4[0], g->Data4[1], g->Data4[2], g->Data4[3], g->Data4[4], g->Data4[5],
                  g->Data4[6], g->Data4[7]);
    return text;
}

// Handles one %!NAME! extension at `p` (just past "%!"); returns the position after the closing '!'
// or nullptr when the extension is unknown.
const char* Extension(const char* p, va_list* args, const Extensions& ext, std::string& out) {
    // The name ends at the next '!'; without one the extension is rejected before any argument is
    // read.
    const char* end = std::strchr(p, '!');
    if (end == nullptr) {
        return nullptr;
    }
    std::string name(p, end);
    char text[64];
    // FUNC, FILE and LINE take their text from ext and consume no argument, unlike the names that
    // follow.
    if (name == "FUNC") {
        out += ext.function != nullptr ? ext.function : "?";
    } else if (name == "FILE") {
        const char* file = ext.file != nullptr ? ext.file : "?";
        // Keeps only what follows the last '/', so "a/b/c.cpp" prints as "c.cpp"; a path without a
        // slash is printed whole.
        const char* slash = std::strrchr(file, '/');
        out += slash != nullptr ? slash + 1 : file;
    } else if (name == "LINE") {
        out += std::to_string(ext.line);
    } else if (name == "STATUS") {
        // Values narrower than int are promoted when passed as variable arguments, so this and the
        // bool, BOOLEAN and IRQL cases all read an int.
        out += StatusText(static_cast<NTSTATUS>(va_arg(*args, int)));
    } else if (name == "HRESULT") {
        std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(va_arg(*args, int)));
        out += text;
    } else if (name == "GUID") {
        out += GuidText(va_arg(*args, const GUID*));
    } else if (name == "bool") {
        out += va_arg(*args, int) != 0 ? "true" : "false";
    } else if (name == "BOOLEAN") {
        out += va_arg(*args, int) != 0 ? "TRUE" : "FALSE";
    } else if (name == "IRQL") {
        int irql = va_arg(*args, int);
        const char* names[] = {"PASSIVE_LEVEL", "APC_LEVEL", "DISPATCH_LEVEL"};
        // Levels 0 to 2 index the name table; anything else prints as a decimal number, so 5 gives
        // "5".
        out += irql >= 0 && irql <= 2 ? names[irql] : std::to_string(irql);
    } else {
        return nullptr;
    }
    return end + 1;
}

// Returns false for a null format, a format that ends inside a conversion, a literal width or
// precision over 100000, or an unknown conversion or extension. Arguments read before the failure
// stay consumed.
template <typename CharT>
bool Engine(const CharT* format, va_list* args, const Extensions* ext, std::basic_string<CharT>& out) {
    constexpr bool kWide = sizeof(CharT) == 2;
    if (format == nullptr) {
        return false;
    }
    for (const CharT* p = format; *p != 0;) {
        if (*p != '%') {
            out.push_back(*p++);
            continue;
        }
        ++p;
        // Extensions exist only for narrow output. In a wide format, or with a null ext, "%!" goes
        // on to the conversion switch and is rejected there.
        if constexpr (!kWide) {
            if (*p == '!' && ext != nullptr) {
                const char* next = Extension(p + 1, args, *ext, out);
                if (next == nullptr) {
                    return false;
                }
                p = next;
                continue;
            }
        }
        Conversion conv;
        // Flags may come in any order and may repeat. A leading '0' is taken here, so "%08x" sets
        // the zero flag and then reads a width of 8.
        for (;; ++p) {
            if (*p == '-') {
                conv.left = true;
            } else if (*p == '+') {
                conv.plus = true;
            } else if (*p == ' ') {
                conv.space = true;
            } else if (*p == '#') {
                conv.alt = true;
            } else if (*p == '0') {
                conv.zero = true;
            } else {
                break;
            }
        }
        if (*p == '*') {
            // The '*' width is read before a '*' precision and before the value, which is the
            // order the caller must pass them in.
            conv.width = va_arg(*args, int);
            // A negative width means left alignment: -6 acts like "%-6".
            if (conv.width < 0) {
                conv.left = true;
                conv.width = -conv.width;
            }
            ++p;
        } else {
            while (*p >= '0' && *p <= '9') {
                conv.width = (conv.width < 0 ? 0 : conv.width) * 10 + (*p++ - '0');
                // Checking after each digit stops the number long before an int could overflow.
                if (conv.width > 100000) {
                    return false;
                }
            }
        }
        if (*p == '.') {
            ++p;
            // A '.' with no digits after it means precision 0, not a missing precision.
            conv.precision = 0;
            if (*p == '*') {
                conv.precision = va_arg(*args, int);
                if (conv.precision < 0) {
                    conv.precision = -1;  // a negative precision counts as none
                }
                ++p;
            } else {
                while (*p >= '0' && *p <= '9') {
                    conv.precision = conv.precision * 10 + (*p++ - '0');
                    if (conv.precision > 100000) {
                        return false;
                    }
                }
            }
        }
        // Size prefix.
        if (p[0] == 'h' && p[1] == 'h') {
            conv.size = Size::Char;
            p += 2;
        } else if (p[0] == 'h') {
            conv.size = Size::Short;
            ++p;
        } else if (p[0] == 'l' && p[1] == 'l') {
            conv.size = Size::Long64;
            p += 2;
        } else if (p[0] == 'l') {
            // 'l' means 32 bits, as long does on Windows, so 64-bit values need "ll", "I64", 'j'
            // or one of the pointer-sized prefixes. Before a character or string conversion, 'l'
            // selects wide input instead.
            conv.size = Size::Long32;
            ++p;
        } else if (p[0] == 'w') {
            conv.size = Size::Wide;
            ++p;
        } else if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            conv.size = Size::Long64;
            p += 3;
        } else if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
            conv.size = Size::Long32;
            p += 3;
        } else if (p[0] == 'I' || p[0] == 'z' || p[0] == 't') {
            conv.size = Size::Pointer;
            ++p;
        } else if (p[0] == 'j') {
            conv.size = Size::Long64;
            ++p;
        } else if (p[0] == 'L') {
            conv.size = Size::LongDouble;
            ++p;
        }
        CharT type = *p;
        // Tested before p moves on, so a format ending in a lone '%' fails rather than being read
        // past its terminator.
        if (type == 0) {
            return false;
        }
        ++p;
        switch (type) {
            case '%':
                // Flags, width and precision are parsed but have no effect here, so "%5%" prints a
                // single '%'.
                out.push_back('%');
                break;
            case 'd':
            case 'i':
            case 'u':
            case 'o':
            case 'x':
            case 'X': {
                bool isSigned = type == 'd' || type == 'i';
                uint64_t raw;
                bool is64 = conv.size == Size::Long64 || conv.size == Size::Pointer;
                if (is64) {
                    raw = static_cast<uint64_t>(va_arg(*args, long long));
                } else {
                    // Going through uint32_t prevents sign extension to 64 bits, so "%x" with -1
                    // prints eight f digits, not sixteen.
                    raw = static_cast<uint32_t>(va_arg(*args, int));
                    if (conv.size == Size::Short) {
                        // Short and char values arrive as int, so the unwanted upper bits are
                        // dropped: "%hhx" with -1 prints "ff".
                        raw &= 0xFFFF;
                    } else if (conv.size == Size::Char) {
                        raw &= 0xFF;
                    }
                }
                bool negative = false;
                uint64_t magnitude = raw;
                if (isSigned) {
                    int64_t value;
                    if (is64) {
                        value = static_cast<int64_t>(raw);
                    } else if (conv.size == Size::Short) {
                        // The kept bits are read again as a signed number of their own size: "%hd"
                        // with 0xFFFF becomes -1, giving a negative sign and magnitude 1.
                        value = static_cast<int16_t>(raw);
                    } else if (conv.size == Size::Char) {
                        value = static_cast<int8_t>(raw);
                    } else {
                        value = static_cast<int32_t>(raw);
                    }
                    negative = value < 0;
                    // Negating in unsigned arithmetic is defined even for the lowest 64-bit value,
                    // whose magnitude of 2^63 doesn't fit in int64_t.
                    magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
                }
                unsigned base = type == 'o' ? 8 : (type == 'x' || type == 'X') ? 16 : 10;
                AppendInteger(out, magnitude, negative, isSigned, base, type == 'X', conv);
                break;
            }
            case 'p': {
                Conversion ptr = conv;
                // Pointers print as 16 uppercase digits without a prefix, so 0x1234 becomes
                // "0000000000001234". Setting a precision also disables zero fill, leaving a
                // larger width to pad with spaces.
                ptr.precision = 16;
                ptr.alt = false;
                AppendInteger(out, reinterpret_cast<uint64_t>(va_arg(*args, void*)), false, false, 16, true,
                              ptr);
                break;
            }
            case 'c':
            case 'C': {
                // The lowercase letter means a character of the format's own kind and the
                // uppercase one the opposite, so "%C" is wide in a narrow format and narrow in a
                // wide one. 'w' or 'l' forces wide, 'h' forces narrow.
                bool wideArg = conv.size == Size::Wide || conv.size == Size::Long32 ||
                               (conv.size != Size::Short && ((type == 'c') == kWide));
                int value = va_arg(*args, int);
                std::basic_string<CharT> text;
                if (wideArg) {
                    char16_t c = static_cast<char16_t>(value);
                    text = FromWide<CharT>(&c, 1);
                } else {
                    char c = static_cast<char>(value);
                    text = FromNarrow<CharT>(&c, 1);
                }
                AppendPadded(out, text, conv);
                break;
            }
            case 's':
            case 'S': {
                // Same rule as for 'c', but here a wrong choice would read the string through the
                // wrong pointer type.
                bool wideArg = conv.size == Size::Wide || conv.size == Size::Long32 ||
                               (conv.size != Size::Short && ((type == 's') == kWide));
                std::basic_string<CharT> text;
                if (wideArg) {
                    const char16_t* s = va_arg(*args, const char16_t*);
                    // A null pointer prints as "(null)" in full whatever the precision, though the
                    // width still pads it.
                    text = s == nullptr ? FromNarrow<CharT>("(null)", 6)
                                        : FromWide<CharT>(s, BoundedLength(s, conv.precision));
                } else {
                    const char* s = va_arg(*args, const char*);
                    text = s == nullptr ? FromNarrow<CharT>("(null)", 6)
                                        : FromNarrow<CharT>(s, BoundedLength(s, conv.precision));
                }
                AppendPadded(out, text, conv);
                break;
            }
            case 'Z': {
                // Without a prefix the structure follows the format's kind: ANSI_STRING in a
                // narrow format, UNICODE_STRING in a wide one. "%wZ" and "%hZ" choose one
                // explicitly.
                bool wideArg = conv.size == Size::Wide || conv.size == Size::Long32 ||
                               (conv.size != Size::Short && kWide);
                std::basic_string<CharT> text;
                if (wideArg) {
                    auto* s = va_arg(*args, const UNICODE_STRING*);
                    if (s == nullptr || s->Buffer == nullptr) {
                        text = FromNarrow<CharT>("(null)", 6);
                    } else {
                        // Length counts bytes, so it is halved to get 16-bit units: 10 bytes are 5
                        // units. The count comes from the structure, so no terminator is needed
                        // and embedded zeros are copied.
                        size_t n = s->Length / sizeof(WCHAR);
                        if (conv.precision >= 0 && n > static_cast<size_t>(conv.precision)) {
                            n = static_cast<size_t>(conv.precision);
                        }
                        text = FromWide<CharT>(s->Buffer, n);
                    }
                } else {
                    auto* s = va_arg(*args, const ANSI_STRING*);
                    if (s == nullptr || s->Buffer == nullptr) {
                        text = FromNarrow<CharT>("(null)", 6);
                    } else {
                        size_t n = s->Length;
                        if (conv.precision >= 0 && n > static_cast<size_t>(conv.precision)) {
                            n = static_cast<size_t>(conv.precision);
                        }
                        text = FromNarrow<CharT>(s->Buffer, n);
                    }
                }
                AppendPadded(out, text, conv);
                break;
            }
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G':
            case 'a':
            case 'A': {
                double value = va_arg(*args, double);
                char conversion[32];
                // Rebuilds the conversion for the C library with width and precision passed as
                // arguments: "%-8.2f" becomes "%-*.*f" with 8 and 2. The size prefix is left out
                // because the value is read as a double.
                int n = std::snprintf(conversion, sizeof(conversion), "%%%s%s%s%s%s*.*%c",
                                      conv.left ? "-" : "", conv.plus ? "+" : "", conv.space ? " " : "",
                                      conv.alt ? "#" : "", conv.zero ? "0" : "", static_cast<char>(type));
                (void)n;
                char text[512];
                // The stars always need values, so a missing width is passed as 0, which pads
                // nothing, and a missing precision as 6.
                int length = std::snprintf(text, sizeof(text), conversion, conv.width < 0 ? 0 : conv.width,
                                           conv.precision < 0 ? 6 : conv.precision, value);
                if (length < 0) {
                    return false;
                }
                AppendAscii(out, text, std::strlen(text));
                break;
            }
            default:
                return false;  // %n and unknown conversions
        }
    }
    return true;
}

}  // namespace

// No extensions are passed, as the engine handles them for narrow output only.
bool FormatWide(const char16_t* format, va_list* args, std::u16string& out) {
    return Engine<char16_t>(format, args, nullptr, out);
}

// A null extensions pointer is allowed; ordinary conversions still work, but a format containing a
// "%!NAME!" item then fails.
bool FormatNarrow(const char* format, va_list* args, const Extensions* extensions, std::string& out) {
    return Engine<char>(format, args, extensions, out);
}

std::string StatusText(NTSTATUS status) {
    for (const StatusName& entry : kStatusNames) {
        if (entry.status == status) {
            return entry.name;
        }
    }
    // A status missing from the table is shown as eight hex digits, so -1 gives "0xFFFFFFFF";
    // those 10 characters and the terminator fit in the buffer.
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
    return text;
}

}  // namespace km::fmt
