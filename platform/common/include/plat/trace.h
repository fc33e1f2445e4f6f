// One trace sink for the whole simulated machine: driver trace points (WPP), the simulated module's
// host-error and milestone lines, the service's debugger output. Tests read the recorded lines; the
// runner prints them. Recording is off until a reader enables it, so a trace point that nobody reads
// costs one relaxed load.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace plat::trace {

struct Line {
    int64_t time;           // platform ticks
    std::string component;  // "pelmark", "module", ...
    int level;              // 1 critical .. 5 verbose, as TRACE_LEVEL_*
    uint32_t flags;         // the component's flag bits
    std::string text;
};

bool Enabled();
// Turns recording on or off; `echo` additionally prints each line to stderr as it is recorded.
void Enable(bool on, bool echo = false);
void Emit(const std::string& component, int level, uint32_t flags, std::string text);
// printf-style convenience.
void Emitf(const char* component, int level, uint32_t flags, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

std::vector<Line> Snapshot();
void Clear();
// True when a recorded line of `component` contains `needle`.
bool Contains(const std::string& component, const std::string& needle);
// Optional live observer (the runner's timeline); empty function removes it.
void SetObserver(std::function<void(const Line&)> observer);

}  // namespace plat::trace
