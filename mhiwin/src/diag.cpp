// Diagnostic IOCTLs (functions 0xA00 to 0xA1E after the router's access check). This file answers the
// two interface-retrieval codes; the other diagnostic codes are refused as invalid.
#include "mhi.h"

VOID MhiDiagnosticIoctl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputLength, size_t InputLength,
                        ULONG Code) {
    UNREFERENCED_PARAMETER(Queue);
    PVOID output = NULL;
    NTSTATUS status;

    if (Code == IOCTL_MHI_GET_INTERFACE || Code == IOCTL_MHI_GET_INTERFACE_V2) {
        size_t size =
            Code == IOCTL_MHI_GET_INTERFACE ? sizeof(MHI_CLIENT_INTERFACE) : sizeof(MHI_CLIENT_INTERFACE_V2);
        // A size mismatch completes with success and no data; the caller checks the byte count.
        if (InputLength != 0 || OutputLength != size ||
            !NT_SUCCESS(MhiOsRetrieveBuffers(Request, size, 0, size, 0, &output, NULL))) {
            WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, 0);
            return;
        }
        RtlZeroMemory(output, size);
        if (Code == IOCTL_MHI_GET_INTERFACE) {
            (void)MhiFillClientInterface((PMHI_CLIENT_INTERFACE)output);
        } else {
            (void)MhiFillClientInterfaceV2((PMHI_CLIENT_INTERFACE_V2)output);
        }
        WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, size);
        return;
    }
    status = STATUS_INVALID_PARAMETER;
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_IO, "diagnostic request %08X refused", Code);
    WdfRequestComplete(Request, status);
}
