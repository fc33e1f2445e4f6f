// The USB stack's I/O control codes: the internal code that carries a URB down a USB device stack, and
// the host-controller codes that user-mode tools send to a controller's device interface
// (GUID_DEVINTERFACE_USB_HOST_CONTROLLER) or its "\\.\HCDn" link.
#pragma once

#include <ntddk.h>

#define USB_SUBMIT_URB 0
#define HCD_GET_ROOT_HUB_NAME 258
#define HCD_GET_DRIVERKEY_NAME 265

// Internal device control: Parameters.Others.Argument1 is the URB.
#define IOCTL_INTERNAL_USB_SUBMIT_URB \
    CTL_CODE(FILE_DEVICE_USB, USB_SUBMIT_URB, METHOD_NEITHER, FILE_ANY_ACCESS)

// Host-controller queries; both answer a counted, NUL-terminated UTF-16 name. An output buffer that
// holds the structure but not the whole name gets ActualLength only (the size a second call needs).
#define IOCTL_USB_GET_ROOT_HUB_NAME \
    CTL_CODE(FILE_DEVICE_USB, HCD_GET_ROOT_HUB_NAME, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_GET_HCD_DRIVERKEY_NAME \
    CTL_CODE(FILE_DEVICE_USB, HCD_GET_DRIVERKEY_NAME, METHOD_BUFFERED, FILE_ANY_ACCESS)

typedef struct _USB_ROOT_HUB_NAME {
    ULONG ActualLength;  // bytes of the whole structure with the name and its NUL
    WCHAR RootHubName[1];
} USB_ROOT_HUB_NAME, *PUSB_ROOT_HUB_NAME;

typedef struct _USB_HCD_DRIVERKEY_NAME {
    ULONG ActualLength;
    WCHAR DriverKeyName[1];
} USB_HCD_DRIVERKEY_NAME, *PUSB_HCD_DRIVERKEY_NAME;

#ifdef __cplusplus
static_assert(sizeof(USB_ROOT_HUB_NAME) == 8, "USB_ROOT_HUB_NAME is 8 bytes");
static_assert(sizeof(USB_HCD_DRIVERKEY_NAME) == 8, "USB_HCD_DRIVERKEY_NAME is 8 bytes");
#endif
