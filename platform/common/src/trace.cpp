/*
 * Collects trace lines in memory, optionally echoing them to stderr and passing them to one
 * observer. Emitf formats and hands over to Emit, which stores the line; Snapshot and Contains
 * read what is kept. Nothing is recorded until Enable turns tracing on.
 */
#include "plat/trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "plat/clock.h"

namespace plat::trace {
namespace {

std::atomic<bool> g_enabled{false};
std::atomic<bool> g_echo{false};

// The lock guards both the lines and the observer; the two switches are atomics outside it.
struct Store {
    std::mutex lock;
    std::vector<Line> lines;
    std::function<void(const Line&)> observer;
};

Store& Get() {
    static Store* store = new Store;  // never destroyed: trace points may fire during exit
    return *store;
}

constexpr size_t kMaxLines = 200000;

}  // namespace

// Relaxed order is enough for a switch that guards no other data; a thread may notice a change
// slightly late.
bool Enabled() {
    return g_enabled.load(std::memory_order_relaxed);
}

void Enable(bool on, bool echo) {
    g_echo.store(echo);
    g_enabled.store(on);
}

void Emit(const std::string& component, int level, uint32_t flags, std::string text) {
    if (!Enabled()) {
        return;
    }
    Line line{clock::Now(), component, level, flags, std::move(text)};
    if (g_echo.load()) {
        // The cast comes before the division so that fractions of a second survive.
        std::fprintf(stderr, "[%10.3f] %-8s %s\n", static_cast<double>(line.time) / clock::kTicksPerSecond,
                     line.component.c_str(), line.text.c_str());
    }
    Store& s = Get();
    std::function<void(const Line&)> observer;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.lines.size() >= kMaxLines) {
            // Dropping the oldest half at once, 100000 lines, avoids shifting the whole vector for
            // every line once the limit is reached.
            s.lines.erase(s.lines.begin(), s.lines.begin() + kMaxLines / 2);
        }
        s.lines.push_back(line);
        // The observer is copied and called after the lock is released, so it may itself call
        // Snapshot or Contains without deadlock. A line already under way can still reach an
        // observer that has just been replaced.
        observer = s.observer;
    }
    if (observer) {
        observer(line);
    }
}

void Emitf(const char* component, int level, uint32_t flags, const char* format, ...) {
    // Emit checks again, but testing here saves the formatting while tracing is off.
    if (!Enabled()) {
        return;
    }
    char buffer[1024];
    va_list args;
    va_start(args, format);
    // Text beyond 1023 characters is cut off.
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    Emit(component, level, flags, buffer);
}

std::vector<Line> Snapshot() {
    Store& s = Get();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.lines;
}

void Clear() {
    Store& s = Get();
    std::lock_guard<std::mutex> guard(s.lock);
    s.lines.clear();
}

// The component must match exactly, the needle anywhere in the text.
bool Contains(const std::string& component, const std::string& needle) {
    Store& s = Get();
    std::lock_guard<std::mutex> guard(s.lock);
    for (const Line& l : s.lines) {
        if (l.component == component && l.text.find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// An empty function turns observing off.
void SetObserver(std::function<void(const Line&)> observer) {
    Store& s = Get();
    std::lock_guard<std::mutex> guard(s.lock);
    s.observer = std::move(observer);
}

}  // namespace plat::trace
