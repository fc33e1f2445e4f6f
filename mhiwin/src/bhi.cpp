// Boot host interface: the register block at BHIOFF, its completion event and the IOCTLs of the boot
// image download. This file keeps the pieces the engine needs (initialisation, the interrupt, register
// access); the download itself answers that it is not available.
#include "mhi.h"

ULONG BhiReadRegister(PMHI_CONTROLLER Controller, ULONG Offset) {
    PMHI_DEVICE device = MhiDeviceOf(Controller);
    PDEVICE_CONTEXT context = device->FdoContext;
    if (context == NULL || context->Bhi.Registers == NULL) {
        return MHI_LINK_DOWN_VALUE;
    }
    return READ_REGISTER_ULONG((volatile ULONG*)((PUCHAR)context->Bhi.Registers + Offset));
}

VOID BhiWriteRegister(PMHI_CONTROLLER Controller, ULONG Offset, ULONG Value) {
    PMHI_DEVICE device = MhiDeviceOf(Controller);
    PDEVICE_CONTEXT context = device->FdoContext;
    if (context == NULL || context->Bhi.Registers == NULL) {
        return;
    }
    MhiOsMemoryBarrier();
    WRITE_REGISTER_ULONG((volatile ULONG*)((PUCHAR)context->Bhi.Registers + Offset), Value);
    MhiOsMemoryBarrier();
}

NTSTATUS BhiInitialize(WDFDEVICE Device) {
    PDEVICE_CONTEXT context = MhiGetDeviceContext(Device);
    if (!context->Bhi.EventInitialized) {
        MhiOsInitEvent(&context->Bhi.Event);
        context->Bhi.EventInitialized = 1;
    }
    context->Bhi.Ready = context->Bhi.Registers != NULL ? 1 : 0;
    return STATUS_SUCCESS;
}

VOID BhiOnInterrupt(WDFDEVICE Device) {
    PDEVICE_CONTEXT context = MhiGetDeviceContext(Device);
    if (context->Bhi.EventInitialized) {
        MhiOsSetEvent(&context->Bhi.Event);
    }
}

VOID BhiIoctl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputLength, size_t InputLength, ULONG Code) {
    UNREFERENCED_PARAMETER(Queue);
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_IO, "BHI request %08X (out %zu, in %zu) not available", Code,
                OutputLength, InputLength);
    WdfRequestComplete(Request, STATUS_NOT_SUPPORTED);
}
