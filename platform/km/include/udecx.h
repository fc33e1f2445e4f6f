// The USB device emulation class extension (UdeCx) as a client driver sees it: a framework device
// becomes an emulated USB host controller with root ports; the driver builds emulated USB devices from
// descriptors, gives each endpoint a framework queue, and plugs the device into a port. The host's USB
// stack then enumerates it. The class extension answers the standard requests it can answer from the
// registered descriptors and the device state (descriptors, address, configuration, interface, SEL,
// isochronous delay, device status and features, endpoint halt, function suspend) and forwards every
// other control transfer to the default control endpoint's queue; a bulk or interrupt transfer goes
// to its endpoint's queue. Each transfer reaches the driver as an internal device-control request
// (IOCTL_INTERNAL_USB_SUBMIT_URB) carrying a URB, which the driver reads and completes with the
// UdecxUrb* calls.
//
// Objects: UDECXUSBDEVICE is a child of the controller's WDFDEVICE, UDECXUSBENDPOINT a child of its
// USB device; both carry framework contexts and are deleted with their parent. Calls that Windows
// allows only at PASSIVE_LEVEL check the caller's IRQL and stop the process with a bug check naming
// the call.
#pragma once

#include <wdf.h>

#include "usb.h"
#include "usbioctl.h"
#include "wdfusb.h"

WDF_DECLARE_HANDLE(UDECXUSBDEVICE);
WDF_DECLARE_HANDLE(UDECXUSBENDPOINT);

typedef struct _UDECXUSBDEVICE_INIT UDECXUSBDEVICE_INIT, *PUDECXUSBDEVICE_INIT;
typedef struct _UDECXUSBENDPOINT_INIT UDECXUSBENDPOINT_INIT, *PUDECXUSBENDPOINT_INIT;
// Records of the dynamic endpoint model (not offered by this class extension: its devices use simple
// endpoints); declared for the callback types.
typedef struct _UDECX_USB_ENDPOINT_INIT_AND_METADATA UDECX_USB_ENDPOINT_INIT_AND_METADATA,
    *PUDECX_USB_ENDPOINT_INIT_AND_METADATA;
typedef struct _UDECX_ENDPOINTS_CONFIGURE_PARAMS UDECX_ENDPOINTS_CONFIGURE_PARAMS,
    *PUDECX_ENDPOINTS_CONFIGURE_PARAMS;

//
// The emulated host controller.
//
typedef NTSTATUS EVT_UDECX_WDF_DEVICE_QUERY_USB_CAPABILITY(
    _In_ WDFDEVICE UdecxWdfDevice, _In_ PGUID CapabilityType, _In_ ULONG OutputBufferLength,
    _Out_writes_bytes_to_opt_(OutputBufferLength, *ResultLength) PVOID OutputBuffer,
    _Out_ PULONG ResultLength);
typedef EVT_UDECX_WDF_DEVICE_QUERY_USB_CAPABILITY* PFN_UDECX_WDF_DEVICE_QUERY_USB_CAPABILITY;
typedef VOID EVT_UDECX_WDF_DEVICE_RESET(_In_ WDFDEVICE UdecxWdfDevice);
typedef EVT_UDECX_WDF_DEVICE_RESET* PFN_UDECX_WDF_DEVICE_RESET;

typedef enum _UDECX_WDF_DEVICE_RESET_ACTION {
    UdecxWdfDeviceResetActionResetEachUsbDevice = 0,
    UdecxWdfDeviceResetActionResetWdfDevice,
} UDECX_WDF_DEVICE_RESET_ACTION,
    *PUDECX_WDF_DEVICE_RESET_ACTION;

typedef struct _UDECX_WDF_DEVICE_CONFIG {
    ULONG Size;
    PFN_UDECX_WDF_DEVICE_QUERY_USB_CAPABILITY EvtUdecxWdfDeviceQueryUsbCapability;
    // Root ports, numbered from 1: the USB 2.0 ports first, then the USB 3.0 ports.
    USHORT NumberOfUsb20Ports;
    USHORT NumberOfUsb30Ports;
    PFN_UDECX_WDF_DEVICE_RESET EvtUdecxWdfDeviceReset;
    UDECX_WDF_DEVICE_RESET_ACTION ResetAction;
} UDECX_WDF_DEVICE_CONFIG, *PUDECX_WDF_DEVICE_CONFIG;

#ifdef __cplusplus
static_assert(sizeof(UDECX_WDF_DEVICE_CONFIG) == 40, "UDECX_WDF_DEVICE_CONFIG is 40 bytes on x64");
#endif

// One USB 2.0 and one USB 3.0 port, each device reset on its own.
FORCEINLINE VOID UDECX_WDF_DEVICE_CONFIG_INIT(_Out_ PUDECX_WDF_DEVICE_CONFIG Config,
                                              _In_ PFN_UDECX_WDF_DEVICE_QUERY_USB_CAPABILITY
                                                  EvtUdecxWdfDeviceQueryUsbCapability) {
    RtlZeroMemory(Config, sizeof(UDECX_WDF_DEVICE_CONFIG));
    Config->Size = sizeof(UDECX_WDF_DEVICE_CONFIG);
    Config->EvtUdecxWdfDeviceQueryUsbCapability = EvtUdecxWdfDeviceQueryUsbCapability;
    Config->NumberOfUsb20Ports = 1;
    Config->NumberOfUsb30Ports = 1;
    Config->ResetAction = UdecxWdfDeviceResetActionResetEachUsbDevice;
}

//
// Emulated USB devices.
//
typedef enum _UDECX_USB_DEVICE_SPEED {
    UdecxUsbLowSpeed = 0,
    UdecxUsbFullSpeed,
    UdecxUsbHighSpeed,
    UdecxUsbSuperSpeed,
} UDECX_USB_DEVICE_SPEED,
    *PUDECX_USB_DEVICE_SPEED;

typedef enum _UDECX_ENDPOINT_TYPE {
    UdecxEndpointTypeSimple = 0,
    UdecxEndpointTypeDynamic,
} UDECX_ENDPOINT_TYPE,
    *PUDECX_ENDPOINT_TYPE;

// Whether the device may wake the host from the low-power link state it enters: set by the host's
// DEVICE_REMOTE_WAKEUP feature for a USB 2.0 device; not applicable to a SuperSpeed device, whose
// functions are armed one by one (function suspend).
typedef enum _UDECX_USB_DEVICE_WAKE_SETTING {
    UdeUsbDeviceWakeDisabled = 0,
    UdeUsbDeviceWakeEnabled = 1,
    UdeUsbDeviceWakeNotApplicable = 2,
} UDECX_USB_DEVICE_WAKE_SETTING,
    *PUDECX_USB_DEVICE_WAKE_SETTING;

// A function's state after the host's SET_FEATURE(FUNCTION_SUSPEND).
typedef enum _UDECX_USB_DEVICE_FUNCTION_POWER {
    UdecxUsbDeviceFunctionNotSuspended = 0,
    UdecxUsbDeviceFunctionSuspendedCannotWake = 1,
    UdecxUsbDeviceFunctionSuspendedCanWake = 2,
} UDECX_USB_DEVICE_FUNCTION_POWER,
    *PUDECX_USB_DEVICE_FUNCTION_POWER;

// The link leaves its low-power state (U3 exit, resume): the device is working again.
typedef NTSTATUS EVT_UDECX_USB_DEVICE_D0_ENTRY(_In_ WDFDEVICE UdecxWdfDevice,
                                               _In_ UDECXUSBDEVICE UdecxUsbDevice);
typedef EVT_UDECX_USB_DEVICE_D0_ENTRY* PFN_UDECX_USB_DEVICE_D0_ENTRY;
// The link enters its low-power state (U3, suspend), with the wake setting the host left.
typedef NTSTATUS EVT_UDECX_USB_DEVICE_D0_EXIT(_In_ WDFDEVICE UdecxWdfDevice,
                                              _In_ UDECXUSBDEVICE UdecxUsbDevice,
                                              _In_ UDECX_USB_DEVICE_WAKE_SETTING WakeSetting);
typedef EVT_UDECX_USB_DEVICE_D0_EXIT* PFN_UDECX_USB_DEVICE_D0_EXIT;
// SET_FEATURE(FUNCTION_SUSPEND) of the function whose first interface is Interface.
typedef NTSTATUS EVT_UDECX_USB_DEVICE_SET_FUNCTION_SUSPEND_AND_WAKE(
    _In_ WDFDEVICE UdecxWdfDevice, _In_ UDECXUSBDEVICE UdecxUsbDevice, _In_ ULONG Interface,
    _In_ UDECX_USB_DEVICE_FUNCTION_POWER FunctionPower);
typedef EVT_UDECX_USB_DEVICE_SET_FUNCTION_SUSPEND_AND_WAKE*
    PFN_UDECX_USB_DEVICE_SET_FUNCTION_SUSPEND_AND_WAKE;
typedef VOID EVT_UDECX_USB_DEVICE_POST_ENUMERATION_RESET(_In_ WDFDEVICE UdecxWdfDevice,
                                                         _In_ UDECXUSBDEVICE UdecxUsbDevice,
                                                         _In_ WDFREQUEST Request);
typedef EVT_UDECX_USB_DEVICE_POST_ENUMERATION_RESET* PFN_UDECX_USB_DEVICE_POST_ENUMERATION_RESET;
typedef NTSTATUS EVT_UDECX_USB_DEVICE_DEFAULT_ENDPOINT_ADD(_In_ UDECXUSBDEVICE UdecxUsbDevice,
                                                           _In_ PUDECXUSBENDPOINT_INIT UdecxUsbEndpointInit);
typedef EVT_UDECX_USB_DEVICE_DEFAULT_ENDPOINT_ADD* PFN_UDECX_USB_DEVICE_DEFAULT_ENDPOINT_ADD;
typedef NTSTATUS EVT_UDECX_USB_DEVICE_ENDPOINT_ADD(
    _In_ UDECXUSBDEVICE UdecxUsbDevice, _In_ PUDECX_USB_ENDPOINT_INIT_AND_METADATA EndpointToCreate);
typedef EVT_UDECX_USB_DEVICE_ENDPOINT_ADD* PFN_UDECX_USB_DEVICE_ENDPOINT_ADD;
typedef VOID EVT_UDECX_USB_DEVICE_ENDPOINTS_CONFIGURE(_In_ UDECXUSBDEVICE UdecxUsbDevice,
                                                      _In_ WDFREQUEST Request,
                                                      _In_ PUDECX_ENDPOINTS_CONFIGURE_PARAMS Params);
typedef EVT_UDECX_USB_DEVICE_ENDPOINTS_CONFIGURE* PFN_UDECX_USB_DEVICE_ENDPOINTS_CONFIGURE;

typedef struct _UDECX_USB_DEVICE_STATE_CHANGE_CALLBACKS {
    ULONG Size;
    PFN_UDECX_USB_DEVICE_D0_ENTRY EvtUsbDeviceLinkPowerEntry;
    PFN_UDECX_USB_DEVICE_D0_EXIT EvtUsbDeviceLinkPowerExit;
    PFN_UDECX_USB_DEVICE_SET_FUNCTION_SUSPEND_AND_WAKE EvtUsbDeviceSetFunctionSuspendAndWake;
    PFN_UDECX_USB_DEVICE_POST_ENUMERATION_RESET EvtUsbDeviceReset;
    // The dynamic endpoint model's callbacks; a device with simple endpoints leaves them NULL.
    PFN_UDECX_USB_DEVICE_DEFAULT_ENDPOINT_ADD EvtUsbDeviceDefaultEndpointAdd;
    PFN_UDECX_USB_DEVICE_ENDPOINT_ADD EvtUsbDeviceEndpointAdd;
    PFN_UDECX_USB_DEVICE_ENDPOINTS_CONFIGURE EvtUsbDeviceEndpointsConfigure;
} UDECX_USB_DEVICE_STATE_CHANGE_CALLBACKS, *PUDECX_USB_DEVICE_STATE_CHANGE_CALLBACKS;

#ifdef __cplusplus
static_assert(sizeof(UDECX_USB_DEVICE_STATE_CHANGE_CALLBACKS) == 64,
              "UDECX_USB_DEVICE_STATE_CHANGE_CALLBACKS is 64 bytes on x64");
#endif

FORCEINLINE VOID
UDECX_USB_DEVICE_STATE_CHANGE_CALLBACKS_INIT(_Out_ PUDECX_USB_DEVICE_STATE_CHANGE_CALLBACKS Callbacks) {
    RtlZeroMemory(Callbacks, sizeof(UDECX_USB_DEVICE_STATE_CHANGE_CALLBACKS));
    Callbacks->Size = sizeof(UDECX_USB_DEVICE_STATE_CHANGE_CALLBACKS);
}

// The root ports a device is plugged into: 0 for "none of this kind". A SuperSpeed device takes the
// USB 3.0 port, any other device the USB 2.0 port.
typedef struct _UDECX_USB_DEVICE_PLUG_IN_OPTIONS {
    ULONG Size;
    ULONG Usb20PortNumber;
    ULONG Usb30PortNumber;
} UDECX_USB_DEVICE_PLUG_IN_OPTIONS, *PUDECX_USB_DEVICE_PLUG_IN_OPTIONS;

#ifdef __cplusplus
static_assert(sizeof(UDECX_USB_DEVICE_PLUG_IN_OPTIONS) == 12, "UDECX_USB_DEVICE_PLUG_IN_OPTIONS is 12 bytes");
#endif

FORCEINLINE VOID UDECX_USB_DEVICE_PLUG_IN_OPTIONS_INIT(_Out_ PUDECX_USB_DEVICE_PLUG_IN_OPTIONS Options) {
    RtlZeroMemory(Options, sizeof(UDECX_USB_DEVICE_PLUG_IN_OPTIONS));
    Options->Size = sizeof(UDECX_USB_DEVICE_PLUG_IN_OPTIONS);
}

//
// Endpoints.
//
// CLEAR_FEATURE(ENDPOINT_HALT) of the endpoint: the driver completes Request (WdfRequestComplete) when
// the endpoint is reset; that status answers the host.
typedef VOID EVT_UDECX_USB_ENDPOINT_RESET(_In_ UDECXUSBENDPOINT UdecxUsbEndpoint, _In_ WDFREQUEST Request);
typedef EVT_UDECX_USB_ENDPOINT_RESET* PFN_UDECX_USB_ENDPOINT_RESET;
typedef VOID EVT_UDECX_USB_ENDPOINT_START(_In_ UDECXUSBENDPOINT UdecxUsbEndpoint);
typedef EVT_UDECX_USB_ENDPOINT_START* PFN_UDECX_USB_ENDPOINT_START;
typedef VOID EVT_UDECX_USB_ENDPOINT_PURGE(_In_ UDECXUSBENDPOINT UdecxUsbEndpoint);
typedef EVT_UDECX_USB_ENDPOINT_PURGE* PFN_UDECX_USB_ENDPOINT_PURGE;

typedef struct _UDECX_USB_ENDPOINT_CALLBACKS {
    ULONG Size;
    PFN_UDECX_USB_ENDPOINT_RESET EvtUsbEndpointReset;
    PFN_UDECX_USB_ENDPOINT_START EvtUsbEndpointStart;
    PFN_UDECX_USB_ENDPOINT_PURGE EvtUsbEndpointPurge;
} UDECX_USB_ENDPOINT_CALLBACKS, *PUDECX_USB_ENDPOINT_CALLBACKS;

#ifdef __cplusplus
static_assert(sizeof(UDECX_USB_ENDPOINT_CALLBACKS) == 32, "UDECX_USB_ENDPOINT_CALLBACKS is 32 bytes on x64");
#endif

FORCEINLINE VOID UDECX_USB_ENDPOINT_CALLBACKS_INIT(_Out_ PUDECX_USB_ENDPOINT_CALLBACKS Callbacks,
                                                   _In_ PFN_UDECX_USB_ENDPOINT_RESET EvtUsbEndpointReset) {
    RtlZeroMemory(Callbacks, sizeof(UDECX_USB_ENDPOINT_CALLBACKS));
    Callbacks->Size = sizeof(UDECX_USB_ENDPOINT_CALLBACKS);
    Callbacks->EvtUsbEndpointReset = EvtUsbEndpointReset;
}

#ifdef __cplusplus
extern "C" {
#endif

//
// Controller. PASSIVE_LEVEL unless noted.
//
// Makes the device to be created an emulated host controller: its internal device-control requests
// are USB requests routed by the class extension. Called in EvtDriverDeviceAdd before WdfDeviceCreate.
NTKERNELAPI NTSTATUS NTAPI UdecxInitializeWdfDeviceInit(_Inout_ PWDFDEVICE_INIT WdfDeviceInit);
// Gives the created device its root ports and capability callback. STATUS_INVALID_DEVICE_REQUEST for a
// device whose init was not initialised for the class extension or that has emulation already,
// STATUS_INVALID_PARAMETER for a configuration of another size or without ports.
NTKERNELAPI NTSTATUS NTAPI UdecxWdfDeviceAddUsbDeviceEmulation(_In_ WDFDEVICE WdfDevice,
                                                               _In_ PUDECX_WDF_DEVICE_CONFIG Config);
// Offers a device-control request from user mode to the class extension: TRUE when it answered (and
// completed) it, as it does the host-controller queries of usbioctl.h; FALSE leaves the request to the
// driver. Up to DISPATCH_LEVEL.
NTKERNELAPI BOOLEAN NTAPI UdecxWdfDeviceTryHandleUserIoctl(_In_ WDFDEVICE UdecxWdfDevice,
                                                           _In_ WDFREQUEST Request);

//
// USB devices. PASSIVE_LEVEL.
//
// A device init for the controller, or NULL when none can be allocated.
NTKERNELAPI PUDECXUSBDEVICE_INIT NTAPI UdecxUsbDeviceInitAllocate(_In_ WDFDEVICE UdecxWdfDevice);
NTKERNELAPI VOID NTAPI UdecxUsbDeviceInitFree(_In_ PUDECXUSBDEVICE_INIT UdecxUsbDeviceInit);
NTKERNELAPI VOID NTAPI
UdecxUsbDeviceInitSetStateChangeCallbacks(_Inout_ PUDECXUSBDEVICE_INIT UdecxUsbDeviceInit,
                                          _In_ PUDECX_USB_DEVICE_STATE_CHANGE_CALLBACKS StateChangeCallbacks);
NTKERNELAPI VOID NTAPI UdecxUsbDeviceInitSetSpeed(_Inout_ PUDECXUSBDEVICE_INIT UdecxUsbDeviceInit,
                                                  _In_ UDECX_USB_DEVICE_SPEED UsbDeviceSpeed);
NTKERNELAPI VOID NTAPI UdecxUsbDeviceInitSetEndpointsType(_Inout_ PUDECXUSBDEVICE_INIT UdecxUsbDeviceInit,
                                                          _In_ UDECX_ENDPOINT_TYPE UdecxEndpointType);
// Descriptors the class extension answers GET_DESCRIPTOR with, copied at the call and kept by their
// type (byte 1) and index: AddDescriptor registers index 0, AddDescriptorWithIndex the given index; a
// second descriptor of the same type and index replaces the first. STATUS_INVALID_PARAMETER for a
// descriptor shorter than 2 bytes or whose bLength exceeds the bytes given.
NTKERNELAPI NTSTATUS NTAPI UdecxUsbDeviceInitAddDescriptor(_Inout_ PUDECXUSBDEVICE_INIT UdecxUsbDeviceInit,
                                                           _In_reads_bytes_(DescriptorLength)
                                                               PUCHAR Descriptor,
                                                           _In_ USHORT DescriptorLength);
NTKERNELAPI NTSTATUS NTAPI UdecxUsbDeviceInitAddDescriptorWithIndex(
    _Inout_ PUDECXUSBDEVICE_INIT UdecxUsbDeviceInit, _In_reads_bytes_(DescriptorLength) PUCHAR Descriptor,
    _In_ USHORT DescriptorLength, _In_ UCHAR DescriptorIndex);
// A string descriptor built from the text (UTF-16LE after the two header bytes), answered for its
// index and language. STATUS_INVALID_PARAMETER for a text longer than 126 characters.
NTKERNELAPI NTSTATUS NTAPI UdecxUsbDeviceInitAddStringDescriptor(
    _Inout_ PUDECXUSBDEVICE_INIT UdecxUsbDeviceInit, _In_ PCUNICODE_STRING String, _In_ UCHAR DescriptorIndex,
    _In_ USHORT LanguageID);
// Creates the USB device, a child of the controller; on success the init is consumed (*init set to
// NULL), on failure it stays the caller's. STATUS_NOT_SUPPORTED for the dynamic endpoint model.
NTKERNELAPI NTSTATUS NTAPI UdecxUsbDeviceCreate(_Inout_ PUDECXUSBDEVICE_INIT* UdecxUsbDeviceInit,
                                                _In_opt_ PWDF_OBJECT_ATTRIBUTES Attributes,
                                                _Out_ UDECXUSBDEVICE* UdecxUsbDevice);
// Connects the device to a root port. Before the controller has started, the device is attached when
// it starts. STATUS_INVALID_PARAMETER for a port number that is not a port of the device's kind,
// STATUS_INVALID_DEVICE_STATE for a device plugged in already or a port taken.
NTKERNELAPI NTSTATUS NTAPI UdecxUsbDevicePlugIn(_In_ UDECXUSBDEVICE UdecxUsbDevice,
                                                _In_ PUDECX_USB_DEVICE_PLUG_IN_OPTIONS PlugInOptions);
// Synchronous: detaches the device from the host, completes every URB still queued on its endpoints
// with STATUS_CANCELLED (USBD_STATUS_CANCELED), and deletes the endpoints and the device. No callback of
// the device or its endpoints runs once it returns. URBs the driver holds stay the driver's to complete.
NTKERNELAPI NTSTATUS NTAPI UdecxUsbDevicePlugOutAndDelete(_In_ UDECXUSBDEVICE UdecxUsbDevice);
// The function whose first interface is Interface asks the host to wake it (SuperSpeed function
// wake): a link in U3 is brought back to U0 first. STATUS_INVALID_DEVICE_STATE when the device is not
// attached to the host or is not a SuperSpeed device.
NTKERNELAPI NTSTATUS NTAPI UdecxUsbDeviceSignalFunctionWake(_In_ UDECXUSBDEVICE UdecxUsbDevice,
                                                            _In_ ULONG Interface);

//
// Simple endpoints. PASSIVE_LEVEL unless noted.
//
NTKERNELAPI PUDECXUSBENDPOINT_INIT NTAPI
UdecxUsbSimpleEndpointInitAllocate(_In_ UDECXUSBDEVICE UdecxUsbDevice);
NTKERNELAPI VOID NTAPI UdecxUsbEndpointInitFree(_In_ PUDECXUSBENDPOINT_INIT UdecxUsbEndpointInit);
// 0 is the default control endpoint; bit 7 set is an IN endpoint.
NTKERNELAPI VOID NTAPI UdecxUsbEndpointInitSetEndpointAddress(
    _Inout_ PUDECXUSBENDPOINT_INIT UdecxUsbEndpointInit, _In_ UCHAR EndpointAddress);
NTKERNELAPI VOID NTAPI UdecxUsbEndpointInitSetCallbacks(_Inout_ PUDECXUSBENDPOINT_INIT UdecxUsbEndpointInit,
                                                        _In_ PUDECX_USB_ENDPOINT_CALLBACKS EndpointCallbacks);
// Creates the endpoint, a child of its USB device; on success the init is consumed. Fails with
// STATUS_INVALID_DEVICE_STATE once the device is plugged in and STATUS_OBJECT_NAME_COLLISION for an
// address that has an endpoint already.
NTKERNELAPI NTSTATUS NTAPI UdecxUsbEndpointCreate(_Inout_ PUDECXUSBENDPOINT_INIT* UdecxUsbEndpointInit,
                                                  _In_opt_ PWDF_OBJECT_ATTRIBUTES Attributes,
                                                  _Out_ UDECXUSBENDPOINT* UdecxUsbEndpoint);
// The queue (of the controller's device) that receives the endpoint's URBs. Up to DISPATCH_LEVEL.
NTKERNELAPI VOID NTAPI UdecxUsbEndpointSetWdfIoQueue(_In_ UDECXUSBENDPOINT UdecxUsbEndpoint,
                                                     _In_ WDFQUEUE WdfQueue);

//
// URBs: requests of IOCTL_INTERNAL_USB_SUBMIT_URB from an endpoint's queue. Up to DISPATCH_LEVEL.
//
// The setup packet of a control transfer; STATUS_INVALID_PARAMETER for a transfer of another type.
NTKERNELAPI NTSTATUS NTAPI
UdecxUrbRetrieveControlSetupPacket(_In_ WDFREQUEST Request, _Out_ PWDF_USB_CONTROL_SETUP_PACKET SetupPacket);
// The transfer buffer and its length (OUT: the data sent; IN: room for the answer). The buffer belongs
// to the URB: valid until the request is completed. STATUS_INVALID_PARAMETER when the transfer has no
// data stage (length 0).
NTKERNELAPI NTSTATUS NTAPI UdecxUrbRetrieveBuffer(_In_ WDFREQUEST Request, _Outptr_ PUCHAR* TransferBuffer,
                                                  _Out_ PULONG Length);
// The number of bytes transferred, reported to the host with the completion.
NTKERNELAPI VOID NTAPI UdecxUrbSetBytesCompleted(_In_ WDFREQUEST Request, _In_ ULONG BytesCompleted);
// Completes the URB and its request; the URB's USBD status follows the NTSTATUS (success, cancelled,
// and each failure as the Windows class extension maps it, a failure without its own USBD status as a
// stall).
NTKERNELAPI VOID NTAPI UdecxUrbCompleteWithNtStatus(_In_ WDFREQUEST Request, _In_ NTSTATUS Status);
// Completes the URB with a USBD status; the request's NTSTATUS follows it.
NTKERNELAPI VOID NTAPI UdecxUrbComplete(_In_ WDFREQUEST Request, _In_ USBD_STATUS UsbdStatus);

#ifdef __cplusplus
}
#endif
