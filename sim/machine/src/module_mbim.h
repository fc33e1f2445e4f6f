// The module's MBIM function behind its MHI channels 12 (host to device) and 13 (device to host): each
// transfer the host queues on 12 is one control transfer for the function, and each transfer the
// function produces fills one receive buffer the host posted on 13, in order. A transfer that finds
// no buffer posted waits for the next one. This is the only way to the function: the host reaches it
// through Wendrel and Pelmark.
//
// Threads: the module calls the ChannelFunction operations on its worker; the function's own output
// (answers it held back, indications) only wakes the worker, which writes it.
#pragma once

#include "sim/mbim/mbim_channel.h"
#include "sim/mbim/mbim_function.h"
#include "sim/module/channel_function.h"

namespace sim::machine {

class ModuleMbimChannels : public sim::ChannelFunction {
  public:
    static constexpr unsigned kOutChannel = 12;
    static constexpr unsigned kInChannel = 13;

    ModuleMbimChannels();

    void OnOutbound(const uint8_t* data, size_t length) override;
    void Pump() override;

    sim::MbimFunction& function() { return function_; }
    // The module's firmware starts again (a system error): the function closes without telling the
    // host, which is gone with the device, its level falls back to the power-on value, and what it
    // had not yet delivered is dropped. Any thread.
    void Restart();

  private:
    bool WriteInbound(const uint8_t* data, size_t length);
    void Wake();

    sim::MbimFunction function_;
    sim::MbimChannelAdapter adapter_;
};

}  // namespace sim::machine
