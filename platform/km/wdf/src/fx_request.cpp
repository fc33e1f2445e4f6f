// WDFREQUEST and WDFIOTARGET: completion, buffers, cancellation, forwarding and sending to the next
// lower device. Up to DISPATCH_LEVEL unless noted.
#include <plat/clock.h>

#include <cstring>

#include "fx_io.h"
#include "fx_misc.h"
#include "pnp_manager.h"

namespace fx {

// Carries an IRP through its life as a framework request: handed to a driver, perhaps made
// cancelable, then completed, forwarded or sent to a lower device. A Request shares its IRP by
// pointer, and its state (Owned, Sent, Done) decides which calls are accepted. The mutex guards
// the race between completion and cancellation, and an installed cancel hook owns one reference
// that exactly one side must drop. Complete and Release both end the request, but only Complete
// finishes the IRP. IoTarget::SendSynchronously needs no Request: it builds its own IRP from
// memory descriptors, waits, and copies the output back.
Request::Request(Device* device, io::IrpPtr irp)
    : Object(Type::Request), device_(device), irp_(std::move(irp)) {}

// Worked out from the IRP at each call, so a request that takes over the same IRP in a forward
// reports the same type.
WDF_REQUEST_TYPE Request::requestType() const {
    switch (irp_->major) {
        case IRP_MJ_CREATE:
            return WdfRequestTypeCreate;
        case IRP_MJ_CLOSE:
            return WdfRequestTypeClose;
        case IRP_MJ_READ:
            return WdfRequestTypeRead;
        case IRP_MJ_WRITE:
            return WdfRequestTypeWrite;
        case IRP_MJ_DEVICE_CONTROL:
            return WdfRequestTypeDeviceControl;
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            return WdfRequestTypeDeviceControlInternal;
        case IRP_MJ_CLEANUP:
            return WdfRequestTypeCleanup;
        default:
            return WdfRequestTypeOther;
    }
}

// Ends the request in a fixed order: mark it Done, detach the cancel hook, bound Information, tell
// the queue, complete the IRP, then delete the object. The caller must not use the request
// afterwards unless it holds its own reference.
void Request::Complete(NTSTATUS completionStatus, ULONG_PTR completionInformation, const char* call) {
    bool dropHook = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Done is final, so a second Complete, or one after Release, is caught here before the IRP
        // is touched again.
        if (state == State::Done) {
            Violation(call, "request %p completed twice", handle());
        }
        if (cancelable_) {
            DriverError("%s: request %p completed while still marked cancelable", call, handle());
            cancelable_ = false;
            // True means the hook was removed before it could run, so its reference must be
            // dropped here. False means the hook is running or has run and drops the reference
            // itself; doing it here too would release it twice.
            dropHook = irp_->ClearCancelHook();
        }
        state = State::Done;
    }
    if (dropHook) {
        Dereference();
    }
    // Information is the number of bytes returned to the sender: never more than its output buffer.
    if ((irp_->major == IRP_MJ_DEVICE_CONTROL || irp_->major == IRP_MJ_INTERNAL_DEVICE_CONTROL) &&
        irp_->method() != METHOD_NEITHER && completionInformation > irp_->outputLength) {
        DriverError("%s: Information %llu is larger than the output buffer (%zu bytes) of IOCTL 0x%08X", call,
                    static_cast<unsigned long long>(completionInformation), irp_->outputLength, irp_->ioctl);
        // With a 16-byte output buffer, an Information of 24 is cut to 16. METHOD_NEITHER and
        // other major functions keep the value the driver gave.
        completionInformation = irp_->outputLength;
    }
    status = completionStatus;
    information = completionInformation;
    // The queue hears of the completion before the sender does. A request outside a queue has a
    // null pointer here.
    if (queue != nullptr) {
        queue->Done(this);
    }
    // The local pointer keeps the IRP alive through Complete, independently of this object's own
    // member.
    io::IrpPtr irp = irp_;
    irp->Complete(completionStatus, completionInformation);
    Delete();
}

// Ends the request without completing its IRP, for when the IRP travels on by another route. The
// caller must already hold its own pointer to the IRP, as send-and-forget and the forward to a
// parent device do.
void Request::Release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state = State::Done;
        if (cancelable_) {
            cancelable_ = false;
            // Same rule as in Complete: the hook's reference is dropped here only if the hook was
            // removed before running.
            if (irp_->ClearCancelHook()) {
                Dereference();
            }
        }
    }
    if (queue != nullptr) {
        queue->Done(this);
    }
    Delete();
}

// Installs the driver's cancel routine on the IRP. If the IRP was cancelled already, the Ex form
// returns STATUS_CANCELLED and leaves the routine uncalled, so the driver must finish the request
// itself; the other form runs the routine and returns success.
NTSTATUS Request::MarkCancelable(PFN_WDF_REQUEST_CANCEL routine, bool ex) {
    if (routine == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A request that was sent on or finished is not the driver's to cancel, so only the Owned
        // state is accepted.
        if (state != State::Owned) {
            DriverError("WdfRequestMarkCancelable for request %p the driver does not own", handle());
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        if (cancelable_) {
            DriverError("request %p marked cancelable twice", handle());
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        cancelRoutine_ = routine;
        // The reference is taken before the hook is installed, since a cancel on another thread
        // may fire at once. That thread then blocks on mutex_ in RunCancelRoutine until
        // cancelable_ has been set, so the flag cannot be set after the routine has cleared it.
        Reference();  // held by the cancel hook
        if (irp_->SetCancelHook([this] {
                RunCancelRoutine();
                Dereference();
            })) {
            cancelable_ = true;
            return STATUS_SUCCESS;
        }
    }
    // The hook was not installed, so nobody else will drop the reference taken for it.
    Dereference();
    if (ex) {
        return STATUS_CANCELLED;
    }
    // Already cancelled: the non-Ex form calls the routine now.
    RunCancelRoutine();
    return STATUS_SUCCESS;
}

// Settles who finishes the request. STATUS_SUCCESS means the cancel routine will not run and the
// driver keeps the request; STATUS_CANCELLED means the driver must leave completion to the
// routine.
NTSTATUS Request::UnmarkCancelable() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!cancelable_) {
        // The flag is also clear once RunCancelRoutine has started, so the IRP's cancelled state
        // tells that case apart from a request that was never marked.
        return irp_->cancelled() ? STATUS_CANCELLED : STATUS_INVALID_DEVICE_REQUEST;
    }
    cancelable_ = false;
    if (!irp_->ClearCancelHook()) {
        return STATUS_CANCELLED;  // the cancel routine runs or has run
    }
    // The hook was removed before it ran, so its reference is given back here.
    Dereference();
    return STATUS_SUCCESS;
}

// Calls the driver's routine at most once per mark. The routine pointer is copied under the lock
// but called without it, because the routine normally completes the request and Complete takes the
// same non-recursive mutex.
void Request::RunCancelRoutine() {
    PFN_WDF_REQUEST_CANCEL routine;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Completion won the race, so the routine must not see a finished request.
        if (state == State::Done) {
            return;
        }
        routine = cancelRoutine_;
        // Cleared before the call, so that a Complete made inside the routine is not reported as
        // completing a request still marked cancelable.
        cancelable_ = false;
    }
    if (routine == nullptr) {
        return;
    }
    if (queue != nullptr) {
        Queue* q = queue;
        // When the queue asks for deferral, the routine runs later as a work item. The extra
        // reference covers that gap, because the hook drops its own as soon as this method
        // returns.
        if (q->MustDefer()) {
            Reference();
            PostWork([this, q, routine] {
                q->CallDriver(this, [&] { routine(wdf()); });
                Dereference();
            });
        } else {
            q->CallDriver(this, [&] { routine(wdf()); });
        }
    } else {
        // Without a queue there is no CallDriver to go through, so the driver scope and the
        // sender's identity are set up here for the length of the call.
        DriverScope scope(device_->owner());
        io::IdentityScope identity(irp_->identity);
        routine(wdf());
    }
}

//
// Buffers of kernel-mode sends.
//
NTSTATUS BuffersFromDescriptors(io::Irp* irp, PWDF_MEMORY_DESCRIPTOR input, PWDF_MEMORY_DESCRIPTOR output) {
    // Reduces either kind of descriptor to a pointer and a length. A missing descriptor counts as
    // an empty buffer and succeeds.
    auto view = [](PWDF_MEMORY_DESCRIPTOR descriptor, void** buffer, size_t* length) -> NTSTATUS {
        *buffer = nullptr;
        *length = 0;
        if (descriptor == nullptr) {
            return STATUS_SUCCESS;
        }
        switch (descriptor->Type) {
            case WdfMemoryDescriptorTypeBuffer:
                *buffer = descriptor->u.BufferType.Buffer;
                *length = descriptor->u.BufferType.Length;
                // A null buffer is fine with length 0, but a length without a buffer is refused
                // before it can reach a copy.
                return *length > 0 && *buffer == nullptr ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
            case WdfMemoryDescriptorTypeHandle: {
                auto* memory = Object::From<Memory>(descriptor->u.HandleType.Memory, Type::Memory,
                                                    "WdfIoTargetSendIoctlSynchronously");
                size_t offset = 0;
                size_t size = memory->size();
                if (descriptor->u.HandleType.Offsets != nullptr) {
                    offset = descriptor->u.HandleType.Offsets->BufferOffset;
                    size = descriptor->u.HandleType.Offsets->BufferLength;
                    // The offset is tested first so the subtraction cannot wrap. For a 100-byte
                    // memory object, offset 60 with length 50 is refused, because only 40 bytes
                    // remain.
                    if (offset > memory->size() || size > memory->size() - offset) {
                        return STATUS_INVALID_PARAMETER;
                    }
                }
                *buffer = static_cast<char*>(memory->buffer()) + offset;
                *length = size;
                return STATUS_SUCCESS;
            }
            default:
                return STATUS_INVALID_PARAMETER;
        }
    };
    void* in = nullptr;
    size_t inLength = 0;
    void* out = nullptr;
    size_t outLength = 0;
    NTSTATUS status = view(input, &in, &inLength);
    if (NT_SUCCESS(status)) {
        status = view(output, &out, &outLength);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    irp->inputLength = inLength;
    irp->outputLength = outLength;
    switch (irp->method()) {
        case METHOD_BUFFERED:
            // Buffered transfers share one buffer for both directions, sized to the larger. With 8
            // bytes in and 32 out it holds 32 bytes: the input first, then 24 zeros, so the driver
            // does not see stale memory.
            irp->systemBuffer.assign(inLength > outLength ? inLength : outLength, 0);
            if (inLength > 0) {
                memcpy(irp->systemBuffer.data(), in, inLength);
            }
            break;
        case METHOD_IN_DIRECT:
        case METHOD_OUT_DIRECT:
            // The input goes to the system buffer, while the direct buffer starts as a copy of the
            // caller's second buffer. That lets METHOD_IN_DIRECT carry data down through it.
            irp->systemBuffer.assign(static_cast<uint8_t*>(in), static_cast<uint8_t*>(in) + inLength);
            irp->directOutput.assign(static_cast<uint8_t*>(out), static_cast<uint8_t*>(out) + outLength);
            break;
        default:
            // The caller's own pointers are handed over without a copy, so that memory must stay
            // valid until the IRP completes.
            irp->neitherInput = in;
            irp->neitherOutput = out;
            break;
    }
    return STATUS_SUCCESS;
}

// Returns the result to the caller's memory. It repeats none of the range checks on offsets and
// lengths, so it may be called only with a descriptor that BuffersFromDescriptors has accepted.
void CopyBackToDescriptor(io::Irp* irp, PWDF_MEMORY_DESCRIPTOR output) {
    if (output == nullptr) {
        return;
    }
    void* out = nullptr;
    size_t outLength = 0;
    if (output->Type == WdfMemoryDescriptorTypeBuffer) {
        out = output->u.BufferType.Buffer;
        outLength = output->u.BufferType.Length;
    } else if (output->Type == WdfMemoryDescriptorTypeHandle) {
        auto* memory = static_cast<Memory*>(Object::FromHandle(output->u.HandleType.Memory, "framework"));
        size_t offset =
            output->u.HandleType.Offsets != nullptr ? output->u.HandleType.Offsets->BufferOffset : 0;
        out = static_cast<char*>(memory->buffer()) + offset;
        outLength = output->u.HandleType.Offsets != nullptr ? output->u.HandleType.Offsets->BufferLength
                                                            : memory->size();
    }
    if (out == nullptr) {
        return;
    }
    switch (irp->method()) {
        case METHOD_BUFFERED: {
            // The copy is the smallest of Information, the caller's length and the system buffer.
            // If the driver reports 12 bytes for a 32-byte buffer, 12 are copied and the other 20
            // keep their old contents.
            size_t copy = irp->information < outLength ? irp->information : outLength;
            if (copy > irp->systemBuffer.size()) {
                copy = irp->systemBuffer.size();
            }
            memcpy(out, irp->systemBuffer.data(), copy);
            break;
        }
        case METHOD_IN_DIRECT:
        case METHOD_OUT_DIRECT:
            // The whole buffer goes back regardless of Information, as a direct transfer works on
            // the caller's own memory. Bytes the driver left alone were loaded from that same
            // memory and return unchanged.
            memcpy(out, irp->directOutput.data(),
                   outLength < irp->directOutput.size() ? outLength : irp->directOutput.size());
            break;
        default:
            // Nothing to copy: the driver was given the caller's pointer and wrote there directly.
            break;
    }
}

// Sends a new kernel-mode IRP to the target's device and blocks until it has completed, even after
// a timeout. Failures found before the send return with *bytes at 0.
NTSTATUS IoTarget::SendSynchronously(UCHAR major, ULONG code, PWDF_MEMORY_DESCRIPTOR input,
                                     PWDF_MEMORY_DESCRIPTOR output, PWDF_REQUEST_SEND_OPTIONS options,
                                     PULONG_PTR bytes) {
    if (bytes != nullptr) {
        *bytes = 0;
    }
    if (closed() || target_ == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto irp = std::make_shared<io::Irp>();
    irp->major = major;
    irp->ioctl = code;
    irp->requestorMode = KernelMode;
    irp->identity = io::Identity::Kernel;
    NTSTATUS status = BuffersFromDescriptors(irp.get(), input, output);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    int64_t deadline = 0;
    if (options != nullptr && (options->Flags & WDF_REQUEST_SEND_OPTION_TIMEOUT) && options->Timeout != 0) {
        // A negative Timeout is relative and is subtracted to move forward: -10000000 is one
        // second in 100 ns units. A positive one is an absolute system time, converted to this
        // clock by adding its distance from the current system time.
        deadline = options->Timeout < 0 ? plat::clock::Now() - options->Timeout
                                        : plat::clock::Now() + (options->Timeout - plat::clock::SystemTime());
        // An absolute time already past would give a deadline behind the clock, or even 0, the
        // value used for no timeout. With Now 200, system time 1500 and Timeout 1000 the sum is
        // -300, which becomes 201.
        if (deadline <= plat::clock::Now()) {
            deadline = plat::clock::Now() + 1;
        }
    }
    io::CallDriver(target_, irp);
    if (!irp->WaitCompleted(deadline)) {
        // The IRP is cancelled and then waited for again with no deadline, because the lower
        // driver may still be using the buffers until it completes.
        irp->Cancel();
        irp->WaitCompleted(0);
        // Only a cancelled result turns into a timeout. If the lower driver finished with its own
        // status while the cancel was under way, that status stands.
        if (irp->status == STATUS_CANCELLED) {
            irp->status = STATUS_IO_TIMEOUT;
        }
    }
    CopyBackToDescriptor(irp.get(), output);
    if (bytes != nullptr) {
        *bytes = irp->information;
    }
    return irp->status;
}

}  // namespace fx

using fx::Object;
using fx::Request;

namespace {

// The entry points below name their handle parameter Request, which hides the class name inside
// them. Looking the object up here avoids qualifying the class at each call.
Request* RequestOf(WDFREQUEST request, const char* call) {
    return Request::FromHandle(request, call);
}

// Picks the IRP buffer that serves the wanted direction, for device controls, reads and writes. On
// failure the caller's pointer and length are left at null and 0.
NTSTATUS RetrieveBuffer(Request* request, bool output, size_t minimum, PVOID* buffer, size_t* length) {
    *buffer = nullptr;
    if (length != nullptr) {
        *length = 0;
    }
    io::Irp& irp = *request->irp();
    uint8_t* data = nullptr;
    size_t size = 0;
    switch (irp.major) {
        case IRP_MJ_DEVICE_CONTROL:
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            switch (irp.method()) {
                case METHOD_BUFFERED:
                    // Input and output are the same memory here, with only the reported size
                    // differing. A driver that writes output before it has finished reading its
                    // input overwrites that input.
                    data = irp.systemBuffer.data();
                    size = output ? irp.outputLength : irp.inputLength;
                    break;
                case METHOD_IN_DIRECT:
                case METHOD_OUT_DIRECT:
                    if (output) {
                        data = irp.directOutput.data();
                        size = irp.outputLength;
                    } else {
                        data = irp.systemBuffer.data();
                        size = irp.inputLength;
                    }
                    break;
                default:
                    // METHOD_NEITHER has only raw sender pointers and no buffer held by the IRP,
                    // so there is nothing to return.
                    return STATUS_INVALID_DEVICE_REQUEST;
            }
            break;
        case IRP_MJ_READ:
            // A read has only an output side, and a write below has only an input side; asking for
            // the other direction is an error, not an empty buffer.
            if (!output) {
                return STATUS_INVALID_DEVICE_REQUEST;
            }
            data = irp.directOutput.data();
            size = irp.outputLength;
            break;
        case IRP_MJ_WRITE:
            if (output) {
                return STATUS_INVALID_DEVICE_REQUEST;
            }
            data = irp.systemBuffer.data();
            size = irp.inputLength;
            break;
        default:
            return STATUS_INVALID_DEVICE_REQUEST;
    }
    // An empty buffer fails even when the minimum is 0, so success means at least one usable byte.
    // On success the full size is reported, not the minimum: asking for 4 bytes of a 16-byte
    // buffer reports 16.
    if (size == 0 || data == nullptr || size < minimum) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    *buffer = data;
    if (length != nullptr) {
        *length = size;
    }
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" {

VOID NTAPI WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfRequestComplete");
    fx::Request* request = RequestOf(Request, "WdfRequestComplete");
    // Uses the Information stored on the request, either by WdfRequestSetInformation or by the
    // completion of an earlier send.
    request->Complete(Status, request->information, "WdfRequestComplete");
}

VOID NTAPI WdfRequestCompleteWithInformation(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfRequestCompleteWithInformation");
    RequestOf(Request, "WdfRequestCompleteWithInformation")
        ->Complete(Status, Information, "WdfRequestCompleteWithInformation");
}

VOID NTAPI WdfRequestSetInformation(WDFREQUEST Request, ULONG_PTR Information) {
    RequestOf(Request, "WdfRequestSetInformation")->information = Information;
}

ULONG_PTR NTAPI WdfRequestGetInformation(WDFREQUEST Request) {
    return RequestOf(Request, "WdfRequestGetInformation")->information;
}

// The status is whatever was stored last: the result of a completed send, or the reason
// WdfRequestSend returned FALSE.
NTSTATUS NTAPI WdfRequestGetStatus(WDFREQUEST Request) {
    return RequestOf(Request, "WdfRequestGetStatus")->status;
}

NTSTATUS NTAPI WdfRequestRetrieveInputBuffer(WDFREQUEST Request, size_t MinimumRequiredLength, PVOID* Buffer,
                                             size_t* Length) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfRequestRetrieveInputBuffer");
    if (Buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return RetrieveBuffer(RequestOf(Request, "WdfRequestRetrieveInputBuffer"), false, MinimumRequiredLength,
                          Buffer, Length);
}

NTSTATUS NTAPI WdfRequestRetrieveOutputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize, PVOID* Buffer,
                                              size_t* Length) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfRequestRetrieveOutputBuffer");
    if (Buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return RetrieveBuffer(RequestOf(Request, "WdfRequestRetrieveOutputBuffer"), true, MinimumRequiredSize,
                          Buffer, Length);
}

VOID NTAPI WdfRequestGetParameters(WDFREQUEST Request, PWDF_REQUEST_PARAMETERS Parameters) {
    fx::Request* request = RequestOf(Request, "WdfRequestGetParameters");
    const io::Irp& irp = *request->irp();
    WDF_REQUEST_PARAMETERS_INIT(Parameters);
    Parameters->Type = request->requestType();
    switch (irp.major) {
        case IRP_MJ_DEVICE_CONTROL:
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            // An IRP with explicit arguments uses the generic layout. The control code takes the
            // third argument's slot, so arguments[2] is not reported.
            if (irp.hasArguments) {
                Parameters->Parameters.Others.Arg1 = irp.arguments[0];
                Parameters->Parameters.Others.Arg2 = irp.arguments[1];
                Parameters->Parameters.Others.IoControlCode = irp.ioctl;
                Parameters->Parameters.Others.Arg4 = irp.arguments[3];
            } else {
                Parameters->Parameters.DeviceIoControl.OutputBufferLength = irp.outputLength;
                Parameters->Parameters.DeviceIoControl.InputBufferLength = irp.inputLength;
                Parameters->Parameters.DeviceIoControl.IoControlCode = irp.ioctl;
                Parameters->Parameters.DeviceIoControl.Type3InputBuffer = irp.neitherInput;
            }
            break;
        case IRP_MJ_READ:
            Parameters->Parameters.Read.Length = irp.outputLength;
            break;
        case IRP_MJ_WRITE:
            Parameters->Parameters.Write.Length = irp.inputLength;
            break;
        default:
            break;
    }
}

KPROCESSOR_MODE NTAPI WdfRequestGetRequestorMode(WDFREQUEST Request) {
    return RequestOf(Request, "WdfRequestGetRequestorMode")->irp()->requestorMode;
}

WDFQUEUE NTAPI WdfRequestGetIoQueue(WDFREQUEST Request) {
    fx::Request* request = RequestOf(Request, "WdfRequestGetIoQueue");
    // A request that was not delivered through a queue has none, and the caller gets null.
    return request->queue != nullptr ? request->queue->wdf() : nullptr;
}

WDFFILEOBJECT NTAPI WdfRequestGetFileObject(WDFREQUEST Request) {
    fx::Request* request = RequestOf(Request, "WdfRequestGetFileObject");
    io::File* file = request->file();
    return file != nullptr ? static_cast<WDFFILEOBJECT>(file->fxFile) : nullptr;
}

// With an already cancelled IRP, the driver's routine runs before this returns, or is posted as a
// work item if the queue defers it. The driver should therefore not assume it still owns the
// request after this call.
VOID NTAPI WdfRequestMarkCancelable(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL EvtRequestCancel) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfRequestMarkCancelable");
    (void)RequestOf(Request, "WdfRequestMarkCancelable")->MarkCancelable(EvtRequestCancel, false);
}

NTSTATUS NTAPI WdfRequestMarkCancelableEx(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL EvtRequestCancel) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfRequestMarkCancelableEx");
    return RequestOf(Request, "WdfRequestMarkCancelableEx")->MarkCancelable(EvtRequestCancel, true);
}

NTSTATUS NTAPI WdfRequestUnmarkCancelable(WDFREQUEST Request) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfRequestUnmarkCancelable");
    return RequestOf(Request, "WdfRequestUnmarkCancelable")->UnmarkCancelable();
}

// Reads the IRP directly, so a driver can poll for cancellation without having marked the request
// cancelable.
BOOLEAN NTAPI WdfRequestIsCanceled(WDFREQUEST Request) {
    return RequestOf(Request, "WdfRequestIsCanceled")->irp()->cancelled() ? TRUE : FALSE;
}

VOID NTAPI WdfRequestStopAcknowledge(WDFREQUEST Request, BOOLEAN Requeue) {
    fx::Request* request = RequestOf(Request, "WdfRequestStopAcknowledge");
    if (request->queue == nullptr) {
        fx::DriverError("WdfRequestStopAcknowledge for request %p outside a queue", request->handle());
        return;
    }
    request->queue->Acknowledge(request, Requeue != FALSE);
}

// Moves an owned request to another queue of the same device. On any failure the request stays
// where it was and the driver still has to finish it.
NTSTATUS NTAPI WdfRequestForwardToIoQueue(WDFREQUEST Request, WDFQUEUE DestinationQueue) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfRequestForwardToIoQueue");
    fx::Request* request = RequestOf(Request, "WdfRequestForwardToIoQueue");
    fx::Queue* destination = fx::Queue::FromHandle(DestinationQueue, "WdfRequestForwardToIoQueue");
    if (destination->device() != request->device() || request->state != fx::Request::State::Owned) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (request->queue == destination) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    WDF_IO_QUEUE_STATE state = destination->State(nullptr, nullptr);
    if (!(state & WdfIoQueueAcceptRequests)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (request->queue != nullptr) {
        // Between Done and Enqueue the request belongs to neither queue, so this reference keeps
        // it alive until the destination has taken it.
        request->Reference();
        request->queue->Done(request);
        destination->Enqueue(request);
        request->Dereference();
    } else {
        destination->Enqueue(request);
    }
    return STATUS_SUCCESS;
}

// Hands the IRP of a child device's request to a queue of the parent device. After success the
// child's handle is finished and must not be used; after failure the child's driver still owns the
// request.
NTSTATUS NTAPI WdfRequestForwardToParentDeviceIoQueue(WDFREQUEST Request, WDFQUEUE ParentDeviceQueue,
                                                      PWDF_REQUEST_FORWARD_OPTIONS ForwardOptions) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfRequestForwardToParentDeviceIoQueue");
    fx::Request* request = RequestOf(Request, "WdfRequestForwardToParentDeviceIoQueue");
    fx::Queue* destination =
        fx::Queue::FromHandle(ParentDeviceQueue, "WdfRequestForwardToParentDeviceIoQueue");
    if (ForwardOptions == nullptr || ForwardOptions->Size != sizeof(WDF_REQUEST_FORWARD_OPTIONS)) {
        return STATUS_INVALID_PARAMETER;
    }
    fx::Device* child = request->device();
    // The child must be a PDO device set up to allow forwarding, and the queue must belong to its
    // direct parent, not to a device further up.
    if (!child->isPdoDevice() || !child->allowsForwarding() ||
        destination->device() != child->parentDevice()) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (request->state != fx::Request::State::Owned) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!(destination->State(nullptr, nullptr) & WdfIoQueueAcceptRequests)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // The IRP moves to the parent as a request of the parent's device; the child's request is done.
    fx::Device* parent = destination->device();
    // The new request shares the IRP and is initialised with the parent's request attributes, so
    // it gets the setup the parent's driver expects of its own requests.
    auto* forwarded = new fx::Request(parent, request->irp());
    const auto& attributes = parent->requestAttributes();
    NTSTATUS status = forwarded->Init(parent, attributes ? &*attributes : nullptr);
    if (!NT_SUCCESS(status)) {
        forwarded->Delete();
        return status;
    }
    // The child's request is released only once the new one is ready. Releasing it earlier would
    // leave the IRP without a request if Init failed.
    request->Release();
    destination->Enqueue(forwarded);
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI WdfRequestRequeue(WDFREQUEST Request) {
    fx::Request* request = RequestOf(Request, "WdfRequestRequeue");
    if (request->queue == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return request->queue->Requeue(request);
}

// Only records that the driver has chosen the format; the IRP's parameters are left as they are.
// WdfRequestSend checks this flag.
VOID NTAPI WdfRequestFormatRequestUsingCurrentType(WDFREQUEST Request) {
    RequestOf(Request, "WdfRequestFormatRequestUsingCurrentType")->formatted = true;
}

// The routine decides who finishes a sent request: with one, the request returns to the driver;
// with null, the framework completes it. A routine also rules out send-and-forget.
VOID NTAPI WdfRequestSetCompletionRoutine(WDFREQUEST Request,
                                          PFN_WDF_REQUEST_COMPLETION_ROUTINE CompletionRoutine,
                                          WDFCONTEXT CompletionContext) {
    fx::Request* request = RequestOf(Request, "WdfRequestSetCompletionRoutine");
    request->completionRoutine = CompletionRoutine;
    request->completionContext = CompletionContext;
}

VOID NTAPI WdfRequestGetCompletionParams(WDFREQUEST Request, PWDF_REQUEST_COMPLETION_PARAMS Params) {
    *Params = RequestOf(Request, "WdfRequestGetCompletionParams")->completionParams;
}

// FALSE means the request was not sent: the reason is in its status and the driver still owns it.
// TRUE means only that it was passed down; the outcome comes through the completion routine or,
// for a synchronous send with a routine, can be read from the request afterwards.
BOOLEAN NTAPI WdfRequestSend(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_SEND_OPTIONS Options) {
    km::RequireIrqlAtMost(DISPATCH_LEVEL, "WdfRequestSend");
    fx::Request* request = RequestOf(Request, "WdfRequestSend");
    fx::IoTarget* target = fx::IoTarget::FromHandle(Target, "WdfRequestSend");
    ULONG flags = 0;
    if (Options != nullptr) {
        if (Options->Size != sizeof(WDF_REQUEST_SEND_OPTIONS)) {
            request->status = STATUS_INFO_LENGTH_MISMATCH;
            return FALSE;
        }
        flags = Options->Flags;
    }
    if (request->state != fx::Request::State::Owned) {
        request->status = STATUS_INVALID_DEVICE_REQUEST;
        return FALSE;
    }
    if (target->closed() || target->target() == nullptr) {
        request->status = STATUS_INVALID_DEVICE_STATE;
        return FALSE;
    }
    // Send-and-forget passes the sender's parameters on as they are; any other send needs a format.
    if (!request->formatted && !(flags & WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET)) {
        fx::DriverError("WdfRequestSend of request %p that was not formatted", request->handle());
    }
    // The IRP pointer is copied first because Release below deletes the request that holds it.
    io::IrpPtr irp = request->irp();
    if (flags & WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET) {
        // Send-and-forget allows no other flag and no completion routine, since the request is
        // gone before the lower driver answers and nothing could be reported back.
        if ((flags & ~WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET) != 0 ||
            request->completionRoutine != nullptr) {
            request->status = STATUS_INVALID_PARAMETER;
            return FALSE;
        }
        // The request is ended before the IRP goes down; the lower driver then answers the
        // original sender directly.
        request->Release();
        io::CallDriver(target->target(), irp);
        return TRUE;
    }
    // With a completion: the request comes back to the driver (its completion routine) or, without one,
    // the framework completes it with the lower driver's result.
    request->state = fx::Request::State::Sent;
    request->sentTo = target;
    // Held until the completion below has finished with the request, because completing it, there
    // or in the driver's routine, also deletes it.
    request->Reference();
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    // Shared ownership is needed because an asynchronous send returns from this function before
    // the completion signals.
    auto done = std::make_shared<Done>();
    // Pushed before CallDriver, since a lower driver may complete the IRP inside that call. It
    // stores the results on the request, returns ownership, lets the driver or the framework
    // finish, and signals last.
    irp->PushCompletion([request, target, done](io::Irp& completed) {
        request->status = completed.status;
        request->information = completed.information;
        WDF_REQUEST_COMPLETION_PARAMS_INIT(&request->completionParams);
        request->completionParams.Type = request->requestType();
        request->completionParams.IoStatus.Status = completed.status;
        request->completionParams.IoStatus.Information = completed.information;
        request->completionParams.Parameters.Ioctl.IoControlCode = completed.ioctl;
        request->completionParams.Parameters.Ioctl.InputBufferLength = completed.inputLength;
        request->completionParams.Parameters.Ioctl.OutputBufferLength = completed.outputLength;
        // Ownership returns before the routine is called, so the routine may send, forward or mark
        // the request again, all of which require the Owned state.
        request->state = fx::Request::State::Owned;
        PFN_WDF_REQUEST_COMPLETION_ROUTINE routine = request->completionRoutine;
        if (routine != nullptr) {
            fx::DriverScope scope(request->device()->owner());
            io::IdentityScope identity(completed.identity);
            routine(request->wdf(), target->wdf(), &request->completionParams, request->completionContext);
        } else {
            // No routine was set, so the lower driver's status and Information go straight on to
            // the original sender.
            request->Complete(completed.status, completed.information, "framework");
        }
        request->Dereference();
        {
            // Signalled after the routine has returned, so a synchronous sender does not resume
            // while the routine is still running. The request is not touched past this point, as
            // the reference is already gone.
            std::lock_guard<std::mutex> lock(done->mutex);
            done->done = true;
            done->cv.notify_all();
        }
        return false;
    });
    io::CallDriver(target->target(), irp);
    if (flags & WDF_REQUEST_SEND_OPTION_SYNCHRONOUS) {
        int64_t deadline = 0;
        // Options can be read here without a null check: the flags are nonzero only if they came
        // from it. A relative Timeout of -5000 gives a deadline 5000 units after now.
        if ((flags & WDF_REQUEST_SEND_OPTION_TIMEOUT) && Options->Timeout < 0) {
            deadline = plat::clock::Now() - Options->Timeout;
        }
        std::unique_lock<std::mutex> lock(done->mutex);
        if (deadline != 0 && !plat::clock::WaitUntil(done->cv, lock, deadline, [&] { return done->done; })) {
            // The lock is let go around Cancel because the completion may run inside that call, on
            // this thread, and takes the same mutex.
            lock.unlock();
            irp->Cancel();
            lock.lock();
        }
        // Waits without limit, both when no timeout was given and after a cancel, so a synchronous
        // send does not return while the lower driver still has the IRP.
        done->cv.wait(lock, [&] { return done->done; });
    }
    return TRUE;
}

NTSTATUS NTAPI WdfIoTargetSendIoctlSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                                 PWDF_MEMORY_DESCRIPTOR InputBuffer,
                                                 PWDF_MEMORY_DESCRIPTOR OutputBuffer,
                                                 PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                                 PULONG_PTR BytesReturned) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "WdfIoTargetSendIoctlSynchronously");
    fx::IoTarget* target = fx::IoTarget::FromHandle(IoTarget, "WdfIoTargetSendIoctlSynchronously");
    // A request object passed here is only reported. It is neither sent nor changed, so the driver
    // still has to complete it, and the result comes back through the return value and
    // BytesReturned.
    if (Request != nullptr) {
        fx::DriverError("WdfIoTargetSendIoctlSynchronously with a request object: sent as a new request");
    }
    return target->SendSynchronously(IRP_MJ_DEVICE_CONTROL, IoctlCode, InputBuffer, OutputBuffer,
                                     RequestOptions, BytesReturned);
}

NTSTATUS NTAPI WdfIoTargetSendInternalIoctlSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request,
                                                         ULONG IoctlCode, PWDF_MEMORY_DESCRIPTOR InputBuffer,
                                                         PWDF_MEMORY_DESCRIPTOR OutputBuffer,
                                                         PWDF_REQUEST_SEND_OPTIONS RequestOptions,
                                                         PULONG_PTR BytesReturned) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "WdfIoTargetSendInternalIoctlSynchronously");
    fx::IoTarget* target = fx::IoTarget::FromHandle(IoTarget, "WdfIoTargetSendInternalIoctlSynchronously");
    if (Request != nullptr) {
        fx::DriverError(
            "WdfIoTargetSendInternalIoctlSynchronously with a request object: sent as a new request");
    }
    // Differs from the plain IOCTL call only in the major function, which is how the lower driver
    // tells kernel-internal requests apart.
    return target->SendSynchronously(IRP_MJ_INTERNAL_DEVICE_CONTROL, IoctlCode, InputBuffer, OutputBuffer,
                                     RequestOptions, BytesReturned);
}

// Gives the device that owns the target object, not the lower device its sends go to.
WDFDEVICE NTAPI WdfIoTargetGetDevice(WDFIOTARGET IoTarget) {
    return fx::IoTarget::FromHandle(IoTarget, "WdfIoTargetGetDevice")->owner()->wdf();
}

}  // extern "C"
