// LogHelper: the service's one log. Timestamped lines through spdlog's asynchronous logger "PlovisLog"
// to rotating files under the program-data folder; whether anything is written is decided once at
// Init by the registry value IsAll. Also the service's registry reader ReadDWORDRegValue.
//
// Every thread of the service logs through it; formatting happens on the caller's thread, writing and
// flushing on spdlog's pool thread.
#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#define LOG_TYPE_ERROR 1
#define LOG_TYPE_INFO 2
#define LOG_TYPE_WARN 3
#define LOG_TYPE_INFO2 4
#define LOG_TYPE_RAW 5
#define LOG_TYPE_OPERATION 6

class LogHelper {
  public:
    static LogHelper& GetInstance();

    // Creates the folder, names the file, builds the logger and applies IsAll. When the log file cannot
    // be opened the service runs without a log.
    void Init();
    // One line of the given type (1 error, 2 and 4 information, 3 warning, 5 raw, 6 operation), the
    // message formatted printf-style and cut to 1023 characters.
    void WriteLog(int type, const char* operation, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    // "{0} h : + {1}" and "{0} h : - {1}" at information level.
    void WriteEntry(const char* operation);
    void WriteExit(const char* operation);
    // Drops every logger and stops spdlog; later lines are dropped silently.
    void Shutdown();
    // Runs LogCleanupTask as an asynchronous task and waits for it.
    void CleanOldLogs();
    // Deletes log files older than 90 days, then the oldest until the rest total less than 100 MiB.
    void DeleteFileWhileExceedMaxSizeAndTime(const char* folder);

    std::shared_ptr<spdlog::logger> m_logger;

    LogHelper(const LogHelper&) = delete;
    LogHelper& operator=(const LogHelper&) = delete;

  private:
    LogHelper() = default;
    static void WriteLine(const std::shared_ptr<spdlog::logger>& logger, int type, const char* tid,
                          const char* operation, const char* text);
    // Set while a logger is open and not shut down; lines are written only then.
    std::atomic<bool> m_active{false};
};

// The log folder ("<program data>\Tarvell Zororezu Inc\Plovis") into `folder` (MAX_PATH characters);
// false when the environment has no program-data folder or the text does not fit.
bool GetLogFolder(char (&folder)[MAX_PATH]);
int LogCleanupTask();

// The low byte of a REG_DWORD value under HKEY_LOCAL_MACHINE; 1 when the key or value is absent, is
// not REG_DWORD or is empty.
unsigned char ReadDWORDRegValue(LPCWSTR subKey, LPCWSTR valueName);

constexpr const char* kLogFilePrefix = "tarvell_plovis_monitor_";
constexpr const char* kLogFileSuffix = ".log";
