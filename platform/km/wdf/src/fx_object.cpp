// Object core of the framework: handles, contexts, parent/child deletion, references, sync locks,
// the calling driver, worker threads and error reports. Any thread; see fx_object.h for the IRQLs.
#include "fx_object.h"

#include <plat/strings.h>
#include <plat/trace.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>

#include "fx_driver.h"

namespace fx {
namespace {

// Guards every parent/child link.
std::mutex& TreeLock() {
    // The mutex is allocated once and never freed, so a detached worker thread can still lock it
    // while static objects are being destroyed at process exit.
    static std::mutex* lock = new std::mutex;
    return *lock;
}

std::atomic<uint64_t> g_driverErrors{0};

// CurrentDriver consults both values and t_driver wins. t_caller matters only on a thread that is
// not inside a DriverScope with a driver.
thread_local Driver* t_driver = nullptr;
thread_local const void* t_caller = nullptr;

// A small pool of worker threads. It lives until the process ends; its threads are detached so that
// process exit does not wait for them.
class Workers {
  public:
    static Workers& Get() {
        static Workers* workers = new Workers;
        return *workers;
    }

    // Starts a thread only when none is idle and fewer than 8 exist. Otherwise the item waits in
    // the queue: with 8 busy threads, a ninth item is picked up by whichever finishes first. A
    // notify that finds no waiter loses nothing, because Run checks the queue before it waits.
    void Post(std::function<void()> work) {
        std::unique_lock<std::mutex> lock(mutex_);
        queue_.push_back(std::move(work));
        if (idle_ == 0 && threads_ < kMaxThreads) {
            ++threads_;
            std::thread([this] { Run(); }).detach();
        } else {
            ready_.notify_one();
        }
    }

  private:
    static constexpr int kMaxThreads = 8;

    // Holds mutex_ at all times except while an item runs or while waiting, so queue_, threads_
    // and idle_ change only under it. The loop has no exit.
    void Run() {
        t_onWorker = true;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            // A loop rather than a single test: a wakeup can be spurious, or another worker may
            // have taken the item first.
            while (queue_.empty()) {
                ++idle_;
                ready_.wait(lock);
                --idle_;
            }
            // The item is moved out and the mutex dropped before it runs, so that the work can
            // itself call PostWork without deadlocking on this non-recursive mutex.
            std::function<void()> work = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            work();
            // The thread is reused, so an IRQL left raised by one item would carry over into the
            // next, which expects PASSIVE_LEVEL.
            if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
                km::BugCheck(IRQL_UNEXPECTED_VALUE, "framework work returned at IRQL %u", KeGetCurrentIrql());
            }
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    int threads_ = 0;
    int idle_ = 0;

  public:
    static thread_local bool t_onWorker;
};

thread_local bool Workers::t_onWorker = false;

constexpr uint64_t kContextMagic = 0x5458544378464457ull;
// The header type is aligned to this too, so its size is a multiple of 16 and the context placed
// right behind it is 16-byte aligned as well. With 8-byte pointers, the six fields take 48 bytes.
constexpr size_t kContextAlignment = 16;

}  // namespace

const char* TypeName(Type type) {
    switch (type) {
        case Type::Driver:
            return "WDFDRIVER";
        case Type::Device:
            return "WDFDEVICE";
        case Type::Queue:
            return "WDFQUEUE";
        case Type::Request:
            return "WDFREQUEST";
        case Type::IoTarget:
            return "WDFIOTARGET";
        case Type::Memory:
            return "WDFMEMORY";
        case Type::String:
            return "WDFSTRING";
        case Type::SpinLock:
            return "WDFSPINLOCK";
        case Type::WaitLock:
            return "WDFWAITLOCK";
        case Type::Timer:
            return "WDFTIMER";
        case Type::WorkItem:
            return "WDFWORKITEM";
        case Type::Key:
            return "WDFKEY";
        case Type::Interrupt:
            return "WDFINTERRUPT";
        case Type::ResList:
            return "WDFCMRESLIST";
        case Type::FileObject:
            return "WDFFILEOBJECT";
        case Type::UsbDevice:
            return "UDECXUSBDEVICE";
        case Type::UsbEndpoint:
            return "UDECXUSBENDPOINT";
    }
    // Reached only for a value outside the enumerators. The switch has no default label, which
    // lets a compiler warn when a new type lacks its case.
    return "WDFOBJECT";
}

void DriverError(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    // Text beyond 511 characters is cut off; vsnprintf still terminates the buffer.
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    g_driverErrors.fetch_add(1, std::memory_order_relaxed);
    plat::trace::Emit("wdf", 2, 0, std::string("driver error: ") + text);
}

uint64_t DriverErrorCount() {
    return g_driverErrors.load(std::memory_order_relaxed);
}

void Violation(const char* call, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    km::BugCheck(WDF_VIOLATION, "%s: %s", call, text);
}

//
// Sync locks.
//
SyncLock::SyncLock(bool passive) : passive_(passive) {
    KeInitializeSpinLock(&spin_);
}

void SyncLock::Acquire() {
    if (passive_) {
        // The mutex may block the thread, which is not allowed at raised IRQL.
        km::RequireIrqlAtMost(PASSIVE_LEVEL, "framework passive-level synchronization");
        mutex_.lock();
    } else {
        // The previous IRQL goes through a local because oldIrql_ is shared by all users of the
        // lock and may be written only once the spin lock is held.
        KIRQL old = KeAcquireSpinLockRaiseToDpc(&spin_);
        oldIrql_ = old;
    }
    // Set only after the lock is taken. HeldByCurrentThread compares it with the caller's own id,
    // so a thread that does not hold the lock gets false whoever else holds it.
    owner_.store(std::this_thread::get_id(), std::memory_order_release);
}

void SyncLock::Release() {
    // Cleared while the lock is still held; clearing it after the unlock could wipe out the id of
    // the next holder.
    owner_.store(std::thread::id(), std::memory_order_release);
    if (passive_) {
        mutex_.unlock();
    } else {
        // Read before the release, since the next holder overwrites oldIrql_ as soon as it gets
        // the lock.
        KIRQL old = oldIrql_;
        KeReleaseSpinLock(&spin_, old);
    }
}

//
// Calling driver and workers.
//
Driver* CurrentDriver() {
    if (t_driver != nullptr) {
        return t_driver;
    }
    return t_caller != nullptr ? Driver::OfAddress(t_caller) : nullptr;
}

CallerScope::CallerScope(const void* address) : previous_(t_caller) {
    t_caller = address;
}

CallerScope::~CallerScope() {
    t_caller = previous_;
}

void SetCurrentDriver(Driver* driver) {
    // Saves nothing: the previous driver comes back when the enclosing DriverScope is destroyed,
    // so a call outside any scope stays in effect on the thread.
    t_driver = driver;
}

DriverScope::DriverScope(Driver* driver) : previous_(t_driver) {
    // A null driver leaves the current one in place, as when driver() finds no driver among an
    // object's ancestors. The destructor restores the saved value either way.
    if (driver != nullptr) {
        t_driver = driver;
    }
}

DriverScope::~DriverScope() {
    t_driver = previous_;
}

void PostWork(std::function<void()> work) {
    Workers::Get().Post(std::move(work));
}

bool OnWorkerThread() {
    return Workers::t_onWorker;
}

//
// Objects.
//
struct alignas(kContextAlignment) Object::ContextHeader {
    uint64_t magic;
    Object* owner;
    PCWDF_OBJECT_CONTEXT_TYPE_INFO type;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup;
    PFN_WDF_OBJECT_CONTEXT_DESTROY destroy;
    size_t size;

    // The context starts directly behind the header. FromContext subtracts the same size to get
    // back, so the two must change together.
    void* data() { return reinterpret_cast<char*>(this) + sizeof(ContextHeader); }
};

Object::Object(Type type) : type_(type) {}

Object::~Object() {
    for (ContextHeader* header : contexts_) {
        header->magic = 0;
        // The header was built by placement new in aligned storage, so it is destroyed by hand and
        // freed with the same alignment that AddContext used.
        header->~ContextHeader();
        ::operator delete(static_cast<void*>(header), std::align_val_t(kContextAlignment));
    }
    magic_ = 0;
}

NTSTATUS Object::Init(Object* parent, const WDF_OBJECT_ATTRIBUTES* attributes) {
    // Checked before anything is linked, so this failure leaves the object without a parent.
    if (!AttributesValid(attributes)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    // A driver object does not become the child of the calling driver. Other objects stay without
    // a parent if no calling driver is known.
    if (parent == nullptr && type_ != Type::Driver) {
        parent = CurrentDriver();
    }
    if (parent != nullptr) {
        // Each child holds a reference on its parent, which Destroy gives back after the child is
        // gone. A parent's memory therefore outlives its children, even those kept alive by extra
        // references.
        parent->Reference();
        std::lock_guard<std::mutex> lock(TreeLock());
        parent_ = parent;
        parent->children_.push_back(this);
    }
    if (attributes != nullptr) {
        cleanup_ = attributes->EvtCleanupCallback;
        destroy_ = attributes->EvtDestroyCallback;
        // An Invalid value, here and for the scope below, keeps the member's default, which is to
        // inherit from the parent.
        if (attributes->ExecutionLevel != WdfExecutionLevelInvalid) {
            executionLevel_ = attributes->ExecutionLevel;
        }
        if (attributes->SynchronizationScope != WdfSynchronizationScopeInvalid) {
            synchronizationScope_ = attributes->SynchronizationScope;
        }
        if (attributes->ContextTypeInfo != nullptr) {
            // The callbacks were already stored in cleanup_ and destroy_. AddContext would record
            // them in the context header as well, and they would then run twice, so the copy
            // passes them as null.
            WDF_OBJECT_ATTRIBUTES contextOnly = *attributes;
            contextOnly.EvtCleanupCallback = nullptr;
            contextOnly.EvtDestroyCallback = nullptr;
            void* unused = nullptr;
            NTSTATUS status = AddContext(&contextOnly, &unused);
            if (!NT_SUCCESS(status)) {
                // The parent link and callbacks are already in place here, so the caller has to go
                // through deletion to undo them.
                return status;
            }
        }
    }
    return STATUS_SUCCESS;
}

Object* Object::FromHandle(WDFOBJECT handle, const char* call) {
    auto* object = static_cast<Object*>(handle);
    if (object == nullptr || object->magic_ != kMagic) {
        Violation(call, "invalid handle %p", handle);
    }
    return object;
}

Object* Object::parent() const {
    std::lock_guard<std::mutex> lock(TreeLock());
    return parent_;
}

Driver* Object::driver() const {
    std::lock_guard<std::mutex> lock(TreeLock());
    // Walks parent_ directly, because parent() would take the non-recursive tree lock a second
    // time.
    for (const Object* o = this; o != nullptr; o = o->parent_) {
        if (o->type_ == Type::Driver) {
            return static_cast<Driver*>(const_cast<Object*>(o));
        }
    }
    return nullptr;
}

Object* Object::deviceObject() const {
    std::lock_guard<std::mutex> lock(TreeLock());
    for (const Object* o = this; o != nullptr; o = o->parent_) {
        if (o->type_ == Type::Device) {
            return const_cast<Object*>(o);
        }
    }
    return nullptr;
}

WDF_EXECUTION_LEVEL Object::executionLevel() const {
    std::lock_guard<std::mutex> lock(TreeLock());
    // The nearest explicit setting wins: an inheriting timer under an inheriting queue on a
    // passive-level device resolves to passive. If the whole chain inherits, the result is
    // dispatch level.
    for (const Object* o = this; o != nullptr; o = o->parent_) {
        if (o->executionLevel_ != WdfExecutionLevelInheritFromParent) {
            return o->executionLevel_;
        }
    }
    return WdfExecutionLevelDispatch;
}

WDF_SYNCHRONIZATION_SCOPE Object::synchronizationScope() const {
    std::lock_guard<std::mutex> lock(TreeLock());
    for (const Object* o = this; o != nullptr; o = o->parent_) {
        if (o->synchronizationScope_ != WdfSynchronizationScopeInheritFromParent) {
            return o->synchronizationScope_;
        }
    }
    return WdfSynchronizationScopeNone;
}

SyncLock* Object::serializationLock() {
    // Uses parent(), which drops the tree lock after each step, so ownSyncLock runs without it.
    // The search ends at the first queue or device even if that object returns no lock.
    for (Object* o = this; o != nullptr; o = o->parent()) {
        if (o->type_ == Type::Queue || o->type_ == Type::Device) {
            return o->ownSyncLock();
        }
    }
    return nullptr;
}

void* Object::Context(PCWDF_OBJECT_CONTEXT_TYPE_INFO type) {
    if (type == nullptr) {
        return nullptr;
    }
    for (ContextHeader* header : contexts_) {
        // First pass, by identity: AddContext stores the unique type where there is one, and
        // callers may pass that pointer.
        if (header->type == type || header->type->UniqueType == type) {
            return header->data();
        }
    }
    // The same context type declared in another module: match by name.
    for (ContextHeader* header : contexts_) {
        // The sizes must agree as well as the names, so a type of the same name but another layout
        // size is not handed out.
        if (header->type->ContextName != nullptr && type->ContextName != nullptr &&
            std::string_view(header->type->ContextName) == type->ContextName &&
            header->type->ContextSize == type->ContextSize) {
            return header->data();
        }
    }
    return nullptr;
}

NTSTATUS Object::AddContext(const WDF_OBJECT_ATTRIBUTES* attributes, void** context) {
    // Attributes are mandatory here, while Init accepts null.
    if (attributes == nullptr || attributes->Size != sizeof(WDF_OBJECT_ATTRIBUTES)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    PCWDF_OBJECT_CONTEXT_TYPE_INFO type = attributes->ContextTypeInfo;
    if (type == nullptr) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    if (type->UniqueType != nullptr) {
        type = type->UniqueType;
    }
    // An object holds one context per type. A repeated request allocates nothing and returns the
    // existing context along with STATUS_OBJECT_NAME_EXISTS, so its callbacks are not registered.
    if (void* existing = Context(type)) {
        if (context != nullptr) {
            *context = existing;
        }
        return STATUS_OBJECT_NAME_EXISTS;
    }
    size_t size = type->ContextSize;
    // The override can only enlarge the context: with a type size of 64, an override of 100 gives
    // 100 and one of 32 still gives 64.
    if (attributes->ContextSizeOverride > size) {
        size = attributes->ContextSizeOverride;
    }
    void* memory =
        ::operator new(sizeof(ContextHeader) + size, std::align_val_t(kContextAlignment), std::nothrow);
    if (memory == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* header = new (memory) ContextHeader{
        kContextMagic, this, type, attributes->EvtCleanupCallback, attributes->EvtDestroyCallback, size};
    std::memset(header->data(), 0, size);
    contexts_.push_back(header);
    if (context != nullptr) {
        *context = header->data();
    }
    return STATUS_SUCCESS;
}

Object* Object::FromContext(void* context) {
    if (context == nullptr) {
        return nullptr;
    }
    auto* header = reinterpret_cast<ContextHeader*>(static_cast<char*>(context) - sizeof(ContextHeader));
    if (header->magic != kContextMagic) {
        return nullptr;
    }
    return header->owner;
}

void Object::Reference() {
    references_.fetch_add(1, std::memory_order_relaxed);
}

void Object::Dereference() {
    // fetch_sub returns the old count, so 1 becomes 0 and destroys the object. The acquire-release
    // order makes writes by threads that dropped their references earlier visible to the
    // destroying thread.
    long left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        Destroy();
    } else if (left < 0) {
        Violation("WdfObjectDereference", "reference count of %s %p below zero", TypeName(type_), this);
    }
}

bool Object::SubtreeNeedsPassive() const {
    if (needsPassiveDispose() || executionLevel_ == WdfExecutionLevelPassive) {
        return true;
    }
    std::vector<Object*> children;
    {
        std::lock_guard<std::mutex> lock(TreeLock());
        // Copied so that the lock is free during the recursion, which takes it again for each
        // child.
        children = children_;
    }
    for (Object* child : children) {
        if (child->SubtreeNeedsPassive()) {
            return true;
        }
    }
    return false;
}

void Object::Delete() {
    // The first caller wins; the flag is already set while a deferred deletion waits for its
    // worker.
    if (deleting_.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    if (KeGetCurrentIrql() > PASSIVE_LEVEL && SubtreeNeedsPassive()) {
        // DeleteNow gives up the creation reference; this extra one keeps the object valid until
        // the worker's own Dereference.
        Reference();
        // Captured now because the current driver is per thread and the worker would not know it.
        Driver* driver = CurrentDriver();
        PostWork([this, driver] {
            DriverScope scope(driver);
            DeleteNow();
            Dereference();
        });
        return;
    }
    DeleteNow();
}

void Object::DeleteNow() {
    // Children first, newest first. A child that is already being deleted elsewhere detaches itself
    // when it finishes; it keeps this object alive through its reference meanwhile.
    for (;;) {
        // The list is rescanned after each child because it can change while unlocked. Children
        // created as A, B, C are deleted as C, B, A.
        Object* child = nullptr;
        {
            std::lock_guard<std::mutex> lock(TreeLock());
            for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
                if (!(*it)->deleting_.load(std::memory_order_acquire)) {
                    child = *it;
                    break;
                }
            }
        }
        if (child == nullptr) {
            break;
        }
        // Set before the recursion: a child with outstanding references stays in children_
        // afterwards, and the flag makes the next scan skip it instead of looping forever.
        child->deleting_.store(true, std::memory_order_release);
        child->DeleteNow();
    }
    Dispose();
    {
        // The object is still linked to its parent, so driver() can find the owner. Its own
        // cleanup callback runs first, then those of the contexts in the order they were added.
        DriverScope scope(driver());
        if (cleanup_ != nullptr) {
            cleanup_(handle());
        }
        for (ContextHeader* header : contexts_) {
            if (header->cleanup != nullptr) {
                header->cleanup(handle());
            }
        }
    }
    // Drops the creation reference. This may delete the object, so no member may be touched after
    // it.
    Dereference();
}

void Object::Destroy() {
    {
        // The destroy callbacks run before the unlinking below, while the owner can still be
        // looked up and the contexts are still allocated.
        DriverScope scope(driver());
        if (destroy_ != nullptr) {
            destroy_(handle());
        }
        for (ContextHeader* header : contexts_) {
            if (header->destroy != nullptr) {
                header->destroy(handle());
            }
        }
    }
    Object* parent = nullptr;
    {
        std::lock_guard<std::mutex> lock(TreeLock());
        parent = parent_;
        if (parent != nullptr) {
            auto& siblings = parent->children_;
            siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
            parent_ = nullptr;
        }
    }
    delete this;
    // Done last and outside the tree lock: it may drop the parent's final reference, and the
    // parent's own Destroy takes that lock. The local copy is needed because the members are gone
    // after the delete.
    if (parent != nullptr) {
        parent->Dereference();
    }
}

std::u16string ToU16(PCUNICODE_STRING string) {
    if (string == nullptr || string->Buffer == nullptr) {
        return {};
    }
    // Length counts bytes, not characters: 10 bytes give 5 UTF-16 units. No terminator is needed.
    return std::u16string(string->Buffer, string->Length / sizeof(WCHAR));
}

std::string ToUtf8(PCUNICODE_STRING string) {
    return plat::Utf16ToUtf8(ToU16(string));
}

}  // namespace fx

using fx::Object;

extern "C" {

PVOID NTAPI WdfObjectGetTypedContextWorker(WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo) {
    Object* object = Object::FromHandle(Handle, "WdfObjectGetTypedContextWorker");
    // Yields null when the object has no context of this type; only a bad handle is a violation.
    return object->Context(TypeInfo);
}

NTSTATUS NTAPI WdfObjectAllocateContext(WDFOBJECT Handle, PWDF_OBJECT_ATTRIBUTES ContextAttributes,
                                        PVOID* Context) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfObjectAllocateContext");
    Object* object = Object::FromHandle(Handle, "WdfObjectAllocateContext");
    // Refused once deletion has begun, since the cleanup pass over the contexts may already have
    // run.
    if (object->deleting()) {
        return STATUS_DELETE_PENDING;
    }
    return object->AddContext(ContextAttributes, Context);
}

WDFOBJECT NTAPI WdfObjectContextGetObject(PVOID ContextPointer) {
    Object* object = Object::FromContext(ContextPointer);
    // A null pointer ends here too, because FromContext returns null for it.
    if (object == nullptr) {
        fx::Violation("WdfObjectContextGetObject", "%p is not an object context", ContextPointer);
    }
    return object->handle();
}

VOID NTAPI WdfObjectDelete(WDFOBJECT Handle) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfObjectDelete");
    Object* object = Object::FromHandle(Handle, "WdfObjectDelete");
    // The framework ends the life of these types itself; a request, for instance, goes away when
    // it is completed or released.
    switch (object->type()) {
        case fx::Type::Driver:
        case fx::Type::Request:
        case fx::Type::IoTarget:
        case fx::Type::ResList:
        case fx::Type::FileObject:
            fx::Violation("WdfObjectDelete", "a %s cannot be deleted by the driver",
                          fx::TypeName(object->type()));
        default:
            break;
    }
    object->Delete();
}

VOID NTAPI WdfObjectReferenceActual(WDFOBJECT Handle, PVOID Tag, LONG Line, PCHAR File) {
    (void)Tag;
    (void)Line;
    (void)File;
    // The tag, line and file are ignored. A bad handle is reported under the public name rather
    // than that of this worker function.
    Object::FromHandle(Handle, "WdfObjectReference")->Reference();
}

VOID NTAPI WdfObjectDereferenceActual(WDFOBJECT Handle, PVOID Tag, LONG Line, PCHAR File) {
    (void)Tag;
    (void)Line;
    (void)File;
    // Dropping the last reference runs the destroy callbacks and frees the object before this
    // returns.
    Object::FromHandle(Handle, "WdfObjectDereference")->Dereference();
}

}  // extern "C"
