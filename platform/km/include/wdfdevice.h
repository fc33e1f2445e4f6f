// Framework devices: the device initialisation record, device creation with names, links and device
// interfaces, PnP and power callbacks, capabilities, power policy (S0 idle, wake), query interfaces,
// and the static child devices of a bus driver. Included by wdf.h.
#pragma once

// Lays down the contract between a driver and the framework for one device, from its description
// to its power-down. A driver fills a record with the matching _INIT inline, overrides fields, and
// hands it over by pointer. Records for callbacks and file objects go onto a PWDFDEVICE_INIT,
// which has to happen before WdfDeviceCreate consumes that init; capability, idle, wake and
// query-interface records are applied afterwards to the WDFDEVICE it returns. Control then runs
// the other way, through the stored function pointers. A bus driver repeats the sequence per
// child: allocate an init, assign IDs, create, then add the child to the parent's static list.
WDF_DECLARE_HANDLE(WDFIORESREQLIST);

// Zero is kept as an undefined value, so a real choice runs from 1 to 4 and WdfDeviceIoMaximum (5)
// is only a bound. These numbers are the framework's own and differ from the METHOD_ codes in an
// I/O control code, where METHOD_BUFFERED is 0, so the two must not be mixed.
typedef enum _WDF_DEVICE_IO_TYPE {
    WdfDeviceIoUndefined = 0,
    WdfDeviceIoNeither,
    WdfDeviceIoBuffered,
    WdfDeviceIoDirect,
    WdfDeviceIoBufferedOrDirect = 4,
    WdfDeviceIoMaximum,
} WDF_DEVICE_IO_TYPE,
    *PWDF_DEVICE_IO_TYPE;

// D0 to D3 have the values 1 to 4, the same as in DEVICE_POWER_STATE, but the lists part after
// that: 5 is D3Final here and PowerDeviceMaximum there. A cast between the two types holds only
// for D0 to D3.
typedef enum _WDF_POWER_DEVICE_STATE {
    WdfPowerDeviceInvalid = 0,
    WdfPowerDeviceD0,
    WdfPowerDeviceD1,
    WdfPowerDeviceD2,
    WdfPowerDeviceD3,
    // Tells a D0 exit callback that the device is not expected back, as on removal or shutdown, so
    // state need not be saved for a later resume.
    WdfPowerDeviceD3Final,
    WdfPowerDevicePrepareForHibernation,
    WdfPowerDeviceMaximum,
} WDF_POWER_DEVICE_STATE,
    *PWDF_POWER_DEVICE_STATE;

// Names the kind of system file whose path the device may join; such a device has to stay usable
// while the system pages, hibernates or writes a dump.
typedef enum _WDF_SPECIAL_FILE_TYPE {
    WdfSpecialFileUndefined = 0,
    WdfSpecialFilePaging = 1,
    WdfSpecialFileHibernation,
    WdfSpecialFileDump,
    WdfSpecialFileBoot,
    WdfSpecialFileMax,
} WDF_SPECIAL_FILE_TYPE,
    *PWDF_SPECIAL_FILE_TYPE;

// Unlike the framework's own enumerations here, this one has no invalid zero: a zeroed variable
// reads as BusRelations.
typedef enum _DEVICE_RELATION_TYPE {
    BusRelations,
    EjectionRelations,
    PowerRelations,
    RemovalRelations,
    TargetDeviceRelation,
    SingleBusRelations,
    TransportRelations,
} DEVICE_RELATION_TYPE,
    *PDEVICE_RELATION_TYPE;

//
// PnP and power callbacks.
//
typedef NTSTATUS EVT_WDF_DEVICE_D0_ENTRY(_In_ WDFDEVICE Device, _In_ WDF_POWER_DEVICE_STATE PreviousState);
// Callbacks come as a function type and a pointer to it. Declaring a handler with the function
// type (EVT_WDF_DEVICE_D0_ENTRY MyD0Entry;) lets the compiler check its signature, while the
// pointer type is what the callback records store.
typedef EVT_WDF_DEVICE_D0_ENTRY* PFN_WDF_DEVICE_D0_ENTRY;
// Runs after D0Entry, once the interrupts are connected and enabled. Work that depends on
// receiving an interrupt belongs here, since none arrives during D0Entry itself.
typedef NTSTATUS EVT_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED(_In_ WDFDEVICE Device,
                                                                 _In_ WDF_POWER_DEVICE_STATE PreviousState);
typedef EVT_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED* PFN_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED;
// Undoes D0Entry, with the interrupts already disabled. TargetState is where the device is going,
// whereas the entry callbacks receive the state it came from.
typedef NTSTATUS EVT_WDF_DEVICE_D0_EXIT(_In_ WDFDEVICE Device, _In_ WDF_POWER_DEVICE_STATE TargetState);
typedef EVT_WDF_DEVICE_D0_EXIT* PFN_WDF_DEVICE_D0_EXIT;
// The mirror of the post-enable callback: it runs before the interrupts are disabled and so ahead
// of D0Exit, the last point at which the device can still finish work that needs them.
typedef NTSTATUS EVT_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED(_In_ WDFDEVICE Device,
                                                                _In_ WDF_POWER_DEVICE_STATE TargetState);
typedef EVT_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED* PFN_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED;
// Runs before D0Entry when resources are assigned. Both lists describe the same resources entry by
// entry: raw values are as the bus sees them, translated ones as the processor does, so registers
// are mapped from the translated list.
typedef NTSTATUS EVT_WDF_DEVICE_PREPARE_HARDWARE(_In_ WDFDEVICE Device, _In_ WDFCMRESLIST ResourcesRaw,
                                                 _In_ WDFCMRESLIST ResourcesTranslated);
typedef EVT_WDF_DEVICE_PREPARE_HARDWARE* PFN_WDF_DEVICE_PREPARE_HARDWARE;
// Undoes PrepareHardware, after the device has left D0. It can also follow a preparation that
// failed midway, so it should unmap only what was really mapped.
typedef NTSTATUS EVT_WDF_DEVICE_RELEASE_HARDWARE(_In_ WDFDEVICE Device,
                                                 _In_ WDFCMRESLIST ResourcesTranslated);
typedef EVT_WDF_DEVICE_RELEASE_HARDWARE* PFN_WDF_DEVICE_RELEASE_HARDWARE;
// Final step of self-managed I/O, at removal and after the flush callback; it frees what the init
// callback set up.
typedef VOID EVT_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP(_In_ WDFDEVICE Device);
typedef EVT_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP* PFN_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP;
typedef VOID EVT_WDF_DEVICE_SELF_MANAGED_IO_FLUSH(_In_ WDFDEVICE Device);
typedef EVT_WDF_DEVICE_SELF_MANAGED_IO_FLUSH* PFN_WDF_DEVICE_SELF_MANAGED_IO_FLUSH;
// Called once, the first time the device is brought to D0. Later returns to D0 call the restart
// callback instead, so allocations made here are not repeated.
typedef NTSTATUS EVT_WDF_DEVICE_SELF_MANAGED_IO_INIT(_In_ WDFDEVICE Device);
typedef EVT_WDF_DEVICE_SELF_MANAGED_IO_INIT* PFN_WDF_DEVICE_SELF_MANAGED_IO_INIT;
// Runs when the device is about to leave D0, before the D0 exit callbacks, so the hardware can
// still be reached while the driver's own I/O is stopped.
typedef NTSTATUS EVT_WDF_DEVICE_SELF_MANAGED_IO_SUSPEND(_In_ WDFDEVICE Device);
typedef EVT_WDF_DEVICE_SELF_MANAGED_IO_SUSPEND* PFN_WDF_DEVICE_SELF_MANAGED_IO_SUSPEND;
typedef NTSTATUS EVT_WDF_DEVICE_SELF_MANAGED_IO_RESTART(_In_ WDFDEVICE Device);
typedef EVT_WDF_DEVICE_SELF_MANAGED_IO_RESTART* PFN_WDF_DEVICE_SELF_MANAGED_IO_RESTART;
// Returns nothing because the device has already gone and the removal cannot be refused. Hardware
// access from here on may fail or read as all ones.
typedef VOID EVT_WDF_DEVICE_SURPRISE_REMOVAL(_In_ WDFDEVICE Device);
typedef EVT_WDF_DEVICE_SURPRISE_REMOVAL* PFN_WDF_DEVICE_SURPRISE_REMOVAL;
// A failure status vetoes the removal, which is how this differs from surprise removal; QUERY_STOP
// gives the same veto over a stop for rebalancing resources.
typedef NTSTATUS EVT_WDF_DEVICE_QUERY_REMOVE(_In_ WDFDEVICE Device);
typedef EVT_WDF_DEVICE_QUERY_REMOVE* PFN_WDF_DEVICE_QUERY_REMOVE;
typedef NTSTATUS EVT_WDF_DEVICE_QUERY_STOP(_In_ WDFDEVICE Device);
typedef EVT_WDF_DEVICE_QUERY_STOP* PFN_WDF_DEVICE_QUERY_STOP;
// IsInNotificationPath is TRUE when the device joins the path of the special file and FALSE when
// it leaves. With no return value, this form cannot turn the request down.
typedef VOID EVT_WDF_DEVICE_USAGE_NOTIFICATION(_In_ WDFDEVICE Device,
                                               _In_ WDF_SPECIAL_FILE_TYPE NotificationType,
                                               _In_ BOOLEAN IsInNotificationPath);
typedef EVT_WDF_DEVICE_USAGE_NOTIFICATION* PFN_WDF_DEVICE_USAGE_NOTIFICATION;
typedef VOID EVT_WDF_DEVICE_RELATIONS_QUERY(_In_ WDFDEVICE Device, _In_ DEVICE_RELATION_TYPE RelationType);
typedef EVT_WDF_DEVICE_RELATIONS_QUERY* PFN_WDF_DEVICE_RELATIONS_QUERY;
// Same arguments as the plain usage callback, but the returned status lets the driver refuse to
// take part in the path.
typedef NTSTATUS EVT_WDF_DEVICE_USAGE_NOTIFICATION_EX(_In_ WDFDEVICE Device,
                                                      _In_ WDF_SPECIAL_FILE_TYPE NotificationType,
                                                      _In_ BOOLEAN IsInNotificationPath);
typedef EVT_WDF_DEVICE_USAGE_NOTIFICATION_EX* PFN_WDF_DEVICE_USAGE_NOTIFICATION_EX;

// Optional handlers, where a NULL pointer means the driver takes no part in that step. Bring-up
// goes through prepare hardware, D0 entry, interrupts enabled, then self-managed init or restart;
// power-down walks back through suspend, pre-disable, D0 exit and release hardware.
typedef struct _WDF_PNPPOWER_EVENT_CALLBACKS {
    // Gives the byte size of the record as the caller was compiled, which is how the framework can
    // tell one layout from another. It must be set even when every callback is left NULL.
    ULONG Size;
    PFN_WDF_DEVICE_D0_ENTRY EvtDeviceD0Entry;
    PFN_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED EvtDeviceD0EntryPostInterruptsEnabled;
    PFN_WDF_DEVICE_D0_EXIT EvtDeviceD0Exit;
    PFN_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED EvtDeviceD0ExitPreInterruptsDisabled;
    PFN_WDF_DEVICE_PREPARE_HARDWARE EvtDevicePrepareHardware;
    PFN_WDF_DEVICE_RELEASE_HARDWARE EvtDeviceReleaseHardware;
    PFN_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP EvtDeviceSelfManagedIoCleanup;
    PFN_WDF_DEVICE_SELF_MANAGED_IO_FLUSH EvtDeviceSelfManagedIoFlush;
    PFN_WDF_DEVICE_SELF_MANAGED_IO_INIT EvtDeviceSelfManagedIoInit;
    PFN_WDF_DEVICE_SELF_MANAGED_IO_SUSPEND EvtDeviceSelfManagedIoSuspend;
    PFN_WDF_DEVICE_SELF_MANAGED_IO_RESTART EvtDeviceSelfManagedIoRestart;
    PFN_WDF_DEVICE_SURPRISE_REMOVAL EvtDeviceSurpriseRemoval;
    PFN_WDF_DEVICE_QUERY_REMOVE EvtDeviceQueryRemove;
    PFN_WDF_DEVICE_QUERY_STOP EvtDeviceQueryStop;
    PFN_WDF_DEVICE_USAGE_NOTIFICATION EvtDeviceUsageNotification;
    PFN_WDF_DEVICE_RELATIONS_QUERY EvtDeviceRelationsQuery;
    PFN_WDF_DEVICE_USAGE_NOTIFICATION_EX EvtDeviceUsageNotificationEx;
} WDF_PNPPOWER_EVENT_CALLBACKS, *PWDF_PNPPOWER_EVENT_CALLBACKS;

// Clears the whole record, so it has to run before any callback is assigned; calling it afterwards
// would wipe the handlers.
FORCEINLINE VOID WDF_PNPPOWER_EVENT_CALLBACKS_INIT(_Out_ PWDF_PNPPOWER_EVENT_CALLBACKS Callbacks) {
    RtlZeroMemory(Callbacks, sizeof(WDF_PNPPOWER_EVENT_CALLBACKS));
    Callbacks->Size = sizeof(WDF_PNPPOWER_EVENT_CALLBACKS);
}

// A failure status says the device could not be armed to wake itself while the system stays in S0.
// Disarming has no status, since it must be able to undo arming whatever the outcome.
typedef NTSTATUS EVT_WDF_DEVICE_ARM_WAKE_FROM_S0(_In_ WDFDEVICE Device);
typedef EVT_WDF_DEVICE_ARM_WAKE_FROM_S0* PFN_WDF_DEVICE_ARM_WAKE_FROM_S0;
typedef VOID EVT_WDF_DEVICE_DISARM_WAKE_FROM_S0(_In_ WDFDEVICE Device);
typedef EVT_WDF_DEVICE_DISARM_WAKE_FROM_S0* PFN_WDF_DEVICE_DISARM_WAKE_FROM_S0;
// Reports that the device's own wake signal brought it back, as opposed to a return to D0 asked
// for by the driver or by arriving I/O.
typedef VOID EVT_WDF_DEVICE_WAKE_FROM_S0_TRIGGERED(_In_ WDFDEVICE Device);
typedef EVT_WDF_DEVICE_WAKE_FROM_S0_TRIGGERED* PFN_WDF_DEVICE_WAKE_FROM_S0_TRIGGERED;
// Counterpart of the S0 arm callback for a system going to sleep (Sx). The two cases are kept
// apart because the wake hardware may need different programming.
typedef NTSTATUS EVT_WDF_DEVICE_ARM_WAKE_FROM_SX(_In_ WDFDEVICE Device);
typedef EVT_WDF_DEVICE_ARM_WAKE_FROM_SX* PFN_WDF_DEVICE_ARM_WAKE_FROM_SX;
typedef VOID EVT_WDF_DEVICE_DISARM_WAKE_FROM_SX(_In_ WDFDEVICE Device);
typedef EVT_WDF_DEVICE_DISARM_WAKE_FROM_SX* PFN_WDF_DEVICE_DISARM_WAKE_FROM_SX;
typedef VOID EVT_WDF_DEVICE_WAKE_FROM_SX_TRIGGERED(_In_ WDFDEVICE Device);
typedef EVT_WDF_DEVICE_WAKE_FROM_SX_TRIGGERED* PFN_WDF_DEVICE_WAKE_FROM_SX_TRIGGERED;
// The flags say why arming is asked for: the device's own wake is enabled, its children are armed,
// or both. A parent armed only for its children can thus leave its own wake sources off.
typedef NTSTATUS EVT_WDF_DEVICE_ARM_WAKE_FROM_SX_WITH_REASON(_In_ WDFDEVICE Device,
                                                             _In_ BOOLEAN DeviceWakeEnabled,
                                                             _In_ BOOLEAN ChildrenArmedForWake);
typedef EVT_WDF_DEVICE_ARM_WAKE_FROM_SX_WITH_REASON* PFN_WDF_DEVICE_ARM_WAKE_FROM_SX_WITH_REASON;

// Holds two triples of arm, disarm and triggered handlers, one for S0 and one for Sx, plus the Sx
// arm variant that receives reasons. They matter only to the driver that owns the stack's power
// policy.
typedef struct _WDF_POWER_POLICY_EVENT_CALLBACKS {
    ULONG Size;
    PFN_WDF_DEVICE_ARM_WAKE_FROM_S0 EvtDeviceArmWakeFromS0;
    PFN_WDF_DEVICE_DISARM_WAKE_FROM_S0 EvtDeviceDisarmWakeFromS0;
    PFN_WDF_DEVICE_WAKE_FROM_S0_TRIGGERED EvtDeviceWakeFromS0Triggered;
    PFN_WDF_DEVICE_ARM_WAKE_FROM_SX EvtDeviceArmWakeFromSx;
    PFN_WDF_DEVICE_DISARM_WAKE_FROM_SX EvtDeviceDisarmWakeFromSx;
    PFN_WDF_DEVICE_WAKE_FROM_SX_TRIGGERED EvtDeviceWakeFromSxTriggered;
    PFN_WDF_DEVICE_ARM_WAKE_FROM_SX_WITH_REASON EvtDeviceArmWakeFromSxWithReason;
} WDF_POWER_POLICY_EVENT_CALLBACKS, *PWDF_POWER_POLICY_EVENT_CALLBACKS;

// As with the PnP record, zeroing makes each handler absent by default, so this call comes first
// and the assignments follow.
FORCEINLINE VOID WDF_POWER_POLICY_EVENT_CALLBACKS_INIT(_Out_ PWDF_POWER_POLICY_EVENT_CALLBACKS Callbacks) {
    RtlZeroMemory(Callbacks, sizeof(WDF_POWER_POLICY_EVENT_CALLBACKS));
    Callbacks->Size = sizeof(WDF_POWER_POLICY_EVENT_CALLBACKS);
}

#ifdef __cplusplus
// 17 pointers of 8 bytes make 136, and Size with its 4 bytes of alignment padding adds 8, giving
// 144. Adding, dropping or resizing a callback changes the record passed to the framework. The
// check exists only in C++ builds; a C build does not see it.
static_assert(sizeof(WDF_PNPPOWER_EVENT_CALLBACKS) == 144,
              "WDF_PNPPOWER_EVENT_CALLBACKS is 144 bytes on x64");
// 7 pointers take 56 bytes, and the padded Size another 8.
static_assert(sizeof(WDF_POWER_POLICY_EVENT_CALLBACKS) == 64,
              "WDF_POWER_POLICY_EVENT_CALLBACKS is 64 bytes on x64");
#endif

//
// File objects.
//
typedef VOID EVT_WDF_DEVICE_FILE_CREATE(_In_ WDFDEVICE Device, _In_ WDFREQUEST Request,
                                        _In_ WDFFILEOBJECT FileObject);
// Of the file callbacks, only create receives a WDFREQUEST, so the open stays outstanding until
// that request is completed; cleanup and close get just the file object.
typedef EVT_WDF_DEVICE_FILE_CREATE* PFN_WDF_DEVICE_FILE_CREATE;
// Runs when the last reference to the file object is gone, which can be well after cleanup if I/O
// was still holding it. Per-file state can be released here.
typedef VOID EVT_WDF_FILE_CLOSE(_In_ WDFFILEOBJECT FileObject);
typedef EVT_WDF_FILE_CLOSE* PFN_WDF_FILE_CLOSE;
// Runs when the last handle is closed, before close. Requests may still be outstanding on the
// file, so this is the place to cancel them rather than to free what they use.
typedef VOID EVT_WDF_FILE_CLEANUP(_In_ WDFFILEOBJECT FileObject);
typedef EVT_WDF_FILE_CLEANUP* PFN_WDF_FILE_CLEANUP;

// States whether the framework needs a file object and where it may keep its own pointer: in
// FsContext, in FsContext2, or in neither because another driver uses both.
typedef enum _WDF_FILEOBJECT_CLASS {
    WdfFileObjectInvalid = 0,
    WdfFileObjectNotRequired = 1,
    WdfFileObjectWdfCanUseFsContext = 2,
    WdfFileObjectWdfCanUseFsContext2 = 3,
    WdfFileObjectWdfCannotUseFsContexts = 4,
    // A flag bit rather than a class of its own, meant to be combined with one of the values
    // above: 0x80000000 | 4 gives 0x80000004. Code comparing classes has to mask it off first.
    WdfFileObjectCanBeOptional = 0x80000000,
} WDF_FILEOBJECT_CLASS,
    *PWDF_FILEOBJECT_CLASS;

typedef struct _WDF_FILEOBJECT_CONFIG {
    ULONG Size;
    PFN_WDF_DEVICE_FILE_CREATE EvtDeviceFileCreate;
    PFN_WDF_FILE_CLOSE EvtFileClose;
    PFN_WDF_FILE_CLEANUP EvtFileCleanup;
    // Decides whether create, cleanup and close go on to the next lower driver. The default
    // follows the driver's role: a filter forwards them, a function driver does not.
    WDF_TRI_STATE AutoForwardCleanupClose;
    WDF_FILEOBJECT_CLASS FileObjectClass;
} WDF_FILEOBJECT_CONFIG, *PWDF_FILEOBJECT_CONFIG;

#ifdef __cplusplus
// Size padded to 8, three pointers for 24, and two 4-byte enumerations for 8 give 40.
static_assert(sizeof(WDF_FILEOBJECT_CONFIG) == 40, "WDF_FILEOBJECT_CONFIG is 40 bytes on x64");
#endif

// There is no zeroing here; each of the six fields is assigned instead, so a field added to the
// record must be set here too or it will hold stack garbage. Any of the three callbacks may be
// NULL.
FORCEINLINE VOID WDF_FILEOBJECT_CONFIG_INIT(_Out_ PWDF_FILEOBJECT_CONFIG FileEventCallbacks,
                                            _In_opt_ PFN_WDF_DEVICE_FILE_CREATE EvtDeviceFileCreate,
                                            _In_opt_ PFN_WDF_FILE_CLOSE EvtFileClose,
                                            _In_opt_ PFN_WDF_FILE_CLEANUP EvtFileCleanup) {
    FileEventCallbacks->Size = sizeof(WDF_FILEOBJECT_CONFIG);
    FileEventCallbacks->EvtDeviceFileCreate = EvtDeviceFileCreate;
    FileEventCallbacks->EvtFileClose = EvtFileClose;
    FileEventCallbacks->EvtFileCleanup = EvtFileCleanup;
    // The default makes no claim on FsContext or FsContext2, so it holds whichever other driver
    // uses those fields. A driver that knows one is free can choose another class after this call.
    FileEventCallbacks->FileObjectClass = WdfFileObjectWdfCannotUseFsContexts;
    FileEventCallbacks->AutoForwardCleanupClose = WdfUseDefault;
}

//
// Capabilities.
//
typedef struct _WDF_DEVICE_PNP_CAPABILITIES {
    ULONG Size;
    // Tri-state fields separate "no" from "no opinion": WdfUseDefault leaves the capability as the
    // rest of the stack reports it, while WdfFalse and WdfTrue override it.
    WDF_TRI_STATE LockSupported;
    WDF_TRI_STATE EjectSupported;
    WDF_TRI_STATE Removable;
    WDF_TRI_STATE DockDevice;
    WDF_TRI_STATE UniqueID;
    WDF_TRI_STATE SilentInstall;
    WDF_TRI_STATE SurpriseRemovalOK;
    WDF_TRI_STATE HardwareDisabled;
    WDF_TRI_STATE NoDisplayInUI;
    // The device's position on its parent bus, in a format set by the bus. Zero is a valid
    // address, so all ones serves as the unset value.
    ULONG Address;
    ULONG UINumber;
} WDF_DEVICE_PNP_CAPABILITIES, *PWDF_DEVICE_PNP_CAPABILITIES;

// Zeroing alone would be wrong for this record, because zero means WdfFalse in the tri-states and
// a real value in Address and UINumber. Each is therefore overwritten with its "not specified"
// value, and a new field needs the same treatment.
FORCEINLINE VOID WDF_DEVICE_PNP_CAPABILITIES_INIT(_Out_ PWDF_DEVICE_PNP_CAPABILITIES Caps) {
    RtlZeroMemory(Caps, sizeof(WDF_DEVICE_PNP_CAPABILITIES));
    Caps->Size = sizeof(WDF_DEVICE_PNP_CAPABILITIES);
    Caps->LockSupported = WdfUseDefault;
    Caps->EjectSupported = WdfUseDefault;
    Caps->Removable = WdfUseDefault;
    Caps->DockDevice = WdfUseDefault;
    Caps->UniqueID = WdfUseDefault;
    Caps->SilentInstall = WdfUseDefault;
    Caps->SurpriseRemovalOK = WdfUseDefault;
    Caps->HardwareDisabled = WdfUseDefault;
    Caps->NoDisplayInUI = WdfUseDefault;
    // The cast turns -1 into 0xFFFFFFFF, the mark for an address that is not supplied.
    Caps->Address = (ULONG)-1;
    Caps->UINumber = (ULONG)-1;
}

typedef struct _WDF_DEVICE_POWER_CAPABILITIES {
    ULONG Size;
    WDF_TRI_STATE DeviceD1;
    WDF_TRI_STATE DeviceD2;
    WDF_TRI_STATE WakeFromD0;
    WDF_TRI_STATE WakeFromD1;
    WDF_TRI_STATE WakeFromD2;
    WDF_TRI_STATE WakeFromD3;
    // Indexed by SYSTEM_POWER_STATE; each entry is the highest-powered device state that can be
    // held in that system state. For example, DeviceState[PowerSystemSleeping3] = PowerDeviceD3
    // says the device is in D3 while the system is in S3.
    DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
    // The lowest-powered device state from which the device can still signal a wake; SystemWake is
    // the matching limit for the system state.
    DEVICE_POWER_STATE DeviceWake;
    SYSTEM_POWER_STATE SystemWake;
    // Latencies are the approximate worst-case time to return to D0, in units of 100 microseconds:
    // 50 means 5 ms.
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
    DEVICE_POWER_STATE IdealDxStateForSx;
} WDF_DEVICE_POWER_CAPABILITIES, *PWDF_DEVICE_POWER_CAPABILITIES;

// Every field except Size is set to a "not specified" mark, so the driver only changes what it
// wants to override. Zero would not do: it is WdfFalse in a tri-state, and a latency of 0 claims
// an instant return.
FORCEINLINE VOID WDF_DEVICE_POWER_CAPABILITIES_INIT(_Out_ PWDF_DEVICE_POWER_CAPABILITIES Caps) {
    RtlZeroMemory(Caps, sizeof(WDF_DEVICE_POWER_CAPABILITIES));
    Caps->Size = sizeof(WDF_DEVICE_POWER_CAPABILITIES);
    Caps->DeviceD1 = WdfUseDefault;
    Caps->DeviceD2 = WdfUseDefault;
    Caps->WakeFromD0 = WdfUseDefault;
    Caps->WakeFromD1 = WdfUseDefault;
    Caps->WakeFromD2 = WdfUseDefault;
    Caps->WakeFromD3 = WdfUseDefault;
    // The bound comes from the array itself: 28 bytes over 4 gives 7 entries, indexes 0 to 6.
    // PowerDeviceMaximum, one past D3, marks each entry as not supplied.
    for (ULONG i = 0; i < sizeof(Caps->DeviceState) / sizeof(Caps->DeviceState[0]); i++) {
        Caps->DeviceState[i] = PowerDeviceMaximum;
    }
    Caps->DeviceWake = PowerDeviceMaximum;
    Caps->SystemWake = PowerSystemMaximum;
    Caps->D1Latency = (ULONG)-1;
    Caps->D2Latency = (ULONG)-1;
    Caps->D3Latency = (ULONG)-1;
    Caps->IdealDxStateForSx = PowerDeviceMaximum;
}

#ifdef __cplusplus
// Twelve 4-byte fields, so no padding: Size, nine tri-states, Address and UINumber.
static_assert(sizeof(WDF_DEVICE_PNP_CAPABILITIES) == 48, "WDF_DEVICE_PNP_CAPABILITIES is 48 bytes");
// Size and six tri-states take 28 bytes, the seven-entry DeviceState array 28, and the remaining
// six 4-byte fields 24, for a total of 80.
static_assert(sizeof(WDF_DEVICE_POWER_CAPABILITIES) == 80, "WDF_DEVICE_POWER_CAPABILITIES is 80 bytes");
#endif

//
// Power policy.
//
typedef enum _WDF_POWER_POLICY_S0_IDLE_CAPABILITIES {
    // Zero is no valid choice, so a record that was only zeroed does not silently select an idle
    // behaviour.
    IdleCapsInvalid = 0,
    // The device can still be powered down when idle, but it cannot signal by itself; it returns
    // to D0 when software needs it.
    IdleCannotWakeFromS0,
    IdleCanWakeFromS0,
    // For USB devices, whose idling is arranged with the USB bus driver through selective suspend.
    IdleUsbSelectiveSuspend,
} WDF_POWER_POLICY_S0_IDLE_CAPABILITIES;

// Decides whether a user may change the idle setting, as in Device Manager, or whether the
// driver's value is final.
typedef enum _WDF_POWER_POLICY_S0_IDLE_USER_CONTROL {
    IdleUserControlInvalid = 0,
    IdleDoNotAllowUserControl,
    IdleAllowUserControl,
} WDF_POWER_POLICY_S0_IDLE_USER_CONTROL;

// Here zero is a valid value, unlike in the neighbouring enumerations: a zeroed field means the
// driver's own timeout applies.
typedef enum _WDF_POWER_POLICY_IDLE_TIMEOUT_TYPE {
    DriverManagedIdleTimeout = 0,
    // The system's power manager chooses when to power down, so IdleTimeout does not set the
    // moment; the variant with a hint passes that value on as advice.
    SystemManagedIdleTimeout = 1,
    SystemManagedIdleTimeoutWithHint = 2,
} WDF_POWER_POLICY_IDLE_TIMEOUT_TYPE;

typedef enum _WDF_POWER_POLICY_SX_WAKE_USER_CONTROL {
    WakeUserControlInvalid = 0,
    WakeDoNotAllowUserControl,
    WakeAllowUserControl,
} WDF_POWER_POLICY_SX_WAKE_USER_CONTROL;

// An IdleTimeout of 0 takes the framework's default of 5 seconds.
#define IdleTimeoutDefaultValue 0

typedef struct _WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS {
    ULONG Size;
    WDF_POWER_POLICY_S0_IDLE_CAPABILITIES IdleCaps;
    DEVICE_POWER_STATE DxState;
    ULONG IdleTimeout;  // milliseconds
    WDF_POWER_POLICY_S0_IDLE_USER_CONTROL UserControlOfIdleSettings;
    // WdfUseDefault leaves idling on unless a user setting says otherwise, while WdfTrue or
    // WdfFalse fixes it from the driver.
    WDF_TRI_STATE Enabled;
    WDF_TRI_STATE PowerUpIdleDeviceOnSystemWake;
    WDF_POWER_POLICY_IDLE_TIMEOUT_TYPE IdleTimeoutType;
    // Controls whether D3cold, in which the device may lose power completely, is ruled out when it
    // idles in D3.
    WDF_TRI_STATE ExcludeD3Cold;
} WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS, *PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS;

// IdleCaps has no neutral default, so the caller must supply it; DxState is derived from it.
// Changing IdleCaps in the record later leaves DxState at the value computed for the old one.
FORCEINLINE VOID
WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(_Out_ PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS Settings,
                                           _In_ WDF_POWER_POLICY_S0_IDLE_CAPABILITIES IdleCaps) {
    RtlZeroMemory(Settings, sizeof(WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS));
    Settings->Size = sizeof(WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS);
    Settings->IdleTimeout = IdleTimeoutDefaultValue;
    Settings->IdleCaps = IdleCaps;
    Settings->UserControlOfIdleSettings = IdleAllowUserControl;
    Settings->Enabled = WdfUseDefault;
    Settings->PowerUpIdleDeviceOnSystemWake = WdfUseDefault;
    Settings->IdleTimeoutType = DriverManagedIdleTimeout;
    Settings->ExcludeD3Cold = WdfUseDefault;
    // A device that cannot wake itself gains nothing from a shallower state, so
    // IdleCannotWakeFromS0 gives PowerDeviceD3. IdleCanWakeFromS0 and IdleUsbSelectiveSuspend give
    // PowerDeviceMaximum, which leaves the framework to choose a state the device can still wake
    // from.
    Settings->DxState = IdleCaps == IdleCannotWakeFromS0 ? PowerDeviceD3 : PowerDeviceMaximum;
}

typedef struct _WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS {
    ULONG Size;
    DEVICE_POWER_STATE DxState;
    WDF_POWER_POLICY_SX_WAKE_USER_CONTROL UserControlOfWakeSettings;
    WDF_TRI_STATE Enabled;
    // Lets a parent be armed because a child is, even if its own wake is not wanted; this is the
    // case ChildrenArmedForWake reports to the arm callback.
    BOOLEAN ArmForWakeIfChildrenAreArmedForWake;
    // When TRUE, a wake of the parent is passed on to its children as a wake of theirs, for buses
    // where the parent's signal stands for the whole branch.
    BOOLEAN IndicateChildWakeOnParentWake;
} WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS, *PWDF_DEVICE_POWER_POLICY_WAKE_SETTINGS;

// The two BOOLEANs stay FALSE from the zeroing, so a parent takes no account of its children's
// wake unless the driver asks for it. PowerDeviceMaximum again leaves the device state to the
// framework.
FORCEINLINE VOID
WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS_INIT(_Out_ PWDF_DEVICE_POWER_POLICY_WAKE_SETTINGS Settings) {
    RtlZeroMemory(Settings, sizeof(WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS));
    Settings->Size = sizeof(WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS);
    Settings->Enabled = WdfUseDefault;
    Settings->DxState = PowerDeviceMaximum;
    Settings->UserControlOfWakeSettings = WakeAllowUserControl;
}

#ifdef __cplusplus
// Nine 4-byte fields with no padding.
static_assert(sizeof(WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS) == 36,
              "WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS is 36 bytes");
// Four 4-byte fields make 16 bytes and two BOOLEANs 18, rounded up to 20 for 4-byte alignment.
static_assert(sizeof(WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS) == 20,
              "WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS is 20 bytes");
#endif

//
// Query interfaces.
//
typedef NTSTATUS EVT_WDF_DEVICE_PROCESS_QUERY_INTERFACE_REQUEST(
    _In_ WDFDEVICE Device, _In_ LPGUID InterfaceType, _Inout_ PINTERFACE ExposedInterface,
    _Inout_opt_ PVOID ExposedInterfaceSpecificData);
// Called for a query before the interface goes back to the requester, so a handler can adjust
// ExposedInterface for that one caller or read the optional specific data.
typedef EVT_WDF_DEVICE_PROCESS_QUERY_INTERFACE_REQUEST* PFN_WDF_DEVICE_PROCESS_QUERY_INTERFACE_REQUEST;

// Ties an interface type to the record that answers it. InterfaceType is a pointer to the GUID,
// not the GUID itself, so it must still point at valid storage when the configuration is used.
typedef struct _WDF_QUERY_INTERFACE_CONFIG {
    ULONG Size;
    PINTERFACE Interface;
    const GUID* InterfaceType;
    BOOLEAN SendQueryToParentStack;
    PFN_WDF_DEVICE_PROCESS_QUERY_INTERFACE_REQUEST EvtDeviceProcessQueryInterfaceRequest;
    // Set to TRUE when the requester's incoming record holds input that the driver must read; the
    // callback then has to fill in the answer itself.
    BOOLEAN ImportInterface;
} WDF_QUERY_INTERFACE_CONFIG, *PWDF_QUERY_INTERFACE_CONFIG;

#ifdef __cplusplus
// Each BOOLEAN is followed by 7 bytes of padding: 8 for Size, 16 for the two pointers, 8, 8 for
// the callback and 8 again make 48. Moving the BOOLEANs together would shrink the record and break
// the layout.
static_assert(sizeof(WDF_QUERY_INTERFACE_CONFIG) == 48, "WDF_QUERY_INTERFACE_CONFIG is 48 bytes on x64");
#endif

// SendQueryToParentStack and ImportInterface are not parameters and stay FALSE; a driver that
// wants either sets it after this call and before WdfDeviceAddQueryInterface.
FORCEINLINE VOID WDF_QUERY_INTERFACE_CONFIG_INIT(
    _Out_ PWDF_QUERY_INTERFACE_CONFIG InterfaceConfig, _In_opt_ PINTERFACE Interface,
    _In_ const GUID* InterfaceType,
    _In_opt_ PFN_WDF_DEVICE_PROCESS_QUERY_INTERFACE_REQUEST EvtDeviceProcessQueryInterfaceRequest) {
    RtlZeroMemory(InterfaceConfig, sizeof(WDF_QUERY_INTERFACE_CONFIG));
    InterfaceConfig->Size = sizeof(WDF_QUERY_INTERFACE_CONFIG);
    InterfaceConfig->Interface = Interface;
    InterfaceConfig->InterfaceType = InterfaceType;
    InterfaceConfig->EvtDeviceProcessQueryInterfaceRequest = EvtDeviceProcessQueryInterfaceRequest;
}

typedef enum _WDF_DEVICE_FAILED_ACTION {
    WdfDeviceFailedUndefined = 0,
    WdfDeviceFailedAttemptRestart,
    WdfDeviceFailedNoRestart,
} WDF_DEVICE_FAILED_ACTION;

//
// Child devices (PDOs) of a bus driver.
//
typedef NTSTATUS EVT_WDF_DEVICE_RESOURCES_QUERY(_In_ WDFDEVICE Device, _In_ WDFCMRESLIST Resources);
typedef EVT_WDF_DEVICE_RESOURCES_QUERY* PFN_WDF_DEVICE_RESOURCES_QUERY;
// Fills the list of resources the child could accept, from which the PnP manager picks an
// assignment. The resources query above reports instead what the child already uses, such as
// settings made at boot.
typedef NTSTATUS EVT_WDF_DEVICE_RESOURCE_REQUIREMENTS_QUERY(_In_ WDFDEVICE Device,
                                                            _In_ WDFIORESREQLIST IoResourceRequirementsList);
typedef EVT_WDF_DEVICE_RESOURCE_REQUIREMENTS_QUERY* PFN_WDF_DEVICE_RESOURCE_REQUIREMENTS_QUERY;
typedef NTSTATUS EVT_WDF_DEVICE_EJECT(_In_ WDFDEVICE Device);
typedef EVT_WDF_DEVICE_EJECT* PFN_WDF_DEVICE_EJECT;
// IsLocked is TRUE to lock the device in place against ejection and FALSE to release it.
typedef NTSTATUS EVT_WDF_DEVICE_SET_LOCK(_In_ WDFDEVICE Device, _In_ BOOLEAN IsLocked);
typedef EVT_WDF_DEVICE_SET_LOCK* PFN_WDF_DEVICE_SET_LOCK;
// Lets the bus driver turn on the wake signal at bus level for the child; PowerState is the system
// state the wake must work from. The disable callback reverses it.
typedef NTSTATUS EVT_WDF_DEVICE_ENABLE_WAKE_AT_BUS(_In_ WDFDEVICE Device, _In_ SYSTEM_POWER_STATE PowerState);
typedef EVT_WDF_DEVICE_ENABLE_WAKE_AT_BUS* PFN_WDF_DEVICE_ENABLE_WAKE_AT_BUS;
typedef VOID EVT_WDF_DEVICE_DISABLE_WAKE_AT_BUS(_In_ WDFDEVICE Device);
typedef EVT_WDF_DEVICE_DISABLE_WAKE_AT_BUS* PFN_WDF_DEVICE_DISABLE_WAKE_AT_BUS;
typedef VOID EVT_WDF_DEVICE_REPORTED_MISSING(_In_ WDFDEVICE Device);
typedef EVT_WDF_DEVICE_REPORTED_MISSING* PFN_WDF_DEVICE_REPORTED_MISSING;

// These handlers serve the bus side of a child device and are added to its PnP and power
// callbacks, not used in their place. Seven pointers and the padded Size make 64 bytes on x64,
// though no assertion checks this one.
typedef struct _WDF_PDO_EVENT_CALLBACKS {
    ULONG Size;
    PFN_WDF_DEVICE_RESOURCES_QUERY EvtDeviceResourcesQuery;
    PFN_WDF_DEVICE_RESOURCE_REQUIREMENTS_QUERY EvtDeviceResourceRequirementsQuery;
    PFN_WDF_DEVICE_EJECT EvtDeviceEject;
    PFN_WDF_DEVICE_SET_LOCK EvtDeviceSetLock;
    PFN_WDF_DEVICE_ENABLE_WAKE_AT_BUS EvtDeviceEnableWakeAtBus;
    PFN_WDF_DEVICE_DISABLE_WAKE_AT_BUS EvtDeviceDisableWakeAtBus;
    PFN_WDF_DEVICE_REPORTED_MISSING EvtDeviceReportedMissing;
} WDF_PDO_EVENT_CALLBACKS, *PWDF_PDO_EVENT_CALLBACKS;

FORCEINLINE VOID WDF_PDO_EVENT_CALLBACKS_INIT(_Out_ PWDF_PDO_EVENT_CALLBACKS Callbacks) {
    RtlZeroMemory(Callbacks, sizeof(WDF_PDO_EVENT_CALLBACKS));
    Callbacks->Size = sizeof(WDF_PDO_EVENT_CALLBACKS);
}

// Bits that combine: present (1) with pending (4) gives Added = 5, and missing (2) brings All to
// 7. Zero selects no state at all.
typedef enum _WDF_RETRIEVE_CHILDREN_FLAGS {
    WdfRetrieveUnspecified = 0x0000,
    WdfRetrievePresentChildren = 0x0001,
    WdfRetrieveMissingChildren = 0x0002,
    WdfRetrievePendingChildren = 0x0004,
    WdfRetrieveAddedChildren = (WdfRetrievePresentChildren | WdfRetrievePendingChildren),
    WdfRetrieveAllChildren =
        (WdfRetrievePresentChildren | WdfRetrievePendingChildren | WdfRetrieveMissingChildren),
} WDF_RETRIEVE_CHILDREN_FLAGS;

// A Windows locale identifier, used for the text of child devices; 0x0409 is US English.
typedef ULONG LCID;

#ifdef __cplusplus
extern "C" {
#endif

//
// Device initialisation (EvtDriverDeviceAdd, or a PDO init from WdfPdoInitAllocate). PASSIVE_LEVEL.
//
NTKERNELAPI VOID NTAPI WdfDeviceInitSetDeviceType(_In_ PWDFDEVICE_INIT DeviceInit,
                                                  _In_ DEVICE_TYPE DeviceType);
// OrInValues chooses between merging and replacing. With 0x100 already set and 0x1 passed, TRUE
// gives 0x101, while FALSE gives 0x1 and drops the earlier flag.
NTKERNELAPI VOID NTAPI WdfDeviceInitSetCharacteristics(_In_ PWDFDEVICE_INIT DeviceInit,
                                                       _In_ ULONG DeviceCharacteristics,
                                                       _In_ BOOLEAN OrInValues);
// An exclusive device accepts one open handle at a time.
NTKERNELAPI VOID NTAPI WdfDeviceInitSetExclusive(_In_ PWDFDEVICE_INIT DeviceInit, _In_ BOOLEAN IsExclusive);
// One driver in a stack owns the power policy. By default that is the function driver, so a filter
// or a raw child has to claim it, and a function driver that gives it up must leave it to another.
NTKERNELAPI VOID NTAPI WdfDeviceInitSetPowerPolicyOwnership(_In_ PWDFDEVICE_INIT DeviceInit,
                                                            _In_ BOOLEAN IsPowerPolicyOwner);
NTKERNELAPI VOID NTAPI WdfDeviceInitSetPnpPowerEventCallbacks(
    _In_ PWDFDEVICE_INIT DeviceInit, _In_ PWDF_PNPPOWER_EVENT_CALLBACKS PnpPowerEventCallbacks);
NTKERNELAPI VOID NTAPI WdfDeviceInitSetPowerPolicyEventCallbacks(
    _In_ PWDFDEVICE_INIT DeviceInit, _In_ PWDF_POWER_POLICY_EVENT_CALLBACKS PowerPolicyEventCallbacks);
// Governs how read and write buffers reach the driver. For device control requests the transfer
// method is encoded in the control code instead.
NTKERNELAPI VOID NTAPI WdfDeviceInitSetIoType(_In_ PWDFDEVICE_INIT DeviceInit,
                                              _In_ WDF_DEVICE_IO_TYPE IoType);
// The attributes apply to each request the framework creates for this device, which gives every
// request a context of the driver's type without a separate allocation.
NTKERNELAPI VOID NTAPI WdfDeviceInitSetRequestAttributes(_In_ PWDFDEVICE_INIT DeviceInit,
                                                         _In_ PWDF_OBJECT_ATTRIBUTES RequestAttributes);
NTKERNELAPI VOID NTAPI WdfDeviceInitSetFileObjectConfig(_In_ PWDFDEVICE_INIT DeviceInit,
                                                        _In_ PWDF_FILEOBJECT_CONFIG FileObjectConfig,
                                                        _In_opt_ PWDF_OBJECT_ATTRIBUTES FileObjectAttributes);
// Names the device object ("\Device\..."). A name already in use makes WdfDeviceCreate fail with
// STATUS_OBJECT_NAME_COLLISION and leaves the init usable for another name.
NTKERNELAPI NTSTATUS NTAPI WdfDeviceInitAssignName(_In_ PWDFDEVICE_INIT DeviceInit,
                                                   _In_opt_ PCUNICODE_STRING DeviceName);
// The device's security descriptor in SDDL; user-mode opens are checked against it.
// STATUS_INVALID_PARAMETER for text that does not parse.
NTKERNELAPI NTSTATUS NTAPI WdfDeviceInitAssignSDDLString(_In_ PWDFDEVICE_INIT DeviceInit,
                                                         _In_opt_ PCUNICODE_STRING SDDLString);
// Frees an init that did not become a device (a PDO init whose WdfDeviceCreate failed or was not called).
NTKERNELAPI VOID NTAPI WdfDeviceInitFree(_In_ PWDFDEVICE_INIT DeviceInit);

// Creates the device; on success *DeviceInit is set to NULL. The context is zero-filled.
NTKERNELAPI NTSTATUS NTAPI WdfDeviceCreate(_Inout_ PWDFDEVICE_INIT* DeviceInit,
                                           _In_opt_ PWDF_OBJECT_ATTRIBUTES DeviceAttributes,
                                           _Out_ WDFDEVICE* Device);
NTKERNELAPI WDFDRIVER NTAPI WdfDeviceGetDriver(_In_ WDFDEVICE Device);
// A symbolic link ("\??\Name" or "\DosDevices\Name", one namespace) to the device; removed with it.
// STATUS_OBJECT_NAME_COLLISION when the link exists. PASSIVE_LEVEL.
NTKERNELAPI NTSTATUS NTAPI WdfDeviceCreateSymbolicLink(_In_ WDFDEVICE Device,
                                                       _In_ PCUNICODE_STRING SymbolicLinkName);
// Registers a device interface; it is enabled while the device is started. PASSIVE_LEVEL.
NTKERNELAPI NTSTATUS NTAPI WdfDeviceCreateDeviceInterface(_In_ WDFDEVICE Device,
                                                          _In_ const GUID* InterfaceClassGUID,
                                                          _In_opt_ PCUNICODE_STRING ReferenceString);
// Applies to the values reported when the PnP manager asks for capabilities, so it should be
// called before the device is started.
NTKERNELAPI VOID NTAPI WdfDeviceSetPnpCapabilities(_In_ WDFDEVICE Device,
                                                   _In_ PWDF_DEVICE_PNP_CAPABILITIES PnpCapabilities);
NTKERNELAPI VOID NTAPI WdfDeviceSetPowerCapabilities(_In_ WDFDEVICE Device,
                                                     _In_ PWDF_DEVICE_POWER_CAPABILITIES PowerCapabilities);
// The framework keeps ownership of the returned object: no reference is taken for the caller, so
// the pointer must not outlive the device.
NTKERNELAPI PDEVICE_OBJECT NTAPI WdfDeviceWdmGetDeviceObject(_In_ WDFDEVICE Device);
// Returns the device object at the bottom of the stack, the one the bus driver made, which is what
// many PnP routines expect in place of the driver's own.
NTKERNELAPI PDEVICE_OBJECT NTAPI WdfDeviceWdmGetPhysicalDevice(_In_ WDFDEVICE Device);
// PLUGPLAY_REGKEY_DEVICE: HKLM\SYSTEM\CurrentControlSet\Enum\<instance>\Device Parameters (created when
// missing); PLUGPLAY_REGKEY_DRIVER: the driver key HKLM\SYSTEM\CurrentControlSet\Control\Class\{class}\NNNN.
// PASSIVE_LEVEL.
NTKERNELAPI NTSTATUS NTAPI WdfDeviceOpenRegistryKey(_In_ WDFDEVICE Device, _In_ ULONG DeviceInstanceKeyType,
                                                    _In_ ACCESS_MASK DesiredAccess,
                                                    _In_opt_ PWDF_OBJECT_ATTRIBUTES KeyAttributes,
                                                    _Out_ WDFKEY* Key);
// Sets what the children answer when asked about their bus, so it belongs on the parent and before
// the children are enumerated.
NTKERNELAPI VOID NTAPI WdfDeviceSetBusInformationForChildren(_In_ WDFDEVICE Device,
                                                             _In_ PPNP_BUS_INFORMATION BusInformation);
// Reports the device failed: the PnP manager tears its stack down and, with
// WdfDeviceFailedAttemptRestart, builds and starts it again. Up to DISPATCH_LEVEL; asynchronous.
NTKERNELAPI VOID NTAPI WdfDeviceSetFailed(_In_ WDFDEVICE Device, _In_ WDF_DEVICE_FAILED_ACTION FailedAction);

// Offers an interface to queries that reach this device. With ImportInterface FALSE the framework keeps
// a copy of the record and answers every query from it (calling the copy's InterfaceReference);
// SendQueryToParentStack (children only) sends the query to the parent's stack instead.
NTKERNELAPI NTSTATUS NTAPI WdfDeviceAddQueryInterface(_In_ WDFDEVICE Device,
                                                      _In_ PWDF_QUERY_INTERFACE_CONFIG InterfaceConfig);
// Asks the device's lower stack for an interface. A size larger than the provider's record or a version
// it does not offer fails. PASSIVE_LEVEL.
NTKERNELAPI NTSTATUS NTAPI WdfFdoQueryForInterface(_In_ WDFDEVICE Fdo, _In_ LPCGUID InterfaceType,
                                                   _Out_ PINTERFACE Interface, _In_ USHORT Size,
                                                   _In_ USHORT Version, _In_opt_ PVOID InterfaceSpecificData);

// Power policy (the power-policy owner only). PASSIVE_LEVEL.
NTKERNELAPI NTSTATUS NTAPI
WdfDeviceAssignS0IdleSettings(_In_ WDFDEVICE Device, _In_ PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS Settings);
NTKERNELAPI NTSTATUS NTAPI
WdfDeviceAssignSxWakeSettings(_In_ WDFDEVICE Device, _In_ PWDF_DEVICE_POWER_POLICY_WAKE_SETTINGS Settings);
// Takes a power reference: the device does not idle, and returns to D0 when it idles now. With
// WaitForD0 (PASSIVE_LEVEL) waits until it is in D0; without (up to DISPATCH_LEVEL) returns
// STATUS_PENDING when it is not in D0 yet. Each call is matched by one WdfDeviceResumeIdle.
NTKERNELAPI NTSTATUS NTAPI WdfDeviceStopIdleActual(_In_ WDFDEVICE Device, _In_ BOOLEAN WaitForD0,
                                                   _In_opt_ PVOID Tag, _In_ LONG Line, _In_z_ PCHAR File);
// Gives back one reference taken by a stop-idle call. The idle countdown can start only when none
// is left, so a missed call keeps the device in D0 and an extra one unbalances the count. The tag
// should match the one given when the reference was taken.
NTKERNELAPI VOID NTAPI WdfDeviceResumeIdleActual(_In_ WDFDEVICE Device, _In_opt_ PVOID Tag, _In_ LONG Line,
                                                 _In_z_ PCHAR File);
// Completes a child's pending wait-wake with WaitWakeStatus. STATUS_INVALID_DEVICE_REQUEST for a device
// that is not a child, STATUS_INVALID_PARAMETER for STATUS_PENDING or STATUS_CANCELLED as the status,
// STATUS_INVALID_DEVICE_STATE when no wait-wake is pending.
NTKERNELAPI NTSTATUS NTAPI WdfDeviceIndicateWakeStatus(_In_ WDFDEVICE Device, _In_ NTSTATUS WaitWakeStatus);

//
// Child devices. PASSIVE_LEVEL for the init calls, up to DISPATCH_LEVEL for the list calls.
//
NTKERNELAPI PWDFDEVICE_INIT NTAPI WdfPdoInitAllocate(_In_ WDFDEVICE ParentDevice);
// Names the child's model and is needed before the child can be created; together with the
// instance ID it identifies the device to the PnP manager.
NTKERNELAPI NTSTATUS NTAPI WdfPdoInitAssignDeviceID(_In_ PWDFDEVICE_INIT DeviceInit,
                                                    _In_ PCUNICODE_STRING DeviceID);
// Separates children with the same device ID under one parent, so two such children need different
// strings. Keeping it stable across restarts lets Windows find the same device settings again.
NTKERNELAPI NTSTATUS NTAPI WdfPdoInitAssignInstanceID(_In_ PWDFDEVICE_INIT DeviceInit,
                                                      _In_ PCUNICODE_STRING InstanceID);
// May be called repeatedly. The order of calls is the order of the list, so the most specific ID
// goes first, as driver matching prefers earlier entries.
NTKERNELAPI NTSTATUS NTAPI WdfPdoInitAddHardwareID(_In_ PWDFDEVICE_INIT DeviceInit,
                                                   _In_ PCUNICODE_STRING HardwareID);
NTKERNELAPI NTSTATUS NTAPI WdfPdoInitAddCompatibleID(_In_ PWDFDEVICE_INIT DeviceInit,
                                                     _In_ PCUNICODE_STRING CompatibleID);
// One call per language; the same description and location can be added again under another
// LocaleId.
NTKERNELAPI NTSTATUS NTAPI WdfPdoInitAddDeviceText(_In_ PWDFDEVICE_INIT DeviceInit,
                                                   _In_ PCUNICODE_STRING DeviceDescription,
                                                   _In_ PCUNICODE_STRING DeviceLocation, _In_ LCID LocaleId);
// Chooses the text to fall back on when the requested language was not added, so the locale named
// here needs its own WdfPdoInitAddDeviceText call.
NTKERNELAPI VOID NTAPI WdfPdoInitSetDefaultLocale(_In_ PWDFDEVICE_INIT DeviceInit, _In_ LCID LocaleId);
// Must be set on the init before creation if the child will later forward its requests to a queue
// of the parent.
NTKERNELAPI VOID NTAPI WdfPdoInitAllowForwardingRequestToParent(_In_ PWDFDEVICE_INIT DeviceInit);
NTKERNELAPI VOID NTAPI WdfPdoInitSetEventCallbacks(_In_ PWDFDEVICE_INIT DeviceInit,
                                                   _In_ PWDF_PDO_EVENT_CALLBACKS DispatchTable);
NTKERNELAPI WDFDEVICE NTAPI WdfPdoGetParent(_In_ WDFDEVICE Device);
// Reports a child gone: the PnP manager removes it at the next enumeration of the parent's children.
// STATUS_NO_SUCH_DEVICE when it is not on the list or already missing.
NTKERNELAPI NTSTATUS NTAPI WdfPdoMarkMissing(_In_ WDFDEVICE Device);

// Adds a created child to the parent's list. While the list is locked for iteration the child is
// pending; the unlock (or the add itself when unlocked) reports the changed relations.
NTKERNELAPI NTSTATUS NTAPI WdfFdoAddStaticChild(_In_ WDFDEVICE Fdo, _In_ WDFDEVICE Child);
// Holds the list steady while it is walked. Every lock needs a matching unlock, since changes made
// meanwhile are not reported until then.
NTKERNELAPI VOID NTAPI WdfFdoLockStaticChildListForIteration(_In_ WDFDEVICE Fdo);
// Start with PreviousChild NULL and pass each result back in until NULL comes back. Flags takes
// WDF_RETRIEVE_CHILDREN_FLAGS bits: 5 visits present and pending children but skips missing ones.
// Call it only between the lock and the unlock.
NTKERNELAPI WDFDEVICE NTAPI WdfFdoRetrieveNextStaticChild(_In_ WDFDEVICE Fdo,
                                                          _In_opt_ WDFDEVICE PreviousChild, _In_ ULONG Flags);
NTKERNELAPI VOID NTAPI WdfFdoUnlockStaticChildListFromIteration(_In_ WDFDEVICE Fdo);

#ifdef __cplusplus
}
#endif

// A macro rather than an inline function, so that __LINE__ and __FILE__ expand at the caller and
// record who took the reference. The cast is needed because the parameter is a non-const PCHAR.
#define WdfDeviceStopIdle(Device, WaitForD0) \
    WdfDeviceStopIdleActual(Device, WaitForD0, NULL, __LINE__, (PCHAR)__FILE__)
// A tag, often the address of the request or object concerned, tells apart references taken for
// different reasons; release it with WdfDeviceResumeIdleWithTag and the same tag.
#define WdfDeviceStopIdleWithTag(Device, WaitForD0, Tag) \
    WdfDeviceStopIdleActual(Device, WaitForD0, Tag, __LINE__, (PCHAR)__FILE__)
#define WdfDeviceResumeIdle(Device) WdfDeviceResumeIdleActual(Device, NULL, __LINE__, (PCHAR)__FILE__)
#define WdfDeviceResumeIdleWithTag(Device, Tag) \
    WdfDeviceResumeIdleActual(Device, Tag, __LINE__, (PCHAR)__FILE__)
