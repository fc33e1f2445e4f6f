// What the machine asks of the platform's PnP, power and I/O managers: in-process drivers, the INF
// files, bus enumeration, system sleep, device removal, the device list and I/O control requests with a
// requestor's identity. Kept in one place so the machine itself speaks only in these terms.
#pragma once

#include <ntddk.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/machine/machine.h"

namespace sim::machine::glue {

// A driver that the PnP manager calls in process (the service is named by an INF file).
void RegisterDriver(const std::string& service, PDRIVER_INITIALIZE entry);
// The INF files the PnP manager installs drivers from.
void UseInfFiles(const std::vector<std::string>& paths);
// Enumerates the PCI bus and waits until the PnP manager has nothing left to do.
void EnumerateBus();
void WaitIdle();
// System sleep (S3, or S4 when hibernating) and resume (S0); false when the manager refused.
bool SystemSleep(bool hibernate = false);
bool SystemWake();

std::vector<DeviceInfo> Devices();
// Orderly removal of a device (query-remove first).
bool RemoveDevice(const std::string& instance);

// Sends an I/O control request to a device name ("\??\ViZurOra") as `requestor`. The output holds
// `outputLength` bytes, of which the first *information are the answer.
int32_t Ioctl(const std::u16string& name, Requestor requestor, uint32_t code,
              const std::vector<uint8_t>& input, uint32_t outputLength, std::vector<uint8_t>* output,
              uint64_t* information);

// Pool still allocated under a tag.
size_t PoolBlocks(ULONG tag);
// Unloads every driver that no device uses any more.
void Shutdown();

}  // namespace sim::machine::glue
