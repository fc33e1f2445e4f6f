// Hardware resources, interrupts and DPC. PrepareHardware and ReleaseHardware run at PASSIVE_LEVEL
// under the framework's PnP serialisation; the ISR at device IRQL touches no register and queues its
// DPC; the DPC at DISPATCH_LEVEL hands the message to the engine.
#include "mhi.h"

// Turns the resources granted at device start into a mapped register block, one interrupt object
// per MSI message and a running MHI engine, and at release withdraws the child devices and boot
// images. The resource walk fills Ranges, RangeCount, MessageCount and Interrupts in the device
// context; the configuration step then depends on range 0 and hands the mapped base to the engine.
// Each interrupt object carries its message number in its own context, which is how the ISR
// recognises its message and the DPC tells the engine which vector fired.
NTSTATUS MhiCreateInterrupt(WDFDEVICE Device, PWDF_INTERRUPT_CONFIG Config, PWDF_OBJECT_ATTRIBUTES Attributes,
                            WDFINTERRUPT* Slot, ULONG Message) {
    NTSTATUS status = WdfInterruptCreate(Device, Config, Attributes, Slot);
    if (NT_SUCCESS(status)) {
        // Setting the number after creation is in time: the framework connects interrupts only
        // after the prepare-hardware callback has returned.
        MhiGetInterruptContext(*Slot)->MessageNumber = Message;
    }
    return status;
}

NTSTATUS MhiEvtDevicePrepareHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesRaw,
                                     WDFCMRESLIST ResourcesTranslated) {
    PDEVICE_CONTEXT context = MhiGetDeviceContext(Device);
    ULONG count = WdfCmResourceListGetCount(ResourcesTranslated);
    BOOLEAN interruptSeen = FALSE;
    ULONG ranges = 0;
    NTSTATUS status;

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "%!FUNC! entry: %u descriptors", count);
    // A function that does not answer (its link down) reads all ones: started with that identity, its
    // child would be bound with it. The start fails; the PnP manager starts the device again once the
    // function answers.
    UCHAR id[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    if (context->BusInterface.GetBusData == NULL ||
        context->BusInterface.GetBusData(context->BusInterface.Context, PCI_WHICHSPACE_CONFIG, id, 0,
                                         sizeof(id)) < sizeof(id) ||
        (id[0] & id[1] & id[2] & id[3]) == 0xFF) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT,
                    "PCI configuration space reads all ones: the function does not answer, start failed");
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    context->VendorId = (ULONG)id[0] | ((ULONG)id[1] << 8);
    context->DeviceId = (ULONG)id[2] | ((ULONG)id[3] << 8);
    for (ULONG i = 0; i < count; i++) {
        PCM_PARTIAL_RESOURCE_DESCRIPTOR descriptor = WdfCmResourceListGetDescriptor(ResourcesTranslated, i);
        if (descriptor == NULL) {
            continue;
        }
        switch (descriptor->Type) {
            case CmResourceTypePort:
            case CmResourceTypeMemory:
                if (ranges == MHI_MAX_RANGES) {
                    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "more than %u register ranges",
                                MHI_MAX_RANGES);
                    return STATUS_UNSUCCESSFUL;
                }
                if (descriptor->Type == CmResourceTypePort) {
                    context->Ranges[ranges].Start = (ULONG64)descriptor->u.Port.Start.QuadPart;
                    context->Ranges[ranges].Length = descriptor->u.Port.Length;
                    context->Ranges[ranges].IsMemory = 0;
                } else {
                    context->Ranges[ranges].Start = (ULONG64)descriptor->u.Memory.Start.QuadPart;
                    context->Ranges[ranges].Length = descriptor->u.Memory.Length;
                    context->Ranges[ranges].IsMemory = 1;
                }
                context->Ranges[ranges].Flags = descriptor->Flags;
                ranges++;
                context->RangeCount = ranges;
                break;
            case CmResourceTypeInterrupt: {
                if (interruptSeen) {
                    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "interrupt descriptor %u skipped",
                                i);
                    break;
                }
                interruptSeen = TRUE;
                if (descriptor->Flags != (CM_RESOURCE_INTERRUPT_LATCHED | CM_RESOURCE_INTERRUPT_MESSAGE)) {
                    TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT,
                                "line-based interrupt: MHI runs without interrupts");
                    break;
                }
                PCM_PARTIAL_RESOURCE_DESCRIPTOR raw = WdfCmResourceListGetDescriptor(ResourcesRaw, i);
                if (raw == NULL) {
                    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "no raw descriptor for the interrupt");
                    return STATUS_UNSUCCESSFUL;
                }
                ULONG messages = raw->u.MessageInterrupt.Raw.MessageCount;
                // One object per message, never more than the Interrupts array holds.
                if (messages > MHI_MAX_MESSAGES) {
                    TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT, "%u MSI messages granted; %u used",
                                messages, MHI_MAX_MESSAGES);
                    messages = MHI_MAX_MESSAGES;
                }
                context->MessageCount = messages;
                WDF_INTERRUPT_CONFIG config;
                WDF_OBJECT_ATTRIBUTES attributes;
                WDF_INTERRUPT_CONFIG_INIT(&config, MhiEvtInterruptIsr, MhiEvtInterruptDpc);
                config.EvtInterruptEnable = MhiEvtInterruptEnable;
                config.EvtInterruptDisable = MhiEvtInterruptDisable;
                config.InterruptRaw = raw;
                config.InterruptTranslated = descriptor;
                WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, INTERRUPT_CONTEXT);
                for (ULONG k = 0; k < messages; k++) {
                    status = MhiCreateInterrupt(Device, &config, &attributes, &context->Interrupts[k], k);
                    if (!NT_SUCCESS(status)) {
                        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "interrupt %u not created %!STATUS!",
                                    k, status);
                        return status;
                    }
                }
                break;
            }
            default:
                TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_INIT, "resource type %u ignored",
                            descriptor->Type);
                break;
        }
    }
    status = MhiConfigureDevice(Device);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "%!FUNC! exit %!STATUS!", status);
    return status;
}

// Runs in dependency order: registers mapped, registry read, child lock and bus type set, and only
// then the engine started, since bring-up needs the base and the configuration. Failures of the
// registry read, the GUID or the PCI location are only traced; the others end the start.
NTSTATUS MhiConfigureDevice(WDFDEVICE Device) {
    PDEVICE_CONTEXT context = MhiGetDeviceContext(Device);
    MHI_DEVICE_CONFIG config;
    MHI_OS_VERSION version;
    ULONG rs6 = 0;
    NTSTATUS status;

    RtlZeroMemory(&config, sizeof(config));
    // The register block must be memory and hold every register the engine reads.
    if (context->RangeCount == 0 || context->Ranges[0].IsMemory == 0 ||
        context->Ranges[0].Length < MHI_REG_MIN_LENGTH) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "range 0 is no memory range of at least %u bytes",
                    (ULONG)MHI_REG_MIN_LENGTH);
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    // An existing mapping is kept, so a repeated call does not map the block a second time.
    if (context->RegisterBase == NULL) {
        PHYSICAL_ADDRESS start;
        start.QuadPart = (LONGLONG)context->Ranges[0].Start;
        context->RegisterBase = MmMapIoSpace(start, context->Ranges[0].Length, MmNonCached);
        if (context->RegisterBase == NULL) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "register range not mapped");
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        context->RegisterLength = context->Ranges[0].Length;
    }

    (void)MhiOsGetVersion(&version);
    status = MhiReadRegistryConfig(Device, &config, &rs6);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "registry read %!STATUS!", status);

    // Created once and reused on later starts. The device is its parent, so the framework deletes
    // it along with the device. It must exist before bring-up, as it serialises the child
    // routines.
    if (context->ChildLock == NULL) {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = Device;
        status = WdfWaitLockCreate(&attributes, &context->ChildLock);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "child lock not created %!STATUS!", status);
            return status;
        }
    }

    // The child bus type: the configured GUID, written with or without braces.
    if (context->BusPdoGuid != NULL) {
        UNICODE_STRING text;
        WCHAR braced[40];
        GUID busType;
        WdfStringGetUnicodeString(context->BusPdoGuid, &text);
        // Length counts bytes without a terminator: a bare GUID is 72 bytes, hence 36 characters.
        // Text of another length goes to the parser unchanged and has to carry its own braces.
        USHORT chars = text.Length / sizeof(WCHAR);
        if (chars == 36 && text.Buffer != NULL) {
            braced[0] = u'{';
            RtlCopyMemory(&braced[1], text.Buffer, 36 * sizeof(WCHAR));
            braced[37] = u'}';
            // RtlGUIDFromString accepts only the braced form. Brace, 36 characters and brace fill
            // elements 0 to 37, and the terminator at 38 lets RtlInitUnicodeString find the
            // length, 38 characters.
            braced[38] = 0;
            RtlInitUnicodeString(&text, braced);
        }
        status = RtlGUIDFromString(&text, &busType);
        if (NT_SUCCESS(status)) {
            PNP_BUS_INFORMATION busInfo;
            busInfo.BusTypeGuid = busType;
            busInfo.LegacyBusType = PNPBus;
            busInfo.BusNumber = 0;
            WdfDeviceSetBusInformationForChildren(Device, &busInfo);
        } else {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT,
                        "BusPdoGuid is no GUID %!STATUS!: children get no bus type", status);
        }
    }

    // Assigned after the registry read, so the identity handed to the engine is the one held in
    // the device context whatever that read stored.
    config.DeviceIndex = 0;
    config.DeviceId = context->DeviceId;
    config.VendorId = context->VendorId;
    // The engine returns a ULONG with 0 for success, not an NTSTATUS, so NT_SUCCESS must not be
    // used on it.
    if (MhiInitializeDevice(Device, &config, context->RegisterBase) != 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "MHI bring-up failed");
        return STATUS_UNSUCCESSFUL;
    }
    // The presence check reads the function's configuration space by its bus location.
    PMHI_CONTROLLER controller = context->Controller;
    PDEVICE_OBJECT pdo = WdfDeviceWdmGetPhysicalDevice(Device);
    ULONG length = 0;
    // The tests short-circuit and the queries write straight into the controller, so PciBus may be
    // set while PciAddress is not. For PCI, the address holds the device number in the high word
    // and the function in the low word: device 3, function 1 gives 0x00030001.
    if (controller != NULL && pdo != NULL &&
        NT_SUCCESS(
            IoGetDeviceProperty(pdo, DevicePropertyBusNumber, sizeof(ULONG), &controller->PciBus, &length)) &&
        NT_SUCCESS(IoGetDeviceProperty(pdo, DevicePropertyAddress, sizeof(ULONG), &controller->PciAddress,
                                       &length))) {
        // Set only when both values were read; neither is meaningful without this flag.
        controller->PciLocationKnown = 1;
    } else {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT,
                    "PCI location unknown: a system error fails the device");
    }
    return STATUS_SUCCESS;
}

NTSTATUS MhiEvtDeviceReleaseHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesTranslated) {
    UNREFERENCED_PARAMETER(ResourcesTranslated);
    PDEVICE_CONTEXT context = MhiGetDeviceContext(Device);
    NTSTATUS status;

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "%!FUNC! entry");
    // A module behind a lost link could not be reset: it may still write the shared area once the
    // link is back, so the area is never freed under it (a pulled module has no power: its area goes).
    if (context->Controller != NULL && MhiOsReadUchar(&context->SurpriseRemoved) == 0 &&
        MhiReadRegister(context->Controller, MHI_REG_MHICTRL) == MHI_LINK_DOWN_VALUE) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_INIT, "link down at release: the shared area is kept");
        MhiOsWriteUchar(&context->Controller->KeepSharedArea, 1);
    }
    MhiOsWriteUchar(&context->Bhi.Ready, 0);
    BhiReleaseImages(context);
    if (context->UdePdo != NULL) {
        status = BusUnplugChild(Device, 0);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "child 0 not marked missing %!STATUS!", status);
        }
        if (context->Controller != NULL) {
            MhiOsWriteUchar(&context->Controller->StatusSlots[0].ChildPresent, 0);
        }
    }
    if (context->AuxPdo != NULL) {
        status = BusUnplugChild(Device, 1);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_INIT, "child 1 not marked missing %!STATUS!", status);
        }
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_INIT, "%!FUNC! exit");
    return STATUS_SUCCESS;
}

// FALSE tells the framework that the message is not this object's. If the DPC is already queued,
// the queue call does nothing and one DPC run covers both interrupts, so the result can be
// ignored.
BOOLEAN MhiEvtInterruptIsr(WDFINTERRUPT Interrupt, ULONG MessageID) {
    if (MhiGetInterruptContext(Interrupt)->MessageNumber != MessageID) {
        return FALSE;
    }
    (void)WdfInterruptQueueDpcForIsr(Interrupt);
    return TRUE;
}

// A DPC callback receives no message number, so it takes the one stored in the interrupt's context
// at creation.
VOID MhiEvtInterruptDpc(WDFINTERRUPT Interrupt, WDFOBJECT AssociatedObject) {
    UNREFERENCED_PARAMETER(AssociatedObject);
    MhiDispatchMsi(MhiGetInterruptContext(Interrupt)->MessageNumber);
}

// Only traces. The framework calls this and the disable callback at device IRQL holding the
// interrupt's spin lock, so code added to either must not wait or touch pageable memory.
NTSTATUS MhiEvtInterruptEnable(WDFINTERRUPT Interrupt, WDFDEVICE AssociatedDevice) {
    UNREFERENCED_PARAMETER(AssociatedDevice);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_IO, "interrupt %u enabled",
                MhiGetInterruptContext(Interrupt)->MessageNumber);
    return STATUS_SUCCESS;
}

NTSTATUS MhiEvtInterruptDisable(WDFINTERRUPT Interrupt, WDFDEVICE AssociatedDevice) {
    UNREFERENCED_PARAMETER(AssociatedDevice);
    TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_IO, "interrupt %u disabled",
                MhiGetInterruptContext(Interrupt)->MessageNumber);
    return STATUS_SUCCESS;
}
