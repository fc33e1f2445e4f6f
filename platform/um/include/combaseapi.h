// GUIDs and their creation.
#pragma once

#include "windows.h"

#ifndef GUID_DEFINED
#define GUID_DEFINED
typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID;
#endif
static_assert(sizeof(GUID) == 16, "GUID size");
typedef GUID* LPGUID;

// A new random (version 4) GUID.
HRESULT CoCreateGuid(GUID* guid);
