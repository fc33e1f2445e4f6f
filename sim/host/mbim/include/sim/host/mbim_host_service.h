// The machine's MBIM edge over the host's USB stack: registers the class driver with the host and,
// while an MBIM function is bound, serves its message stream on a local socket at `path` (the path
// that HKLM\HARDWARE\Simulation\MBIM "Socket" names for the Mobile Broadband API). At plug-out the
// socket closes, and the client goes with it (and so does the WWAN adapter that IP Helper lists for
// it). One function is served at a time; a second one bound meanwhile is driven but not served.
//
// Threads: the binding callbacks run on the device's thread; the public calls may come from any
// thread. The host may outlive the service: bindings made after it was destroyed are not served.
#pragma once

#include <memory>
#include <string>

#include "sim/host/mbim_class_driver.h"
#include "sim/host/usb_host.h"

namespace sim::host {

class MbimHostService {
  public:
    MbimHostService(UsbHost& host, std::string path, MbimHostOptions options = {});
    ~MbimHostService();
    MbimHostService(const MbimHostService&) = delete;
    MbimHostService& operator=(const MbimHostService&) = delete;

    // The served function's driver (for the WWAN packets), or null while none is bound.
    std::shared_ptr<MbimClassDriver> Driver() const;
    // Waits up to `timeoutMs` of platform time until a function is bound, served and up.
    bool WaitUp(uint32_t timeoutMs) const;
    const std::string& path() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace sim::host
