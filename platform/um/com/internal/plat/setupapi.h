// The machine's side of the device list that SetupAPI shows: whether a recorded device instance is
// present and its most recent device power state. The simulated PnP manager installs the answer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace plat::setupapi {

struct DeviceStatus {
    bool present = true;
    uint32_t power_state = 1;  // DEVICE_POWER_STATE: 1 D0 .. 4 D3
};

// `query` gets an instance ID such as "PCI\VEN_1F5E&DEV_0A11&SUBSYS_40111F5E&REV_01\3&11583659&0&00"
// and answers nothing for a device it does not know (then: present, D0). An empty function removes it.
void SetStatusQuery(std::function<std::optional<DeviceStatus>(const std::string& instance_id)> query);

}  // namespace plat::setupapi
