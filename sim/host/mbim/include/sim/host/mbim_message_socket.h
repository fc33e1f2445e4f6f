// Serves the class driver's MBIM message stream on a local SOCK_SEQPACKET socket, one MBIM transfer per
// packet, as the machine serves the module's function to the Mobile Broadband API (the path named by
// HKLM\HARDWARE\Simulation\MBIM "Socket"). What the client sends (whole messages, or the fragments of a
// command cut to its own MaxControlTransfer) is put back together and handed to the driver whole; the
// driver's messages go to the client whole. One client at a time; a new one replaces the old. The
// socket lives as long as this object: the machine keeps it while the function is bound, so the
// client (and with it the WWAN adapter that IP Helper lists) goes away with the function.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "sim/host/mbim_class_driver.h"

namespace sim::host {

class MbimMessageSocket {
  public:
    // Listens at `path` (an existing file there is replaced) and takes over the driver's message sink
    // until destroyed. ok() tells whether the socket could be made.
    MbimMessageSocket(MbimClassDriver& driver, const std::string& path);
    ~MbimMessageSocket();
    MbimMessageSocket(const MbimMessageSocket&) = delete;
    MbimMessageSocket& operator=(const MbimMessageSocket&) = delete;

    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }
    unsigned Connections() const { return connections_.load(); }

  private:
    void Serve();

    MbimClassDriver& driver_;
    std::string path_;
    int listen_ = -1;
    int client_ = -1;  // guarded by mutex_
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> connections_{0};
    std::mutex mutex_;
    std::thread thread_;
};

}  // namespace sim::host
