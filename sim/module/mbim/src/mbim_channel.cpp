// The MBIM function behind a pair of channels.
#include "sim/mbim/mbim_channel.h"

namespace sim {

MbimChannelAdapter::MbimChannelAdapter(MbimFunction& function, InWriter in_writer, std::function<void()> wake)
    : function_(function), in_writer_(std::move(in_writer)) {
    if (wake) {
        function_.SetOutputCallback(std::move(wake));
    } else {
        function_.SetOutputCallback([this] { Pump(); });
    }
}

MbimChannelAdapter::~MbimChannelAdapter() {
    function_.SetOutputCallback({});
}

void MbimChannelAdapter::OnOutTransfer(const uint8_t* data, size_t length) {
    function_.Receive(data, length);
}

void MbimChannelAdapter::Pump() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (;;) {
        if (!held_) {
            held_ = function_.Poll();
            if (!held_) {
                return;
            }
        }
        if (!in_writer_(held_->data(), held_->size())) {
            return;  // no host buffer on the in channel: offered again at the next Pump
        }
        held_.reset();
    }
}

bool MbimChannelAdapter::HasHeldTransfer() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.has_value();
}

}  // namespace sim
