// The MHI client interface: the records offered as query interfaces and through the IOCTLs, and the
// operations whose work lies here (devices, data window, channel open and close, status callbacks,
// version, IDs). IRQL per operation as stated in mhi_client.h; the device-table mutex is waited on at
// PASSIVE_LEVEL or APC_LEVEL only.
#include "mhi.h"

// Stands in for both reference and dereference. No count is kept, so holding an interface record
// does not keep the device behind it alive.
VOID MhiInterfaceNoop(PVOID Context) {
    UNREFERENCED_PARAMETER(Context);
}

// A template because the two record versions are separate types that share these field names. An
// operation added here must exist in both records. Context is not set; a caller that needs it
// fills it in afterwards.
template <typename Record>
static VOID MhiFillCommon(Record* Interface) {
    Interface->InterfaceReference = MhiInterfaceNoop;
    Interface->InterfaceDereference = MhiInterfaceNoop;
    Interface->EnumerateDevices = MhiEnumerateDevices;
    Interface->GetDataWindow = MhiGetDataWindow;
    Interface->OpenChannel = MhiOpenChannel;
    Interface->QueueTransfer = MhiQueueTransfer;
    Interface->QueueTransferBatch = MhiQueueTransferBatch;
    Interface->SendControlSignals = MhiSendControlSignals;
    Interface->ResetChannelAsync = MhiResetChannelAsync;
    Interface->RegisterStatusCallback = MhiRegisterStatusCallback;
    Interface->GetOsVersion = MhiGetOsVersion;
    Interface->CloseChannel = MhiCloseChannel;
}

// Returns 0 when the record is filled and 1 for a NULL pointer, so the result must not be read as
// a boolean success. Only the fields named here and in MhiFillCommon are written; the caller
// clears the rest.
ULONG MhiFillClientInterface(PMHI_CLIENT_INTERFACE Interface) {
    if (Interface == NULL) {
        return 1;
    }
    Interface->Size = sizeof(MHI_CLIENT_INTERFACE);
    Interface->Version = MHI_CLIENT_INTERFACE_VERSION;
    MhiFillCommon(Interface);
    return 0;
}

// Fills the same operations as the first version plus GetDeviceIds and GetDeviceValue, under its
// own size and version number. The return value follows MhiFillClientInterface.
ULONG MhiFillClientInterfaceV2(PMHI_CLIENT_INTERFACE_V2 Interface) {
    if (Interface == NULL) {
        return 1;
    }
    Interface->Size = sizeof(MHI_CLIENT_INTERFACE_V2);
    Interface->Version = MHI_CLIENT_INTERFACE_VERSION_2;
    MhiFillCommon(Interface);
    Interface->GetDeviceIds = MhiGetDeviceIds;
    Interface->GetDeviceValue = MhiGetDeviceValue;
    return 0;
}

MHI_STATUS MhiEnumerateDevices(PMHI_DEVICE_ENTRY* Entries, ULONG* Count) {
    ULONG devices;

    if (Entries == NULL || Count == NULL) {
        return MHI_STATUS_ERROR;
    }
    if (MhiOsWait(&MhiDeviceTable.Lock, MHI_WAIT_INFINITE) != MHI_STATUS_SUCCESS) {
        return MHI_STATUS_ERROR;
    }
    if (MhiDeviceTable.Entries != NULL) {
        MhiOsFreePool(MhiDeviceTable.Entries);
        MhiDeviceTable.Entries = NULL;
    }
    devices = MhiDeviceTable.DeviceCount;
    // At least one element, so that an empty table still yields a valid array.
    ULONG elements = devices != 0 ? devices : 1;
    *Entries = (PMHI_DEVICE_ENTRY)MhiOsAllocatePool((ULONG64)elements * sizeof(MHI_DEVICE_ENTRY));
    MhiDeviceTable.Entries = *Entries;
    if (*Entries == NULL) {
        MhiOsReleaseMutex(&MhiDeviceTable.Lock);
        return MHI_STATUS_NO_MEMORY;
    }
    RtlZeroMemory(*Entries, (SIZE_T)elements * sizeof(MHI_DEVICE_ENTRY));
    for (ULONG i = 0; i < devices && i < ARRAYSIZE(MhiDeviceTable.Devices); i++) {
        PMHI_DEVICE device = MhiDeviceTable.Devices[i];
        (*Entries)[i].DeviceIndex = device->DeviceIndex;
        (*Entries)[i].DeviceId = device->DeviceId;
        (*Entries)[i].VendorId = device->VendorId;
        (*Entries)[i].MhiVersion = MhiOsReadUlong(&device->MhiVersion);
    }
    *Count = devices;
    MhiOsReleaseMutex(&MhiDeviceTable.Lock);
    return MHI_STATUS_SUCCESS;
}

// Looks the device up by the entry's vendor and device ID; DeviceIndex plays no part. Window is
// written only when the device is found.
MHI_STATUS MhiGetDataWindow(PMHI_DEVICE_ENTRY Entry, PMHI_DATA_WINDOW Window) {
    if (Entry == NULL || Window == NULL) {
        return MHI_STATUS_ERROR;
    }
    PMHI_DEVICE device = MhiFindDevice(Entry->VendorId, Entry->DeviceId);
    if (device == NULL) {
        return MHI_STATUS_ERROR;
    }
    Window->WindowBase = device->DataWindowBase;
    Window->WindowSize = device->DataWindowSize;
    return MHI_STATUS_SUCCESS;
}

// Binds a channel to the client's callbacks and marks it open. The handle is the address of the
// controller's own slot for that channel, so the client never frees it. A reset callback is
// required, while Completion is not checked for NULL. Opening an open channel fails and leaves the
// first client's callbacks as they were.
MHI_STATUS MhiOpenChannel(MHI_CHANNEL_HANDLE* Handle, ULONG Channel, PMHI_DEVICE_ENTRY Entry,
                          MHI_COMPLETION_CALLBACK Completion, PVOID CompletionContext,
                          MHI_RESET_CALLBACK ResetCallback, PVOID ResetContext) {
    UNREFERENCED_PARAMETER(ResetContext);
    PMHI_DEVICE device;
    PMHI_CONTROLLER controller;
    PMHI_CHANNEL_SLOT slot;

    if (Handle == NULL || Entry == NULL || ResetCallback == NULL || !MhiChannelValid(Channel)) {
        return MHI_STATUS_ERROR;
    }
    // The mutex comes before the channel spin lock, here and in MhiCloseChannel. The reverse order
    // is not possible, as a thread must not block on a mutex while it holds a spin lock.
    if (MhiOsWait(&MhiDeviceTable.Lock, MHI_WAIT_INFINITE) != MHI_STATUS_SUCCESS) {
        return MHI_STATUS_ERROR;
    }
    device = MhiFindDevice(Entry->VendorId, Entry->DeviceId);
    if (device == NULL) {
        MhiOsReleaseMutex(&MhiDeviceTable.Lock);
        return MHI_STATUS_DEVICE_NOT_FOUND;
    }
    controller = &device->Controller;
    // Tested under the table mutex, so of two clients opening the same channel at once only one
    // gets past this point.
    if (controller->ChannelOpen[Channel] != 0) {
        MhiOsReleaseMutex(&MhiDeviceTable.Lock);
        return MHI_STATUS_ERROR;
    }
    slot = &controller->ChannelSlots[Channel];
    // The channel lock orders these writes before any transfer on the channel.
    MhiOsAcquireSpinLock(&controller->ChannelLocks[Channel]);
    slot->Channel = Channel;
    slot->Controller = controller;
    slot->CompletionCallback = Completion;
    slot->CompletionContext = CompletionContext;
    slot->ResetCallback = ResetCallback;
    controller->ChannelOpen[Channel] = 1;
    MhiOsReleaseSpinLock(&controller->ChannelLocks[Channel]);
    *Handle = slot;
    device->OpenChannelCount++;
    MhiOsReleaseMutex(&MhiDeviceTable.Lock);
    return MHI_STATUS_SUCCESS;
}

// A completion or reset callback that passed its open check before the close is still being handed to
// the client, who may free its descriptors (or be unloaded) once CloseChannel returns: waits, up to 5
// seconds, until it has returned.
// Not on a bus-driver worker (a client closing from its own callback would wait for itself).
static VOID MhiWaitCompletionsReturned(PMHI_CONTROLLER Controller, ULONG Channel) {
    if (MhiCurrentWorkerQueue(Controller) != NULL) {
        return;
    }
    ULONG64 frequency = 0;
    ULONG64 start = MhiOsQueryPerformanceCounter(&frequency);
    while (InterlockedCompareExchange(&Controller->CompletionsInFlight[Channel], 0, 0) != 0) {
        if (MhiOsQueryPerformanceCounter(NULL) - start >= frequency * 5) {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_ENGINE,
                        "channel %u closed while a completion callback has not returned for 5 s", Channel);
            return;
        }
        (void)MhiOsDelay(FALSE, FALSE, 1);
    }
}

MHI_STATUS MhiCloseChannel(MHI_CHANNEL_HANDLE Channel) {
    PMHI_CHANNEL_SLOT slot = Channel;
    PMHI_CONTROLLER controller;

    if (slot == NULL || slot->Controller == NULL || !MhiChannelValid(slot->Channel)) {
        return MHI_STATUS_ERROR;
    }
    controller = slot->Controller;
    if (MhiOsWait(&MhiDeviceTable.Lock, MHI_WAIT_INFINITE) != MHI_STATUS_SUCCESS) {
        return MHI_STATUS_ERROR;
    }
    ULONG channel = slot->Channel;
    PMHI_HOST_CONTEXT host = &controller->HostContexts[channel];
    PMHI_RING_CONTEXT shared = &MhiSharedArea(controller)->ChannelContexts[channel];
    MhiOsAcquireSpinLock(&controller->ChannelLocks[channel]);
    MhiRingResetPointers(host);
    shared->ReadPointer = host->RingBase;
    shared->WritePointer = host->RingBase;
    WriteUCharRelease(&controller->PendingCommands[channel].Pending, 0);
    BOOLEAN wasOpen = controller->ChannelOpen[channel] != 0;
    controller->ChannelOpen[channel] = 0;
    MhiOsReleaseSpinLock(&controller->ChannelLocks[channel]);
    MhiArmCommandDeadline(controller, FALSE);
    if (wasOpen && controller->Owner->OpenChannelCount > 0) {
        controller->Owner->OpenChannelCount--;
    }
    MhiOsReleaseMutex(&MhiDeviceTable.Lock);
    MhiWaitCompletionsReturned(controller, channel);
    return MHI_STATUS_SUCCESS;
}

MHI_STATUS MhiRegisterStatusCallback(PMHI_DEVICE_ENTRY Entry, ULONG Slot, MHI_STATUS_CALLBACK Callback,
                                     ULONG* CurrentEnvironment, PVOID Context) {
    UNREFERENCED_PARAMETER(Entry);
    PMHI_DEVICE device = MhiDeviceTable.Devices[0];
    MHI_STATUS result;

    if ((Callback == NULL && CurrentEnvironment == NULL) || Slot > 1 || device == NULL) {
        return MHI_STATUS_ERROR;
    }
    PMHI_CONTROLLER controller = &device->Controller;
    ULONG ee = MhiReadRegister(controller, MHI_REG_EXECENV);
    if (ee == MHI_LINK_DOWN_VALUE) {
        MhiSetState(controller, MHI_STATE_SYS_ERR);
        (void)MhiUnplugChildren(controller, 3);
        result = MHI_STATUS_LINK_DOWN;
    } else if (MhiGetState(controller) == MHI_STATE_SYS_ERR) {
        result = MHI_STATUS_ERROR;
    } else {
        result = MHI_STATUS_SUCCESS;
        if ((LONG)ee != MhiGetExecEnv(controller)) {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_IO, "EE register %u, recorded %d", ee,
                        MhiGetExecEnv(controller));
        }
    }
    if (CurrentEnvironment != NULL) {
        *CurrentEnvironment = (ULONG)MhiGetExecEnv(controller);
    }
    PMHI_STATUS_SLOT slot = &controller->StatusSlots[Slot];
    WritePointerRelease(&slot->Context, result == MHI_STATUS_SUCCESS ? Context : (PVOID)NULL);
    WritePointerRelease((PVOID volatile*)&slot->Callback,
                        result == MHI_STATUS_SUCCESS ? (PVOID)Callback : (PVOID)NULL);
    return result;
}

NTSTATUS MhiGetOsVersion(PMHI_OS_VERSION Version) {
    return MhiOsGetVersion(Version);
}

// Answers from the entry alone, without the device table or its lock, so it says nothing about
// whether the device is still there.
MHI_STATUS MhiGetDeviceIds(PMHI_DEVICE_ENTRY Entry, ULONG* VendorId, ULONG* DeviceId) {
    if (Entry == NULL || VendorId == NULL || DeviceId == NULL) {
        return MHI_STATUS_ERROR;
    }
    *VendorId = Entry->VendorId;
    *DeviceId = Entry->DeviceId;
    return MHI_STATUS_SUCCESS;
}

MHI_STATUS MhiGetDeviceValue(PMHI_DEVICE_ENTRY Entry, ULONG Slot, ULONG* Value) {
    UNREFERENCED_PARAMETER(Entry);
    PMHI_DEVICE device = MhiDeviceTable.Devices[0];
    // Slot is only checked for range: 0 and 1 yield the same value. A stored value of 0 counts as
    // not available and gives an error.
    if (Slot >= 2 || Value == NULL || device == NULL || device->DeviceValue == 0) {
        return MHI_STATUS_ERROR;
    }
    *Value = device->DeviceValue;
    return MHI_STATUS_SUCCESS;
}
