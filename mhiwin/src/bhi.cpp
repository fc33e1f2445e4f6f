// Boot host interface: the register block at BHIOFF inside the MHI registers, its completion event,
// IOCTL_BHI_GET_INFO and IOCTL_BHI_DOWNLOAD_IMAGE. The IOCTLs arrive on the FDO's default queue at
// PASSIVE_LEVEL after the router's access check; BhiOnInterrupt runs in the interrupt DPC at
// DISPATCH_LEVEL. The event is the only state they share; register accesses are single 32-bit reads and
// writes with full barriers between the download writes.
#include "mhi.h"

ULONG BhiReadRegister(PMHI_CONTROLLER Controller, ULONG Offset) {
    PMHI_DEVICE device = MhiDeviceOf(Controller);
    PDEVICE_CONTEXT context = MhiFdoContext(device);
    if (context == NULL || context->Bhi.Registers == NULL || Offset > BHI_BLOCK_LENGTH - sizeof(ULONG)) {
        return MHI_LINK_DOWN_VALUE;
    }
    return READ_REGISTER_ULONG((volatile ULONG*)((PUCHAR)context->Bhi.Registers + Offset));
}

VOID BhiWriteRegister(PMHI_CONTROLLER Controller, ULONG Offset, ULONG Value) {
    PMHI_DEVICE device = MhiDeviceOf(Controller);
    PDEVICE_CONTEXT context = MhiFdoContext(device);
    if (context == NULL || context->Bhi.Registers == NULL || Offset > BHI_BLOCK_LENGTH - sizeof(ULONG)) {
        return;
    }
    MhiOsAcquireSpinLock(&context->Bhi.RegisterLock);
    MhiOsMemoryBarrier();
    WRITE_REGISTER_ULONG((volatile ULONG*)((PUCHAR)context->Bhi.Registers + Offset), Value);
    MhiOsMemoryBarrier();
    MhiOsReleaseSpinLock(&context->Bhi.RegisterLock);
}

// Makes no checks: the caller must already know that Bhi.Registers is set and that the offset lies
// inside the block.
static ULONG BhiRead(PDEVICE_CONTEXT Context, ULONG Offset) {
    return READ_REGISTER_ULONG((volatile ULONG*)((PUCHAR)Context->Bhi.Registers + Offset));
}

// Unchecked like BhiRead. The barrier after the write gives a run of calls its order, which
// BhiDownloadImage needs to keep the doorbell last.
static VOID BhiWrite(PDEVICE_CONTEXT Context, ULONG Offset, ULONG Value) {
    WRITE_REGISTER_ULONG((volatile ULONG*)((PUCHAR)Context->Bhi.Registers + Offset), Value);
    KeMemoryBarrier();
}

NTSTATUS BhiInitialize(WDFDEVICE Device) {
    PDEVICE_CONTEXT context = MhiGetDeviceContext(Device);
    MHI_BHI_STATE* bhi = &context->Bhi;

    if (!MhiOsReadUchar(&bhi->EventInitialized)) {
        KeInitializeEvent(&bhi->Event, NotificationEvent, FALSE);
        MhiOsWriteUchar(&bhi->EventInitialized, 1);
    }
    if (bhi->Vector == 0) {
        bhi->Vector = 5;
    }
    bhi->Registers = NULL;
    MhiOsWriteUchar(&bhi->Ready, 0);
    if (context->RegisterBase == NULL || context->RegisterLength < MHI_REG_MIN_LENGTH) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_IO, "BHI: no register block mapped");
        return STATUS_SUCCESS;
    }
    // BHIOFF comes from the module: the block it names must lie inside the mapped registers.
    ULONG offset = READ_REGISTER_ULONG((volatile ULONG*)((PUCHAR)context->RegisterBase + MHI_REG_BHIOFF));
    if (offset == MHI_LINK_DOWN_VALUE || offset > context->RegisterLength ||
        context->RegisterLength - offset < BHI_BLOCK_LENGTH || (offset & 3) != 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_IO,
                    "BHIOFF 0x%08X names no block inside the %u-byte registers", offset,
                    context->RegisterLength);
        return STATUS_SUCCESS;
    }
    bhi->Registers = (volatile ULONG*)((PUCHAR)context->RegisterBase + offset);
    for (ULONG r = 0; r + 16 <= 0x50; r += 16) {
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_IO, "BHI +0x%02X: 0x%08X 0x%08X 0x%08X 0x%08X", r,
                    BhiRead(context, r), BhiRead(context, r + 4), BhiRead(context, r + 8),
                    BhiRead(context, r + 12));
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_IO, "BHI at +0x%X: version %u.%u, INTVEC %u", offset,
                BhiRead(context, BHI_REG_VERSION_MAJOR), BhiRead(context, BHI_REG_VERSION_MINOR),
                BhiRead(context, BHI_REG_INTVEC));
    BhiWrite(context, BHI_REG_INTVEC, bhi->Vector);
    MhiOsWriteUchar(&bhi->Ready, 1);
    return STATUS_SUCCESS;
}

// Signals on each call, whether or not a download is waiting, so BhiDownloadImage has to clear the
// event before it starts. Until BhiInitialize has set up the event, the interrupt is ignored here.
VOID BhiOnInterrupt(WDFDEVICE Device) {
    PDEVICE_CONTEXT context = MhiGetDeviceContext(Device);
    if (MhiOsReadUchar(&context->Bhi.EventInitialized)) {
        (void)KeSetEvent(&context->Bhi.Event, 0, FALSE);
    }
}

NTSTATUS BhiReadInfo(WDFDEVICE Device, PBHI_INFO Info, ULONG Length) {
    PDEVICE_CONTEXT context = MhiGetDeviceContext(Device);

    if (!MhiOsReadUchar(&context->Bhi.Ready) || context->Bhi.Registers == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (Length != sizeof(BHI_INFO)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_IO, "BHI info: %u bytes given, %u needed", Length,
                    (ULONG)sizeof(BHI_INFO));
        return STATUS_INVALID_DEVICE_STATE;
    }
    for (ULONG k = 0; k < ARRAYSIZE(Info->Registers); k++) {
        Info->Registers[k] = BhiRead(context, 4 * k);
    }
    for (ULONG i = 0; i < ARRAYSIZE(Info->ChipHwId); i++) {
        Info->ChipHwId[i] = BhiRead(context, BHI_REG_CHIPHWID + 4 * i);
    }
    for (ULONG i = 0; i < ARRAYSIZE(Info->OemPkHash); i++) {
        Info->OemPkHash[i] = BhiRead(context, BHI_REG_OEMPKHASH + 4 * i);
    }
    Info->Rsvd5 = BhiRead(context, BHI_REG_RSVD5);

    const ULONG* r = Info->Registers;
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_IO,
                "BHI info: version %u.%u EXECENV %u STATUS 0x%08X ERRCODE 0x%08X ERRDBG 0x%08X 0x%08X 0x%08X",
                r[1], r[0], r[BHI_REG_EXECENV / 4], r[BHI_REG_STATUS / 4], r[BHI_REG_ERRCODE / 4], r[13],
                r[14], r[15]);
    TraceEvents(
        TRACE_LEVEL_VERBOSE, TRACE_FLAG_IO,
        "BHI info: serial 0x%08X anti-rollback %u segments %u HWID 0x%08X 0x%08X 0x%08X 0x%08X 0x%08X 0x%08X",
        r[16], r[17], r[18], Info->ChipHwId[0], Info->ChipHwId[1], Info->ChipHwId[2], Info->ChipHwId[3],
        Info->ChipHwId[4], Info->ChipHwId[5]);
    for (ULONG i = 0; i < 24; i += 8) {
        const ULONG* h = &Info->OemPkHash[i];
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_IO,
                    "BHI hash %02u: 0x%08X 0x%08X 0x%08X 0x%08X 0x%08X 0x%08X 0x%08X 0x%08X", i, h[0], h[1],
                    h[2], h[3], h[4], h[5], h[6], h[7]);
    }
    ULONG ee = r[BHI_REG_EXECENV / 4];
    if (ee != MHI_EE_PBL && ee != MHI_EE_EDL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    return STATUS_SUCCESS;
}

NTSTATUS BhiGetInfo(WDFDEVICE Device, PBHI_INFO Info, ULONG Length) {
    if (!MhiOsReadUchar(&MhiGetDeviceContext(Device)->Bhi.Ready)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    return BhiReadInfo(Device, Info, Length);
}

// Zeroing the record makes a second call harmless and marks the place as free for BhiRetainImage.
static VOID BhiFreeImage(PMHI_BHI_IMAGE Image) {
    if (Image->Virtual != NULL) {
        MmFreeContiguousMemory(Image->Virtual);
    }
    RtlZeroMemory(Image, sizeof(*Image));
}

// Call this only when the module can no longer fetch from a retained buffer, since the memory goes
// back to the system at once. Empty places are skipped.
VOID BhiReleaseImages(PDEVICE_CONTEXT Context) {
    for (ULONG i = 0; i < MHI_BHI_RETAINED_IMAGES; i++) {
        BhiFreeImage(&Context->Bhi.Retained[i]);
    }
}

NTSTATUS BhiAllocateImageBuffer(WDFDEVICE Device, PMHI_BHI_IMAGE Image, ULONG64 Length) {
    PDEVICE_CONTEXT context = MhiGetDeviceContext(Device);
    PHYSICAL_ADDRESS lowest;
    PHYSICAL_ADDRESS highest;
    PHYSICAL_ADDRESS boundary;

    RtlZeroMemory(Image, sizeof(*Image));
    if (Length == 0 || Length > context->DataWindowSize) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_IO, "BHI: a %llu-byte image does not fit the data window",
                    (unsigned long long)Length);
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    lowest.QuadPart = (LONGLONG)context->DataWindowBase;
    highest.QuadPart = (LONGLONG)(context->DataWindowBase + context->DataWindowSize);
    boundary.QuadPart = 0;
    PVOID buffer =
        MmAllocateContiguousMemorySpecifyCache((SIZE_T)Length, lowest, highest, boundary, MmNonCached);
    if (buffer == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_IO, "BHI: no contiguous %llu bytes in [0x%llx, 0x%llx]",
                    (unsigned long long)Length, (unsigned long long)lowest.QuadPart,
                    (unsigned long long)highest.QuadPart);
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    Image->Virtual = buffer;
    Image->Physical = (ULONG64)MmGetPhysicalAddress(buffer).QuadPart;
    Image->Length = Length;
    return STATUS_SUCCESS;
}

// Keeps the buffer of a download that timed out: the module may still fetch it. When every place is
// taken the oldest is freed, the module having had several download times since.
static VOID BhiRetainImage(PDEVICE_CONTEXT Context, PMHI_BHI_IMAGE Image) {
    MHI_BHI_IMAGE* retained = Context->Bhi.Retained;
    // Places fill from the front, so an occupied last place means that all are taken.
    if (retained[MHI_BHI_RETAINED_IMAGES - 1].Virtual != NULL) {
        BhiFreeImage(&retained[0]);
        // For example, full places A, B, C become B, C, C once A is freed. The last one is then
        // zeroed, because two records owning the same buffer would lead to a double free.
        RtlMoveMemory(&retained[0], &retained[1], sizeof(MHI_BHI_IMAGE) * (MHI_BHI_RETAINED_IMAGES - 1));
        RtlZeroMemory(&retained[MHI_BHI_RETAINED_IMAGES - 1], sizeof(MHI_BHI_IMAGE));
    }
    for (ULONG i = 0; i < MHI_BHI_RETAINED_IMAGES; i++) {
        if (retained[i].Virtual == NULL) {
            retained[i] = *Image;
            break;
        }
    }
    // Ownership has moved to the retained place; clearing the source keeps the buffer from being
    // freed through it as well.
    RtlZeroMemory(Image, sizeof(*Image));
}

NTSTATUS BhiDownloadImage(WDFDEVICE Device, const VOID* Image, ULONG64 Length) {
    PDEVICE_CONTEXT context = MhiGetDeviceContext(Device);
    MHI_BHI_STATE* bhi = &context->Bhi;
    NTSTATUS status;
    LARGE_INTEGER timeout;

    if (!MhiOsReadUchar(&bhi->EventInitialized) || bhi->Registers == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    KeClearEvent(&bhi->Event);
    ULONG ee = BhiRead(context, BHI_REG_EXECENV);
    if (ee != MHI_EE_PBL && ee != MHI_EE_EDL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_IO, "BHI download refused in execution environment %u", ee);
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (!MhiOsReadUchar(&bhi->Ready)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // IMGSIZE is 32 bits wide: a longer image cannot be described to the module.
    if (Image == NULL || Length == 0 || Length > 0xFFFFFFFFull) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_IO, "BHI: image of %llu bytes refused",
                    (unsigned long long)Length);
        return STATUS_INVALID_PARAMETER;
    }
    status = BhiAllocateImageBuffer(Device, &bhi->Image, Length);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    RtlCopyMemory(bhi->Image.Virtual, Image, (SIZE_T)Length);

    ee = BhiRead(context, BHI_REG_EXECENV);
    if (ee != MHI_EE_PBL && ee != MHI_EE_EDL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_IO, "BHI: module left the boot loader (%u)", ee);
        BhiFreeImage(&bhi->Image);
        return STATUS_INVALID_DEVICE_STATE;
    }
    // From the image's description to its doorbell no other BHI write (an M0 request's IMGTXDB value
    // from a worker) may come in between: the boot loader would take it for this download's doorbell.
    MhiOsAcquireSpinLock(&bhi->RegisterLock);
    BhiWrite(context, BHI_REG_STATUS, 0);
    BhiWrite(context, BHI_REG_IMGADDR_HIGH, (ULONG)(bhi->Image.Physical >> 32));
    BhiWrite(context, BHI_REG_IMGADDR_LOW, (ULONG)bhi->Image.Physical);
    BhiWrite(context, BHI_REG_IMGSIZE, (ULONG)Length);
    BhiWrite(context, BHI_REG_INTVEC, bhi->Vector);
    bhi->Sequence = 1;
    BhiWrite(context, BHI_REG_IMGTXDB, bhi->Sequence);
    MhiOsReleaseSpinLock(&bhi->RegisterLock);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_IO, "BHI: %llu-byte image at 0x%llx handed over",
                (unsigned long long)Length, (unsigned long long)bhi->Image.Physical);

    timeout.QuadPart = -10000LL * BHI_DOWNLOAD_TIMEOUT_MS;
    status = KeWaitForSingleObject(&bhi->Event, Executive, KernelMode, FALSE, &timeout);
    KeClearEvent(&bhi->Event);
    if (status == STATUS_TIMEOUT) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_IO, "BHI: no answer within %u ms", BHI_DOWNLOAD_TIMEOUT_MS);
        BhiRetainImage(context, &bhi->Image);
        return STATUS_IO_TIMEOUT;
    }
    if (status != STATUS_SUCCESS) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_IO, "BHI: wait ended with %!STATUS!", status);
        BhiRetainImage(context, &bhi->Image);
        return status;
    }
    ULONG result = BhiRead(context, BHI_REG_STATUS);
    status = result == (bhi->Sequence | BHI_STATUS_ACCEPTED) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
    TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_FLAG_IO,
                "BHI: STATUS 0x%08X ERRCODE 0x%08X", result, BhiRead(context, BHI_REG_ERRCODE));
    BhiFreeImage(&bhi->Image);
    // The module has answered a download: it reads none of the earlier images any more.
    BhiReleaseImages(context);
    return status;
}

VOID BhiIoctl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputLength, size_t InputLength, ULONG Code) {
    WDFDEVICE device = WdfIoQueueGetDevice(Queue);
    PDEVICE_CONTEXT context = MhiGetDeviceContext(device);
    PVOID buffer = NULL;
    size_t length = 0;
    NTSTATUS status;

    switch (Code) {
        case IOCTL_BHI_GET_INFO:
            status = WdfRequestRetrieveOutputBuffer(Request, OutputLength, &buffer, &length);
            if (!NT_SUCCESS(status)) {
                TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_IO, "BHI info: no output buffer %!STATUS!", status);
                WdfRequestComplete(Request, status);
                return;
            }
            RtlZeroMemory(buffer, length);
            if (!MhiOsReadUchar(&context->Bhi.Ready)) {
                (void)BhiInitialize(device);
            }
            status = BhiGetInfo(device, (PBHI_INFO)buffer, (ULONG)(length > 0xFFFFFFFF ? 0 : length));
            if (NT_SUCCESS(status)) {
                WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, length);
            } else {
                // Nothing of a record refused (mission mode) reaches the requester.
                RtlZeroMemory(buffer, length);
                WdfRequestComplete(Request, status);
            }
            return;
        case IOCTL_BHI_DOWNLOAD_IMAGE:
            status = WdfRequestRetrieveInputBuffer(Request, InputLength, &buffer, &length);
            if (!NT_SUCCESS(status)) {
                TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_IO, "BHI download: no image %!STATUS!", status);
                WdfRequestComplete(Request, status);
                return;
            }
            if (!MhiOsReadUchar(&context->Bhi.Ready)) {
                (void)BhiInitialize(device);
            }
            status = BhiDownloadImage(device, buffer, length);
            if (NT_SUCCESS(status)) {
                // The byte count is copied back into the caller's output buffer: it never exceeds it.
                WdfRequestCompleteWithInformation(Request, status,
                                                  length < OutputLength ? length : OutputLength);
            } else {
                WdfRequestComplete(Request, status);
            }
            return;
        default:
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_IO, "BHI request 0x%08X unknown", Code);
            WdfRequestComplete(Request, STATUS_INVALID_PARAMETER);
            return;
    }
}
