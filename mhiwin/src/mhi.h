// Pelmark's private umbrella header: the FDO's context, the per-start configuration, the MHI device
// record with its controller, the event queues and channel slots, the trace macros, and the routines
// each file of the driver provides. Included by every source file of the driver.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include "mhi_client.h"
#include "mhi_hw.h"
#include "mhios.h"

//
// Tracing (WPP): provider MhiTraceGuid on flag bits 0 to 2.
//
#define WPP_CONTROL_GUIDS                                                                         \
    WPP_DEFINE_CONTROL_GUID(MhiTraceGuid, (b711f065, dc3b, 4d7c, 9c25, 1f3bfa4aaf66),             \
                            WPP_DEFINE_BIT(TRACE_FLAG_INIT)   /* entry, device add, PnP, power */ \
                            WPP_DEFINE_BIT(TRACE_FLAG_ENGINE) /* rings, events, states, I/O */    \
                            WPP_DEFINE_BIT(TRACE_FLAG_IO) /* IOCTLs, interface, interrupts */)
#define WPP_COMPONENT_NAME "pelmark"
#include <wpptrace.h>

//
// Identities fixed at device add.
//
#define MHI_SYMBOLIC_LINK_NAME u"\\??\\ViZurOra"
#define MHI_MAX_RANGES 6
#define MHI_MAX_MESSAGES 32

// Function fields routed by the request router (bits 2 to 13 of a control code).
#define MHI_IOCTL_FUNCTION(code) (((code) >> 2) & 0xFFF)
#define MHI_FUNCTION_BHI_FIRST 0x900
#define MHI_FUNCTION_BHI_LAST 0x9FF
#define MHI_FUNCTION_DIAG_FIRST 0xA00
#define MHI_FUNCTION_DIAG_LAST 0xA1E

typedef struct _MHI_RANGE {
    ULONG64 Start;
    ULONG Length;
    UCHAR IsMemory;  // 1 memory, 0 I/O port
    USHORT Flags;
} MHI_RANGE, *PMHI_RANGE;

// A contiguous image buffer of a boot image download.
typedef struct _MHI_BHI_IMAGE {
    ULONG64 Physical;
    PVOID Virtual;
    ULONG64 Length;
} MHI_BHI_IMAGE, *PMHI_BHI_IMAGE;

// Image buffers of downloads that timed out: the module may still read them, so they are freed only
// once it has answered a later download or the hardware is released.
#define MHI_BHI_RETAINED_IMAGES 4

// Boot host interface state kept in the FDO (worked by the boot image download).
typedef struct _MHI_BHI_STATE {
    volatile ULONG* Registers;  // register block + BHIOFF
    KEVENT Event;               // notification event, set by BhiOnInterrupt
    ULONG Vector;               // MSI vector of BHI completions (5)
    volatile UCHAR Ready;
    volatile UCHAR EventInitialized;
    MHI_BHI_IMAGE Image;  // the download in progress
    ULONG Sequence;       // sequence value of the last download (1)
    MHI_BHI_IMAGE Retained[MHI_BHI_RETAINED_IMAGES];
    // Held from a download's first register write to its IMGTXDB doorbell, and by BhiWriteRegister
    // (the M0 request's random IMGTXDB value, INTVEC at D0 entry): neither lands between an image's
    // description and its doorbell, and both are kept.
    MHI_OS_SPIN_LOCK RegisterLock;
} MHI_BHI_STATE, *PMHI_BHI_STATE;

typedef VOID (*MHI_COMPLETE_DIRECTED_POWER_DOWN_PTR)(POHANDLE Handle);

typedef struct _DEVICE_CONTEXT {
    WDFDEVICE Device;
    ULONG PowerState;  // a WDF_POWER_DEVICE_STATE value
    BUS_INTERFACE_STANDARD BusInterface;
    D3COLD_SUPPORT_INTERFACE D3ColdInterface;
    ULONG VendorId;
    ULONG DeviceId;
    ULONG DeviceIndex;
    UCHAR D0Entered;
    volatile UCHAR SurpriseRemoved;  // the function left the bus: nothing of it can reach host memory
    MHI_RANGE Ranges[MHI_MAX_RANGES];
    ULONG RangeCount;
    ULONG MessageCount;
    WDFINTERRUPT Interrupts[MHI_MAX_MESSAGES];
    PVOID RegisterBase;
    ULONG RegisterLength;
    ULONG64 DataWindowBase;
    ULONG64 DataWindowSize;
    MHI_BHI_STATE Bhi;
    PMHI_CONTROLLER Controller;
    WDFWAITLOCK ChildLock;
    WDFQUEUE DefaultQueue;
    WDFSTRING BusPdoGuid;
    WDFSTRING UdePdo;
    WDFSTRING AuxPdo;
    UCHAR PoFxRegistered;
    POHANDLE PoFxHandle;
    volatile UCHAR PoweredOnReportPending;
    volatile UCHAR DirectedPowerDownPending;
    MHI_COMPLETE_DIRECTED_POWER_DOWN_PTR CompleteDirectedPowerDown;  // NULL where the kernel lacks it
    MHI_OS_SPIN_LOCK PowerLock;  // directed power-down completion against D0 exit and removal
    UCHAR DirectedPowerEnabled;
} DEVICE_CONTEXT, *PDEVICE_CONTEXT;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DEVICE_CONTEXT, MhiGetDeviceContext)

typedef struct _INTERRUPT_CONTEXT {
    ULONG MessageNumber;
} INTERRUPT_CONTEXT, *PINTERRUPT_CONTEXT;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(INTERRUPT_CONTEXT, MhiGetInterruptContext)

// The typed context of every child device (PDO) of the bus.
typedef struct _CHILD_PDO_DEVICE_CONTEXT {
    ULONG ChildIndex;
    WDFDEVICE Parent;
    WDFQUEUE Queue;
} CHILD_PDO_DEVICE_CONTEXT, *PCHILD_PDO_DEVICE_CONTEXT;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(CHILD_PDO_DEVICE_CONTEXT, MhiGetChildContext)

//
// Per-start configuration (registry and PCI identity).
//
typedef struct _MHI_DEVICE_CONFIG {
    ULONG DeviceIndex;
    ULONG DeviceId;
    ULONG VendorId;
    ULONG MhiVersion;
    ULONG64 DataWindowBase;
    ULONG64 DataWindowSize;
    ULONG HwInERIntMod;
    ULONG64 InactivityThresholdMs;
    ULONG S0IdleExcludeD3;
    ULONG CommandTimeoutMs;
    ULONG BurstMode;
    ULONG OosWA;
} MHI_DEVICE_CONFIG, *PMHI_DEVICE_CONFIG;

#define MHI_DEFAULT_DATA_WINDOW_SIZE 0x2000000000ull
#define MHI_DEFAULT_INACTIVITY_MS 300000ull
#define MHI_DEFAULT_COMMAND_TIMEOUT_MS 60000u
#define MHI_DEFAULT_BUS_PDO_GUID u"DA07590B-4C4C-47A2-A04C-933F00E7FD54"
#define MHI_DEFAULT_UDE_PDO u"JX_UDE"
#define MHI_DEFAULT_AUX_PDO u"JX_AUX"

//
// Event queues: five software queues of 16-byte elements, one worker thread each.
//
#define MHI_EVENT_QUEUES 5
#define MHI_ALL_QUEUES 5
#define MHI_QUEUE_STATE 0
#define MHI_QUEUE_COMPLETION 1

#define MHI_RUN_STOPPED 0u
#define MHI_RUN_IDLE 1u
#define MHI_RUN_BUSY 2u
#define MHI_RUN_PAUSED 3u
#define MHI_RUN_STOP_REQUESTED 0xDEADDEADu

typedef struct _MHI_EVENT_QUEUE {
    ULONG QueueIndex;
    HANDLE ThreadHandle;
    PKTHREAD Thread;
    KEVENT WorkEvent;
    volatile ULONG RunState;
    ULONG64 Capacity;
    MHI_OS_SPIN_LOCK Lock;
    PMHI_RING_ELEMENT Start;
    ULONG64 WriteIndex;
    ULONG64 ReadIndex;
    PMHI_RING_ELEMENT Buffer;
    PMHI_CONTROLLER Controller;
    volatile UCHAR Exited;     // set by the worker as its last act
    volatile ULONG InElement;  // 1 while the worker may be handling elements
} MHI_EVENT_QUEUE, *PMHI_EVENT_QUEUE;

//
// Host copy of a context element, aligned so that the pointers several threads read can be read
// atomically. Same fields as MHI_RING_CONTEXT.
//
typedef struct _MHI_HOST_CONTEXT {
    ULONG Config;
    ULONG Type;
    ULONG Index;
    ULONG64 RingBase;
    ULONG64 RingLength;
    volatile ULONG64 ReadPointer;
    volatile ULONG64 WritePointer;
} MHI_HOST_CONTEXT, *PMHI_HOST_CONTEXT;

inline ULONG64 MhiHostRp(const MHI_HOST_CONTEXT* Context) {
    return MhiOsReadUlong64(&Context->ReadPointer);
}
inline ULONG64 MhiHostWp(const MHI_HOST_CONTEXT* Context) {
    return MhiOsReadUlong64(&Context->WritePointer);
}
inline VOID MhiHostSetRp(PMHI_HOST_CONTEXT Context, ULONG64 Value) {
    MhiOsWriteUlong64(&Context->ReadPointer, Value);
}
inline VOID MhiHostSetWp(PMHI_HOST_CONTEXT Context, ULONG64 Value) {
    MhiOsWriteUlong64(&Context->WritePointer, Value);
}

//
// Channel slots and status slots of the client interface.
//
typedef struct _MHI_CHANNEL_SLOT {
    ULONG Channel;
    PMHI_CONTROLLER Controller;
    MHI_COMPLETION_RECORD Record;
    MHI_RESET_CALLBACK ResetCallback;
    PVOID ResetContext;
    PVOID CompletionContext;
    MHI_COMPLETION_CALLBACK CompletionCallback;
} MHI_CHANNEL_SLOT, *PMHI_CHANNEL_SLOT;

// The slot's record keeps what outlives one delivery: the status after a reset and the last device
// state received. Every delivery hands the callback a record of its own built from these, so two
// workers never write one record at once.
inline ULONG MhiSlotRecordStatus(PMHI_CHANNEL_SLOT Slot) {
    return ReadULongAcquire(&Slot->Record.Status);
}
inline VOID MhiSlotSetRecordStatus(PMHI_CHANNEL_SLOT Slot, ULONG Status) {
    WriteULongRelease(&Slot->Record.Status, Status);
}
inline ULONG MhiSlotSignalValue(PMHI_CHANNEL_SLOT Slot) {
    return ReadULongAcquire(&Slot->Record.SignalValue);
}
inline VOID MhiSlotSetSignalValue(PMHI_CHANNEL_SLOT Slot, ULONG Value) {
    WriteULongRelease(&Slot->Record.SignalValue, Value);
}

typedef struct _MHI_STATUS_SLOT {
    volatile UCHAR ChildPresent;
    MHI_STATUS_CALLBACK Callback;
    PVOID Context;
} MHI_STATUS_SLOT, *PMHI_STATUS_SLOT;

typedef struct _MHI_PENDING_COMMAND {
    UCHAR Pending;
    UCHAR WaitOver;  // 1 once answered with a code other than SUCCESS or reported overdue: still
                     // pending (the channel takes no further command), no longer waited for; written
                     // under TimerLock
    ULONG Command;
    LONG64 IssuedAt;  // system time of the command, or of the module's return to M0 while awaited
} MHI_PENDING_COMMAND, *PMHI_PENDING_COMMAND;

// Command codes passed to MhiSendCommand; the reset-notify code goes on the ring as RESET_CHAN.
#define MHI_CMD_RESET_CHAN 0x10
#define MHI_CMD_STOP_CHAN 0x11
#define MHI_CMD_START_CHAN 0x12
#define MHI_CMD_RESET_NOTIFY 21

#define MHI_STATUS_CHANNEL_NOT_ALLOWED ((MHI_STATUS)9)
#define MHI_STATUS_COMMAND_PENDING ((MHI_STATUS)10)
#define MHI_STATUS_LOCK_FAILED ((MHI_STATUS)255)

#define MHI_STATUS_CANCELLED_VALUE 0xC0000120u

typedef struct _MHI_MSI_RECORD {
    ULONG MsiCount;
    PMHI_CONTROLLER Controller;
    VOID (*Handler)(struct _MHI_MSI_RECORD* Record, ULONG Vector);
} MHI_MSI_RECORD, *PMHI_MSI_RECORD;

// Control-signal channels 18 (host state out) and 19 (device state in): one 20-byte message per buffer.
#define MHI_CONTROL_SIGNAL_PREAMBLE 0x4354524Cu
#define MHI_CTRL_MSG_HOST_STATE 0x10
#define MHI_CTRL_MSG_DEVICE_STATE 0x11
#define MHI_CONTROL_SIGNAL_SLOTS 256
#define MHI_CONTROL_SIGNAL_RECEIVES 246
#define MHI_CONTROL_SIGNAL_WAIT_MS 50

#pragma pack(push, 1)
typedef struct _MHI_CONTROL_SIGNAL_MESSAGE {
    ULONG Preamble;
    UCHAR MessageId;
    UCHAR Reserved1[3];
    UCHAR TargetChannel;
    UCHAR Reserved2[3];
    ULONG PayloadSize;
    ULONG Value;
} MHI_CONTROL_SIGNAL_MESSAGE, *PMHI_CONTROL_SIGNAL_MESSAGE;
#pragma pack(pop)

static_assert(sizeof(MHI_CONTROL_SIGNAL_MESSAGE) == 20, "MHI_CONTROL_SIGNAL_MESSAGE is 20 bytes");
static_assert(offsetof(MHI_CONTROL_SIGNAL_MESSAGE, TargetChannel) == 8, "TargetChannel at 8");
static_assert(offsetof(MHI_CONTROL_SIGNAL_MESSAGE, Value) == 16, "Value at 16");

typedef struct _MHI_CONTROL_SIGNALS {
    volatile UCHAR Ready;  // both channels open and the descriptors built; never cleared
    MHI_TRANSFER_DESCRIPTOR Transmit[MHI_CONTROL_SIGNAL_SLOTS];
    MHI_TRANSFER_DESCRIPTOR Receive[MHI_CONTROL_SIGNAL_SLOTS];
    // One contiguous block inside the data window: transmit buffer i at message i, receive buffer i
    // at message 256 + i.
    PMHI_CONTROL_SIGNAL_MESSAGE Buffers;
    ULONG64 BuffersPhysical;
    // Under SignalLock, each modulo 256.
    ULONG TransmitPost;
    ULONG TransmitDone;
    ULONG ReceiveDone;
    ULONG ReceivePost;
} MHI_CONTROL_SIGNALS;

// Per-channel counters.
typedef struct _MHI_CHANNEL_STATS {
    ULONG64 Submissions;
    ULONG64 Doorbells;
    ULONG64 Success;
    ULONG64 Eob;
    ULONG64 Eot;
    ULONG64 Overflow;
    ULONG64 OtherCodes;
    ULONG64 Callbacks;
} MHI_CHANNEL_STATS;

typedef struct _MHI_STATISTICS {
    ULONG64 Reinitializations;
    ULONG64 BringUpResets;
    ULONG64 CommandsSent;
    ULONG64 TransferEventsRing0;
    ULONG64 TransferEventsRing2;
    ULONG64 TransferEventsRing1;
    ULONG64 CommandCompletions;
    ULONG64 StateChangeEvents;
    ULONG64 ExecEnvEvents;
    ULONG64 UnrecognisedEvents;
    ULONG64 M3Requests;
    ULONG64 M2Requests;
    ULONG64 M0Requests;
    ULONG64 CommandTimeouts;
    ULONG64 Recoveries;
    ULONG64 HandlerRuns[7];  // indexed by state; RESET's entry stays 0
    ULONG64 ResumeIdleCalls;
    ULONG64 StopIdleCalls;
    ULONG64 S0IdleEnabledExcludeD3;
    ULONG64 S0IdleEnabled;
    ULONG64 S0IdleDisabled;
    ULONG64 MsiInterrupts[8];
    ULONG64 DbModeCompletions;
    ULONG64 OobCompletions;
    ULONG64 EventRingDoorbells[MHI_EVENT_RINGS];
    MHI_CHANNEL_STATS Channels[MHI_MAX_CHANNELS];
} MHI_STATISTICS, *PMHI_STATISTICS;

inline VOID MhiCount(ULONG64* Counter) {
    MhiOsIncrement64(Counter);
}

// The S0-idle settings the engine asked for; applied at PASSIVE_LEVEL by a work item when the request
// came from a higher IRQL.
typedef struct _MHI_IDLE_REQUEST {
    UCHAR Pending;
    UCHAR Enable;
    UCHAR ExcludeD3Cold;
    ULONG TimeoutMs;
} MHI_IDLE_REQUEST;

struct _MHI_CONTROLLER {
    ULONG DeviceIndex;
    WDFDEVICE WdfDevice;            // NULL once the FDO is gone
    volatile ULONG M0RequestValue;  // atomic access: M0 requests race with register dumps
    ULONG ChannelCount;
    ULONG BhiVector;
    MHI_SHARED_AREA_DESCRIPTOR SharedArea;
    MHI_HOST_CONTEXT HostContexts[MHI_HOST_CONTEXTS];
    UCHAR DoorbellMode[MHI_MAX_CHANNELS];
    // 1 from the completion of a channel's START until the host resets or stops it, or the module
    // is reset: only then does the module take its doorbell. Written under the channel lock.
    volatile UCHAR ChannelStarted[MHI_MAX_CHANNELS];
    KMUTEX CommandLock;
    MHI_OS_SPIN_LOCK EventRingLocks[MHI_EVENT_RINGS];
    MHI_OS_SPIN_LOCK ChannelLocks[MHI_MAX_CHANNELS];
    MHI_OS_SPIN_LOCK IdleLock;
    MHI_PENDING_COMMAND PendingCommands[MHI_MAX_CHANNELS];
    WDFTIMER CommandTimer;
    volatile UCHAR CommandTimerArmed;
    ULONG CommandTimerCommand;
    ULONG CommandTimerChannel;
    WDFTIMER InactivityTimer;
    volatile UCHAR InactivityTimerArmed;
    MHI_OS_SPIN_LOCK TimerLock;  // guards the timer handles against the FDO's removal
    KMUTEX DeviceLock;           // held around framework calls on WdfDevice from engine threads
    WDFWORKITEM IdleWorkItem;
    MHI_IDLE_REQUEST IdleRequest;  // under IdleLock
    KMUTEX SignalLock;
    MHI_CONTROL_SIGNALS Signals;
    UCHAR ChannelOpen[MHI_MAX_CHANNELS];
    // Data completions and reset callbacks being handed to a client: counted under the channel lock
    // after the open check, so that CloseChannel can wait for those already past it (interlocked access
    // only).
    volatile LONG CompletionsInFlight[MHI_MAX_CHANNELS];
    volatile ULONG* Mmio;
    ULONG RegisterLength;
    ULONG MhiRegLenValue;
    PUCHAR ChannelDoorbells;
    PUCHAR EventDoorbells;
    PUCHAR CommandDoorbell;
    PMHI_DEVICE Owner;
    MHI_EVENT_QUEUE EventQueues[MHI_EVENT_QUEUES];
    volatile LONG MhiState;
    volatile LONG RequestedMhiState;
    // Re-initialisations in progress (interlocked access only): they pause the event queues, and let
    // them go on before they end. ReinitGeneration counts those begun.
    volatile LONG Reinitializing;
    volatile LONG ReinitGeneration;
    volatile LONG DevicePowerState;
    UCHAR IdleAllowed;  // under IdleLock
    volatile LONG ExecEnv;
    MHI_MSI_RECORD Msi;
    volatile ULONG64 BusyMask;
    UCHAR BusyBits[MHI_MAX_CHANNELS];
    MHI_CHANNEL_SLOT ChannelSlots[MHI_MAX_CHANNELS];
    MHI_STATUS_SLOT StatusSlots[2];
    PMHI_TRANSFER_DESCRIPTOR TreDescriptors[MHI_MAX_CHANNELS][MHI_RING_ELEMENTS];
    volatile UCHAR EventRingStalled[MHI_EVENT_RINGS];  // a walk stopped on a full queue
    volatile UCHAR ReadySeen;
    volatile UCHAR MmioProgrammed;
    UCHAR SecondChildEnabled;
    // PCI location for the presence check, read while the FDO exists.
    ULONG PciBus;
    ULONG PciAddress;
    UCHAR PciLocationKnown;
    UCHAR KeepSharedArea;  // set at release when the link was down: the area is never freed
    MHI_STATISTICS Statistics;
};

struct _MHI_DEVICE {
    ULONG DeviceIndex;
    ULONG DeviceId;
    ULONG VendorId;
    volatile ULONG MhiVersion;  // written by the READY worker, read by clients: atomic access only
    volatile ULONG* Mmio;
    ULONG64 DataWindowBase;
    ULONG64 DataWindowSize;
    ULONG EventRingIntMod[MHI_EVENT_RINGS];
    ULONG64 CommandTimeoutMs;
    ULONG64 InactivityThresholdMs;
    ULONG ExcludeD3Cold;
    ULONG OosWA;
    ULONG BurstMode;
    ULONG OpenChannelCount;
    ULONG DeviceValue;  // reported by GetDeviceValue when non-zero; nothing sets it
    MHI_CONTROLLER Controller;
    ULONG64 StartTime;
    PDEVICE_CONTEXT FdoContext;  // NULL once the FDO is gone
};

//
// Device table (driver-global).
//
typedef struct _MHI_DEVICE_TABLE {
    ULONG DeviceCount;
    KMUTEX Lock;
    PMHI_DEVICE Devices[1];
    PMHI_MSI_RECORD volatile Msi;
    PMHI_DEVICE_ENTRY Entries;
} MHI_DEVICE_TABLE;

extern MHI_DEVICE_TABLE MhiDeviceTable;

//
// Register access.
//
inline ULONG MhiReadRegister(PMHI_CONTROLLER Controller, ULONG Offset) {
    return READ_REGISTER_ULONG((volatile ULONG*)((PUCHAR)Controller->Mmio + Offset));
}
inline VOID MhiWriteRegister(PMHI_CONTROLLER Controller, ULONG Offset, ULONG Value) {
    WRITE_REGISTER_ULONG((volatile ULONG*)((PUCHAR)Controller->Mmio + Offset), Value);
}
inline VOID MhiWriteRegister64(PMHI_CONTROLLER Controller, ULONG Offset, ULONG64 Value) {
    WRITE_REGISTER_ULONG64((volatile ULONG64*)((PUCHAR)Controller->Mmio + Offset), Value);
}
// The doorbell addresses are stored, and stored again at every READY, by the state worker while the
// interrupt path, submitters and command senders ring doorbells: each is published and read whole.
inline PUCHAR MhiDoorbells(PUCHAR const* Doorbells) {
    return (PUCHAR)ReadPointerAcquire((PVOID const volatile*)Doorbells);
}
inline VOID MhiPublishDoorbells(PUCHAR* Doorbells, PUCHAR Address) {
    WritePointerRelease((PVOID volatile*)Doorbells, Address);
}
inline PMHI_SHARED_AREA MhiSharedArea(PMHI_CONTROLLER Controller) {
    return (PMHI_SHARED_AREA)Controller->SharedArea.AlignedVirtual;
}
inline PMHI_DEVICE MhiDeviceOf(PMHI_CONTROLLER Controller) {
    return Controller->Owner;
}
// The FDO's context, which its clean-up forgets while engine threads and the interrupt path look at it:
// stored and read whole.
inline PDEVICE_CONTEXT MhiFdoContext(PMHI_DEVICE Device) {
    return (PDEVICE_CONTEXT)ReadPointerAcquire((PVOID const volatile*)&Device->FdoContext);
}
// Virtual address of a physical address inside the shared area; NULL when it lies outside.
PVOID MhiSharedPhysToVirt(PMHI_CONTROLLER Controller, ULONG64 Physical, ULONG64 Length);
inline LONG MhiGetState(PMHI_CONTROLLER Controller) {
    return MhiOsReadLong(&Controller->MhiState);
}
inline VOID MhiSetState(PMHI_CONTROLLER Controller, LONG State) {
    MhiOsWriteLong(&Controller->MhiState, State);
}
// A state found in MHISTATUS outside the state worker (by the interrupt path, by ResetChannelAsync) is
// recorded only if no re-initialisation is in progress or has begun since Generation was read, before
// the register: a re-initialisation records the states itself, and a value read before its reset
// written over its RESET would have the READY it posts ignored. The record replaces only the state
// Seen along with Generation, so that a change made meanwhile stays.
inline BOOLEAN MhiRecordStateRead(PMHI_CONTROLLER Controller, LONG Generation, LONG Seen, LONG State) {
    if (MhiOsReadLong(&Controller->Reinitializing) != 0 ||
        MhiOsReadLong(&Controller->ReinitGeneration) != Generation) {
        return FALSE;
    }
    return InterlockedCompareExchange(&Controller->MhiState, State, Seen) == Seen;
}
inline LONG MhiGetExecEnv(PMHI_CONTROLLER Controller) {
    return MhiOsReadLong(&Controller->ExecEnv);
}

// Host-copy ring routines (the caller holds the ring's lock).
ULONG MhiRingFreeCount(const MHI_HOST_CONTEXT* Context);
PMHI_RING_ELEMENT MhiRingNextElement(PMHI_CONTROLLER Controller, PMHI_HOST_CONTEXT Context, ULONG Size);
VOID MhiRingResetPointers(PMHI_HOST_CONTEXT Context);
VOID MhiCopyHostToShared(PMHI_RING_CONTEXT Shared, const MHI_HOST_CONTEXT* Host);

//
// Driver frame (driver.cpp, queue.cpp).
//
extern "C" DRIVER_INITIALIZE DriverEntry;
EVT_WDF_DRIVER_DEVICE_ADD MhiEvtDeviceAdd;
EVT_WDF_OBJECT_CONTEXT_CLEANUP MhiEvtDriverContextCleanup;
EVT_WDF_OBJECT_CONTEXT_CLEANUP MhiEvtDeviceCleanup;
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL MhiEvtIoDeviceControl;
EVT_WDF_IO_QUEUE_IO_STOP MhiEvtIoStop;
NTSTATUS MhiCreateDevice(PWDFDEVICE_INIT DeviceInit);
NTSTATUS MhiCreateDefaultQueue(WDFDEVICE Device);
extern ULONG MhiDeviceCounter;

// Registry (registry.cpp).
NTSTATUS MhiReadRegistryConfig(WDFDEVICE Device, PMHI_DEVICE_CONFIG Config, ULONG* Rs6Info);

// Hardware resources, interrupts and DPC (hardware.cpp).
EVT_WDF_DEVICE_PREPARE_HARDWARE MhiEvtDevicePrepareHardware;
EVT_WDF_DEVICE_RELEASE_HARDWARE MhiEvtDeviceReleaseHardware;
EVT_WDF_INTERRUPT_ISR MhiEvtInterruptIsr;
EVT_WDF_INTERRUPT_DPC MhiEvtInterruptDpc;
EVT_WDF_INTERRUPT_ENABLE MhiEvtInterruptEnable;
EVT_WDF_INTERRUPT_DISABLE MhiEvtInterruptDisable;
NTSTATUS MhiConfigureDevice(WDFDEVICE Device);
NTSTATUS MhiCreateInterrupt(WDFDEVICE Device, PWDF_INTERRUPT_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes,
                            WDFINTERRUPT* Slot, ULONG Message);

// PnP, power and power policy (power.cpp).
EVT_WDF_DEVICE_D0_ENTRY MhiEvtDeviceD0Entry;
EVT_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED MhiEvtDeviceD0EntryPostInterruptsEnabled;
EVT_WDF_DEVICE_D0_EXIT MhiEvtDeviceD0Exit;
EVT_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED MhiEvtDeviceD0ExitPreInterruptsDisabled;
EVT_WDF_DEVICE_SELF_MANAGED_IO_INIT MhiEvtDeviceSelfManagedIoInit;
EVT_WDF_DEVICE_SELF_MANAGED_IO_RESTART MhiEvtDeviceSelfManagedIoRestart;
EVT_WDF_DEVICE_SELF_MANAGED_IO_SUSPEND MhiEvtDeviceSelfManagedIoSuspend;
EVT_WDF_DEVICE_SELF_MANAGED_IO_FLUSH MhiEvtDeviceSelfManagedIoFlush;
EVT_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP MhiEvtDeviceSelfManagedIoCleanup;
EVT_WDF_DEVICE_SURPRISE_REMOVAL MhiEvtDeviceSurpriseRemoval;
EVT_WDF_DEVICE_QUERY_STOP MhiEvtDeviceQueryStop;
EVT_WDF_DEVICE_ARM_WAKE_FROM_S0 MhiEvtDeviceArmWakeFromS0;
EVT_WDF_DEVICE_DISARM_WAKE_FROM_S0 MhiEvtDeviceDisarmWakeFromS0;
EVT_WDF_DEVICE_WAKE_FROM_S0_TRIGGERED MhiEvtDeviceWakeFromS0Triggered;
EVT_WDF_DEVICE_ARM_WAKE_FROM_SX MhiEvtDeviceArmWakeFromSx;
EVT_WDF_DEVICE_DISARM_WAKE_FROM_SX MhiEvtDeviceDisarmWakeFromSx;
EVT_WDF_DEVICE_WAKE_FROM_SX_TRIGGERED MhiEvtDeviceWakeFromSxTriggered;
NTSTATUS MhiSetPowerPolicy(WDFDEVICE Device, PDEVICE_CONTEXT Context);
PO_FX_DIRECTED_POWER_DOWN_CALLBACK MhiDirectedPowerDown;
PO_FX_DIRECTED_POWER_UP_CALLBACK MhiDirectedPowerUp;
// Withdraws the power-framework registration before the FDO goes away.
VOID MhiPoFxUnregister(PDEVICE_CONTEXT Context);

//
// MHI engine.
//
// Bring-up and device table (controller.cpp).
ULONG MhiInitDeviceTable();
ULONG MhiInitializeDevice(WDFDEVICE Device, PMHI_DEVICE_CONFIG Config, PVOID RegisterBase);
ULONG MhiFreeAllDevices();
ULONG MhiAllocateSharedArea(PMHI_DEVICE Device);
LONG MhiProgramMmio(PMHI_CONTROLLER Controller);
LONG MhiResetDevice(PMHI_CONTROLLER Controller);
VOID MhiSetupMsi(PMHI_CONTROLLER Controller, ULONG MsiCount);
VOID MhiInitRingContexts(PMHI_CONTROLLER Controller, PMHI_DEVICE Device);
VOID MhiInitChannelContext(PMHI_CONTROLLER Controller, ULONG Channel);
VOID MhiInitLocks(PMHI_CONTROLLER Controller);
VOID MhiDumpRegisters(PMHI_CONTROLLER Controller);
// Rings of the current environment's channels back to their base (and disabled, for re-initialisation).
VOID MhiResetEnvironmentChannels(PMHI_CONTROLLER Controller, BOOLEAN Disable);
PMHI_DEVICE MhiFindDevice(ULONG VendorId, ULONG DeviceId);
// Detaches the engine from an FDO that is going away: no framework handle of it is used afterwards.
// HandlesValid: the FDO's timers still exist (self-managed I/O clean-up), so they are stopped first;
// FALSE from the FDO's own clean-up, when the framework has deleted them already.
VOID MhiDetachDevice(WDFDEVICE Device, BOOLEAN HandlesValid);
// Channels the controller serves: NCH, never more than its 128 contexts.
inline ULONG MhiChannelLimit(PMHI_CONTROLLER Controller) {
    return Controller->ChannelCount < MHI_MAX_CHANNELS ? Controller->ChannelCount : MHI_MAX_CHANNELS;
}
// Timer helpers: no-ops once the FDO (the timers' parent) is gone.
VOID MhiStartEngineTimer(PMHI_CONTROLLER Controller, WDFTIMER* Timer, ULONG64 Milliseconds, const char* Name);
VOID MhiStopEngineTimer(PMHI_CONTROLLER Controller, WDFTIMER* Timer);

// Event ring service (events.cpp).
VOID MhiDispatchMsi(ULONG Vector);
VOID MhiMsiHandler(PMHI_MSI_RECORD Record, ULONG Vector);
ULONG MhiServiceEventRing(PMHI_CONTROLLER Controller, ULONG Ring);
ULONG MhiRingEventDoorbell(PMHI_CONTROLLER Controller, ULONG Ring);

// Event queues and workers (workers.cpp).
ULONG MhiInitEventQueues(PMHI_CONTROLLER Controller);
BOOLEAN MhiQueuePut(PMHI_EVENT_QUEUE Queue, const MHI_RING_ELEMENT* Element);
BOOLEAN MhiQueueGet(PMHI_EVENT_QUEUE Queue, PMHI_RING_ELEMENT Element);
ULONG MhiStartWorkers(PMHI_CONTROLLER Controller);
VOID MhiPauseQueues(PMHI_CONTROLLER Controller, ULONG Index);
VOID MhiResetQueues(PMHI_CONTROLLER Controller);
VOID MhiResetQueue(PMHI_EVENT_QUEUE Queue);
ULONG MhiStopWorkers(PMHI_CONTROLLER Controller);
VOID MhiFreeEventQueues(PMHI_CONTROLLER Controller);
VOID MhiWorkerThread(PMHI_CONTROLLER Controller, PMHI_EVENT_QUEUE Queue);
VOID MhiProcessCompletionEvents(PMHI_CONTROLLER Controller, PMHI_EVENT_QUEUE Queue);
// Waits up to TimeoutMs until queue 0's worker has handled the state events posted so far, so that the
// recorded MHI state is what the module last reported; while a re-initialisation is in progress, up to
// MHI_REINIT_WAIT_MS for it to end and for the READY it posts. FALSE on time-out, a stopping worker or
// one paused with no re-initialisation in progress. *Reinitialized tells whether a re-initialisation
// was in progress or begun meanwhile. PASSIVE_LEVEL; returns at once on queue 0's own worker.
#define MHI_REINIT_WAIT_MS 30000
BOOLEAN MhiWaitStateEventsHandled(PMHI_CONTROLLER Controller, ULONG TimeoutMs, PBOOLEAN Reinitialized);
// Waits up to TimeoutMs until the transfer events of hardware channel Channel (100-102) that the module
// had posted so far have been handled by that channel's worker: its event ring is walked first. TRUE at
// once for the other channels (their events and command completions share one worker) and on that
// worker itself; FALSE on time-out or a paused or stopping worker. PASSIVE_LEVEL.
BOOLEAN MhiWaitChannelEventsHandled(PMHI_CONTROLLER Controller, ULONG Channel, ULONG TimeoutMs);
// The event queue whose worker is the calling thread, NULL for any other thread.
PMHI_EVENT_QUEUE MhiCurrentWorkerQueue(PMHI_CONTROLLER Controller);

// State machine (states.cpp).
BOOLEAN MhiPostStateEvent(PMHI_CONTROLLER Controller, ULONG Kind, ULONG ExecEnv, ULONG State);
#define MHI_POST_STATE 0
#define MHI_POST_EXEC_ENV 1
// A lost link found above PASSIVE_LEVEL: queue 0's worker tells the clients and unplugs the children.
#define MHI_POST_LINK_DOWN 2
// Element type of that report on queue 0; never on a ring the module writes.
#define MHI_ELEMENT_LINK_DOWN 0xF0
VOID MhiProcessStateEvents(PMHI_CONTROLLER Controller, PMHI_EVENT_QUEUE Queue);
VOID MhiNotifyStatusCallbacks(PMHI_CONTROLLER Controller, ULONG Value);
BOOLEAN MhiChannelAllowed(PMHI_CONTROLLER Controller, ULONG Channel);
BOOLEAN MhiCanRingDoorbell(PMHI_CONTROLLER Controller, ULONG Channel);
BOOLEAN MhiWorkPending(PMHI_CONTROLLER Controller);
VOID MhiArmInactivityTimer(PMHI_CONTROLLER Controller, ULONG64 Milliseconds);
VOID MhiAssertDeviceWake(PMHI_CONTROLLER Controller);
VOID MhiRingDeferredDoorbells(PMHI_CONTROLLER Controller);
VOID MhiStartSblChannels(PMHI_CONTROLLER Controller);
VOID MhiStartAmssChannels(PMHI_CONTROLLER Controller);
VOID MhiStartFpChannels(PMHI_CONTROLLER Controller);
// Lost link found by a handler: state 255, clients told, children unplugged.
VOID MhiReportLinkDown(PMHI_CONTROLLER Controller);

// Recovery (recovery.cpp).
UCHAR MhiCheckDevicePresent(PMHI_CONTROLLER Controller);
VOID MhiRecoverFromSysErr(PMHI_CONTROLLER Controller);
LONG MhiReinitialize(PMHI_CONTROLLER Controller, BOOLEAN WithReset);
NTSTATUS MhiSetS0Idle(PMHI_CONTROLLER Controller, BOOLEAN Enable, BOOLEAN ExcludeD3Cold, ULONG IdleTimeoutMs);
VOID MhiFailDevice(PMHI_CONTROLLER Controller);
NTSTATUS MhiCreateIdleWorkItem(PMHI_CONTROLLER Controller, WDFDEVICE Device);

// Transfers (transfer.cpp).
MHI_QUEUE_TRANSFER_FN MhiQueueTransfer;
MHI_QUEUE_TRANSFER_BATCH_FN MhiQueueTransferBatch;
MHI_STATUS MhiBuildTransferTres(PMHI_TRANSFER_DESCRIPTOR Descriptor);
VOID MhiRingChannelDoorbell(PMHI_CONTROLLER Controller, ULONG Channel);
VOID MhiOnTransferEvent(PMHI_CONTROLLER Controller, PMHI_EVENT_QUEUE Queue, const MHI_RING_ELEMENT* Element);
BOOLEAN MhiCheckTransferPointer(const MHI_HOST_CONTEXT* Context, ULONG64 Pointer);
VOID MhiWakeForTransfer(PMHI_CONTROLLER Controller);

// Commands (command.cpp).
MHI_STATUS MhiSendCommand(PMHI_CONTROLLER Controller, ULONG Command, ULONG Channel, LONG WaitMs);
VOID MhiOnCommandComplete(PMHI_CONTROLLER Controller, const MHI_RING_ELEMENT* Element);
MHI_RESET_CHANNEL_ASYNC_FN MhiResetChannelAsync;
EVT_WDF_TIMER MhiCommandTimeoutTimer;
VOID MhiArmCommandDeadline(PMHI_CONTROLLER Controller, BOOLEAN RestartClocks);
ULONG MhiDropPendingCommands(PMHI_CONTROLLER Controller, BOOLEAN* NotifyReset);
VOID MhiNotifyDroppedResets(PMHI_CONTROLLER Controller, const BOOLEAN* NotifyReset);

// Client interface (client.cpp).
ULONG MhiFillClientInterface(PMHI_CLIENT_INTERFACE Interface);
ULONG MhiFillClientInterfaceV2(PMHI_CLIENT_INTERFACE_V2 Interface);
VOID MhiInterfaceNoop(PVOID Context);
MHI_ENUMERATE_DEVICES_FN MhiEnumerateDevices;
MHI_GET_DATA_WINDOW_FN MhiGetDataWindow;
MHI_OPEN_CHANNEL_FN MhiOpenChannel;
MHI_REGISTER_STATUS_CALLBACK_FN MhiRegisterStatusCallback;
MHI_GET_OS_VERSION_FN MhiGetOsVersion;
MHI_CLOSE_CHANNEL_FN MhiCloseChannel;
MHI_GET_DEVICE_IDS_FN MhiGetDeviceIds;
MHI_GET_DEVICE_VALUE_FN MhiGetDeviceValue;

// Control-signal channels (signals.cpp).
MHI_SEND_CONTROL_SIGNALS_FN MhiSendControlSignals;
ULONG MhiOpenControlChannels(PMHI_CONTROLLER Controller);
MHI_COMPLETION_CALLBACK_FN MhiControlTxComplete;
MHI_COMPLETION_CALLBACK_FN MhiControlRxIndication;
// Frees the message buffers with the device record.
VOID MhiFreeControlSignals(PMHI_CONTROLLER Controller);

// MHI power transitions and idle (mhipower.cpp).
VOID MhiRequestM0(PMHI_CONTROLLER Controller);
LONG MhiResumeAtD0Entry(ULONG DeviceIndex);
VOID MhiEnterM3(ULONG DeviceIndex, ULONG DevicePowerState);
LONG MhiCompareDeviceState(ULONG DeviceIndex);
EVT_WDF_TIMER MhiInactivityTimer;
VOID MhiAllowIdle(PMHI_CONTROLLER Controller);
VOID MhiHoldPower(PMHI_CONTROLLER Controller);
VOID MhiStopTimers(PMHI_CONTROLLER Controller);

// Boot host interface (bhi.cpp).
#define BHI_REG_VERSION_MINOR 0x00
#define BHI_REG_VERSION_MAJOR 0x04
#define BHI_REG_IMGADDR_LOW 0x08
#define BHI_REG_IMGADDR_HIGH 0x0C
#define BHI_REG_IMGSIZE 0x10
#define BHI_REG_IMGTXDB 0x18
#define BHI_REG_INTVEC 0x20
#define BHI_REG_EXECENV 0x28
#define BHI_REG_STATUS 0x2C
#define BHI_REG_ERRCODE 0x30
#define BHI_REG_CHIPHWID 0x4C
#define BHI_REG_OEMPKHASH 0x64
#define BHI_REG_RSVD5 0xC4
// Bytes of the block the driver reads: through the last OEMPKHASH register at 0x120.
#define BHI_BLOCK_LENGTH 0x124
#define BHI_STATUS_ACCEPTED 0x80000000u
#define BHI_DOWNLOAD_TIMEOUT_MS 5000

#define IOCTL_BHI_GET_INFO MHI_IOCTL_CODE(0x900)
#define IOCTL_BHI_DOWNLOAD_IMAGE MHI_IOCTL_CODE(0x901)

// IOCTL_BHI_GET_INFO's answer: 74 registers of the block.
typedef struct _BHI_INFO {
    ULONG Registers[19];  // 0x00 through 0x48, each at its own offset
    ULONG ChipHwId[6];
    ULONG OemPkHash[48];
    ULONG Rsvd5;
} BHI_INFO, *PBHI_INFO;

static_assert(sizeof(BHI_INFO) == 296, "BHI_INFO is 296 bytes");
static_assert(offsetof(BHI_INFO, ChipHwId) == 0x4C && offsetof(BHI_INFO, OemPkHash) == 0x64 &&
                  offsetof(BHI_INFO, Rsvd5) == 0x124,
              "BHI_INFO follows the register block");

NTSTATUS BhiInitialize(WDFDEVICE Device);
VOID BhiOnInterrupt(WDFDEVICE Device);
VOID BhiIoctl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputLength, size_t InputLength, ULONG Code);
NTSTATUS BhiGetInfo(WDFDEVICE Device, PBHI_INFO Info, ULONG Length);
NTSTATUS BhiReadInfo(WDFDEVICE Device, PBHI_INFO Info, ULONG Length);
NTSTATUS BhiDownloadImage(WDFDEVICE Device, const VOID* Image, ULONG64 Length);
NTSTATUS BhiAllocateImageBuffer(WDFDEVICE Device, PMHI_BHI_IMAGE Image, ULONG64 Length);
// Frees the image buffers kept after timed-out downloads (the hardware is being released).
VOID BhiReleaseImages(PDEVICE_CONTEXT Context);
ULONG BhiReadRegister(PMHI_CONTROLLER Controller, ULONG Offset);
VOID BhiWriteRegister(PMHI_CONTROLLER Controller, ULONG Offset, ULONG Value);

// Child devices (child.cpp). PASSIVE_LEVEL, serialised by the FDO's ChildLock.
#define MHI_CHILD_TEXT_BYTES 256
#define MHI_CHILD_LOCALE 0x409
NTSTATUS BusCreateChildPdo(WDFDEVICE Parent, PCWSTR Id, ULONG Index);
NTSTATUS BusPlugChild(WDFDEVICE Parent, ULONG Index);
NTSTATUS BusUnplugChild(WDFDEVICE Parent, ULONG Index);
NTSTATUS BusFindChild(WDFDEVICE Parent, ULONG Index, UCHAR* Found);
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL ChildEvtIoDeviceControl;

// Diagnostic IOCTLs (diag.cpp): CTL_CODE(FILE_DEVICE_CONTROLLER, function, METHOD_BUFFERED,
// FILE_ANY_ACCESS), each with exact buffer sizes.
#define IOCTL_MHI_NO_OPERATION MHI_IOCTL_CODE(0xA03)
#define IOCTL_MHI_WRITE_DOORBELL_PATTERN MHI_IOCTL_CODE(0xA04)
#define IOCTL_MHI_SOC_RESET MHI_IOCTL_CODE(0xA05)
#define IOCTL_MHI_GET_EXEC_ENV MHI_IOCTL_CODE(0xA06)
#define IOCTL_MHI_GET_DEVICE_INFO MHI_IOCTL_CODE(0xA07)
#define IOCTL_MHI_GET_COUNTERS MHI_IOCTL_CODE(0xA08)
#define IOCTL_MHI_GET_COMMAND_RING MHI_IOCTL_CODE(0xA09)
#define IOCTL_MHI_GET_CHANNEL_RING MHI_IOCTL_CODE(0xA0A)
#define IOCTL_MHI_GET_EVENT_RING MHI_IOCTL_CODE(0xA0B)
#define IOCTL_MHI_GET_DOORBELL_MODE_STATS MHI_IOCTL_CODE(0xA0C)
#define IOCTL_MHI_GET_WORKER_STATES MHI_IOCTL_CODE(0xA0D)
#define IOCTL_MHI_INJECT_SYS_ERR MHI_IOCTL_CODE(0xA0E)
#define IOCTL_MHI_INJECT_READY MHI_IOCTL_CODE(0xA0F)
#define IOCTL_MHI_SET_M3 MHI_IOCTL_CODE(0xA10)
#define IOCTL_MHI_ALLOW_IDLE_EXCLUDE_D3COLD MHI_IOCTL_CODE(0xA11)
#define IOCTL_MHI_ALLOW_IDLE MHI_IOCTL_CODE(0xA12)
#define IOCTL_MHI_HOLD_POWER MHI_IOCTL_CODE(0xA13)
#define IOCTL_MHI_CLEAR_COUNTERS MHI_IOCTL_CODE(0xA14)
#define IOCTL_MHI_RESET_CHANNEL MHI_IOCTL_CODE(0xA15)
#define IOCTL_MHI_RING_CHANNEL_DOORBELL MHI_IOCTL_CODE(0xA16)
#define IOCTL_MHI_RING_EVENT_DOORBELL MHI_IOCTL_CODE(0xA17)
#define IOCTL_MHI_GET_DEVICE_STATE MHI_IOCTL_CODE(0xA18)
#define IOCTL_MHI_GET_PCI_CONFIG MHI_IOCTL_CODE(0xA19)
#define IOCTL_MHI_REQUEST_M0 MHI_IOCTL_CODE(0xA1A)
#define IOCTL_MHI_DEASSERT_DEVICE_WAKE MHI_IOCTL_CODE(0xA1B)
#define IOCTL_MHI_GET_DEVICE_WAKE MHI_IOCTL_CODE(0xA1C)
#define IOCTL_MHI_ASSERT_DEVICE_WAKE MHI_IOCTL_CODE(0xA1D)
#define IOCTL_MHI_RESERVED_A1E MHI_IOCTL_CODE(0xA1E)

#define MHI_DIAG_COUNTERS 34  // Statistics.Reinitializations through MsiInterrupts[7]
#define MHI_DIAG_COUNTERS_BYTES 272
#define MHI_DIAG_RESERVED_A1E_BYTES 240004
#define MHI_DEVICE_WAKE_DOORBELL 127
#define MHI_PATTERN_DOORBELL 91

typedef struct _MHI_DIAG_DEVICE_INFO {
    ULONG DeviceId;
    USHORT MhiState;
    USHORT ExecEnv;
    ULONG64 BusyMask;
    ULONG64 SharedAreaVirtual;   // zero for user-mode requesters
    ULONG64 SharedAreaPhysical;  // zero for user-mode requesters
    ULONG MhiVersion;
    ULONG64 Mmio;  // zero for user-mode requesters
    ULONG64 DataWindowBase;
    ULONG64 DataWindowSize;
    ULONG64 InactivityThresholdMs;
    ULONG ChannelCount;
    ULONG EventRings;
} MHI_DIAG_DEVICE_INFO;

typedef struct _MHI_DIAG_RING_STATE {
    ULONG64 RingBase;  // rbase, rp and wp are zero for user-mode requesters
    ULONG64 ReadPointer;
    ULONG64 WritePointer;
    ULONG64 RingLength;
    ULONG ReadIndex;
    ULONG WriteIndex;
    ULONG ReadElementType;
    ULONG WriteElementType;
} MHI_DIAG_RING_STATE;

typedef struct _MHI_DIAG_CHANNEL_STATE {
    ULONG64 RingBase;
    ULONG64 ReadPointer;
    ULONG64 WritePointer;
    ULONG64 RingLength;
    ULONG ReadIndex;
    ULONG WriteIndex;
    USHORT ChannelState;
    USHORT PendingCommand;
    ULONG FreeElements;
    MHI_CHANNEL_STATS Counters;
} MHI_DIAG_CHANNEL_STATE;

typedef struct _MHI_DIAG_EVENT_RING_STATE {
    ULONG64 RingBase;
    ULONG64 ReadPointer;
    ULONG64 WritePointer;
    ULONG64 RingLength;
    ULONG ReadIndex;
    ULONG WriteIndex;
    ULONG InterruptModeration;
    ULONG64 Doorbells;
} MHI_DIAG_EVENT_RING_STATE;

typedef struct _MHI_DIAG_PCI_INFO {
    USHORT VendorId;
    USHORT DeviceId;
    UCHAR PmcD3HotPme;   // PMC bit 14
    UCHAR PmcD3ColdPme;  // PMC bit 15
    USHORT PowerState;   // PMCSR bits 1:0
    USHORT PmeEnable;    // PMCSR bit 8
    USHORT DeviceType;   // header type 1/2, or the PCI Express device/port type
    USHORT InterruptMessage;
    ULONG L0sAcceptableLatency;
    ULONG L1AcceptableLatency;
    ULONG MaxLinkSpeed;
    ULONG MaxLinkWidth;
    ULONG AspmSupport;
    ULONG L0sExitLatency;
    ULONG L1ExitLatency;
    USHORT CurrentLinkSpeed;
    USHORT NegotiatedLinkWidth;
} MHI_DIAG_PCI_INFO;

static_assert(sizeof(MHI_DIAG_DEVICE_INFO) == 80 && offsetof(MHI_DIAG_DEVICE_INFO, Mmio) == 40 &&
                  offsetof(MHI_DIAG_DEVICE_INFO, ChannelCount) == 72,
              "MHI_DIAG_DEVICE_INFO is 80 bytes");
static_assert(sizeof(MHI_DIAG_RING_STATE) == 48, "MHI_DIAG_RING_STATE is 48 bytes");
static_assert(sizeof(MHI_DIAG_CHANNEL_STATE) == 112 && offsetof(MHI_DIAG_CHANNEL_STATE, ChannelState) == 40 &&
                  offsetof(MHI_DIAG_CHANNEL_STATE, Counters) == 48,
              "MHI_DIAG_CHANNEL_STATE is 112 bytes");
static_assert(sizeof(MHI_DIAG_EVENT_RING_STATE) == 56 &&
                  offsetof(MHI_DIAG_EVENT_RING_STATE, InterruptModeration) == 40 &&
                  offsetof(MHI_DIAG_EVENT_RING_STATE, Doorbells) == 48,
              "MHI_DIAG_EVENT_RING_STATE is 56 bytes");
static_assert(sizeof(MHI_DIAG_PCI_INFO) == 48 && offsetof(MHI_DIAG_PCI_INFO, DeviceType) == 10 &&
                  offsetof(MHI_DIAG_PCI_INFO, L0sAcceptableLatency) == 16 &&
                  offsetof(MHI_DIAG_PCI_INFO, CurrentLinkSpeed) == 44,
              "MHI_DIAG_PCI_INFO is 48 bytes");
static_assert(offsetof(MHI_STATISTICS, HandlerRuns) == 15 * sizeof(ULONG64) &&
                  offsetof(MHI_STATISTICS, MsiInterrupts) + 8 * sizeof(ULONG64) -
                          offsetof(MHI_STATISTICS, ResumeIdleCalls) ==
                      13 * sizeof(ULONG64),
              "the reported counters: 15, the six handler runs, then 13");

// Diagnostic IOCTLs (diag.cpp).
VOID MhiDiagnosticIoctl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputLength, size_t InputLength,
                        ULONG Code);
