// One attached modem: its MBIM session and the state read from it (see mbn_internal.h), and the
// attach/detach entry points of plat/mbn.h.
//
// Threads: the device thread opens the function, reads its state, leaves and re-enters low power and
// times out unanswered requests; the channel's thread delivers the function's transfers; callers of
// the API send their commands on their own threads. Events and completions go to the MTA worker.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>

#include "mbn_internal.h"
#include "plat/clock.h"
#include "plat/com.h"
#include "plat/strings.h"
#include "plat/trace.h"

namespace plat::mbn {

namespace {

// Pause between failed attempts to open the function. Run cuts it short when the device is removed
// or asked into low power.
constexpr uint32_t kRetryOpenMs = 1000;

// Guards the device list. Start and Remove run after it is released, since Remove joins a thread
// and stops the channel, and holding it would stall every lookup meanwhile.
std::mutex g_devices_mutex;
// The vector is allocated once and not freed, so no static destructor can pull it from under a
// thread still running at process exit. Callers hold g_devices_mutex.
std::vector<std::shared_ptr<Device>>& Devices() {
    static auto* devices = new std::vector<std::shared_ptr<Device>>;
    return *devices;
}

// One counter for all devices, so a request ID also tells requests on different devices apart.
std::atomic<ULONG> g_next_request{1};

int64_t Ms(uint32_t ms) {
    return static_cast<int64_t>(ms) * plat::clock::kTicksPerMillisecond;
}

// Parses the ID and prints it again, so spellings that differ in letter case or braces become one
// string and the list can be searched by plain comparison. Malformed text gives nullopt.
std::optional<std::string> CanonicalId(std::u16string_view id) {
    auto uuid = mbim::ParseUuid(id);
    if (!uuid) {
        return std::nullopt;
    }
    return plat::Utf16ToUtf8(mbim::UuidText(*uuid));
}

}  // namespace

// Codes without a case of their own, kStatusFailure among them, become E_MBN_FAILURE.
HRESULT StatusToHresult(uint32_t status) {
    switch (status) {
        case mbim::kStatusSuccess:
            return S_OK;
        case mbim::kStatusBusy:
            return kHrBusy;
        case mbim::kStatusSimNotInserted:
            return E_MBN_SIM_NOT_INSERTED;
        case mbim::kStatusBadSim:
            return E_MBN_BAD_SIM;
        case mbim::kStatusNotRegistered:
            return E_MBN_NOT_REGISTERED;
        case mbim::kStatusNoDeviceSupport:
            return kHrNotSupported;
        case mbim::kStatusRadioPowerOff:
            return E_MBN_RADIO_POWER_OFF;
        case mbim::kStatusInvalidParameters:
            return E_INVALIDARG;
        default:
            return E_MBN_FAILURE;
    }
}

// `id` must already be in canonical form, because FindDevice and DetachDevice compare it as text.
// wide_id_ is converted from id_, not from the moved-from parameter, so id_ has to be declared
// before it in the class.
Device::Device(std::shared_ptr<MbimChannel> channel, DeviceOptions options, std::string id)
    : channel_(std::move(channel)),
      options_(std::move(options)),
      id_(std::move(id)),
      wide_id_(plat::Utf8ToUtf16(id_)) {}

Device::~Device() {
    // Destroying a std::thread that is still joinable ends the process.
    if (thread_.joinable()) {
        thread_.detach();  // not reached: Remove joins it, and the thread holds the device
    }
}

// The loop repeats only on wrap-around: after 0xFFFFFFFF the counter yields 0, which is skipped.
ULONG Device::NextRequestId() {
    ULONG id = 0;
    while (id == 0) {
        id = g_next_request.fetch_add(1);
    }
    return id;
}

// The caller holds mutex_, which guards next_tid_. After 0xFFFFFFFF the counter wraps to 0 and the
// next ID handed out is 1.
uint32_t Device::NewTid() {
    if (next_tid_ == 0) {
        next_tid_ = 1;  // 0 is the indications' transaction ID
    }
    return next_tid_++;
}

// Needs a device already owned by a shared_ptr. The COM objects are created first because Run uses
// interface_object_ without a null check. The channel's callbacks hold only weak references, as
// the device owns the channel and strong ones would form a cycle; the thread holds a strong one
// until Run returns.
void Device::Start() {
    auto self = shared_from_this();
    interface_object_ = NewInterfaceObject(self);
    connection_object_ = NewConnectionObject(self);
    std::weak_ptr<Device> weak = self;
    channel_->Start(
        [weak](const uint8_t* data, size_t length) {
            if (auto device = weak.lock()) {
                device->OnTransfer(data, length);
            }
        },
        [weak] {
            if (auto device = weak.lock()) {
                device->OnClosed();
            }
        });
    thread_ = std::thread([self] { self->Run(); });
}

// Ends the device once; a later call returns at once, without waiting for the first to finish.
// Setting removed_ under the lock stops new requests, then the thread is joined, the function
// closed, the channel stopped, and the outstanding requests and the removal are reported to
// clients.
void Device::Remove() {
    std::vector<Pending> requests;
    IMbnInterface* object = nullptr;
    IMbnConnection* connection = nullptr;
    bool was_arrived = false;
    bool was_open = false;
    uint32_t tid = 0;
    {
        std::lock_guard lock(mutex_);
        if (removed_) {
            return;
        }
        removed_ = true;
        // Takes every client request. Entries with a waiter stay, since the Exchange that made
        // them wakes on reply_cv_ and erases its own.
        requests = TakeRequests(false, 0);
        was_arrived = arrived_;
        was_open = function_open_;
        tid = NewTid();
        object = interface_object_;
        connection = connection_object_;
        interface_object_ = nullptr;
        connection_object_ = nullptr;
        cv_.notify_all();
        reply_cv_.notify_all();
    }
    if (thread_.joinable()) {
        // A thread cannot join itself. If removal runs on the device thread, that thread is let go
        // and leaves Run when it next sees removed_.
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    if (was_open) {
        (void)Send({mbim::BuildClose(tid)});  // a courtesy: nobody waits for CLOSE_DONE
    }
    channel_->Stop();
    Fail(std::move(requests), kHrDeviceNotAvailable);
    auto self = shared_from_this();
    plat::trace::Emitf("mbn", 4, 0, "interface %s removed", id_.c_str());
    // The task takes over the two references the fields held and drops them after the removal
    // event. The event is delivered only if an arrival was announced before; `self` keeps the
    // device alive until then.
    plat::com::PostToMta([self, object, connection, was_arrived] {
        if (was_arrived) {
            DeliverRemoval(self, object);
        }
        object->Release();
        connection->Release();
    });
}

// Returns a copy made under the lock, so the fields belong to one moment but may be out of date
// once the caller reads them.
DeviceState Device::State() const {
    std::lock_guard lock(mutex_);
    return state_;
}

bool Device::Arrived() const {
    std::lock_guard lock(mutex_);
    return arrived_ && !removed_;
}

bool Device::Removed() const {
    std::lock_guard lock(mutex_);
    return removed_;
}

// Both flags are needed: after SetLowPower(true), low_power_ is set at once while function_open_
// stays true until the device thread has closed the function.
bool Device::Up() const {
    std::lock_guard lock(mutex_);
    return arrived_ && function_open_ && !low_power_ && !removed_;
}

bool Device::LowPower() const {
    std::lock_guard lock(mutex_);
    return low_power_;
}

// Goes up by one with each entry into low power, so a caller that kept an earlier value can tell
// that its sessions have ended since.
uint64_t Device::SessionEpoch() const {
    std::lock_guard lock(mutex_);
    return epoch_;
}

bool Device::WaitUp(uint32_t timeout_ms) {
    std::unique_lock lock(mutex_);
    // Removal also ends the wait, so a caller does not sit out the time-out for a device that
    // cannot come up; the check after it turns that case into false.
    return plat::clock::WaitUntil(cv_, lock, plat::clock::Now() + Ms(timeout_ms),
                                  [&] { return removed_ || (arrived_ && function_open_ && !low_power_); }) &&
           !removed_;
}

// Records the wish and wakes the device thread, which does the closing and opening. Entry takes
// effect at once for clients: commands are refused and outstanding ones fail. Exit only withdraws
// the wish; low_power_ stays set until Run has opened the function again.
void Device::SetLowPower(bool low_power) {
    std::vector<Pending> requests;
    {
        std::lock_guard lock(mutex_);
        if (removed_) {
            return;
        }
        // Asking again while low power is already wanted changes nothing, so one suspension counts
        // once in suspends_ and epoch_.
        if (low_power && !want_low_power_) {
            want_low_power_ = true;
            ++suspends_;
            low_power_ = true;
            ++epoch_;
            requests = TakeRequests(false, 0);
        } else if (!low_power) {
            want_low_power_ = false;
        }
        cv_.notify_all();
    }
    Fail(std::move(requests), kHrLowPower);
}

// Returns a reference the caller must release, or null after Remove. AddRef happens under the lock
// because Remove clears the field under it; otherwise the last reference could go between the read
// and the AddRef.
IMbnInterface* Device::InterfaceObject() {
    std::lock_guard lock(mutex_);
    if (interface_object_ != nullptr) {
        interface_object_->AddRef();
    }
    return interface_object_;
}

IMbnConnection* Device::ConnectionObject() {
    std::lock_guard lock(mutex_);
    if (connection_object_ != nullptr) {
        connection_object_->AddRef();
    }
    return connection_object_;
}

// The device thread's loop. Each pass does one thing: open a closed function that is wanted, close
// one that was suspended, or sleep until the next deadline. mutex_ is held except during exchanges
// and posts, and as flags may change in those gaps, the branches end in `continue` to look at them
// afresh.
void Device::Run() {
    std::unique_lock lock(mutex_);
    while (!removed_) {
        if (!function_open_ && !want_low_power_) {
            // OpenFunction locks mutex_ itself and waits for replies that OnTransfer can hand over
            // only with that lock, so holding it here would deadlock.
            lock.unlock();
            const bool opened = OpenFunction();
            lock.lock();
            if (removed_) {
                break;
            }
            if (!opened) {
                plat::clock::WaitUntil(cv_, lock, plat::clock::Now() + Ms(kRetryOpenMs),
                                       [&] { return removed_ || want_low_power_; });
                continue;
            }
            function_open_ = true;
            // low_power_ and arrived_ are left as they are, so a device suspended during its first
            // opening has not arrived yet.
            if (want_low_power_) {
                continue;  // suspended while opening: close again
            }
            low_power_ = false;
            const bool first = !arrived_;
            arrived_ = true;
            // The first startup queries run with arrived_ false, so Apply stores their results
            // without events. What was read is noted here and announced right after the arrival.
            const bool home = state_.home_provider.has_value();
            const bool registration = state_.registration.has_value();
            IMbnInterface* object = interface_object_;
            // A reference for the posted task. The pointer cannot be null: Remove clears it
            // together with setting removed_, which was just checked under this lock.
            object->AddRef();
            // Wakes callers blocked in WaitUp.
            cv_.notify_all();
            lock.unlock();
            plat::trace::Emitf("mbn", 4, 0, "interface %s %s", id_.c_str(),
                               first ? "arrived" : "is up again");
            auto self = shared_from_this();
            plat::com::PostToMta([self, object, first, home, registration] {
                if (first) {
                    DeliverArrival(self, object);
                    if (home) {
                        DeliverInterfaceEvent(object, InterfaceEvent::kHomeProvider);
                    }
                    if (registration) {
                        DeliverRegistrationEvent(object, RegistrationEvent::kRegisterModeAvailable);
                    }
                }
                object->Release();
            });
            lock.lock();
            continue;
        }
        // Every entry into low power closes the function, even when the exit was asked for before the
        // thread got to it: the sessions have ended and the function is opened afresh.
        if (function_open_ && (want_low_power_ || suspends_done_ != suspends_)) {
            // Copied before unlocking, so an entry into low power during the exchange still counts
            // as unhandled. Example: a suspend and a resume before the thread wakes leave
            // want_low_power_ false but suspends_ 1 against suspends_done_ 0; the function is
            // closed here and opened on the next pass.
            suspends_done_ = suspends_;
            lock.unlock();
            CloseFunction();
            lock.lock();
            function_open_ = false;
            continue;
        }
        // With no client request outstanding the maximum stands, and the thread sleeps until it is
        // notified.
        int64_t next = std::numeric_limits<int64_t>::max();
        for (const auto& entry : pending_) {
            // Entries with a waiter are timed by Exchange itself and carry no deadline.
            if (!entry.second.waiter) {
                next = std::min(next, entry.second.deadline);
            }
        }
        // A request sent meanwhile wakes the thread only when its deadline comes before `next`
        // (SendServiceCommand): the thread wakes at or before every deadline and then looks again.
        timer_at_ = next;
        // Example: the thread sleeps until 5000 and a request with deadline 3000 is sent. It
        // lowers timer_at_ to 3000, the last condition holds, and the next pass sleeps until 3000.
        // A deadline of 9000 would not disturb the sleep; the scan after 5000 finds it.
        plat::clock::WaitUntil(cv_, lock, next, [&] {
            return removed_ || (!function_open_ && !want_low_power_) ||
                   (function_open_ && (want_low_power_ || suspends_done_ != suspends_)) || timer_at_ != next;
        });
        // Runs after every wake-up, whatever its cause; with nothing due the list is empty and the
        // loop goes on.
        std::vector<Pending> expired = TakeRequests(true, plat::clock::Now());
        if (!expired.empty()) {
            lock.unlock();
            plat::trace::Emitf("mbn", 3, 0,
                               "interface %s: %zu request(s) unanswered, completed with a time-out",
                               id_.c_str(), expired.size());
            Fail(std::move(expired), kHrTimeout);
            lock.lock();
        }
    }
}

// Sends OPEN and then reads the startup state, one query at a time. Only a failed OPEN or a
// removal counts as failure: a query that gets no usable answer is logged and leaves that part of
// state_ as it was. Called on the device thread without mutex_.
bool Device::OpenFunction() {
    uint32_t tid = 0;
    {
        std::lock_guard lock(mutex_);
        tid = NewTid();
    }
    mbim::Message reply;
    if (!Exchange({mbim::BuildOpen(tid, options_.max_control_transfer)}, tid, &reply)) {
        plat::trace::Emitf("mbn", 3, 0, "interface %s: no OPEN_DONE", id_.c_str());
        return false;
    }
    if (reply.type != mbim::kOpenDone || reply.status != mbim::kStatusSuccess) {
        plat::trace::Emitf("mbn", 3, 0, "interface %s: OPEN refused (type 0x%08x, status %u)", id_.c_str(),
                           reply.type, reply.status);
        return false;
    }
    constexpr uint32_t kStartupQueries[] = {mbim::kCidSubscriberReadyStatus, mbim::kCidEmergencyMode,
                                            mbim::kCidHomeProvider,          mbim::kCidRegisterState,
                                            mbim::kCidPacketService,         mbim::kCidDeviceServices};
    for (uint32_t cid : kStartupQueries) {
        mbim::Bytes info;
        if (!Query(cid, &info)) {
            plat::trace::Emitf("mbn", 3, 0, "interface %s: basic connect CID %u not read", id_.c_str(), cid);
            continue;
        }
        Events events;
        {
            std::lock_guard lock(mutex_);
            if (removed_) {
                return false;
            }
            // arrived_ decides about events: the first opening fills the state silently, a later
            // one reports what changed while the function was closed.
            Apply(cid, info, arrived_, &events);
        }
        // Outside the lock, because Post takes mutex_ to fetch the COM objects.
        Post(events);
    }
    return true;
}

// A missing CLOSE_DONE is only logged, since Run treats the function as closed either way and
// opens it afresh later.
void Device::CloseFunction() {
    uint32_t tid = 0;
    {
        std::lock_guard lock(mutex_);
        tid = NewTid();
    }
    mbim::Message reply;
    if (!Exchange({mbim::BuildClose(tid)}, tid, &reply) || reply.type != mbim::kCloseDone) {
        plat::trace::Emitf("mbn", 3, 0, "interface %s: no CLOSE_DONE", id_.c_str());
    }
}

// Turns an asynchronous message into a blocking call: it files a Waiter under the transaction ID,
// sends, and sleeps until OnMessage fills the Waiter, the time-out passes or the device is
// removed. Call it without mutex_. `reply` is written only when the result is true.
bool Device::Exchange(const std::vector<mbim::Bytes>& transfers, uint32_t tid, mbim::Message* reply) {
    auto waiter = std::make_shared<Waiter>();
    {
        std::lock_guard lock(mutex_);
        if (removed_) {
            return false;
        }
        Pending p;
        p.waiter = waiter;
        // Filed before sending, because the answer may arrive on the channel's thread before Send
        // returns, and OnMessage drops answers whose ID it does not find.
        pending_[tid] = p;
    }
    const bool sent = Send(transfers);
    std::unique_lock lock(mutex_);
    if (sent) {
        plat::clock::WaitUntil(reply_cv_, lock, plat::clock::Now() + Ms(options_.open_timeout_ms),
                               [&] { return waiter->done || removed_; });
    }
    // After an answer OnMessage has already erased the entry and this does nothing. After a
    // time-out it makes a late answer count as one to no outstanding request.
    pending_.erase(tid);
    // `done` decides, not the way the wait ended, so an answer that came in just before a removal
    // is still returned.
    if (!waiter->done) {
        return false;
    }
    *reply = std::move(waiter->message);
    return true;
}

// Succeeds only for a COMMAND_DONE of the same service and CID with status success; otherwise
// `info` is left untouched.
bool Device::Query(uint32_t cid, mbim::Bytes* info) {
    uint32_t tid = 0;
    {
        std::lock_guard lock(mutex_);
        tid = NewTid();
    }
    mbim::Message reply;
    if (!Exchange(mbim::BuildCommand(tid, mbim::kBasicConnect, cid, mbim::kCommandQuery, {},
                                     options_.max_control_transfer),
                  tid, &reply)) {
        return false;
    }
    if (reply.type != mbim::kCommandDone || reply.service != mbim::kBasicConnect || reply.cid != cid ||
        reply.status != mbim::kStatusSuccess) {
        return false;
    }
    *info = std::move(reply.info);
    return true;
}

// Stops at the first transfer the channel refuses, so false can also mean that the earlier
// fragments of the command have gone out.
bool Device::Send(const std::vector<mbim::Bytes>& transfers) {
    for (const mbim::Bytes& t : transfers) {
        if (!channel_->Send(t.data(), t.size())) {
            return false;
        }
    }
    return true;
}

// Runs on the channel's thread. mutex_ covers the Reassembler, which has no locking of its own,
// and is released before the rest because OnMessage takes it again. A problem with `error` 0 is
// logged but not reported to the function.
void Device::OnTransfer(const uint8_t* data, size_t length) {
    std::string problem;
    uint32_t error = 0;
    uint32_t error_tid = 0;
    std::optional<mbim::Message> message;
    {
        std::lock_guard lock(mutex_);
        if (removed_) {
            return;
        }
        message = reassembler_.Take(data, length, &problem, &error, &error_tid);
    }
    if (!problem.empty()) {
        plat::trace::Emitf("mbn", 2, 0, "interface %s: device error: %s (%zu bytes)", id_.c_str(),
                           problem.c_str(), length);
    }
    if (error != 0) {
        (void)Send({mbim::BuildHostError(error_tid, error)});
    }
    if (message) {
        OnMessage(std::move(*message));
    }
}

// Goes through DetachDevice so that the device also leaves the list. Remove, and with it
// channel_->Stop, then runs inside the channel's own callback. The result does not matter: false
// means another caller has already taken the device out.
void Device::OnClosed() {
    plat::trace::Emitf("mbn", 3, 0, "interface %s: MBIM channel closed by the device side", id_.c_str());
    (void)DetachDevice(id_);
}

// Sorts whole messages. Basic connect indications update the state, those of other services go to
// clients as raw data, and the rest are answers matched to pending_ by transaction ID. An answer
// either wakes an Exchange or becomes a completion for a client.
void Device::OnMessage(mbim::Message message) {
    if (message.type == mbim::kIndicateStatusMsg) {
        if (message.service == mbim::kBasicConnect) {
            Events events;
            {
                std::lock_guard lock(mutex_);
                // Removal is not checked here: Post finds no interface object afterwards and drops
                // the events.
                Apply(message.cid, message.info, arrived_, &events);
            }
            Post(events);
            return;
        }
        auto self = shared_from_this();
        plat::com::PostToMta([self, service = message.service, cid = message.cid,
                              info = std::move(message.info)] { DeliverDsEvent(self, service, cid, info); });
        return;
    }

    Pending request;
    {
        std::lock_guard lock(mutex_);
        auto it = pending_.find(message.tid);
        if (it == pending_.end()) {
            plat::trace::Emitf("mbn", 3, 0,
                               "interface %s: answer (type 0x%08x) to no outstanding request, tid %u",
                               id_.c_str(), message.type, message.tid);
            return;
        }
        // `done` and the message are set under the lock, so Exchange sees both or neither. The
        // Waiter outlives the erased entry because Exchange holds a shared_ptr to it.
        if (it->second.waiter) {
            it->second.waiter->done = true;
            it->second.waiter->message = std::move(message);
            pending_.erase(it);
            reply_cv_.notify_all();
            return;
        }
        // The copy carries the owner reference taken in SendServiceCommand. Erasing the entry
        // under the lock makes this the only completion: a time-out, low power, removal or failed
        // send can no longer find the request.
        request = it->second;
        pending_.erase(it);
    }

    DsCompletion c;
    c.kind = request.kind;
    c.service = request.owner;
    c.request_id = request.request_id;
    c.response_id = request.cid;
    // A FUNCTION_ERROR carrying the request's transaction ID ends up here as well, since its type
    // is not COMMAND_DONE.
    if (message.type != mbim::kCommandDone || message.service != request.service ||
        message.cid != request.cid) {
        plat::trace::Emitf("mbn", 2, 0,
                           "interface %s: request %u answered by a mismatched message (type 0x%08x)",
                           id_.c_str(), request.request_id, message.type);
        c.status = E_MBN_FAILURE;
    } else {
        c.status = StatusToHresult(message.status);
        // The answer lists all services of the device, so the CIDs of the one asked about are
        // picked out. If it is not listed, the completion succeeds with an empty list.
        if (request.kind == DsCompletion::Kind::kSupportedCommands) {
            std::vector<mbim::ServiceElement> services;
            if (SUCCEEDED(c.status) && mbim::ParseDeviceServices(message.info, &services)) {
                for (const auto& s : services) {
                    if (s.id == request.target) {
                        c.cids = s.cids;
                    }
                }
            } else if (SUCCEEDED(c.status)) {
                c.status = E_MBN_FAILURE;
            }
        } else if (SUCCEEDED(c.status)) {
            c.data = std::move(message.info);
        }
    }
    PostCompletion(std::move(c));
}

// Stores one basic connect structure in state_ and collects the events it causes. The caller holds
// mutex_ and posts the events after releasing it. Each structure is parsed into a local first, so
// malformed data leaves the state unchanged. With `fire` false the state is updated without
// events.
void Device::Apply(uint32_t cid, const mbim::Bytes& info, bool fire, Events* events) {
    auto note = [&](bool changed, auto event, auto& list) {
        if (fire && changed) {
            list.push_back(event);
        }
    };
    bool parsed = true;
    switch (cid) {
        case mbim::kCidSubscriberReadyStatus: {
            mbim::SubscriberReady s;
            if (!(parsed = mbim::ParseSubscriberReady(info, &s))) {
                break;
            }
            // A reference into state_, not a copy, so the comparisons must come before the new
            // value is moved in.
            const auto& old = state_.subscriber;
            // A first reading counts as a change. If only ready_state goes from 0 to 1 and both
            // IDs stay the same, only kReadyState is noted.
            note(!old || old->ready_state != s.ready_state, InterfaceEvent::kReadyState, events->interface);
            note(!old || old->subscriber_id != s.subscriber_id || old->sim_icc_id != s.sim_icc_id,
                 InterfaceEvent::kSubscriberInformation, events->interface);
            state_.subscriber = std::move(s);
            break;
        }
        case mbim::kCidEmergencyMode: {
            uint32_t mode = 0;
            if (!(parsed = mbim::ParseEmergencyMode(info, &mode))) {
                break;
            }
            note(state_.emergency_mode != mode, InterfaceEvent::kEmergencyMode, events->interface);
            state_.emergency_mode = mode;
            break;
        }
        case mbim::kCidHomeProvider: {
            mbim::Provider p;
            if (!(parsed = mbim::ParseProvider(mbim::InfoReader(info), &p))) {
                break;
            }
            // Noted on every report, even when the provider is the same as before.
            note(true, InterfaceEvent::kHomeProvider, events->interface);
            state_.home_provider = std::move(p);
            break;
        }
        // The list itself is neither parsed nor kept; clients are only told that it changed.
        case mbim::kCidPreferredProviders:
            note(true, InterfaceEvent::kPreferredProviders, events->interface);
            break;
        case mbim::kCidRegisterState: {
            mbim::Registration r;
            if (!(parsed = mbim::ParseRegistration(info, &r))) {
                break;
            }
            const auto& old = state_.registration;
            // Only mode and state raise events. A new provider name or data class is stored
            // without one.
            note(!old || old->register_mode != r.register_mode, RegistrationEvent::kRegisterModeAvailable,
                 events->registration);
            note(!old || old->register_state != r.register_state, RegistrationEvent::kRegisterState,
                 events->registration);
            state_.registration = std::move(r);
            break;
        }
        case mbim::kCidPacketService: {
            mbim::PacketService p;
            if (!(parsed = mbim::ParsePacketService(info, &p))) {
                break;
            }
            const auto& old = state_.packet_service;
            note(!old || old->state != p.state, RegistrationEvent::kPacketServiceState, events->registration);
            state_.packet_service = p;
            break;
        }
        case mbim::kCidDeviceServices: {
            std::vector<mbim::ServiceElement> services;
            if (!(parsed = mbim::ParseDeviceServices(info, &services))) {
                break;
            }
            state_.services = std::move(services);
            break;
        }
        case mbim::kCidConnect: {
            mbim::Connect c;
            if (!(parsed = mbim::ParseConnect(info, &c))) {
                break;
            }
            // Only session 0 is tracked; reports on other sessions change nothing and raise no
            // event.
            if (c.session_id == 0) {
                if (fire && c.activation_state != state_.connect.activation_state) {
                    events->connect = true;
                }
                state_.connect = c;
            }
            break;
        }
        // Other CIDs are ignored; `parsed` stays true, so they are not logged as malformed.
        default:
            break;
    }
    if (!parsed) {
        plat::trace::Emitf("mbn", 2, 0,
                           "interface %s: malformed information for basic connect CID %u (%zu bytes)",
                           id_.c_str(), cid, info.size());
    }
}

// Call it without mutex_, which InterfaceObject and ConnectionObject lock. The references they
// return pass to the task, which releases them after delivery. Once the device is removed there is
// no object, and the events are dropped.
void Device::Post(const Events& events) {
    if (events.interface.empty() && events.registration.empty() && !events.connect) {
        return;
    }
    IMbnInterface* object = InterfaceObject();
    IMbnConnection* connection = events.connect ? ConnectionObject() : nullptr;
    if (object == nullptr) {
        if (connection != nullptr) {
            connection->Release();
        }
        return;
    }
    // `events` is captured by copy, as the caller's object is gone by the time the task runs.
    // Interface events go first, then registration, then the connection change.
    plat::com::PostToMta([object, connection, events] {
        for (InterfaceEvent e : events.interface) {
            DeliverInterfaceEvent(object, e);
        }
        for (RegistrationEvent e : events.registration) {
            DeliverRegistrationEvent(object, e);
        }
        if (connection != nullptr) {
            DeliverConnectStateChange(connection);
            connection->Release();
        }
        object->Release();
    });
}

// Removes client requests from pending_ and returns them, either all or only those due by `now`.
// The caller holds mutex_ and takes over the owner reference in each, so it must complete every
// one, normally through Fail.
std::vector<Device::Pending> Device::TakeRequests(bool expired_only, int64_t now) {
    std::vector<Pending> out;
    for (auto it = pending_.begin(); it != pending_.end();) {
        // The comparison includes equality because Run sleeps until exactly the earliest deadline:
        // with `<`, waking at 5000 for a deadline of 5000 would find nothing to expire.
        if (!it->second.waiter && (!expired_only || it->second.deadline <= now)) {
            out.push_back(it->second);
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

// Completes each request with `status` and no data. The owner references pass on to
// PostCompletion.
void Device::Fail(std::vector<Pending> requests, HRESULT status) {
    for (Pending& p : requests) {
        DsCompletion c;
        c.kind = p.kind;
        c.service = p.owner;
        c.request_id = p.request_id;
        c.response_id = p.cid;
        c.status = status;
        PostCompletion(std::move(c));
    }
}

// Sends a client's command without waiting for the answer. An error result means that no
// completion will follow and that the owner's reference count is back where it was. After S_OK the
// request is completed once: by its answer, a time-out, low power or removal.
HRESULT Device::SendServiceCommand(IMbnDeviceService* owner, const mbim::Uuid& service, uint32_t cid,
                                   uint32_t type, const std::vector<uint8_t>& payload,
                                   DsCompletion::Kind kind, ULONG* request_id, const mbim::Uuid* target) {
    if (payload.size() > options_.max_command_size) {
        return E_INVALIDARG;
    }
    const ULONG id = NextRequestId();
    uint32_t tid = 0;
    std::vector<mbim::Bytes> transfers;
    {
        std::lock_guard lock(mutex_);
        if (removed_) {
            return kHrDeviceNotAvailable;
        }
        // function_open_ is set only after the startup queries, so commands are also refused with
        // kHrLowPower while the device is still starting.
        if (low_power_ || !function_open_) {
            return kHrLowPower;
        }
        tid = NewTid();
        transfers = mbim::BuildCommand(tid, service, cid, type, payload, options_.max_control_transfer);
        Pending p;
        p.kind = kind;
        p.owner = owner;
        p.request_id = id;
        p.service = service;
        p.cid = cid;
        if (target != nullptr) {
            p.target = *target;
        }
        p.deadline = plat::clock::Now() + Ms(options_.command_timeout_ms);
        // The reference must exist before the entry is visible, since whoever takes the entry
        // after the unlock will end up releasing it.
        owner->AddRef();
        pending_[tid] = p;
        if (p.deadline < timer_at_) {
            timer_at_ = p.deadline;
            cv_.notify_all();
        }
    }
    // The caller has the ID before any completion naming it can be delivered.
    *request_id = id;
    if (!Send(transfers)) {
        bool taken = false;
        {
            std::lock_guard lock(mutex_);
            // Whoever erases the entry settles the request. A count of 1 means nobody has
            // completed it, so the reference is dropped here and the error returned; 0 means a
            // completion is already under way and S_OK is right.
            taken = pending_.erase(tid) != 0;
        }
        if (taken) {
            owner->Release();
            return kHrDeviceNotAvailable;
        }
        // Already completed (removal or low power raced the send): that completion stands.
    }
    return S_OK;
}

// The query goes to the basic connect service, not to `target`; `target` is kept in the pending
// entry so OnMessage can filter the answer.
HRESULT Device::QuerySupportedCommands(IMbnDeviceService* owner, const mbim::Uuid& target,
                                       ULONG* request_id) {
    return SendServiceCommand(owner, mbim::kBasicConnect, mbim::kCidDeviceServices, mbim::kCommandQuery, {},
                              DsCompletion::Kind::kSupportedCommands, request_id, &target);
}

// Hands the completion to the MTA worker, so client code does not run on the channel's or the
// sender's thread. The Release balances the AddRef in SendServiceCommand and comes after delivery,
// which still needs the service object.
void Device::PostCompletion(DsCompletion completion) {
    plat::com::PostToMta([c = std::move(completion)]() mutable {
        DeliverDsCompletion(c);
        c.service->Release();
    });
}

// Null for a malformed ID as well as an unknown one. The shared_ptr keeps the device valid but not
// attached: it may be removed while the caller uses it.
std::shared_ptr<Device> FindDevice(std::u16string_view interface_id) {
    auto id = CanonicalId(interface_id);
    if (!id) {
        return nullptr;
    }
    std::lock_guard lock(g_devices_mutex);
    for (auto& d : Devices()) {
        if (d->Id() == *id) {
            return d;
        }
    }
    return nullptr;
}

// Returns a copy, so callers can go through the devices without holding the list's lock.
std::vector<std::shared_ptr<Device>> AllDevices() {
    std::lock_guard lock(g_devices_mutex);
    return Devices();
}

// Returns the canonical ID, or an empty string when there is no channel, the given ID is malformed
// or a device with that ID is attached.
std::string AttachDevice(std::shared_ptr<MbimChannel> channel, DeviceOptions options) {
    if (!channel) {
        return {};
    }
    std::string id;
    if (options.interface_id.empty()) {
        GUID g{};
        (void)CoCreateGuid(&g);
        // The text takes 39 bytes: 32 hex digits, 4 hyphens, 2 braces and the terminator.
        char text[40];
        std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1,
                      g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                      g.Data4[5], g.Data4[6], g.Data4[7]);
        id = text;
    } else {
        auto canonical = CanonicalId(plat::Utf8ToUtf16(options.interface_id));
        if (!canonical) {
            return {};
        }
        id = *canonical;
    }
    // BuildCommand needs at least 64 bytes per transfer: 32 becomes 64, 4096 stays. This has to
    // precede the construction of the Device, which keeps its own copy of the options.
    options.max_control_transfer = std::max<uint32_t>(options.max_control_transfer, 64);
    auto device = std::make_shared<Device>(std::move(channel), options, id);
    static std::atomic<uint32_t> next_index{17};
    // Set before the device enters the list, so other threads can read it without a lock. An
    // attach refused below still uses up its index and leaves a gap.
    device->if_index = next_index++;
    {
        std::lock_guard lock(g_devices_mutex);
        // The search and the insertion share one lock, so of two simultaneous attaches with the
        // same ID only one succeeds. The refused device was never started and is simply destroyed.
        for (auto& d : Devices()) {
            if (d->Id() == id) {
                return {};
            }
        }
        Devices().push_back(device);
    }
    device->Start();
    return id;
}

// The caller that takes the entry out of the list is the one that runs Remove; a second one finds
// nothing and gets false. A malformed ID skips the loop and also gives false.
bool DetachDevice(const std::string& interface_id) {
    std::shared_ptr<Device> device;
    {
        auto id = CanonicalId(plat::Utf8ToUtf16(interface_id));
        std::lock_guard lock(g_devices_mutex);
        auto& list = Devices();
        for (auto it = list.begin(); id && it != list.end(); ++it) {
            if ((*it)->Id() == *id) {
                device = *it;
                list.erase(it);
                break;
            }
        }
    }
    if (!device) {
        return false;
    }
    device->Remove();
    return true;
}

void DetachAll() {
    std::vector<std::shared_ptr<Device>> devices;
    {
        std::lock_guard lock(g_devices_mutex);
        // Empties the list in one step, so the devices can no longer be found while they are
        // removed one after another without the lock.
        devices.swap(Devices());
    }
    for (auto& d : devices) {
        d->Remove();
    }
}

// An unknown ID gives false at once; the function does not wait for a device to be attached.
bool WaitInterfaceUp(const std::string& interface_id, uint32_t timeout_ms) {
    auto device = FindDevice(plat::Utf8ToUtf16(interface_id));
    return device && device->WaitUp(timeout_ms);
}

// True means that the device was found and the wish passed on, not that the function has been
// closed or opened yet.
bool SetLowPower(const std::string& interface_id, bool low_power) {
    auto device = FindDevice(plat::Utf8ToUtf16(interface_id));
    if (!device) {
        return false;
    }
    device->SetLowPower(low_power);
    return true;
}

// Each getter locks the device separately, so the values of one entry may come from slightly
// different moments. Devices that have not arrived or are being removed are left out.
std::vector<Adapter> Adapters() {
    std::vector<Adapter> out;
    for (auto& d : AllDevices()) {
        const uint32_t index = d->if_index;
        if (!d->Arrived()) {
            continue;
        }
        Adapter a;
        a.name = d->Id();
        a.description = d->Options().description;
        a.friendly_name = d->Options().friendly_name;
        a.if_index = index;
        const DeviceState state = d->State();
        // IF_OPER_STATUS values, as GetAdaptersAddresses casts them: 5 dormant, 1 up, 2 down. Low
        // power is tested first, because the stored connection state may still say activated then.
        a.oper_status = d->LowPower()                                                      ? 5
                        : state.connect.activation_state == MBN_ACTIVATION_STATE_ACTIVATED ? 1
                                                                                           : 2;
        // NET_LUID layout: the interface type in the top 16 bits, the index from bit 24 up. Index
        // 17 gives 0x00F3000011000000.
        a.luid = static_cast<uint64_t>(243) << 48 | static_cast<uint64_t>(index) << 24;
        a.mtu = 1500;
        out.push_back(std::move(a));
    }
    return out;
}

}  // namespace plat::mbn
