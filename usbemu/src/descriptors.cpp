// Every descriptor byte of the emulated USB device: the device descriptor per environment, the BOS
// descriptor, the strings, and the configuration descriptor of each composition, assembled from one
// table of function blocks. Pure data and byte copies; any IRQL.
#include "wendrel.h"

#include "module_identity.h"

// bLength 5, BOS, wTotalLength 22, two capabilities; USB 2.0 extension with link power management;
// SuperSpeed capability: full, high and SuperSpeed, functionality from SuperSpeed on, no exit latencies.
const UCHAR UdeBosDescriptor[UDE_BOS_DESCRIPTOR_LENGTH] = {
    0x05, 0x0F, 0x16, 0x00, 0x02,                                // BOS
    0x07, 0x10, 0x02, 0x02, 0x00, 0x00, 0x00,                    // USB 2.0 extension
    0x0A, 0x10, 0x03, 0x00, 0x0E, 0x00, 0x03, 0x00, 0x00, 0x00,  // SuperSpeed USB device capability
};

const UCHAR UdeLanguageDescriptor[4] = {0x04, 0x03, 0x09, 0x04};

const char16_t* const UdeStrings[3] = {u"Tarvell", u"Tarvell UDE Client", u"90abcdef"};

namespace {

enum EndpointForm { BulkIn, BulkOut, BulkOutBurst15, InterruptIn };

constexpr UCHAR kEndpointLength = 13;

ULONG WriteEndpoint(PUCHAR out, EndpointForm form, UCHAR address) {
    const UCHAR bulk[7] = {0x07, 0x05, address, 0x02, 0x00, 0x04, 0x00};
    const UCHAR interrupt[7] = {0x07, 0x05, address, 0x03, 0x00, 0x04, 0x01};
    const UCHAR burst15[6] = {0x06, 0x30, 0x0F, 0x00, 0x00, 0x00};
    const UCHAR burst2[6] = {0x06, 0x30, 0x02, 0x00, 0x00, 0x00};
    const UCHAR interruptCompanion[6] = {0x06, 0x30, 0x00, 0x00, 0x00, 0x04};
    RtlCopyMemory(out, form == InterruptIn ? interrupt : bulk, 7);
    const UCHAR* companion = form == InterruptIn ? interruptCompanion : (form == BulkOut ? burst2 : burst15);
    RtlCopyMemory(out + 7, companion, 6);
    return kEndpointLength;
}

// The MBIM function: association, communication interface with its class descriptors and notification
// endpoint, data interface with alternate settings 0 (no endpoints) and 1 (bulk IN and OUT).
constexpr UCHAR kMbimHead[] = {
    0x08, 0x0B, 0x00, 0x02, 0x02, 0x0E, 0x00, 0x00,                          // interface association
    0x09, 0x04, 0x00, 0x00, 0x01, 0x02, 0x0E, 0x00, 0x00,                    // interface 0
    0x05, 0x24, 0x00, 0x10, 0x01,                                            // CDC header 1.10
    0x05, 0x24, 0x06, 0x00, 0x01,                                            // CDC union 0 -> 1
    0x0C, 0x24, 0x1B, 0x00, 0x01, 0x00, 0x10, 0x20, 0x80, 0x00, 0x10, 0x20,  // MBIM functional
    0x08, 0x24, 0x1C, 0x00, 0x01, 0x40, 0xDC, 0x05,                          // MBIM extended functional
};
constexpr UCHAR kMbimData[] = {
    0x09, 0x04, 0x01, 0x00, 0x00, 0x0A, 0x00, 0x02, 0x00,  // interface 1, alternate 0
    0x05, 0x24, 0x00, 0x02, 0x01,                          // class-specific
    0x09, 0x04, 0x01, 0x01, 0x02, 0x0A, 0x00, 0x02, 0x00,  // interface 1, alternate 1
    0x05, 0x24, 0x00, 0x02, 0x01,                          // class-specific
};

ULONG WriteMbimBlock(PUCHAR out) {
    ULONG n = 0;
    RtlCopyMemory(out + n, kMbimHead, sizeof(kMbimHead));
    n += sizeof(kMbimHead);
    n += WriteEndpoint(out + n, InterruptIn, 0x82);
    RtlCopyMemory(out + n, kMbimData, sizeof(kMbimData));
    n += sizeof(kMbimData);
    n += WriteEndpoint(out + n, BulkIn, 0x81);
    n += WriteEndpoint(out + n, BulkOut, 0x01);
    return n;
}

// A vendor function: one interface descriptor and its endpoints.
struct VendorBlock {
    UCHAR interfaceNumber;
    UCHAR cls, subclass, protocol;
    UCHAR endpointCount;
    EndpointForm forms[3];
    UCHAR addresses[3];
};

// Mission-mode blocks in the order of their bits (0x001 is the MBIM block above).
struct MissionBlock {
    ULONG bit;
    VendorBlock block;
};
constexpr MissionBlock kMissionBlocks[] = {
    {0x004, {0x02, 0xFF, 0xFF, 0xFF, 1, {InterruptIn}, {0x83}}},
    {0x008, {0x03, 0xFF, 0xFF, 0xFF, 2, {BulkIn, BulkOut}, {0x84, 0x04}}},
    {0x020, {0x05, 0xFF, 0xFF, 0xFF, 2, {BulkIn, BulkOut}, {0x86, 0x06}}},
    {0x040, {0x06, 0xFF, 0xFF, 0xFF, 2, {BulkIn, BulkOut}, {0x87, 0x07}}},
    {0x080, {0x07, 0xFF, 0xFF, 0xFF, 1, {BulkIn}, {0x88}}},
    {0x100, {0x08, 0xFF, 0x42, 0x01, 2, {BulkIn, BulkOut}, {0x89, 0x09}}},
    {0x200, {0x09, 0xFF, 0xFF, 0xFF, 3, {BulkIn, BulkOut, InterruptIn}, {0x8A, 0x0A, 0x8B}}},
    {0x800, {0x0B, 0xFF, 0xFF, 0xFF, 1, {BulkIn}, {0x8D}}},
};
constexpr VendorBlock kSblBlock = {0x04, 0xFF, 0xFF, 0x13, 2, {BulkIn, BulkOut}, {0x85, 0x05}};
constexpr VendorBlock kSblAuxBlock = {0x0A, 0xFF, 0x00, 0x00, 2, {BulkIn, BulkOutBurst15}, {0x8C, 0x0C}};
constexpr VendorBlock kFlashBlock = {0x0C, 0xFF, 0x00, 0x00, 2, {BulkIn, BulkOut}, {0x8E, 0x0E}};
constexpr VendorBlock kEnv8Block = {0x08, 0xFF, 0xFF, 0xFF, 2, {BulkIn, BulkOut}, {0x89, 0x09}};

ULONG VendorBlockLength(const VendorBlock& block) {
    return 9 + kEndpointLength * block.endpointCount;
}

ULONG WriteVendorBlock(PUCHAR out, const VendorBlock& block) {
    const UCHAR head[9] = {0x09,      0x04,           block.interfaceNumber, 0x00, block.endpointCount,
                           block.cls, block.subclass, block.protocol,        0x00};
    RtlCopyMemory(out, head, sizeof(head));
    ULONG n = sizeof(head);
    for (UCHAR i = 0; i < block.endpointCount; i++) {
        n += WriteEndpoint(out + n, block.forms[i], block.addresses[i]);
    }
    return n;
}

constexpr ULONG kMbimBlockLength = sizeof(kMbimHead) + sizeof(kMbimData) + 3 * kEndpointLength;
static_assert(kMbimBlockLength == 114, "the MBIM block is 114 bytes");

// The blocks of one composition, in descriptor order.
struct Layout {
    BOOLEAN mbim = FALSE;
    const VendorBlock* blocks[12] = {};
    ULONG count = 0;
    ULONG interfaces = 0;
    ULONG length = 9;
};

BOOLEAN LayoutOf(ULONG environment, ULONG usbConfigMode, Layout* layout) {
    switch (environment) {
        case MHI_EE_AMSS:
            if (usbConfigMode & 0x001) {
                layout->mbim = TRUE;
                layout->interfaces += 2;
                layout->length += kMbimBlockLength;
            }
            for (const MissionBlock& mission : kMissionBlocks) {
                if (usbConfigMode & mission.bit) {
                    layout->blocks[layout->count++] = &mission.block;
                }
            }
            break;
        case MHI_EE_SBL:
            layout->blocks[layout->count++] = &kSblBlock;
            if (usbConfigMode & 0x400) {
                layout->blocks[layout->count++] = &kSblAuxBlock;
            }
            break;
        case MHI_EE_FP:
            layout->blocks[layout->count++] = &kFlashBlock;
            break;
        case 8:
            layout->blocks[layout->count++] = &kEnv8Block;
            break;
        default:
            return FALSE;
    }
    for (ULONG i = 0; i < layout->count; i++) {
        layout->interfaces++;
        layout->length += VendorBlockLength(*layout->blocks[i]);
    }
    return TRUE;
}

}  // namespace

VOID UdeBuildDeviceDescriptor(ULONG Environment, ULONG PciDeviceId,
                              UCHAR Descriptor[UDE_DEVICE_DESCRIPTOR_LENGTH]) {
    const BOOLEAN mission = Environment == MHI_EE_AMSS;
    const USHORT vendor = module_identity::kUsbVendorId;
    const USHORT product = PciDeviceId == module_identity::kPciDeviceIdModel2
                               ? module_identity::kUsbProductIdModel2
                               : module_identity::kUsbProductIdModel1;
    const UCHAR bytes[UDE_DEVICE_DESCRIPTOR_LENGTH] = {
        0x12,
        0x01,
        0x00,
        0x03,
        (UCHAR)(mission ? 0xEF : 0x00),
        (UCHAR)(mission ? 0x02 : 0x00),
        (UCHAR)(mission ? 0x01 : 0x00),
        0x09,
        (UCHAR)(vendor & 0xFF),
        (UCHAR)(vendor >> 8),
        (UCHAR)(product & 0xFF),
        (UCHAR)(product >> 8),
        0x00,
        0x03,
        0x01,
        0x02,
        0x03,
        0x01,
    };
    RtlCopyMemory(Descriptor, bytes, sizeof(bytes));
}

ULONG UdeBuildConfigDescriptor(ULONG Environment, ULONG UsbConfigMode, ULONG EnableRemoteWakeup,
                               PUCHAR Buffer, ULONG BufferLength) {
    Layout layout;
    if (!LayoutOf(Environment, UsbConfigMode, &layout)) {
        return 0;
    }
    if (Buffer == NULL || BufferLength < layout.length) {
        return layout.length;
    }
    // Self-powered, with the reserved bit 7 set; remote wake-up only when it is switched on.
    UCHAR attributes = 0xC0;
    if (EnableRemoteWakeup == 1) {
        attributes |= 0x20;
    }
    const UCHAR header[9] = {0x09,
                             0x02,
                             (UCHAR)(layout.length & 0xFF),
                             (UCHAR)(layout.length >> 8),
                             (UCHAR)layout.interfaces,
                             0x01,
                             0x00,
                             attributes,
                             0x00};
    RtlCopyMemory(Buffer, header, sizeof(header));
    ULONG n = sizeof(header);
    if (layout.mbim) {
        n += WriteMbimBlock(Buffer + n);
    }
    for (ULONG i = 0; i < layout.count; i++) {
        n += WriteVendorBlock(Buffer + n, *layout.blocks[i]);
    }
    return n;
}
