// WDFINTERRUPT and WDFCMRESLIST, and the delivery of a PCI function's MSI messages: the function's MSI
// sink posts message N to the device's interrupt thread, which runs the ISR of the object that took
// message N at its device IRQL; WdfInterruptQueueDpcForIsr from the ISR queues the object's DPC, which
// the interrupt thread then runs at DISPATCH_LEVEL once the ISR has returned (from elsewhere it goes to
// the kernel's DPC thread). One instance of the DPC is queued or running at a time. A message raised while
// the device's interrupts are disconnected reaches no ISR: the sink is not connected, as a function with MSI
// disabled raises nothing.
#include "fx_interrupt.h"

#include <plat/pcibus.h>
#include <plat/trace.h>

#include <cstring>

#include "fx_device.h"

namespace fx {

// The DPC carries this object as its context, so a queued DPC points into the object. Dispose
// therefore has to take the DPC off the queue before the memory goes.
Interrupt::Interrupt(Device* device, const WDF_INTERRUPT_CONFIG& config)
    : Object(Type::Interrupt), device_(device), config_(config) {
    KeInitializeSpinLock(&lock_);
    KeInitializeDpc(&dpc_, &Interrupt::DpcRoutine, this);
}

// Either both descriptors are given, which binds the object now, or neither, which leaves the
// binding to ConnectInterrupts. One without the other is refused.
NTSTATUS Interrupt::Configure() {
    if (config_.InterruptRaw != nullptr && config_.InterruptTranslated != nullptr) {
        if (config_.InterruptRaw->Type != CmResourceTypeInterrupt ||
            config_.InterruptTranslated->Type != CmResourceTypeInterrupt) {
            return STATUS_INVALID_PARAMETER;
        }
        // The object joins the device's list only after Configure succeeds, so the count covers
        // earlier objects alone: the first object on a descriptor gets message 0, the second gets
        // 1.
        ULONG message = device_->NextMessageFor(config_.InterruptRaw);
        bool msi = (config_.InterruptRaw->Flags & CM_RESOURCE_INTERRUPT_MESSAGE) != 0;
        ULONG count = msi ? config_.InterruptRaw->u.MessageInterrupt.Raw.MessageCount : 1;
        // With a MessageCount of 4, messages 0 to 3 pass and a fifth object fails. A count of 0 is
        // taken as 1, so one object still fits.
        if (message >= (count == 0 ? 1 : count)) {
            // Every message of the resource has its object already.
            return STATUS_INVALID_PARAMETER;
        }
        Bind(*config_.InterruptRaw, *config_.InterruptTranslated, message);
    } else if (config_.InterruptRaw != nullptr || config_.InterruptTranslated != nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (config_.AutomaticSerialization) {
        // dpcLock_ stays null without automatic serialization, or when the device has no sync
        // lock. A passive lock is refused because the DPC runs at DISPATCH_LEVEL, where it cannot
        // wait for one.
        dpcLock_ = device_->ownSyncLock();
        if (dpcLock_ != nullptr && dpcLock_->passive()) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
    }
    return STATUS_SUCCESS;
}

// Compares contents with the stored copy, not addresses, so a second copy of the same descriptor
// matches. An unbound object matches nothing.
bool Interrupt::SameResource(const CM_PARTIAL_RESOURCE_DESCRIPTOR* raw) const {
    return bound_ && raw != nullptr && memcmp(&raw_, raw, sizeof(raw_)) == 0;
}

void Interrupt::Bind(const CM_PARTIAL_RESOURCE_DESCRIPTOR& raw,
                     const CM_PARTIAL_RESOURCE_DESCRIPTOR& translated, ULONG message) {
    // The descriptors are copied because the object uses them after the caller's list may have
    // gone.
    raw_ = raw;
    translated_ = translated;
    messageId_ = message;
    bound_ = true;
    USHORT level = (translated.Flags & CM_RESOURCE_INTERRUPT_MESSAGE)
                       ? translated.u.MessageInterrupt.Translated.Level
                       : translated.u.Interrupt.Level;
    // Only levels strictly between DISPATCH_LEVEL and CLOCK_LEVEL are used as they stand.
    // DISPATCH_LEVEL is 2, so a level of 6 gives IRQL 6, while 0 or 2 gives the fallback of 5.
    irql_ = level > DISPATCH_LEVEL && level < CLOCK_LEVEL ? static_cast<KIRQL>(level) : DISPATCH_LEVEL + 3;
}

NTSTATUS Interrupt::Connect() {
    NTSTATUS status = STATUS_SUCCESS;
    if (config_.EvtInterruptEnable != nullptr) {
        // The callback runs at the device IRQL under the interrupt lock, which Service also takes
        // around the ISR, so the two cannot overlap.
        km::RunAtIrql(irql_, "EvtInterruptEnable", [&] {
            KeAcquireSpinLockAtDpcLevel(&lock_);
            DriverScope scope(device_->owner());
            status = config_.EvtInterruptEnable(wdf(), device_->wdf());
            KeReleaseSpinLockFromDpcLevel(&lock_);
        });
    }
    // An object whose enable callback fails stays unconnected, so a later Disconnect does not call
    // EvtInterruptDisable for it.
    if (NT_SUCCESS(status)) {
        connected_.store(true, std::memory_order_release);
    }
    return status;
}

void Interrupt::Disconnect() {
    // The exchange lets one caller through per connection. Dispose can thus follow
    // DisconnectInterrupts without a second EvtInterruptDisable.
    if (!connected_.exchange(false, std::memory_order_acq_rel)) {
        return;
    }
    if (config_.EvtInterruptDisable != nullptr) {
        km::RunAtIrql(irql_, "EvtInterruptDisable", [&] {
            KeAcquireSpinLockAtDpcLevel(&lock_);
            DriverScope scope(device_->owner());
            (void)config_.EvtInterruptDisable(wdf(), device_->wdf());
            KeReleaseSpinLockFromDpcLevel(&lock_);
        });
    }
}

namespace {

// The object whose ISR the calling interrupt thread is running.
thread_local Interrupt* t_servicing = nullptr;

}  // namespace

void Interrupt::Service() {
    if (!connected()) {
        return;
    }
    // Nothing raises the IRQL here: the interrupt thread was created with the highest IRQL among
    // the device's objects and already runs at it.
    KeAcquireSpinLockAtDpcLevel(&lock_);
    {
        DriverScope scope(device_->owner());
        // Set just for the length of the ISR, so that QueueDpc can tell a call made from this
        // object's ISR from one made on another thread or from another object's ISR.
        t_servicing = this;
        (void)config_.EvtInterruptIsr(wdf(), messageId_);
        t_servicing = nullptr;
    }
    KeReleaseSpinLockFromDpcLevel(&lock_);
    // The DPC that the ISR queued runs here, as it would on the processor that took the interrupt;
    // when an instance of it is running elsewhere it stays queued and follows that one.
    if (config_.EvtInterruptDpc != nullptr) {
        (void)km::RunDpcIfQueued(&dpc_);
    }
}

BOOLEAN Interrupt::QueueDpc() {
    if (config_.EvtInterruptDpc == nullptr) {
        return FALSE;
    }
    if (t_servicing == this) {
        return km::QueueDpcForCaller(&dpc_, nullptr, nullptr);  // Service runs it after the ISR
    }
    // Outside the ISR no Service call is waiting to run the DPC, so it goes to the kernel's queue.
    // FALSE means that it was queued already.
    return KeInsertQueueDpc(&dpc_, nullptr, nullptr);
}

void Interrupt::DpcRoutine(PKDPC, PVOID context, PVOID, PVOID) {
    auto* interrupt = static_cast<Interrupt*>(context);
    DriverScope scope(interrupt->device_->owner());
    // Holding the device's sync lock keeps the DPC apart from the other callbacks that take that
    // lock. The DPC callback needs no null check, since QueueDpc refuses objects without one.
    SyncGuard guard(interrupt->dpcLock_);
    interrupt->config_.EvtInterruptDpc(interrupt->wdf(), interrupt->device_->wdf());
}

void Interrupt::AcquireLock() {
    KIRQL old;
    KeRaiseIrql(irql_, &old);
    KeAcquireSpinLockAtDpcLevel(&lock_);
    // lockIrql_ is shared by all holders, so it is written only once the lock is held. Until then
    // the old IRQL stays in a local.
    lockIrql_ = old;
}

void Interrupt::ReleaseLock() {
    // Read before the lock is released, because the next holder may overwrite the field at once.
    KIRQL old = lockIrql_;
    KeReleaseSpinLockFromDpcLevel(&lock_);
    KeLowerIrql(old);
}

BOOLEAN Interrupt::Synchronize(PFN_WDF_INTERRUPT_SYNCHRONIZE callback, WDFCONTEXT context) {
    // This is the lock that Service holds around the ISR, so the callback can share data with the
    // ISR.
    AcquireLock();
    BOOLEAN result;
    {
        DriverScope scope(device_->owner());
        result = callback(wdf(), context);
    }
    ReleaseLock();
    return result;
}

void Interrupt::Dispose() {
    // Disconnecting comes first, so that later messages find the object disconnected and queue no
    // new DPC.
    Disconnect();
    KeRemoveQueueDpc(&dpc_);
    // On the DPC thread the flush would wait for the DPC that is making this very call.
    if (!km::OnDpcThread()) {
        KeFlushQueuedDpcs();
    }
    device_->RemoveInterrupt(this);
}

//
// Connection of a device's interrupts (its power thread, PASSIVE_LEVEL).
//
NTSTATUS Device::ConnectInterrupts() {
    std::vector<Interrupt*> interrupts = Interrupts();
    if (interrupts.empty()) {
        return STATUS_SUCCESS;
    }
    // Objects created without descriptors take the messages of the first interrupt resource.
    const CM_PARTIAL_RESOURCE_DESCRIPTOR* raw = nullptr;
    const CM_PARTIAL_RESOURCE_DESCRIPTOR* translated = nullptr;
    // Index i describes the same resource in both lists, so the type found in the translated list
    // also picks the raw entry.
    for (size_t i = 0; i < translated_.size() && i < raw_.size(); i++) {
        if (translated_[i].Type == CmResourceTypeInterrupt) {
            raw = &raw_[i];
            translated = &translated_[i];
            break;
        }
    }
    for (Interrupt* interrupt : interrupts) {
        if (!interrupt->bound() && raw != nullptr) {
            // Binding one object at a time moves the count on: two unbound objects get messages 0
            // and 1 when no other object uses the resource.
            interrupt->Bind(*raw, *translated, NextMessageFor(raw));
        }
    }
    // One thread serves all the objects, so it takes their highest IRQL: objects at 5 and 8 give a
    // thread at 8.
    KIRQL irql = DISPATCH_LEVEL + 1;
    for (Interrupt* interrupt : interrupts) {
        if (interrupt->irql() > irql) {
            irql = interrupt->irql();
        }
    }
    // The thread is kept over restarts while the IRQL is unchanged. The MSI sink holds a plain
    // pointer to it, so it may be replaced only while the sink is disconnected.
    if (!interruptThread_ || interruptThread_->Irql() != irql) {
        interruptThread_ = std::make_unique<km::InterruptThread>(irql, "interrupt");
    }
    // Objects are connected before the MSI sink, so the first message finds them ready. If one
    // fails, DisconnectInterrupts undoes those already connected and passes over the rest.
    for (Interrupt* interrupt : interrupts) {
        NTSTATUS status = interrupt->Connect();
        if (!NT_SUCCESS(status)) {
            DisconnectInterrupts();
            return status;
        }
    }
    plat::pci::Address address;
    pnp::DeviceObject* bottom = Bottom();
    if (bottom != nullptr && bottom->PciFunction(&address)) {
        km::InterruptThread* thread = interruptThread_.get();
        // The sink only posts, so no driver code runs on the thread that raises the message. It
        // captures the device and the thread, and both must outlive the connection.
        plat::pci::ConnectMsi(address, [this, thread](unsigned message) {
            thread->Post([this, message] {
                bool served = false;
                for (Interrupt* interrupt : Interrupts()) {
                    if (interrupt->messageSignaled() && interrupt->messageId() == message) {
                        interrupt->Service();
                        served = true;
                    }
                }
                if (!served && plat::trace::Enabled()) {
                    plat::trace::Emitf("wdf", 4, 0, "%s: MSI message %u has no interrupt object",
                                       label().c_str(), message);
                }
            });
        });
        msiConnected_ = true;
    }
    return STATUS_SUCCESS;
}

void Device::DisconnectInterrupts() {
    // Teardown starts at the source: once the sink is gone nothing more is posted, and the flush
    // below has a fixed amount of work to wait for.
    if (msiConnected_) {
        plat::pci::Address address;
        if (Bottom()->PciFunction(&address)) {
            plat::pci::DisconnectMsi(address);
        }
        msiConnected_ = false;
    }
    if (interruptThread_) {
        // Messages posted before the sink was disconnected run (and find the objects disconnected).
        for (Interrupt* interrupt : Interrupts()) {
            interrupt->Disconnect();
        }
        // Waiting here ensures that no posted call, which holds a pointer to the device, is left
        // behind.
        interruptThread_->Flush();
    }
    if (!km::OnDpcThread()) {
        KeFlushQueuedDpcs();
    }
}

}  // namespace fx

using fx::Interrupt;

extern "C" {

NTSTATUS NTAPI WdfInterruptCreate(WDFDEVICE Device, PWDF_INTERRUPT_CONFIG Configuration,
                                  PWDF_OBJECT_ATTRIBUTES Attributes, WDFINTERRUPT* Interrupt) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "WdfInterruptCreate");
    if (Interrupt != nullptr) {
        *Interrupt = nullptr;
    }
    fx::Device* device = fx::DeviceOf(Device, "WdfInterruptCreate");
    if (Configuration == nullptr || Interrupt == nullptr || Configuration->EvtInterruptIsr == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Configuration->Size != sizeof(WDF_INTERRUPT_CONFIG) || !fx::AttributesValid(Attributes)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    if (Configuration->PassiveHandling) {
        return STATUS_NOT_SUPPORTED;
    }
    // Outside these two phases a new object would miss ConnectInterrupts, which works on the list
    // as it stands when the device powers up.
    if (!device->inPrepareOrAdd()) {
        // Interrupts are created in EvtDriverDeviceAdd or EvtDevicePrepareHardware.
        return STATUS_INVALID_DEVICE_STATE;
    }
    // The parent may be left out or be the device itself; any other object is refused.
    if (Attributes != nullptr && Attributes->ParentObject != nullptr && Attributes->ParentObject != Device) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* interrupt = new fx::Interrupt(device, *Configuration);
    NTSTATUS status = interrupt->Init(device, Attributes);
    if (NT_SUCCESS(status)) {
        status = interrupt->Configure();
    }
    if (!NT_SUCCESS(status)) {
        // Delete goes through the framework's own disposal, which also covers an object that
        // failed halfway through its set-up.
        interrupt->Delete();
        return status;
    }
    interrupt->createdInPrepare = device->preparing();
    device->AddInterrupt(interrupt);
    *Interrupt = interrupt->wdf();
    return STATUS_SUCCESS;
}

BOOLEAN NTAPI WdfInterruptQueueDpcForIsr(WDFINTERRUPT Interrupt) {
    // The parameter hides the class name, but a name before :: is looked up only among types and
    // namespaces, so this still reaches the class. Elsewhere the type has to be written
    // fx::Interrupt.
    return Interrupt::FromHandle(Interrupt, "WdfInterruptQueueDpcForIsr")->QueueDpc();
}

WDFDEVICE NTAPI WdfInterruptGetDevice(WDFINTERRUPT Interrupt) {
    return Interrupt::FromHandle(Interrupt, "WdfInterruptGetDevice")->device()->wdf();
}

VOID NTAPI WdfInterruptAcquireLock(WDFINTERRUPT Interrupt) {
    fx::Interrupt* interrupt = Interrupt::FromHandle(Interrupt, "WdfInterruptAcquireLock");
    // The lock raises to the object's IRQL, and KeRaiseIrql must not be used to go down, so a
    // caller already above that level is stopped here.
    km::RequireIrqlAtMost(interrupt->irql(), "WdfInterruptAcquireLock");
    interrupt->AcquireLock();
}

VOID NTAPI WdfInterruptReleaseLock(WDFINTERRUPT Interrupt) {
    Interrupt::FromHandle(Interrupt, "WdfInterruptReleaseLock")->ReleaseLock();
}

BOOLEAN NTAPI WdfInterruptSynchronize(WDFINTERRUPT Interrupt, PFN_WDF_INTERRUPT_SYNCHRONIZE Callback,
                                      WDFCONTEXT Context) {
    fx::Interrupt* interrupt = Interrupt::FromHandle(Interrupt, "WdfInterruptSynchronize");
    km::RequireIrqlAtMost(interrupt->irql(), "WdfInterruptSynchronize");
    return interrupt->Synchronize(Callback, Context);
}

ULONG NTAPI WdfCmResourceListGetCount(WDFCMRESLIST List) {
    return fx::Object::From<fx::ResList>(List, fx::Type::ResList, "WdfCmResourceListGetCount")->count();
}

PCM_PARTIAL_RESOURCE_DESCRIPTOR NTAPI WdfCmResourceListGetDescriptor(WDFCMRESLIST List, ULONG Index) {
    return fx::Object::From<fx::ResList>(List, fx::Type::ResList, "WdfCmResourceListGetDescriptor")
        ->at(Index);
}

}  // extern "C"
