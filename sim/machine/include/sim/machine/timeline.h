// The runner's timeline: one line per milestone of the simulated PC, with the platform time, the
// component and what happened. It reads the platform trace sink live (drivers' trace points, the
// module's state and boot lines) and takes the machine's own notes. Any thread may call any member.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "plat/trace.h"

namespace sim::machine {

class Timeline {
  public:
    // `verbose` prints every trace line, not only the milestones; lines go to `out` as they happen
    // (nullptr: recorded only).
    Timeline(bool verbose, FILE* out);
    ~Timeline();
    Timeline(const Timeline&) = delete;
    Timeline& operator=(const Timeline&) = delete;

    // Starts and stops reading the trace sink.
    void Start();
    void Stop();

    // A milestone of the machine itself ("machine", "client", ...).
    void Note(const std::string& component, const std::string& text);
    // The lines printed so far.
    std::vector<std::string> Lines() const;
    // True when a printed line contains `needle`.
    bool Contains(const std::string& needle) const;

    // Whether a trace line is a milestone worth a timeline line.
    static bool IsMilestone(const plat::trace::Line& line);
    static std::string Format(int64_t time, const std::string& component, const std::string& text);

  private:
    void Add(const std::string& line);

    const bool verbose_;
    FILE* const out_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::atomic<bool> started_{false};
};

}  // namespace sim::machine
