// The radio scenario: Velmora under the machine's service control manager brings the module's radio
// to full function through the Mobile Broadband API.
#pragma once

#include <string>

#include "sim/machine/machine.h"

namespace sim::machine {

bool RunRadio(Machine& machine, const RadioOptions& radio, std::string* reason);

}  // namespace sim::machine
