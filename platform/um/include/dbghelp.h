// Minidumps in the standard file format: header "MDMP", stream directory, and the system-information,
// exception, thread-list, memory-list, module-list and misc-information streams of a MiniDumpNormal
// dump. Every thread of the process is listed with its context and stack memory; each module's
// CodeView record carries the ELF build ID ("BpEL" followed by the ID's bytes), the form debuggers
// use to find an ELF module's symbols. The dump describes the process as what it is, an ELF program
// on Linux (platform 0x8201): the exception stream's code is the number of the signal behind the
// exception (SIGSEGV for EXCEPTION_ACCESS_VIOLATION), as debuggers read such dumps.
#pragma once

#include "windows.h"

// Stored little-endian, the value puts the bytes 4D 44 4D 50 at the start of the file.
#define MINIDUMP_SIGNATURE 0x504D444Du  // "MDMP"
#define MINIDUMP_VERSION 42899u         // 0xA793

typedef enum _MINIDUMP_TYPE { MiniDumpNormal = 0x00000000 } MINIDUMP_TYPE;

typedef enum _MINIDUMP_STREAM_TYPE {
    UnusedStream = 0,
    ThreadListStream = 3,
    ModuleListStream = 4,
    MemoryListStream = 5,
    ExceptionStream = 6,
    SystemInfoStream = 7,
    MiscInfoStream = 15,
} MINIDUMP_STREAM_TYPE;

#define MINIDUMP_MISC1_PROCESS_ID 0x00000001u
#define MINIDUMP_MISC1_PROCESS_TIMES 0x00000002u

#pragma pack(push, 4)

// Rva is an offset from the start of the dump file, not a memory address; DataSize is in bytes.
typedef struct _MINIDUMP_LOCATION_DESCRIPTOR {
    ULONG DataSize;
    ULONG Rva;
} MINIDUMP_LOCATION_DESCRIPTOR;

// StreamDirectoryRva locates an array of NumberOfStreams MINIDUMP_DIRECTORY entries. Five streams
// with the directory right after the header would occupy bytes 32 to 91.
typedef struct _MINIDUMP_HEADER {
    ULONG Signature;
    ULONG Version;
    ULONG NumberOfStreams;
    ULONG StreamDirectoryRva;
    ULONG CheckSum;
    ULONG TimeDateStamp;
    ULONG64 Flags;
} MINIDUMP_HEADER;

typedef struct _MINIDUMP_DIRECTORY {
    ULONG StreamType;
    MINIDUMP_LOCATION_DESCRIPTOR Location;
} MINIDUMP_DIRECTORY;

// Buffer is declared with one element but runs on for the whole text: "ab" has Length 4 and takes
// 10 bytes with the length field and terminator.
typedef struct _MINIDUMP_STRING {
    ULONG Length;  // in bytes, without the terminator
    WCHAR Buffer[1];
} MINIDUMP_STRING;

typedef struct _MINIDUMP_SYSTEM_INFO {
    USHORT ProcessorArchitecture;
    USHORT ProcessorLevel;
    USHORT ProcessorRevision;
    UCHAR NumberOfProcessors;
    UCHAR ProductType;
    ULONG MajorVersion;
    ULONG MinorVersion;
    ULONG BuildNumber;
    ULONG PlatformId;
    // File offset of a MINIDUMP_STRING holding the service pack text.
    ULONG CSDVersionRva;
    USHORT SuiteMask;
    USHORT Reserved2;
    // The larger X86CpuInfo arm sets the union's size at 24 bytes, which after the 32 bytes before
    // it gives the 56 asserted below.
    union {
        struct {
            ULONG VendorId[3];
            ULONG VersionInformation;
            ULONG FeatureInformation;
            ULONG AMDExtendedCpuFeatures;
        } X86CpuInfo;
        struct {
            ULONG64 ProcessorFeatures[2];
        } OtherCpuInfo;
    } Cpu;
} MINIDUMP_SYSTEM_INFO;

typedef struct _MINIDUMP_EXCEPTION {
    ULONG ExceptionCode;
    ULONG ExceptionFlags;
    ULONG64 ExceptionRecord;
    ULONG64 ExceptionAddress;
    ULONG NumberParameters;
    // Packing to 4 stops the compiler from padding here, so this field is what puts
    // ExceptionInformation at offset 32.
    ULONG __unusedAlignment;
    ULONG64 ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
} MINIDUMP_EXCEPTION;

typedef struct _MINIDUMP_EXCEPTION_STREAM {
    ULONG ThreadId;
    ULONG __alignment;
    MINIDUMP_EXCEPTION ExceptionRecord;
    MINIDUMP_LOCATION_DESCRIPTOR ThreadContext;
} MINIDUMP_EXCEPTION_STREAM;

// StartOfMemoryRange is an address in the dumped process, while Memory says where the copied bytes
// lie in the file.
typedef struct _MINIDUMP_MEMORY_DESCRIPTOR {
    ULONG64 StartOfMemoryRange;
    MINIDUMP_LOCATION_DESCRIPTOR Memory;
} MINIDUMP_MEMORY_DESCRIPTOR;

typedef struct _MINIDUMP_THREAD {
    ULONG ThreadId;
    ULONG SuspendCount;
    ULONG PriorityClass;
    ULONG Priority;
    ULONG64 Teb;
    MINIDUMP_MEMORY_DESCRIPTOR Stack;
    MINIDUMP_LOCATION_DESCRIPTOR ThreadContext;
} MINIDUMP_THREAD;

typedef struct _VS_FIXEDFILEINFO {
    DWORD dwSignature;
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;

// Packing matters here: Reserved0 falls at offset 92, and with natural alignment it would move to
// 96 and the entry would grow from 108 to 112 bytes, shifting every later entry in the module
// list.
typedef struct _MINIDUMP_MODULE {
    ULONG64 BaseOfImage;
    ULONG SizeOfImage;
    ULONG CheckSum;
    ULONG TimeDateStamp;
    ULONG ModuleNameRva;
    VS_FIXEDFILEINFO VersionInfo;
    MINIDUMP_LOCATION_DESCRIPTOR CvRecord;
    MINIDUMP_LOCATION_DESCRIPTOR MiscRecord;
    ULONG64 Reserved0;
    ULONG64 Reserved1;
} MINIDUMP_MODULE;

typedef struct _MINIDUMP_MISC_INFO {
    ULONG SizeOfInfo;
    ULONG Flags1;
    ULONG ProcessId;
    ULONG ProcessCreateTime;  // seconds since 1970
    ULONG ProcessUserTime;    // seconds
    ULONG ProcessKernelTime;  // seconds
} MINIDUMP_MISC_INFO;

// Under this packing the pointer sits at offset 4 and the size is 16; with natural alignment it
// would be 24. Callers must therefore compile against the same packing.
typedef struct _MINIDUMP_EXCEPTION_INFORMATION {
    DWORD ThreadId;
    PEXCEPTION_POINTERS ExceptionPointers;
    BOOL ClientPointers;
} MINIDUMP_EXCEPTION_INFORMATION, *PMINIDUMP_EXCEPTION_INFORMATION;

#pragma pack(pop)

static_assert(sizeof(MINIDUMP_HEADER) == 32 && sizeof(MINIDUMP_DIRECTORY) == 12, "minidump header sizes");
static_assert(sizeof(MINIDUMP_SYSTEM_INFO) == 56, "MINIDUMP_SYSTEM_INFO size");
static_assert(sizeof(MINIDUMP_EXCEPTION) == 152 && sizeof(MINIDUMP_EXCEPTION_STREAM) == 168,
              "minidump exception sizes");
static_assert(sizeof(MINIDUMP_THREAD) == 48 && sizeof(MINIDUMP_MODULE) == 108, "minidump list entry sizes");
static_assert(sizeof(MINIDUMP_MISC_INFO) == 24, "MINIDUMP_MISC_INFO size");
static_assert(sizeof(MINIDUMP_EXCEPTION_INFORMATION) == 16, "MINIDUMP_EXCEPTION_INFORMATION size");

typedef void* PMINIDUMP_USER_STREAM_INFORMATION;
typedef void* PMINIDUMP_CALLBACK_INFORMATION;

// Dumps the current process (other processes fail with ERROR_INVALID_PARAMETER) into `file`. With
// exception information, the exception stream carries the exception's record and context and the
// thread list the named thread with that context and its stack memory; without it, the calling thread.
BOOL MiniDumpWriteDump(HANDLE process, DWORD processId, HANDLE file, MINIDUMP_TYPE dumpType,
                       PMINIDUMP_EXCEPTION_INFORMATION exceptionParam,
                       PMINIDUMP_USER_STREAM_INFORMATION userStreamParam,
                       PMINIDUMP_CALLBACK_INFORMATION callbackParam);
