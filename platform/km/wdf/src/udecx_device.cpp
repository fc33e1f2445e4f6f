// Emulated USB devices of the class extension: plugging into a port, the standard requests answered
// from the registered descriptors and the device state, URBs forwarded to the driver's endpoint
// queues as internal device-control requests, endpoint resets, link power and function wake.
//
// Submit, SetLinkState and SignalFunctionWake run at PASSIVE_LEVEL on the caller's thread; URB
// completions come on the driver's thread (up to DISPATCH_LEVEL).
#include <km/irql.h>
#include <plat/trace.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "udecx_internal.h"

namespace udecx {

namespace {

// Raised in NewRequest, lowered in Finished or when the request cannot be set up. URBs answered
// directly by HandleStandard are not counted.
std::atomic<int64_t> g_urbsInFlight{0};

// Bits 5 and 6 hold the type. For 0x21 this gives 1, a class request, while Recipient gives 1, an
// interface, and DeviceToHost gives false.
uint8_t RequestType(const km::usb::SetupPacket& setup) {
    return (setup.bmRequestType >> 5) & 3;
}
uint8_t Recipient(const km::usb::SetupPacket& setup) {
    return setup.bmRequestType & 0x1F;
}
bool DeviceToHost(const km::usb::SetupPacket& setup) {
    return (setup.bmRequestType & 0x80) != 0;
}

// Marks a URB that Submit turns down with a failure status. The completion is not called, unlike
// in Complete, so the caller learns the outcome from the return value alone.
void Refuse(const km::usb::UrbPtr& urb, NTSTATUS status, USBD_STATUS usbd) {
    urb->status = status;
    urb->usbdStatus = usbd;
    urb->actualLength = 0;
}

}  // namespace

int64_t UrbsInFlight() {
    return g_urbsInFlight.load(std::memory_order_relaxed);
}

// Several failures share one USB code, so the mapping does not always survive a round trip:
// STATUS_DEVICE_NOT_CONNECTED becomes USBD_STATUS_DEVICE_GONE, which NtStatusOf turns into
// STATUS_NO_SUCH_DEVICE.
USBD_STATUS UsbdStatusOf(NTSTATUS status) {
    if (NT_SUCCESS(status)) {
        return USBD_STATUS_SUCCESS;
    }
    switch (status) {
        case STATUS_CANCELLED:
            return USBD_STATUS_CANCELED;
        case STATUS_INSUFFICIENT_RESOURCES:
            return USBD_STATUS_INSUFFICIENT_RESOURCES;
        case STATUS_INVALID_PARAMETER:
            return USBD_STATUS_INVALID_PARAMETER;
        case STATUS_NOT_SUPPORTED:
            return USBD_STATUS_NOT_SUPPORTED;
        case STATUS_BUFFER_TOO_SMALL:
            return USBD_STATUS_BUFFER_TOO_SMALL;
        case STATUS_NO_SUCH_DEVICE:
        case STATUS_DEVICE_NOT_CONNECTED:
            return USBD_STATUS_DEVICE_GONE;
        case STATUS_IO_TIMEOUT:
            return USBD_STATUS_TIMEOUT;
        case STATUS_DEVICE_BUSY:
            return USBD_STATUS_ERROR_BUSY;
        default:
            // Any other failure of a transfer is what the host sees as a stall handshake.
            return USBD_STATUS_STALL_PID;
    }
}

// The reverse of UsbdStatusOf. A stall has no case of its own and becomes STATUS_UNSUCCESSFUL,
// which UsbdStatusOf maps back to a stall.
NTSTATUS NtStatusOf(USBD_STATUS status) {
    if (USBD_SUCCESS(status)) {
        return STATUS_SUCCESS;
    }
    switch (status) {
        case USBD_STATUS_CANCELED:
            return STATUS_CANCELLED;
        case USBD_STATUS_INSUFFICIENT_RESOURCES:
            return STATUS_INSUFFICIENT_RESOURCES;
        case USBD_STATUS_INVALID_PARAMETER:
        case USBD_STATUS_INVALID_PIPE_HANDLE:
            return STATUS_INVALID_PARAMETER;
        case USBD_STATUS_NOT_SUPPORTED:
            return STATUS_NOT_SUPPORTED;
        case USBD_STATUS_BUFFER_TOO_SMALL:
            return STATUS_BUFFER_TOO_SMALL;
        case USBD_STATUS_DEVICE_GONE:
            return STATUS_NO_SUCH_DEVICE;
        case USBD_STATUS_TIMEOUT:
            return STATUS_IO_TIMEOUT;
        case USBD_STATUS_ERROR_BUSY:
            return STATUS_DEVICE_BUSY;
        default:
            return STATUS_UNSUCCESSFUL;
    }
}

// Gets back the UrbContext that NewRequest stored in arguments[1]. The major code, ioctl and
// argument are tested before the pointer is followed to read magic. The code after each Violation
// uses the value just rejected, so it relies on that call not returning. object may be null when
// only the context is wanted.
UrbContext* UrbOf(WDFREQUEST request, fx::Request** object, const char* call) {
    fx::Request* r = fx::Request::FromHandle(request, call);
    const io::IrpPtr& irp = r->irp();
    if (irp->major != IRP_MJ_INTERNAL_DEVICE_CONTROL || irp->ioctl != IOCTL_INTERNAL_USB_SUBMIT_URB ||
        !irp->hasArguments || irp->arguments[1] == nullptr) {
        fx::Violation(call, "request %p carries no URB", static_cast<void*>(request));
    }
    auto* context = static_cast<UrbContext*>(irp->arguments[1]);
    if (context->magic != UrbContext::kMagic) {
        fx::Violation(call, "request %p carries no URB", static_cast<void*>(request));
    }
    if (object != nullptr) {
        *object = r;
    }
    return context;
}

//
// Framework objects.
//
void EndpointObject::Dispose() {
    // The map holds plain pointers, so the entry has to go before the endpoint's memory does.
    device_->RemoveEndpoint(this);
}

// Ends the device for good: URBs are cancelled and the port is freed. The DeviceState itself can
// live longer, because each URB context holds a shared pointer to it.
void UsbDeviceObject::Dispose() {
    (void)state_->Detach(true);
}

//
// Device state.
//
DeviceState::DeviceState(const std::shared_ptr<Controller>& controller, const UDECXUSBDEVICE_INIT& init)
    : controller_(controller),
      controllerDevice_(controller->device()),
      callbacks_(init.callbacks),
      speed_(init.speed),
      descriptors_(init.descriptors) {}

// Registers the caller as a running operation, which Detach waits for. Each true result needs
// exactly one Leave, or Detach never returns; after false there must be none.
bool DeviceState::Enter() {
    std::lock_guard<std::mutex> lock(mutex_);
    // closing_ turns newcomers away while Detach waits. Without it a steady stream of submits
    // could keep the count above zero indefinitely.
    if (plug_ != Plug::Attached || closing_) {
        return false;
    }
    operations_++;
    return true;
}

void DeviceState::Leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--operations_ == 0) {
        cv_.notify_all();
    }
}

// Endpoints can be added only before PlugIn, so the set the host sees does not grow while the
// device is plugged. The key is the full address with its direction bit, so 0x01 and 0x81 are two
// endpoints.
NTSTATUS DeviceState::AddEndpoint(EndpointObject* endpoint) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (plug_ != Plug::Unplugged) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (endpoints_.count(endpoint->address()) != 0) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    endpoints_[endpoint->address()] = endpoint;
    return STATUS_SUCCESS;
}

void DeviceState::RemoveEndpoint(EndpointObject* endpoint) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = endpoints_.find(endpoint->address());
    // The pointer is compared as well as the address. An endpoint that AddEndpoint refused as a
    // duplicate must not remove the one registered under that address when it is disposed.
    if (it != endpoints_.end() && it->second == endpoint) {
        endpoints_.erase(it);
    }
}

// Written under mutex_ because Submit reads the pointer and takes its reference under the same
// lock.
void DeviceState::SetEndpointQueue(EndpointObject* endpoint, fx::Queue* queue) {
    std::lock_guard<std::mutex> lock(mutex_);
    endpoint->queue = queue;
}

NTSTATUS DeviceState::PlugIn(unsigned port) {
    // The device refers to its controller weakly, so plugging into a controller that no longer
    // exists fails here.
    std::shared_ptr<Controller> controller = controller_.lock();
    if (controller == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    {
        // The lock spans both TakePort and the change to Pending. Started may find the device in
        // its slot right after TakePort, but its Attach has to wait for this lock and then sees
        // Pending. A refused port leaves the device Unplugged, so another can be tried.
        std::lock_guard<std::mutex> lock(mutex_);
        if (plug_ != Plug::Unplugged) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        NTSTATUS status = controller->TakePort(shared_from_this(), port);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        port_ = port;
        plug_ = Plug::Pending;
    }
    // Runs after the lock is released, since Attach takes it again. Success is returned whether or
    // not the controller runs; if not, the device waits as Pending.
    controller->AttachIfRunning(shared_from_this());
    return STATUS_SUCCESS;
}

DeviceState::Plug DeviceState::plug() {
    std::lock_guard<std::mutex> lock(mutex_);
    return plug_;
}

unsigned DeviceState::port() {
    std::lock_guard<std::mutex> lock(mutex_);
    return port_;
}

km::usb::LinkState DeviceState::link() {
    std::lock_guard<std::mutex> lock(mutex_);
    return link_;
}

// Counts this device's forwarded URBs only; the free function of the same name counts those of all
// devices.
size_t DeviceState::UrbsInFlight() {
    std::lock_guard<std::mutex> lock(mutex_);
    return inFlight_.size();
}

// The caller must hold mutex_. Running it on each attach ensures that no address, configuration or
// wake setting from an earlier connection carries over.
void DeviceState::ResetUsbState() {
    address_ = 0;
    configuration_ = 0;
    alternates_.clear();
    remoteWake_ = false;
    u1_ = false;
    u2_ = false;
    sel_ = {};
    isochDelay_ = 0;
    link_ = km::usb::LinkState::U0;
}

// Only the call that turns Pending into Attached returns true, and that caller must then notify
// the host. Started and AttachIfRunning can race for the same device without announcing it twice.
bool DeviceState::Attach() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (plug_ != Plug::Pending) {
        return false;
    }
    ResetUsbState();
    // A previous Detach(false) left this set, and Enter would refuse every operation until it is
    // cleared.
    closing_ = false;
    plug_ = Plug::Attached;
    return true;
}

// With forGood the device ends as Gone and gives up its port; otherwise it returns to Pending and
// can be attached again. It must not be called from inside an operation on the same device, such
// as a link power callback, because it would wait for that operation to end.
bool DeviceState::Detach(bool forGood) {
    bool wasAttached = false;
    bool releasePort = false;
    unsigned port = 0;
    std::vector<io::IrpPtr> cancel;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (plug_ == Plug::Attached) {
            wasAttached = true;
            closing_ = true;
            // The wait gives up mutex_, so operations under way can finish and call Leave.
            cv_.wait(lock, [this] { return operations_ == 0; });
        }
        port = port_;
        if (forGood) {
            // An Unplugged device never took a port and a Gone one has already given it back, so a
            // second Detach(true) releases nothing.
            releasePort = plug_ != Plug::Unplugged && plug_ != Plug::Gone;
            plug_ = Plug::Gone;
        } else if (plug_ == Plug::Attached) {
            plug_ = Plug::Pending;
        }
        // New requests are created only inside an operation, and those have ended for a device
        // that was attached, so this copy misses none. The cancels run after the lock is released
        // because a completion reaches Finished, which takes mutex_.
        for (auto& entry : inFlight_) {
            cancel.push_back(entry.second);
        }
    }
    // Queued URBs complete with STATUS_CANCELLED now; those the driver holds go to its cancel routine.
    for (const io::IrpPtr& irp : cancel) {
        irp->Cancel();
    }
    std::shared_ptr<Controller> controller = controller_.lock();
    if (controller != nullptr) {
        // The host hears of a disconnect only if the device was attached. mutex_ is free by now,
        // which matters because SetListener holds listenerMutex_ while it reads the device's
        // state.
        if (wasAttached) {
            controller->NotifyDisconnected(port);
        }
        if (releasePort) {
            controller->ReleasePort(this);
        }
    }
    return wasAttached;
}

//
// URBs.
//
void DeviceState::Complete(const km::usb::UrbPtr& urb, const km::usb::UrbCompletion& done, NTSTATUS status,
                           uint32_t actual) {
    // Ends a URB that has no request in flight. done runs on the calling thread, often before
    // Submit has returned, and may submit again, so callers must not hold mutex_.
    urb->status = status;
    urb->usbdStatus = UsbdStatusOf(status);
    // The length is held to the buffer size, so 18 bytes reported for an 8-byte buffer become 8. A
    // failed transfer reports 0.
    urb->actualLength =
        NT_SUCCESS(status) ? std::min<uint32_t>(actual, static_cast<uint32_t>(urb->buffer.size())) : 0;
    done(urb);
}

// Checks the URB, lets HandleStandard answer it if it can, and otherwise forwards it to the
// endpoint's queue. The Operation lasts until return, so Detach cannot slip in between the checks
// and the request's entry in inFlight_.
NTSTATUS DeviceState::Submit(const km::usb::UrbPtr& urb, km::usb::UrbCompletion done) {
    Operation operation(this);
    if (!operation.entered()) {
        Refuse(urb, STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE);
        return STATUS_NO_SUCH_DEVICE;
    }
    fx::Queue* queue = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A suspended link carries no transfers; the host must bring it back to U0 with
        // SetLinkState first.
        if (link_ == km::usb::LinkState::U3) {
            Refuse(urb, STATUS_DEVICE_NOT_READY, USBD_STATUS_ERROR_BUSY);
            return STATUS_DEVICE_NOT_READY;
        }
        if (urb->type == km::usb::TransferType::Control) {
            // The mask drops the direction bit, so both 0x00 and 0x80 name the default control
            // endpoint.
            if ((urb->endpoint & 0x7F) != 0) {
                Refuse(urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE);
                return STATUS_INVALID_PARAMETER;
            }
            // The sizes must match exactly, which lets the standard request handlers use wLength
            // and the buffer size interchangeably.
            if (urb->buffer.size() != urb->setup.wLength) {
                Refuse(urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
                return STATUS_INVALID_PARAMETER;
            }
        } else {
            // The lookup needs the exact address: if only 0x81 is registered, 0x01 is refused.
            // Endpoint 0 takes control transfers only.
            auto it = endpoints_.find(urb->endpoint);
            if ((urb->endpoint & 0x7F) == 0 || it == endpoints_.end()) {
                Refuse(urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE);
                return STATUS_INVALID_PARAMETER;
            }
        }
    }
    // Set before anyone else sees the URB. The completion handler in NewRequest takes a status
    // still at STATUS_PENDING as a sign that the driver recorded no result.
    urb->status = STATUS_PENDING;
    urb->usbdStatus = USBD_STATUS_PENDING;
    urb->actualLength = 0;
    if (urb->type == km::usb::TransferType::Control && HandleStandard(urb, done)) {
        return STATUS_PENDING;
    }
    {
        // The endpoint is looked up afresh because the lock was free while HandleStandard ran and
        // the endpoint may have gone since. Control transfers use the entry for address 0.
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = endpoints_.find(urb->type == km::usb::TransferType::Control ? 0 : urb->endpoint);
        if (it != endpoints_.end() && it->second->queue != nullptr) {
            queue = it->second->queue;
            // Taken under the lock, so the queue stays alive until Forward is done with it, even
            // if the endpoint is disposed meanwhile.
            queue->Reference();
        }
    }
    if (queue == nullptr) {
        // An endpoint nobody serves: the host sees the transfer stall.
        plat::trace::Emitf("udecx", 3, 0, "URB to endpoint 0x%02X of a device whose endpoint has no queue",
                           urb->endpoint);
        // STATUS_UNSUCCESSFUL has no case in UsbdStatusOf and so becomes a stall. The return value
        // is still STATUS_PENDING, because the outcome has gone through done.
        Complete(urb, done, STATUS_UNSUCCESSFUL, 0);
        return STATUS_PENDING;
    }
    Forward(urb, std::move(done), queue);
    queue->Dereference();
    return STATUS_PENDING;
}

// Wraps a URB in an internal IRP and a framework request. Null means the setup failed and the
// bookkeeping was undone; done has not been called then, and the caller must complete the URB.
fx::Request* DeviceState::NewRequest(const std::shared_ptr<UrbContext>& context, fx::Device* device) {
    auto irp = std::make_shared<io::Irp>();
    irp->major = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    irp->ioctl = IOCTL_INTERNAL_USB_SUBMIT_URB;
    irp->requestorMode = KernelMode;
    irp->identity = io::Identity::Kernel;
    irp->hasArguments = true;
    // Both arguments are plain pointers. The onDone lambda below holds the shared context, and
    // through it the URB and the device, for as long as the IRP keeps the lambda.
    irp->arguments[0] = context->urb.get();
    irp->arguments[1] = context.get();
    irp->onDone = [context](io::Irp& done) {
        // A status other than STATUS_PENDING was set for the URB itself and is kept. Otherwise the
        // IRP's status decides: one cancelled in its queue gives STATUS_CANCELLED and
        // USBD_STATUS_CANCELED.
        if (context->urb->status == STATUS_PENDING) {
            // Completed without the URB calls (cancelled in its queue, or WdfRequestComplete).
            context->urb->status = done.status;
            context->urb->usbdStatus = UsbdStatusOf(done.status);
        }
        context->device->Finished(context.get());
    };
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Entered before the request is handed on, so Cancel and Detach can find it from the
        // start. The key is the URB's address, so a URB must not be submitted again until its
        // completion has been called.
        inFlight_[context->urb.get()] = irp;
    }
    g_urbsInFlight.fetch_add(1, std::memory_order_relaxed);
    auto* request = new fx::Request(device, irp);
    const auto& attributes = device->requestAttributes();
    NTSTATUS status = request->Init(device, attributes ? &*attributes : nullptr);
    if (!NT_SUCCESS(status)) {
        request->Delete();
        std::lock_guard<std::mutex> lock(mutex_);
        inFlight_.erase(context->urb.get());
        g_urbsInFlight.fetch_sub(1, std::memory_order_relaxed);
        return nullptr;
    }
    return request;
}

// The common end of each forwarded URB, reached from the IRP's onDone on whichever thread
// completed or cancelled it.
void DeviceState::Finished(UrbContext* context) {
    const km::usb::UrbPtr& urb = context->urb;
    // The length may come from the driver, so it is brought into range before the host sees it: 0
    // after a failure, at most the buffer size after a success.
    if (!NT_SUCCESS(urb->status)) {
        urb->actualLength = 0;
    } else if (urb->actualLength > urb->buffer.size()) {
        urb->actualLength = static_cast<uint32_t>(urb->buffer.size());
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Erased before done runs, so the host may submit the same URB again from its completion.
        // It also breaks the reference cycle from the map through the IRP and its context back to
        // this device.
        inFlight_.erase(urb.get());
    }
    g_urbsInFlight.fetch_sub(1, std::memory_order_relaxed);
    // The callback is moved out and the member cleared explicitly, since a moved-from
    // std::function is left in an unspecified state. It then runs with no lock held.
    km::usb::UrbCompletion done = std::move(context->done);
    context->done = nullptr;
    if (done) {
        done(urb);
    }
}

void DeviceState::Forward(const km::usb::UrbPtr& urb, km::usb::UrbCompletion done, fx::Queue* queue) {
    auto context = std::make_shared<UrbContext>();
    context->urb = urb;
    context->done = std::move(done);
    context->device = shared_from_this();
    fx::Request* request = NewRequest(context, controllerDevice_);
    if (request == nullptr) {
        // done was moved into the context above, so the callback has to be taken from there.
        Complete(urb, context->done, STATUS_INSUFFICIENT_RESOURCES, 0);
        return;
    }
    queue->Enqueue(request);
}

// A URB that is not in flight here is ignored, since the controller asks all of its devices and a
// completion may have come first. The copied pointer keeps the IRP alive, and the cancel runs
// unlocked because it can lead to Finished.
void DeviceState::Cancel(km::usb::Urb* urb) {
    io::IrpPtr irp;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = inFlight_.find(urb);
        if (it == inFlight_.end()) {
            return;
        }
        irp = it->second;
    }
    irp->Cancel();
}

// Serves the host's clear-halt request. The request goes straight to the driver's reset callback,
// not through the endpoint's queue, and the status the driver completes it with becomes the URB's
// result.
void DeviceState::ResetEndpoint(EndpointObject* endpoint, const km::usb::UrbPtr& urb,
                                km::usb::UrbCompletion done) {
    PFN_UDECX_USB_ENDPOINT_RESET reset = endpoint->callbacks().EvtUsbEndpointReset;
    // A driver without a reset callback has nothing to do, so the host gets an immediate success.
    if (reset == nullptr) {
        Complete(urb, done, STATUS_SUCCESS, 0);
        return;
    }
    auto context = std::make_shared<UrbContext>();
    context->urb = urb;
    context->done = std::move(done);
    context->device = shared_from_this();
    fx::Request* request = NewRequest(context, controllerDevice_);
    if (request == nullptr) {
        Complete(urb, context->done, STATUS_INSUFFICIENT_RESOURCES, 0);
        return;
    }
    // The request is the driver's from here: it completes it once the endpoint is reset.
    request->state = fx::Request::State::Owned;
    fx::DriverScope scope(controllerDevice_->owner());
    reset(endpoint->wdf(), request->wdf());
}

// Takes no lock and must not start to: GET_STATUS calls it with mutex_ held, SET_CONFIGURATION
// without. Nine bytes are the fixed part of a configuration descriptor, with the configuration
// value at offset 5 and the attributes at 7. The outputs are left alone when it returns false.
bool DeviceState::ConfigurationValue(uint8_t* value, uint8_t* attributes) {
    auto it = descriptors_.find({USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, kAnyLanguage});
    if (it == descriptors_.end() || it->second.size() < 9) {
        return false;
    }
    *value = it->second[5];
    *attributes = it->second[7];
    return true;
}

// Walks the registered configuration descriptor from one length byte to the next. With a 9-byte
// header followed by a 9-byte interface and a 7-byte endpoint descriptor, the offsets are 0, 9 and
// 18, and the walk ends at 25.
bool DeviceState::HasSetting(uint8_t interfaceNumber, uint8_t alternate) {
    auto it = descriptors_.find({USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, kAnyLanguage});
    if (it == descriptors_.end()) {
        return false;
    }
    const std::vector<uint8_t>& bytes = it->second;
    size_t offset = 0;
    while (offset + 2 <= bytes.size()) {
        uint8_t length = bytes[offset];
        // A length of 0 would keep the loop in place forever, and one past the end would read
        // outside the vector. Either way the setting counts as absent.
        if (length < 2 || offset + length > bytes.size()) {
            return false;
        }
        // The length test comes before the reads at offsets 2 and 3, which a shorter descriptor
        // might not contain.
        if (bytes[offset + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && length >= 9 &&
            bytes[offset + 2] == interfaceNumber && bytes[offset + 3] == alternate) {
            return true;
        }
        offset += length;
    }
    return false;
}

// Standard requests answered here; everything else goes to the default control endpoint's queue.
bool DeviceState::HandleStandard(const km::usb::UrbPtr& urb, const km::usb::UrbCompletion& done) {
    const km::usb::SetupPacket& setup = urb->setup;
    // True means the URB has been completed or handed to the driver's reset callback. False means
    // done has not been called, and Submit forwards the URB to the driver; class and vendor
    // requests leave here.
    if (RequestType(setup) != BMREQUEST_STANDARD) {
        return false;
    }
    const uint8_t recipient = Recipient(setup);
    const bool in = DeviceToHost(setup);
    // Depending on the request, this byte is the descriptor index, the configuration value or the
    // alternate setting.
    const uint8_t low = setup.wValue & 0xFF;
    switch (setup.bRequest) {
        case USB_REQUEST_GET_DESCRIPTOR: {
            if (!in || recipient != BMREQUEST_TO_DEVICE) {
                return false;
            }
            // The type is the high byte: wValue 0x0302 asks for type 3, a string, with index 2.
            const uint8_t type = setup.wValue >> 8;
            std::vector<uint8_t> bytes;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                auto it = descriptors_.end();
                // Strings are tried first in the language given by wIndex and then under
                // kAnyLanguage; other types use only the second lookup. A descriptor found in
                // neither place is left to the driver and does not stall here.
                if (type == USB_STRING_DESCRIPTOR_TYPE) {
                    it = descriptors_.find({type, low, setup.wIndex});
                }
                if (it == descriptors_.end()) {
                    it = descriptors_.find({type, low, kAnyLanguage});
                }
                if (it == descriptors_.end()) {
                    return false;
                }
                bytes = it->second;
            }
            // The host may ask for less or more than there is. Of an 18-byte descriptor, a request
            // for 8 bytes gets the first 8 and a request for 255 gets all 18.
            size_t n = std::min(bytes.size(), urb->buffer.size());
            std::memcpy(urb->buffer.data(), bytes.data(), n);
            Complete(urb, done, STATUS_SUCCESS, static_cast<uint32_t>(n));
            return true;
        }
        case USB_REQUEST_SET_ADDRESS: {
            if (in || recipient != BMREQUEST_TO_DEVICE) {
                return false;
            }
            // USB addresses have seven bits, and this request has no data stage. Anything else is
            // answered with a stall and the old address stays.
            if (setup.wValue > 127 || setup.wLength != 0) {
                Complete(urb, done, STATUS_UNSUCCESSFUL, 0);
                return true;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                address_ = static_cast<uint8_t>(setup.wValue);
            }
            Complete(urb, done, STATUS_SUCCESS, 0);
            return true;
        }
        case USB_REQUEST_GET_CONFIGURATION: {
            if (!in || recipient != BMREQUEST_TO_DEVICE) {
                return false;
            }
            uint32_t n = 0;
            // The lock lives only in this block, so it is released before Complete calls the host.
            // A zero-length request succeeds with 0 bytes.
            if (!urb->buffer.empty()) {
                std::lock_guard<std::mutex> lock(mutex_);
                urb->buffer[0] = configuration_;
                n = 1;
            }
            Complete(urb, done, STATUS_SUCCESS, n);
            return true;
        }
        case USB_REQUEST_SET_CONFIGURATION: {
            if (in || recipient != BMREQUEST_TO_DEVICE) {
                return false;
            }
            uint8_t value = 0;
            uint8_t attributes = 0;
            bool known = ConfigurationValue(&value, &attributes);
            NTSTATUS status = STATUS_UNSUCCESSFUL;
            // Value 0 returns the device to the unconfigured state and is accepted even without a
            // usable descriptor. Otherwise the value must match the registered one: if that is 1,
            // a request for 1 succeeds and one for 2 stalls.
            if (setup.wLength == 0 && (low == 0 || (known && low == value))) {
                std::lock_guard<std::mutex> lock(mutex_);
                configuration_ = low;
                // A new configuration starts with each interface at its default setting, even if
                // the same value is selected again.
                alternates_.clear();
                status = STATUS_SUCCESS;
            }
            Complete(urb, done, status, 0);
            return true;
        }
        case USB_REQUEST_SET_INTERFACE: {
            if (in || recipient != BMREQUEST_TO_INTERFACE) {
                return false;
            }
            const uint8_t interfaceNumber = setup.wIndex & 0xFF;
            NTSTATUS status = STATUS_UNSUCCESSFUL;
            // The test on wValue ensures that low is the whole value, so 0x0101 is not taken for
            // setting 1. The setting must exist in the descriptor.
            if (setup.wLength == 0 && setup.wValue <= 0xFF && HasSetting(interfaceNumber, low)) {
                std::lock_guard<std::mutex> lock(mutex_);
                // Interfaces exist only in a configured device; before SET_CONFIGURATION the
                // request stalls.
                if (configuration_ != 0) {
                    alternates_[interfaceNumber] = low;
                    status = STATUS_SUCCESS;
                }
            }
            Complete(urb, done, status, 0);
            return true;
        }
        case USB_REQUEST_SET_SEL: {
            if (in || recipient != BMREQUEST_TO_DEVICE) {
                return false;
            }
            // sel_ has a fixed size, so any other length stalls and nothing is copied.
            if (urb->buffer.size() != sel_.size()) {
                Complete(urb, done, STATUS_UNSUCCESSFUL, 0);
                return true;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                std::copy(urb->buffer.begin(), urb->buffer.end(), sel_.begin());
            }
            Complete(urb, done, STATUS_SUCCESS, static_cast<uint32_t>(sel_.size()));
            return true;
        }
        case USB_REQUEST_ISOCH_DELAY: {
            if (in || recipient != BMREQUEST_TO_DEVICE) {
                return false;
            }
            // The delay itself travels in wValue, so a request with a data stage is malformed and
            // stalls.
            if (setup.wLength != 0) {
                Complete(urb, done, STATUS_UNSUCCESSFUL, 0);
                return true;
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                isochDelay_ = setup.wValue;
            }
            Complete(urb, done, STATUS_SUCCESS, 0);
            return true;
        }
        case USB_REQUEST_GET_STATUS: {
            if (!in || recipient != BMREQUEST_TO_DEVICE) {
                return false;  // interface and endpoint status are the driver's
            }
            uint16_t word = 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                uint8_t value = 0;
                uint8_t attributes = 0;
                // Bit 6 of the configuration attributes marks a self-powered device. A
                // self-powered device with remote wake enabled reports 0x0003.
                if (ConfigurationValue(&value, &attributes) && (attributes & 0x40) != 0) {
                    word |= 0x0001;  // self-powered
                }
                if (remoteWake_) {
                    word |= 0x0002;
                }
                // The U1 and U2 flags can be set at any speed, but they are reported only for a
                // SuperSpeed device.
                if (speed_ == UdecxUsbSuperSpeed) {
                    word |= (u1_ ? 0x0004 : 0) | (u2_ ? 0x0008 : 0);
                }
            }
            // The status goes out low byte first, so 0x0003 becomes 03 00 whatever the byte order
            // of the machine.
            uint8_t bytes[2] = {static_cast<uint8_t>(word & 0xFF), static_cast<uint8_t>(word >> 8)};
            size_t n = std::min<size_t>(2, urb->buffer.size());
            std::memcpy(urb->buffer.data(), bytes, n);
            Complete(urb, done, STATUS_SUCCESS, static_cast<uint32_t>(n));
            return true;
        }
        case USB_REQUEST_SET_FEATURE:
        case USB_REQUEST_CLEAR_FEATURE: {
            if (in) {
                return false;
            }
            const bool set = setup.bRequest == USB_REQUEST_SET_FEATURE;
            if (recipient == BMREQUEST_TO_DEVICE) {
                {
                    // The inner block releases the lock before Complete runs. The default case
                    // returns with nothing changed, so features unknown here go to the driver.
                    std::lock_guard<std::mutex> lock(mutex_);
                    switch (setup.wValue) {
                        case USB_FEATURE_REMOTE_WAKEUP:
                            remoteWake_ = set;
                            break;
                        case USB_FEATURE_U1_ENABLE:
                            u1_ = set;
                            break;
                        case USB_FEATURE_U2_ENABLE:
                            u2_ = set;
                            break;
                        default:
                            return false;
                    }
                }
                Complete(urb, done, STATUS_SUCCESS, 0);
                return true;
            }
            // Only clearing a halt is handled here; a request to set one falls through to the
            // driver's queue.
            if (recipient == BMREQUEST_TO_ENDPOINT && !set && setup.wValue == USB_FEATURE_ENDPOINT_STALL) {
                const uint8_t address = setup.wIndex & 0xFF;
                EndpointObject* endpoint = nullptr;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    auto it = endpoints_.find(address);
                    if (it != endpoints_.end()) {
                        endpoint = it->second;
                        // The reference is taken under the lock and keeps the endpoint alive
                        // through the reset callback, even if it is removed from the map in the
                        // meantime.
                        endpoint->Reference();
                    }
                }
                if (endpoint == nullptr) {
                    // The default endpoint has no halt to clear; an address without an endpoint stalls.
                    Complete(urb, done, (address & 0x7F) == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL, 0);
                    return true;
                }
                ResetEndpoint(endpoint, urb, done);
                endpoint->Dereference();
                return true;
            }
            // The low byte of wIndex is the interface and the high byte the options: bit 0
            // suspends, bit 1 allows wake. 0x0301 suspends interface 1 with wake, 0x0101 suspends
            // it without, and 0x0201 leaves it not suspended because bit 0 is clear.
            if (recipient == BMREQUEST_TO_INTERFACE && set && setup.wValue == USB_FEATURE_FUNCTION_SUSPEND) {
                const uint8_t interfaceNumber = setup.wIndex & 0xFF;
                const uint8_t options = setup.wIndex >> 8;
                UDECX_USB_DEVICE_FUNCTION_POWER power = UdecxUsbDeviceFunctionNotSuspended;
                if ((options & 0x01) != 0) {
                    power = (options & 0x02) != 0 ? UdecxUsbDeviceFunctionSuspendedCanWake
                                                  : UdecxUsbDeviceFunctionSuspendedCannotWake;
                }
                NTSTATUS status = STATUS_SUCCESS;
                if (callbacks_.EvtUsbDeviceSetFunctionSuspendAndWake != nullptr) {
                    fx::DriverScope scope(controllerDevice_->owner());
                    status = callbacks_.EvtUsbDeviceSetFunctionSuspendAndWake(
                        controllerDevice_->wdf(), handle_, interfaceNumber, power);
                }
                // Each success code is reduced to STATUS_SUCCESS, so a callback that returns
                // STATUS_PENDING does not leave the URB looking unfinished. A driver without the
                // callback also counts as a success.
                Complete(urb, done, NT_SUCCESS(status) ? STATUS_SUCCESS : status, 0);
                return true;
            }
            return false;
        }
        default:
            return false;
    }
}

//
// Link power and function wake.
//
NTSTATUS DeviceState::SetLinkState(km::usb::LinkState state) {
    // The Operation spans the driver callback, so Detach waits until the driver has returned.
    Operation operation(this);
    if (!operation.entered()) {
        return STATUS_NO_SUCH_DEVICE;
    }
    UDECX_USB_DEVICE_WAKE_SETTING wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Repeating the current state is a success that does not reach the driver, so the
        // callbacks run only on real changes.
        if (link_ == state) {
            return STATUS_SUCCESS;
        }
        // SuperSpeed devices signal wake per function through SET_FEATURE, so the device-wide
        // setting does not apply to them. Slower ones report what the host last set with the
        // remote wakeup feature.
        wake = speed_ == UdecxUsbSuperSpeed
                   ? UdeUsbDeviceWakeNotApplicable
                   : (remoteWake_ ? UdeUsbDeviceWakeEnabled : UdeUsbDeviceWakeDisabled);
    }
    NTSTATUS status = STATUS_SUCCESS;
    {
        fx::DriverScope scope(controllerDevice_->owner());
        // Entering U3 calls the exit callback and returning to U0 the entry callback. Other
        // states, or a missing callback, only change link_. mutex_ is not held here, since a
        // driver that calls back into this object would need it.
        if (state == km::usb::LinkState::U3 && callbacks_.EvtUsbDeviceLinkPowerExit != nullptr) {
            status = callbacks_.EvtUsbDeviceLinkPowerExit(controllerDevice_->wdf(), handle_, wake);
        } else if (state == km::usb::LinkState::U0 && callbacks_.EvtUsbDeviceLinkPowerEntry != nullptr) {
            status = callbacks_.EvtUsbDeviceLinkPowerEntry(controllerDevice_->wdf(), handle_);
        }
    }
    // STATUS_PENDING passes NT_SUCCESS, so it has to be caught before that test. Otherwise link_
    // would change although the driver has not finished the transition.
    if (status == STATUS_PENDING) {
        fx::DriverError(
            "the USB device's link power callback returned STATUS_PENDING, which needs the "
            "completion calls this class extension does not offer");
        status = STATUS_NOT_SUPPORTED;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored only after the driver agreed, so a failed callback leaves the old state in force and
    // Submit keeps acting on it.
    link_ = state;
    return STATUS_SUCCESS;
}

NTSTATUS DeviceState::SignalFunctionWake(ULONG interfaceNumber) {
    Operation operation(this);
    // speed_ is set in the constructor and can be read without the lock. Devices below SuperSpeed
    // have no function wake and get the same error as a detached one.
    if (!operation.entered() || speed_ != UdecxUsbSuperSpeed) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    bool suspended;
    unsigned port;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        suspended = link_ == km::usb::LinkState::U3;
        port = port_;
    }
    // A suspended link is brought back to U0 first, so the host can submit transfers as soon as it
    // hears of the wake. If the driver refuses, the link stays in U3 and the host is not told.
    if (suspended) {
        NTSTATUS status = STATUS_SUCCESS;
        if (callbacks_.EvtUsbDeviceLinkPowerEntry != nullptr) {
            fx::DriverScope scope(controllerDevice_->owner());
            status = callbacks_.EvtUsbDeviceLinkPowerEntry(controllerDevice_->wdf(), handle_);
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        link_ = km::usb::LinkState::U0;
    }
    std::shared_ptr<Controller> controller = controller_.lock();
    // Called without mutex_, because the controller takes listenerMutex_ here while SetListener
    // holds that one and asks for the device's mutex. If the controller is gone, the wake reaches
    // nobody but still counts as a success.
    if (controller != nullptr) {
        controller->NotifyFunctionWake(port, interfaceNumber);
    }
    return STATUS_SUCCESS;
}

}  // namespace udecx
