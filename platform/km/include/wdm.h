// The driver model's header; everything lives in ntddk.h.
#pragma once

#include <ntddk.h>
