// The USB host: the buses of the emulated controllers, the hub's enumeration of each plugged device
// (every descriptor validated before use), class-driver binding by class triple, transfers of the
// class drivers with their completions on the device thread, plug-out, selective suspend and
// function wake, URB observers and the usbmon capture.
#include <sim/host/usb_host.h>
#include <sim/host/usbmon.h>

#include <km/irql.h>
#include <plat/clock.h>
#include <plat/trace.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "usb_internal.h"

namespace sim::host {

namespace {

// The tag every trace line of the host is emitted under.
constexpr char kTrace[] = "usbhost";
// US English; Enumerate prefers it whenever the device lists it in string descriptor 0.
constexpr uint16_t kLanguage = 0x0409;
// Sent in wValue of SET_ISOCH_DELAY, in nanoseconds.
constexpr uint16_t kIsochDelayNs = 40;

// The capabilities a host asks an emulated controller about when it attaches.
constexpr GUID kCapabilities[] = {
    {0x146FED19, 0xEB71, 0x42A7, {0xB3, 0xEB, 0x38, 0x75, 0xDE, 0xA6, 0x1D, 0x92}},
    {0xF4563183, 0xD66E, 0x42BD, {0xBD, 0x53, 0x1A, 0xC7, 0xB0, 0x4C, 0xD5, 0x9D}},
    {0x755C630D, 0xC8A0, 0x4765, {0x94, 0x6F, 0x90, 0xCC, 0x70, 0x38, 0x56, 0xA4}},
    {0x81A885A6, 0xF239, 0x42A2, {0x83, 0x97, 0xA5, 0xD9, 0x5B, 0xEA, 0x69, 0x53}},
    {0x8A2F776C, 0x9BD0, 0x4F29, {0x97, 0x71, 0xC7, 0xA3, 0x88, 0x46, 0xD4, 0xC7}},
};

// The attribute lets the compiler check arguments against the format. It sits on a declaration of
// its own because GCC rejects it after the declarator of a definition.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    // Longer text is cut to 511 characters plus the terminator; vsnprintf never writes past the
    // array.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return text;
}

// Any speed beyond the three named ones becomes Super, so Enumerate applies the SuperSpeed rules
// to it.
UsbSpeed SpeedOf(km::usb::Speed speed) {
    switch (speed) {
        case km::usb::Speed::Low:
            return UsbSpeed::Low;
        case km::usb::Speed::Full:
            return UsbSpeed::Full;
        case km::usb::Speed::High:
            return UsbSpeed::High;
        default:
            return UsbSpeed::Super;
    }
}

const char* SpeedName(UsbSpeed speed) {
    switch (speed) {
        case UsbSpeed::Low:
            return "low-speed";
        case UsbSpeed::Full:
            return "full-speed";
        case UsbSpeed::High:
            return "high-speed";
        default:
            return "SuperSpeed";
    }
}

// A negative field in the match is a wildcard: {3, -1, -1} takes every function of class 3, and
// {-1, -1, -1} takes all functions.
bool Matches(const UsbClassMatch& match, const Association& function) {
    return (match.functionClass < 0 || match.functionClass == function.cls) &&
           (match.functionSubClass < 0 || match.functionSubClass == function.subclass) &&
           (match.functionProtocol < 0 || match.functionProtocol == function.protocol);
}

// Reads a little-endian 16-bit value, so bytes 09 04 give 0x0409. There is no bounds check: the
// caller must know that offset + 1 lies inside the vector.
uint16_t Word(const std::vector<uint8_t>& bytes, size_t offset) {
    return static_cast<uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

}  // namespace

//
// Worker threads.
//
Worker::Worker(std::string name, std::function<void(int)> busy)
    : name_(std::move(name)), busy_(std::move(busy)), thread_([this] { Run(); }) {}

Worker::~Worker() {
    Stop();
}

// Jobs run one at a time in the order posted. Once Stop has begun a new job is dropped silently,
// without being counted as busy.
void Worker::Post(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
        return;
    }
    // Counted before the job can be seen by the thread, so its -1 can't come ahead of this +1. The
    // callback runs with mutex_ held and must not post to this worker.
    busy_(1);
    jobs_.push_back(std::move(job));
    cv_.notify_one();
}

// Jobs already queued still run before the thread ends. May be called more than once, as the
// destructor calls it again.
void Worker::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        cv_.notify_one();
    }
    // A thread can't join itself, so a call from one of the worker's own jobs only sets the flag.
    if (thread_.joinable() && !OnThread()) {
        thread_.join();
    }
}

void Worker::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // The predicate covers a job posted or a stop requested before the wait began, and
        // spurious wake-ups.
        cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) {
            return;  // stopping, and nothing is left
        }
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        // The job runs without the lock, so it may post to its own worker. The -1 follows the job,
        // which means that work it posted elsewhere is already counted when its own count goes
        // away.
        lock.unlock();
        job();
        busy_(-1);
        lock.lock();
    }
}

//
// Buses.
//
void Bus::PortConnected(unsigned port, km::usb::Speed speed) {
    auto self = shared_from_this();
    host_->hub()->Post([this, self, port, speed] { host_->Connected(self, port, speed); });
}

void Bus::PortDisconnected(unsigned port) {
    auto self = shared_from_this();
    host_->hub()->Post([this, self, port] { host_->Disconnected(self, port); });
}

// Since the hub has one thread, a wake reported during an enumeration is handled after that
// enumeration has ended.
void Bus::FunctionWake(unsigned port, unsigned interfaceNumber) {
    auto self = shared_from_this();
    host_->hub()->Post(
        [this, self, port, interfaceNumber] { host_->FunctionWake(self, port, interfaceNumber); });
}

// Hands out the lowest free address from 1 to 127, or 0 when all are taken; 0 is the USB default
// address and so can mean "none". With 1 and 2 in use and 1 released, the next call returns 1.
// There is no lock, as Enumerate and Disconnected both run on the hub thread.
uint8_t Bus::TakeAddress() {
    for (uint8_t address = 1; address < 128; address++) {
        if (!addresses_[address]) {
            addresses_[address] = true;
            return address;
        }
    }
    return 0;
}

void Bus::ReleaseAddress(uint8_t address) {
    // Address 0 is let through as a no-op: a device whose enumeration failed before SET_ADDRESS
    // has nothing to give back.
    if (address != 0 && address < 128) {
        addresses_[address] = false;
    }
}

//
// Devices: URBs.
//
HostDevice::HostDevice(UsbHost::Impl* host, std::shared_ptr<Bus> bus, unsigned port, UsbSpeed speed)
    : host_(host),
      bus_(std::move(bus)),
      port_(port),
      speed_(speed),
      thread_(std::make_unique<Worker>("usb-device", [host](int delta) { host->Busy(delta); })) {}

// The fields a submission and its completion share in the capture.
UsbUrbRecord HostDevice::UrbRecord(const Pending& pending) {
    UsbUrbRecord record;
    record.id = pending.id;
    record.time = plat::clock::Now();
    record.bus = bus_->number();
    {
        // The caller must not hold mutex_. SET_ADDRESS itself is recorded under the address held
        // before it, because Enumerate stores the new one only after Control has returned.
        std::lock_guard<std::mutex> lock(mutex_);
        record.address = address;
    }
    const km::usb::Urb& urb = *pending.urb;
    record.endpoint = urb.endpoint;
    // Interrupt is the remaining case: Control and Submit create no URBs of other types.
    record.transferType = urb.type == km::usb::TransferType::Control ? USB_ENDPOINT_TYPE_CONTROL
                          : urb.type == km::usb::TransferType::Bulk  ? USB_ENDPOINT_TYPE_BULK
                                                                     : USB_ENDPOINT_TYPE_INTERRUPT;
    record.setup = {urb.setup.bmRequestType, urb.setup.bRequest, urb.setup.wValue, urb.setup.wIndex,
                    urb.setup.wLength};
    return record;
}

void HostDevice::RecordSubmission(const Pending& pending) {
    // Checked first so that no record is built and no buffer copied while nobody observes.
    if (!host_->Observed()) {
        return;
    }
    UsbUrbRecord record = UrbRecord(pending);
    const km::usb::Urb& urb = *pending.urb;
    record.length = pending.length;
    // Only an OUT buffer holds data at this point; for IN the record carries just the length asked
    // for.
    if (!pending.in) {
        record.data = urb.buffer;
    }
    host_->Record(record);
}

// Writes at most one completion record per URB, whichever of the real completion, a refused
// submission or giving up comes first.
void HostDevice::RecordCompletion(Pending& pending, NTSTATUS status, USBD_STATUS usbd, uint32_t actual) {
    // The exchange comes before the observer test, so the flag is set even while nobody observes,
    // and an observer added later gets no second-hand record of this URB.
    if (pending.recorded.exchange(true) || !host_->Observed()) {
        return;
    }
    UsbUrbRecord record = UrbRecord(pending);
    const km::usb::Urb& urb = *pending.urb;
    record.completion = true;
    record.length = actual;
    record.status = status;
    record.usbdStatus = usbd;
    if (pending.in && actual != 0) {
        record.data.assign(urb.buffer.begin(), urb.buffer.begin() + actual);
    }
    host_->Record(record);
}

// Registers the URB, records it and hands it to the controller. STATUS_PENDING means that the
// result arrives through Completed or Deliver; any other status is the final result, and neither
// the waiter nor the transfer's completion is called for it.
NTSTATUS HostDevice::SubmitUrb(const std::shared_ptr<Pending>& pending) {
    // Shared by all devices, so an id is unique across buses in a capture. The first id is 1.
    static std::atomic<uint64_t> nextId{0};
    pending->id = nextId.fetch_add(1) + 1;
    // Kept apart from the buffer, which Deliver moves out; later clamping and the zero-filled
    // replacement buffer need the original size.
    pending->length = static_cast<uint32_t>(pending->urb->buffer.size());
    pending->in = pending->urb->in();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Tested under the same lock as the insertion. Disconnected marks the device gone before
        // Unplug takes its snapshot of pending_, so a URB is either refused here or found there.
        if (!present()) {
            return STATUS_NO_SUCH_DEVICE;
        }
        pending_[pending->id] = pending;
    }
    // Recorded before the controller sees the URB; otherwise a fast completion could appear in the
    // capture ahead of its submission.
    RecordSubmission(*pending);
    // The callback holds the device weakly, so a URB kept by the controller doesn't keep an
    // unplugged device alive; a completion after the device is gone does nothing.
    std::weak_ptr<HostDevice> weak = shared_from_this();
    // Called without mutex_, because a completion arriving on this same thread takes it in
    // UrbRecord and Deliver.
    NTSTATUS status =
        bus_->controller()->Submit(port_, pending->urb, [weak, pending](const km::usb::UrbPtr&) {
            if (auto device = weak.lock()) {
                device->Completed(pending);
            }
        });
    // Refused at once: this path doesn't pass through Deliver, so the record is closed and the
    // entry removed here.
    if (status != STATUS_PENDING) {
        RecordCompletion(*pending, pending->urb->status, pending->urb->usbdStatus, 0);
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.erase(pending->id);
    }
    return status;
}

// The URB completed (on the completing thread): a waiter is woken here, a class driver's transfer
// goes to the device thread.
void HostDevice::Completed(const std::shared_ptr<Pending>& pending) {
    const km::usb::Urb& urb = *pending->urb;
    RecordCompletion(*pending, urb.status, urb.usbdStatus, urb.actualLength);
    // A waiter must not be woken through the device thread: a class driver's factory runs there
    // and may itself be blocked in ControlTransfer, so the posted job would never get its turn.
    if (pending->wake) {
        Deliver(pending, false);
        return;
    }
    auto self = shared_from_this();
    // The job holds the device strongly, so it lives until the completion has been called.
    thread_->Post([self, pending] { self->Deliver(pending, false); });
}

// Reports a URB once: its own result, or (giving up on it) STATUS_CANCELLED.
void HostDevice::Deliver(const std::shared_ptr<Pending>& pending, bool giveUp) {
    // Completion, timeout and plug-out can race for the same URB; the first to set the flag
    // reports it and the others return.
    if (pending->reported.exchange(true)) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.erase(pending->id);
    }
    km::usb::Urb& urb = *pending->urb;
    NTSTATUS status = giveUp ? STATUS_CANCELLED : urb.status;
    USBD_STATUS usbd = giveUp ? USBD_STATUS_CANCELED : urb.usbdStatus;
    // The count never exceeds the size submitted: 100 bytes reported for a 64-byte buffer become
    // 64. Giving up reports 0 bytes.
    uint32_t actual = giveUp ? 0 : std::min<uint32_t>(urb.actualLength, pending->length);
    if (giveUp) {
        RecordCompletion(*pending, status, usbd, 0);
    }
    if (pending->wake) {
        // The results are stored before wake, since Control reads them as soon as it is released.
        pending->status = status;
        pending->usbdStatus = usbd;
        pending->actual = actual;
        if (!giveUp && pending->in) {
            pending->data.assign(urb.buffer.begin(), urb.buffer.begin() + actual);
        }
        // This must be the last step: wake refers to locals of Control, whose frame may be gone
        // once it has returned.
        pending->wake();
        return;
    }
    // Moved out, and the function released, so that a Pending still held by the controller's
    // callback no longer keeps the driver's transfer and function alive.
    UsbTransferPtr transfer = std::move(pending->transfer);
    pending->function.reset();
    // Submit clears the transfer when its submission was refused; then there is nobody to tell.
    if (transfer == nullptr) {
        return;
    }
    if (giveUp) {
        // The device may still hold the URB's buffer; the transfer gets a buffer of its own.
        transfer->buffer.assign(pending->length, 0);
    } else {
        // Submit moved the buffer into the URB, and here it goes back. It keeps its submitted
        // size, and actualLength tells how much of it counts.
        transfer->buffer = std::move(urb.buffer);
    }
    transfer->status = status;
    transfer->usbdStatus = usbd;
    transfer->actualLength = actual;
    // Runs on the device thread with no lock held, both from Completed's job and from Unplug, so
    // the completion may submit the transfer again.
    if (transfer->completion) {
        transfer->completion(*transfer);
    }
}

// Sends a control request and blocks until it completes or times out. The device's mutex must not
// be held, since SubmitUrb takes it. Suspension isn't checked here, which lets the host send its
// suspend and resume requests through this method.
NTSTATUS HostDevice::Control(const UsbSetup& setup, std::vector<uint8_t>* data, uint32_t* actual,
                             uint32_t timeoutMs) {
    auto pending = std::make_shared<Pending>();
    auto urb = std::make_shared<km::usb::Urb>();
    urb->type = km::usb::TransferType::Control;
    urb->setup = {setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex, setup.wLength};
    // Always exactly wLength bytes. For OUT, shorter data is padded with zeros and longer data is
    // cut: 6 bytes with a wLength of 8 go out followed by two zeros.
    urb->buffer.assign(setup.wLength, 0);
    // Bit 7 of bmRequestType is the direction: clear means host to device.
    if ((setup.bmRequestType & 0x80) == 0 && data != nullptr) {
        std::copy_n(data->begin(), std::min<size_t>(data->size(), setup.wLength), urb->buffer.begin());
    }
    pending->urb = urb;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    // Captures locals by reference. That holds because this method returns after a STATUS_PENDING
    // submission only once done has been set.
    pending->wake = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        cv.notify_all();
    };
    if (actual != nullptr) {
        *actual = 0;
    }
    NTSTATUS status = SubmitUrb(pending);
    // Refused, so wake won't be called and waiting would not end. The caller's data stays
    // untouched and the actual count is 0.
    if (status != STATUS_PENDING) {
        return status;
    }
    std::unique_lock<std::mutex> lock(mutex);
    int64_t deadline =
        plat::clock::Now() + static_cast<int64_t>(timeoutMs) * plat::clock::kTicksPerMillisecond;
    // The predicate is tested first, so a request that completed before the wait began returns at
    // once.
    if (!plat::clock::WaitUntil(cv, lock, deadline, [&] { return done; })) {
        // Must be released: Deliver calls wake on this thread, and wake takes the same mutex.
        lock.unlock();
        bus_->controller()->Cancel(urb);
        Deliver(pending, true);  // nothing if the completion came meanwhile
        lock.lock();
        // If another thread won the race to report, it may not have called wake yet; waiting for
        // done keeps the locals alive until it has.
        cv.wait(lock, [&] { return done; });
        // Cancelled after the deadline counts as a timeout. If the real completion won instead,
        // its own result is returned below. A cancellation before the deadline, as at plug-out, is
        // returned as STATUS_CANCELLED.
        if (pending->status == STATUS_CANCELLED) {
            plat::trace::Emitf(kTrace, 2, 0, "bus %u port %u: control request 0x%02X/0x%02X timed out",
                               bus_->number(), port_, setup.bmRequestType, setup.bRequest);
            return STATUS_IO_TIMEOUT;
        }
    }
    // The count and the data are handed over on failure as well, so a caller has to look at the
    // status.
    if (actual != nullptr) {
        *actual = pending->actual;
    }
    if (data != nullptr && (setup.bmRequestType & 0x80) != 0) {
        *data = pending->data;
    }
    return pending->status;
}

// Asks the controller to cancel; the transfer still ends through its completion. Nothing happens
// when it has already been reported, as its entry is gone by then.
void HostDevice::CancelTransfer(const UsbTransfer* transfer) {
    km::usb::UrbPtr urb;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& entry : pending_) {
            if (entry.second->transfer.get() == transfer) {
                urb = entry.second->urb;
                break;
            }
        }
    }
    // Outside the lock, because a completion raised by the cancel takes mutex_. The shared pointer
    // keeps the URB valid meanwhile.
    if (urb != nullptr) {
        bus_->controller()->Cancel(urb);
    }
}

// Asks for the cancellation of the transfers on the given endpoints and returns without waiting
// for their completions.
void HostDevice::CancelEndpoints(const std::vector<uint8_t>& endpoints) {
    std::vector<km::usb::UrbPtr> urbs;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& entry : pending_) {
            const km::usb::Urb& urb = *entry.second->urb;
            // Control URBs are left alone. The whole address is compared, direction bit included,
            // so 0x81 in the list doesn't touch 0x01.
            if (urb.type != km::usb::TransferType::Control &&
                std::find(endpoints.begin(), endpoints.end(), urb.endpoint) != endpoints.end()) {
                urbs.push_back(entry.second->urb);
            }
        }
    }
    for (const auto& urb : urbs) {
        bus_->controller()->Cancel(urb);
    }
}

//
// Devices: binding and plug-out (device thread).
//
void HostDevice::Bind() {
    std::vector<std::shared_ptr<FunctionImpl>> functions;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        functions = this->functions;
    }
    // A copy, so factories run without the host's lock. A driver registered after this point isn't
    // offered this device.
    std::vector<UsbHost::Impl::Driver> drivers = host_->DriversSnapshot();
    for (const auto& function : functions) {
        Association triple{function->firstInterface(), function->interfaceCount(), function->functionClass(),
                           function->functionSubClass(), function->functionProtocol()};
        for (const auto& driver : drivers) {
            // Tested before each attempt because a factory can take long and the device may be
            // pulled meanwhile; Unplug, queued behind this job, then releases what was already
            // bound.
            if (!present()) {
                return;
            }
            if (!Matches(driver.match, triple)) {
                continue;
            }
            UsbFunctionDriverPtr binding = driver.factory(function);
            if (binding != nullptr) {
                // Needs no lock: Bind, Unplug and TellFunctionWake all run on the device thread.
                function->binding = binding;
                function->driverName = driver.name;
                plat::trace::Emitf(
                    kTrace, 4, 0, "bus %u port %u: %s binds interfaces %u to %u (class %02X/%02X/%02X)",
                    bus_->number(), port_, driver.name.c_str(), triple.first, triple.first + triple.count - 1,
                    triple.cls, triple.subclass, triple.protocol);
                // Info reads this list from other threads, so it is guarded.
                std::lock_guard<std::mutex> lock(mutex_);
                bound.push_back(driver.name);
                break;
            }
        }
    }
}

// Runs on the device thread once the device is marked gone. Every outstanding URB is reported
// first and only then are the drivers told, so PlugOut comes after the completions of the
// transfers in this snapshot.
void HostDevice::Unplug() {
    std::vector<std::shared_ptr<Pending>> pending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& entry : pending_) {
            pending.push_back(entry.second);
        }
    }
    // What the controller still queues completes cancelled now; what the device holds is given up.
    for (const auto& p : pending) {
        bus_->controller()->Cancel(p->urb);
    }
    // Completions which the cancels raised for class transfers are still queued behind this job.
    // The transfers are therefore reported as STATUS_CANCELLED here, and the queued jobs find them
    // already reported.
    for (const auto& p : pending) {
        Deliver(p, true);
    }
    std::vector<std::shared_ptr<FunctionImpl>> functions;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Emptying the list drops the device's references to its functions, and a wake job that is
        // still queued finds no one to tell.
        functions.swap(this->functions);
    }
    for (const auto& function : functions) {
        if (function->binding != nullptr) {
            // Taken out of the function first, so the binding is released after PlugOut unless the
            // driver holds it elsewhere.
            UsbFunctionDriverPtr binding = std::move(function->binding);
            binding->PlugOut();
        }
    }
}

// Runs on the device thread, behind Bind, so a driver that was going to bind has done so before it
// hears of the wake.
void HostDevice::TellFunctionWake(uint8_t interfaceNumber) {
    std::vector<std::shared_ptr<FunctionImpl>> functions;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        functions = this->functions;
    }
    for (const auto& function : functions) {
        if (function->Owns(interfaceNumber) && function->binding != nullptr) {
            function->binding->FunctionWake();
        }
    }
}

// Takes a consistent copy of the state under the lock, so the caller can keep it after the device
// is gone.
UsbDeviceInfo HostDevice::Info() {
    UsbDeviceInfo info;
    info.bus = bus_->number();
    info.port = port_;
    info.speed = speed_;
    std::lock_guard<std::mutex> lock(mutex_);
    info.address = address;
    info.state = state;
    info.failure = failure;
    info.deviceDescriptor = deviceDescriptor;
    info.configurationDescriptor = configurationDescriptor;
    info.boundDrivers = bound;
    return info;
}

//
// Functions.
//
unsigned FunctionImpl::bus() const {
    return device_->bus()->number();
}
unsigned FunctionImpl::port() const {
    return device_->port();
}
unsigned FunctionImpl::address() const {
    std::lock_guard<std::mutex> lock(device_->mutex());
    return device_->address;
}
UsbSpeed FunctionImpl::speed() const {
    return device_->speed();
}
// Returns a reference into the device, valid only as long as the device exists.
const std::vector<uint8_t>& FunctionImpl::deviceDescriptor() const {
    return device_->deviceDescriptor;
}
const std::vector<uint8_t>& FunctionImpl::configurationDescriptor() const {
    return device_->configurationDescriptor;
}
bool FunctionImpl::present() const {
    return device_->present();
}

// Returns the interface descriptor of one setting together with the class and endpoint descriptors
// behind it, or nothing if there is no such setting. An interface at byte 9 with lengths 9, 9 and
// 7 makes end go 18, 27, 34; with the next interface at 34 the result is bytes 9 to 33.
std::vector<uint8_t> FunctionImpl::InterfaceDescriptors(uint8_t interfaceNumber,
                                                        uint8_t alternateSetting) const {
    auto it = device_->configuration.settings.find({interfaceNumber, alternateSetting});
    if (it == device_->configuration.settings.end()) {
        return {};
    }
    const auto& bytes = device_->configurationDescriptor;
    // Up to the next interface or association descriptor.
    size_t end = it->second.begin + bytes[it->second.begin];
    // A length below 2 ends the walk; a zero length would otherwise keep it in place forever.
    while (end + 2 <= bytes.size() && bytes[end] >= 2 && bytes[end + 1] != USB_INTERFACE_DESCRIPTOR_TYPE &&
           bytes[end + 1] != USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE) {
        end += bytes[end];
    }
    // The last descriptor's length may point past the end of the data.
    end = std::min(end, bytes.size());
    return {bytes.begin() + it->second.begin, bytes.begin() + end};
}

// Only the strings named by the device descriptor are fetched during enumeration; any other index
// gives an empty string.
std::u16string FunctionImpl::String(uint8_t index) const {
    auto it = device_->strings.find(index);
    return it != device_->strings.end() ? it->second : std::u16string();
}

// Starts an asynchronous transfer. On STATUS_PENDING its buffer belongs to the URB until the
// completion runs on the device thread; on any other status the buffer is back in the transfer and
// the completion isn't called.
NTSTATUS FunctionImpl::Submit(const UsbTransferPtr& transfer) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "UsbFunction::Submit");
    if (transfer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!device_->present()) {
        return STATUS_NO_SUCH_DEVICE;
    }
    auto urb = std::make_shared<km::usb::Urb>();
    if (transfer->endpoint == 0) {
        // wLength has 16 bits, so 65535 bytes is the most a control transfer can carry.
        if (transfer->buffer.size() > 0xFFFF) {
            return STATUS_INVALID_PARAMETER;
        }
        // Whatever length the caller put into the setup is replaced by the size of the buffer.
        transfer->setup.wLength = static_cast<uint16_t>(transfer->buffer.size());
        urb->type = km::usb::TransferType::Control;
        urb->setup = {transfer->setup.bmRequestType, transfer->setup.bRequest, transfer->setup.wValue,
                      transfer->setup.wIndex, transfer->setup.wLength};
    } else {
        const EndpointInfo* endpoint = nullptr;
        std::lock_guard<std::mutex> lock(device_->mutex());
        if (device_->suspended) {
            return STATUS_DEVICE_NOT_READY;
        }
        // Looks the endpoint up in the active setting of each interface of this function. An
        // endpoint of another function, or of a setting not selected, isn't found. The unsigned
        // counter can reach 256, so a function ending at interface 255 still ends the loop.
        for (unsigned n = firstInterface(); n < firstInterface() + interfaceCount() && endpoint == nullptr;
             n++) {
            auto alternate = device_->alternates.find(static_cast<uint8_t>(n));
            // An interface without an entry has had no other setting selected, so it is in setting
            // 0.
            uint8_t setting = alternate != device_->alternates.end() ? alternate->second : 0;
            auto it = device_->configuration.settings.find({static_cast<uint8_t>(n), setting});
            if (it != device_->configuration.settings.end()) {
                auto found = it->second.endpoints.find(transfer->endpoint);
                if (found != it->second.endpoints.end()) {
                    endpoint = &found->second;
                }
            }
        }
        // Only bulk and interrupt endpoints are served; isochronous ones are refused like unknown
        // ones.
        if (endpoint == nullptr ||
            (endpoint->type != USB_ENDPOINT_TYPE_BULK && endpoint->type != USB_ENDPOINT_TYPE_INTERRUPT)) {
            return STATUS_INVALID_PARAMETER;
        }
        urb->type = endpoint->type == USB_ENDPOINT_TYPE_BULK ? km::usb::TransferType::Bulk
                                                             : km::usb::TransferType::Interrupt;
    }
    {
        // Control transfers skipped the test above, so both kinds pass this one.
        std::lock_guard<std::mutex> lock(device_->mutex());
        if (device_->suspended) {
            return STATUS_DEVICE_NOT_READY;
        }
    }
    urb->endpoint = transfer->endpoint;
    urb->buffer = std::move(transfer->buffer);
    auto pending = std::make_shared<Pending>();
    pending->urb = urb;
    pending->transfer = transfer;
    // Keeps the function alive while the transfer is under way; Deliver lets go of it.
    pending->function = shared_from_this();
    // Set before the URB goes out: the completion may run on the device thread before SubmitUrb
    // returns, and a later write would overwrite its result.
    transfer->status = STATUS_PENDING;
    transfer->usbdStatus = USBD_STATUS_PENDING;
    transfer->actualLength = 0;
    NTSTATUS status = device_->SubmitUrb(pending);
    // Undoes the hand-over, so the caller gets its transfer back with its buffer and the reason.
    if (status != STATUS_PENDING) {
        transfer->buffer = std::move(urb->buffer);
        transfer->status = status;
        transfer->usbdStatus = urb->usbdStatus;
        pending->transfer.reset();
        pending->function.reset();
    }
    return status;
}

void FunctionImpl::Cancel(const UsbTransferPtr& transfer) {
    if (transfer != nullptr) {
        device_->CancelTransfer(transfer.get());
    }
}

// The synchronous form for drivers, over a raw buffer which must hold wLength bytes in either
// direction; null is accepted only when wLength is 0.
NTSTATUS FunctionImpl::ControlTransfer(const UsbSetup& setup, void* data, uint32_t* actual,
                                       uint32_t timeoutMs) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "UsbFunction::ControlTransfer");
    if (!device_->present()) {
        return STATUS_NO_SUCH_DEVICE;
    }
    if (setup.wLength != 0 && data == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::vector<uint8_t> buffer;
    if ((setup.bmRequestType & 0x80) == 0 && setup.wLength != 0) {
        buffer.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + setup.wLength);
    }
    uint32_t got = 0;
    NTSTATUS status = device_->Control(setup, &buffer, &got, timeoutMs);
    // Decided by the byte count and not by the status, so data that came with a failed request is
    // copied too. After a timeout the count is 0 and the caller's buffer is left as it was.
    if ((setup.bmRequestType & 0x80) != 0 && got != 0) {
        std::memcpy(data, buffer.data(), std::min<size_t>(got, setup.wLength));
    }
    if (actual != nullptr) {
        *actual = got;
    }
    return status;
}

// Cancels the transfers of the setting in use, sends SET_INTERFACE and, on success, makes the new
// setting the one in which Submit looks for endpoints. Selecting the current setting again goes
// through the same steps.
NTSTATUS FunctionImpl::SelectAlternateSetting(uint8_t interfaceNumber, uint8_t alternateSetting) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "UsbFunction::SelectAlternateSetting");
    if (!Owns(interfaceNumber) ||
        device_->configuration.settings.count({interfaceNumber, alternateSetting}) == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!device_->present()) {
        return STATUS_NO_SUCH_DEVICE;
    }
    std::vector<uint8_t> old;
    {
        std::lock_guard<std::mutex> lock(device_->mutex());
        auto it = device_->alternates.find(interfaceNumber);
        uint8_t current = it != device_->alternates.end() ? it->second : 0;
        for (const auto& endpoint :
             device_->configuration.settings.at({interfaceNumber, current}).endpoints) {
            old.push_back(endpoint.first);
        }
    }
    // Before the request, since the old setting's endpoints go out of use once the device
    // switches.
    device_->CancelEndpoints(old);
    // 0x01 addresses a standard request to an interface; the setting goes in wValue and the
    // interface in wIndex.
    UsbSetup setup{0x01, USB_REQUEST_SET_INTERFACE, alternateSetting, interfaceNumber, 0};
    NTSTATUS status = device_->Control(setup, nullptr, nullptr, 5000);
    // On failure the old setting stays recorded, and its endpoints can still be used.
    if (NT_SUCCESS(status)) {
        std::lock_guard<std::mutex> lock(device_->mutex());
        device_->alternates[interfaceNumber] = alternateSetting;
    }
    return status;
}

uint8_t FunctionImpl::AlternateSetting(uint8_t interfaceNumber) const {
    std::lock_guard<std::mutex> lock(device_->mutex());
    auto it = device_->alternates.find(interfaceNumber);
    return it != device_->alternates.end() ? it->second : 0;
}

//
// The host.
//
UsbHost::Impl::Impl() : hub_(std::make_unique<Worker>("usb-hub", [this](int delta) { Busy(delta); })) {}

UsbHost::Impl::~Impl() {
    Stop();
}

// Keeps one count of the jobs queued or running on the hub thread and on every device thread.
void UsbHost::Impl::Busy(int delta) {
    std::lock_guard<std::mutex> lock(idleMutex_);
    busy_ += delta;
    if (busy_ == 0) {
        idleCv_.notify_all();
    }
}

// Waits for jobs, not for URBs: a transfer the device is still holding doesn't count. It must not
// be called from a hub or device job, whose own count would keep the total above zero.
void UsbHost::Impl::WaitIdle() {
    std::unique_lock<std::mutex> lock(idleMutex_);
    idleCv_.wait(lock, [this] { return busy_ == 0; });
}

// A second call while started does nothing; after Stop the host can be started again, because the
// hub thread lives as long as this object.
void UsbHost::Impl::Start() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (started_) {
            return;
        }
        started_ = true;
    }
    // The callback only queues work, so buses are attached and detached on the hub thread in the
    // order reported.
    watcher_ = km::usb::AddControllerWatcher([this](const km::usb::ControllerPtr& controller, bool started) {
        if (started) {
            hub_->Post([this, controller] { AttachBus(controller); });
        } else {
            hub_->Post([this, controller] { DetachBus(controller); });
        }
    });
}

// Detaches every bus and returns once all devices are unplugged and their threads stopped.
void UsbHost::Impl::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!started_) {
            return;
        }
        started_ = false;
    }
    // First, so that no newly reported controller is queued for attachment behind the job that
    // detaches them all.
    km::usb::RemoveControllerWatcher(watcher_);
    hub_->Post([this] {
        std::vector<std::shared_ptr<Bus>> buses;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A copy, because DetachBus takes the same lock and erases from buses_.
            buses = buses_;
        }
        for (const auto& bus : buses) {
            DetachBus(bus->controller());
        }
    });
    // Covers the whole chain: the detach job queues Unplugged on each device thread, which queues
    // the thread's stop on the hub. Each job is posted from a running one, so the count can't
    // reach zero in between.
    WaitIdle();
}

uint64_t UsbHost::Impl::AddObserver(UsbUrbObserver observer) {
    std::lock_guard<std::mutex> lock(observerCallMutex_);
    uint64_t cookie = nextObserver_++;
    observers_[cookie] = std::move(observer);
    observed_.store(true, std::memory_order_release);
    return cookie;
}

// Waits for a call in progress, so once it returns the observer won't run again and what it uses
// can be freed.
void UsbHost::Impl::RemoveObserver(uint64_t cookie) {
    std::lock_guard<std::mutex> lock(observerCallMutex_);
    observers_.erase(cookie);
    observed_.store(!observers_.empty(), std::memory_order_release);
}

// Calls the observers one record at a time with the mutex held. An observer must therefore not add
// or remove observers, or wait for a thread that is recording.
void UsbHost::Impl::Record(const UsbUrbRecord& record) {
    std::lock_guard<std::mutex> lock(observerCallMutex_);
    for (auto& entry : observers_) {
        entry.second(record);
    }
}

std::vector<UsbHost::Impl::Driver> UsbHost::Impl::DriversSnapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return drivers_;
}

// The order of registration is the order of preference in Bind. Devices already bound aren't
// offered to a driver that is added later.
void UsbHost::Impl::RegisterDriver(Driver driver) {
    std::lock_guard<std::mutex> lock(mutex_);
    drivers_.push_back(std::move(driver));
}

// Collects the devices under the host's lock and asks each for its state after releasing it, so
// the two locks aren't held together here.
std::vector<UsbDeviceInfo> UsbHost::Impl::Devices() {
    std::vector<std::shared_ptr<HostDevice>> devices;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& bus : buses_) {
            for (const auto& entry : bus->ports) {
                devices.push_back(entry.second);
            }
        }
    }
    std::vector<UsbDeviceInfo> infos;
    for (const auto& device : devices) {
        infos.push_back(device->Info());
    }
    return infos;
}

// Null when the bus number is unknown or nothing is connected to the port.
std::shared_ptr<HostDevice> UsbHost::Impl::FindDevice(unsigned bus, unsigned port) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& b : buses_) {
        if (b->number() == bus) {
            auto it = b->ports.find(port);
            return it != b->ports.end() ? it->second : nullptr;
        }
    }
    return nullptr;
}

// Hub thread.
void UsbHost::Impl::AttachBus(const km::usb::ControllerPtr& controller) {
    std::shared_ptr<Bus> bus;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& existing : buses_) {
            if (existing->controller() == controller) {
                return;
            }
        }
        bus = std::make_shared<Bus>(this, controller, nextBus_++);
        buses_.push_back(bus);
    }
    plat::trace::Emitf(kTrace, 4, 0, "bus %u: controller %s with %u ports", bus->number(),
                       controller->name().c_str(), controller->PortCount());
    // The answers are only traced; a capability that is refused doesn't keep the bus from being
    // used.
    for (const GUID& capability : kCapabilities) {
        std::vector<uint8_t> answer;
        NTSTATUS status = controller->QueryCapability(capability, 16, &answer);
        plat::trace::Emitf(kTrace, 5, 0, "bus %u: capability {%08X-...}: 0x%08X, %zu bytes", bus->number(),
                           capability.Data1, static_cast<unsigned>(status), answer.size());
    }
    // The controller gets a plain pointer; buses_ keeps the bus alive until DetachBus has cleared
    // the listener. Ports reported from here on become hub jobs and run after this one.
    controller->SetListener(bus.get());
}

void UsbHost::Impl::DetachBus(const km::usb::ControllerPtr& controller) {
    std::shared_ptr<Bus> bus;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = buses_.begin(); it != buses_.end(); ++it) {
            if ((*it)->controller() == controller) {
                bus = *it;
                break;
            }
        }
    }
    if (bus == nullptr) {
        return;
    }
    // No new port events after this. Those already queued find the bus missing from buses_ or the
    // port missing from its map, and end there.
    controller->SetListener(nullptr);
    // Disconnected erases from the map, so the port numbers are copied before the loop.
    std::vector<unsigned> ports;
    for (const auto& entry : bus->ports) {
        ports.push_back(entry.first);
    }
    for (unsigned port : ports) {
        Disconnected(bus, port);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    buses_.erase(std::remove(buses_.begin(), buses_.end(), bus), buses_.end());
}

// Enumerates right here on the hub thread, so a disconnect of the port queues behind it.
void UsbHost::Impl::Connected(const std::shared_ptr<Bus>& bus, unsigned port, km::usb::Speed speed) {
    std::shared_ptr<HostDevice> device;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (std::find(buses_.begin(), buses_.end(), bus) == buses_.end() || bus->ports.count(port) != 0) {
            return;  // a bus that is gone, or a connection already known
        }
        device = std::make_shared<HostDevice>(this, bus, port, SpeedOf(speed));
        // Entered before the enumeration, so Devices lists it meanwhile. A device that fails stays
        // listed with its failure until it is unplugged.
        bus->ports[port] = device;
    }
    plat::trace::Emitf(kTrace, 4, 0, "bus %u port %u: %s device connected", bus->number(), port,
                       SpeedName(device->speed()));
    Enumerate(device);
}

void UsbHost::Impl::Disconnected(const std::shared_ptr<Bus>& bus, unsigned port) {
    std::shared_ptr<HostDevice> device;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = bus->ports.find(port);
        if (it == bus->ports.end()) {
            return;
        }
        device = it->second;
        bus->ports.erase(it);
    }
    {
        std::lock_guard<std::mutex> lock(device->mutex());
        // Covers failed devices as well: Enumerate leaves an address it has stored for this step
        // to release.
        bus->ReleaseAddress(device->address);
    }
    // Must come before the job below: it makes SubmitUrb refuse new URBs, so the list Unplug takes
    // is complete.
    device->SetGone();
    plat::trace::Emitf(kTrace, 4, 0, "bus %u port %u: device disconnected", bus->number(), port);
    device->thread()->Post([this, device] { Unplugged(device); });
}

// Runs behind the jobs already queued on the device thread, so a Bind in progress ends before its
// drivers are plugged out.
void UsbHost::Impl::Unplugged(const std::shared_ptr<HostDevice>& device) {
    device->Unplug();
    // The device thread ends once this job is done; the hub joins it.
    hub_->Post([device] { device->thread()->Stop(); });
}

void UsbHost::Impl::FunctionWake(const std::shared_ptr<Bus>& bus, unsigned port, unsigned interfaceNumber) {
    std::shared_ptr<HostDevice> device;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = bus->ports.find(port);
        if (it == bus->ports.end()) {
            return;
        }
        device = it->second;
    }
    plat::trace::Emitf(kTrace, 4, 0, "bus %u port %u: function wake of interface %u", bus->number(), port,
                       interfaceNumber);
    // The link is in U0 again; the woken function is resumed.
    UsbSetup resume{0x01, USB_REQUEST_SET_FEATURE, USB_FEATURE_FUNCTION_SUSPEND,
                    static_cast<uint16_t>(interfaceNumber & 0xFF), 0};
    {
        std::lock_guard<std::mutex> lock(device->mutex());
        // Cleared before the drivers are told, because Submit refuses transfers while it is set
        // and a woken driver will want to submit.
        device->suspended = false;
        if (device->state == UsbDeviceInfo::State::Suspended) {
            device->state = UsbDeviceInfo::State::Configured;
        }
    }
    // In this request the high byte of wIndex, the suspend options, is 0, which means resume.
    // Failure is only traced, and the driver hears of the wake all the same.
    NTSTATUS status = device->Control(resume, nullptr, nullptr, 5000);
    if (!NT_SUCCESS(status)) {
        plat::trace::Emitf(kTrace, 2, 0, "bus %u port %u: resuming interface %u failed: 0x%08X",
                           bus->number(), port, interfaceNumber, static_cast<unsigned>(status));
    }
    auto number = static_cast<uint8_t>(interfaceNumber);
    device->thread()->Post([device, number] { device->TellFunctionWake(number); });
}

// The enumeration a SuperSpeed hub driver does, every answer checked before it is used.
void UsbHost::Impl::Enumerate(const std::shared_ptr<HostDevice>& device) {
    const unsigned busNumber = device->bus()->number();
    const unsigned port = device->port();
    // Ends the enumeration with a reason which Devices shows. It takes the device's mutex, so it
    // must not be called with that held.
    auto fail = [&](const std::string& why) {
        plat::trace::Emitf(kTrace, 2, 0, "bus %u port %u: enumeration failed: %s", busNumber, port,
                           why.c_str());
        std::lock_guard<std::mutex> lock(device->mutex());
        device->state = UsbDeviceInfo::State::Failed;
        device->failure = why;
    };
    // Reads one descriptor; wValue is type and index, so string 2 is 0x0302. A short answer isn't
    // an error here: out shrinks to the bytes received, and each caller checks the size before
    // indexing.
    auto get = [&](uint8_t type, uint8_t index, uint16_t language, uint16_t length, std::vector<uint8_t>* out,
                   const char* what) -> bool {
        UsbSetup setup{0x80, USB_REQUEST_GET_DESCRIPTOR, static_cast<uint16_t>(type << 8 | index), language,
                       length};
        uint32_t actual = 0;
        NTSTATUS status = device->Control(setup, out, &actual, 5000);
        if (!NT_SUCCESS(status)) {
            fail(Format("GET_DESCRIPTOR of the %s (%u bytes) failed: 0x%08X", what, length,
                        static_cast<unsigned>(status)));
            return false;
        }
        out->resize(actual);
        return true;
    };
    const bool superSpeed = device->speed() == UsbSpeed::Super;

    // Device descriptor: its first 8 bytes, then all 18.
    std::vector<uint8_t> bytes;
    // Eight bytes are enough to reach bMaxPacketSize0 and fit into one packet even at the smallest
    // endpoint 0 size.
    if (!get(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 8, &bytes, "device descriptor")) {
        return;
    }
    if (bytes.size() != 8) {
        return fail(Format("device descriptor: %zu bytes returned of the 8 asked for", bytes.size()));
    }
    if (bytes[0] != 18) {
        return fail(Format("device descriptor byte 0 (bLength) is %u, expected 18", bytes[0]));
    }
    if (bytes[1] != USB_DEVICE_DESCRIPTOR_TYPE) {
        return fail(Format("device descriptor byte 1 (bDescriptorType) is %u, expected 1", bytes[1]));
    }
    const uint8_t maxPacket = bytes[7];
    // For SuperSpeed the byte is an exponent, 9 standing for 2^9 = 512 bytes; at the other speeds
    // it is the size itself.
    if ((superSpeed && maxPacket != 9) || (device->speed() == UsbSpeed::High && maxPacket != 64) ||
        (device->speed() == UsbSpeed::Low && maxPacket != 8) ||
        (device->speed() == UsbSpeed::Full && maxPacket != 8 && maxPacket != 16 && maxPacket != 32 &&
         maxPacket != 64)) {
        return fail(Format("device descriptor byte 7 (bMaxPacketSize0) is %u, not valid for a %s device",
                           maxPacket, SpeedName(device->speed())));
    }
    if (!get(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 18, &bytes, "device descriptor")) {
        return;
    }
    if (bytes.size() != 18) {
        return fail(Format("device descriptor: %zu bytes returned of the 18 asked for", bytes.size()));
    }
    // Checked again because this is a separate answer, and the first one proves nothing about it.
    if (bytes[0] != 18 || bytes[1] != USB_DEVICE_DESCRIPTOR_TYPE) {
        return fail(Format(
            "device descriptor bytes 0 and 1 (bLength, bDescriptorType) are %u and %u, expected 18 and 1",
            bytes[0], bytes[1]));
    }
    // Binary-coded decimal, so versions compare as numbers: bytes 00 03 read as 0x0300, version
    // 3.00.
    const uint16_t bcdUsb = Word(bytes, 2);
    if (superSpeed && bcdUsb < 0x0300) {
        return fail(
            Format("device descriptor byte 2 (bcdUSB) is 0x%04X, a SuperSpeed device reports 0x0300 or later",
                   bcdUsb));
    }
    if (bytes[17] == 0) {
        return fail("device descriptor byte 17 (bNumConfigurations) is 0, expected at least 1");
    }
    std::vector<uint8_t> deviceDescriptor = bytes;

    // Address.
    uint8_t address = device->bus()->TakeAddress();
    if (address == 0) {
        return fail("no free device address on the bus");
    }
    {
        UsbSetup setup{0x00, USB_REQUEST_SET_ADDRESS, address, 0, 0};
        NTSTATUS status = device->Control(setup, nullptr, nullptr, 5000);
        if (!NT_SUCCESS(status)) {
            // Not yet stored in the device, so Disconnected couldn't give it back.
            device->bus()->ReleaseAddress(address);
            return fail(Format("SET_ADDRESS %u failed: 0x%08X", address, static_cast<unsigned>(status)));
        }
        std::lock_guard<std::mutex> lock(device->mutex());
        // From here on the device owns the address, and later failures leave it to Disconnected.
        device->address = address;
    }

    // BOS: its 5-byte header, then wTotalLength bytes; every capability inside it.
    std::vector<uint8_t> bos;
    // The BOS descriptor exists from version 2.01 on; older devices aren't asked for one.
    if (bcdUsb >= 0x0201) {
        if (!get(USB_BOS_DESCRIPTOR_TYPE, 0, 0, 5, &bytes, "BOS descriptor")) {
            return;
        }
        if (bytes.size() != 5) {
            return fail(Format("BOS descriptor: %zu bytes returned of the 5 asked for", bytes.size()));
        }
        if (bytes[0] != 5) {
            return fail(Format("BOS descriptor byte 0 (bLength) is %u, expected 5", bytes[0]));
        }
        if (bytes[1] != USB_BOS_DESCRIPTOR_TYPE) {
            return fail(Format("BOS descriptor byte 1 (bDescriptorType) is %u, expected 15", bytes[1]));
        }
        const uint16_t total = Word(bytes, 2);
        const uint8_t capabilities = bytes[4];
        // The total includes the 5-byte header; with less, the checks below would index past the
        // answer.
        if (total < 5) {
            return fail(Format("BOS descriptor byte 2 (wTotalLength) is %u, expected at least 5", total));
        }
        if (!get(USB_BOS_DESCRIPTOR_TYPE, 0, 0, total, &bos, "BOS descriptor")) {
            return;
        }
        if (bos.size() != total) {
            return fail(Format("BOS descriptor: %zu bytes returned of wTotalLength %u", bos.size(), total));
        }
        // The size and the count were taken from the first read, so the second has to agree with
        // them.
        if (Word(bos, 2) != total || bos[4] != capabilities) {
            return fail("BOS descriptor bytes 2 to 4 changed between the two reads");
        }
        // Walks the capabilities by their own lengths. With a total of 22 and lengths 7 and 10,
        // the offset goes 5, 12, 22 and the count ends at 2.
        size_t offset = 5;
        unsigned count = 0;
        bool superSpeedCapability = false;
        while (offset < bos.size()) {
            // All three bytes of the capability header have to be present before any of them is
            // read.
            if (offset + 3 > bos.size()) {
                return fail(Format("BOS descriptor byte %zu: a capability header cut off by wTotalLength %u",
                                   offset, total));
            }
            const uint8_t length = bos[offset];
            // A length below 3 can't hold the header, and 0 would stop the walk from advancing.
            if (length < 3 || offset + length > bos.size()) {
                return fail(Format("BOS descriptor byte %zu (bLength of a capability) is %u, %s", offset,
                                   length, length < 3 ? "expected at least 3" : "running past wTotalLength"));
            }
            if (bos[offset + 1] != USB_DEVICE_CAPABILITY_DESCRIPTOR_TYPE) {
                return fail(
                    Format("BOS descriptor byte %zu (bDescriptorType of a capability) is %u, expected 16",
                           offset + 1, bos[offset + 1]));
            }
            // Type 3 is the SuperSpeed USB capability. Its exact length matters because the exit
            // latencies are read from its bytes 7 to 9 further down.
            if (bos[offset + 2] == 0x03) {
                if (length != 10) {
                    return fail(Format(
                        "BOS descriptor byte %zu (bLength of the SuperSpeed capability) is %u, expected 10",
                        offset, length));
                }
                superSpeedCapability = true;
            }
            offset += length;
            count++;
        }
        if (count != capabilities) {
            return fail(Format("BOS descriptor byte 4 (bNumDeviceCaps) is %u, but %u capabilities follow",
                               capabilities, count));
        }
        if (superSpeed && !superSpeedCapability) {
            return fail("BOS descriptor: a SuperSpeed device without the SuperSpeed USB device capability");
        }
    } else if (superSpeed) {
        return fail("a SuperSpeed device without a BOS descriptor");
    }

    // Configuration: its 9-byte header, then wTotalLength bytes.
    if (!get(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 9, &bytes, "configuration descriptor")) {
        return;
    }
    if (bytes.size() != 9) {
        return fail(Format("configuration descriptor: %zu bytes returned of the 9 asked for", bytes.size()));
    }
    if (bytes[0] != 9) {
        return fail(Format("configuration descriptor byte 0 (bLength) is %u, expected 9", bytes[0]));
    }
    if (bytes[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        return fail(Format("configuration descriptor byte 1 (bDescriptorType) is %u, expected 2", bytes[1]));
    }
    const uint16_t total = Word(bytes, 2);
    if (total < 9) {
        return fail(
            Format("configuration descriptor byte 2 (wTotalLength) is %u, expected at least 9", total));
    }
    std::vector<uint8_t> configurationDescriptor;
    if (!get(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, total, &configurationDescriptor,
             "configuration descriptor")) {
        return;
    }
    if (configurationDescriptor.size() != total) {
        return fail(Format("configuration descriptor: %zu bytes returned of wTotalLength %u",
                           configurationDescriptor.size(), total));
    }
    Configuration configuration;
    std::string error;
    // Works on the full second read and supplies the reason when the contents don't hold together.
    if (!ParseConfiguration(configurationDescriptor, device->speed(), &configuration, &error)) {
        return fail(error);
    }

    // Strings: the language list, then the device's strings in US English (or the first language).
    std::map<uint8_t, std::u16string> strings;
    // Asked for even when the device names no strings, and a failure ends the enumeration. 255 is
    // the largest length a descriptor's length byte can state.
    if (!get(USB_STRING_DESCRIPTOR_TYPE, 0, 0, 255, &bytes, "string descriptor 0")) {
        return;
    }
    // The header and one language make 4 bytes, and entries of 2 bytes keep the length even. An
    // answer shorter than its stated length is refused too.
    if (bytes.size() < 4 || bytes[0] < 4 || bytes[0] > bytes.size() || (bytes[0] & 1) != 0) {
        return fail(
            Format("string descriptor 0 byte 0 (bLength) is %u with %zu bytes returned, expected an even "
                   "length of at least 4 within them",
                   bytes.empty() ? 0u : bytes[0], bytes.size()));
    }
    if (bytes[1] != USB_STRING_DESCRIPTOR_TYPE) {
        return fail(Format("string descriptor 0 byte 1 (bDescriptorType) is %u, expected 3", bytes[1]));
    }
    // The first language is the fallback. With a length of 6 and the entries 0x0407 and 0x0409,
    // the loop replaces 0x0407 at offset 4.
    uint16_t language = Word(bytes, 2);
    for (size_t offset = 2; offset + 1 < bytes[0]; offset += 2) {
        if (Word(bytes, offset) == kLanguage) {
            language = kLanguage;
        }
    }
    // Bytes 14 to 16 are the indexes of the manufacturer, product and serial number strings. Index
    // 0 means that there is none, and an index used twice is fetched once.
    for (uint8_t index : {deviceDescriptor[14], deviceDescriptor[15], deviceDescriptor[16]}) {
        if (index == 0 || strings.count(index) != 0) {
            continue;
        }
        char what[32];
        std::snprintf(what, sizeof(what), "string descriptor %u", index);
        if (!get(USB_STRING_DESCRIPTOR_TYPE, index, language, 255, &bytes, what)) {
            return;
        }
        // Unlike the language list, a string may be empty, so a bare 2-byte header is accepted.
        if (bytes.size() < 2 || bytes[0] < 2 || bytes[0] > bytes.size() || (bytes[0] & 1) != 0) {
            return fail(Format(
                "string descriptor %u byte 0 (bLength) is %u with %zu bytes returned, expected an even "
                "length of at least 2 within them",
                index, bytes.empty() ? 0u : bytes[0], bytes.size()));
        }
        if (bytes[1] != USB_STRING_DESCRIPTOR_TYPE) {
            return fail(
                Format("string descriptor %u byte 1 (bDescriptorType) is %u, expected 3", index, bytes[1]));
        }
        std::u16string text;
        // Copies UTF-16 code units as they come, so surrogate pairs stay intact; a length of 8
        // gives three units.
        for (size_t offset = 2; offset + 1 < bytes[0]; offset += 2) {
            text.push_back(static_cast<char16_t>(Word(bytes, offset)));
        }
        strings[index] = text;
    }

    // SuperSpeed link timing, then the configuration.
    if (superSpeed) {
        // The device's exit latencies from the SuperSpeed capability: U1 (byte 7) and U2 (bytes 8-9).
        uint8_t u1 = 0;
        uint16_t u2 = 0;
        // The lengths were checked in the first walk, so each step advances. The bound leaves room
        // for the 10 bytes of the capability being looked for.
        for (size_t offset = 5; offset + 10 <= bos.size(); offset += bos[offset]) {
            if (bos[offset + 2] == 0x03) {
                u1 = bos[offset + 7];
                u2 = Word(bos, offset + 8);
                break;
            }
        }
        // The six bytes of SET_SEL are the U1 system and path exit latencies, one byte each, then
        // the two for U2 as little-endian words. The device's own latency serves for both values
        // of a pair: 10 and 2047 give 0A 0A FF 07 FF 07.
        std::vector<uint8_t> sel = {u1,
                                    u1,
                                    static_cast<uint8_t>(u2),
                                    static_cast<uint8_t>(u2 >> 8),
                                    static_cast<uint8_t>(u2),
                                    static_cast<uint8_t>(u2 >> 8)};
        UsbSetup setSel{0x00, USB_REQUEST_SET_SEL, 0, 0, 6};
        NTSTATUS status = device->Control(setSel, &sel, nullptr, 5000);
        if (!NT_SUCCESS(status)) {
            return fail(Format("SET_SEL failed: 0x%08X", static_cast<unsigned>(status)));
        }
        UsbSetup isoch{0x00, USB_REQUEST_ISOCH_DELAY, kIsochDelayNs, 0, 0};
        status = device->Control(isoch, nullptr, nullptr, 5000);
        if (!NT_SUCCESS(status)) {
            return fail(Format("SET_ISOCH_DELAY failed: 0x%08X", static_cast<unsigned>(status)));
        }
    }
    UsbSetup setConfiguration{0x00, USB_REQUEST_SET_CONFIGURATION, configuration.value, 0, 0};
    NTSTATUS status = device->Control(setConfiguration, nullptr, nullptr, 5000);
    if (!NT_SUCCESS(status)) {
        return fail(Format("SET_CONFIGURATION %u failed: 0x%08X", configuration.value,
                           static_cast<unsigned>(status)));
    }

    // Functions: each association, then each interface outside every association.
    device->deviceDescriptor = deviceDescriptor;
    device->bos = bos;
    device->configurationDescriptor = configurationDescriptor;
    device->configuration = configuration;
    device->strings = strings;
    std::vector<std::shared_ptr<FunctionImpl>> functions;
    // Marks the interfaces that belong to an association. One with first 0 and count 2 covers 0
    // and 1, so interface 2 becomes a function of its own.
    std::vector<bool> covered(256, false);
    for (const Association& association : configuration.associations) {
        functions.push_back(std::make_shared<FunctionImpl>(device, association));
        for (unsigned n = association.first; n < association.first + association.count && n < 256; n++) {
            covered[n] = true;
        }
    }
    for (const auto& entry : configuration.settings) {
        const AltSetting& setting = entry.second;
        // Only setting 0 counts, so an interface with several settings still gives one function.
        if (setting.alternate == 0 && !covered[setting.number]) {
            functions.push_back(std::make_shared<FunctionImpl>(
                device, Association{setting.number, 1, setting.cls, setting.subclass, setting.protocol}));
        }
    }
    {
        std::lock_guard<std::mutex> lock(device->mutex());
        // Published together with the state, so SuspendDevice, which requires Configured, finds
        // the functions in place.
        device->functions = functions;
        device->state = UsbDeviceInfo::State::Configured;
    }
    plat::trace::Emitf(
        kTrace, 4, 0, "bus %u port %u: device %04X:%04X at address %u configured, %zu functions", busNumber,
        port, Word(deviceDescriptor, 8), Word(deviceDescriptor, 10), address, functions.size());
    // Binding runs on the device thread, so a slow driver doesn't hold up the hub. The device can
    // thus be Configured before it has drivers; WaitIdle waits for them.
    device->thread()->Post([device] { device->Bind(); });
}

//
// The public face.
//
UsbHost::UsbHost() : impl_(std::make_unique<Impl>()) {}
UsbHost::~UsbHost() {
    // Before the capture ends, so the completions of transfers cancelled at plug-out are still
    // written.
    Stop();
    StopCapture();
}

// To be offered a device, a driver has to be registered before that device is bound.
void UsbHost::RegisterClassDriver(const std::string& name, const UsbClassMatch& match,
                                  UsbClassDriverFactory factory) {
    impl_->RegisterDriver({name, match, std::move(factory)});
}

void UsbHost::Start() {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "UsbHost::Start");
    impl_->Start();
}

void UsbHost::Stop() {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "UsbHost::Stop");
    impl_->Stop();
}

uint64_t UsbHost::AddUrbObserver(UsbUrbObserver observer) {
    return impl_->AddObserver(std::move(observer));
}
void UsbHost::RemoveUrbObserver(uint64_t cookie) {
    impl_->RemoveObserver(cookie);
}

bool UsbHost::StartCapture(const std::string& path) {
    auto writer = std::make_shared<UsbmonWriter>();
    // Opened before the running capture is stopped, so a path that can't be opened leaves that
    // capture going.
    if (!writer->Open(path)) {
        return false;
    }
    // Called before captureMutex is taken, as it locks that mutex itself.
    StopCapture();
    std::lock_guard<std::mutex> lock(impl_->captureMutex);
    impl_->capture = writer;
    impl_->captureCookie =
        impl_->AddObserver([writer](const UsbUrbRecord& record) { writer->Write(record); });
    return true;
}

void UsbHost::StopCapture() {
    std::lock_guard<std::mutex> lock(impl_->captureMutex);
    if (impl_->capture == nullptr) {
        return;
    }
    // Comes before Close: once it returns no Write is in progress and none will follow.
    impl_->RemoveObserver(impl_->captureCookie);
    impl_->capture->Close();
    impl_->capture.reset();
}

void UsbHost::WaitIdle() {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "UsbHost::WaitIdle");
    impl_->WaitIdle();
}

std::vector<UsbDeviceInfo> UsbHost::Devices() {
    return impl_->Devices();
}

// Suspends each function and then the link. Once that has succeeded Submit answers
// STATUS_DEVICE_NOT_READY until ResumeDevice or a function wake.
NTSTATUS UsbHost::SuspendDevice(unsigned bus, unsigned port) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "UsbHost::SuspendDevice");
    std::shared_ptr<HostDevice> device = impl_->FindDevice(bus, port);
    if (device == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    std::vector<std::shared_ptr<FunctionImpl>> functions;
    {
        std::lock_guard<std::mutex> lock(device->mutex());
        // A device that is already suspended, still enumerating or failed is refused.
        if (device->state != UsbDeviceInfo::State::Configured) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        functions = device->functions;
    }
    // wIndex carries the interface in its low byte and the options in its high byte, so interface
    // 2 gives 0x0302.
    for (const auto& function : functions) {
        // Function suspend with remote wake enabled (suspend options bits 0 and 1).
        UsbSetup suspend{0x01, USB_REQUEST_SET_FEATURE, USB_FEATURE_FUNCTION_SUSPEND,
                         static_cast<uint16_t>(function->firstInterface() | 0x0300), 0};
        NTSTATUS status = device->Control(suspend, nullptr, nullptr, 5000);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    // After the requests, as nothing can be sent to the device once the link is in U3.
    NTSTATUS status = device->bus()->controller()->SetLinkState(port, km::usb::LinkState::U3);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::lock_guard<std::mutex> lock(device->mutex());
    device->suspended = true;
    device->state = UsbDeviceInfo::State::Suspended;
    return STATUS_SUCCESS;
}

// Reverses the order of SuspendDevice: link first, then the functions. The state isn't tested, so
// a device that isn't suspended gets the same requests. Drivers aren't notified, unlike after a
// function wake.
NTSTATUS UsbHost::ResumeDevice(unsigned bus, unsigned port) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "UsbHost::ResumeDevice");
    std::shared_ptr<HostDevice> device = impl_->FindDevice(bus, port);
    if (device == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    // The link has to be in U0 again before the device can receive the requests below.
    NTSTATUS status = device->bus()->controller()->SetLinkState(port, km::usb::LinkState::U0);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::vector<std::shared_ptr<FunctionImpl>> functions;
    {
        std::lock_guard<std::mutex> lock(device->mutex());
        device->suspended = false;
        if (device->state == UsbDeviceInfo::State::Suspended) {
            device->state = UsbDeviceInfo::State::Configured;
        }
        functions = device->functions;
    }
    // With the high byte of wIndex at 0, the same feature request means resume.
    for (const auto& function : functions) {
        UsbSetup resume{0x01, USB_REQUEST_SET_FEATURE, USB_FEATURE_FUNCTION_SUSPEND,
                        function->firstInterface(), 0};
        status = device->Control(resume, nullptr, nullptr, 5000);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    return STATUS_SUCCESS;
}

}  // namespace sim::host
