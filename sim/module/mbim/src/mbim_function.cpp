// The MBIM function's message layer: OPEN and CLOSE, command reassembly and validation, routing to
// the device services, scenario faults on answers, fragmentation of answers and indications, and
// the timer thread that sends held-back answers and times out incomplete commands.
//
// Locking: public operations take mutex_ and call the *Locked/Handle* helpers, which assume it; the
// output callback is called after the lock is released.
#include "sim/mbim/mbim_function.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "mbim_codec.h"
#include "plat/clock.h"
#include "plat/trace.h"

namespace sim {

using namespace mbim;

namespace {

// Runs the function as a state machine with two drivers, host transfers entering at Receive and
// deadlines in TimerThread, both serialised by mutex_. A command passes from ReceiveLocked through
// fragment assembly to ExecuteCommand, which applies a scenario fault, asks Dispatch for the
// answer and gives it to Emit or parks it in held_. Emit cuts messages to the current limit and
// queues them in output_, from which Poll and WaitForTransfer take them. Code that has queued
// output ends with Notify, which releases the lock during the callback, so state read before that
// call may have changed after it.
constexpr const char* kTrace = "mbim";
constexpr int kLevelWarning = 3;
constexpr int kLevelInfo = 4;
// Means that nothing is pending; as the largest value it is also the neutral start for the minimum
// in NextDeadline.
constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

int64_t MsToTicks(uint32_t ms) {
    // Widened before the multiplication, so long delays do not overflow 32 bits.
    return static_cast<int64_t>(ms) * plat::clock::kTicksPerMillisecond;
}

// Throws at the first bad value and otherwise returns its argument, so the constructor can check
// the parameters in its initialiser list, before the timer thread exists.
const MbimParams& Validate(const MbimParams& p) {
    auto fail = [](const std::string& what) { throw std::invalid_argument("MbimParams: " + what); };
    if (!IsValidLevel(p.power_on_level)) {
        fail("power_on_level must be 0, 1 or 4, not " + std::to_string(p.power_on_level));
    }
    // The lower bound also serves Fragment, which subtracts its 20-byte prefix from the limit and
    // needs room left for a body.
    if (p.max_control_message < kMinControlTransfer || p.max_control_message > 65536) {
        fail("max_control_message must lie in 64..65536, not " + std::to_string(p.max_control_message));
    }
    if (p.max_command_information == 0 || p.max_command_information > (1u << 20)) {
        fail("max_command_information must lie in 1..1048576");
    }
    if (p.fragment_timeout_ms == 0) {
        fail("fragment_timeout_ms must not be 0");
    }
    if (p.pci_device_id != module_identity::kPciDeviceIdModel1 &&
        p.pci_device_id != module_identity::kPciDeviceIdModel2) {
        fail("pci_device_id names no module model");
    }
    if (p.ready_state > kReadyStateDeviceLocked) {
        fail("ready_state must lie in 0..6");
    }
    for (const std::string* text : {&p.device_id, &p.firmware_info, &p.subscriber_id, &p.sim_icc_id,
                                    &p.home_provider_id, &p.home_provider_name}) {
        if (text->size() > 128) {
            fail("identity texts are at most 128 characters");
        }
    }
    return p;
}

}  // namespace

MbimFunction::MbimFunction(MbimParams params) : params_(Validate(params)), level_(params_.power_on_level) {
    // Started in the body, when all members are constructed, because the thread takes mutex_ and
    // reads the state at once.
    timer_ = std::thread([this] { TimerThread(); });
}

MbimFunction::~MbimFunction() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock so that the timer thread cannot test stop_ and then miss the wake-up.
        // The lock must be released before the join, since the thread needs it to leave its wait.
        stop_ = true;
    }
    timer_cv_.notify_all();
    timer_.join();
}

// ---------------------------------------------------------------------------------------------
// Public operations

void MbimFunction::Receive(const uint8_t* data, size_t length) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A null pointer or a zero length both become an empty transfer, which is answered as one
    // shorter than a header.
    ReceiveLocked(length == 0 ? nullptr : data, data == nullptr ? 0 : length);
    // The transfer may have created, moved or removed a deadline, so the timer thread has to work
    // out its wait again.
    timer_cv_.notify_all();
    Notify(lock);
}

// Takes the oldest transfer, not a whole message: a fragmented answer needs one call per fragment.
std::optional<std::vector<uint8_t>> MbimFunction::Poll() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (output_.empty()) {
        return std::nullopt;
    }
    std::vector<uint8_t> transfer = std::move(output_.front());
    output_.pop_front();
    return transfer;
}

std::optional<std::vector<uint8_t>> MbimFunction::WaitForTransfer(uint32_t timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Emit signals output_cv_ under the lock, and the predicate covers spurious wake-ups and
    // output queued beforehand. The queue is tested again afterwards because the wait may also end
    // by time-out.
    plat::clock::WaitUntil(output_cv_, lock, plat::clock::Now() + MsToTicks(timeout_ms),
                           [this] { return !output_.empty(); });
    if (output_.empty()) {
        return std::nullopt;
    }
    std::vector<uint8_t> transfer = std::move(output_.front());
    output_.pop_front();
    return transfer;
}

// Must not be called from inside the output callback: that call is itself counted in
// callbacks_running_, so the wait below would never end.
void MbimFunction::SetOutputCallback(std::function<void()> callback) {
    std::unique_lock<std::mutex> lock(mutex_);
    output_callback_ = std::move(callback);
    // A call of the old callback may be under way on another thread: once this returns, the old
    // callback (and whatever it refers to) is no longer used.
    callback_cv_.wait(lock, [this] { return callbacks_running_ == 0; });
}

void MbimFunction::HostDisconnected() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_) {
        plat::trace::Emitf(kTrace, kLevelInfo, 0, "host disconnected: closed");
    }
    EndSession();
    timer_cv_.notify_all();
}

void MbimFunction::ResetModem() {
    std::unique_lock<std::mutex> lock(mutex_);
    plat::trace::Emitf(kTrace, kLevelInfo, 0, "modem reset: level %u falls back to %u", level_,
                       params_.power_on_level);
    // The modem forgets what it was working on: held-back answers are not sent.
    held_.clear();
    // Unlike EndSession, this leaves open_, partial_ and subscriptions_ alone, so the host need
    // not open again and a half-received command can still be completed.
    ++session_;
    host_detached_ = false;
    // Raised before the level changes, so the host learns of the reset ahead of any indication
    // that SetLevel causes.
    Indicate(kUuidVendor, kVendorEventModemReset, {});
    SetLevel(params_.power_on_level);
    timer_cv_.notify_all();
    Notify(lock);
}

void MbimFunction::IndicateOpenDone() {
    std::unique_lock<std::mutex> lock(mutex_);
    Indicate(kUuidVendor, kVendorEventOpenDone, {});
    Notify(lock);
}

void MbimFunction::InjectFault(const MbimFault& fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A count of 0 would never apply and is ignored. A positive count is used up by matching
    // commands; ExecuteCommand does not decrement any other. Faults are tried in the order they
    // were injected.
    if (fault.count != 0) {
        faults_.push_back(fault);
    }
}

void MbimFunction::ClearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
}

uint32_t MbimFunction::FunctionalityLevel() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return level_;
}

bool MbimFunction::IsOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

// ---------------------------------------------------------------------------------------------
// Host-to-device messages

void MbimFunction::ReceiveLocked(const uint8_t* data, size_t length) {
    // Done first so that a late fragment is not accepted merely because the timer thread has not
    // run yet.
    ExpirePartial(plat::clock::Now());
    if (length < kHeaderSize) {
        plat::trace::Emitf(kTrace, kLevelWarning, 0, "host error: %zu-byte transfer is shorter than a header",
                           length);
        // There is no complete header to take a transaction ID from, hence 0; the later checks can
        // name the transfer's own ID.
        EmitFunctionError(0, kErrorLengthMismatch);
        return;
    }
    const uint32_t type = Get32(data);
    const uint32_t message_length = Get32(data + 4);
    const uint32_t tid = Get32(data + 8);
    if (length > params_.max_control_message) {
        plat::trace::Emitf(kTrace, kLevelWarning, 0, "host error: %zu-byte transfer exceeds %u (tid %u)",
                           length, params_.max_control_message, tid);
        EmitFunctionError(tid, kErrorMaxTransfer);
        return;
    }
    // A transfer must hold exactly one message: trailing bytes are as wrong as missing ones.
    if (message_length != length) {
        plat::trace::Emitf(kTrace, kLevelWarning, 0,
                           "host error: MessageLength %u differs from the %zu bytes received (tid %u)",
                           message_length, length, tid);
        EmitFunctionError(tid, kErrorLengthMismatch);
        return;
    }
    switch (type) {
        case kOpenMsg:
            // The exact size makes the read at offset 12 valid; the same holds for host errors
            // below.
            if (length != kOpenSize) {
                EmitFunctionError(tid, kErrorLengthMismatch);
                return;
            }
            HandleOpen(tid, Get32(data + 12));
            return;
        case kCloseMsg:
            if (length != kCloseSize) {
                EmitFunctionError(tid, kErrorLengthMismatch);
                return;
            }
            HandleClose(tid);
            return;
        case kHostErrorMsg:
            if (length != kStatusMsgSize) {
                EmitFunctionError(tid, kErrorLengthMismatch);
                return;
            }
            HandleHostError(tid, Get32(data + 12));
            return;
        case kCommandMsg:
            // Only commands need an open function; OPEN, CLOSE and host errors are handled in
            // either state.
            if (!open_) {
                plat::trace::Emitf(kTrace, kLevelWarning, 0, "host error: command before OPEN (tid %u)", tid);
                EmitFunctionError(tid, kErrorNotOpened);
                return;
            }
            HandleCommandFragment(data, length, tid);
            return;
        default:
            plat::trace::Emitf(kTrace, kLevelWarning, 0, "host error: unknown message type 0x%08x (tid %u)",
                               type, tid);
            EmitFunctionError(tid, kErrorUnknown);
            return;
    }
}

void MbimFunction::HandleOpen(uint32_t tid, uint32_t max_control_transfer) {
    // An OPEN always starts a new session, also on an open function: the host uses it to reset.
    EndSession();
    // The old session has already ended at this point, so a refused OPEN leaves the function
    // closed even if it was open before.
    if (max_control_transfer < kMinControlTransfer) {
        plat::trace::Emitf(kTrace, kLevelWarning, 0, "host error: OPEN with MaxControlTransfer %u",
                           max_control_transfer);
        Emit(StatusMessage(kOpenDone, tid, kStatusInvalidParameters));
        return;
    }
    // Both fields are set before anything is queued, because TransferLimit and Indicate depend on
    // them.
    open_ = true;
    max_control_transfer_ = max_control_transfer;
    plat::trace::Emitf(kTrace, kLevelInfo, 0, "opened, MaxControlTransfer %u (answers cut to %u)",
                       max_control_transfer, TransferLimit());
    Emit(StatusMessage(kOpenDone, tid, kStatusSuccess));
    // Queued after OPEN_DONE, so the host sees its OPEN answered first.
    if (params_.open_done_event) {
        Indicate(kUuidVendor, kVendorEventOpenDone, {});
    }
}

// Also succeeds on a function that is not open.
void MbimFunction::HandleClose(uint32_t tid) {
    EndSession();
    plat::trace::Emitf(kTrace, kLevelInfo, 0, "closed");
    Emit(StatusMessage(kCloseDone, tid, kStatusSuccess));
}

// Drops what belongs to the host's session without sending errors for it. Transfers already in
// output_ stay queued, and scenario faults, preferred providers and the packet-service detach
// survive.
void MbimFunction::EndSession() {
    open_ = false;
    ++session_;
    max_control_transfer_ = 0;
    partial_.reset();
    held_.clear();
    subscriptions_.reset();
}

void MbimFunction::HandleHostError(uint32_t tid, uint32_t error) {
    plat::trace::Emitf(kTrace, kLevelInfo, 0, "host reports error %u for tid %u", error, tid);
    // Other errors are only traced. Neither case is answered, and a cancel does not recall
    // transfers already queued in output_.
    if (error != kErrorCancel) {
        return;
    }
    // The host gave up on the command: its answer, held back or still being assembled, is dropped.
    held_.erase(std::remove_if(held_.begin(), held_.end(),
                               [&](const HeldAnswer& h) { return h.transaction_id == tid; }),
                held_.end());
    if (partial_ && partial_->transaction_id == tid) {
        partial_.reset();
    }
}

void MbimFunction::HandleCommandFragment(const uint8_t* data, size_t length, uint32_t tid) {
    if (length < kHeaderSize + kFragmentHeaderSize) {
        EmitFunctionError(tid, kErrorLengthMismatch);
        return;
    }
    const uint32_t total = Get32(data + 12);
    const uint32_t current = Get32(data + 16);
    if (total == 0 || current >= total) {
        plat::trace::Emitf(kTrace, kLevelWarning, 0, "host error: fragment %u of %u (tid %u)", current, total,
                           tid);
        AbandonPartial(tid);
        EmitFunctionError(tid, kErrorFragmentOutOfSequence);
        return;
    }

    if (current == 0) {
        if (partial_) {
            // A new command began before the last one was complete: that one is abandoned.
            plat::trace::Emitf(kTrace, kLevelWarning, 0,
                               "host error: tid %u started before tid %u had its %u fragments", tid,
                               partial_->transaction_id, partial_->total_fragments);
            EmitFunctionError(partial_->transaction_id, kErrorFragmentOutOfSequence);
            partial_.reset();
        }
        if (length < kCommandFixedSize) {
            EmitFunctionError(tid, kErrorLengthMismatch);
            return;
        }
        const uint32_t information_length = Get32(data + 44);
        const size_t carried = length - kCommandFixedSize;
        if (information_length > params_.max_command_information) {
            plat::trace::Emitf(kTrace, kLevelWarning, 0,
                               "host error: %u information bytes exceed %u (tid %u)", information_length,
                               params_.max_command_information, tid);
            EmitFunctionError(tid, kErrorMaxTransfer);
            return;
        }
        if (total == 1 ? carried != information_length : carried > information_length) {
            plat::trace::Emitf(
                kTrace, kLevelWarning, 0,
                "host error: InformationBufferLength %u with %zu bytes in fragment 0 of %u (tid %u)",
                information_length, carried, total, tid);
            EmitFunctionError(tid, kErrorLengthMismatch);
            return;
        }
        if (total == 1) {
            ExecuteCommand(tid, GetUuid(data + 20), Get32(data + 36), Get32(data + 40),
                           data + kCommandFixedSize, carried);
            return;
        }
        partial_ = Partial{
            tid, total, 1, information_length, plat::clock::Now(), std::vector<uint8_t>(data, data + length)};
        return;
    }

    if (!partial_ || partial_->transaction_id != tid || partial_->total_fragments != total ||
        partial_->next_fragment != current) {
        plat::trace::Emitf(kTrace, kLevelWarning, 0, "host error: unexpected fragment %u of %u (tid %u)",
                           current, total, tid);
        AbandonPartial(tid);
        EmitFunctionError(tid, kErrorFragmentOutOfSequence);
        return;
    }
    Partial& p = *partial_;
    const size_t carried = length - kHeaderSize - kFragmentHeaderSize;
    const size_t have = p.message.size() - kCommandFixedSize;
    const bool last = current + 1 == total;
    if (have + carried > p.information_length || (last && have + carried != p.information_length)) {
        plat::trace::Emitf(kTrace, kLevelWarning, 0,
                           "host error: fragments carry %zu of %u information bytes (tid %u)", have + carried,
                           p.information_length, tid);
        partial_.reset();
        EmitFunctionError(tid, kErrorLengthMismatch);
        return;
    }
    p.message.insert(p.message.end(), data + kHeaderSize + kFragmentHeaderSize, data + length);
    p.next_fragment++;
    p.last_arrival = plat::clock::Now();
    if (last) {
        Partial whole = std::move(*partial_);
        partial_.reset();
        const uint8_t* m = whole.message.data();
        ExecuteCommand(tid, GetUuid(m + 20), Get32(m + 36), Get32(m + 40), m + kCommandFixedSize,
                       whole.information_length);
    }
}

void MbimFunction::AbandonPartial(uint32_t tid) {
    // The command being assembled is dropped; when it is another transaction than the fragment that
    // ended it, its host is told as well, or it would wait for an answer that never comes.
    if (partial_ && partial_->transaction_id != tid) {
        plat::trace::Emitf(kTrace, kLevelWarning, 0, "host error: tid %u abandoned after %u of %u fragments",
                           partial_->transaction_id, partial_->next_fragment, partial_->total_fragments);
        EmitFunctionError(partial_->transaction_id, kErrorFragmentOutOfSequence);
    }
    partial_.reset();
}

void MbimFunction::ExpirePartial(int64_t now) {
    // Strictly later than the limit; NextDeadline adds one tick to match. The error is queued
    // before the reset because it still needs the stored ID, and next_fragment equals the number
    // of fragments received.
    if (partial_ && now - partial_->last_arrival > MsToTicks(params_.fragment_timeout_ms)) {
        plat::trace::Emitf(kTrace, kLevelWarning, 0, "host error: tid %u got %u of %u fragments in time",
                           partial_->transaction_id, partial_->next_fragment, partial_->total_fragments);
        EmitFunctionError(partial_->transaction_id, kErrorTimeoutFragment);
        partial_.reset();
    }
}

void MbimFunction::ExecuteCommand(uint32_t tid, const Uuid& service, uint32_t cid, uint32_t type,
                                  const uint8_t* information, size_t information_length) {
    // Comes before the fault search, so a duplicate does not use up a fault. An ID is busy only
    // while its answer sits in held_; once queued, it may be used again.
    for (const HeldAnswer& h : held_) {
        if (h.transaction_id == tid) {
            plat::trace::Emitf(kTrace, kLevelWarning, 0, "host error: tid %u is still being answered", tid);
            EmitFunctionError(tid, kErrorDuplicatedTid);
            return;
        }
    }

    // The first matching scenario fault decides what becomes of the answer.
    std::optional<MbimFault> fault;
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->service == service && it->cid == cid && (!it->command_type || *it->command_type == type)) {
            // Copied because the entry may be erased next. The erase invalidates the iterator, so
            // the loop has to end here.
            fault = *it;
            if (it->count > 0 && --it->count == 0) {
                faults_.erase(it);
            }
            break;
        }
    }

    Answer answer;
    // kFail and kReplace skip Dispatch, so the command has no effect on the function. kDrop and
    // kDelay let it run: its state changes take place although the host sees no answer, or a late
    // one.
    if (fault && fault->action == MbimFault::Action::kFail) {
        plat::trace::Emitf(kTrace, kLevelInfo, 0, "scenario: cid %u (tid %u) fails with status %u", cid, tid,
                           fault->status);
        answer.status = fault->status;
    } else if (fault && fault->action == MbimFault::Action::kReplace) {
        plat::trace::Emitf(kTrace, kLevelInfo, 0,
                           "scenario: cid %u (tid %u) answered with status %u and %zu bytes", cid, tid,
                           fault->status, fault->information.size());
        answer = Answer{fault->status, fault->information};
    } else if (type != kCommandTypeQuery && type != kCommandTypeSet) {
        answer.status = kStatusInvalidParameters;
    } else {
        // Indications that the command causes follow its answer.
        defer_indications_ = true;
        answer = Dispatch(service, cid, type, information, information_length);
        defer_indications_ = false;
    }
    // A failed command answers with a status only; a replacement keeps its bytes, so a scenario
    // can pair a failure status with data.
    if (answer.status != kStatusSuccess && !(fault && fault->action == MbimFault::Action::kReplace)) {
        answer.information.clear();
    }
    std::vector<uint8_t> done =
        ServiceMessage(kCommandDone, tid, service, cid, answer.status, answer.information);

    if (fault && fault->action == MbimFault::Action::kDrop) {
        plat::trace::Emitf(kTrace, kLevelInfo, 0, "scenario: answer to cid %u (tid %u) is lost", cid, tid);
    } else if (fault && fault->action == MbimFault::Action::kDelay) {
        plat::trace::Emitf(kTrace, kLevelInfo, 0, "scenario: answer to cid %u (tid %u) held back %u ms", cid,
                           tid, fault->delay_ms);
        // The session number ties the answer to this session, so TimerThread will not send it into
        // a later one. Even a delay of 0 goes through the timer thread.
        held_.push_back(
            HeldAnswer{plat::clock::Now() + MsToTicks(fault->delay_ms), session_, tid, std::move(done)});
    } else {
        Emit(done);
    }
    // Sent now in every case: for a lost or held-back answer they reach the host without it, or
    // before it.
    for (const auto& indication : deferred_) {
        Emit(indication);
    }
    deferred_.clear();
}

MbimFunction::Answer MbimFunction::Dispatch(const Uuid& service, uint32_t cid, uint32_t type,
                                            const uint8_t* information, size_t information_length) {
    if (service == kUuidBasicConnect) {
        return BasicConnect(cid, type, information, information_length);
    }
    // With the vendor service not offered, its commands get the same status as those to an unknown
    // service.
    if (service == kUuidVendor && params_.vendor_service) {
        return Vendor(cid, type, information, information_length);
    }
    return Answer{kStatusNoDeviceSupport, {}};
}

// ---------------------------------------------------------------------------------------------
// Device-to-host messages

uint32_t MbimFunction::TransferLimit() const {
    if (!open_) {
        return params_.max_control_message;
    }
    return std::min(max_control_transfer_, params_.max_control_message);
}

void MbimFunction::Emit(const std::vector<uint8_t>& message) {
    const uint32_t type = Get32(message.data());
    // Only these two types carry a fragment header that Fragment can rewrite. The 16-byte status
    // messages always fit, as no limit is below 64.
    if (type == kCommandDone || type == kIndicateStatusMsg) {
        for (auto& fragment : Fragment(message, TransferLimit())) {
            output_.push_back(std::move(fragment));
        }
    } else {
        output_.push_back(message);
    }
    // Tells Notify that the callback is due; waiters in WaitForTransfer are woken directly.
    output_added_ = true;
    output_cv_.notify_all();
}

void MbimFunction::EmitFunctionError(uint32_t tid, uint32_t error) {
    Emit(StatusMessage(kFunctionErrorMsg, tid, error));
}

void MbimFunction::Indicate(const Uuid& service, uint32_t cid, const std::vector<uint8_t>& information) {
    // Tested when the event is raised, so a deferred indication is not tested again when it is
    // sent. Events on a closed function are lost, not kept for the next OPEN.
    if (!open_ || !Subscribed(service, cid)) {
        return;
    }
    // Indications answer no command, hence transaction ID 0.
    auto message = ServiceMessage(kIndicateStatusMsg, 0, service, cid, 0, information);
    if (defer_indications_) {
        deferred_.push_back(std::move(message));
    } else {
        Emit(message);
    }
}

// No list lets everything through, an empty list nothing, and an entry without CIDs every CID of
// its service.
bool MbimFunction::Subscribed(const Uuid& service, uint32_t cid) const {
    if (!subscriptions_) {
        return true;
    }
    for (const Subscription& s : *subscriptions_) {
        if (s.service == service &&
            (s.cids.empty() || std::find(s.cids.begin(), s.cids.end(), cid) != s.cids.end())) {
            return true;
        }
    }
    return false;
}

// Expects the lock held and returns with it held, but releases it in between so that the callback
// can call Poll. It makes one call however many transfers were added, so the callback should drain
// the queue.
void MbimFunction::Notify(std::unique_lock<std::mutex>& lock) {
    if (!output_added_) {
        return;
    }
    // Cleared even without a callback, so one installed later is not called for transfers already
    // waiting.
    output_added_ = false;
    if (!output_callback_) {
        return;
    }
    // Copied and counted under the lock: SetOutputCallback may replace the member during the call,
    // and it waits for the count to fall to 0.
    std::function<void()> callback = output_callback_;
    ++callbacks_running_;
    lock.unlock();
    callback();
    lock.lock();
    if (--callbacks_running_ == 0) {
        callback_cv_.notify_all();
    }
}

// ---------------------------------------------------------------------------------------------
// Timer thread: held-back answers and the fragment time-out

int64_t MbimFunction::NextDeadline() const {
    int64_t next = kNever;
    for (const HeldAnswer& h : held_) {
        next = std::min(next, h.due);
    }
    if (partial_) {
        // The extra tick matches the strict comparison in ExpirePartial: with the last arrival at
        // 1000 and a time-out of 500 ticks, 1500 is still in time and 1501 is not. Without it the
        // thread would wake too early and find nothing expired.
        next = std::min(next, partial_->last_arrival + MsToTicks(params_.fragment_timeout_ms) + 1);
    }
    return next;
}

void MbimFunction::TimerThread() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        const int64_t deadline = NextDeadline();
        if (deadline == kNever) {
            timer_cv_.wait(lock, [&] { return stop_ || NextDeadline() != kNever; });
            continue;
        }
        // Ends early whenever the nearest deadline changes, be it earlier, later or gone. Whatever
        // ended the wait, the steps below act only on what is due by the clock.
        plat::clock::WaitUntil(timer_cv_, lock, deadline,
                               [&] { return stop_ || NextDeadline() != deadline; });
        if (stop_) {
            break;
        }
        const int64_t now = plat::clock::Now();
        ExpirePartial(now);
        std::vector<HeldAnswer> due;
        for (auto it = held_.begin(); it != held_.end();) {
            if (it->due <= now) {
                due.push_back(std::move(*it));
                it = held_.erase(it);
            } else {
                ++it;
            }
        }
        // Several answers may be due in one pass, and held_ is in order of arrival, not of due
        // time.
        std::sort(due.begin(), due.end(),
                  [](const HeldAnswer& a, const HeldAnswer& b) { return a.due < b.due; });
        for (const HeldAnswer& h : due) {
            // Last guard against answering into a session other than the one that issued the
            // command.
            if (h.session == session_ && open_) {
                plat::trace::Emitf(kTrace, kLevelInfo, 0, "scenario: late answer to tid %u sent",
                                   h.transaction_id);
                Emit(h.message);
            }
        }
        // Releases the lock during the callback, so the loop reads stop_ and the deadlines afresh
        // afterwards.
        Notify(lock);
    }
}

}  // namespace sim
