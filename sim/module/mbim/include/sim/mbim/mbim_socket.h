// Serves an MBIM function on a local SOCK_SEQPACKET socket, one MBIM transfer per packet: the machine's
// stand-in for the path from the operating system's mobile-broadband service to the module. One client
// is served at a time; a client that connects replaces the previous one (a restarted service process
// connects again), which is disconnected. A client that goes, or is replaced, leaves the function
// closed, as a CLOSE would. An empty packet is a message like any other (the function refuses it as
// too short). Device-to-host transfers produced while no client is connected are dropped, as a
// function whose host side is closed would drop them.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "sim/mbim/mbim_function.h"

namespace sim {

class MbimSocketServer {
  public:
    // Listens at `path` (an existing file there is replaced) and takes over the function's output
    // callback until destroyed. `ok()` tells whether the socket could be made.
    MbimSocketServer(MbimFunction& function, const std::string& path);
    ~MbimSocketServer();
    MbimSocketServer(const MbimSocketServer&) = delete;
    MbimSocketServer& operator=(const MbimSocketServer&) = delete;

    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }
    // How many clients have connected so far.
    unsigned Connections() const { return connections_.load(); }

  private:
    void Serve();
    // Disconnects the current client, if any, and closes the function. Serving thread only.
    void DropClient();

    MbimFunction& function_;
    std::string path_;
    int listen_ = -1;
    int client_ = -1;         // written by the serving thread under send_mutex_
    int wake_[2] = {-1, -1};  // a byte written here ends the serving thread
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> connections_{0};
    std::mutex send_mutex_;
    std::thread thread_;
};

}  // namespace sim
