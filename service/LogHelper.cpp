// The service's log and registry reader. Runs on every thread of the service.
#include "LogHelper.h"

#include <cstdarg>
#include <cstdio>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <sddl.h>
#include <spdlog/async.h>
#include <spdlog/pattern_formatter.h>

#include "log_file_sink.h"

namespace {

// Writes the service's log through spdlog, deletes old log files and reads single bytes from the
// registry. Init prepares the folder and the logger and sets m_active last; until then the write
// methods drop their lines. WriteLog formats the message and passes it to WriteLine, which chooses
// level and layout, while WriteEntry and WriteExit log directly. Shutdown clears m_active before
// it takes spdlog down. The cleanup runs as a task that returns to the singleton and logs its own
// deletions.
constexpr size_t kMaxFileSize = 0x100000;  // 1 MiB
constexpr size_t kMaxFiles = 100;
constexpr uint64_t kMaxTotalSize = 0x6400000;  // 100 MiB
constexpr double kMaxAgeSeconds = 7776000;     // 90 days
// FILETIME counts 100-nanosecond ticks from 1601; this is 11644473600 seconds times 10,000,000.
constexpr int64_t kTicksFrom1601To1970 = 116444736000000000LL;

// Only the service's account may write the log folder; administrators may read it.
constexpr const WCHAR* kLogFolderSddl = u"D:P(A;OICI;GA;;;SY)(A;OICI;GRGX;;;BA)";

// The age is negative when a file's creation time lies ahead of the clock; such a file sorts after
// those with a real age.
struct LogFileItem {
    double age;  // seconds
    uint64_t size;
    std::string name;
};

// Greater age first; at equal age greater size first; at equal size the greater name first.
struct LogFileItemGreater {
    bool operator()(const LogFileItem& a, const LogFileItem& b) const {
        if (a.age != b.age) {
            return a.age > b.age;
        }
        if (a.size != b.size) {
            return a.size > b.size;
        }
        // std::set drops an element that compares equal to one it holds. Ages are whole seconds,
        // so two files can tie on age and size, and the name keeps both in the set.
        return a.name > b.name;
    }
};

std::u16string AnsiToWide(const std::string& text) {
    // With -1 as the input length the count includes the terminator: "abc" gives 4, and the final
    // resize cuts it to 3. A failed conversion leaves one character, which the resize turns into
    // an empty string.
    int length = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    std::u16string wide(length > 0 ? static_cast<size_t>(length) : 1, u'\0');
    if (length > 0) {
        (void)MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(), length);
    }
    wide.resize(wide.size() - 1);
    return wide;
}

void ThreadIdText(char (&text)[16]) {
    snprintf(text, sizeof(text), "%08x", GetCurrentThreadId());
}

// Creates each folder of `path` below the program-data folder `base`: the folders up to `base` as
// the system has them, the service's own with rights for the service's account only.
void CreateLogFolders(const std::string& path, size_t baseLength) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(kLogFolderSddl, SDDL_REVISION_1, &descriptor,
                                                             nullptr)) {
        attributes.lpSecurityDescriptor = descriptor;
    }
    // The added backslash makes the loop stop at the last folder too, since it creates one folder
    // per backslash.
    std::string text = path + "\\";
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            continue;
        }
        // With the base "C:\ProgramData" (14 characters), the backslash after it has i = 14, and
        // 15 > 15 is false, so that folder gets default security; deeper ones get the descriptor.
        // The result is ignored because creating a folder that already exists fails.
        std::u16string folder = AnsiToWide(text.substr(0, i + 1));
        (void)CreateDirectoryW(folder.c_str(), i + 1 > baseLength + 1 ? &attributes : nullptr);
    }
    if (descriptor != nullptr) {
        // The conversion allocates the descriptor for the caller to free with LocalFree. It must
        // outlive the loop, as the attributes point to it.
        LocalFree(descriptor);
    }
}

}  // namespace

LogHelper& LogHelper::GetInstance() {
    static LogHelper instance;
    return instance;
}

bool GetLogFolder(char (&folder)[MAX_PATH]) {
    char programData[MAX_PATH];
    DWORD length = GetEnvironmentVariableA("programdata", programData, MAX_PATH);
    // Zero means the variable is missing or empty; when the buffer is too small, the call returns
    // the size it needs, which is at least MAX_PATH.
    if (length == 0 || length >= MAX_PATH) {
        return false;
    }
    int n = snprintf(folder, MAX_PATH, "%s\\Tarvell Zororezu Inc\\Plovis", programData);
    // snprintf returns the length the whole text would have, so MAX_PATH or more means it was cut.
    return n > 0 && n < MAX_PATH;
}

void LogHelper::Init() {
    char folder[MAX_PATH];
    if (!GetLogFolder(folder)) {
        return;  // no folder to log into: the service runs without a log
    }
    char programData[MAX_PATH];
    DWORD baseLength = GetEnvironmentVariableA("programdata", programData, MAX_PATH);
    CreateLogFolders(folder, baseLength);

    SYSTEMTIME now;
    GetLocalTime(&now);
    char name[MAX_PATH];
    snprintf(name, sizeof(name), "tarvell_plovis_monitor_%04d-%02d-%02d_%02d.%02d.%02d.log", now.wYear,
             now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);
    char path[MAX_PATH];
    int n = snprintf(path, sizeof(path), "%s\\%s", folder, name);
    if (n <= 0 || n >= MAX_PATH) {
        return;
    }

    try {
        spdlog::init_thread_pool(8192, 1);
        // Written through the Win32 file calls, which name the file in the machine's file system.
        auto sink = std::make_shared<LogFileSink>(path, kMaxFileSize, kMaxFiles);
        auto logger = std::make_shared<spdlog::async_logger>("PlovisLog", sink, spdlog::thread_pool(),
                                                             spdlog::async_overflow_policy::block);
        // A line that meets a logger already shut down is dropped without a word.
        logger->set_error_handler([](const std::string&) {});
        spdlog::register_logger(logger);
        logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
            "%Y-%m-%d %H:%M:%S.%e %v", spdlog::pattern_time_type::local, "\r\n"));
        logger->flush_on(spdlog::level::trace);
        spdlog::flush_every(std::chrono::seconds(3));
        logger->set_level(spdlog::level::off);
        m_logger = logger;
    } catch (const spdlog::spdlog_ex&) {
        // The file cannot be created (the folder is missing or not writable): no log, and the
        // service goes on.
        spdlog::shutdown();
        return;
    }

    // CommonUtil::ReadAllLogRegValue
    if (ReadDWORDRegValue(u"SOFTWARE\\Tarvell Zororezu Inc\\Logs", u"IsAll") == 1) {
        m_logger->set_level(spdlog::level::trace);
    }
    m_active = true;
}

void LogHelper::WriteLog(int type, const char* operation, const char* format, ...) {
    if (!m_active || format == nullptr) {
        return;
    }
    // The local copy keeps the logger object alive for the whole call.
    std::shared_ptr<spdlog::logger> logger = m_logger;
    // Init leaves the level at either trace or off, so this one test covers every type and saves
    // formatting a line that would be dropped.
    if (!logger || !logger->should_log(spdlog::level::trace)) {
        return;
    }
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);  // cut to 1023 characters
    va_end(args);
    char tid[16];
    ThreadIdText(tid);
    try {
        WriteLine(logger, type, tid, operation, text);
    } catch (const spdlog::spdlog_ex&) {
        // The logger was shut down meanwhile: the line is lost, as every line after the shutdown.
    }
}

void LogHelper::WriteLine(const std::shared_ptr<spdlog::logger>& logger, int type, const char* tid,
                          const char* operation, const char* text) {
    // The text goes in as an argument, never as the format, so braces in it are printed as they
    // are. Thread 4660 with type 2 gives "00001234 i :   text". Types not listed write nothing.
    switch (type) {
        case LOG_TYPE_ERROR:
            logger->error("{0} e :   {1}", tid, text);
            break;
        case LOG_TYPE_INFO:
        case LOG_TYPE_INFO2:
            logger->info("{0} i :   {1}", tid, text);
            break;
        case LOG_TYPE_WARN:
            logger->warn("{0} w :   {1}", tid, text);
            break;
        case LOG_TYPE_RAW:
            logger->info("{}", text);
            break;
        case LOG_TYPE_OPERATION:
            logger->trace("{0} h :   {1}, {2}", tid, operation ? operation : "", text);
            break;
        default:
            break;
    }
}

void LogHelper::WriteEntry(const char* operation) {
    std::shared_ptr<spdlog::logger> logger = m_logger;
    if (m_active && logger) {
        char tid[16];
        ThreadIdText(tid);
        try {
            logger->info("{0} h : + {1}", tid, operation);
        } catch (const spdlog::spdlog_ex&) {
        }
    }
}

void LogHelper::WriteExit(const char* operation) {
    std::shared_ptr<spdlog::logger> logger = m_logger;
    if (m_active && logger) {
        char tid[16];
        ThreadIdText(tid);
        try {
            logger->info("{0} h : - {1}", tid, operation);
        } catch (const spdlog::spdlog_ex&) {
        }
    }
}

void LogHelper::Shutdown() {
    // Cleared first, so new calls turn back before the logger and its pool go away. m_logger keeps
    // its pointer, and the stop handler and the service main may both call this.
    m_active = false;
    if (std::shared_ptr<spdlog::logger> logger = m_logger) {
        logger->set_level(spdlog::level::off);  // lines sent straight through m_logger later are dropped
    }
    spdlog::drop_all();
    spdlog::shutdown();
}

void LogHelper::CleanOldLogs() {
    (void)std::async(std::launch::async, LogCleanupTask).get();
}

int LogCleanupTask() {
    char folder[MAX_PATH];
    if (GetLogFolder(folder)) {
        LogHelper::GetInstance().DeleteFileWhileExceedMaxSizeAndTime(folder);
    }
    return 0;
}

void LogHelper::DeleteFileWhileExceedMaxSizeAndTime(const char* folder) {
    static const char* kName = "LogHelper::DeleteFileWhileExceedMaxSizeAndTime";
    WriteEntry(kName);
    char pattern[MAX_PATH];
    // Rotated files match too, because spdlog puts the index before the extension, as in
    // "name.1.log".
    int n = snprintf(pattern, sizeof(pattern), "%s\\%s*%s", folder, kLogFilePrefix, kLogFileSuffix);
    if (n <= 0 || n >= MAX_PATH) {
        WriteExit(kName);
        return;
    }
    FILETIME nowTime;
    GetSystemTimeAsFileTime(&nowTime);
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // Dividing by 10,000,000 turns ticks into seconds.
    int64_t now =
        ((int64_t(nowTime.dwHighDateTime) << 32 | nowTime.dwLowDateTime) - kTicksFrom1601To1970) / 10000000;

    std::set<LogFileItem, LogFileItemGreater> items;
    uint64_t total = 0;
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(pattern, &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            // Only regular files: a folder or a link that matches the pattern is not the log's.
            if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
                continue;
            }
            uint64_t size = uint64_t(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
            int64_t created =
                ((int64_t(data.ftCreationTime.dwHighDateTime) << 32 | data.ftCreationTime.dwLowDateTime) -
                 kTicksFrom1601To1970) /
                10000000;
            items.insert(LogFileItem{static_cast<double>(now - created), size, data.cFileName});
            total += size;
        } while (FindNextFileA(find, &data));
        FindClose(find);
    }

    for (const LogFileItem& item : items) {
        // The items run from oldest to youngest, so once the total fits and this file is young
        // enough, the rest are too. With 105 young files of 1 MiB, six are deleted: at exactly 100
        // MiB the test still fails, at 99 it stops the loop.
        if (total < kMaxTotalSize && item.age < kMaxAgeSeconds) {
            break;
        }
        char path[MAX_PATH];
        // The search returns bare file names, so the folder is put back in front. A path that
        // doesn't fit is skipped and its size stays in the total.
        n = snprintf(path, sizeof(path), "%s\\%s", folder, item.name.c_str());
        if (n <= 0 || n >= MAX_PATH) {
            continue;
        }
        if (DeleteFileA(path)) {
            WriteLog(LOG_TYPE_INFO, kName, "delete %s. item.size = %llu", item.name.c_str(),
                     static_cast<unsigned long long>(item.size));
            total -= item.size;
        } else {
            // Still there (the logger's own file, for example): its size still counts.
            WriteLog(LOG_TYPE_ERROR, kName, "delete %s failed. error = %u", item.name.c_str(),
                     GetLastError());
        }
    }
    WriteExit(kName);
}

// The result starts at 1 and changes only when both queries succeed, so every failure path returns
// 1.
unsigned char ReadDWORDRegValue(LPCWSTR subKey, LPCWSTR valueName) {
    LogHelper& log = LogHelper::GetInstance();
    log.WriteEntry("ReadDWORDRegValue");
    unsigned char result = 1;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, subKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        DWORD type = 0;
        DWORD size = 0;
        if (RegQueryValueExW(key, valueName, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
            type == REG_DWORD && size > 0) {
            std::vector<BYTE> buffer(size);
            // The value may change between the two queries, so type and size are checked again; if
            // it has grown beyond the buffer, the call fails and the default stands.
            if (RegQueryValueExW(key, valueName, nullptr, &type, buffer.data(), &size) == ERROR_SUCCESS &&
                size > 0 && type == REG_DWORD) {
                // REG_DWORD is stored little-endian, so the first byte is the lowest: 0x102 gives
                // 2, and 256 gives 0.
                result = buffer[0];
            }
        }
        RegCloseKey(key);
    }
    log.WriteExit("ReadDWORDRegValue");
    return result;
}
