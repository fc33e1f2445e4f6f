// The work passes of the pipe workers and the flows they drive: MHI transfers of the pools' buffers,
// the control-message flow between the control endpoint and the control channels, bulk data in both
// directions, and the notification pump of the interrupt endpoint. This build moves no data yet: every
// pass reports that it moved nothing, the pump leaves the interrupt URBs queued, and class requests on
// the control endpoint complete without effect. Passes run at PASSIVE_LEVEL on their worker; the pump
// at up to DISPATCH_LEVEL.
#include "wendrel.h"

BOOLEAN SendPendingCommands(PPIPE_CONTEXT Pipe) {
    UNREFERENCED_PARAMETER(Pipe);
    return FALSE;
}

BOOLEAN RecycleCtrlTxBuffers(PPIPE_CONTEXT Pipe) {
    UNREFERENCED_PARAMETER(Pipe);
    return FALSE;
}

BOOLEAN PostFreeDataRxBuffers(PPIPE_CONTEXT Pipe) {
    UNREFERENCED_PARAMETER(Pipe);
    return FALSE;
}

BOOLEAN DeliverBulkIn(PPIPE_CONTEXT Pipe) {
    UNREFERENCED_PARAMETER(Pipe);
    return FALSE;
}

BOOLEAN SendBulkOut(PPIPE_CONTEXT Pipe) {
    UNREFERENCED_PARAMETER(Pipe);
    return FALSE;
}

BOOLEAN RecycleDataTxBuffers(PPIPE_CONTEXT Pipe) {
    UNREFERENCED_PARAMETER(Pipe);
    return FALSE;
}

BOOLEAN PostFreeCtrlRxBuffers(PPIPE_CONTEXT Pipe) {
    UNREFERENCED_PARAMETER(Pipe);
    return FALSE;
}

BOOLEAN QueueCtrlResponses(PPIPE_CONTEXT Pipe) {
    UNREFERENCED_PARAMETER(Pipe);
    return FALSE;
}

VOID PumpInterruptIn(PPIPE_CONTEXT Pipe) {
    UNREFERENCED_PARAMETER(Pipe);
}

VOID MoveRxDataToBulkNodes(PPIPE_CONTEXT Pipe) {
    UNREFERENCED_PARAMETER(Pipe);
}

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
    UdecxUrbSetBytesCompleted(Request, BytesCompleted);
    UdecxUrbCompleteWithNtStatus(Request, Status);
#else
    WdfRequestCompleteWithInformation(Request, Status, BytesCompleted);
#endif
}
