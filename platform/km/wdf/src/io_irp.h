// The I/O manager's request: what an IRP is on this machine. It carries the major function and
// parameters, the buffers as the transfer method lays them out, the requestor mode and the caller's
// identity captured when it was sent, the final status and Information, a stack of completion
// callbacks (one per layer that wants to see the completion), and the cancellation hand-over between
// the sender and whoever owns the request at the moment.
//
// An IRP is owned by exactly one party at a time; Complete() may be called once. Any thread; any IRQL up
// to DISPATCH_LEVEL.
#pragma once

#include <wdf.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace pnp {
class DeviceObject;
}

#ifndef MULTIPLE_IRP_COMPLETE_REQUESTS
#define MULTIPLE_IRP_COMPLETE_REQUESTS 0x00000044
#endif

namespace io {

#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_CLEANUP 0x12

// Who sent a request.
enum class Identity { Kernel, Administrator, User };

// The token of an identity (what SeQuerySubjectContextToken returns).
PACCESS_TOKEN TokenOf(Identity identity);
bool TokenIsAdmin(PACCESS_TOKEN token);
Identity IdentityOfToken(PACCESS_TOKEN token);

// While a request's callbacks run, its caller is the thread's subject context.
class IdentityScope {
  public:
    explicit IdentityScope(Identity identity);
    ~IdentityScope();
    IdentityScope(const IdentityScope&) = delete;
    IdentityScope& operator=(const IdentityScope&) = delete;

  private:
    int previous_;
};
// The identity of the request whose callback runs on this thread; Kernel outside any.
Identity CurrentIdentity();

struct File;

struct Irp {
    UCHAR major = IRP_MJ_DEVICE_CONTROL;
    ULONG ioctl = 0;
    KPROCESSOR_MODE requestorMode = KernelMode;
    Identity identity = Identity::Kernel;
    File* file = nullptr;

    // Buffers as the driver sees them. METHOD_BUFFERED: input and output are the one system buffer of
    // max(input, output) bytes; direct methods: input in the system buffer, output in its own buffer;
    // METHOD_NEITHER: the sender's pointers, which framework drivers cannot retrieve.
    std::vector<uint8_t> systemBuffer;
    std::vector<uint8_t> directOutput;
    void* neitherInput = nullptr;
    void* neitherOutput = nullptr;
    size_t inputLength = 0;
    size_t outputLength = 0;
    // Internal device control sent with arguments instead of buffers (Others.Argument1..4).
    bool hasArguments = false;
    void* arguments[4] = {nullptr, nullptr, nullptr, nullptr};
    // Create: the access the sender asked for.
    ACCESS_MASK desiredAccess = 0;

    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;

    ULONG method() const { return METHOD_FROM_CTL_CODE(ioctl); }

    // Completion callbacks, innermost last. A callback returns true to let the completion go on to
    // the next layer up, false when it took the IRP back (it will complete it again itself).
    void PushCompletion(std::function<bool(Irp&)> completion);
    // Completes the IRP: runs the completion callbacks from the innermost out, then signals the
    // sender. A second completion is a bug check.
    void Complete(NTSTATUS status, ULONG_PTR information);
    bool completed() const { return done_.load(std::memory_order_acquire); }
    // For senders that wait: blocks until completed (deadline in platform ticks, 0: none). False on
    // time-out.
    bool WaitCompleted(int64_t deadline);
    // Called once at final completion (for asynchronous senders); set before the IRP is sent.
    std::function<void(Irp&)> onDone;

    // Cancellation. The owner sets a hook while the request may be cancelled; Cancel() marks the IRP
    // and calls the hook (once) outside the IRP's lock. SetCancelHook returns false when the IRP is
    // cancelled already (the hook is not set). ClearCancelHook returns false when a cancel has taken
    // the hook (cancellation then owns the request).
    bool SetCancelHook(std::function<void()> hook);
    bool ClearCancelHook();
    bool HasCancelHook();
    void Cancel();
    bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  private:
    std::mutex mutex_;
    std::condition_variable doneCv_;
    std::vector<std::function<bool(Irp&)>> completions_;
    std::function<void()> cancelHook_;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> done_{false};
    bool hookTaken_ = false;
};

using IrpPtr = std::shared_ptr<Irp>;

// Hands an IRP to a device of a stack. The device completes it now or later.
void CallDriver(pnp::DeviceObject* device, const IrpPtr& irp);

// A file object: one open of a device stack.
struct File {
    pnp::DeviceObject* device = nullptr;    // the top of the stack when it was opened; nullptr once gone
    pnp::DeviceObject* retained = nullptr;  // the same layer, kept alive until the close
    pnp::DeviceObject* opened = nullptr;    // the device object the name resolved to
    Identity identity = Identity::Kernel;
    ACCESS_MASK granted = 0;
    void* fxFile = nullptr;  // the framework's WDFFILEOBJECT, when the device asked for one
    std::atomic<bool> closed{false};
};

}  // namespace io
