// The Kernel-Mode Driver Framework as the drivers of this machine see it: opaque object handles with
// typed contexts and parent/child lifetime, the driver object, memory and string objects, spin and wait
// locks, timers, work items and registry keys (this file), devices with their PnP and power callbacks,
// child devices and power policy (wdfdevice.h), queues, requests and I/O targets (wdfio.h), interrupts
// and resource lists (wdfinterrupt.h). The WDM-level records the framework hands out (resource
// descriptors, bus interfaces, PoFx) are in wdfwdm.h.
//
// Every callback role has its typedef, so a driver writes `EVT_WDF_DRIVER_DEVICE_ADD MyEvtDeviceAdd;`
// and a wrong signature does not compile. Calls that Windows allows only at PASSIVE_LEVEL check the
// caller's IRQL and stop the process with a bug check naming the call.
#pragma once

#include <ntddk.h>

#include "wdfwdm.h"

//
// Object handles. Every handle converts to WDFOBJECT; a handle is an opaque pointer.
//
typedef PVOID WDFOBJECT;
typedef WDFOBJECT* PWDFOBJECT;

#define WDF_DECLARE_HANDLE(_name) typedef struct _name##__* _name
WDF_DECLARE_HANDLE(WDFDRIVER);
WDF_DECLARE_HANDLE(WDFDEVICE);
WDF_DECLARE_HANDLE(WDFQUEUE);
WDF_DECLARE_HANDLE(WDFREQUEST);
WDF_DECLARE_HANDLE(WDFIOTARGET);
WDF_DECLARE_HANDLE(WDFMEMORY);
WDF_DECLARE_HANDLE(WDFSTRING);
WDF_DECLARE_HANDLE(WDFSPINLOCK);
WDF_DECLARE_HANDLE(WDFWAITLOCK);
WDF_DECLARE_HANDLE(WDFTIMER);
WDF_DECLARE_HANDLE(WDFWORKITEM);
WDF_DECLARE_HANDLE(WDFKEY);
WDF_DECLARE_HANDLE(WDFINTERRUPT);
WDF_DECLARE_HANDLE(WDFCMRESLIST);
WDF_DECLARE_HANDLE(WDFFILEOBJECT);
WDF_DECLARE_HANDLE(WDFDPC);

typedef WDFDEVICE* PWDFDEVICE;
typedef WDFQUEUE* PWDFQUEUE;
typedef WDFREQUEST* PWDFREQUEST;
typedef WDFMEMORY* PWDFMEMORY;

#define WDF_NO_HANDLE NULL
#define WDF_NO_OBJECT_ATTRIBUTES NULL
#define WDF_NO_CONTEXT NULL
#define WDF_NO_EVENT_CALLBACK NULL
#define WDF_NO_SEND_OPTIONS NULL

typedef enum _WDF_TRI_STATE {
    WdfFalse = FALSE,
    WdfTrue = TRUE,
    WdfUseDefault = 2,
} WDF_TRI_STATE,
    *PWDF_TRI_STATE;

// Time-outs for framework calls, in 100-nanosecond units; negative values are relative.
#define WDF_TIMEOUT_TO_SEC ((LONGLONG)1 * 10 * 1000 * 1000)
#define WDF_TIMEOUT_TO_MS ((LONGLONG)1 * 10 * 1000)
#define WDF_TIMEOUT_TO_US ((LONGLONG)1 * 10)
#define WDF_REL_TIMEOUT_IN_SEC(Time) ((LONGLONG)(Time) * -WDF_TIMEOUT_TO_SEC)
#define WDF_ABS_TIMEOUT_IN_SEC(Time) ((LONGLONG)(Time)*WDF_TIMEOUT_TO_SEC)
#define WDF_REL_TIMEOUT_IN_MS(Time) ((LONGLONG)(Time) * -WDF_TIMEOUT_TO_MS)
#define WDF_ABS_TIMEOUT_IN_MS(Time) ((LONGLONG)(Time)*WDF_TIMEOUT_TO_MS)
#define WDF_REL_TIMEOUT_IN_US(Time) ((LONGLONG)(Time) * -WDF_TIMEOUT_TO_US)
#define WDF_ABS_TIMEOUT_IN_US(Time) ((LONGLONG)(Time)*WDF_TIMEOUT_TO_US)

// Framework-specific status codes.
#ifndef STATUS_WDF_PAUSED
#define STATUS_WDF_PAUSED ((NTSTATUS)0xC0200203L)
#endif
#ifndef STATUS_WDF_BUSY
#define STATUS_WDF_BUSY ((NTSTATUS)0xC0200204L)
#endif
#ifndef STATUS_WDF_INTERNAL_ERROR
#define STATUS_WDF_INTERNAL_ERROR ((NTSTATUS)0xC0200201L)
#endif

//
// Object attributes and typed contexts.
//
typedef enum _WDF_EXECUTION_LEVEL {
    WdfExecutionLevelInvalid = 0,
    WdfExecutionLevelInheritFromParent,
    WdfExecutionLevelPassive,
    WdfExecutionLevelDispatch,
} WDF_EXECUTION_LEVEL;

typedef enum _WDF_SYNCHRONIZATION_SCOPE {
    WdfSynchronizationScopeInvalid = 0,
    WdfSynchronizationScopeInheritFromParent,
    WdfSynchronizationScopeDevice,
    WdfSynchronizationScopeQueue,
    WdfSynchronizationScopeNone,
} WDF_SYNCHRONIZATION_SCOPE;

typedef VOID EVT_WDF_OBJECT_CONTEXT_CLEANUP(_In_ WDFOBJECT Object);
typedef EVT_WDF_OBJECT_CONTEXT_CLEANUP* PFN_WDF_OBJECT_CONTEXT_CLEANUP;
typedef VOID EVT_WDF_OBJECT_CONTEXT_DESTROY(_In_ WDFOBJECT Object);
typedef EVT_WDF_OBJECT_CONTEXT_DESTROY* PFN_WDF_OBJECT_CONTEXT_DESTROY;

typedef struct _WDF_OBJECT_CONTEXT_TYPE_INFO WDF_OBJECT_CONTEXT_TYPE_INFO, *PWDF_OBJECT_CONTEXT_TYPE_INFO;
typedef const WDF_OBJECT_CONTEXT_TYPE_INFO* PCWDF_OBJECT_CONTEXT_TYPE_INFO;
typedef PCWDF_OBJECT_CONTEXT_TYPE_INFO (*PFN_GET_UNIQUE_CONTEXT_TYPE)(VOID);

struct _WDF_OBJECT_CONTEXT_TYPE_INFO {
    ULONG Size;
    PCHAR ContextName;
    size_t ContextSize;
    PCWDF_OBJECT_CONTEXT_TYPE_INFO UniqueType;
    PFN_GET_UNIQUE_CONTEXT_TYPE EvtDriverGetUniqueContextType;
};

typedef struct _WDF_OBJECT_ATTRIBUTES {
    ULONG Size;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP EvtCleanupCallback;
    PFN_WDF_OBJECT_CONTEXT_DESTROY EvtDestroyCallback;
    WDF_EXECUTION_LEVEL ExecutionLevel;
    WDF_SYNCHRONIZATION_SCOPE SynchronizationScope;
    WDFOBJECT ParentObject;
    size_t ContextSizeOverride;
    PCWDF_OBJECT_CONTEXT_TYPE_INFO ContextTypeInfo;
} WDF_OBJECT_ATTRIBUTES, *PWDF_OBJECT_ATTRIBUTES;

#ifdef __cplusplus
static_assert(sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO) == 40, "WDF_OBJECT_CONTEXT_TYPE_INFO is 40 bytes on x64");
static_assert(sizeof(WDF_OBJECT_ATTRIBUTES) == 56, "WDF_OBJECT_ATTRIBUTES is 56 bytes on x64");
#endif

#define WDF_TYPE_NAME_TO_TYPE_INFO(_contexttype) _WDF_##_contexttype##_TYPE_INFO
#define WDF_GET_CONTEXT_TYPE_INFO(_contexttype) (&WDF_TYPE_NAME_TO_TYPE_INFO(_contexttype))

// Declares the context type's descriptor and a typed accessor `_castingfunction(WDFOBJECT)` that
// returns the object's context of this type (NULL when the object has none).
#define WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(_contexttype, _castingfunction)                 \
    inline const WDF_OBJECT_CONTEXT_TYPE_INFO WDF_TYPE_NAME_TO_TYPE_INFO(_contexttype) = { \
        sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO), (PCHAR) #_contexttype, sizeof(_contexttype), \
        &WDF_TYPE_NAME_TO_TYPE_INFO(_contexttype), NULL};                                  \
    inline _contexttype* _castingfunction(WDFOBJECT Handle) {                              \
        return (_contexttype*)WdfObjectGetTypedContextWorker(                              \
            Handle, WDF_GET_CONTEXT_TYPE_INFO(_contexttype)->UniqueType);                  \
    }

#define WDF_DECLARE_CONTEXT_TYPE(_contexttype) \
    WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(_contexttype, WdfObjectGet_##_contexttype)

#define WdfObjectGetTypedContext(handle, type) \
    ((type*)WdfObjectGetTypedContextWorker((WDFOBJECT)(handle), WDF_GET_CONTEXT_TYPE_INFO(type)->UniqueType))

FORCEINLINE VOID WDF_OBJECT_ATTRIBUTES_INIT(_Out_ PWDF_OBJECT_ATTRIBUTES Attributes) {
    RtlZeroMemory(Attributes, sizeof(WDF_OBJECT_ATTRIBUTES));
    Attributes->Size = sizeof(WDF_OBJECT_ATTRIBUTES);
    Attributes->ExecutionLevel = WdfExecutionLevelInheritFromParent;
    Attributes->SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
}

#define WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(_attributes, _contexttype) \
    (_attributes)->ContextTypeInfo = WDF_GET_CONTEXT_TYPE_INFO(_contexttype)->UniqueType

#define WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(_attributes, _contexttype) \
    WDF_OBJECT_ATTRIBUTES_INIT(_attributes);                               \
    WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(_attributes, _contexttype)

#ifdef __cplusplus
extern "C" {
#endif

// The context of the given type, or NULL when the object carries none of that type.
NTKERNELAPI PVOID NTAPI WdfObjectGetTypedContextWorker(_In_ WDFOBJECT Handle,
                                                       _In_ PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo);
// Adds another typed context (zero-filled) to an existing object. STATUS_OBJECT_NAME_EXISTS when the
// object already has one of that type (its address is returned all the same).
NTKERNELAPI NTSTATUS NTAPI WdfObjectAllocateContext(_In_ WDFOBJECT Handle,
                                                    _In_ PWDF_OBJECT_ATTRIBUTES ContextAttributes,
                                                    _Outptr_opt_ PVOID* Context);
// The object that owns a context (the inverse of the accessor).
NTKERNELAPI WDFOBJECT NTAPI WdfObjectContextGetObject(_In_ PVOID ContextPointer);
// Deletes an object and its children: children first, each object's EvtCleanupCallback, then its
// EvtDestroyCallback once the last reference is gone. Up to DISPATCH_LEVEL.
NTKERNELAPI VOID NTAPI WdfObjectDelete(_In_ WDFOBJECT Object);
NTKERNELAPI VOID NTAPI WdfObjectReferenceActual(_In_ WDFOBJECT Handle, _In_opt_ PVOID Tag, _In_ LONG Line,
                                                _In_z_ PCHAR File);
NTKERNELAPI VOID NTAPI WdfObjectDereferenceActual(_In_ WDFOBJECT Handle, _In_opt_ PVOID Tag, _In_ LONG Line,
                                                  _In_z_ PCHAR File);

#ifdef __cplusplus
}
#endif

#define WdfObjectReference(Handle) WdfObjectReferenceActual(Handle, NULL, __LINE__, (PCHAR)__FILE__)
#define WdfObjectReferenceWithTag(Handle, Tag) \
    WdfObjectReferenceActual(Handle, Tag, __LINE__, (PCHAR)__FILE__)
#define WdfObjectDereference(Handle) WdfObjectDereferenceActual(Handle, NULL, __LINE__, (PCHAR)__FILE__)
#define WdfObjectDereferenceWithTag(Handle, Tag) \
    WdfObjectDereferenceActual(Handle, Tag, __LINE__, (PCHAR)__FILE__)

//
// Driver object.
//
typedef struct WDFDEVICE_INIT WDFDEVICE_INIT, *PWDFDEVICE_INIT;

typedef NTSTATUS EVT_WDF_DRIVER_DEVICE_ADD(_In_ WDFDRIVER Driver, _Inout_ PWDFDEVICE_INIT DeviceInit);
typedef EVT_WDF_DRIVER_DEVICE_ADD* PFN_WDF_DRIVER_DEVICE_ADD;
typedef VOID EVT_WDF_DRIVER_UNLOAD(_In_ WDFDRIVER Driver);
typedef EVT_WDF_DRIVER_UNLOAD* PFN_WDF_DRIVER_UNLOAD;

typedef enum _WDF_DRIVER_INIT_FLAGS {
    WdfDriverInitNonPnpDriver = 0x00000001,
    WdfDriverInitNoDispatchOverride = 0x00000002,
    WdfVerifyOn = 0x00000004,
    WdfVerifierOn = 0x00000008,
    WdfDriverInitCompanion = 0x00000010,
} WDF_DRIVER_INIT_FLAGS;

typedef struct _WDF_DRIVER_CONFIG {
    ULONG Size;
    PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
    PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
    ULONG DriverInitFlags;
    ULONG DriverPoolTag;
} WDF_DRIVER_CONFIG, *PWDF_DRIVER_CONFIG;

#ifdef __cplusplus
static_assert(sizeof(WDF_DRIVER_CONFIG) == 32, "WDF_DRIVER_CONFIG is 32 bytes on x64");
#endif

FORCEINLINE VOID WDF_DRIVER_CONFIG_INIT(_Out_ PWDF_DRIVER_CONFIG Config,
                                        _In_opt_ PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd) {
    RtlZeroMemory(Config, sizeof(WDF_DRIVER_CONFIG));
    Config->Size = sizeof(WDF_DRIVER_CONFIG);
    Config->EvtDriverDeviceAdd = EvtDriverDeviceAdd;
}

#ifdef __cplusplus
extern "C" {
#endif

// Creates the framework driver object for a driver object; once per DriverEntry. PASSIVE_LEVEL.
NTKERNELAPI NTSTATUS NTAPI WdfDriverCreate(_In_ PDRIVER_OBJECT DriverObject,
                                           _In_ PCUNICODE_STRING RegistryPath,
                                           _In_opt_ PWDF_OBJECT_ATTRIBUTES DriverAttributes,
                                           _In_ PWDF_DRIVER_CONFIG DriverConfig, _Out_opt_ WDFDRIVER* Driver);
// The framework driver object of the calling driver (the one whose callback or DriverEntry runs).
NTKERNELAPI WDFDRIVER NTAPI WdfGetDriver(VOID);
NTKERNELAPI PDRIVER_OBJECT NTAPI WdfDriverWdmGetDriverObject(_In_ WDFDRIVER Driver);
NTKERNELAPI PWSTR NTAPI WdfDriverGetRegistryPath(_In_ WDFDRIVER Driver);

#ifdef __cplusplus
}
#endif

//
// Memory and string objects.
//
#ifdef __cplusplus
extern "C" {
#endif

// A buffer of BufferSize bytes from pool (not zeroed), freed with the object. PoolTag 0 takes the
// driver's pool tag. Up to DISPATCH_LEVEL for non-paged pool.
NTKERNELAPI NTSTATUS NTAPI WdfMemoryCreate(_In_opt_ PWDF_OBJECT_ATTRIBUTES Attributes,
                                           _In_ POOL_TYPE PoolType, _In_opt_ ULONG PoolTag,
                                           _In_ size_t BufferSize, _Out_ WDFMEMORY* Memory,
                                           _Outptr_opt_ PVOID* Buffer);
// A memory object over a caller-owned buffer; the buffer is not freed with the object.
NTKERNELAPI NTSTATUS NTAPI WdfMemoryCreatePreallocated(_In_opt_ PWDF_OBJECT_ATTRIBUTES Attributes,
                                                       _In_ PVOID Buffer, _In_ size_t BufferSize,
                                                       _Out_ WDFMEMORY* Memory);
NTKERNELAPI PVOID NTAPI WdfMemoryGetBuffer(_In_ WDFMEMORY Memory, _Out_opt_ size_t* BufferSize);
NTKERNELAPI NTSTATUS NTAPI WdfMemoryCopyToBuffer(_In_ WDFMEMORY SourceMemory, _In_ size_t SourceOffset,
                                                 _Out_ PVOID Buffer, _In_ size_t NumBytesToCopyTo);
NTKERNELAPI NTSTATUS NTAPI WdfMemoryCopyFromBuffer(_In_ WDFMEMORY DestinationMemory,
                                                   _In_ size_t DestinationOffset, _In_ PVOID Buffer,
                                                   _In_ size_t NumBytesToCopyFrom);

// A counted UTF-16 string object, optionally initialised from UnicodeString. PASSIVE_LEVEL.
NTKERNELAPI NTSTATUS NTAPI WdfStringCreate(_In_opt_ PCUNICODE_STRING UnicodeString,
                                           _In_opt_ PWDF_OBJECT_ATTRIBUTES StringAttributes,
                                           _Out_ WDFSTRING* String);
// Points UnicodeString at the object's text, valid until the object changes or is deleted.
NTKERNELAPI VOID NTAPI WdfStringGetUnicodeString(_In_ WDFSTRING String, _Out_ PUNICODE_STRING UnicodeString);

#ifdef __cplusplus
}
#endif

//
// Spin locks and wait locks.
//
#ifdef __cplusplus
extern "C" {
#endif

NTKERNELAPI NTSTATUS NTAPI WdfSpinLockCreate(_In_opt_ PWDF_OBJECT_ATTRIBUTES SpinLockAttributes,
                                             _Out_ WDFSPINLOCK* SpinLock);
// Raises to DISPATCH_LEVEL and takes the lock; the previous IRQL is kept in the lock.
NTKERNELAPI VOID NTAPI WdfSpinLockAcquire(_In_ WDFSPINLOCK SpinLock);
NTKERNELAPI VOID NTAPI WdfSpinLockRelease(_In_ WDFSPINLOCK SpinLock);

NTKERNELAPI NTSTATUS NTAPI WdfWaitLockCreate(_In_opt_ PWDF_OBJECT_ATTRIBUTES LockAttributes,
                                             _Out_ WDFWAITLOCK* Lock);
// Takes the lock, waiting at most *Timeout (100-ns units, negative relative; NULL waits without limit).
// STATUS_SUCCESS or STATUS_TIMEOUT. PASSIVE_LEVEL, or up to DISPATCH_LEVEL with a zero time-out.
NTKERNELAPI NTSTATUS NTAPI WdfWaitLockAcquire(_In_ WDFWAITLOCK Lock, _In_opt_ PLONGLONG Timeout);
NTKERNELAPI VOID NTAPI WdfWaitLockRelease(_In_ WDFWAITLOCK Lock);

#ifdef __cplusplus
}
#endif

//
// Timers.
//
typedef VOID EVT_WDF_TIMER(_In_ WDFTIMER Timer);
typedef EVT_WDF_TIMER* PFN_WDF_TIMER;

typedef struct _WDF_TIMER_CONFIG {
    ULONG Size;
    PFN_WDF_TIMER EvtTimerFunc;
    ULONG Period;  // milliseconds; 0 is a one-shot timer
    BOOLEAN AutomaticSerialization;
    ULONG TolerableDelay;
    BOOLEAN UseHighResolutionTimer;
} WDF_TIMER_CONFIG, *PWDF_TIMER_CONFIG;

#ifdef __cplusplus
static_assert(sizeof(WDF_TIMER_CONFIG) == 32, "WDF_TIMER_CONFIG is 32 bytes on x64");
#endif

FORCEINLINE VOID WDF_TIMER_CONFIG_INIT(_Out_ PWDF_TIMER_CONFIG Config, _In_ PFN_WDF_TIMER EvtTimerFunc) {
    RtlZeroMemory(Config, sizeof(WDF_TIMER_CONFIG));
    Config->Size = sizeof(WDF_TIMER_CONFIG);
    Config->EvtTimerFunc = EvtTimerFunc;
    Config->AutomaticSerialization = TRUE;
}

FORCEINLINE VOID WDF_TIMER_CONFIG_INIT_PERIODIC(_Out_ PWDF_TIMER_CONFIG Config,
                                                _In_ PFN_WDF_TIMER EvtTimerFunc, _In_ LONG Period) {
    RtlZeroMemory(Config, sizeof(WDF_TIMER_CONFIG));
    Config->Size = sizeof(WDF_TIMER_CONFIG);
    Config->EvtTimerFunc = EvtTimerFunc;
    Config->Period = (ULONG)Period;
    Config->AutomaticSerialization = TRUE;
}

#ifdef __cplusplus
extern "C" {
#endif

// A timer whose callback runs at DISPATCH_LEVEL on the DPC thread (PASSIVE_LEVEL on a framework worker
// thread when the attributes ask for passive execution). The parent (a device, queue or another object
// with a device ancestor) is required. With AutomaticSerialization the callback holds the parent's
// synchronization lock.
NTKERNELAPI NTSTATUS NTAPI WdfTimerCreate(_In_ PWDF_TIMER_CONFIG Config,
                                          _In_ PWDF_OBJECT_ATTRIBUTES Attributes, _Out_ WDFTIMER* Timer);
// DueTime in 100-ns units, negative relative, positive absolute system time. TRUE when the timer was
// already queued (it is re-armed with the new due time).
NTKERNELAPI BOOLEAN NTAPI WdfTimerStart(_In_ WDFTIMER Timer, _In_ LONGLONG DueTime);
// TRUE when the timer was queued and is now cancelled. With Wait, also waits for a running callback
// (PASSIVE_LEVEL); without, callable up to DISPATCH_LEVEL.
NTKERNELAPI BOOLEAN NTAPI WdfTimerStop(_In_ WDFTIMER Timer, _In_ BOOLEAN Wait);
NTKERNELAPI WDFOBJECT NTAPI WdfTimerGetParentObject(_In_ WDFTIMER Timer);

#ifdef __cplusplus
}
#endif

//
// Work items.
//
typedef VOID EVT_WDF_WORKITEM(_In_ WDFWORKITEM WorkItem);
typedef EVT_WDF_WORKITEM* PFN_WDF_WORKITEM;

typedef struct _WDF_WORKITEM_CONFIG {
    ULONG Size;
    PFN_WDF_WORKITEM EvtWorkItemFunc;
    BOOLEAN AutomaticSerialization;
} WDF_WORKITEM_CONFIG, *PWDF_WORKITEM_CONFIG;

#ifdef __cplusplus
static_assert(sizeof(WDF_WORKITEM_CONFIG) == 24, "WDF_WORKITEM_CONFIG is 24 bytes on x64");
#endif

FORCEINLINE VOID WDF_WORKITEM_CONFIG_INIT(_Out_ PWDF_WORKITEM_CONFIG Config,
                                          _In_ PFN_WDF_WORKITEM EvtWorkItemFunc) {
    RtlZeroMemory(Config, sizeof(WDF_WORKITEM_CONFIG));
    Config->Size = sizeof(WDF_WORKITEM_CONFIG);
    Config->EvtWorkItemFunc = EvtWorkItemFunc;
    Config->AutomaticSerialization = TRUE;
}

#ifdef __cplusplus
extern "C" {
#endif

// A work item whose callback runs at PASSIVE_LEVEL on a framework worker thread; parent required.
NTKERNELAPI NTSTATUS NTAPI WdfWorkItemCreate(_In_ PWDF_WORKITEM_CONFIG Config,
                                             _In_ PWDF_OBJECT_ATTRIBUTES Attributes,
                                             _Out_ WDFWORKITEM* WorkItem);
// Queues the work item unless it is already queued and has not started yet. Up to DISPATCH_LEVEL.
NTKERNELAPI VOID NTAPI WdfWorkItemEnqueue(_In_ WDFWORKITEM WorkItem);
// Waits until a queued or running callback has finished. PASSIVE_LEVEL.
NTKERNELAPI VOID NTAPI WdfWorkItemFlush(_In_ WDFWORKITEM WorkItem);
NTKERNELAPI WDFOBJECT NTAPI WdfWorkItemGetParentObject(_In_ WDFWORKITEM WorkItem);

#ifdef __cplusplus
}
#endif

//
// Registry keys. Keys live in the machine's one registry store; "\Registry\Machine\..." names
// HKEY_LOCAL_MACHINE.
//
#ifndef PLUGPLAY_REGKEY_DEVICE
#define PLUGPLAY_REGKEY_DEVICE 1
#define PLUGPLAY_REGKEY_DRIVER 2
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Opens the driver's Parameters key (HKLM\SYSTEM\CurrentControlSet\Services\<service>\Parameters),
// creating it when it does not exist. PASSIVE_LEVEL.
NTKERNELAPI NTSTATUS NTAPI WdfDriverOpenParametersRegistryKey(_In_ WDFDRIVER Driver,
                                                              _In_ ACCESS_MASK DesiredAccess,
                                                              _In_opt_ PWDF_OBJECT_ATTRIBUTES KeyAttributes,
                                                              _Out_ WDFKEY* Key);
// Opens KeyName below ParentKey, or the absolute "\Registry\Machine\..." name when ParentKey is NULL.
// STATUS_OBJECT_NAME_NOT_FOUND when the key does not exist. PASSIVE_LEVEL.
NTKERNELAPI NTSTATUS NTAPI WdfRegistryOpenKey(_In_opt_ WDFKEY ParentKey, _In_ PCUNICODE_STRING KeyName,
                                              _In_ ACCESS_MASK DesiredAccess,
                                              _In_opt_ PWDF_OBJECT_ATTRIBUTES KeyAttributes,
                                              _Out_ WDFKEY* Key);
NTKERNELAPI VOID NTAPI WdfRegistryClose(_In_ WDFKEY Key);
// Copies a value's data into Value. When ValueLength is shorter than the data, as much as fits is
// copied and STATUS_BUFFER_OVERFLOW is returned; *ValueLengthQueried receives the data's full length
// and *ValueType its type in either case. STATUS_OBJECT_NAME_NOT_FOUND when the value does not exist.
NTKERNELAPI NTSTATUS NTAPI WdfRegistryQueryValue(_In_ WDFKEY Key, _In_ PCUNICODE_STRING ValueName,
                                                 _In_ ULONG ValueLength, _Out_opt_ PVOID Value,
                                                 _Out_opt_ PULONG ValueLengthQueried,
                                                 _Out_opt_ PULONG ValueType);
// A REG_DWORD value; STATUS_OBJECT_TYPE_MISMATCH for a value of another type or size.
NTKERNELAPI NTSTATUS NTAPI WdfRegistryQueryULong(_In_ WDFKEY Key, _In_ PCUNICODE_STRING ValueName,
                                                 _Out_ PULONG Value);
// A REG_SZ or REG_EXPAND_SZ value into a string object (its previous text is replaced).
NTKERNELAPI NTSTATUS NTAPI WdfRegistryQueryString(_In_ WDFKEY Key, _In_ PCUNICODE_STRING ValueName,
                                                  _In_ WDFSTRING String);

#ifdef __cplusplus
}
#endif

#include "wdfdevice.h"
#include "wdfio.h"
#include "wdfinterrupt.h"
