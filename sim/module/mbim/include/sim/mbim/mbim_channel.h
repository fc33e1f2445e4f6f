// Fits the MBIM function behind a pair of channels: host-to-device transfers arrive from the host's
// out channel (MHI channel 12), device-to-host transfers go to the in channel (13), one transfer per
// host buffer, in order. A transfer that finds no host buffer posted is kept and offered again.
//
// Threads: OnOutTransfer and Pump may be called from any thread; the in-channel writer is called
// under the adapter's lock, one transfer at a time. Without a wake function, output produced on the
// function's timer thread is written from that thread; with one, the adapter only calls `wake`
// and the transport calls Pump from its own thread.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/mbim/mbim_function.h"

namespace sim {

class MbimChannelAdapter {
  public:
    // Writes one transfer into a host buffer of the in channel; false when none is posted.
    using InWriter = std::function<bool(const uint8_t* data, size_t length)>;

    // Takes over the function's output callback until destroyed.
    MbimChannelAdapter(MbimFunction& function, InWriter in_writer, std::function<void()> wake = {});
    ~MbimChannelAdapter();
    MbimChannelAdapter(const MbimChannelAdapter&) = delete;
    MbimChannelAdapter& operator=(const MbimChannelAdapter&) = delete;

    // One transfer that the host queued on the out channel.
    void OnOutTransfer(const uint8_t* data, size_t length);
    // Moves queued device-to-host transfers into the in channel while it accepts them; call when the
    // host posts in-channel buffers and when woken.
    void Pump();
    bool HasHeldTransfer() const;

  private:
    MbimFunction& function_;
    InWriter in_writer_;
    mutable std::mutex mutex_;
    std::optional<std::vector<uint8_t>> held_;
};

}  // namespace sim
