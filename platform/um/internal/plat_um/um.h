// The user-mode platform's own interface, beside the Windows calls: the simulated machine's state
// folder and how Windows paths map into it, the debugger output that programs write, and the
// machine's suspend/resume events as a process receives them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat::um {

// The state folder: PLATFORM_STATE_DIR, else /tmp/plat-state-<uid>. Created on first use, mode 0700.
std::string StateDir();
// For hosts and tests; takes effect for every later call in this process.
void SetStateDir(const std::string& folder);

// Maps a Windows path into the state folder: "C:\ProgramData\X" -> "<state>/C/ProgramData/X". A path
// without a drive is taken on drive C. "." and ".." are resolved lexically and never climb above the
// drive, so no Windows path names a file outside the state folder.
std::string NativePath(std::string_view windowsPath);

// Debugger output of every process of the machine (OutputDebugString*, FatalAppExitW), in order, as
// "<pid>: <text>". Kept in the state folder.
std::vector<std::string> DebugOutput();
void ClearDebugOutput();

// Hands a suspend/resume event (PBT_*) to this process's registered callbacks on its power-notification
// thread; returns at once.
void DeliverPowerEvent(uint32_t type);
// Waits until every event handed over so far has been delivered.
void FlushPowerEvents();

}  // namespace plat::um
