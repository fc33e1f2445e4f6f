// Child devices: the static child (PDO) that the emulation driver binds, its identity, interfaces,
// capabilities and queue, and plug, unplug and find on the framework's static child list. Plug, unplug
// and find run at PASSIVE_LEVEL under the FDO's ChildLock (a framework wait lock); the list lock nests
// inside it. The child's queue forwards every I/O control request to the FDO's default queue.
#include "mhi.h"

#include <ntstrsafe.h>

// The name string of child Index (UdePdo for 0, AuxPdo for 1), or NULL.
static WDFSTRING BusChildName(PDEVICE_CONTEXT Context, ULONG Index) {
    // The field itself can still be NULL, so BusPlugChild tests the result once for both cases: an
    // index that has no child and a name that was not set.
    return Index == 0 ? Context->UdePdo : Index == 1 ? Context->AuxPdo : NULL;
}

// Builds the child's default queue. ChildEvtIoDeviceControl is the only handler set, so the
// framework itself fails a read or write request with STATUS_INVALID_DEVICE_REQUEST. Dispatch is
// sequential, but the handler either gives the request away or completes it, so the next one does
// not wait for the FDO to finish the last.
static NTSTATUS BusCreateChildQueue(WDFDEVICE Child, PCHILD_PDO_DEVICE_CONTEXT ChildContext) {
    WDF_IO_QUEUE_CONFIG config;
    WDF_OBJECT_ATTRIBUTES attributes;

    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchSequential);
    // Without power management the queue delivers requests whatever power state the child is in,
    // so a request is not held back until the child returns to D0.
    config.PowerManaged = WdfFalse;
    config.EvtIoDeviceControl = ChildEvtIoDeviceControl;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ExecutionLevel = WdfExecutionLevelPassive;
    attributes.SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
    return WdfIoQueueCreate(Child, &config, &attributes, &ChildContext->Queue);
}

static VOID BusSetChildCapabilities(WDFDEVICE Child, ULONG Index) {
    WDF_DEVICE_PNP_CAPABILITIES pnp;
    WDF_DEVICE_POWER_CAPABILITIES power;

    WDF_DEVICE_PNP_CAPABILITIES_INIT(&pnp);
    pnp.EjectSupported = WdfFalse;
    pnp.Removable = WdfFalse;
    pnp.SurpriseRemovalOK = WdfFalse;
    // The index serves as bus address and as UI number, which keeps the two children distinct to
    // the PnP manager.
    pnp.Address = Index;
    pnp.UINumber = Index;
    WdfDeviceSetPnpCapabilities(Child, &pnp);

    WDF_DEVICE_POWER_CAPABILITIES_INIT(&power);
    // The child may signal wake from D3, but with PowerSystemWorking as the deepest system state
    // this holds only while the system runs: it cannot wake the machine from sleep.
    power.WakeFromD3 = WdfTrue;
    power.DeviceWake = PowerDeviceD3;
    power.SystemWake = PowerSystemWorking;
    if (Index == 0) {
        for (ULONG s = PowerSystemWorking; s <= PowerSystemShutdown; s++) {
            power.DeviceState[s] = PowerDeviceD3;
        }
    }
    WdfDeviceSetPowerCapabilities(Child, &power);
}

// Creates the PDO for child Index and adds it to the parent's static list. Id must be the complete
// device ID and is used as the hardware ID too. Nothing here looks for an existing child with the
// same index: BusPlugChild does that first and keeps ChildLock held across the call. Until
// WdfDeviceCreate succeeds, a failure must free init; after that it must delete the child.
NTSTATUS BusCreateChildPdo(WDFDEVICE Parent, PCWSTR Id, ULONG Index) {
    PDEVICE_CONTEXT parent = MhiGetDeviceContext(Parent);
    PWDFDEVICE_INIT init;
    WDFDEVICE child = NULL;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_QUERY_INTERFACE_CONFIG query;
    UNICODE_STRING text;
    UNICODE_STRING location;
    WCHAR buffer[MHI_CHILD_TEXT_BYTES / sizeof(WCHAR)];
    WCHAR locationBuffer[MHI_CHILD_TEXT_BYTES / sizeof(WCHAR)];
    NTSTATUS status;

    init = WdfPdoInitAllocate(Parent);
    if (init == NULL) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "child %u: no PDO init", Index);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // ChildEvtIoDeviceControl depends on this: the framework forwards a request to a parent queue
    // only if the PDO was allowed to before it was created.
    WdfPdoInitAllowForwardingRequestToParent(init);

    RtlInitUnicodeString(&text, Id);
    status = WdfPdoInitAssignDeviceID(init, &text);
    if (NT_SUCCESS(status)) {
        status = WdfPdoInitAddHardwareID(init, &text);
    }
    if (NT_SUCCESS(status)) {
        // Two digits at least, so Index 1 gives "01". Each step runs only if the one before it
        // succeeded, and the first failure reaches the common exit below with its status intact.
        status = RtlStringCbPrintfW(buffer, sizeof(buffer), (PCWSTR)u"%02d", (int)Index);
    }
    if (NT_SUCCESS(status)) {
        RtlInitUnicodeString(&text, buffer);
        status = WdfPdoInitAssignInstanceID(init, &text);
    }
    if (NT_SUCCESS(status)) {
        status = RtlStringCbPrintfW(buffer, sizeof(buffer), (PCWSTR)u"%s_%02d",
                                    (PCWSTR)u"TARVELL_MHI_CHILD_NODE", (int)Index);
    }
    if (NT_SUCCESS(status)) {
        // The number is a constant 0, so both children report the same location text ending in
        // "_00"; only the description carries the index.
        status = RtlStringCbPrintfW(locationBuffer, sizeof(locationBuffer), (PCWSTR)u"%s_%02d",
                                    (PCWSTR)u"TARVELL_MHI_BUS", 0);
    }
    if (NT_SUCCESS(status)) {
        RtlInitUnicodeString(&text, buffer);
        RtlInitUnicodeString(&location, locationBuffer);
        status = WdfPdoInitAddDeviceText(init, &text, &location, MHI_CHILD_LOCALE);
    }
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "child %u: identity not set %!STATUS!", Index,
                    status);
        WdfDeviceInitFree(init);
        return status;
    }
    WdfPdoInitSetDefaultLocale(init, MHI_CHILD_LOCALE);

    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, CHILD_PDO_DEVICE_CONTEXT);
    attributes.SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
    status = WdfDeviceCreate(&init, &attributes, &child);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "child %u not created %!STATUS!", Index, status);
        // A successful WdfDeviceCreate takes init over and sets the pointer to NULL. After a
        // failure the structure still belongs to this function, unless the pointer was cleared.
        if (init != NULL) {
            WdfDeviceInitFree(init);
        }
        return status;
    }
    PCHILD_PDO_DEVICE_CONTEXT context = MhiGetChildContext(child);
    // Must be set before the child joins the list. A new context is zeroed, so a listed child
    // without its index would pass for child 0 in BusFindChild and BusUnplugChild.
    context->ChildIndex = Index;
    context->Parent = Parent;

    // The framework keeps copies of both records.
    BUS_INTERFACE_STANDARD bus = parent->BusInterface;
    WDF_QUERY_INTERFACE_CONFIG_INIT(&query, (PINTERFACE)&bus, &GUID_BUS_INTERFACE_STANDARD, NULL);
    // The child answers this query itself instead of passing it to the parent stack. With no
    // callback and ImportInterface FALSE, the framework simply copies the stored record to the
    // caller.
    query.SendQueryToParentStack = FALSE;
    query.ImportInterface = FALSE;
    status = WdfDeviceAddQueryInterface(child, &query);
    if (NT_SUCCESS(status)) {
        MHI_CLIENT_INTERFACE_V2 client;
        RtlZeroMemory(&client, sizeof(client));
        (void)MhiFillClientInterfaceV2(&client);
        // MhiFillClientInterfaceV2 leaves Context alone, so it is set here, to the FDO's device
        // handle and not the child's.
        client.Context = Parent;
        WDF_QUERY_INTERFACE_CONFIG_INIT(&query, (PINTERFACE)&client, &GUID_MHI_CLIENT_INTERFACE_V2, NULL);
        query.SendQueryToParentStack = FALSE;
        query.ImportInterface = FALSE;
        status = WdfDeviceAddQueryInterface(child, &query);
    }
    if (NT_SUCCESS(status)) {
        status = BusCreateChildQueue(child, context);
    }
    if (NT_SUCCESS(status)) {
        BusSetChildCapabilities(child, Index);
        // Comes last because an added child is reported to the PnP manager: its interfaces, queue
        // and capabilities have to be in place by then.
        status = WdfFdoAddStaticChild(Parent, child);
    }
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "child %u not set up %!STATUS!", Index, status);
        WdfObjectDelete(child);
        return status;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "child %u created", Index);
    return STATUS_SUCCESS;
}

// Sets Found to 1 if child Index is on the list and to 0 if not; an absent child is still
// STATUS_SUCCESS. It takes only the list lock, so BusPlugChild can call it while holding
// ChildLock, which is not recursive.
NTSTATUS BusFindChild(WDFDEVICE Parent, ULONG Index, UCHAR* Found) {
    WDFDEVICE child = NULL;

    if (Parent == NULL || Found == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Found = 0;
    WdfFdoLockStaticChildListForIteration(Parent);
    // Added children are those already reported and those still waiting to be. One marked missing
    // is skipped, so its index can be plugged again.
    while ((child = WdfFdoRetrieveNextStaticChild(Parent, child, WdfRetrieveAddedChildren)) != NULL) {
        if (MhiGetChildContext(child)->ChildIndex == Index) {
            *Found = 1;
            break;
        }
    }
    WdfFdoUnlockStaticChildListFromIteration(Parent);
    return STATUS_SUCCESS;
}

// Plugs child 0 or 1. If the child is already on the list the call changes nothing and returns
// STATUS_SUCCESS, so it can be repeated. ChildLock is held from the look-up to the add, so two
// callers cannot both find the child absent and create it twice.
NTSTATUS BusPlugChild(WDFDEVICE Parent, ULONG Index) {
    PDEVICE_CONTEXT context;
    UCHAR found = 0;
    NTSTATUS status;

    if (Parent == NULL || Index > 1) {
        return STATUS_INVALID_PARAMETER;
    }
    context = MhiGetDeviceContext(Parent);
    if (context->ChildLock == NULL) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    (void)WdfWaitLockAcquire(context->ChildLock, NULL);
    status = BusFindChild(Parent, Index, &found);
    if (NT_SUCCESS(status) && !found) {
        WDFSTRING name = BusChildName(context, Index);
        UNICODE_STRING guid = {};
        UNICODE_STRING child = {};
        WCHAR id[MHI_CHILD_TEXT_BYTES / sizeof(WCHAR)];
        RtlZeroMemory(id, sizeof(id));
        if (context->BusPdoGuid == NULL || name == NULL) {
            status = STATUS_INVALID_DEVICE_STATE;
        } else {
            WdfStringGetUnicodeString(context->BusPdoGuid, &guid);
            WdfStringGetUnicodeString(name, &child);
            // Joins the two strings with one backslash: "A" and "B" give "A\B". A result too long
            // for the buffer returns STATUS_BUFFER_OVERFLOW, which NT_SUCCESS counts as a failure.
            status = RtlStringCbPrintfW(id, sizeof(id), (PCWSTR)u"%wZ\\%wZ", &guid, &child);
        }
        if (NT_SUCCESS(status)) {
            WdfFdoLockStaticChildListForIteration(Parent);
            status = BusCreateChildPdo(Parent, id, Index);
            WdfFdoUnlockStaticChildListFromIteration(Parent);
        } else {
            // A truncated ID would name another device: the child is not created.
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "child %u: no device ID %!STATUS!", Index,
                        status);
        }
    }
    WdfWaitLockRelease(context->ChildLock);
    return status;
}

// Marks child Index missing, which leads the PnP manager to remove it. Each path returns
// STATUS_SUCCESS: a child that is not there counts as unplugged, and a failed WdfPdoMarkMissing
// shows only in the trace.
NTSTATUS BusUnplugChild(WDFDEVICE Parent, ULONG Index) {
    PDEVICE_CONTEXT context;
    WDFDEVICE child = NULL;

    if (Parent == NULL) {
        return STATUS_SUCCESS;
    }
    context = MhiGetDeviceContext(Parent);
    if (context->ChildLock == NULL) {
        return STATUS_SUCCESS;
    }
    (void)WdfWaitLockAcquire(context->ChildLock, NULL);
    WdfFdoLockStaticChildListForIteration(Parent);
    while ((child = WdfFdoRetrieveNextStaticChild(Parent, child, WdfRetrieveAddedChildren)) != NULL) {
        if (MhiGetChildContext(child)->ChildIndex == Index) {
            // The list is locked for iteration, so the framework acts on the change only once the
            // lock is released.
            NTSTATUS status = WdfPdoMarkMissing(child);
            TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_WARNING, TRACE_FLAG_INIT,
                        "child %u marked missing %!STATUS!", Index, status);
            break;
        }
    }
    WdfFdoUnlockStaticChildListFromIteration(Parent);
    WdfWaitLockRelease(context->ChildLock);
    return STATUS_SUCCESS;
}

VOID ChildEvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                             size_t InputBufferLength, ULONG IoControlCode) {
    UNREFERENCED_PARAMETER(OutputBufferLength);
    UNREFERENCED_PARAMETER(InputBufferLength);
    PCHILD_PDO_DEVICE_CONTEXT child = MhiGetChildContext(WdfIoQueueGetDevice(Queue));
    WDFQUEUE parentQueue = MhiGetDeviceContext(child->Parent)->DefaultQueue;
    WDF_REQUEST_FORWARD_OPTIONS options;
    NTSTATUS status;

    WDF_REQUEST_FORWARD_OPTIONS_INIT(&options);
    options.Flags = WDF_REQUEST_FORWARD_OPTION_SEND_AND_FORGET;
    status = WdfRequestForwardToParentDeviceIoQueue(Request, parentQueue, &options);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_IO, "child request 0x%08X not forwarded %!STATUS!",
                    IoControlCode, status);
        WdfRequestComplete(Request, status);
    }
}
