// The log's file sink: spdlog's rotating file rules (a new file once the next line would take the
// current one past the size limit; the older files renamed to .1, .2, ... up to the count, the oldest
// dropped) written with the Win32 file calls, so the log names its files in Windows terms.
#pragma once

#include <windows.h>

#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string>

class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // Opens (or creates) `path` to append to it; throws spdlog::spdlog_ex when it cannot.
    LogFileSink(const std::string& path, size_t maxSize, size_t maxFiles);
    ~LogFileSink() override;
    LogFileSink(const LogFileSink&) = delete;
    LogFileSink& operator=(const LogFileSink&) = delete;

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}  // every line is written to the file as it comes

  private:
    // The name of the index'th older file ("x.log", "x.1.log", ...).
    std::u16string NameOf(size_t index) const;
    void Open(DWORD disposition);
    void Rotate();

    std::string path_;
    size_t maxSize_;
    size_t maxFiles_;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    size_t size_ = 0;
};
