// Wendrel's private umbrella header: the device context and the pipe records every file works on, the
// worker records, the descriptor builders, the trace provider and the routines each file of the driver
// provides. Included by every source file of the driver.
//
// One framework device (the bus driver's child 0) carries one emulated USB host controller; the USB
// device plugged into it follows the module's execution environment. A USB function is a pipe: up to
// four MHI channels, buffer pools inside the bus driver's data window, up to five worker threads and the
// endpoint queues of its USB side.
#pragma once

#include <ntddk.h>
#include <ntstrsafe.h>
#include <wdf.h>

#include <udecx.h>

#include "mhi_client.h"

//
// Tracing (WPP): the bus driver's provider MhiTraceGuid; this driver traces on flag bit 20.
//
// Bits 0 to 19 are the bus driver's range and stay unused here.
#define WPP_CONTROL_GUIDS                                                                                   \
    WPP_DEFINE_CONTROL_GUID(                                                                                \
        MhiTraceGuid, (b711f065, dc3b, 4d7c, 9c25, 1f3bfa4aaf66),                                           \
        WPP_DEFINE_BIT(TRACE_RESERVED0) WPP_DEFINE_BIT(TRACE_RESERVED1) WPP_DEFINE_BIT(TRACE_RESERVED2)     \
            WPP_DEFINE_BIT(TRACE_RESERVED3) WPP_DEFINE_BIT(TRACE_RESERVED4) WPP_DEFINE_BIT(TRACE_RESERVED5) \
                WPP_DEFINE_BIT(TRACE_RESERVED6) WPP_DEFINE_BIT(TRACE_RESERVED7)                             \
                    WPP_DEFINE_BIT(TRACE_RESERVED8) WPP_DEFINE_BIT(TRACE_RESERVED9)                         \
                        WPP_DEFINE_BIT(TRACE_RESERVED10) WPP_DEFINE_BIT(TRACE_RESERVED11)                   \
                            WPP_DEFINE_BIT(TRACE_RESERVED12) WPP_DEFINE_BIT(TRACE_RESERVED13)               \
                                WPP_DEFINE_BIT(TRACE_RESERVED14) WPP_DEFINE_BIT(TRACE_RESERVED15)           \
                                    WPP_DEFINE_BIT(TRACE_RESERVED16) WPP_DEFINE_BIT(TRACE_RESERVED17)       \
                                        WPP_DEFINE_BIT(TRACE_RESERVED18) WPP_DEFINE_BIT(TRACE_RESERVED19)   \
                                            WPP_DEFINE_BIT(TRACE_UDE))
#define WPP_COMPONENT_NAME "wendrel"
#include <wpptrace.h>

//
// Fixed identities.
//
// Pool tags; their bytes in memory read M, U, D, E and B, U, L, K.
#define UDE_POOL_TAG ((ULONG)'M' | ((ULONG)'U' << 8) | ((ULONG)'D' << 16) | ((ULONG)'E' << 24))
#define UDE_BULK_TAG ((ULONG)'B' | ((ULONG)'U' << 8) | ((ULONG)'L' << 16) | ((ULONG)'K' << 24))
#define UDE_DEVICE_NAME_PREFIX u"\\Device\\MBIMUDEClient"
#define UDE_LINK_NAME_PREFIX u"\\DosDevices\\MBIMUDEClient"
#define UDE_DEVICE_NAME_BYTES 124
#define UDE_LINK_NAME_BYTES 140
#define UDE_DEVICE_SDDL u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGW;;;WD)(A;;GR;;;RC)"
#define UDE_HOST_CONTROLLER_REFERENCE u"GUID_DEVINTERFACE_USB_HOST_CONTROLLER"

// {3ABF6F2D-71C4-462A-8A92-1E6861E6AF27}
inline constexpr GUID GUID_DEVINTERFACE_USB_HOST_CONTROLLER = {
    0x3ABF6F2D, 0x71C4, 0x462A, {0x8A, 0x92, 0x1E, 0x68, 0x61, 0xE6, 0xAF, 0x27}};

// A switch that finds another one under way.
#define STATUS_UDE_SWITCH_BUSY ((NTSTATUS)0xC0000476L)

#define UDE_MAX_PIPES 128
#define UDE_NO_CHANNEL 255u
#define UDE_FUNCTION_COUNT 13

// The function pipe-index table, one entry per USB function.
enum UDE_FUNCTION {
    UdeFunctionMbim = 0,      // interface 0 (and 1)
    UdeFunctionControl2 = 1,  // interface 2
    UdeFunctionData0 = 2,     // interface 3, channels 0/1
    UdeFunctionSbl = 3,       // interface 4
    UdeFunctionData4 = 4,     // interface 5, channels 4/5
    UdeFunctionData10 = 5,    // interface 6, channels 10/11
    UdeFunctionTrace = 6,     // interface 7
    UdeFunctionSblAux = 7,    // interface 10
    UdeFunctionData36 = 8,    // interface 8, also environment 8
    UdeFunctionData32 = 9,    // interface 9
    UdeFunctionHwAux = 10,    // interface 11
    UdeFunctionFlash = 11,    // interface 12
    UdeFunctionRmnet = 12,    // never set
};

// Channel kinds, the index of a pipe's per-kind arrays (locks, pending lists, flags, counts).
enum UDE_CHANNEL_KIND {
    UdeKindDataOut = 0,
    UdeKindDataIn = 1,
    UdeKindControlIn = 2,
    UdeKindControlOut = 3,
    UdeKindCount = 4,
};

// Worker roles.
enum UDE_WORKER_ROLE {
    UdeWorkerCtrlRx = 0,
    UdeWorkerDataRxPost = 1,
    UdeWorkerBulkIn = 2,
    UdeWorkerDataOut = 3,
    UdeWorkerCtrlOut = 4,
    UdeWorkerCount = 5,
};

//
// NCM transfer-block parameters as GET_NTB_PARAMETERS returns them (28 bytes).
//
#pragma pack(push, 1)
typedef struct _UDE_NTB_PARAMETERS {
    USHORT wLength;
    USHORT bmNtbFormatsSupported;
    ULONG dwNtbInMaxSize;
    USHORT wNdpInDivisor;
    USHORT wNdpInPayloadRemainder;
    USHORT wNdpInAlignment;
    USHORT wReserved;
    ULONG dwNtbOutMaxSize;
    USHORT wNdpOutDivisor;
    USHORT wNdpOutPayloadRemainder;
    USHORT wNdpOutAlignment;
    USHORT wNtbOutMaxDatagrams;
} UDE_NTB_PARAMETERS, *PUDE_NTB_PARAMETERS;

// CDC line coding (7 bytes).
typedef struct _UDE_LINE_CODING {
    ULONG dwDTERate;
    UCHAR bCharFormat;
    UCHAR bParityType;
    UCHAR bDataBits;
} UDE_LINE_CODING, *PUDE_LINE_CODING;
#pragma pack(pop)
static_assert(sizeof(UDE_NTB_PARAMETERS) == 28, "NTB parameters are 28 bytes");
static_assert(sizeof(UDE_LINE_CODING) == 7, "line coding is 7 bytes");

//
// Buffers.
//
// One element of a pool: the elements lie back to back in one contiguous block, each taking
// data size + 24 bytes; the data follows the byte count.
typedef struct _MHI_BUFFER_ELEMENT {
    LIST_ENTRY Link;
    ULONG ByteCount;
    ULONG Reserved;
    UCHAR Data[1];
} MHI_BUFFER_ELEMENT, *PMHI_BUFFER_ELEMENT;
#define UDE_ELEMENT_HEADER 24
static_assert(offsetof(MHI_BUFFER_ELEMENT, Data) == UDE_ELEMENT_HEADER, "elements carry a 24-byte header");

// A block of received bulk-IN data waiting for the host; data-receive size + 40 bytes each.
typedef struct _BULK_COPY_NODE {
    LIST_ENTRY Link;
    ULONG Remaining;
    ULONG ReadOffset;
    UCHAR Reserved[16];
    UCHAR Data[1];
} BULK_COPY_NODE, *PBULK_COPY_NODE;
#define UDE_COPY_NODE_HEADER 40
static_assert(offsetof(BULK_COPY_NODE, Data) == UDE_COPY_NODE_HEADER, "copy nodes carry a 40-byte header");

// One buffer lent to the bus driver; listed on the pending list of its channel kind until its
// completion or the channel's flush.
typedef struct _PIPE_TRANSFER_CONTEXT {
    LIST_ENTRY Link;
    MHI_TRANSFER_DESCRIPTOR Descriptor;
    struct _PIPE_CONTEXT* Pipe;
    PMHI_BUFFER_ELEMENT Element;
    ULONG Kind;  // UDE_CHANNEL_KIND
} PIPE_TRANSFER_CONTEXT, *PPIPE_TRANSFER_CONTEXT;

// A SEND_ENCAPSULATED_COMMAND waiting for the control-out worker (tag "BULK").
typedef struct _ENCAPSULATED_COMMAND_ENTRY {
    LIST_ENTRY Link;
    WDFREQUEST Request;
    ULONG Length;
} ENCAPSULATED_COMMAND_ENTRY, *PENCAPSULATED_COMMAND_ENTRY;

// A block of a notification or response queue (always NonPagedPoolNx, tag "MUDE").
typedef struct _CONTROL_QUEUE_NODE {
    LIST_ENTRY Link;
    ULONG Length;
    UCHAR Data[1];
} CONTROL_QUEUE_NODE, *PCONTROL_QUEUE_NODE;

// A pool of elements: lock with its saved IRQL, out count, and the free, posted and completed lists.
typedef struct _UDE_ELEMENT_POOL {
    KSPIN_LOCK Lock;
    KIRQL OldIrql;
    LONG OutCount;
    LIST_ENTRY FreeList;
    LIST_ENTRY PostedList;
    LIST_ENTRY CompletedList;
} UDE_ELEMENT_POOL, *PUDE_ELEMENT_POOL;

//
// Worker threads: one record per role, whether or not the role exists.
//
typedef struct _PIPE_WORKER {
    PKTHREAD ThreadObject;
    HANDLE ThreadHandle;
    KEVENT StartedEvent;
    KEVENT ExitedEvent;
    KEVENT StopEvent;
    KEVENT WorkEvent;
    PVOID WaitObjects[2];  // {StopEvent, WorkEvent}
    volatile LONG StopCallers;
    volatile ULONG Paused;
    volatile LONG Passing;  // 1 while a work pass runs (the pipe restart waits for it to end)
    volatile LONG Passes;   // work passes run since the thread started
    // 1 from a signal until the worker wakes for it: further signals meanwhile set no event again.
    volatile LONG Signalled;
} PIPE_WORKER, *PPIPE_WORKER;

typedef struct _WDFDEVICE_CONTEXT WDFDEVICE_CONTEXT, *PWDFDEVICE_CONTEXT;

//
// The pools and transfers of a torn-down pipe whose channel reset never completed: the bus driver or
// the module may still own them, so they are kept until the late reset callback of every such channel
// (or a later completed reset of it), or until the device goes.
//
typedef struct _UDE_RETAINED_POOLS {
    LIST_ENTRY Link;
    ULONG PipeIndex;
    ULONG AwaitedMask;  // bit per UDE_CHANNEL_KIND whose reset callback has not come
    PVOID Contiguous[4];
    PVOID CopyNodes;
    LIST_ENTRY Transfers;  // PIPE_TRANSFER_CONTEXT still lent to the bus driver
} UDE_RETAINED_POOLS, *PUDE_RETAINED_POOLS;

typedef struct _PIPE_CONTEXT {
    PMHI_DEVICE_ENTRY DeviceEntry;
    ULONG DataInChannel;
    ULONG DataOutChannel;
    ULONG ControlInChannel;
    ULONG ControlOutChannel;
    ULONG Valid;
    MHI_CHANNEL_HANDLE DataOutHandle;
    MHI_CHANNEL_HANDLE DataInHandle;
    MHI_CHANNEL_HANDLE ControlOutHandle;
    MHI_CHANNEL_HANDLE ControlInHandle;
    // Per channel kind (UDE_CHANNEL_KIND order).
    WDFSPINLOCK PendingLock[UdeKindCount];
    LIST_ENTRY PendingList[UdeKindCount];
    volatile ULONG Resetting[UdeKindCount];
    volatile LONG InFlight[UdeKindCount];
    KEVENT ResetDone[UdeKindCount];
    // A bus-side reset was asked for and its callback has not come yet; transfers of such a channel
    // that the flush took back without the bus driver's word.
    volatile LONG ResetAwaited[UdeKindCount];
    LIST_ENTRY RetainedTransfers;
    // Control receive.
    UDE_ELEMENT_POOL CtrlRxPool;
    ULONG CtrlRxCount;
    PVOID CtrlRxBlock;
    PIPE_WORKER Workers[UdeWorkerCount];
    PWDFDEVICE_CONTEXT DeviceContext;
    ULONG DataRxElementSize;
    ULONG DataRxCount;
    ULONG DataTxCount;
    ULONG CopyNodeCount;
    ULONG CtrlTxCount;
    ULONG DataTxElementSize;
    PVOID DataRxBlock;
    PVOID DataTxBlock;
    PVOID CtrlTxBlock;
    PVOID CopyNodeBlock;
    UDE_ELEMENT_POOL DataRxPool;
    // Copy nodes.
    KSPIN_LOCK CopyLock;
    KIRQL CopyOldIrql;
    LIST_ENTRY CopyReadyList;
    LIST_ENTRY CopyFreeList;
    volatile LONG CopyFreeCount;
    UDE_ELEMENT_POOL DataTxPool;
    UDE_ELEMENT_POOL CtrlTxPool;
    LIST_ENTRY CommandList;
    KSPIN_LOCK CommandLock;
    KIRQL CommandOldIrql;
    volatile LONG WakeArmed;
    UCHAR InterruptInAddress;
    UCHAR BulkInAddress;
    UCHAR BulkOutAddress;
    WDFQUEUE InterruptInQueue;
    WDFQUEUE BulkInQueue;
    WDFQUEUE BulkOutQueue;
    WDFSPINLOCK NotificationLock;
    LIST_ENTRY NotificationList;
    LIST_ENTRY ResponseList;
    ULONG NotificationCount;  // nodes on each list, for their bounds
    ULONG ResponseCount;
    WDFSPINLOCK BulkInLock;
    WDFSPINLOCK BulkOutLock;
    UCHAR InterfaceNumber;
    UDECXUSBENDPOINT InterruptInEndpoint;
    UDECXUSBENDPOINT BulkInEndpoint;
    UDECXUSBENDPOINT BulkOutEndpoint;
    ULONG NtbInputSize;
    USHORT NtbFormat;
    UDE_LINE_CODING LineCoding;
} PIPE_CONTEXT, *PPIPE_CONTEXT;

struct _WDFDEVICE_CONTEXT {
    WDFQUEUE DefaultQueue;
    WDFIOTARGET LowerTarget;
    // Registry values.
    ULONG NonMbimEnumeration;
    ULONG RmnetFlag;
    ULONG ChipGenA;
    ULONG LogPackets;
    ULONG ChipGenB;
    ULONG CommercialConfig;
    ULONG RmnetEnumeration;
    ULONG UsbConfigMode;
    ULONG OsVersion;
    ULONG EnableRemoteWakeup;
    ULONG NumberRxMhiBuffers;
    ULONG NumberTxMhiBuffers;
    ULONG TraceHw;
    WDFDEVICE Device;
    MHI_CLIENT_INTERFACE_V2 Interface;
    BOOLEAN InterfaceObtained;
    ULONG DeviceCount;
    PMHI_DEVICE_ENTRY DeviceEntries;
    MHI_DATA_WINDOW DataWindow;
    ULONG64 DataWindowSize;  // kept at its full 64 bits (a window of 128 GiB does not fit 32)
    ULONG64 LowestAddress;
    ULONG64 HighestAddress;
    ULONG FunctionPipe[UDE_FUNCTION_COUNT];
    UDE_NTB_PARAMETERS NtbParameters;
    WDFQUEUE ControlQueue;
    // SET_CONTROL_LINE_STATE reaches the bus driver at PASSIVE_LEVEL only: one presented above it
    // waits here for this work item. The sequential control queue presents nothing else meanwhile,
    // so one request and its setup packet are all there is to keep.
    WDFWORKITEM ControlLineWork;
    WDFREQUEST ControlLineRequest;
    WDF_USB_CONTROL_SETUP_PACKET ControlLineSetup;
    PUDECXUSBDEVICE_INIT UsbDeviceInit;
    UDECXUSBDEVICE UsbDevice;
    UDECXUSBENDPOINT ControlEndpoint;
    volatile ULONG PreviousEnvironment;
    volatile ULONG CurrentEnvironment;
    volatile LONG SwitchBusy;
    volatile LONG Released;
    volatile LONG WaitingAfterD3;
    KEVENT EeReportedEvent;
    KEVENT SwitchDoneEvent;
    // Guards the environment records, the busy flag with the switch-done event, and the released flag,
    // so that a report, a switch's start and end, and the release see each other in one order.
    KSPIN_LOCK SwitchLock;
    // A status callback has run since device add registered it: the environment it stored is newer
    // than the one RegisterStatusCallback returned.
    BOOLEAN ReportSeen;
    // The environment the running (or last) switch set up.
    ULONG SwitchedEnvironment;
    // Memory kept for channels whose reset never completed.
    KSPIN_LOCK RetainedLock;
    LIST_ENTRY RetainedList;
    ULONG RetainedCount;
    ULONG NameNumber;  // n of "\Device\MBIMUDEClient<n>"
    PIPE_CONTEXT Pipes[UDE_MAX_PIPES];
};

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(WDFDEVICE_CONTEXT, UdeGetDeviceContext)

typedef struct _WDFDRIVER_UDECXMBIM_CONTEXT {
    LIST_ENTRY List;
    KSPIN_LOCK Lock;
    ULONG Count;
} WDFDRIVER_UDECXMBIM_CONTEXT, *PWDFDRIVER_UDECXMBIM_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(WDFDRIVER_UDECXMBIM_CONTEXT, UdeGetDriverContext)

typedef struct _REQUEST_CONTEXT {
    ULONG Unused;
} REQUEST_CONTEXT, *PREQUEST_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(REQUEST_CONTEXT, UdeGetRequestContext)

typedef struct _UDECX_USBDEVICE_CONTEXT {
    WDFDEVICE Device;
} UDECX_USBDEVICE_CONTEXT, *PUDECX_USBDEVICE_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(UDECX_USBDEVICE_CONTEXT, UdeGetUsbDeviceContext)

// The driver-wide pool type (NonPagedPoolNx from 6.2 on), set once in DriverEntry.
extern POOL_TYPE UdePoolType;

//
// driver.cpp: entry, device add, IOCTL forwarding, the capability query, clean-up.
//
extern "C" DRIVER_INITIALIZE DriverEntry;
EVT_WDF_DRIVER_DEVICE_ADD UdeClientEvtDeviceAdd;
EVT_WDF_OBJECT_CONTEXT_CLEANUP UdeClientEvtDriverContextCleanup;
EVT_WDF_OBJECT_CONTEXT_CLEANUP UdeClientEvtDeviceCleanup;
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL UdeClientEvtIoDeviceControl;
NTSTATUS UdeClientCreateDevice(PWDFDEVICE_INIT DeviceInit, PWDF_OBJECT_ATTRIBUTES Attributes,
                               WDFDEVICE* Device);
// Fills the 10 bytes of the capability answer; the table of known capabilities.
NTSTATUS UdeClientAnswerUsbCapability(const GUID* Capability, ULONG OutputLength, PVOID Output,
                                      PULONG ResultLength);
// Binds to the bus driver (query interface, else the IOCTL), enumerates and registers for reports.
NTSTATUS UdeClientBindBus(PWDFDEVICE_CONTEXT Context);

//
// registry.cpp.
//
NTSTATUS UdeClientReadParameters(WDFDEVICE Device);
NTSTATUS UdeClientReadUsbConfigMode(WDFDEVICE Device);
// The NTB record and NonMbimEnumeration as device add sets them.
VOID UdeClientSetDefaultParameters(PWDFDEVICE_CONTEXT Context);
// The driver-key reads on an open key (what UdeClientReadParameters does between open and close).
NTSTATUS UdeClientReadParametersFromKey(PWDFDEVICE_CONTEXT Context, WDFKEY Key);

//
// descriptors.cpp: every descriptor byte.
//
#define UDE_DEVICE_DESCRIPTOR_LENGTH 18
#define UDE_BOS_DESCRIPTOR_LENGTH 22
#define UDE_MAX_CONFIG_LENGTH 377
extern const UCHAR UdeBosDescriptor[UDE_BOS_DESCRIPTOR_LENGTH];
extern const UCHAR UdeLanguageDescriptor[4];
extern const char16_t* const UdeStrings[3];  // indexes 1, 2 and 3
// The device descriptor of an environment for the module's PCI device ID.
VOID UdeBuildDeviceDescriptor(ULONG Environment, ULONG PciDeviceId,
                              UCHAR Descriptor[UDE_DEVICE_DESCRIPTOR_LENGTH]);
// The configuration descriptor of an environment: its length (0 for an environment without one),
// written into Buffer when it holds that many bytes.
ULONG UdeBuildConfigDescriptor(ULONG Environment, ULONG UsbConfigMode, ULONG EnableRemoteWakeup,
                               PUCHAR Buffer, ULONG BufferLength);

//
// composition.cpp: the builders and the USB device set-up.
//
NTSTATUS BuildComposition1(PWDFDEVICE_CONTEXT Context);
NTSTATUS BuildComposition2(PWDFDEVICE_CONTEXT Context);
NTSTATUS BuildComposition7(PWDFDEVICE_CONTEXT Context);
NTSTATUS BuildComposition8(PWDFDEVICE_CONTEXT Context);
NTSTATUS InitUsbDevice(WDFDEVICE Device, ULONG Environment);
NTSTATUS CreateUsbDevice(WDFDEVICE Device, ULONG Environment);
// Signals every present role of every valid pipe (build and restart).
VOID UdeSignalAllWorkers(PWDFDEVICE_CONTEXT Context);

//
// switch.cpp.
//
MHI_STATUS_CALLBACK_FN OnModemStateChange;
NTSTATUS SwitchUsbComposition(PWDFDEVICE_CONTEXT Context, ULONG NewEnvironment, BOOLEAN ThroughBus);
NTSTATUS TearDownComposition(PWDFDEVICE_CONTEXT Context, BOOLEAN ThroughBus);
NTSTATUS PlugInUsbDevice(PWDFDEVICE_CONTEXT Context);
// Frees the notification and response nodes of every valid pipe with an interrupt queue.
VOID UdeFreeControlQueues(PWDFDEVICE_CONTEXT Context);

//
// usbdevice.cpp: endpoints and the USB device's state-change callbacks.
//
NTSTATUS CreateControlEndpoint(WDFDEVICE Device);
NTSTATUS CreateInterruptEndpoint(WDFDEVICE Device, ULONG PipeIndex);
NTSTATUS CreateBulkInEndpoint(WDFDEVICE Device, ULONG PipeIndex);
NTSTATUS CreateBulkOutEndpoint(WDFDEVICE Device, ULONG PipeIndex);
VOID FreeUsbDeviceInit(WDFDEVICE Device);
EVT_UDECX_WDF_DEVICE_QUERY_USB_CAPABILITY UdeClientEvtQueryUsbCapability;
EVT_UDECX_USB_DEVICE_D0_ENTRY UdeClientEvtUsbDeviceLinkPowerEntry;
EVT_UDECX_USB_DEVICE_D0_EXIT UdeClientEvtUsbDeviceLinkPowerExit;
EVT_UDECX_USB_DEVICE_SET_FUNCTION_SUSPEND_AND_WAKE UdeClientEvtUsbDeviceSetFunctionSuspendAndWake;
EVT_UDECX_USB_ENDPOINT_RESET UdeClientEvtUsbEndpointReset;

//
// queues.cpp: endpoint queues and ready callbacks.
//
NTSTATUS CreateControlQueue(WDFDEVICE Device, WDFQUEUE* Queue);
NTSTATUS CreateInterruptInQueue(WDFDEVICE Device, ULONG PipeIndex, WDFQUEUE* Queue);
NTSTATUS CreateBulkInQueue(WDFDEVICE Device, ULONG PipeIndex, WDFQUEUE* Queue);
NTSTATUS CreateBulkOutQueue(WDFDEVICE Device, ULONG PipeIndex, WDFQUEUE* Queue);
EVT_WDF_IO_QUEUE_STATE UdeClientEvtInterruptInQueueReady;
EVT_WDF_IO_QUEUE_STATE UdeClientEvtBulkInQueueReady;
EVT_WDF_IO_QUEUE_STATE UdeClientEvtBulkOutQueueReady;
EVT_WDF_IO_QUEUE_IO_STOP UdeClientEvtIoStop;
// Deletes the queues and locks of a pipe whose composition is gone (after its plug-out).
VOID UdeDeletePipeObjects(PPIPE_CONTEXT Pipe);

//
// pipes.cpp: pipes, channels and buffer pools.
//
NTSTATUS SetUpPipe(WDFDEVICE Device, PMHI_DEVICE_ENTRY Entry, ULONG ControlOut, ULONG ControlIn,
                   ULONG DataOut, ULONG DataIn);
NTSTATUS OpenPipeChannels(WDFDEVICE Device, ULONG PipeIndex);
NTSTATUS ReopenPipeChannels(WDFDEVICE Device, PPIPE_CONTEXT Pipe);
VOID ClosePipeChannels(PPIPE_CONTEXT Pipe);
VOID ResetPipeBuffers(PPIPE_CONTEXT Pipe);
NTSTATUS AllocateCtrlRxPool(PPIPE_CONTEXT Pipe);
NTSTATUS AllocateDataRxPool(PPIPE_CONTEXT Pipe);
NTSTATUS AllocateBulkCopyPool(PPIPE_CONTEXT Pipe);
NTSTATUS AllocateCtrlTxPool(PPIPE_CONTEXT Pipe);
NTSTATUS AllocateDataTxPool(PPIPE_CONTEXT Pipe);
// The index of a pipe by the rule control out, else data out, else data in.
ULONG UdePipeIndex(ULONG ControlOut, ULONG DataOut, ULONG DataIn);
BOOLEAN UdeIsMbimPipe(PPIPE_CONTEXT Pipe);
// Frees (or, when a reset of the pipe never completed, retains) the pipe's pool memory.
VOID UdeFreePipePools(PPIPE_CONTEXT Pipe);
// A reset callback of a channel kind came: clears the pipe's awaited mark (returning what it was:
// 0 none, 1 the flush waits for it, 2 the flush gave up on it) and frees memory kept for that channel
// once nothing else is awaited for it.
LONG UdeChannelResetSeen(PPIPE_CONTEXT Pipe, ULONG Kind);
// Frees every kept record (the device goes). PASSIVE_LEVEL.
VOID UdeReleaseAllRetained(PWDFDEVICE_CONTEXT Context);
// Channel number and handle of a kind.
ULONG UdeChannelOf(PPIPE_CONTEXT Pipe, ULONG Kind);
MHI_CHANNEL_HANDLE* UdeHandleOf(PPIPE_CONTEXT Pipe, ULONG Kind);

//
// transfer.cpp: the completion and reset callbacks a channel is opened with.
//
MHI_COMPLETION_CALLBACK_FN CtrlOutTransferComplete;
MHI_COMPLETION_CALLBACK_FN CtrlRxTransferComplete;
MHI_COMPLETION_CALLBACK_FN DataOutTransferComplete;
MHI_COMPLETION_CALLBACK_FN DataRxTransferComplete;
MHI_RESET_CALLBACK_FN FlushCtrlInChannelComplete;
MHI_RESET_CALLBACK_FN FlushCtrlOutChannelComplete;
MHI_RESET_CALLBACK_FN FlushDataInChannelComplete;
MHI_RESET_CALLBACK_FN FlushDataOutChannelComplete;
MHI_RESET_CALLBACK* UdeResetCallbackOf(ULONG Kind);
// Completes every transfer still listed for a channel kind and sets its reset-done event. With
// Retain the transfers may still be with the bus driver: they are kept, not freed.
VOID UdeFlushChannelLocally(PPIPE_CONTEXT Pipe, ULONG Kind, BOOLEAN Retain);
// Resets one channel through the bus driver (or locally) and waits up to 5 seconds for it.
VOID UdeFlushChannel(PPIPE_CONTEXT Pipe, ULONG Kind, BOOLEAN ThroughBus);
// Lending one element of a pool to the bus driver. The receive forms are called with the pool's lock
// held; the transmit forms copy the URB's bytes first and complete the URB themselves on a failure.
// The caller moves the element between its pool's lists.
NTSTATUS PostCtrlRxBuffer(PPIPE_CONTEXT Pipe, PMHI_BUFFER_ELEMENT Element);
NTSTATUS PostDataRxBuffer(PPIPE_CONTEXT Pipe, PMHI_BUFFER_ELEMENT Element);
NTSTATUS SendCtrlOut(PPIPE_CONTEXT Pipe, WDFREQUEST Request, const VOID* Data, ULONG Length,
                     PMHI_BUFFER_ELEMENT Element);
NTSTATUS SendDataOut(PPIPE_CONTEXT Pipe, WDFREQUEST Request, const VOID* Data, ULONG Length,
                     PMHI_BUFFER_ELEMENT Element);
// Takes back the pending transfers of a channel kind, oldest first, up to and including Last (all of
// them, with no data, when Last is NULL). STATUS_UNSUCCESSFUL when the pool and the list disagree.
NTSTATUS CompletePendingTransfers(PPIPE_CONTEXT Pipe, ULONG Kind, PPIPE_TRANSFER_CONTEXT Last);
// The bytes an element of a channel kind holds.
ULONG UdeElementDataSize(PPIPE_CONTEXT Pipe, ULONG Kind);
// Signals a function wake once per arming. PASSIVE_LEVEL, no lock held.
VOID UdeSignalFunctionWake(PPIPE_CONTEXT Pipe);

//
// workers.cpp: the worker threads.
//
NTSTATUS StartPipeWorker(PPIPE_CONTEXT Pipe, ULONG Role);
NTSTATUS StopPipeWorker(PPIPE_CONTEXT Pipe, ULONG Role);
BOOLEAN SignalPipeWorker(PPIPE_CONTEXT Pipe, ULONG Role);
BOOLEAN PausePipeWorker(PPIPE_CONTEXT Pipe, ULONG Role);
BOOLEAN ResumePipeWorker(PPIPE_CONTEXT Pipe, ULONG Role);
// Waits until no work pass of the role runs (after a pause, so none starts again).
VOID UdeWaitWorkerIdle(PPIPE_CONTEXT Pipe, ULONG Role);
VOID UdeInitPipeWorker(PPIPE_CONTEXT Pipe, ULONG Role);
// Whether the role exists: its channel is present.
BOOLEAN UdeWorkerRoleExists(PPIPE_CONTEXT Pipe, ULONG Role);
KSTART_ROUTINE CtrlOutWorker;
KSTART_ROUTINE DataRxPostWorker;
KSTART_ROUTINE BulkInWorker;
KSTART_ROUTINE DataOutWorker;
KSTART_ROUTINE CtrlRxWorker;

//
// flows.cpp: the work passes and the flows they drive (buffers to MHI and back, control messages,
// notifications). Each returns whether it moved something, so that a worker repeats while it does.
//
BOOLEAN SendPendingCommands(PPIPE_CONTEXT Pipe);
BOOLEAN RecycleCtrlTxBuffers(PPIPE_CONTEXT Pipe);
BOOLEAN PostFreeDataRxBuffers(PPIPE_CONTEXT Pipe);
BOOLEAN DeliverBulkIn(PPIPE_CONTEXT Pipe);
BOOLEAN SendBulkOut(PPIPE_CONTEXT Pipe);
BOOLEAN RecycleDataTxBuffers(PPIPE_CONTEXT Pipe);
BOOLEAN PostFreeCtrlRxBuffers(PPIPE_CONTEXT Pipe);
BOOLEAN QueueCtrlResponses(PPIPE_CONTEXT Pipe);
VOID MoveRxDataToBulkNodes(PPIPE_CONTEXT Pipe);
EVT_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL UdeClientEvtControlUrb;
EVT_WDF_WORKITEM UdeControlLineWork;
// The one way to finish a URB: the byte count is reported only with a success status.
VOID CompleteUrb(WDFREQUEST Request, NTSTATUS Status, ULONG BytesCompleted);

//
// control.cpp: the requests of the default control endpoint.
//
// Answers one control transfer into its buffer: the status and the byte count to complete it with, or
// STATUS_PENDING with the pipe whose command list takes a SEND_ENCAPSULATED_COMMAND.
NTSTATUS UdeAnswerControlRequest(PWDFDEVICE_CONTEXT Context, const WDF_USB_CONTROL_SETUP_PACKET* Setup,
                                 PUCHAR Buffer, ULONG Length, PULONG Bytes, PPIPE_CONTEXT* CommandPipe);
NTSTATUS GetEncapsulatedResponse(PPIPE_CONTEXT Pipe, USHORT Value, PUCHAR Buffer, ULONG Length, PULONG Bytes);
NTSTATUS GetNtbParameters(PWDFDEVICE_CONTEXT Context, PUCHAR Buffer, ULONG Length, PULONG Bytes);
NTSTATUS ResetFunction(PPIPE_CONTEXT Pipe);
// Takes a parked command off the list and completes it cancelled; nothing when the worker holds it.
VOID CancelPendingCommand(PPIPE_CONTEXT Pipe, WDFREQUEST Request);

//
// notify.cpp: the notification and response queues of a pipe with an interrupt-IN endpoint, and the
// pump that hands notifications to the host's interrupt-IN transfers. The queue operations are called
// with the pipe's notification lock held; the pump takes it itself.
//
// A host that never fetches must not exhaust memory: past these counts the oldest node is dropped.
#define UDE_MAX_RESPONSES 64
#define UDE_MAX_NOTIFICATIONS 128
NTSTATUS QueueControlNode(PPIPE_CONTEXT Pipe, PLIST_ENTRY Queue, const VOID* Bytes, ULONG Length,
                          PCONTROL_QUEUE_NODE* Node);
NTSTATUS QueueResponseAvailable(PLIST_ENTRY Queue, PPIPE_CONTEXT Pipe);
NTSTATUS QueueSerialState(PLIST_ENTRY Queue, PPIPE_CONTEXT Pipe, ULONG State);
// Unlinks a node queued by QueueControlNode (its caller's next step failed) and frees it.
VOID UnqueueControlNode(PPIPE_CONTEXT Pipe, PLIST_ENTRY Queue, PCONTROL_QUEUE_NODE Node);
VOID FreeControlQueue(PPIPE_CONTEXT Pipe, PLIST_ENTRY Queue);
VOID FreeControlNode(PCONTROL_QUEUE_NODE Node);
VOID PumpInterruptIn(PPIPE_CONTEXT Pipe);

//
// power.cpp.
//
EVT_WDF_DEVICE_D0_ENTRY UdeClientEvtDeviceD0Entry;
EVT_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED UdeClientEvtDeviceD0EntryPostInterruptsEnabled;
EVT_WDF_DEVICE_D0_EXIT UdeClientEvtDeviceD0Exit;
EVT_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED UdeClientEvtDeviceD0ExitPreInterruptsDisabled;
EVT_WDF_DEVICE_PREPARE_HARDWARE UdeClientEvtDevicePrepareHardware;
EVT_WDF_DEVICE_RELEASE_HARDWARE UdeClientEvtDeviceReleaseHardware;
NTSTATUS RestartPipes(PWDFDEVICE_CONTEXT Context);

//
// mbim_log.cpp, mbim_dumpers.cpp: the MBIM message log of the transfer paths.
//
#include "mbim_log.h"
