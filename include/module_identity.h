// The modem module's identity, shared by the drivers, the service and the simulated module: the maker's
// PCI vendor ID, the PCI device IDs of the two module models, their subsystem IDs, and the USB IDs of
// the emulated device. Plain constants, no dependencies, usable from kernel and user mode.
#pragma once

#include <stdint.h>

namespace module_identity {

constexpr uint16_t kPciVendorId = 0x1F5E;
constexpr uint16_t kPciDeviceIdModel1 = 0x0A11;
constexpr uint16_t kPciDeviceIdModel2 = 0x0A12;
constexpr uint16_t kPciSubsystemVendorId = 0x1F5E;
constexpr uint16_t kPciSubsystemIdModel1 = 0x4011;
constexpr uint16_t kPciSubsystemIdModel2 = 0x4012;
constexpr uint8_t kPciRevisionId = 0x01;
// Network controller, other.
constexpr uint32_t kPciClassCode = 0x028000;

constexpr uint16_t kUsbVendorId = 0x3E11;
constexpr uint16_t kUsbProductIdModel1 = 0x1011;
constexpr uint16_t kUsbProductIdModel2 = 0x1012;

}  // namespace module_identity
