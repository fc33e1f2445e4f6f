// Private stand-in for the kernel's base types, used only until the kernel-mode platform headers are
// in the tree (the build picks platform/km/include/ntddk.h as soon as it exists). Types only.
#pragma once

#include <stdint.h>
#include <stddef.h>

typedef void VOID;
typedef void* PVOID;
typedef char CHAR;
typedef const char* PCSTR;
typedef uint8_t UCHAR;
typedef uint8_t BOOLEAN;
typedef uint16_t USHORT;
typedef uint32_t ULONG;
typedef int32_t LONG;
typedef uint64_t ULONG64;
typedef int64_t LONG64;
typedef uint64_t ULONGLONG;
typedef size_t SIZE_T;
typedef LONG NTSTATUS;

typedef struct _GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID;

typedef VOID (*PINTERFACE_REFERENCE)(PVOID Context);
typedef VOID (*PINTERFACE_DEREFERENCE)(PVOID Context);
