// The kernel's interface for drivers: the x64 Windows types (LLP64: ULONG and LONG are 32 bits, WCHAR is
// a 16-bit char16_t, pointers are 64 bits), status codes, IRQL, spin locks, interlocked operations,
// dispatcher objects and waits, DPCs and timers, system threads and their objects, pool, contiguous
// memory, register and port access, the run-time library and debug output.
//
// Every routine keeps its Windows name, signature and calling rules. A routine that Windows allows
// only up to some IRQL checks the caller's IRQL and stops the process with a bug check naming the
// routine and both levels when it is called above it, as Windows would crash.
#pragma once

#include <sal.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <guiddef.h>

//
// Declaration helpers.
//
#define NTAPI
#define NTSYSAPI
// Exports the symbol even in a build that hides symbols by default. NTSYSAPI expands to nothing,
// so routines declared with it get whatever visibility the build gives.
#define NTKERNELAPI __attribute__((visibility("default")))
#define NTHALAPI __attribute__((visibility("default")))
#define NTSYSCALLAPI __attribute__((visibility("default")))
#define DECLSPEC_NORETURN __attribute__((noreturn))
#define DECLSPEC_NOINLINE __attribute__((noinline))
#define DECLSPEC_ALIGN(x) __attribute__((aligned(x)))
#define DECLSPEC_CACHEALIGN DECLSPEC_ALIGN(64)
// Carries the inline keyword as well as the attribute, so a function body in this header can be
// included by many source files without duplicate definitions at link time.
#define FORCEINLINE inline __attribute__((always_inline))
#define CFORCEINLINE FORCEINLINE
#define EXTERN_C extern "C"
#define UNREFERENCED_PARAMETER(P) ((void)(P))
#define C_ASSERT(e) static_assert(e, #e)
#define FIELD_OFFSET(type, field) offsetof(type, field)
// The operand of sizeof is not evaluated, so the null pointer in the expression is never followed.
#define RTL_FIELD_SIZE(type, field) (sizeof(((type*)0)->field))
// Works on true arrays only. On a pointer it divides 8 by the element size, so a WCHAR* would give
// 4 whatever the buffer holds.
#define RTL_NUMBER_OF(a) (sizeof(a) / sizeof((a)[0]))
#define ARRAYSIZE(a) RTL_NUMBER_OF(a)
#define ANYSIZE_ARRAY 1
// Steps back from a member to the structure around it. A KTIMER's TimerListEntry sits at offset
// 32, so an entry at 0x1020 belongs to the timer at 0x1000. The type and field are taken on trust:
// an address that is not that member of that type yields a pointer to unrelated memory.
#define CONTAINING_RECORD(address, type, field) ((type*)((char*)(address)-offsetof(type, field)))

#ifndef DBG
#ifdef NDEBUG
// A DBG value given by the build wins. Otherwise NDEBUG decides, and 0 turns the assertions and
// KdPrint forms at the end of this header into empty expressions.
#define DBG 0
#else
#define DBG 1
#endif
#endif

//
// Base types.
//
typedef void VOID;
typedef void* PVOID;
typedef const void* PCVOID;
typedef char CHAR;
typedef CHAR CCHAR;
typedef int16_t SHORT;
typedef SHORT CSHORT;
// Fixed-width types are used because C's long is 64 bits on LP64 hosts, which would change
// structure layouts and the wrap-around of counters.
typedef int32_t LONG;
typedef int32_t INT;
typedef uint8_t UCHAR;
typedef uint16_t USHORT;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef int64_t LONG64;
typedef uint64_t ULONG64;
typedef int32_t LONG32;
typedef uint32_t ULONG32;
typedef uint64_t DWORD64;
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;
typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
// As wide as a pointer and signed, so a negative constant cast through it fills all 64 bits before
// it becomes a handle or address.
typedef int64_t LONG_PTR;
typedef uint64_t ULONG_PTR;
typedef int64_t INT_PTR;
typedef uint64_t UINT_PTR;
typedef ULONG_PTR SIZE_T;
typedef LONG_PTR SSIZE_T;
typedef ULONG_PTR KAFFINITY;
// A byte, not a C++ bool: assigning a wider value keeps the low 8 bits, so a flag test that yields
// 0x100 would be stored as FALSE. Compare with zero first.
typedef UCHAR BOOLEAN;
// Matches u"..." literals. L"..." literals have the host's wchar_t type and do not convert to
// PCWSTR.
typedef char16_t WCHAR;
// Being a plain void pointer, a handle accepts any object pointer without a compiler error, so
// keep handles and referenced object pointers apart by hand.
typedef PVOID HANDLE;
typedef LONG NTSTATUS;
typedef LONG KPRIORITY;
typedef ULONG ACCESS_MASK;
typedef ULONG LOGICAL;

typedef CHAR* PCHAR;
typedef CHAR* PSTR;
typedef CHAR* PSZ;
typedef const CHAR* PCSTR;
typedef const CHAR* PCSZ;
typedef UCHAR* PUCHAR;
typedef SHORT* PSHORT;
typedef USHORT* PUSHORT;
typedef LONG* PLONG;
typedef ULONG* PULONG;
typedef LONGLONG* PLONGLONG;
typedef ULONGLONG* PULONGLONG;
typedef LONG64* PLONG64;
typedef ULONG64* PULONG64;
typedef ULONG_PTR* PULONG_PTR;
typedef LONG_PTR* PLONG_PTR;
typedef SIZE_T* PSIZE_T;
typedef BOOLEAN* PBOOLEAN;
typedef HANDLE* PHANDLE;
typedef NTSTATUS* PNTSTATUS;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWCH;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWCH;
typedef const WCHAR* PCWSTR;
typedef PVOID* PPVOID;
typedef ACCESS_MASK* PACCESS_MASK;

#define TRUE 1
#define FALSE 0

#define MAXUCHAR 0xFF
#define MAXUSHORT 0xFFFF
#define MAXULONG 0xFFFFFFFFu
#define MAXLONG 0x7FFFFFFF
// Written as a subtraction because 2147483648 does not fit an int, so negating it would give a
// wider type.
#define MINLONG (-MAXLONG - 1)
#define MAXLONGLONG (0x7FFFFFFFFFFFFFFFLL)
#define MAXULONG64 (~(ULONG64)0)
#define MAXSIZE_T (~(SIZE_T)0)

// One 64-bit value seen whole or as halves, with the low half first as on little-endian x64. A
// relative time-out of 1 ms is QuadPart = -10000, which reads as LowPart 0xFFFFD8F0 and HighPart
// -1. Set both halves or QuadPart; writing one half leaves the other as it was.
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    };
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    };
    struct {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

// QuadPart is signed here, so an address with the top bit set compares as negative; cast to
// ULONG64 before comparing ranges.
typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

// GUID, REFGUID, IsEqualGUID and the GUID operators come from guiddef.h.
typedef GUID* PGUID;
typedef const GUID* PCGUID;
// Defines a GUID constant by name; one definition per program.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

// A counted view that does not own its buffer and need not be terminated. Divide Length by
// sizeof(WCHAR) to get characters, and do not pass Buffer to code that looks for a terminator
// unless one is known to be there.
typedef struct _UNICODE_STRING {
    USHORT Length;         // bytes, without a terminator
    USHORT MaximumLength;  // bytes of Buffer
    PWCH Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, *PSTRING, ANSI_STRING, *PANSI_STRING;
typedef const STRING* PCANSI_STRING;

// A UNICODE_STRING over a u"..." literal.
#define RTL_CONSTANT_STRING(s) \
    { static_cast<USHORT>(sizeof(s) - sizeof((s)[0])), static_cast<USHORT>(sizeof(s)), const_cast<PWCH>(s) }
// For u"abc" the literal takes 8 bytes, so Length is 6 and MaximumLength is 8. The argument must
// be an array, since its size comes from sizeof, and at most 32766 characters so that both byte
// counts fit a USHORT. Buffer points at the literal with const cast away, so nothing may write
// through it.
#define DECLARE_CONST_UNICODE_STRING(name, text) const UNICODE_STRING name = RTL_CONSTANT_STRING(text)
// The size is in characters: 64 gives a MaximumLength of 128 bytes. It expands to two
// declarations, so it needs a block of its own scope, and the string must not outlive the buffer
// declared beside it. Length starts at 0, but a local buffer's contents are not initialised.
#define DECLARE_UNICODE_STRING_SIZE(name, size) \
    WCHAR name##_buffer[size];                  \
    UNICODE_STRING name = {0, static_cast<USHORT>((size) * sizeof(WCHAR)), name##_buffer}

// Used both as the list head and as the link embedded in each record. The list is circular, so an
// empty one has a head that points to itself; a zero-filled head is not an empty list and must go
// through InitializeListHead first.
typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY, *PRLIST_ENTRY;

// Ends in NULL rather than in a circle, so unlike LIST_ENTRY a zero-filled head is already a valid
// empty list.
typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

#include <ntstatus.h>

// Tests only the sign bit, so informational codes pass too. STATUS_TIMEOUT (0x00000102) also
// counts as success: after a wait with a time-out, compare the status itself to learn whether the
// object was signalled.
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
// The top two bits hold the severity. The cast to ULONG makes the shift bring in zeros; with a
// signed status, 0xC0000001 would shift to -1 instead of 3.
#define NT_INFORMATION(Status) ((((ULONG)(Status)) >> 30) == 1)
// Warnings have bit 31 set, as in 0x80000005, so NT_SUCCESS rejects them although they are not
// errors by NT_ERROR.
#define NT_WARNING(Status) ((((ULONG)(Status)) >> 30) == 2)
#define NT_ERROR(Status) ((((ULONG)(Status)) >> 30) == 3)

//
// IRQL (x64 levels). Device interrupts run between DISPATCH_LEVEL and CLOCK_LEVEL.
//
typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;

#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
// The level of DPC routines and of code holding a spin lock. The thread cannot be switched out
// here, so a wait is allowed only with a zero time-out, and pageable memory must not be touched.
#define DISPATCH_LEVEL 2
#define CMCI_LEVEL 5
#define CLOCK_LEVEL 13
#define IPI_LEVEL 14
#define DRS_LEVEL 14
#define POWER_LEVEL 14
#define PROFILE_LEVEL 15
// Shares its value with PROFILE_LEVEL, as IPI_LEVEL, DRS_LEVEL and POWER_LEVEL share 14, so a
// comparison cannot tell such levels apart.
#define HIGH_LEVEL 15

typedef CCHAR KPROCESSOR_MODE;
typedef enum _MODE { KernelMode, UserMode, MaximumMode } MODE;

typedef enum _KWAIT_REASON {
    Executive,
    FreePage,
    PageIn,
    PoolAllocation,
    DelayExecution,
    Suspended,
    UserRequest,
    WrExecutive,
    WrFreePage,
    WrPageIn,
    WrPoolAllocation,
    WrDelayExecution,
    WrSuspended,
    WrUserRequest,
    // Set by hand, so it is not one more than the last reason above it, which is 13. Do not use it
    // as a count of the names listed.
    MaximumWaitReason = 40
} KWAIT_REASON;

typedef enum _WAIT_TYPE { WaitAll, WaitAny, WaitNotification, WaitDequeue } WAIT_TYPE;
// A notification event stays signalled and releases every waiter until it is reset. A
// synchronization event releases one waiter and resets itself, so clearing it by hand after the
// wait could lose a later signal.
typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;
typedef enum _TIMER_TYPE { NotificationTimer, SynchronizationTimer } TIMER_TYPE;

// Up to this many objects, KeWaitForMultipleObjects can do without a caller's wait block array.
// Above it, and up to MAXIMUM_WAIT_OBJECTS, the caller supplies one KWAIT_BLOCK per object.
#define THREAD_WAIT_OBJECTS 3
#define MAXIMUM_WAIT_OBJECTS 64

#define LOW_PRIORITY 0
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY 31
#define MAXIMUM_PRIORITY 32
#define IO_NO_INCREMENT 0
#define EVENT_INCREMENT 1

//
// Dispatcher objects. The storage keeps the Windows sizes so that drivers can embed the objects in
// their (zero-filled) contexts; an object is usable only after its Ke initialisation routine.
//
typedef struct _DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Signalling;
    UCHAR Size;  // in 32-bit units, as Windows keeps it
    UCHAR Reserved;
    volatile LONG SignalState;
    // The links hold addresses of the object and its waiters, so an initialised object must not be
    // copied or moved, nor freed while a thread waits on it.
    LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER, *PDISPATCHER_HEADER;

// KEVENT, KMUTANT and KTIMER all begin with the header at offset 0. That common start is what lets
// the wait routines take an untyped pointer to any of them; keep Header first.
typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

struct _KTHREAD;
struct _ETHREAD;
typedef struct _KTHREAD* PKTHREAD;
typedef struct _KTHREAD* PRKTHREAD;
typedef struct _ETHREAD* PETHREAD;

typedef struct _KMUTANT {
    DISPATCHER_HEADER Header;
    LIST_ENTRY MutantListEntry;
    // The volatile applies to the pointer, not to the thread it names: the owner can change under
    // a reader.
    struct _KTHREAD* volatile OwnerThread;
    BOOLEAN Abandoned;
    UCHAR ApcDisable;
} KMUTANT, *PKMUTANT, *PRKMUTANT, KMUTEX, *PKMUTEX, *PRKMUTEX;

// Storage for one object of a multiple wait. An array passed by the caller belongs to the wait
// until the call returns, so it must not be shared by two waits at once.
typedef struct _KWAIT_BLOCK {
    LIST_ENTRY WaitListEntry;
    UCHAR WaitType;
    volatile UCHAR BlockState;
    USHORT WaitKey;
    LONG SpareLong;
    PVOID Thread;
    PVOID Object;
    PVOID SparePtr;
} KWAIT_BLOCK, *PKWAIT_BLOCK, *PRKWAIT_BLOCK;

// A bare word that records no owner's IRQL, so whoever takes the lock has to keep the old level
// for the release. Run KeInitializeSpinLock on it before first use.
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;

struct _KDPC;
// A function type, not a pointer, so a driver can declare its routine with it and have the
// compiler check the definition. It runs at DISPATCH_LEVEL. DeferredContext is fixed by
// KeInitializeDpc, while the two system arguments come with each KeInsertQueueDpc.
typedef VOID KDEFERRED_ROUTINE(struct _KDPC* Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                               PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

typedef enum _KDPC_IMPORTANCE { LowImportance, MediumImportance, HighImportance } KDPC_IMPORTANCE;

// The caller owns this storage, and it is linked into a queue while pending. Do not reinitialise
// or free it until it is known to be neither queued nor running.
typedef struct _KDPC {
    UCHAR Type;
    UCHAR Importance;
    volatile USHORT Number;
    SINGLE_LIST_ENTRY DpcListEntry;
    KAFFINITY ProcessorHistory;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    volatile PVOID DpcData;  // non-NULL while the DPC is queued
} KDPC, *PKDPC, *PRKDPC;

typedef struct _KTIMER {
    DISPATCHER_HEADER Header;
    ULARGE_INTEGER DueTime;  // platform ticks of the next expiry while the timer is set
    LIST_ENTRY TimerListEntry;
    // May be NULL, in which case the expiry only signals the timer object for threads that wait on
    // it.
    struct _KDPC* Dpc;
    ULONG Processor;
    ULONG Period;  // milliseconds, 0 for a one-shot timer
} KTIMER, *PKTIMER, *PRKTIMER;

// These checks stop the build when a changed member, type or packing option would alter a size
// that drivers rely on when they embed the objects.
C_ASSERT(sizeof(LARGE_INTEGER) == 8);
C_ASSERT(sizeof(GUID) == 16);
C_ASSERT(sizeof(UNICODE_STRING) == 16);
C_ASSERT(sizeof(LIST_ENTRY) == 16);
C_ASSERT(sizeof(DISPATCHER_HEADER) == 24);
C_ASSERT(sizeof(KEVENT) == 24);
// 24 bytes of header, 16 of links, 8 of owner and 2 single bytes make 50, which 8-byte alignment
// pads to 56.
C_ASSERT(sizeof(KMUTEX) == 56);
C_ASSERT(sizeof(KWAIT_BLOCK) == 48);
// The four bytes of Type, Importance and Number are padded to 8 before the list link; seven 8-byte
// members follow, giving 64.
C_ASSERT(sizeof(KDPC) == 64);
C_ASSERT(sizeof(KTIMER) == 64);
C_ASSERT(sizeof(WCHAR) == 2 && sizeof(ULONG) == 4 && sizeof(LONG) == 4 && sizeof(PVOID) == 8);

//
// Objects, handles, threads.
//
#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define WRITE_DAC 0x00040000u
#define WRITE_OWNER 0x00080000u
#define SYNCHRONIZE 0x00100000u
#define STANDARD_RIGHTS_REQUIRED 0x000F0000u
#define STANDARD_RIGHTS_ALL 0x001F0000u
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
// Combines to 0x001FFFFF. It includes SYNCHRONIZE, the right needed to wait on the thread.
#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFFu)

#define OBJ_INHERIT 0x00000002L
#define OBJ_PERMANENT 0x00000010L
#define OBJ_EXCLUSIVE 0x00000020L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_OPENIF 0x00000080L
#define OBJ_KERNEL_HANDLE 0x00000200L

// Holds only pointers, so the name string and security descriptor must stay valid for as long as
// the structure is in use.
typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;
typedef const OBJECT_ATTRIBUTES* PCOBJECT_ATTRIBUTES;
C_ASSERT(sizeof(OBJECT_ATTRIBUTES) == 48);

// The do/while (0) wrapper makes the assignments one statement, so the macro can stand in an
// unbraced if. The pointer argument is evaluated for every member, so it must have no side
// effects. Note the argument order: the name and attributes come before the root directory, unlike
// the member order.
#define InitializeObjectAttributes(p, n, a, r, s) \
    do {                                          \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);  \
        (p)->RootDirectory = (r);                 \
        (p)->Attributes = (a);                    \
        (p)->ObjectName = (n);                    \
        (p)->SecurityDescriptor = (s);            \
        (p)->SecurityQualityOfService = NULL;     \
    } while (0)

// The members are identifiers that merely share the HANDLE type. They cannot be waited on or
// passed to ZwClose.
typedef struct _CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

typedef struct _OBJECT_HANDLE_INFORMATION {
    ULONG HandleAttributes;
    ACCESS_MASK GrantedAccess;
} OBJECT_HANDLE_INFORMATION, *POBJECT_HANDLE_INFORMATION;

typedef struct _OBJECT_TYPE* POBJECT_TYPE;

// The cast through LONG_PTR sign-extends, giving 0xFFFFFFFFFFFFFFFF. This and the thread form, -2,
// are pseudo-handles that always mean the caller's own process or thread; they hold no reference
// and need no close.
#define NtCurrentProcess() ((HANDLE)(LONG_PTR)-1)
#define ZwCurrentProcess() NtCurrentProcess()
#define NtCurrentThread() ((HANDLE)(LONG_PTR)-2)
#define ZwCurrentThread() NtCurrentThread()

typedef VOID KSTART_ROUTINE(PVOID StartContext);
typedef KSTART_ROUTINE* PKSTART_ROUTINE;

//
// I/O manager objects: declared here, defined by the framework and the I/O manager.
//
struct _DRIVER_OBJECT;
struct _DEVICE_OBJECT;
struct _IRP;
struct _FILE_OBJECT;
struct _MDL;
typedef struct _DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;
typedef struct _DEVICE_OBJECT DEVICE_OBJECT, *PDEVICE_OBJECT;
typedef struct _IRP IRP, *PIRP;
typedef struct _FILE_OBJECT FILE_OBJECT, *PFILE_OBJECT;
typedef struct _MDL MDL, *PMDL;

typedef NTSTATUS DRIVER_INITIALIZE(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;
typedef VOID DRIVER_UNLOAD(PDRIVER_OBJECT DriverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;

// The standard interface header of query interfaces.
typedef VOID (*PINTERFACE_REFERENCE)(PVOID Context);
typedef VOID (*PINTERFACE_DEREFERENCE)(PVOID Context);
// Comes first in a larger, specific interface structure. Size gives the length of that whole
// structure and Version its revision, so both sides can agree on the layout before using the
// members that follow. Each InterfaceReference needs a matching InterfaceDereference, both called
// with Context.
typedef struct _INTERFACE {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
} INTERFACE, *PINTERFACE;
C_ASSERT(sizeof(INTERFACE) == 32);

typedef enum _DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    // Each value is one above its D number, so D0 is 1 and D3 is 4. A larger value means a deeper
    // low-power state, and a zero-filled variable reads as unspecified, not as fully on.
    PowerDeviceD0,
    PowerDeviceD1,
    PowerDeviceD2,
    PowerDeviceD3,
    PowerDeviceMaximum
} DEVICE_POWER_STATE,
    *PDEVICE_POWER_STATE;

typedef enum _SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7
} SYSTEM_POWER_STATE,
    *PSYSTEM_POWER_STATE;

typedef enum _INTERFACE_TYPE {
    // Undefined is -1, so zero-filled storage reads as Internal; a field that should start
    // undefined has to be set explicitly.
    InterfaceTypeUndefined = -1,
    Internal = 0,
    Isa = 1,
    Eisa = 2,
    MicroChannel = 3,
    TurboChannel = 4,
    PCIBus = 5,
    VMEBus = 6,
    NuBus = 7,
    PCMCIABus = 8,
    CBus = 9,
    MPIBus = 10,
    MPSABus = 11,
    ProcessorInternal = 12,
    InternalPowerBus = 13,
    PNPISABus = 14,
    PNPBus = 15,
    Vmcs = 16,
    ACPIBus = 17,
    MaximumInterfaceType
} INTERFACE_TYPE,
    *PINTERFACE_TYPE;

//
// Device I/O control codes.
//
#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((ULONG)(DeviceType) << 16) | ((ULONG)(Access) << 14) | ((ULONG)(Function) << 2) | (ULONG)(Method))
// Takes bits 16 to 31. For example CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED,
// FILE_ANY_ACCESS) is 0x220000 | 0x2000 = 0x222000, and this returns 0x22. CTL_CODE does not mask
// its arguments, so a function number above 0xFFF would run into the access bits.
#define DEVICE_TYPE_FROM_CTL_CODE(ctrlCode) (((ULONG)(ctrlCode)&0xffff0000) >> 16)
// The low two bits name the transfer method: 0x222000 gives METHOD_BUFFERED, and 0x222003 gives
// METHOD_NEITHER.
#define METHOD_FROM_CTL_CODE(ctrlCode) ((ULONG)((ctrlCode)&3))

#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
// The I/O manager passes the caller's pointers on untouched, so a driver must probe them and
// access them under its own protection, in the context of the calling process.
#define METHOD_NEITHER 3
#define METHOD_DIRECT_TO_HARDWARE METHOD_IN_DIRECT
#define METHOD_DIRECT_FROM_HARDWARE METHOD_OUT_DIRECT

#define FILE_ANY_ACCESS 0
#define FILE_SPECIAL_ACCESS FILE_ANY_ACCESS
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002

#define FILE_DEVICE_CONTROLLER 0x00000004
#define FILE_DEVICE_NETWORK 0x00000012
#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_BUS_EXTENDER 0x0000002a
// An alias, so a switch cannot have separate cases for the USB and unknown types.
#define FILE_DEVICE_USB FILE_DEVICE_UNKNOWN
// This and the next constant are device characteristics flags, not device types, despite the
// shared prefix. They are combined with OR and do not belong in CTL_CODE.
#define FILE_DEVICE_SECURE_OPEN 0x00000100
#define FILE_AUTOGENERATED_DEVICE_NAME 0x00000080

//
// Memory.
//
typedef enum _POOL_TYPE {
    NonPagedPool = 0,
    NonPagedPoolExecute = NonPagedPool,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    DontUseThisType = 3,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolCacheAlignedMustS = 6,
    MaxPoolType = 7,
    // 512 acts as a no-execute bit added to a base type, so the cache-aligned form is 512 + 4 =
    // 516 and the session form is 512 + 32 = 544.
    NonPagedPoolNx = 512,
    NonPagedPoolNxCacheAligned = NonPagedPoolNx + 4,
    NonPagedPoolSessionNx = NonPagedPoolNx + 32
} POOL_TYPE;

// The flags of ExAllocatePool2 use a different numbering from POOL_TYPE, and both convert to
// integers quietly. NonPagedPool is 0, which as a flag set names no pool at all.
typedef ULONG64 POOL_FLAGS;
#define POOL_FLAG_USE_QUOTA 0x0000000000000001ULL
// ExAllocatePool2 zeroes its memory unless this flag is given; with it, the caller must write
// every byte before reading it.
#define POOL_FLAG_UNINITIALIZED 0x0000000000000002ULL
#define POOL_FLAG_SESSION 0x0000000000000004ULL
#define POOL_FLAG_CACHE_ALIGNED 0x0000000000000008ULL
// Without this flag a failed allocation is reported by a NULL return, which the caller has to
// check.
#define POOL_FLAG_RAISE_ON_FAILURE 0x0000000000000020ULL
#define POOL_FLAG_NON_PAGED 0x0000000000000040ULL
#define POOL_FLAG_NON_PAGED_EXECUTE 0x0000000000000080ULL
#define POOL_FLAG_PAGED 0x0000000000000100ULL

typedef enum _MEMORY_CACHING_TYPE {
    MmNotMapped = -1,
    MmNonCached = 0,
    MmCached = 1,
    MmWriteCombined = 2,
    MmHardwareCoherentCached = 3,
    MmNonCachedUnordered = 4,
    MmUSWCCached = 5,
    MmMaximumCacheType = 6
} MEMORY_CACHING_TYPE;

#define PAGE_NOACCESS 0x01
#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#define PAGE_EXECUTE_READWRITE 0x40
// A modifier that is combined with a base protection, for example PAGE_READWRITE | PAGE_NOCACHE =
// 0x204; it is not a protection by itself.
#define PAGE_NOCACHE 0x200
#define PAGE_WRITECOMBINE 0x400

// Must stay equal to 1 << PAGE_SHIFT. The page macros build their masks by subtracting 1, which
// works only for a power of two.
#define PAGE_SIZE 0x1000
#define PAGE_SHIFT 12L
// Keeps the low 12 bits: 0x12345 gives 0x345, where PAGE_ALIGN gives 0x12000. The two parts add up
// to the address.
#define BYTE_OFFSET(Va) ((ULONG)((LONG_PTR)(Va) & (PAGE_SIZE - 1)))
#define PAGE_ALIGN(Va) ((PVOID)((ULONG_PTR)(Va) & ~(ULONG_PTR)(PAGE_SIZE - 1)))
// Rounds up: 0x1001 becomes 0x2000, while 0 and 0x1000 stay as they are. The addition wraps for
// sizes within the last 4095 bytes of the 64-bit range and then yields 0, so bound a size from
// outside before rounding it.
#define ROUND_TO_PAGES(Size) (((ULONG_PTR)(Size) + PAGE_SIZE - 1) & ~(ULONG_PTR)(PAGE_SIZE - 1))

//
// Version information.
//
typedef struct _OSVERSIONINFOW {
    // The caller fills this in before calling RtlGetVersion, since the size tells the routine
    // which of the two version structures it was handed.
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *POSVERSIONINFOW, *LPOSVERSIONINFOW, RTL_OSVERSIONINFOW, *PRTL_OSVERSIONINFOW;

// Repeats the members of OSVERSIONINFOW in the same order, so a pointer to this can be cast to the
// shorter type. Five ULONGs and 128 WCHARs make 276 bytes; three USHORTs and two bytes bring it to
// 284.
typedef struct _OSVERSIONINFOEXW {
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
    USHORT wServicePackMajor;
    USHORT wServicePackMinor;
    USHORT wSuiteMask;
    UCHAR wProductType;
    UCHAR wReserved;
} OSVERSIONINFOEXW, *POSVERSIONINFOEXW, *LPOSVERSIONINFOEXW, RTL_OSVERSIONINFOEXW, *PRTL_OSVERSIONINFOEXW;

C_ASSERT(sizeof(OSVERSIONINFOW) == 276);
C_ASSERT(sizeof(OSVERSIONINFOEXW) == 284);

#define VER_PLATFORM_WIN32_NT 2
#define VER_NT_WORKSTATION 0x0000001

//
// Fail-fast codes of the checked list operations.
//
#define FAST_FAIL_CORRUPT_LIST_ENTRY 3
#define FAST_FAIL_INVALID_ARG 5

//
// Bug-check codes used by the platform.
//
#define IRQL_NOT_GREATER_OR_EQUAL 0x00000009
#define IRQL_NOT_LESS_OR_EQUAL 0x0000000A
#define MAXIMUM_WAIT_OBJECTS_EXCEEDED 0x0000000C
#define SPIN_LOCK_ALREADY_OWNED 0x0000000F
#define SPIN_LOCK_NOT_OWNED 0x00000010
#define THREAD_NOT_MUTEX_OWNER 0x00000011
#define INVALID_PROCESS_ATTACH_ATTEMPT 0x00000005
#define NO_MORE_IRP_STACK_LOCATIONS 0x00000035
#define REFERENCE_BY_POINTER 0x00000018
#define IRQL_UNEXPECTED_VALUE 0x000000C8
#define BAD_POOL_CALLER 0x000000C2
#define DRIVER_CORRUPTED_EXPOOL 0x000000C5
#define INVALID_KERNEL_HANDLE 0x00000093
#define DPC_WATCHDOG_VIOLATION 0x00000133
#define KERNEL_SECURITY_CHECK_FAILURE 0x00000139
#define DRIVER_VERIFIER_DETECTED_VIOLATION 0x000000C4
#define SYSTEM_THREAD_EXCEPTION_NOT_HANDLED 0x0000007E
#define KMODE_EXCEPTION_NOT_HANDLED 0x0000001E
#define WDF_VIOLATION 0x0000010D

extern "C" {

//
// IRQL.
//
NTKERNELAPI KIRQL KeGetCurrentIrql(VOID);
// The new level must not be below the current one. Keep the old level in a local variable: it is
// what KeLowerIrql needs, and a shared variable could be overwritten by another processor.
NTKERNELAPI VOID KeRaiseIrql(_In_ KIRQL NewIrql, _Out_ PKIRQL OldIrql);
NTKERNELAPI VOID KeLowerIrql(_In_ KIRQL NewIrql);
NTKERNELAPI KIRQL KeRaiseIrqlToDpcLevel(VOID);

//
// Spin locks: acquiring raises the IRQL to DISPATCH_LEVEL; the release restores the level given.
//
NTKERNELAPI VOID KeInitializeSpinLock(_Out_ PKSPIN_LOCK SpinLock);
// Returns the level before the raise, the only record of it. The lock is not recursive, so a
// holder must not acquire it again, directly or through a function it calls.
NTKERNELAPI KIRQL KeAcquireSpinLockRaiseToDpc(_Inout_ PKSPIN_LOCK SpinLock);
NTKERNELAPI VOID KeReleaseSpinLock(_Inout_ PKSPIN_LOCK SpinLock, _In_ KIRQL NewIrql);
// For code already at DISPATCH_LEVEL, such as a DPC: it leaves the IRQL alone and returns nothing
// to restore. Pair it with KeReleaseSpinLockFromDpcLevel; mixing it with the other release would
// set a level that was never saved.
NTKERNELAPI VOID KeAcquireSpinLockAtDpcLevel(_Inout_ PKSPIN_LOCK SpinLock);
NTKERNELAPI VOID KeReleaseSpinLockFromDpcLevel(_Inout_ PKSPIN_LOCK SpinLock);
// The second argument is the address of a KIRQL, while KeReleaseSpinLock takes its value.
#define KeAcquireSpinLock(SpinLock, OldIrql) (*(OldIrql) = KeAcquireSpinLockRaiseToDpc(SpinLock))

//
// Events, mutexes, waits.
//
NTKERNELAPI VOID KeInitializeEvent(_Out_ PRKEVENT Event, _In_ EVENT_TYPE Type, _In_ BOOLEAN State);
// Returns the previous state, nonzero if the event was already signalled. Pass FALSE for Wait
// unless the very next call is a wait, because TRUE promises the kernel exactly that.
NTKERNELAPI LONG KeSetEvent(_Inout_ PRKEVENT Event, _In_ KPRIORITY Increment, _In_ BOOLEAN Wait);
NTKERNELAPI VOID KeClearEvent(_Inout_ PRKEVENT Event);
// Does the same as KeClearEvent but also reports the state before the reset, which shows whether a
// signal was pending.
NTKERNELAPI LONG KeResetEvent(_Inout_ PRKEVENT Event);
NTKERNELAPI LONG KeReadStateEvent(_In_ PRKEVENT Event);

NTKERNELAPI VOID KeInitializeMutex(_Out_ PRKMUTEX Mutex, _In_ ULONG Level);
// Only the owning thread may release. A mutex can be acquired repeatedly by its owner, and then
// needs as many releases before another thread gets it.
NTKERNELAPI LONG KeReleaseMutex(_Inout_ PRKMUTEX Mutex, _In_ BOOLEAN Wait);
NTKERNELAPI LONG KeReadStateMutex(_In_ PRKMUTEX Mutex);

// Time-outs are in 100-ns units: negative relative, positive absolute system time, zero polls,
// NULL waits without limit.
NTKERNELAPI NTSTATUS KeWaitForSingleObject(_In_ PVOID Object, _In_ KWAIT_REASON WaitReason,
                                           _In_ KPROCESSOR_MODE WaitMode, _In_ BOOLEAN Alertable,
                                           _In_opt_ PLARGE_INTEGER Timeout);
// With WaitAny the status identifies the object, as STATUS_WAIT_0 plus its index in the array, so
// a third object that ends the wait gives STATUS_WAIT_0 + 2. With WaitAll the wait ends only when
// all objects are signalled together.
NTKERNELAPI NTSTATUS KeWaitForMultipleObjects(_In_ ULONG Count, _In_reads_(Count) PVOID Object[],
                                              _In_ WAIT_TYPE WaitType, _In_ KWAIT_REASON WaitReason,
                                              _In_ KPROCESSOR_MODE WaitMode, _In_ BOOLEAN Alertable,
                                              _In_opt_ PLARGE_INTEGER Timeout,
                                              _Out_opt_ PKWAIT_BLOCK WaitBlockArray);
// A mutex is acquired by waiting on it, so the same status checks apply: after a time-out the
// caller does not own it and must not release it.
#define KeWaitForMutexObject KeWaitForSingleObject

//
// Time.
//
NTKERNELAPI NTSTATUS KeDelayExecutionThread(_In_ KPROCESSOR_MODE WaitMode, _In_ BOOLEAN Alertable,
                                            _In_ PLARGE_INTEGER Interval);
// Spins instead of giving up the processor, so it works at raised IRQL but holds up everything
// else on that processor; keep the time short.
NTHALAPI VOID KeStallExecutionProcessor(_In_ ULONG MicroSeconds);
NTKERNELAPI VOID KeQuerySystemTime(_Out_ PLARGE_INTEGER CurrentTime);
NTKERNELAPI VOID KeQuerySystemTimePrecise(_Out_ PLARGE_INTEGER CurrentTime);
// The counter is in ticks whose length only the returned frequency gives. For microseconds
// multiply the difference by 1000000 before dividing by the frequency, or the fraction of a second
// is lost.
NTKERNELAPI LARGE_INTEGER KeQueryPerformanceCounter(_Out_opt_ PLARGE_INTEGER PerformanceFrequency);
// Counts 100-ns units and is not affected by changes to the system clock, which makes it the
// better base for measuring intervals than KeQuerySystemTime.
NTKERNELAPI ULONGLONG KeQueryInterruptTime(VOID);

//
// DPCs and timers.
//
NTKERNELAPI VOID KeInitializeDpc(_Out_ PRKDPC Dpc, _In_ PKDEFERRED_ROUTINE DeferredRoutine,
                                 _In_opt_ PVOID DeferredContext);
// Returns FALSE when the DPC is already queued. The new arguments are then dropped and the routine
// runs once, so keep work that must not be lost in the driver's own state.
NTKERNELAPI BOOLEAN KeInsertQueueDpc(_Inout_ PRKDPC Dpc, _In_opt_ PVOID SystemArgument1,
                                     _In_opt_ PVOID SystemArgument2);
// FALSE does not mean idle: the routine may have left the queue and be running now. Follow with
// KeFlushQueuedDpcs before freeing what it uses.
NTKERNELAPI BOOLEAN KeRemoveQueueDpc(_Inout_ PRKDPC Dpc);
NTKERNELAPI VOID KeFlushQueuedDpcs(VOID);

NTKERNELAPI VOID KeInitializeTimer(_Out_ PKTIMER Timer);
NTKERNELAPI VOID KeInitializeTimerEx(_Out_ PKTIMER Timer, _In_ TIMER_TYPE Type);
NTKERNELAPI BOOLEAN KeSetTimer(_Inout_ PKTIMER Timer, _In_ LARGE_INTEGER DueTime, _In_opt_ PKDPC Dpc);
// DueTime is in 100-ns units and Period in milliseconds: a one-second periodic timer takes
// DueTime.QuadPart = -10000000 and Period = 1000. Setting a timer that is already set replaces the
// earlier setting, and the return value tells whether that happened.
NTKERNELAPI BOOLEAN KeSetTimerEx(_Inout_ PKTIMER Timer, _In_ LARGE_INTEGER DueTime, _In_ LONG Period,
                                 _In_opt_ PKDPC Dpc);
// Removes the timer but does not wait for a DPC it has already queued. When tearing down, cancel
// first, then flush the DPCs, and only then free the memory.
NTKERNELAPI BOOLEAN KeCancelTimer(_Inout_ PKTIMER Timer);
NTKERNELAPI BOOLEAN KeReadStateTimer(_In_ PKTIMER Timer);

//
// Threads and objects.
//
NTKERNELAPI PKTHREAD KeGetCurrentThread(VOID);
// Returns the earlier priority, so that a temporary change can be undone.
NTKERNELAPI KPRIORITY KeSetPriorityThread(_Inout_ PKTHREAD Thread, _In_ KPRIORITY Priority);
NTKERNELAPI PETHREAD PsGetCurrentThread(VOID);
NTKERNELAPI HANDLE PsGetCurrentThreadId(VOID);
// Yields a handle, but the wait routines take object pointers. To wait for the thread's end, turn
// the handle into a pointer with ObReferenceObjectByHandle, close the handle, wait on the pointer,
// then dereference it. StartContext must stay valid for as long as the thread uses it.
NTKERNELAPI NTSTATUS PsCreateSystemThread(_Out_ PHANDLE ThreadHandle, _In_ ULONG DesiredAccess,
                                          _In_opt_ POBJECT_ATTRIBUTES ObjectAttributes,
                                          _In_opt_ HANDLE ProcessHandle, _Out_opt_ PCLIENT_ID ClientId,
                                          _In_ PKSTART_ROUTINE StartRoutine, _In_opt_ PVOID StartContext);
// Ends the calling system thread; returns STATUS_INVALID_PARAMETER when called on any other thread.
NTKERNELAPI NTSTATUS PsTerminateSystemThread(_In_ NTSTATUS ExitStatus);
// Points to the variable that holds the type, so pass *PsThreadType as an ObjectType.
NTKERNELAPI extern POBJECT_TYPE* PsThreadType;

// On success the object carries an extra reference that keeps it alive after the handle is closed;
// the caller owes one ObDereferenceObject. A given ObjectType makes a handle of another kind fail
// instead of returning a pointer to the wrong structure.
NTKERNELAPI NTSTATUS ObReferenceObjectByHandle(_In_ HANDLE Handle, _In_ ACCESS_MASK DesiredAccess,
                                               _In_opt_ POBJECT_TYPE ObjectType,
                                               _In_ KPROCESSOR_MODE AccessMode, _Out_ PVOID* Object,
                                               _Out_opt_ POBJECT_HANDLE_INFORMATION HandleInformation);
NTKERNELAPI LONG_PTR ObfReferenceObject(_In_ PVOID Object);
NTKERNELAPI LONG_PTR ObfDereferenceObject(_In_ PVOID Object);
#define ObReferenceObject(Object) ObfReferenceObject(Object)
#define ObDereferenceObject(Object) ObfDereferenceObject(Object)
NTSYSCALLAPI NTSTATUS ZwClose(_In_ HANDLE Handle);

//
// Pool.
//
NTKERNELAPI PVOID ExAllocatePoolWithTag(_In_ POOL_TYPE PoolType, _In_ SIZE_T NumberOfBytes, _In_ ULONG Tag);
NTKERNELAPI PVOID ExAllocatePool2(_In_ POOL_FLAGS Flags, _In_ SIZE_T NumberOfBytes, _In_ ULONG Tag);
NTKERNELAPI VOID ExFreePoolWithTag(_In_ PVOID P, _In_ ULONG Tag);
NTKERNELAPI VOID ExFreePool(_In_ PVOID P);

//
// Physically contiguous memory and I/O space.
//
NTKERNELAPI PVOID MmAllocateContiguousMemorySpecifyCache(_In_ SIZE_T NumberOfBytes,
                                                         _In_ PHYSICAL_ADDRESS LowestAcceptableAddress,
                                                         _In_ PHYSICAL_ADDRESS HighestAcceptableAddress,
                                                         _In_opt_ PHYSICAL_ADDRESS BoundaryAddressMultiple,
                                                         _In_ MEMORY_CACHING_TYPE CacheType);
// The upper limit serves devices with narrow address registers: one that can address only 32 bits
// needs 0xFFFFFFFF here. Release the memory with MmFreeContiguousMemory, not the pool routines.
NTKERNELAPI PVOID MmAllocateContiguousMemory(_In_ SIZE_T NumberOfBytes,
                                             _In_ PHYSICAL_ADDRESS HighestAcceptableAddress);
NTKERNELAPI VOID MmFreeContiguousMemory(_In_ PVOID BaseAddress);
// The size and caching type must be the ones used for the allocation.
NTKERNELAPI VOID MmFreeContiguousMemorySpecifyCache(_In_ PVOID BaseAddress, _In_ SIZE_T NumberOfBytes,
                                                    _In_ MEMORY_CACHING_TYPE CacheType);
// Translates one address. Adding an offset to the result is valid within the page, or across pages
// only when the memory is physically contiguous.
NTKERNELAPI PHYSICAL_ADDRESS MmGetPhysicalAddress(_In_ PVOID BaseAddress);
NTKERNELAPI PVOID MmGetVirtualForPhysical(_In_ PHYSICAL_ADDRESS PhysicalAddress);

// The address returned for a device's registers is not readable as memory: use READ_REGISTER_* and
// WRITE_REGISTER_* on it.
NTKERNELAPI PVOID MmMapIoSpace(_In_ PHYSICAL_ADDRESS PhysicalAddress, _In_ SIZE_T NumberOfBytes,
                               _In_ MEMORY_CACHING_TYPE CacheType);
// Takes PAGE_ protection values where MmMapIoSpace takes a caching type. Both parameters accept
// small integers, so a mix-up may compile.
NTKERNELAPI PVOID MmMapIoSpaceEx(_In_ PHYSICAL_ADDRESS PhysicalAddress, _In_ SIZE_T NumberOfBytes,
                                 _In_ ULONG Protect);
NTKERNELAPI VOID MmUnmapIoSpace(_In_ PVOID BaseAddress, _In_ SIZE_T NumberOfBytes);
// Returns NULL when the routine is not found, which lets a driver test for an optional routine
// before calling it.
NTKERNELAPI PVOID MmGetSystemRoutineAddress(_In_ PUNICODE_STRING SystemRoutineName);

//
// Register and port access (synchronous; reaches the device model on the calling thread).
//
NTHALAPI UCHAR READ_REGISTER_UCHAR(_In_ volatile UCHAR* Register);
NTHALAPI USHORT READ_REGISTER_USHORT(_In_ volatile USHORT* Register);
NTHALAPI ULONG READ_REGISTER_ULONG(_In_ volatile ULONG* Register);
NTHALAPI ULONG64 READ_REGISTER_ULONG64(_In_ volatile ULONG64* Register);
NTHALAPI VOID WRITE_REGISTER_UCHAR(_In_ volatile UCHAR* Register, _In_ UCHAR Value);
NTHALAPI VOID WRITE_REGISTER_USHORT(_In_ volatile USHORT* Register, _In_ USHORT Value);
NTHALAPI VOID WRITE_REGISTER_ULONG(_In_ volatile ULONG* Register, _In_ ULONG Value);
NTHALAPI VOID WRITE_REGISTER_ULONG64(_In_ volatile ULONG64* Register, _In_ ULONG64 Value);
// Count is the number of ULONGs, not bytes: 4 fills 16 bytes of Buffer.
NTHALAPI VOID READ_REGISTER_BUFFER_ULONG(_In_ volatile ULONG* Register, _Out_writes_(Count) PULONG Buffer,
                                         _In_ ULONG Count);
NTHALAPI VOID WRITE_REGISTER_BUFFER_ULONG(_In_ volatile ULONG* Register, _In_reads_(Count) PULONG Buffer,
                                          _In_ ULONG Count);

// The pointer type only carries the access width. Its value is a port number such as (PUCHAR)0x60,
// which must not be dereferenced.
NTHALAPI UCHAR READ_PORT_UCHAR(_In_ PUCHAR Port);
NTHALAPI USHORT READ_PORT_USHORT(_In_ PUSHORT Port);
NTHALAPI ULONG READ_PORT_ULONG(_In_ PULONG Port);
NTHALAPI VOID WRITE_PORT_UCHAR(_In_ PUCHAR Port, _In_ UCHAR Value);
NTHALAPI VOID WRITE_PORT_USHORT(_In_ PUSHORT Port, _In_ USHORT Value);
NTHALAPI VOID WRITE_PORT_ULONG(_In_ PULONG Port, _In_ ULONG Value);

//
// Run-time library.
//
NTSYSAPI NTSTATUS RtlGetVersion(_Out_ PRTL_OSVERSIONINFOW VersionInformation);
NTSYSAPI NTSTATUS RtlGUIDFromString(_In_ PCUNICODE_STRING GuidString, _Out_ GUID* Guid);
// Allocates the Buffer of the result; on success the caller frees it with RtlFreeUnicodeString.
NTSYSAPI NTSTATUS RtlStringFromGUID(_In_ REFGUID Guid, _Out_ PUNICODE_STRING GuidString);
NTSYSAPI VOID RtlFreeUnicodeString(_Inout_ PUNICODE_STRING UnicodeString);
// Updates the seed as well as returning a number, so keep the variable between calls. Threads that
// share one seed need their own locking.
NTSYSAPI ULONG RtlRandomEx(_Inout_ PULONG Seed);
// Copies no text: the result points into the source, which must outlive it and must not be passed
// to RtlFreeUnicodeString. A NULL source gives an empty string with a NULL Buffer.
NTSYSAPI VOID RtlInitUnicodeString(_Out_ PUNICODE_STRING DestinationString, _In_opt_z_ PCWSTR SourceString);
NTSYSAPI VOID RtlInitAnsiString(_Out_ PANSI_STRING DestinationString, _In_opt_z_ PCSTR SourceString);
// Copies no more than the destination's MaximumLength and reports nothing when it cuts the text,
// so check the lengths beforehand if that matters.
NTSYSAPI VOID RtlCopyUnicodeString(_Inout_ PUNICODE_STRING DestinationString,
                                   _In_opt_ PCUNICODE_STRING SourceString);
NTSYSAPI LONG RtlCompareUnicodeString(_In_ PCUNICODE_STRING String1, _In_ PCUNICODE_STRING String2,
                                      _In_ BOOLEAN CaseInSensitive);
NTSYSAPI BOOLEAN RtlEqualUnicodeString(_In_ PCUNICODE_STRING String1, _In_ PCUNICODE_STRING String2,
                                       _In_ BOOLEAN CaseInSensitive);
// Returns the number of leading bytes that match, not an ordering. Equal blocks give Length, and 0
// means that the first byte already differs, the reverse of memcmp's convention.
NTSYSAPI SIZE_T RtlCompareMemory(_In_ const VOID* Source1, _In_ const VOID* Source2, _In_ SIZE_T Length);
// Marked as not returning, so the list routines below need no other way out after a failed check.
NTSYSAPI DECLSPEC_NORETURN VOID RtlFailFast(_In_ ULONG Code);
NTSYSAPI DECLSPEC_NORETURN VOID RtlAssert(_In_ PVOID VoidFailedAssertion, _In_ PVOID VoidFileName,
                                          _In_ ULONG LineNumber, _In_opt_ PSTR MutableMessage);

//
// Bug checks and debug output (DbgPrint output goes to the platform trace as component "debug").
//
NTKERNELAPI DECLSPEC_NORETURN VOID KeBugCheckEx(_In_ ULONG BugCheckCode, _In_ ULONG_PTR BugCheckParameter1,
                                                _In_ ULONG_PTR BugCheckParameter2,
                                                _In_ ULONG_PTR BugCheckParameter3,
                                                _In_ ULONG_PTR BugCheckParameter4);
NTKERNELAPI DECLSPEC_NORETURN VOID KeBugCheck(_In_ ULONG BugCheckCode);
NTSYSAPI ULONG DbgPrint(_In_z_ _Printf_format_string_ PCSTR Format, ...);
NTSYSAPI ULONG DbgPrintEx(_In_ ULONG ComponentId, _In_ ULONG Level,
                          _In_z_ _Printf_format_string_ PCSTR Format, ...);

}  // extern "C"

//
// Memory helpers.
//
#define RtlZeroMemory(Destination, Length) memset((Destination), 0, (Length))
// The length comes before the fill value, the other way round from memset; swapped arguments would
// still compile.
#define RtlFillMemory(Destination, Length, Fill) memset((Destination), (Fill), (Length))
// The two ranges must not overlap; use RtlMoveMemory when they may.
#define RtlCopyMemory(Destination, Source, Length) memcpy((Destination), (Source), (Length))
#define RtlMoveMemory(Destination, Source, Length) memmove((Destination), (Source), (Length))
// Nonzero means equal, the opposite sense of memcmp.
#define RtlEqualMemory(Destination, Source, Length) (!memcmp((Destination), (Source), (Length)))
#define RtlSecureZeroMemory(Destination, Length) memset((Destination), 0, (Length))

inline PVOID ExAllocatePoolZero(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    PVOID p = ExAllocatePoolWithTag(PoolType, NumberOfBytes, Tag);
    // A failed allocation is passed on as NULL and must not reach memset, so callers still have to
    // check the result.
    if (p != NULL) {
        RtlZeroMemory(p, NumberOfBytes);
    }
    return p;
}

//
// Interlocked operations (sequentially consistent). The plain forms return the new value for
// Increment, Decrement and Add, the original value for the others.
//
FORCEINLINE LONG InterlockedIncrement(LONG volatile* Addend) {
    // Overflow wraps without undefined behaviour: MAXLONG becomes MINLONG.
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
// Because the new value is returned, exactly one caller sees a reference count reach 0, and that
// caller can do the clean-up. Reading the count again afterwards would lose this guarantee.
FORCEINLINE LONG InterlockedDecrement(LONG volatile* Addend) {
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand) {
    // On failure the built-in writes the value it found into Comparand; on success Comparand
    // already equals it. Returning Comparand therefore gives the original value in both cases:
    // with 5 stored, (7, 5) stores 7 and returns 5; with 6 stored it leaves 6 and returns 6. The
    // false asks for the strong form, since a spurious failure would return a value that looks
    // like success.
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}
FORCEINLINE LONG InterlockedAdd(LONG volatile* Addend, LONG Value) {
    return __atomic_add_fetch(Addend, Value, __ATOMIC_SEQ_CST);
}
// Returns the value before the addition, where InterlockedAdd returns the sum: adding 5 to 10
// gives 10 here and 15 there.
FORCEINLINE LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
// The original value shows whether this call set the bit: if the bit is clear in the result, the
// caller was the first.
FORCEINLINE LONG InterlockedOr(LONG volatile* Destination, LONG Value) {
    return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
// To clear bits pass the complement of the mask; the result still shows which were set before.
FORCEINLINE LONG InterlockedAnd(LONG volatile* Destination, LONG Value) {
    return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedXor(LONG volatile* Destination, LONG Value) {
    return __atomic_fetch_xor(Destination, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedIncrement64(LONG64 volatile* Addend) {
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedDecrement64(LONG64 volatile* Addend) {
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedExchange64(LONG64 volatile* Target, LONG64 Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedCompareExchange64(LONG64 volatile* Destination, LONG64 Exchange,
                                                LONG64 Comparand) {
    // As in the 32-bit form, a caller knows that it won by comparing the result with the comparand
    // it passed.
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}
FORCEINLINE LONG64 InterlockedAdd64(LONG64 volatile* Addend, LONG64 Value) {
    return __atomic_add_fetch(Addend, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedExchangeAdd64(LONG64 volatile* Addend, LONG64 Value) {
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedOr64(LONG64 volatile* Destination, LONG64 Value) {
    return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG64 InterlockedAnd64(LONG64 volatile* Destination, LONG64 Value) {
    return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
// Suits publishing an object once: exchange it against NULL, and if the result is not NULL another
// thread was first, so drop the new object and use the one returned.
FORCEINLINE PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange,
                                                    PVOID Comparand) {
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}
// Atomic, so no increment is lost, but it orders no other access. That is enough for statistics,
// not for a counter that announces data.
FORCEINLINE LONG64 InterlockedIncrementNoFence64(LONG64 volatile* Addend) {
    return __atomic_add_fetch(Addend, 1, __ATOMIC_RELAXED);
}
// Full memory fence.
FORCEINLINE VOID KeMemoryBarrier(VOID) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
// A barrier for the compiler only: no access moves across it, no fence is emitted.
FORCEINLINE VOID KeMemoryBarrierWithoutFence(VOID) {
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

//
// Single loads and stores of shared words: Acquire loads and Release stores order the accesses
// around them; NoFence forms are atomic but order nothing.
//
FORCEINLINE UCHAR ReadUCharAcquire(UCHAR const volatile* Source) {
    return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}
// Pairs with ReadUCharAcquire. Write the data first, then the flag with this; a reader that sees
// the flag through the acquire load also sees the data.
FORCEINLINE VOID WriteUCharRelease(UCHAR volatile* Destination, UCHAR Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);
}
FORCEINLINE LONG ReadAcquire(LONG const volatile* Source) {
    return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}
FORCEINLINE VOID WriteRelease(LONG volatile* Destination, LONG Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);
}
FORCEINLINE ULONG ReadULongAcquire(ULONG const volatile* Source) {
    return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}
FORCEINLINE VOID WriteULongRelease(ULONG volatile* Destination, ULONG Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);
}
// The load is whole and is not optimised away, but data written before the word may still look old
// to this reader. Use the acquire form when the value guards something else.
FORCEINLINE ULONG ReadULongNoFence(ULONG const volatile* Source) {
    return __atomic_load_n(Source, __ATOMIC_RELAXED);
}
FORCEINLINE VOID WriteULongNoFence(ULONG volatile* Destination, ULONG Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}
FORCEINLINE ULONG64 ReadULong64Acquire(ULONG64 const volatile* Source) {
    return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}
FORCEINLINE VOID WriteULong64Release(ULONG64 volatile* Destination, ULONG64 Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);
}
FORCEINLINE ULONG64 ReadULong64NoFence(ULONG64 const volatile* Source) {
    return __atomic_load_n(Source, __ATOMIC_RELAXED);
}
FORCEINLINE VOID WriteULong64NoFence(ULONG64 volatile* Destination, ULONG64 Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}
// Load a published pointer through this before following it, paired with WritePointerRelease, so
// that the contents written before publication are visible.
FORCEINLINE PVOID ReadPointerAcquire(PVOID const volatile* Source) {
    return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}
FORCEINLINE VOID WritePointerRelease(PVOID volatile* Destination, PVOID Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);
}

//
// Doubly linked lists. The insert and remove forms check the neighbouring links first and fail fast
// (KERNEL_SECURITY_CHECK_FAILURE) on a corrupted list, as the Windows list routines do.
//
FORCEINLINE VOID InitializeListHead(_Out_ PLIST_ENTRY ListHead) {
    ListHead->Flink = ListHead->Blink = ListHead;
}

// A single unlocked look at Flink. Without the list's lock the answer may be out of date before
// the caller acts on it.
FORCEINLINE BOOLEAN IsListEmpty(_In_ const LIST_ENTRY* ListHead) {
    return (BOOLEAN)(ListHead->Flink == ListHead);
}

// Returns TRUE when the list is empty after the removal, not on success. The lists do no locking
// of their own, so callers have to serialise access.
FORCEINLINE BOOLEAN RemoveEntryList(_In_ PLIST_ENTRY Entry) {
    PLIST_ENTRY Flink = Entry->Flink;
    PLIST_ENTRY Blink = Entry->Blink;
    // Also catches most double removals, since the entry keeps its old links: after A is taken out
    // of head, A, B, B's Blink is the head, so a second removal of A stops here.
    if (Flink->Blink != Entry || Blink->Flink != Entry) {
        RtlFailFast(FAST_FAIL_CORRUPT_LIST_ENTRY);
    }
    Blink->Flink = Flink;
    Flink->Blink = Blink;
    // With one entry both neighbours are the head, so equal links mean nothing else is left.
    return (BOOLEAN)(Flink == Blink);
}

// Takes the oldest entry when InsertTailList fills the list. On an empty list every check passes
// and the head itself comes back, not NULL, so test IsListEmpty first; CONTAINING_RECORD on the
// head would give a bogus record.
FORCEINLINE PLIST_ENTRY RemoveHeadList(_Inout_ PLIST_ENTRY ListHead) {
    PLIST_ENTRY Entry = ListHead->Flink;
    PLIST_ENTRY Flink = Entry->Flink;
    if (Entry->Blink != ListHead || Flink->Blink != Entry) {
        RtlFailFast(FAST_FAIL_CORRUPT_LIST_ENTRY);
    }
    ListHead->Flink = Flink;
    Flink->Blink = ListHead;
    return Entry;
}

// As with RemoveHeadList, an empty list returns its own head.
FORCEINLINE PLIST_ENTRY RemoveTailList(_Inout_ PLIST_ENTRY ListHead) {
    PLIST_ENTRY Entry = ListHead->Blink;
    PLIST_ENTRY Blink = Entry->Blink;
    if (Entry->Flink != ListHead || Blink->Flink != Entry) {
        RtlFailFast(FAST_FAIL_CORRUPT_LIST_ENTRY);
    }
    ListHead->Blink = Blink;
    Blink->Flink = ListHead;
    return Entry;
}

FORCEINLINE VOID InsertTailList(_Inout_ PLIST_ENTRY ListHead, _Out_ PLIST_ENTRY Entry) {
    PLIST_ENTRY Blink = ListHead->Blink;
    // The head must have been initialised: in zero-filled memory Blink is NULL and this check
    // would follow it.
    if (Blink->Flink != ListHead) {
        RtlFailFast(FAST_FAIL_CORRUPT_LIST_ENTRY);
    }
    // The entry's old links are overwritten unchecked, so inserting an entry that is still on a
    // list corrupts that list.
    Entry->Flink = ListHead;
    Entry->Blink = Blink;
    Blink->Flink = Entry;
    ListHead->Blink = Entry;
}

// Puts the newest entry first, so together with RemoveHeadList the list works as a stack.
FORCEINLINE VOID InsertHeadList(_Inout_ PLIST_ENTRY ListHead, _Out_ PLIST_ENTRY Entry) {
    PLIST_ENTRY Flink = ListHead->Flink;
    if (Flink->Blink != ListHead) {
        RtlFailFast(FAST_FAIL_CORRUPT_LIST_ENTRY);
    }
    Entry->Flink = Flink;
    Entry->Blink = ListHead;
    Flink->Blink = Entry;
    ListHead->Flink = Entry;
}

// Neither atomic nor checked: two unsynchronised pushes can read the same Next and lose an entry.
FORCEINLINE VOID PushEntryList(_Inout_ PSINGLE_LIST_ENTRY ListHead, _Inout_ PSINGLE_LIST_ENTRY Entry) {
    Entry->Next = ListHead->Next;
    ListHead->Next = Entry;
}

// Returns the entry pushed last, or NULL when the list is empty. The entry keeps its old Next, so
// do not follow it after the pop.
FORCEINLINE PSINGLE_LIST_ENTRY PopEntryList(_Inout_ PSINGLE_LIST_ENTRY ListHead) {
    PSINGLE_LIST_ENTRY FirstEntry = ListHead->Next;
    if (FirstEntry != NULL) {
        ListHead->Next = FirstEntry->Next;
    }
    return FirstEntry;
}

//
// Assertions and debug output: active in debug builds (DBG), as in Windows.
//
#if DBG
#define ASSERT(exp) ((!(exp)) ? (RtlAssert((PVOID) #exp, (PVOID)__FILE__, __LINE__, NULL), FALSE) : TRUE)
// RtlAssert does not return; the FALSE after the comma only gives both branches a value, so the
// macro can be used inside an expression in debug builds.
#define ASSERTMSG(msg, exp) \
    ((!(exp)) ? (RtlAssert((PVOID) #exp, (PVOID)__FILE__, __LINE__, (PSTR)(msg)), FALSE) : TRUE)
#define NT_ASSERT(exp) ASSERT(exp)
#define NT_ASSERTMSG(msg, exp) ASSERTMSG(msg, exp)
// The whole argument list is one macro argument, so calls need double parentheses:
// KdPrint(("n=%u\n", n)) becomes DbgPrint ("n=%u\n", n).
#define KdPrint(args) DbgPrint args
#define KdPrintEx(args) DbgPrintEx args
#else
// The condition is not evaluated when DBG is 0, so it must have no side effects. The result is
// void here, so portable code uses ASSERT only as a statement.
#define ASSERT(exp) ((void)0)
#define ASSERTMSG(msg, exp) ((void)0)
#define NT_ASSERT(exp) ((void)0)
#define NT_ASSERTMSG(msg, exp) ((void)0)
#define KdPrint(args) ((void)0)
#define KdPrintEx(args) ((void)0)
#endif

// Code that Windows would page out must run at or below APC_LEVEL; the check is always on here.
namespace km {
NTKERNELAPI void RequireIrqlAtMost(KIRQL level, const char* call);
}
// Put it at the start of a function: __func__ expands there and passes that function's name. A
// caller holding a spin lock is at DISPATCH_LEVEL and fails the check, even if no page would have
// been missing.
#define PAGED_CODE() km::RequireIrqlAtMost(APC_LEVEL, __func__)
// Performs no IRQL check, unlike PAGED_CODE.
#define PAGED_CODE_LOCKED() ((void)0)
