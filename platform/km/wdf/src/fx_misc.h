// Small framework objects: WDFMEMORY, WDFSTRING, WDFSPINLOCK and WDFWAITLOCK.
#pragma once

#include <string>

#include "fx_object.h"

namespace fx {

// Wraps memory buffers, text and two kinds of lock as framework objects, so parents, contexts and
// reference counts work on them as on other handles. The spin lock stores the IRQL that Acquire
// found and Release restores it, so the calls must be paired. The wait lock uses a kernel event
// instead and takes a timeout.
class Memory : public Object {
  public:
    // A pool buffer (owned) or a caller's buffer (not owned).
    Memory(void* buffer, size_t size, ULONG tag, bool owned)
        : Object(Type::Memory), buffer_(buffer), size_(size), tag_(tag), owned_(owned) {}
    void* buffer() const { return buffer_; }
    size_t size() const { return size_; }

  protected:
    void Dispose() override;

  private:
    void* buffer_;
    size_t size_;
    ULONG tag_;
    bool owned_;
};

class String : public Object {
  public:
    String() : Object(Type::String) {}
    void Set(std::u16string text);
    void Get(PUNICODE_STRING out);

  private:
    std::mutex mutex_;
    std::u16string text_;
};

class SpinLockObject : public Object {
  public:
    SpinLockObject() : Object(Type::SpinLock) { KeInitializeSpinLock(&lock_); }
    void Acquire() { oldIrql_ = KeAcquireSpinLockRaiseToDpc(&lock_); }
    void Release() { KeReleaseSpinLock(&lock_, oldIrql_); }

  private:
    KSPIN_LOCK lock_;
    KIRQL oldIrql_ = PASSIVE_LEVEL;
};

class WaitLockObject : public Object {
  public:
    // The event starts signaled, meaning the lock is free. A synchronization event resets when a
    // wait succeeds, so one Release admits one waiter.
    WaitLockObject() : Object(Type::WaitLock) { KeInitializeEvent(&event_, SynchronizationEvent, TRUE); }
    NTSTATUS Acquire(PLONGLONG timeout);
    void Release() { KeSetEvent(&event_, IO_NO_INCREMENT, FALSE); }

  private:
    KEVENT event_;
};

}  // namespace fx
