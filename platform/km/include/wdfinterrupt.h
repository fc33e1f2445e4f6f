// Framework interrupts and resource lists. Included by wdf.h.
//
// An interrupt object is connected while its device is in D0: between EvtDeviceD0Entry and
// EvtDeviceD0EntryPostInterruptsEnabled on the way up, between EvtDeviceD0ExitPreInterruptsDisabled and
// EvtDeviceD0Exit on the way down. Its ISR runs on the interrupt thread at the interrupt's device IRQL
// holding the interrupt lock; its DPC on the DPC thread at DISPATCH_LEVEL.
#pragma once

typedef BOOLEAN EVT_WDF_INTERRUPT_ISR(_In_ WDFINTERRUPT Interrupt, _In_ ULONG MessageID);
typedef EVT_WDF_INTERRUPT_ISR* PFN_WDF_INTERRUPT_ISR;
typedef VOID EVT_WDF_INTERRUPT_DPC(_In_ WDFINTERRUPT Interrupt, _In_ WDFOBJECT AssociatedObject);
typedef EVT_WDF_INTERRUPT_DPC* PFN_WDF_INTERRUPT_DPC;
typedef NTSTATUS EVT_WDF_INTERRUPT_ENABLE(_In_ WDFINTERRUPT Interrupt, _In_ WDFDEVICE AssociatedDevice);
typedef EVT_WDF_INTERRUPT_ENABLE* PFN_WDF_INTERRUPT_ENABLE;
typedef NTSTATUS EVT_WDF_INTERRUPT_DISABLE(_In_ WDFINTERRUPT Interrupt, _In_ WDFDEVICE AssociatedDevice);
typedef EVT_WDF_INTERRUPT_DISABLE* PFN_WDF_INTERRUPT_DISABLE;
typedef VOID EVT_WDF_INTERRUPT_WORKITEM(_In_ WDFINTERRUPT Interrupt, _In_ WDFOBJECT AssociatedObject);
typedef EVT_WDF_INTERRUPT_WORKITEM* PFN_WDF_INTERRUPT_WORKITEM;
typedef BOOLEAN EVT_WDF_INTERRUPT_SYNCHRONIZE(_In_ WDFINTERRUPT Interrupt, _In_ WDFCONTEXT Context);
typedef EVT_WDF_INTERRUPT_SYNCHRONIZE* PFN_WDF_INTERRUPT_SYNCHRONIZE;

typedef struct _WDF_INTERRUPT_CONFIG {
    ULONG Size;
    WDFSPINLOCK SpinLock;
    WDF_TRI_STATE ShareVector;
    BOOLEAN FloatingSave;
    BOOLEAN AutomaticSerialization;
    PFN_WDF_INTERRUPT_ISR EvtInterruptIsr;
    PFN_WDF_INTERRUPT_DPC EvtInterruptDpc;
    PFN_WDF_INTERRUPT_ENABLE EvtInterruptEnable;
    PFN_WDF_INTERRUPT_DISABLE EvtInterruptDisable;
    PFN_WDF_INTERRUPT_WORKITEM EvtInterruptWorkItem;
    PCM_PARTIAL_RESOURCE_DESCRIPTOR InterruptRaw;
    PCM_PARTIAL_RESOURCE_DESCRIPTOR InterruptTranslated;
    WDFWAITLOCK WaitLock;
    BOOLEAN PassiveHandling;
    WDF_TRI_STATE ReportInactiveOnPowerDown;
    BOOLEAN CanWakeDevice;
} WDF_INTERRUPT_CONFIG, *PWDF_INTERRUPT_CONFIG;

#ifdef __cplusplus
static_assert(sizeof(WDF_INTERRUPT_CONFIG) == 104, "WDF_INTERRUPT_CONFIG is 104 bytes on x64");
#endif

FORCEINLINE VOID WDF_INTERRUPT_CONFIG_INIT(_Out_ PWDF_INTERRUPT_CONFIG Configuration,
                                           _In_ PFN_WDF_INTERRUPT_ISR EvtInterruptIsr,
                                           _In_opt_ PFN_WDF_INTERRUPT_DPC EvtInterruptDpc) {
    RtlZeroMemory(Configuration, sizeof(WDF_INTERRUPT_CONFIG));
    Configuration->Size = sizeof(WDF_INTERRUPT_CONFIG);
    Configuration->ShareVector = WdfUseDefault;
    Configuration->EvtInterruptIsr = EvtInterruptIsr;
    Configuration->EvtInterruptDpc = EvtInterruptDpc;
    Configuration->ReportInactiveOnPowerDown = WdfUseDefault;
}

#ifdef __cplusplus
extern "C" {
#endif

// Creates an interrupt object of a device, in EvtDriverDeviceAdd or EvtDevicePrepareHardware.
// The descriptors name the interrupt resource; objects created with the same message-signalled
// descriptor pair take its messages in order (the first message 0, the next 1, ...), at most the
// descriptor's message count. Without descriptors the object takes the next message of the device's
// first interrupt resource at start. PASSIVE_LEVEL.
NTKERNELAPI NTSTATUS NTAPI WdfInterruptCreate(_In_ WDFDEVICE Device, _In_ PWDF_INTERRUPT_CONFIG Configuration,
                                              _In_opt_ PWDF_OBJECT_ATTRIBUTES Attributes,
                                              _Out_ WDFINTERRUPT* Interrupt);
// Queues the interrupt's DPC; FALSE when it is queued already (one pending DPC per interrupt).
NTKERNELAPI BOOLEAN NTAPI WdfInterruptQueueDpcForIsr(_In_ WDFINTERRUPT Interrupt);
NTKERNELAPI WDFDEVICE NTAPI WdfInterruptGetDevice(_In_ WDFINTERRUPT Interrupt);
// Raises to the interrupt's device IRQL and takes its lock (what its ISR holds).
NTKERNELAPI VOID NTAPI WdfInterruptAcquireLock(_In_ WDFINTERRUPT Interrupt);
NTKERNELAPI VOID NTAPI WdfInterruptReleaseLock(_In_ WDFINTERRUPT Interrupt);
NTKERNELAPI BOOLEAN NTAPI WdfInterruptSynchronize(_In_ WDFINTERRUPT Interrupt,
                                                  _In_ PFN_WDF_INTERRUPT_SYNCHRONIZE Callback,
                                                  _In_ WDFCONTEXT Context);

// Resource lists handed to EvtDevicePrepareHardware and EvtDeviceReleaseHardware.
NTKERNELAPI ULONG NTAPI WdfCmResourceListGetCount(_In_ WDFCMRESLIST List);
// NULL for an index past the end.
NTKERNELAPI PCM_PARTIAL_RESOURCE_DESCRIPTOR NTAPI WdfCmResourceListGetDescriptor(_In_ WDFCMRESLIST List,
                                                                                 _In_ ULONG Index);

#ifdef __cplusplus
}
#endif
