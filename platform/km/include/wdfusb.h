// The framework's USB records that the device emulation class extension uses: the 8-byte setup packet
// of a control transfer.
#pragma once

#include <wdf.h>

typedef union _WDF_USB_CONTROL_SETUP_PACKET {
    struct {
        union {
            struct {
                UCHAR Recipient : 2;  // BMREQUEST_TO_DEVICE, _INTERFACE, _ENDPOINT, _OTHER
                UCHAR Reserved : 3;
                UCHAR Type : 2;  // BMREQUEST_STANDARD, _CLASS, _VENDOR
                UCHAR Dir : 1;   // BMREQUEST_HOST_TO_DEVICE, _DEVICE_TO_HOST
            } Request;
            UCHAR Byte;
        } bm;
        UCHAR bRequest;
        union {
            struct {
                UCHAR LowByte;
                UCHAR HiByte;
            } Bytes;
            USHORT Value;
        } wValue;
        union {
            struct {
                UCHAR LowByte;
                UCHAR HiByte;
            } Bytes;
            USHORT Value;
        } wIndex;
        USHORT wLength;
    } Packet;
    struct {
        UCHAR Bytes[8];
    } Generic;
} WDF_USB_CONTROL_SETUP_PACKET, *PWDF_USB_CONTROL_SETUP_PACKET;

#ifdef __cplusplus
static_assert(sizeof(WDF_USB_CONTROL_SETUP_PACKET) == 8, "WDF_USB_CONTROL_SETUP_PACKET is 8 bytes");
#endif
