// The default control endpoint: the control transfers that the class extension hands to the driver,
// and the one way every URB of the driver is finished.
#include "wendrel.h"

// Control transfers that the class extension does not answer itself. The class requests are served
// by the control-message flow; until it is in place every such transfer completes without effect.
VOID UdeClientEvtControlUrb(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                            size_t InputBufferLength, ULONG IoControlCode) {
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(OutputBufferLength);
    UNREFERENCED_PARAMETER(InputBufferLength);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_UDE, "control transfer 0x%x completed without effect",
                IoControlCode);
    CompleteUrb(Request, STATUS_SUCCESS, 0);
}

VOID CompleteUrb(WDFREQUEST Request, NTSTATUS Status, ULONG BytesCompleted) {
#if WENDREL_HAS_UDECX
    // A failed transfer carries no data.
    if (NT_SUCCESS(Status)) {
        UdecxUrbSetBytesCompleted(Request, BytesCompleted);
    }
    UdecxUrbCompleteWithNtStatus(Request, Status);
#else
    WdfRequestCompleteWithInformation(Request, Status, BytesCompleted);
#endif
}
