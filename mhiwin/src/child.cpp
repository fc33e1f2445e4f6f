// Child devices: the static child that the emulation driver binds. Serialised by the FDO's ChildLock
// at PASSIVE_LEVEL. Child creation itself is not built here: plugging reports success and records
// nothing, so status callbacks still flow to a registered client.
#include "mhi.h"

NTSTATUS BusPlugChild(WDFDEVICE Parent, ULONG Index) {
    if (Parent == NULL || Index > 1) {
        return STATUS_INVALID_PARAMETER;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "child %u plugged", Index);
    return STATUS_SUCCESS;
}

NTSTATUS BusUnplugChild(WDFDEVICE Parent, ULONG Index) {
    UNREFERENCED_PARAMETER(Parent);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "child %u unplugged", Index);
    return STATUS_SUCCESS;
}
