// The MHI client interface: the one boundary between the MHI host bus driver and the drivers that use
// its channels. The bus driver fills these records and offers them as query interfaces (version 1 on
// its own device only, version 2 on its device and on every child) and through two IOCTLs; clients call
// through the function pointers. Shared by the bus driver and the emulation driver; kernel mode only.
//
// Calling rules (IRQL of the caller):
//   EnumerateDevices, OpenChannel, CloseChannel, SendControlSignals  PASSIVE_LEVEL or APC_LEVEL
//   GetDataWindow, GetDeviceIds, GetDeviceValue                      up to DISPATCH_LEVEL
//   QueueTransfer, QueueTransferBatch, ResetChannelAsync             up to DISPATCH_LEVEL
//   RegisterStatusCallback, GetOsVersion                             PASSIVE_LEVEL
// Completion and status callbacks arrive at PASSIVE_LEVEL on the bus driver's worker threads with no
// bus-driver lock held; a reset callback may also run at once on the thread that asked for the reset.
#pragma once

#include <ntddk.h>

#include <stddef.h>

//
// Results of the interface operations (GetOsVersion returns an NTSTATUS instead).
//
typedef ULONG MHI_STATUS;

#define MHI_STATUS_SUCCESS ((MHI_STATUS)0)
#define MHI_STATUS_ERROR ((MHI_STATUS)1)
#define MHI_STATUS_DEVICE_NOT_FOUND ((MHI_STATUS)2)
#define MHI_STATUS_RING_FULL ((MHI_STATUS)3)
#define MHI_STATUS_NO_MEMORY ((MHI_STATUS)5)
#define MHI_STATUS_NOT_READY ((MHI_STATUS)7)
#define MHI_STATUS_TRANSFER_TOO_LARGE ((MHI_STATUS)11)
#define MHI_STATUS_LINK_DOWN ((MHI_STATUS)0xFFFFFFFF)

//
// Execution environments as the module reports them; other values are passed on unchanged.
//
typedef ULONG MHI_EXEC_ENV;

#define MHI_EE_PBL ((MHI_EXEC_ENV)0)
#define MHI_EE_SBL ((MHI_EXEC_ENV)1)
#define MHI_EE_AMSS ((MHI_EXEC_ENV)2)
#define MHI_EE_EDL ((MHI_EXEC_ENV)6)
#define MHI_EE_FP ((MHI_EXEC_ENV)7)
// The module reported a system error, the link is down, or re-initialisation failed.
#define MHI_EE_DEVICE_ERROR ((MHI_EXEC_ENV)255)

//
// MHI channels that both drivers name.
//
#define MHI_CH_MBIM_CONTROL_OUT 12
#define MHI_CH_MBIM_CONTROL_IN 13
#define MHI_CH_CONTROL_SIGNAL_OUT 18
#define MHI_CH_CONTROL_SIGNAL_IN 19
#define MHI_CH_HW_DATA_OUT 100
#define MHI_CH_HW_DATA_IN 101
#define MHI_CH_HW_AUX_IN 102

//
// Describes the one MHI device. The bus driver owns the array EnumerateDevices returns; other
// operations find the device by the VendorId and DeviceId of the entry they are given.
//
typedef struct _MHI_DEVICE_ENTRY {
    ULONG DeviceIndex;
    ULONG DeviceId;
    ULONG VendorId;
    ULONG MhiVersion;  // MHIVER as read when the registers were programmed; 0 before
    UCHAR Reserved[64];
} MHI_DEVICE_ENTRY, *PMHI_DEVICE_ENTRY;

// The physical range inside which every transfer buffer must lie: [WindowBase, WindowBase + WindowSize].
typedef struct _MHI_DATA_WINDOW {
    ULONG64 WindowBase;
    ULONG64 WindowSize;
} MHI_DATA_WINDOW, *PMHI_DATA_WINDOW;

// An open channel: the bus driver's slot for the channel number. Stays valid after CloseChannel; the
// same handle comes back when the channel is opened again.
typedef struct _MHI_CHANNEL_SLOT* MHI_CHANNEL_HANDLE;

#define MHI_TRANSFER_FLAG_NOTIFY 0x00000001       // a completion callback and byte count are wanted
#define MHI_TRANSFER_FLAG_NO_DOORBELL 0x00000002  // more descriptors follow: do not ring the doorbell yet

// A client-owned transfer request, lent to the bus driver from QueueTransfer until its completion
// callback (notify only) or until the channel is reset or closed; descriptors still queued then are not
// handed back.
typedef struct _MHI_TRANSFER_DESCRIPTOR {
    MHI_CHANNEL_HANDLE Channel;
    ULONG64 BufferAddress;   // physical, inside the data window
    ULONG Length;            // bytes, not 0
    ULONG Flags;             // MHI_TRANSFER_FLAG_*
    ULONG BytesTransferred;  // written by the bus driver at completion (notify only)
    PVOID Cookie;            // client value, not NULL; handed back in the completion record
    ULONG SignalChannel;     // the bus driver's own control-signal descriptors only
} MHI_TRANSFER_DESCRIPTOR, *PMHI_TRANSFER_DESCRIPTOR;

#define MHI_COMPLETION_DATA 0
#define MHI_COMPLETION_CONTROL_SIGNAL 1

// What a completion callback receives; valid only during the call.
typedef struct _MHI_COMPLETION_RECORD {
    PVOID Cookie;            // data: the descriptor's Cookie; control signal: the completion context
    ULONG64 BufferAddress;   // data: the descriptor's BufferAddress
    ULONG BytesTransferred;  // data: bytes moved for the descriptor
    ULONG Status;            // 0 after a data completion; STATUS_CANCELLED once a channel reset completed
    ULONG Kind;              // MHI_COMPLETION_DATA or MHI_COMPLETION_CONTROL_SIGNAL
    ULONG SignalValue;       // the last device-state value received for the channel
} MHI_COMPLETION_RECORD, *PMHI_COMPLETION_RECORD;

typedef struct _MHI_OS_VERSION {
    ULONG MajorVersion;
    ULONG MinorVersion;
    ULONG BuildNumber;
    ULONG PlatformId;
} MHI_OS_VERSION, *PMHI_OS_VERSION;

//
// Callbacks.
//
typedef VOID MHI_COMPLETION_CALLBACK_FN(PMHI_COMPLETION_RECORD Record);
typedef MHI_COMPLETION_CALLBACK_FN* MHI_COMPLETION_CALLBACK;
typedef VOID MHI_RESET_CALLBACK_FN(PVOID Context);
typedef MHI_RESET_CALLBACK_FN* MHI_RESET_CALLBACK;
// Value is an MHI_EXEC_ENV: the new execution environment, or MHI_EE_DEVICE_ERROR.
typedef VOID MHI_STATUS_CALLBACK_FN(PVOID Context, ULONG Value);
typedef MHI_STATUS_CALLBACK_FN* MHI_STATUS_CALLBACK;

//
// Operations.
//
typedef MHI_STATUS MHI_ENUMERATE_DEVICES_FN(PMHI_DEVICE_ENTRY* Entries, ULONG* Count);
typedef MHI_STATUS MHI_GET_DATA_WINDOW_FN(PMHI_DEVICE_ENTRY Entry, PMHI_DATA_WINDOW Window);
typedef MHI_STATUS MHI_OPEN_CHANNEL_FN(MHI_CHANNEL_HANDLE* Handle, ULONG Channel, PMHI_DEVICE_ENTRY Entry,
                                       MHI_COMPLETION_CALLBACK Completion, PVOID CompletionContext,
                                       MHI_RESET_CALLBACK ResetCallback, PVOID ResetContext);
typedef MHI_STATUS MHI_QUEUE_TRANSFER_FN(PMHI_TRANSFER_DESCRIPTOR Descriptor);
typedef MHI_STATUS MHI_QUEUE_TRANSFER_BATCH_FN(PMHI_TRANSFER_DESCRIPTOR Descriptors, ULONG Count);
typedef MHI_STATUS MHI_SEND_CONTROL_SIGNALS_FN(MHI_CHANNEL_HANDLE Channel, ULONG Value);
typedef MHI_STATUS MHI_RESET_CHANNEL_ASYNC_FN(MHI_CHANNEL_HANDLE Channel, MHI_RESET_CALLBACK Callback,
                                              PVOID Context);
typedef MHI_STATUS MHI_REGISTER_STATUS_CALLBACK_FN(PMHI_DEVICE_ENTRY Entry, ULONG Slot,
                                                   MHI_STATUS_CALLBACK Callback, ULONG* CurrentEnvironment,
                                                   PVOID Context);
typedef NTSTATUS MHI_GET_OS_VERSION_FN(PMHI_OS_VERSION Version);
typedef MHI_STATUS MHI_CLOSE_CHANNEL_FN(MHI_CHANNEL_HANDLE Channel);
typedef MHI_STATUS MHI_GET_DEVICE_IDS_FN(PMHI_DEVICE_ENTRY Entry, ULONG* VendorId, ULONG* DeviceId);
typedef MHI_STATUS MHI_GET_DEVICE_VALUE_FN(PMHI_DEVICE_ENTRY Entry, ULONG Slot, ULONG* Value);

//
// The interface records: the standard INTERFACE header followed by the operations, in this order.
//
typedef struct _MHI_CLIENT_INTERFACE {
    USHORT Size;     // sizeof(MHI_CLIENT_INTERFACE)
    USHORT Version;  // MHI_CLIENT_INTERFACE_VERSION
    PVOID Context;   // the bus driver's device when offered as a query interface; NULL in the IOCTL copy
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    MHI_ENUMERATE_DEVICES_FN* EnumerateDevices;
    MHI_GET_DATA_WINDOW_FN* GetDataWindow;
    MHI_OPEN_CHANNEL_FN* OpenChannel;
    MHI_QUEUE_TRANSFER_FN* QueueTransfer;
    MHI_QUEUE_TRANSFER_BATCH_FN* QueueTransferBatch;
    MHI_SEND_CONTROL_SIGNALS_FN* SendControlSignals;
    MHI_RESET_CHANNEL_ASYNC_FN* ResetChannelAsync;
    MHI_REGISTER_STATUS_CALLBACK_FN* RegisterStatusCallback;
    MHI_GET_OS_VERSION_FN* GetOsVersion;
    MHI_CLOSE_CHANNEL_FN* CloseChannel;
} MHI_CLIENT_INTERFACE, *PMHI_CLIENT_INTERFACE;

typedef struct _MHI_CLIENT_INTERFACE_V2 {
    USHORT Size;     // sizeof(MHI_CLIENT_INTERFACE_V2)
    USHORT Version;  // MHI_CLIENT_INTERFACE_VERSION_2
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    MHI_ENUMERATE_DEVICES_FN* EnumerateDevices;
    MHI_GET_DATA_WINDOW_FN* GetDataWindow;
    MHI_OPEN_CHANNEL_FN* OpenChannel;
    MHI_QUEUE_TRANSFER_FN* QueueTransfer;
    MHI_QUEUE_TRANSFER_BATCH_FN* QueueTransferBatch;
    MHI_SEND_CONTROL_SIGNALS_FN* SendControlSignals;
    MHI_RESET_CHANNEL_ASYNC_FN* ResetChannelAsync;
    MHI_REGISTER_STATUS_CALLBACK_FN* RegisterStatusCallback;
    MHI_GET_OS_VERSION_FN* GetOsVersion;
    MHI_CLOSE_CHANNEL_FN* CloseChannel;
    MHI_GET_DEVICE_IDS_FN* GetDeviceIds;
    MHI_GET_DEVICE_VALUE_FN* GetDeviceValue;
} MHI_CLIENT_INTERFACE_V2, *PMHI_CLIENT_INTERFACE_V2;

#define MHI_CLIENT_INTERFACE_VERSION 1
#define MHI_CLIENT_INTERFACE_VERSION_2 2

// {5F0B1C8C-821F-4E9C-87DD-B48DFF382564}: MHI_CLIENT_INTERFACE, version 1, offered on the bus FDO only.
inline constexpr GUID GUID_MHI_CLIENT_INTERFACE = {
    0x5F0B1C8C, 0x821F, 0x4E9C, {0x87, 0xDD, 0xB4, 0x8D, 0xFF, 0x38, 0x25, 0x64}};
// {8423EE14-80EC-4897-8989-C94826E00455}: MHI_CLIENT_INTERFACE_V2, version 2, on the FDO and every child.
inline constexpr GUID GUID_MHI_CLIENT_INTERFACE_V2 = {
    0x8423EE14, 0x80EC, 0x4897, {0x89, 0x89, 0xC9, 0x48, 0x26, 0xE0, 0x04, 0x55}};
// {3A4D657C-0A42-4501-9627-BA1B76FFC39D}: the bus driver's control device interface.
inline constexpr GUID GUID_DEVINTERFACE_MHI_CONTROL = {
    0x3A4D657C, 0x0A42, 0x4501, {0x96, 0x27, 0xBA, 0x1B, 0x76, 0xFF, 0xC3, 0x9D}};

// The interface-retrieval IOCTLs, answered for kernel-mode requesters only: the output buffer must be
// exactly the record's size (112 and 128 bytes); Context reads NULL in the returned copy.
#define MHI_IOCTL_CODE(function) \
    (((ULONG)0x00000004 << 16) | ((ULONG)(function) << 2))  // FILE_DEVICE_CONTROLLER
#define IOCTL_MHI_GET_INTERFACE MHI_IOCTL_CODE(0xA00)
#define IOCTL_MHI_GET_INTERFACE_V2 MHI_IOCTL_CODE(0xA01)

static_assert(sizeof(MHI_DEVICE_ENTRY) == 80, "MHI_DEVICE_ENTRY is 80 bytes");
static_assert(sizeof(MHI_DATA_WINDOW) == 16, "MHI_DATA_WINDOW is 16 bytes");
static_assert(sizeof(MHI_OS_VERSION) == 16, "MHI_OS_VERSION is 16 bytes");
static_assert(sizeof(MHI_TRANSFER_DESCRIPTOR) == 48, "MHI_TRANSFER_DESCRIPTOR keeps its x64 layout");
static_assert(offsetof(MHI_TRANSFER_DESCRIPTOR, Cookie) == 32, "MHI_TRANSFER_DESCRIPTOR.Cookie at 32");
static_assert(sizeof(MHI_COMPLETION_RECORD) == 32, "MHI_COMPLETION_RECORD keeps its x64 layout");
static_assert(sizeof(MHI_CLIENT_INTERFACE) == 112, "MHI_CLIENT_INTERFACE is 112 bytes");
static_assert(sizeof(MHI_CLIENT_INTERFACE_V2) == 128, "MHI_CLIENT_INTERFACE_V2 is 128 bytes");
static_assert(offsetof(MHI_CLIENT_INTERFACE, EnumerateDevices) == 32,
              "operations follow the INTERFACE header");
static_assert(offsetof(MHI_CLIENT_INTERFACE_V2, CloseChannel) == offsetof(MHI_CLIENT_INTERFACE, CloseChannel),
              "version 2 extends version 1");
static_assert(offsetof(MHI_CLIENT_INTERFACE_V2, GetDeviceValue) == 120, "GetDeviceValue is the last member");
static_assert(IOCTL_MHI_GET_INTERFACE == 0x42800 && IOCTL_MHI_GET_INTERFACE_V2 == 0x42804,
              "interface IOCTL codes");
