// The module's MBIM function behind channels 12/13 (see module_mbim.h).
#include "module_mbim.h"

namespace sim::machine {

ModuleMbimChannels::ModuleMbimChannels()
    : adapter_(
          function_, [this](const uint8_t* data, size_t length) { return WriteInbound(data, length); },
          [this] { Wake(); }) {}

void ModuleMbimChannels::OnOutbound(const uint8_t* data, size_t length) {
    adapter_.OnOutTransfer(data, length);
    // The answer, when the function gave one at once, goes out on this same pass of the worker.
    adapter_.Pump();
}

void ModuleMbimChannels::Pump() {
    adapter_.Pump();
}

void ModuleMbimChannels::Restart() {
    function_.HostDisconnected();
    function_.ResetModem();
    while (function_.Poll()) {
    }
}

bool ModuleMbimChannels::WriteInbound(const uint8_t* data, size_t length) {
    sim::ChannelPort* port = Port();
    return port != nullptr && port->WriteInbound(data, length);
}

void ModuleMbimChannels::Wake() {
    if (sim::ChannelPort* port = Port()) {
        port->Wake();
    }
}

}  // namespace sim::machine
