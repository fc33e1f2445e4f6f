// The timeline: milestone selection and formatting of trace lines and the machine's notes.
#include "sim/machine/timeline.h"

#include <array>

#include "plat/clock.h"

namespace sim::machine {
namespace {

// What the drivers trace at their milestones: bring-up, states and environments, children, channels,
// the boot host interface, recovery and power.
constexpr std::array<const char*, 26> kDriverMilestones = {"brought up",
                                                           "state ",
                                                           "execution environment",
                                                           "child ",
                                                           "control-signal channels",
                                                           "BHI:",
                                                           "recovery",
                                                           "link down",
                                                           "system error",
                                                           "failing the device",
                                                           "re-init",
                                                           "DriverEntry",
                                                           "detached",
                                                           "M3",
                                                           "M0",
                                                           "directed",
                                                           "device added",
                                                           "interface",
                                                           "S0 idle",
                                                           "READY",
                                                           "access denied",
                                                           "PCI function gone",
                                                           "composition",
                                                           "plug-in",
                                                           "plug-out",
                                                           "pipes restarted"};

// The match is a case-sensitive substring search anywhere in the text. Trailing blanks in the
// table matter: "child 2 started" matches "child ", while "children" does not.
bool ContainsAny(const std::string& text) {
    for (const char* word : kDriverMilestones) {
        if (text.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace

// `out` may be null, in which case lines are only stored. The stream stays the caller's to close
// and must outlive the last added line.
Timeline::Timeline(bool verbose, FILE* out) : verbose_(verbose), out_(out) {}

Timeline::~Timeline() {
    // The observer captures `this`, so it has to be removed before the members go away.
    Stop();
}

void Timeline::Start() {
    // The exchange lets one caller through, so a repeated Start installs nothing twice. Lines
    // recorded before a Stop remain after a new Start.
    if (started_.exchange(true)) {
        return;
    }
    plat::trace::Enable(true);
    plat::trace::SetObserver([this](const plat::trace::Line& line) {
        if (verbose_ || IsMilestone(line)) {
            Add(Format(line.time, line.component, line.text));
        }
    });
}

// The observer may run under the trace sink's own lock, so it is removed without holding mutex_.
void Timeline::Stop() {
    // Clears the observer only if Start had set it, which makes a second Stop, such as the
    // destructor's, harmless.
    if (started_.exchange(false)) {
        plat::trace::SetObserver({});
    }
}

void Timeline::Note(const std::string& component, const std::string& text) {
    // Bypasses the milestone filter and does not depend on Start, so a note is always recorded.
    Add(Format(plat::clock::Now(), component, text));
}

std::vector<std::string> Timeline::Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy made under the lock, so the caller can walk it while other threads add lines.
    return lines_;
}

bool Timeline::Contains(const std::string& needle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& line : lines_) {
        // Searches the formatted line, so the needle may also match the time or the padded
        // component name.
        if (line.find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool Timeline::IsMilestone(const plat::trace::Line& line) {
    // Errors and warnings of every component are milestones.
    if (line.level <= 3) {
        return true;
    }
    if (line.component == "module") {
        // State, boot stage and fault lines (flags 0x02, 0x08, 0x10), not ring or transfer detail.
        return (line.flags & 0x1A) != 0;
    }
    if (line.level > 4) {
        return false;
    }
    // Only level 4 gets this far, and the wording decides.
    return ContainsAny(line.text);
}

std::string Timeline::Format(int64_t time, const std::string& component, const std::string& text) {
    char prefix[48];
    // The cast keeps the fraction: two and a half seconds of ticks print as "[     2.500 s] ". An
    // overlong component name is cut at the buffer's 47 characters, but `text` is appended outside
    // it and stays whole.
    std::snprintf(prefix, sizeof(prefix), "[%10.3f s] %-8s ", double(time) / plat::clock::kTicksPerSecond,
                  component.c_str());
    return prefix + text;
}

void Timeline::Add(const std::string& line) {
    // Held across storing and printing, so the output has the same order as lines_.
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
    if (out_ != nullptr) {
        std::fprintf(out_, "%s\n", line.c_str());
        // Flushed per line so that the output is current even if the process ends abruptly.
        std::fflush(out_);
    }
}

}  // namespace sim::machine
