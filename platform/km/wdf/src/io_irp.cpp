// IRP completion, cancellation hand-over and the callers' identities. Any thread, up to DISPATCH_LEVEL.
#include "io_irp.h"

#include <plat/clock.h>

#include "fx_object.h"
#include "pnp_device.h"

namespace io {
namespace {

// One token per identity; the address is what drivers hold.
struct Token {
    Identity identity;
    bool admin;
};
// TokenOf indexes this table by the enum value, so the rows must stay in the order Kernel (0),
// Administrator (1), User (2).
Token g_tokens[] = {{Identity::Kernel, true}, {Identity::Administrator, true}, {Identity::User, false}};

// Minus one marks a thread outside any IdentityScope; CurrentIdentity reads that as Kernel.
thread_local int t_identity = -1;

}  // namespace

PACCESS_TOKEN TokenOf(Identity identity) {
    return &g_tokens[static_cast<int>(identity)];
}

bool TokenIsAdmin(PACCESS_TOKEN token) {
    for (Token& t : g_tokens) {
        if (&t == token) {
            return t.admin;
        }
    }
    return false;
}

// A pointer that is not in the table maps to User, the identity without admin rights, in line with
// TokenIsAdmin answering false for it.
Identity IdentityOfToken(PACCESS_TOKEN token) {
    for (Token& t : g_tokens) {
        if (&t == token) {
            return t.identity;
        }
    }
    return Identity::User;
}

// Saving the old value lets scopes nest: the destructor puts the outer identity back, so scopes
// must end on the same thread in reverse order.
IdentityScope::IdentityScope(Identity identity) : previous_(t_identity) {
    t_identity = static_cast<int>(identity);
}

IdentityScope::~IdentityScope() {
    t_identity = previous_;
}

Identity CurrentIdentity() {
    return t_identity < 0 ? Identity::Kernel : static_cast<Identity>(t_identity);
}

void Irp::PushCompletion(std::function<bool(Irp&)> completion) {
    std::lock_guard<std::mutex> lock(mutex_);
    completions_.push_back(std::move(completion));
}

void Irp::Complete(NTSTATUS completionStatus, ULONG_PTR completionInformation) {
    // done_ is set only after the last callback, so a layer that took the IRP back can call
    // Complete again without reaching this bug check.
    if (done_.load(std::memory_order_acquire)) {
        km::BugCheck(MULTIPLE_IRP_COMPLETE_REQUESTS, "IRP %p completed twice (status 0x%08X)", this,
                     static_cast<ULONG>(completionStatus));
    }
    status = completionStatus;
    information = completionInformation;
    {
        // Dropping the hook here means a Cancel that arrives during the callbacks marks the IRP
        // but has nothing to call.
        std::lock_guard<std::mutex> lock(mutex_);
        cancelHook_ = nullptr;
    }
    // Each callback is popped before it runs, and runs without the lock, so it may use the IRP's
    // own locking methods. When one returns false, the next Complete resumes with the callbacks
    // still on the stack.
    for (;;) {
        std::function<bool(Irp&)> completion;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (completions_.empty()) {
                break;
            }
            completion = std::move(completions_.back());
            completions_.pop_back();
        }
        if (!completion(*this)) {
            return;  // a layer took it back and completes it again later
        }
    }
    std::function<void(Irp&)> done;
    {
        // Setting done_ under the mutex keeps a waiter from testing the predicate, missing the
        // notify and then sleeping for good.
        std::lock_guard<std::mutex> lock(mutex_);
        done_.store(true, std::memory_order_release);
        done = std::move(onDone);
        doneCv_.notify_all();
    }
    if (done) {
        done(*this);
    }
}

bool Irp::WaitCompleted(int64_t deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (deadline == 0) {
        doneCv_.wait(lock, [this] { return done_.load(std::memory_order_acquire); });
        return true;
    }
    return plat::clock::WaitUntil(doneCv_, lock, deadline,
                                  [this] { return done_.load(std::memory_order_acquire); });
}

bool Irp::SetCancelHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cancelled_.load(std::memory_order_acquire)) {
        return false;
    }
    cancelHook_ = std::move(hook);
    hookTaken_ = false;
    return true;
}

bool Irp::ClearCancelHook() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Reports a lost race once: the flag is reset, so the next call starts fresh. On false the
    // caller must leave completion to the cancel path.
    if (hookTaken_) {
        hookTaken_ = false;
        return false;
    }
    cancelHook_ = nullptr;
    return true;
}

bool Irp::HasCancelHook() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<bool>(cancelHook_);
}

void Irp::Cancel() {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The exchange lets only the first Cancel go on; a finished IRP is not even marked as
        // cancelled.
        if (done_.load(std::memory_order_acquire) || cancelled_.exchange(true, std::memory_order_acq_rel)) {
            return;
        }
        if (cancelHook_) {
            hook = std::move(cancelHook_);
            cancelHook_ = nullptr;
            hookTaken_ = true;
        }
    }
    if (hook) {
        hook();
    }
}

void CallDriver(pnp::DeviceObject* device, const IrpPtr& irp) {
    // Completing here instead of just returning keeps a sender that waits on the IRP from blocking
    // forever.
    if (device == nullptr) {
        irp->Complete(STATUS_INVALID_DEVICE_REQUEST, 0);
        return;
    }
    device->Dispatch(irp);
}

}  // namespace io
