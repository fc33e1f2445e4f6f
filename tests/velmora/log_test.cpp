// LogHelper: line shapes, the file name, IsAll, rotation, the old-log clean-up and the registry reader.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "LogHelper.h"
#include "plat/registry.h"
#include "plat_um/um.h"

namespace {

namespace fs = std::filesystem;

// The plat::reg functions take the root key as part of the path, whereas ReadDWORDRegValue is
// given the path below it.
const char* kLogsKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvell Zororezu Inc\\Logs";
const char* kLogFolder = "C:\\ProgramData\\Tarvell Zororezu Inc\\Plovis";

// Gives each test an empty registry and a state directory of its own around the one shared logger.
// Init is left to the tests, because several must first write registry values or prepare the
// folder that it will meet.
class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array is needed, since mkdtemp replaces the X characters in place.
        char pattern[] = "/tmp/velmora-log-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        plat::um::SetStateDir(m_dir);
        plat::reg::Clear();
    }
    void TearDown() override {
        // The logger is shut down before its directory is removed, and also so that the next test
        // can call Init afresh on the same instance.
        LogHelper::GetInstance().Shutdown();
        plat::reg::Clear();
        fs::remove_all(m_dir);
    }

    static std::string Folder() { return plat::um::NativePath(kLogFolder); }

    // Returns whatever the folder holds, directories and links included, and an empty list when
    // the folder does not exist. The sort is needed because directory iteration has no fixed
    // order.
    static std::vector<fs::path> LogFiles() {
        std::vector<fs::path> files;
        if (fs::exists(Folder())) {
            for (const auto& entry : fs::directory_iterator(Folder())) {
                files.push_back(entry.path());
            }
        }
        std::sort(files.begin(), files.end());
        return files;
    }

    // Every line of every log file, without the line ending, after the logger has shut down.
    static std::vector<std::string> Lines(bool* crlf = nullptr) {
        // Shutting down first gets all lines into the files before they are read, so a test calls
        // this when it has finished writing.
        LogHelper::GetInstance().Shutdown();
        std::vector<std::string> lines;
        if (crlf) {
            *crlf = true;
        }
        for (const fs::path& file : LogFiles()) {
            std::ifstream in(file, std::ios::binary);
            for (std::string line; std::getline(in, line);) {
                // The result starts as true and one line without a carriage return turns it false.
                // With no lines at all it stays true, so the caller must check the count as well.
                // Testing for an empty line first keeps back() from being called on an empty
                // string.
                if (crlf && (line.empty() || line.back() != '\r')) {
                    *crlf = false;
                }
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                lines.push_back(line);
            }
        }
        return lines;
    }

    std::string m_dir;
};

struct Shape {
    int type;
    const char* message;
    const char* expected;  // after the time stamp and the thread ID
};

TEST_F(LogTest, WritesEachLineTypeInItsShape) {
    LogHelper& log = LogHelper::GetInstance();
    log.Init();
    // Each message is written with the extra argument 7, which printf-style formatting ignores
    // where there is no conversion. The operation type puts the method's name in front of the
    // text, and the last row shows that braces in a message come through unchanged.
    const Shape shapes[] = {
        {LOG_TYPE_ERROR, "bad %d", " e :   bad 7"},
        {LOG_TYPE_INFO, "svc_init Start", " i :   svc_init Start"},
        {LOG_TYPE_WARN, "careful", " w :   careful"},
        {LOG_TYPE_INFO2, "also info", " i :   also info"},
        {LOG_TYPE_OPERATION, "details", " h :   Op::Name, details"},
        {LOG_TYPE_INFO, "id {84604960-8059-1605-65DC-ADEFABAAED27}",
         " i :   id {84604960-8059-1605-65DC-ADEFABAAED27}"},
    };
    for (const Shape& s : shapes) {
        log.WriteLog(s.type, "Op::Name", s.message, 7);
    }
    log.WriteLog(LOG_TYPE_RAW, "Op::Name", "raw text");
    // An unknown type writes nothing, so the three lines expected beyond the six shapes are the
    // raw one, the entry and the exit.
    log.WriteLog(99, "Op::Name", "never written");
    log.WriteEntry("GetSimState");
    log.WriteExit("GetSimState");

    bool crlf = false;
    std::vector<std::string> lines = Lines(&crlf);
    EXPECT_TRUE(crlf);
    ASSERT_EQ(lines.size(), std::size(shapes) + 3);
    char tid[16];
    // The lines are written on this thread, so its own ID, as eight hex digits, is the one to
    // expect.
    snprintf(tid, sizeof(tid), "%08x", GetCurrentThreadId());
    std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )");
    for (size_t i = 0; i < std::size(shapes); ++i) {
        EXPECT_TRUE(std::regex_search(lines[i], stamp)) << lines[i];
        // The stamp takes 24 characters: 10 for the date, a space, 12 for the time with
        // milliseconds, and a space. Raw lines have the stamp but neither thread ID nor type
        // letter.
        EXPECT_EQ(lines[i].substr(24), std::string(tid) + shapes[i].expected);
    }
    EXPECT_EQ(lines[std::size(shapes)].substr(24), "raw text");
    EXPECT_EQ(lines[std::size(shapes) + 1].substr(24), std::string(tid) + " h : + GetSimState");
    EXPECT_EQ(lines[std::size(shapes) + 2].substr(24), std::string(tid) + " h : - GetSimState");
}

// The limit applies to the message alone. Of 1500 characters 1023 remain, counted after the
// 7-character type prefix.
TEST_F(LogTest, CutsLongMessagesTo1023Characters) {
    LogHelper& log = LogHelper::GetInstance();
    log.Init();
    std::string text(1500, 'x');
    log.WriteLog(LOG_TYPE_INFO, "Op", "%s", text.c_str());
    std::vector<std::string> lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(lines[0].find(" i :   ") + 7), std::string(1023, 'x'));
}

TEST_F(LogTest, NamesTheFileByTheLocalStartTimeInTheProgramDataFolder) {
    // Init alone creates the file; no line has to be written first.
    LogHelper::GetInstance().Init();
    std::vector<fs::path> files = LogFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(
        std::regex_match(files[0].filename().string(),
                         std::regex(R"(tarvell_plovis_monitor_\d{4}-\d\d-\d\d_\d\d\.\d\d\.\d\d\.log)")))
        << files[0];
    // Only the service's account may write the folders it creates.
    struct stat st {};
    ASSERT_EQ(stat(Folder().c_str(), &st), 0);
    // The mask covers write permission for group and others: mode 0755 passes, while 0775 leaves
    // 0020 and fails.
    EXPECT_EQ(st.st_mode & 0022, 0u);
}

struct IsAllCase {
    const char* name;
    std::optional<uint32_t> value;
    bool written;
};

class LogIsAll : public LogTest, public ::testing::WithParamInterface<IsAllCase> {};

// The value must be in the registry before Init. When logging is on, the message and the entry
// line give two lines; when it is off, neither is written.
TEST_P(LogIsAll, DecidesOnceWhetherAnythingIsWritten) {
    if (GetParam().value) {
        plat::reg::SetDword(kLogsKey, "IsAll", *GetParam().value);
    }
    LogHelper& log = LogHelper::GetInstance();
    log.Init();
    log.WriteLog(LOG_TYPE_INFO, "Modem_ServiceMain", "svc_init Start");
    log.WriteEntry("CVelmora::svc_init");
    EXPECT_EQ(Lines().size(), GetParam().written ? 2u : 0u);
}

// The low byte decides: 0x101 ends in 01 and logs, while 0x100 ends in 00 and stays silent
// although the value is not zero. An absent value counts as on.
INSTANTIATE_TEST_SUITE_P(Cases, LogIsAll,
                         ::testing::Values(IsAllCase{"Absent", std::nullopt, true}, IsAllCase{"One", 1, true},
                                           IsAllCase{"LowByteOne", 0x101, true}, IsAllCase{"Zero", 0, false},
                                           IsAllCase{"LowByteZero", 0x100, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LogTest, RotatesAtOneMebibyte) {
    LogHelper& log = LogHelper::GetInstance();
    log.Init();
    // Each line takes 1041 bytes: 24 for the stamp, 8 for the thread ID, 7 for the type prefix,
    // 1000 for the text and 2 for the line ending. At most 1007 fit in one mebibyte, so 1200 lines
    // need a second file but not a third.
    std::string text(1000, 'r');
    for (int i = 0; i < 1200; ++i) {
        log.WriteLog(LOG_TYPE_INFO, "Op", "%s", text.c_str());
    }
    (void)Lines();
    std::vector<fs::path> files = LogFiles();
    ASSERT_EQ(files.size(), 2u);
    for (const fs::path& file : files) {
        EXPECT_LE(fs::file_size(file), 0x100000u);
        // Searching backwards from position 0 can match at the start alone, which makes this a
        // prefix test.
        EXPECT_EQ(file.filename().string().rfind("tarvell_plovis_monitor_", 0), 0u);
    }
}

TEST_F(LogTest, LoggingAfterShutdownIsSilent) {
    LogHelper& log = LogHelper::GetInstance();
    log.Init();
    log.Shutdown();
    testing::internal::CaptureStderr();
    log.WriteLog(LOG_TYPE_INFO, "Op", "lost");
    log.WriteEntry("Op");
    // Goes past the LogHelper methods, so the logger object must still be usable after Shutdown
    // and must not report an error on stderr.
    log.m_logger->info("straight through the logger");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(Lines().empty());
}

TEST_F(LogTest, ALogFileThatCannotBeCreatedLeavesTheServiceWithoutALog) {
    fs::create_directories(fs::path(Folder()).parent_path());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // Init meets it. What the logger prints to stderr is discarded, and the last check makes sure
    // that the file was not replaced by a folder.
    std::ofstream(Folder()) << "not a folder";  // the log folder's name is taken by a file
    LogHelper& log = LogHelper::GetInstance();
    testing::internal::CaptureStderr();
    log.Init();
    log.WriteLog(LOG_TYPE_INFO, "Op", "nowhere to go");
    log.Shutdown();
    (void)testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs::is_regular_file(Folder()));
}

// ---- old-log clean-up ----

struct OldLog {
    const char* name;
    double ageDays;
    // 64 bits are needed for the 4097 MiB case. Cut to 32 bits, that size would become 1 MiB and
    // the huge file would appear to fit.
    uint64_t sizeMiB;
};

struct CleanupCase {
    const char* name;
    std::vector<OldLog> files;
    // May be listed in any order, as the test sorts it before comparing.
    std::vector<std::string> kept;
};

class LogCleanup : public LogTest, public ::testing::WithParamInterface<CleanupCase> {
  protected:
    void Make(const OldLog& file) {
        std::string windows = std::string(kLogFolder) + "\\" + file.name;
        // Widens character by character, which is correct for ASCII names alone.
        std::u16string wide(windows.begin(), windows.end());
        HANDLE handle = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        if (m_now == 0) {
            // One "now" for all files, on a whole second, so that equal ages stay equal in seconds.
            FILETIME now;
            GetSystemTimeAsFileTime(&now);
            // A FILETIME counts units of 100 ns, so dividing and multiplying by 10000000 cuts it
            // to a whole second. An age of 5 days is then 5 * 86400 * 10000000 = 4320000000000
            // units before it.
            m_now = (uint64_t(now.dwHighDateTime) << 32 | now.dwLowDateTime) / 10000000 * 10000000;
        }
        uint64_t ticks = m_now - static_cast<uint64_t>(file.ageDays * 86400.0 * 1e7);
        FILETIME created{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
        // The clean-up judges age by creation time, so that is the one time set; the two null
        // pointers leave the others alone.
        ASSERT_TRUE(SetFileTime(handle, &created, nullptr, nullptr));
        CloseHandle(handle);
        fs::resize_file(plat::um::NativePath(windows), file.sizeMiB << 20);  // sparse
    }
    uint64_t m_now = 0;
};

TEST_P(LogCleanup, DeletesTheOldestUntilTheRestFit) {
    fs::create_directories(Folder());
    for (const OldLog& file : GetParam().files) {
        Make(file);
    }
    // Neither a folder nor a link that matches the pattern is touched, nor what a link points to.
    fs::create_directory(Folder() + "/tarvell_plovis_monitor_dir.log");
    std::string outside = m_dir + "/outside.txt";
    std::ofstream(outside) << "keep";
    fs::create_symlink(outside, Folder() + "/tarvell_plovis_monitor_link.log");

    LogHelper::GetInstance().DeleteFileWhileExceedMaxSizeAndTime(kLogFolder);

    std::vector<std::string> kept;
    for (const fs::path& file : LogFiles()) {
        // symlink_status looks at the link itself. Following it would lead to the regular file
        // outside, and the link would be listed among the kept logs.
        if (fs::is_regular_file(fs::symlink_status(file))) {
            kept.push_back(file.filename().string());
        }
    }
    std::vector<std::string> expected = GetParam().kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(kept, expected);
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::is_symlink(Folder() + "/tarvell_plovis_monitor_link.log"));
    EXPECT_TRUE(fs::is_directory(Folder() + "/tarvell_plovis_monitor_dir.log"));
}

// In the first case 150 MiB shrink to 100 without a, which is still too much, so b goes too and 50
// remain. In the equal-age case 191 MiB lose the largest, c, leaving 121; a and b tie in size, so
// b, the greater name, goes and 61 remain. The file other.log survives at 200 days because its
// name does not match the pattern.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogCleanup,
    ::testing::Values(CleanupCase{"TotalOver100MiB",
                                  {{"tarvell_plovis_monitor_a.log", 5, 50},
                                   {"tarvell_plovis_monitor_b.log", 4, 50},
                                   {"tarvell_plovis_monitor_c.log", 3, 30},
                                   {"tarvell_plovis_monitor_d.log", 2, 20}},
                                  {"tarvell_plovis_monitor_c.log", "tarvell_plovis_monitor_d.log"}},
                      CleanupCase{"OlderThan90Days",
                                  {{"tarvell_plovis_monitor_old.log", 91, 0},
                                   {"tarvell_plovis_monitor_new.log", 1, 1}},
                                  {"tarvell_plovis_monitor_new.log"}},
                      CleanupCase{"EqualAgeLargerFirstThenGreaterName",
                                  {{"tarvell_plovis_monitor_a.log", 10, 60},
                                   {"tarvell_plovis_monitor_b.log", 10, 60},
                                   {"tarvell_plovis_monitor_c.log", 10, 70},
                                   {"tarvell_plovis_monitor_y.log", 1, 1}},
                                  {"tarvell_plovis_monitor_a.log", "tarvell_plovis_monitor_y.log"}},
                      CleanupCase{"SmallAndYoungStays",
                                  {{"tarvell_plovis_monitor_a.log", 89, 10}, {"other.log", 200, 1}},
                                  {"other.log", "tarvell_plovis_monitor_a.log"}},
                      CleanupCase{"OverFourGiBInOneFile",
                                  {{"tarvell_plovis_monitor_huge.log", 2, 4097},
                                   {"tarvell_plovis_monitor_small.log", 1, 1}},
                                  {"tarvell_plovis_monitor_small.log"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- registry reader ----

struct RegCase {
    const char* name;
    // Type and bytes are given separately, so a case can hold a value whose size does not suit its
    // type.
    std::optional<plat::reg::Value> value;
    unsigned char expected;
};

class ReadDword : public LogTest, public ::testing::WithParamInterface<RegCase> {};

TEST_P(ReadDword, TakesTheLowByteOfADwordAndOneOtherwise) {
    if (GetParam().value) {
        plat::reg::SetValue("HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarvell Zororezu Inc\\Plovis",
                            "SupportVerifyPlatform", *GetParam().value);
    }
    EXPECT_EQ(ReadDWORDRegValue(u"SOFTWARE\\Tarvell Zororezu Inc\\Plovis", u"SupportVerifyPlatform"),
              GetParam().expected);
}

using plat::reg::Value;
// The bytes are little-endian: 00 01 00 00 is 256, whose low byte is 0. A DWORD of one or seven
// bytes still yields its first byte, but an empty one has none and gives the default 1, as does a
// value of another type.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadDword,
    ::testing::Values(RegCase{"Absent", std::nullopt, 1}, RegCase{"Zero", Value{REG_DWORD, {0, 0, 0, 0}}, 0},
                      RegCase{"LowByteOfLarger", Value{REG_DWORD, {0x00, 0x01, 0, 0}}, 0},
                      RegCase{"Seven", Value{REG_DWORD, {7, 0, 0, 0}}, 7},
                      RegCase{"WrongType", Value{REG_SZ, {'0', 0, 0, 0}}, 1},
                      RegCase{"EmptyDword", Value{REG_DWORD, {}}, 1},
                      RegCase{"OneByteDword", Value{REG_DWORD, {0}}, 0},
                      RegCase{"OddSizeDword", Value{REG_DWORD, {2, 0, 0, 0, 0, 0, 0}}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Here the whole key is missing, not just the value.
TEST_F(LogTest, ReadDwordOfAnAbsentKeyIsOne) {
    EXPECT_EQ(ReadDWORDRegValue(u"SOFTWARE\\Nobody", u"IsAll"), 1);
}

}  // namespace
