// The emulated host controller: the class extension of a framework device, its root ports, the
// host's view of it (km::usb::Controller), the user-mode host-controller queries, and the machine's
// list of running controllers with their watchers.
//
// Started and Stopping come on the PnP manager's thread; Submit, Cancel and the queries on the
// host's threads; the port notifications on whichever thread plugged or unplugged the device.
#include <km/irql.h>
#include <plat/trace.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>

#include "udecx_internal.h"

namespace udecx {

namespace {

// Holds the last number handed out. The constructor adds 1 to the fetched value, so the first
// controller is number 1.
std::atomic<unsigned> g_nextController{0};
std::atomic<uint64_t> g_nextUrb{0};
std::atomic<int64_t> g_inits{0};
std::atomic<int64_t> g_devices{0};
std::atomic<int64_t> g_endpoints{0};

// callMutex is always taken before mutex, and mutex alone guards running, watchers and nextCookie.
// A watcher may call Controllers(), which needs only mutex, but it must not add or remove a
// watcher from inside its call, because that would wait on the callMutex its own thread holds.
struct Registry {
    std::mutex mutex;
    std::mutex callMutex;  // held while a watcher is called
    std::vector<std::shared_ptr<Controller>> running;
    std::map<uint64_t, km::usb::ControllerWatcher> watchers;
    uint64_t nextCookie = 1;
};

Registry& TheRegistry() {
    // Allocated once and never deleted, so it stays usable while other static objects are being
    // destroyed at process exit.
    static Registry* registry = new Registry();
    return *registry;
}

void TellWatchers(const std::shared_ptr<Controller>& controller, bool started) {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> calls(registry.callMutex);
    // The watchers are copied so that mutex is free while they run. Calling them under it would
    // deadlock as soon as one asked for Controllers().
    std::vector<km::usb::ControllerWatcher> watchers;
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        for (auto& entry : registry.watchers) {
            watchers.push_back(entry.second);
        }
    }
    for (auto& watcher : watchers) {
        watcher(controller, started);
    }
}

}  // namespace

int64_t UrbsInFlight();

// Relaxed order is enough for the three counters, because no other data is published through them.
void CountInit(int delta) {
    g_inits.fetch_add(delta, std::memory_order_relaxed);
}
void CountDevice(int delta) {
    g_devices.fetch_add(delta, std::memory_order_relaxed);
}
void CountEndpoint(int delta) {
    g_endpoints.fetch_add(delta, std::memory_order_relaxed);
}

// The controller joins the list before the watchers hear of it, so a watcher that calls
// Controllers() finds it there. The list lock is dropped first because TellWatchers takes it
// again.
void ControllerStarted(const std::shared_ptr<Controller>& controller) {
    {
        std::lock_guard<std::mutex> lock(TheRegistry().mutex);
        TheRegistry().running.push_back(controller);
    }
    TellWatchers(controller, true);
}

// Watchers hear of a stop only if the controller was still on the list, so a stop without a start,
// or a second stop, passes silently.
void ControllerStopped(const std::shared_ptr<Controller>& controller) {
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(TheRegistry().mutex);
        auto& running = TheRegistry().running;
        auto it = std::find(running.begin(), running.end(), controller);
        if (it != running.end()) {
            running.erase(it);
            found = true;
        }
    }
    if (found) {
        TellWatchers(controller, false);
    }
}

Controller::Controller(fx::Device* device, const UDECX_WDF_DEVICE_CONFIG& config)
    : device_(device), config_(config), number_(g_nextController.fetch_add(1) + 1) {
    // One slot per port, USB 2.0 ports first. With 2 USB 2.0 and 2 USB 3.0 ports there are 4
    // slots: ports 1 and 2 are USB 2.0, 3 and 4 are USB 3.0. Port n lives at index n - 1.
    ports_.resize(static_cast<size_t>(config.NumberOfUsb20Ports) + config.NumberOfUsb30Ports);
}

std::string Controller::name() const {
    pnp::DevNode* node = device_->devnode();
    return node != nullptr ? node->instancePath() : std::string();
}

bool Controller::running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

// No lock is taken: after the constructor the methods here change what the slots hold, not how
// many there are.
unsigned Controller::PortCount() const {
    return static_cast<unsigned>(ports_.size());
}

// Ports count from 1. Null stands for a stopped controller, a number out of range or an empty port
// alike. The shared pointer keeps the device alive after the lock is gone, so callers use the
// device without holding the controller's mutex.
std::shared_ptr<DeviceState> Controller::DeviceOn(unsigned port) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_ || port == 0 || port > ports_.size()) {
        return nullptr;
    }
    return ports_[port - 1];
}

km::usb::PortInfo Controller::Port(unsigned port) const {
    km::usb::PortInfo info;
    info.number = port;
    // With 2 USB 2.0 ports, port 3 is the first for which this is true. The number is not checked
    // against PortCount(), so an out-of-range port yields an unconnected entry, not an error.
    info.usb3 = port > config_.NumberOfUsb20Ports;
    // DeviceOn has released the controller's mutex before plug() takes the device's. PlugIn nests
    // them the other way, device first and then controller, so holding both here could deadlock.
    std::shared_ptr<DeviceState> device = DeviceOn(port);
    // A device that holds a port but is still Pending shows up as not connected.
    if (device != nullptr && device->plug() == DeviceState::Plug::Attached) {
        info.connected = true;
        switch (device->speed()) {
            case UdecxUsbLowSpeed:
                info.speed = km::usb::Speed::Low;
                break;
            case UdecxUsbFullSpeed:
                info.speed = km::usb::Speed::Full;
                break;
            case UdecxUsbHighSpeed:
                info.speed = km::usb::Speed::High;
                break;
            default:
                info.speed = km::usb::Speed::Super;
                break;
        }
        info.link = device->link();
    }
    return info;
}

// A new listener is told at once about devices already attached. listenerMutex_ is held throughout
// the replay and also around each notification, so once SetListener(nullptr) returns, no call to
// the old listener is still running. A listener must not call SetListener from one of its own
// callbacks.
void Controller::SetListener(km::usb::PortListener* listener) {
    std::lock_guard<std::mutex> calls(listenerMutex_);
    listener_ = listener;
    if (listener == nullptr) {
        return;
    }
    for (unsigned port = 1; port <= PortCount(); port++) {
        km::usb::PortInfo info = Port(port);
        if (info.connected) {
            listener->PortConnected(port, info.speed);
        }
    }
}

// Called after an Attach that returned true, with neither the device's nor the controller's mutex
// held. SetListener takes both of those while it owns listenerMutex_, so the reverse order could
// deadlock.
void Controller::NotifyConnected(unsigned port, UDECX_USB_DEVICE_SPEED speed) {
    std::lock_guard<std::mutex> calls(listenerMutex_);
    plat::trace::Emitf("udecx", 4, 0, "controller %u: a device is attached to port %u", number_, port);
    if (listener_ != nullptr) {
        listener_->PortConnected(port, speed == UdecxUsbSuperSpeed  ? km::usb::Speed::Super
                                       : speed == UdecxUsbHighSpeed ? km::usb::Speed::High
                                       : speed == UdecxUsbFullSpeed ? km::usb::Speed::Full
                                                                    : km::usb::Speed::Low);
    }
}

void Controller::NotifyDisconnected(unsigned port) {
    std::lock_guard<std::mutex> calls(listenerMutex_);
    plat::trace::Emitf("udecx", 4, 0, "controller %u: the device on port %u is detached", number_, port);
    if (listener_ != nullptr) {
        listener_->PortDisconnected(port);
    }
}

void Controller::NotifyFunctionWake(unsigned port, unsigned interfaceNumber) {
    std::lock_guard<std::mutex> calls(listenerMutex_);
    if (listener_ != nullptr) {
        listener_->FunctionWake(port, interfaceNumber);
    }
}

NTSTATUS Controller::QueryCapability(const GUID& capability, ULONG outputLength,
                                     std::vector<uint8_t>* output) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "km::usb::Controller::QueryCapability");
    // Cleared before the first check, so every failing path leaves the caller with an empty
    // result.
    output->clear();
    if (!running()) {
        return STATUS_NO_SUCH_DEVICE;
    }
    if (config_.EvtUdecxWdfDeviceQueryUsbCapability == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    std::vector<uint8_t> buffer(outputLength);
    // The callback wants a pointer to a GUID it may write to, so it gets a copy and the caller's
    // constant stays untouched.
    GUID type = capability;
    ULONG result = 0;
    NTSTATUS status;
    {
        fx::DriverScope scope(device_->owner());
        status = config_.EvtUdecxWdfDeviceQueryUsbCapability(
            wdf(), &type, outputLength, outputLength != 0 ? buffer.data() : nullptr, &result);
    }
    if (NT_SUCCESS(status)) {
        // The count comes from the driver and has to be bounded before it is used as an iterator
        // offset. A report of 12 bytes for an 8-byte buffer is logged and cut to 8; otherwise the
        // copy would run past the end of the vector.
        if (result > outputLength) {
            fx::DriverError("capability callback reported %u bytes for a %u-byte buffer", result,
                            outputLength);
            result = outputLength;
        }
        output->assign(buffer.begin(), buffer.begin() + result);
    }
    return status;
}

// A failure status means the URB was refused and done will not be called. STATUS_PENDING means the
// outcome arrives through done, possibly before this method has returned.
NTSTATUS Controller::Submit(unsigned port, const km::usb::UrbPtr& urb, km::usb::UrbCompletion done) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "km::usb::Controller::Submit");
    // The id is assigned before the port is looked up, so refused URBs use up ids too and the
    // sequence seen by a device can have gaps.
    urb->id = g_nextUrb.fetch_add(1) + 1;
    std::shared_ptr<DeviceState> device = DeviceOn(port);
    if (device == nullptr) {
        urb->status = STATUS_NO_SUCH_DEVICE;
        urb->usbdStatus = USBD_STATUS_DEVICE_GONE;
        return STATUS_NO_SUCH_DEVICE;
    }
    return device->Submit(urb, std::move(done));
}

// The caller gives no port, so each plugged device is asked, and those that do not have the URB in
// flight ignore the call. The list is copied because a cancel can run completions, which must not
// happen under the controller's mutex.
void Controller::Cancel(const km::usb::UrbPtr& urb) {
    std::vector<std::shared_ptr<DeviceState>> devices;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& device : ports_) {
            if (device != nullptr) {
                devices.push_back(device);
            }
        }
    }
    for (const auto& device : devices) {
        device->Cancel(urb.get());
    }
}

NTSTATUS Controller::SetLinkState(unsigned port, km::usb::LinkState state) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "km::usb::Controller::SetLinkState");
    std::shared_ptr<DeviceState> device = DeviceOn(port);
    if (device == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    return device->SetLinkState(state);
}

// True means the IRP has been completed here and must not be touched again; false leaves it
// untouched for the caller to handle.
bool Controller::Dispatch(const io::IrpPtr& irp) {
    // The USB stack reaches the controller through km::usb; an internal request from anywhere else
    // carries nothing the class extension could trust as a URB.
    if (irp->major == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
        irp->Complete(STATUS_INVALID_DEVICE_REQUEST, 0);
        return true;
    }
    return false;
}

void Controller::Started() {
    std::vector<std::shared_ptr<DeviceState>> devices;
    {
        // Setting running_ and copying the ports under one lock closes the race with PlugIn. A
        // device that took its port earlier is in the copy; one that takes it later sees running_
        // in AttachIfRunning. If both paths reach the same device, only one Attach returns true,
        // so the host gets one notification.
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = true;
        for (const auto& device : ports_) {
            if (device != nullptr) {
                devices.push_back(device);
            }
        }
    }
    plat::trace::Emitf("udecx", 4, 0, "controller %u (%s) runs with %u USB 2.0 and %u USB 3.0 ports", number_,
                       name().c_str(), usb20Ports(), usb30Ports());
    // Watchers go first, so a listener that a watcher installs during this call is in place when
    // the devices below are announced.
    ControllerStarted(shared_from_this());
    for (const auto& device : devices) {
        if (device->Attach()) {
            NotifyConnected(device->port(), device->speed());
        }
    }
}

// The devices are detached while the controller still counts as running, and only then does it
// leave the running list.
void Controller::Stopping() {
    std::vector<std::shared_ptr<DeviceState>> devices;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& device : ports_) {
            if (device != nullptr) {
                devices.push_back(device);
            }
        }
    }
    // Detach(false) waits for running operations, cancels URBs and tells the listener, but the
    // device keeps its slot and goes back to Pending. The next Started therefore attaches it again
    // without a new PlugIn.
    for (const auto& device : devices) {
        (void)device->Detach(false);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
    }
    ControllerStopped(shared_from_this());
}

// PlugIn calls this with the device's mutex held, so nothing in here, speed() included, may take
// that mutex. A stopped controller also gives out ports; the device then stays Pending until
// Started.
NTSTATUS Controller::TakePort(const std::shared_ptr<DeviceState>& device, unsigned port) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (port == 0 || port > ports_.size()) {
        return STATUS_INVALID_PARAMETER;
    }
    // Speed and port kind must agree. With 2 USB 2.0 ports, a SuperSpeed device is turned away
    // from port 2 and a high-speed device from port 3.
    bool usb3 = port > config_.NumberOfUsb20Ports;
    if (usb3 != (device->speed() == UdecxUsbSuperSpeed)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (ports_[port - 1] != nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    ports_[port - 1] = device;
    return STATUS_SUCCESS;
}

// The slot's shared reference is dropped here, so the caller needs one of its own if the device is
// to outlive the call. A device without a slot changes nothing.
void Controller::ReleasePort(DeviceState* device) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& slot : ports_) {
        if (slot.get() == device) {
            slot.reset();
        }
    }
}

// The second half of PlugIn, run without the device's mutex because Attach takes it. On a stopped
// controller nothing happens and Started attaches the device later.
void Controller::AttachIfRunning(const std::shared_ptr<DeviceState>& device) {
    if (!running()) {
        return;
    }
    if (device->Attach()) {
        NotifyConnected(device->port(), device->speed());
    }
}

// False means the request was not one of the two name queries and is still the caller's. True
// means it has been completed, with success or with an error.
bool Controller::HandleUserIoctl(fx::Request* request) {
    const io::IrpPtr& irp = request->irp();
    if (irp->major != IRP_MJ_DEVICE_CONTROL ||
        (irp->ioctl != IOCTL_USB_GET_ROOT_HUB_NAME && irp->ioctl != IOCTL_GET_HCD_DRIVERKEY_NAME)) {
        return false;
    }
    std::string name;
    if (irp->ioctl == IOCTL_USB_GET_ROOT_HUB_NAME) {
        char text[96];
        // The controller's number makes the name unique: number 1 gives 1001 in the hexadecimal
        // field. The text is at most 68 characters even with eight hex digits, so it fits the
        // 96-byte array.
        std::snprintf(text, sizeof(text), "USB#ROOT_HUB30#4&%x&0&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}",
                      0x1000u + number_);
        name = text;
    } else {
        std::string path;
        NTSTATUS status = device_->RegistryKeyPath(PLUGPLAY_REGKEY_DRIVER, &path);
        if (!NT_SUCCESS(status)) {
            WdfRequestComplete(request->wdf(), status);
            return true;
        }
        // The driver key's name is its path below ...\Control\Class\.
        const std::string marker = "\\Class\\";
        // A path ending in \Class\{guid}\0001 yields {guid}\0001. A path without the marker is
        // returned whole.
        size_t at = path.find(marker);
        name = at == std::string::npos ? path : path.substr(at + marker.size());
    }
    PVOID buffer = nullptr;
    size_t length = 0;
    NTSTATUS status =
        WdfRequestRetrieveOutputBuffer(request->wdf(), sizeof(USB_ROOT_HUB_NAME), &buffer, &length);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(request->wdf(), status);
        return true;
    }
    // Counts the header, two bytes per character and the terminator. The root hub name of
    // controller 1 has 64 characters, so this is 4 + 65 * 2 = 134.
    const ULONG needed =
        static_cast<ULONG>(FIELD_OFFSET(USB_ROOT_HUB_NAME, RootHubName) + (name.size() + 1) * 2);
    auto* out = static_cast<PUSB_ROOT_HUB_NAME>(buffer);
    out->ActualLength = needed;
    // A buffer that holds the structure but not the whole name still succeeds, with an empty
    // string and the full size in ActualLength. The caller can then allocate that many bytes and
    // ask again.
    ULONG_PTR information = sizeof(USB_ROOT_HUB_NAME);
    if (length >= needed) {
        for (size_t i = 0; i < name.size(); i++) {
            // Each byte is widened to one WCHAR. The step through unsigned char keeps bytes from
            // 0x80 up from being sign-extended.
            out->RootHubName[i] = static_cast<WCHAR>(static_cast<unsigned char>(name[i]));
        }
        out->RootHubName[name.size()] = 0;
        information = needed;
    } else {
        out->RootHubName[0] = 0;
    }
    WdfRequestCompleteWithInformation(request->wdf(), STATUS_SUCCESS, information);
    return true;
}

}  // namespace udecx

namespace km::usb {

// The new watcher is called for each controller already running, on the caller's thread and before
// the cookie is returned. callMutex is held from registration to the end of this replay, so a stop
// on another thread cannot reach the watcher ahead of the start. Cookies begin at 1, so 0 can
// serve as "no watcher".
uint64_t AddControllerWatcher(ControllerWatcher watcher) {
    udecx::Registry& registry = udecx::TheRegistry();
    std::lock_guard<std::mutex> calls(registry.callMutex);
    uint64_t cookie;
    std::vector<std::shared_ptr<udecx::Controller>> running;
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        cookie = registry.nextCookie++;
        registry.watchers[cookie] = watcher;
        running = registry.running;
    }
    for (const auto& controller : running) {
        watcher(controller, true);
    }
    return cookie;
}

// Taking callMutex makes this wait for a round of calls in progress. After it returns, the watcher
// is not running and will not be called again, so its captured state may go. An unknown cookie is
// ignored.
void RemoveControllerWatcher(uint64_t cookie) {
    udecx::Registry& registry = udecx::TheRegistry();
    std::lock_guard<std::mutex> calls(registry.callMutex);
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.watchers.erase(cookie);
}

// Returns a copy whose shared pointers keep the controllers alive, so an entry may have stopped by
// the time the caller uses it.
std::vector<ControllerPtr> Controllers() {
    std::lock_guard<std::mutex> lock(udecx::TheRegistry().mutex);
    return {udecx::TheRegistry().running.begin(), udecx::TheRegistry().running.end()};
}

// The four counters are read one after another, so the result is not a single moment in time.
// Compare the numbers when nothing is being created or completed.
ObjectCounts LiveObjects() {
    ObjectCounts counts;
    counts.inits = static_cast<size_t>(udecx::g_inits.load());
    counts.devices = static_cast<size_t>(udecx::g_devices.load());
    counts.endpoints = static_cast<size_t>(udecx::g_endpoints.load());
    counts.urbsInFlight = static_cast<size_t>(udecx::UrbsInFlight());
    return counts;
}

}  // namespace km::usb
