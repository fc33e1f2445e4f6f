// The framework's object core: every WDF handle is a pointer to an fx::Object. An object has a type,
// a parent (its children are deleted with it), typed contexts allocated zero-filled with it, the
// cleanup and destroy callbacks of its attributes and contexts, and a reference count. Deletion runs
// children first, then the object's own teardown (Dispose), then its cleanup callbacks; the destroy
// callbacks run when the last reference goes.
//
// Also here: the synchronization locks of the synchronization scopes, the calling driver of the
// current thread, the framework's worker threads and its error reports. Any thread, any IRQL up to
// DISPATCH_LEVEL unless a function says otherwise.
#pragma once

#include <wdf.h>

#include <km/irql.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fx {

enum class Type : uint32_t {
    Driver = 1,
    Device,
    Queue,
    Request,
    IoTarget,
    Memory,
    String,
    SpinLock,
    WaitLock,
    Timer,
    WorkItem,
    Key,
    Interrupt,
    ResList,
    FileObject,
    UsbDevice,    // UDECXUSBDEVICE (the device emulation class extension)
    UsbEndpoint,  // UDECXUSBENDPOINT
};

const char* TypeName(Type type);

class Driver;
class Device;

// Reports a driver's misuse of the framework that Windows' verifier would catch: a trace line in
// component "wdf" and a count that tests read (km/pnp.h).
void DriverError(const char* format, ...) __attribute__((format(printf, 1, 2)));
uint64_t DriverErrorCount();

// Stops the process with a bug check naming the framework call (WDF_VIOLATION).
[[noreturn]] void Violation(const char* call, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The lock of a synchronization scope: a spin lock for dispatch-level scopes (callbacks then run at
// DISPATCH_LEVEL), a mutex for passive-level ones.
class SyncLock {
  public:
    explicit SyncLock(bool passive);
    SyncLock(const SyncLock&) = delete;
    SyncLock& operator=(const SyncLock&) = delete;

    void Acquire();
    void Release();
    bool passive() const { return passive_; }
    // True when the calling thread holds the lock (a callback must then be deferred, not nested).
    bool HeldByCurrentThread() const {
        return owner_.load(std::memory_order_acquire) == std::this_thread::get_id();
    }

  private:
    bool passive_;
    std::atomic<std::thread::id> owner_{};
    KSPIN_LOCK spin_ = 0;
    KIRQL oldIrql_ = PASSIVE_LEVEL;
    std::mutex mutex_;
};

// Holds a sync lock (which may be null) for a scope.
class SyncGuard {
  public:
    explicit SyncGuard(SyncLock* lock) : lock_(lock) {
        if (lock_ != nullptr) {
            lock_->Acquire();
        }
    }
    ~SyncGuard() {
        if (lock_ != nullptr) {
            lock_->Release();
        }
    }
    SyncGuard(const SyncGuard&) = delete;
    SyncGuard& operator=(const SyncGuard&) = delete;

  private:
    SyncLock* lock_;
};

// The driver on whose behalf the current thread runs: set while the framework calls into a driver
// (DriverEntry and every callback), so that objects created without a parent belong to that driver.
Driver* CurrentDriver();
// Makes `driver` the current thread's driver until the enclosing DriverScope ends (WdfDriverCreate
// inside DriverEntry).
void SetCurrentDriver(Driver* driver);
// Names the code address a framework call was made from, for calls on threads the framework did not
// start (a driver's own system threads): the driver is then the one whose module holds that address.
class CallerScope {
  public:
    explicit CallerScope(const void* address);
    ~CallerScope();
    CallerScope(const CallerScope&) = delete;
    CallerScope& operator=(const CallerScope&) = delete;

  private:
    const void* previous_;
};
#define FX_CALLER_SCOPE() fx::CallerScope callerScope_(__builtin_return_address(0))
class DriverScope {
  public:
    explicit DriverScope(Driver* driver);
    ~DriverScope();
    DriverScope(const DriverScope&) = delete;
    DriverScope& operator=(const DriverScope&) = delete;

  private:
    Driver* previous_;
};

// The framework's worker threads (PASSIVE_LEVEL): work items, passive-level timers, deferred deletions
// and deferred request presentation.
void PostWork(std::function<void()> work);
bool OnWorkerThread();

class Object {
  public:
    static constexpr uint32_t kMagic = 0x4F786657;

    explicit Object(Type type);
    virtual ~Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    // Completes construction: parent (nullptr: the calling driver, if any), attributes and the typed
    // context. Fails with STATUS_INFO_LENGTH_MISMATCH for attributes of a wrong size and
    // STATUS_INSUFFICIENT_RESOURCES when the context cannot be allocated; the caller then deletes it.
    NTSTATUS Init(Object* parent, const WDF_OBJECT_ATTRIBUTES* attributes);

    // The object behind a handle; a bug check naming `call` for a handle that is not a live object of
    // the type.
    static Object* FromHandle(WDFOBJECT handle, const char* call);
    template <typename T>
    static T* From(WDFOBJECT handle, Type type, const char* call) {
        Object* object = FromHandle(handle, call);
        if (object->type_ != type) {
            Violation(call, "handle %p is a %s, not a %s", handle, TypeName(object->type_), TypeName(type));
        }
        return static_cast<T*>(object);
    }

    Type type() const { return type_; }
    WDFOBJECT handle() { return static_cast<WDFOBJECT>(this); }
    Object* parent() const;
    // The owning driver: the first driver among this object and its ancestors.
    Driver* driver() const;
    // This object or its nearest device ancestor (fx_device.h has the typed form).
    Object* deviceObject() const;

    // Execution level and synchronization scope with "inherit" resolved along the parents (the driver
    // object defaults to dispatch level and no scope).
    WDF_EXECUTION_LEVEL executionLevel() const;
    WDF_SYNCHRONIZATION_SCOPE synchronizationScope() const;
    // The lock of this object's own scope (devices and queues only).
    virtual SyncLock* ownSyncLock() { return nullptr; }
    // The lock that automatic serialization with this object takes: the nearest device's or queue's.
    SyncLock* serializationLock();

    void* Context(PCWDF_OBJECT_CONTEXT_TYPE_INFO type);
    NTSTATUS AddContext(const WDF_OBJECT_ATTRIBUTES* attributes, void** context);
    static Object* FromContext(void* context);

    void Reference();
    void Dereference();

    // WdfObjectDelete: children (newest first), Dispose, cleanup callbacks, then the creation
    // reference. A second call does nothing. At raised IRQL an object that needs PASSIVE_LEVEL for
    // its teardown is deleted later on a framework worker thread.
    void Delete();
    bool deleting() const { return deleting_.load(std::memory_order_acquire); }

  protected:
    // Type-specific teardown, after the children are gone and before the cleanup callbacks.
    virtual void Dispose() {}
    // True when Dispose must run at PASSIVE_LEVEL (waits for callbacks, flushes work).
    virtual bool needsPassiveDispose() const { return false; }

  private:
    struct ContextHeader;

    void DeleteNow();
    bool SubtreeNeedsPassive() const;
    void Destroy();

    uint32_t magic_ = kMagic;
    Type type_;
    Object* parent_ = nullptr;
    std::vector<Object*> children_;  // guarded by the tree lock
    std::vector<ContextHeader*> contexts_;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup_ = nullptr;
    PFN_WDF_OBJECT_CONTEXT_DESTROY destroy_ = nullptr;
    WDF_EXECUTION_LEVEL executionLevel_ = WdfExecutionLevelInheritFromParent;
    WDF_SYNCHRONIZATION_SCOPE synchronizationScope_ = WdfSynchronizationScopeInheritFromParent;
    std::atomic<long> references_{1};
    std::atomic<bool> deleting_{false};
};

// Validates optional attributes: NULL or of the right size.
inline bool AttributesValid(const WDF_OBJECT_ATTRIBUTES* attributes) {
    return attributes == nullptr || attributes->Size == sizeof(WDF_OBJECT_ATTRIBUTES);
}

std::u16string ToU16(PCUNICODE_STRING string);
std::string ToUtf8(PCUNICODE_STRING string);

}  // namespace fx
