// GUIDs and their creation.
#pragma once

#include <guiddef.h>

#include "windows.h"

// A new random (version 4) GUID.
HRESULT CoCreateGuid(GUID* guid);
