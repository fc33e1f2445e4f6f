// WDFINTERRUPT and WDFCMRESLIST. An interrupt object takes one message of a message-signalled
// interrupt resource; its device connects the objects while it is in D0 and delivers the function's
// MSI messages to them on the device's interrupt thread at device IRQL.
#pragma once

#include <km/kernel.h>

#include <memory>

#include "fx_object.h"
#include "pnp_device.h"

namespace fx {

class Device;

class ResList : public Object {
  public:
    explicit ResList(pnp::ResourceList descriptors)
        : Object(Type::ResList), descriptors_(std::move(descriptors)) {}
    ULONG count() const { return static_cast<ULONG>(descriptors_.size()); }
    PCM_PARTIAL_RESOURCE_DESCRIPTOR at(ULONG index) {
        return index < descriptors_.size() ? &descriptors_[index] : nullptr;
    }

  private:
    pnp::ResourceList descriptors_;
};

class Interrupt : public Object {
  public:
    Interrupt(Device* device, const WDF_INTERRUPT_CONFIG& config);
    static Interrupt* FromHandle(WDFINTERRUPT handle, const char* call) {
        return Object::From<Interrupt>(handle, Type::Interrupt, call);
    }
    WDFINTERRUPT wdf() { return static_cast<WDFINTERRUPT>(handle()); }

    NTSTATUS Configure();
    Device* device() const { return device_; }
    // Objects created in EvtDevicePrepareHardware are deleted after EvtDeviceReleaseHardware.
    bool createdInPrepare = false;
    // The resource this object was created for (by content).
    bool SameResource(const CM_PARTIAL_RESOURCE_DESCRIPTOR* raw) const;
    bool bound() const { return bound_; }
    // Binds an object created without descriptors to a resource of the started device.
    void Bind(const CM_PARTIAL_RESOURCE_DESCRIPTOR& raw, const CM_PARTIAL_RESOURCE_DESCRIPTOR& translated,
              ULONG message);
    ULONG messageId() const { return messageId_; }
    KIRQL irql() const { return irql_; }
    bool messageSignaled() const { return (raw_.Flags & CM_RESOURCE_INTERRUPT_MESSAGE) != 0; }

    // On the device's power thread: EvtInterruptEnable at device IRQL holding the interrupt lock.
    NTSTATUS Connect();
    // EvtInterruptDisable likewise; after the device stopped delivering messages.
    void Disconnect();
    bool connected() const { return connected_.load(std::memory_order_acquire); }

    // On the interrupt thread at device IRQL.
    void Service();
    BOOLEAN QueueDpc();
    void AcquireLock();
    void ReleaseLock();
    BOOLEAN Synchronize(PFN_WDF_INTERRUPT_SYNCHRONIZE callback, WDFCONTEXT context);

  protected:
    void Dispose() override;
    bool needsPassiveDispose() const override { return true; }

  private:
    static void DpcRoutine(PKDPC dpc, PVOID context, PVOID, PVOID);

    Device* device_;
    WDF_INTERRUPT_CONFIG config_;
    CM_PARTIAL_RESOURCE_DESCRIPTOR raw_{};
    CM_PARTIAL_RESOURCE_DESCRIPTOR translated_{};
    bool bound_ = false;
    ULONG messageId_ = 0;
    KIRQL irql_ = DISPATCH_LEVEL + 3;
    KSPIN_LOCK lock_ = 0;
    KIRQL lockIrql_ = PASSIVE_LEVEL;
    KDPC dpc_{};
    std::atomic<bool> connected_{false};
    SyncLock* dpcLock_ = nullptr;
};

}  // namespace fx
