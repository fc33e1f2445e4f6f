// The log's file sink on the Win32 file calls.
#include "log_file_sink.h"

#include <spdlog/details/log_msg.h>

namespace {

std::u16string Wide(const std::string& text) {
    int length = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    std::u16string wide(length > 0 ? static_cast<size_t>(length) : 1, u'\0');
    if (length > 0) {
        (void)MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(), length);
    }
    wide.resize(wide.size() - 1);
    return wide;
}

bool Exists(const std::u16string& name) {
    return GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

LogFileSink::LogFileSink(const std::string& path, size_t maxSize, size_t maxFiles)
    : path_(path), maxSize_(maxSize), maxFiles_(maxFiles) {
    Open(OPEN_ALWAYS);
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(path_.c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        size_ = (size_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        FindClose(find);
    }
}

LogFileSink::~LogFileSink() {
    if (file_ != INVALID_HANDLE_VALUE) {
        CloseHandle(file_);
    }
}

std::u16string LogFileSink::NameOf(size_t index) const {
    if (index == 0) {
        return Wide(path_);
    }
    // The index goes before the extension of the file name (not of a folder above it).
    size_t dot = path_.find_last_of('.');
    size_t folder = path_.find_last_of("\\/");
    if (dot == std::string::npos || dot == 0 || (folder != std::string::npos && dot <= folder + 1) ||
        dot == path_.size() - 1) {
        return Wide(path_ + "." + std::to_string(index));
    }
    return Wide(path_.substr(0, dot) + "." + std::to_string(index) + path_.substr(dot));
}

void LogFileSink::Open(DWORD disposition) {
    std::u16string name = NameOf(0);
    file_ = CreateFileW(name.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file_ == INVALID_HANDLE_VALUE) {
        throw spdlog::spdlog_ex("Failed opening file " + path_ + " for writing", int(GetLastError()));
    }
}

void LogFileSink::Rotate() {
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    for (size_t i = maxFiles_; i > 0; --i) {
        std::u16string from = NameOf(i - 1);
        if (!Exists(from)) {
            continue;
        }
        std::u16string to = NameOf(i);
        if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            // A reader may hold it for a moment: one more try, then the current file starts over.
            Sleep(100);
            if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
                Open(CREATE_ALWAYS);
                size_ = 0;
                throw spdlog::spdlog_ex("rotating_file_sink: failed renaming " + path_, int(GetLastError()));
            }
        }
    }
    Open(CREATE_ALWAYS);
}

void LogFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    size_t newSize = size_ + formatted.size();
    if (newSize > maxSize_ && size_ > 0) {
        Rotate();
        newSize = formatted.size();
    }
    DWORD written = 0;
    if (!WriteFile(file_, formatted.data(), DWORD(formatted.size()), &written, nullptr) ||
        written != formatted.size()) {
        throw spdlog::spdlog_ex("Failed writing to file " + path_, int(GetLastError()));
    }
    size_ = newSize;
}
