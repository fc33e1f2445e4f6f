// Serves the class driver's MBIM message stream as a character device, the way a Linux host's MBIM
// driver offers it to user-space MBIM tools: a pseudo-terminal in raw mode (no echo, no line editing,
// no character translation on either side) whose slave, path(), the tool opens and reads and writes
// MBIM transfers on, one message per write. The tool's byte stream is cut into transfers by their
// MessageLength (a read may end inside a message or hold several); a command the tool fragments to
// its own MaxControlTransfer is put back together and handed to the driver whole. The driver's
// messages go to the tool whole, or, when longer than the MaxControlTransfer of the tool's last OPEN,
// in fragments of that size as a function sends them. A transfer the stream cannot carry (a length
// outside 12..65536, fragments out of sequence) is answered with MBIM_FUNCTION_ERROR_MSG.
//
// The node offers no ioctl: a tool that asks the device node for its largest message gets ENOTTY and
// uses its default (4096 for most), which the driver's own fragmentation makes safe whatever the
// function's wMaxControlMessage is.
//
// Clients: the node is meant for one tool at a time. Opens and closes of the node are watched
// (inotify); messages from the driver while no tool has it open are dropped rather than left for the
// next tool, and when the last tool closes it, what it left unread and any part-message it wrote are
// discarded. The queue towards a tool that does not read is bounded: the oldest whole message is
// dropped, with a trace, so the driver never waits for the tool.
//
// Threads: one thread of the device's own does all reads and writes of the pseudo-terminal; the
// driver's sink only queues. Public calls may come from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/host/mbim_class_driver.h"

namespace sim::host {

struct MbimPtyStats {
    uint64_t opens = 0;             // opens of the node seen
    uint64_t messagesToDriver = 0;  // whole messages handed to the driver
    uint64_t transfersToClient = 0;
    uint64_t dropped = 0;   // driver messages not delivered: no client, or the queue was full
    uint64_t badInput = 0;  // transfers from the client refused (answered with FUNCTION_ERROR)
    uint64_t notSent = 0;   // whole messages the driver did not take (the function was not up)
};

class MbimPtyDevice {
  public:
    // Opens the pseudo-terminal and takes over the driver's message sink until destroyed. The driver
    // must outlive this object. ok() tells whether the node could be made (error() says why not).
    explicit MbimPtyDevice(MbimClassDriver& driver);
    ~MbimPtyDevice();
    MbimPtyDevice(const MbimPtyDevice&) = delete;
    MbimPtyDevice& operator=(const MbimPtyDevice&) = delete;

    bool ok() const;
    const std::string& error() const;
    // The node a tool opens ("/dev/pts/N").
    const std::string& path() const;
    // Whether a tool has the node open now.
    bool ClientOpen() const;
    MbimPtyStats Stats() const;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace sim::host
