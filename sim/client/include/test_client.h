// A test client driver for Pelmark's child device, bound by its test_mhiclient.inf to the child's
// hardware ID as the emulation driver is. At prepare hardware it gets the version-2 client interface
// through the query interface (or, when that fails or the options say so, through
// IOCTL_MHI_GET_INTERFACE_V2 sent to the child), enumerates the device and registers for
// execution-environment reports in status slot 0. Tests and the runner then drive it from their own
// threads: open a channel pair, post receive buffers, send data and read what came back.
//
// The driver registers in-process (ClientDriverEntry under the service name kService). Everything here
// may be called from any test thread at PASSIVE_LEVEL; the driver's callbacks run on Pelmark's workers.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "mhi_client.h"

namespace pelmark_test {

inline constexpr const char* kClientService = "PelmarkTestClient";

enum class InterfaceSource { kNone, kQueryInterface, kIoctl };

struct ClientOptions {
    bool skipQueryInterface = false;  // fetch the interface through the IOCTL only
    // When not 0, the child's stack idles to D3 after that many milliseconds (S0 idle, no wake), so
    // that it no longer holds its parent in D0. The client's own calls do not power it up.
    ULONG idleAfterMs = 0;
};

struct ClientStatus {
    bool bound = false;  // prepare hardware ran and the interface was obtained
    InterfaceSource source = InterfaceSource::kNone;
    USHORT interfaceSize = 0;
    USHORT interfaceVersion = 0;
    bool contextIsParent = false;  // Context names a device (query interface) or is NULL (IOCTL)
    ULONG deviceCount = 0;
    MHI_DEVICE_ENTRY entry = {};
    MHI_DATA_WINDOW window = {};
    MHI_STATUS registerResult = MHI_STATUS_ERROR;
    ULONG environmentAtRegister = 0;
    std::vector<ULONG> reports;        // status callback values, in order
    bool reportsAtPassive = true;      // every status callback ran at PASSIVE_LEVEL
    bool completionsAtPassive = true;  // every completion callback ran at PASSIVE_LEVEL
    uint64_t sendsCompleted = 0;
    uint64_t receivesCompleted = 0;
    uint64_t bytesReceived = 0;
    uint64_t signalRecords = 0;  // kind-1 records on either channel of the pair
    ULONG lastSignalValue = 0;
    uint64_t releases = 0;  // release hardware calls
};

extern "C" DRIVER_INITIALIZE ClientDriverEntry;

void SetClientOptions(const ClientOptions& options);
ClientStatus ClientSnapshot();
// Waits (platform time) until `predicate` holds for the client's status. The predicate runs under the
// client's lock: it must read only the status it is given and call nothing here.
bool ClientWaitFor(const std::function<bool(const ClientStatus&)>& predicate, uint32_t timeoutMs);

// The interface the bound client holds (a copy), or nullptr when none is bound.
const MHI_CLIENT_INTERFACE_V2* ClientInterface();

// Opens channels `out` and `in` and posts `receives` buffers of `bufferSize` bytes on `in`.
MHI_STATUS ClientOpenPair(ULONG out, ULONG in, ULONG receives, ULONG bufferSize);
// Queues `data` as one transfer on the open outbound channel (NOTIFY set).
MHI_STATUS ClientSend(const std::vector<uint8_t>& data);
// The data units received since the pair was opened, in order.
std::vector<std::vector<uint8_t>> ClientReceived();
// The same, emptying the record.
std::vector<std::vector<uint8_t>> ClientTakeReceived();
MHI_STATUS ClientSendSignals(ULONG value);
// Closes both channels, resetting each on the module's side first unless `reset` is false (after a
// re-initialisation, which reset the rings already). Their buffers are kept until the driver unloads
// (descriptors still queued are not handed back).
void ClientClosePair(bool reset = true);
bool ClientPairOpen();

}  // namespace pelmark_test
