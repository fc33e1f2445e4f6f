// The machine's mobile-broadband service behind the Mobile Broadband API (mbnapi.h): the simulated
// machine and the tests attach each modem's MBIM function to it through an MBIM channel, and the
// service drives that function over MBIM as the operating system's does.
//
// On attach the service opens the function (OPEN with its maximum control transfer), reads the
// subscriber ready status, emergency mode, home provider, registration, packet service and device
// services, and then reports the interface's arrival. From then on the interface exists for the API
// and a WWAN adapter (IfType 243) for GetAdaptersAddresses. Indications update the state and raise
// the API's events; device-service commands become MBIM commands whose completions carry the
// request ID that the call returned. A request the function never answers completes with
// HRESULT_FROM_WIN32(ERROR_TIMEOUT) after `command_timeout_ms`; an answer that comes later is
// dropped. Detaching completes every outstanding request with an error and reports the removal.
//
// Thread-safe. Channel deliveries may come on any thread; events go out on the COM runtime's MTA
// worker.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace plat::mbn {

// Carries MBIM control transfers (each one MBIM message or fragment) between the service and one
// modem's MBIM function.
class MbimChannel {
  public:
    using Receiver = std::function<void(const uint8_t* data, size_t length)>;
    virtual ~MbimChannel() = default;
    // Starts delivery: each device-to-host transfer goes to `receiver`, in order, on a thread of the
    // channel (never inside Send); `closed` is called once if the device side goes away.
    virtual void Start(Receiver receiver, std::function<void()> closed) = 0;
    // One host-to-device transfer; false when the channel is closed.
    virtual bool Send(const uint8_t* data, size_t length) = 0;
    // Ends delivery; on return no receiver or `closed` call runs or will run. Idempotent.
    virtual void Stop() = 0;
};

// A channel inside the process: host-to-device transfers go to `to_device` on the sending thread;
// the device side hands its transfers to FromDevice (any thread), and the channel's thread delivers
// them in order. The in-process road to sim::MbimFunction.
class InProcessChannel : public MbimChannel {
  public:
    explicit InProcessChannel(std::function<void(const uint8_t* data, size_t length)> to_device);
    ~InProcessChannel() override;
    void Start(Receiver receiver, std::function<void()> closed) override;
    bool Send(const uint8_t* data, size_t length) override;
    void Stop() override;

    void FromDevice(std::vector<uint8_t> transfer);
    // The device side went away: Send fails from now on and `closed` is called.
    void CloseFromDevice();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// A channel over a connected local socket (AF_UNIX, SOCK_SEQPACKET) that carries one transfer per
// packet: the machine's road to a modem whose MBIM function is served in another process or thread.
class SocketChannel : public MbimChannel {
  public:
    // Takes ownership of a connected socket.
    explicit SocketChannel(int fd);
    // Connects to the socket at `path`; null when that fails.
    static std::shared_ptr<SocketChannel> Connect(const std::string& path);
    ~SocketChannel() override;
    void Start(Receiver receiver, std::function<void()> closed) override;
    bool Send(const uint8_t* data, size_t length) override;
    void Stop() override;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

struct DeviceOptions {
    // The interface ID and adapter name: a GUID in braces; empty: a new GUID.
    std::string interface_id;
    std::u16string description = u"Mobile Broadband Adapter";
    std::u16string friendly_name = u"Cellular";
    // MaxControlTransfer named in OPEN; commands longer than this are fragmented.
    uint32_t max_control_transfer = 4096;
    // Largest device-service command payload accepted (IMbnDeviceServicesContext::MaxCommandSize).
    uint32_t max_command_size = 4096;
    // Platform milliseconds: the wait for OPEN_DONE and for each start-up query, and the life of an
    // unanswered device-service request.
    uint32_t open_timeout_ms = 5000;
    uint32_t command_timeout_ms = 30000;
};

// Attaches a modem. Returns its interface ID at once; the interface arrives once the function has
// opened and its state has been read. Empty when the options' interface ID is malformed or in use.
std::string AttachDevice(std::shared_ptr<MbimChannel> channel, DeviceOptions options = {});
// Removes a modem (as unplugging it does); false when no such interface is attached.
bool DetachDevice(const std::string& interface_id);
void DetachAll();
// Waits up to `timeout_ms` of platform time until the interface has arrived (or has come back up
// after a low-power period).
bool WaitInterfaceUp(const std::string& interface_id, uint32_t timeout_ms);
// Suspend and resume of the modem: in low power the service closes the MBIM function, open command
// sessions end, opening one completes with ERROR_NDIS_LOW_POWER_STATE and the adapter is dormant;
// leaving it the service opens the function again and reads its state anew.
bool SetLowPower(const std::string& interface_id, bool low_power);

// The WWAN adapters that IP Helper lists: one per interface that has arrived and not been removed.
struct Adapter {
    std::string name;  // the interface ID
    std::u16string description;
    std::u16string friendly_name;
    uint32_t if_index = 0;
    uint32_t oper_status = 0;  // IF_OPER_STATUS: 1 up (connected), 2 down, 5 dormant (low power)
    uint64_t luid = 0;
    uint32_t mtu = 0;
};
std::vector<Adapter> Adapters();

}  // namespace plat::mbn
