// GUID and its comparison, the same in kernel and user mode (ntddk.h and combaseapi.h include it).
#pragma once

#include <stdint.h>

#ifndef GUID_DEFINED
#define GUID_DEFINED
typedef struct _GUID {
    uint32_t Data1;  // ULONG
    uint16_t Data2;  // USHORT
    uint16_t Data3;
    uint8_t Data4[8];
} GUID;
#endif
static_assert(sizeof(GUID) == 16, "GUID size");
typedef GUID* LPGUID;
typedef const GUID* LPCGUID;
typedef const GUID& REFGUID;

constexpr bool InlineIsEqualGUID(REFGUID a, REFGUID b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) {
        return false;
    }
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) {
            return false;
        }
    }
    return true;
}
constexpr bool IsEqualGUID(REFGUID a, REFGUID b) {
    return InlineIsEqualGUID(a, b);
}
constexpr bool operator==(REFGUID a, REFGUID b) {
    return InlineIsEqualGUID(a, b);
}
constexpr bool operator!=(REFGUID a, REFGUID b) {
    return !InlineIsEqualGUID(a, b);
}
