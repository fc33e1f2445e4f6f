// The state folder, the mapping of Windows paths into it, files, folders and directory search.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal.h"
#include "plat/strings.h"
#include "plat_um/um.h"

namespace plat::um {
namespace {

// Implements Windows file, folder and search calls on top of POSIX, inside a private folder tree.
// A Windows name goes through NativePath, which places it below the state folder in a subfolder
// named after the drive letter. Opened files and directory searches live in reference-counted
// objects behind handles, and later calls look them up again by handle and type. Failures are
// reported through the last-error value, mostly translated from errno. Creation times, which POSIX
// cannot set, are kept in an extended attribute that SetFileTime writes and Describe reads.
std::mutex g_stateLock;
// Callers must hold g_stateLock. The string is allocated once and never freed, so it remains
// usable while static objects are being destroyed at exit.
std::string& StateDirValue() {
    static auto* value = new std::string;
    return *value;
}

// Creates each folder along the path in turn: "/a/b" makes "/a", then "/a/b". A mkdir that fails
// is ignored, which is what lets existing folders pass, so callers learn nothing about real
// failures.
void MakeFolders(const std::string& path) {
    std::string partial;
    for (size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || (path[i] == '/' && i > 0)) {
            (void)mkdir(path.substr(0, i).c_str(), 0700);
        }
    }
}

constexpr int64_t kTicksFrom1601To1970 = 116444736000000000LL;
constexpr const char* kCreationAttribute = "user.plat.creation_time";

// FILETIME counts 100 ns ticks from 1601. One second and 500 ns after the 1970 epoch is 10,000,000
// + 5 ticks plus the offset between the two epochs, split into two 32-bit halves.
FILETIME ToFileTime(int64_t seconds, int64_t nanoseconds) {
    uint64_t ticks = static_cast<uint64_t>(seconds * 10'000'000 + nanoseconds / 100 + kTicksFrom1601To1970);
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// Owns the descriptor and closes it when the last reference goes. The access field keeps the
// rights requested at opening, which the read, write and time calls test before touching the
// descriptor.
struct File : Object {
    int fd = -1;
    DWORD access = 0;
    ~File() override {
        if (fd >= 0) {
            close(fd);
        }
    }
};

struct FindEntry {
    WIN32_FIND_DATAA data;
};

// Holds a snapshot of the matching entries taken when the search began; next is the index of the
// entry to hand out on the following call.
struct Find : Object {
    std::vector<WIN32_FIND_DATAA> entries;
    size_t next = 0;
};

// Windows name matching: '*' any run, '?' one character, letters without regard to case.
bool Matches(const char* pattern, const char* name) {
    if (*pattern == '\0') {
        return *name == '\0';
    }
    if (*pattern == '*') {
        // Tries the rest of the pattern at every remaining position, including the end of the
        // name, so '*' can also match nothing. With "a*c" and "abbc" it tries "bbc", "bc" and then
        // "c", which matches.
        for (const char* n = name;; ++n) {
            if (Matches(pattern + 1, n)) {
                return true;
            }
            if (*n == '\0') {
                return false;
            }
        }
    }
    if (*name == '\0') {
        return false;
    }
    if (*pattern != '?' && _memicmp(pattern, name, 1) != 0) {
        return false;
    }
    return Matches(pattern + 1, name + 1);
}

// Describes the entry itself, not the target of a symbolic link. Returns false when statx fails,
// leaving errno for the caller to translate.
bool Describe(const std::string& folder, const char* name, WIN32_FIND_DATAA* data) {
    struct statx sx {};
    std::string path = folder + "/" + name;
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        return false;
    }
    memset(data, 0, sizeof(*data));
    if (S_ISLNK(sx.stx_mode)) {
        data->dwFileAttributes = FILE_ATTRIBUTE_REPARSE_POINT;
    } else if (S_ISDIR(sx.stx_mode)) {
        data->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    } else {
        data->dwFileAttributes = FILE_ATTRIBUTE_ARCHIVE;
    }
    if ((sx.stx_mode & S_IWUSR) == 0) {
        data->dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
    }
    // Only regular files report a size; folders and links report 0. A 5 GiB file is split into
    // high 1 and low 0x40000000.
    uint64_t size = S_ISREG(sx.stx_mode) ? sx.stx_size : 0;
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size);
    data->ftLastWriteTime = ToFileTime(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    data->ftLastAccessTime = ToFileTime(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
    uint8_t stored[8];
    // Creation time comes from the first source available: the attribute stored by SetFileTime, if
    // it is exactly eight bytes long, then the file system's birth time, then the last write time.
    // The bytes are low half first, least significant byte first.
    if (lgetxattr(path.c_str(), kCreationAttribute, stored, sizeof(stored)) ==
        static_cast<ssize_t>(sizeof(stored))) {
        data->ftCreationTime.dwLowDateTime = uint32_t(stored[0]) | uint32_t(stored[1]) << 8 |
                                             uint32_t(stored[2]) << 16 | uint32_t(stored[3]) << 24;
        data->ftCreationTime.dwHighDateTime = uint32_t(stored[4]) | uint32_t(stored[5]) << 8 |
                                              uint32_t(stored[6]) << 16 | uint32_t(stored[7]) << 24;
    } else if (sx.stx_mask & STATX_BTIME) {
        data->ftCreationTime = ToFileTime(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
    } else {
        data->ftCreationTime = data->ftLastWriteTime;
    }
    // Copies at most MAX_PATH - 1 characters; the memset above guarantees the terminating zero.
    strncpy(data->cFileName, name, MAX_PATH - 1);
    return true;
}

// Windows distinguishes a missing file from a missing folder, while POSIX gives ENOENT for both.
// If the parent of the path exists the file is what is missing, otherwise the path is.
DWORD MissingError(const std::string& native) {
    std::string parent = native.substr(0, native.find_last_of('/'));
    struct stat st {};
    return stat(parent.c_str(), &st) == 0 ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

}  // namespace

// Settles the folder on first use and remembers it: the environment variable if it is set and not
// empty, otherwise a folder under /tmp that carries the user id. Later changes to the environment
// have no effect.
std::string StateDir() {
    std::lock_guard<std::mutex> guard(g_stateLock);
    std::string& dir = StateDirValue();
    if (dir.empty()) {
        const char* env = getenv(kEnvStateDir);
        dir = (env != nullptr && *env != '\0') ? env : "/tmp/plat-state-" + std::to_string(getuid());
        // Drops trailing slashes, so "/x//" becomes "/x", but keeps a lone "/".
        while (dir.size() > 1 && dir.back() == '/') {
            dir.pop_back();
        }
        MakeFolders(dir + "/C");
    }
    return dir;
}

// After a non-empty folder has been set here, StateDir returns it without consulting the
// environment. Paths already resolved by NativePath are not affected.
void SetStateDir(const std::string& folder) {
    std::lock_guard<std::mutex> guard(g_stateLock);
    StateDirValue() = folder;
    MakeFolders(folder + "/C");
}

// Resolves a Windows path purely as text, without looking at the disk. "\\?\d:\a\..\b/c.txt" loses
// its prefix, gives drive D and the parts b and c.txt, and becomes the state folder plus
// "/D/b/c.txt". A path without a drive letter counts from the root of C, because there is no
// current folder here. The case of the parts is kept.
std::string NativePath(std::string_view path) {
    std::string text(path);
    for (char& c : text) {
        if (c == '/') {
            c = '\\';
        }
    }
    std::string_view rest = text;
    if (rest.substr(0, 4) == "\\\\?\\") {
        rest.remove_prefix(4);
    }
    char drive = 'C';
    if (rest.size() >= 2 && rest[1] == ':' && std::isalpha(static_cast<unsigned char>(rest[0]))) {
        drive = static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0])));
        rest.remove_prefix(2);
    }
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find('\\', start);
        std::string part(
            rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        // ".." removes the part before it and is dropped when there is none, so the resulting text
        // does not climb above the drive's folder.
        if (part == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    std::string native = StateDir() + "/" + drive;
    for (const std::string& part : parts) {
        native += "/" + part;
    }
    return native;
}

}  // namespace plat::um

using namespace plat::um;

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD, LPSECURITY_ATTRIBUTES attributes,
                   DWORD disposition, DWORD, HANDLE) {
    if (fileName == nullptr || *fileName == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string native = NativePath(Narrow(fileName));
    bool read = (desiredAccess & (GENERIC_READ | GENERIC_ALL)) != 0;
    bool write = (desiredAccess & (GENERIC_WRITE | GENERIC_ALL)) != 0;
    bool append = !write && (desiredAccess & FILE_APPEND_DATA) != 0;
    write = write || append;
    int flags = O_CLOEXEC | (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY) | (append ? O_APPEND : 0);
    unsigned mode = 0644;
    if (attributes != nullptr && attributes->lpSecurityDescriptor != nullptr) {
        std::optional<unsigned> described = DescriptorMode(attributes->lpSecurityDescriptor);
        if (!described) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        mode = *described;
    }
    int fd = -1;
    bool existed = false;
    switch (disposition) {
        case CREATE_NEW:
            fd = open(native.c_str(), flags | O_CREAT | O_EXCL, mode);
            if (fd < 0 && errno == EEXIST) {
                SetLastError(ERROR_FILE_EXISTS);
                return INVALID_HANDLE_VALUE;
            }
            break;
        case CREATE_ALWAYS:
        case OPEN_ALWAYS:
            fd = open(native.c_str(), flags | O_CREAT | O_EXCL, mode);
            if (fd < 0 && errno == EEXIST) {
                existed = true;
                fd = open(native.c_str(), flags | (disposition == CREATE_ALWAYS ? O_TRUNC : 0));
            }
            break;
        case OPEN_EXISTING:
            fd = open(native.c_str(), flags);
            break;
        case TRUNCATE_EXISTING:
            if (!write) {
                SetLastError(ERROR_INVALID_PARAMETER);
                return INVALID_HANDLE_VALUE;
            }
            fd = open(native.c_str(), flags | O_TRUNC);
            break;
        default:
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
    }
    if (fd < 0) {
        SetLastError(errno == ENOENT ? MissingError(native) : ErrnoToWin32(errno));
        return INVALID_HANDLE_VALUE;
    }
    if (!existed && attributes != nullptr && attributes->lpSecurityDescriptor != nullptr) {
        (void)fchmod(fd, mode);
    }
    auto file = std::make_shared<File>();
    file->fd = fd;
    file->access = desiredAccess;
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return AddHandle(std::move(file));
}

BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPVOID overlapped) {
    auto file = HandleAs<File>(handle);
    if (!file || overlapped != nullptr) {
        SetLastError(file ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if ((file->access & (GENERIC_WRITE | GENERIC_ALL | FILE_APPEND_DATA)) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    const char* p = static_cast<const char*>(buffer);
    DWORD done = 0;
    while (done < bytesToWrite) {
        ssize_t n = write(file->fd, p + done, bytesToWrite - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            SetLastError(ErrnoToWin32(errno));
            if (bytesWritten) {
                *bytesWritten = done;
            }
            return FALSE;
        }
        done += static_cast<DWORD>(n);
    }
    if (bytesWritten) {
        *bytesWritten = done;
    }
    return TRUE;
}

// Makes one successful read at most, so fewer bytes than requested may come back. End of file is a
// success with *bytesRead set to 0; on failure *bytesRead is left as it was.
BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPVOID overlapped) {
    auto file = HandleAs<File>(handle);
    if (!file || overlapped != nullptr) {
        SetLastError(file ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if ((file->access & (GENERIC_READ | GENERIC_ALL)) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    ssize_t n;
    do {
        n = read(file->fd, buffer, bytesToRead);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        SetLastError(ErrnoToWin32(errno));
        return FALSE;
    }
    if (bytesRead) {
        *bytesRead = static_cast<DWORD>(n);
    }
    return TRUE;
}

// A null time is left unchanged. The creation time is stored first, so it stays changed if setting
// the other two then fails.
BOOL SetFileTime(HANDLE handle, const FILETIME* creation, const FILETIME* lastAccess,
                 const FILETIME* lastWrite) {
    auto file = HandleAs<File>(handle);
    if (!file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if ((file->access & (GENERIC_WRITE | GENERIC_ALL)) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (creation != nullptr) {
        uint8_t stored[8];
        // This byte order must match the one Describe decodes, and the attribute name below must
        // stay equal to kCreationAttribute.
        for (int i = 0; i < 4; ++i) {
            stored[i] = static_cast<uint8_t>(creation->dwLowDateTime >> (8 * i));
            stored[4 + i] = static_cast<uint8_t>(creation->dwHighDateTime >> (8 * i));
        }
        if (fsetxattr(file->fd, "user.plat.creation_time", stored, sizeof(stored), 0) != 0) {
            SetLastError(ERROR_NOT_SUPPORTED);
            return FALSE;
        }
    }
    auto toTimespec = [](const FILETIME* t) {
        struct timespec ts {};
        if (t == nullptr) {
            ts.tv_nsec = UTIME_OMIT;
            return ts;
        }
        int64_t ticks = (int64_t(t->dwHighDateTime) << 32 | t->dwLowDateTime) - 116444736000000000LL;
        ts.tv_sec = ticks / 10'000'000;
        ts.tv_nsec = (ticks % 10'000'000) * 100;
        // Division rounds toward zero, so times before 1970 can leave a negative remainder, which
        // timespec does not allow. One tick before the epoch gives 0 s and -100 ns, corrected here
        // to -1 s and 999,999,900 ns.
        if (ts.tv_nsec < 0) {
            ts.tv_nsec += 1'000'000'000;
            ts.tv_sec -= 1;
        }
        return ts;
    };
    if (lastAccess != nullptr || lastWrite != nullptr) {
        struct timespec times[2] = {toTimespec(lastAccess), toTimespec(lastWrite)};
        if (futimens(file->fd, times) != 0) {
            SetLastError(ErrnoToWin32(errno));
            return FALSE;
        }
    }
    return TRUE;
}

// Creates only the last folder of the path; a missing parent gives ERROR_PATH_NOT_FOUND. The
// descriptor is checked first, so an unusable one leaves nothing behind.
BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES attributes) {
    if (pathName == nullptr || *pathName == 0) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    unsigned mode = 0755;
    bool described = false;
    if (attributes != nullptr && attributes->lpSecurityDescriptor != nullptr) {
        std::optional<unsigned> m = DescriptorMode(attributes->lpSecurityDescriptor);
        if (!m) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        mode = *m;
        described = true;
    }
    std::string native = NativePath(Narrow(pathName));
    if (mkdir(native.c_str(), mode) != 0) {
        SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : ErrnoToWin32(errno));
        return FALSE;
    }
    if (described) {
        (void)chmod(native.c_str(), mode);  // exactly the described rights, whatever the umask
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL DeleteFileA(LPCSTR fileName) {
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string native = NativePath(fileName);
    struct stat st {};
    // lstat looks at the link itself, so a symbolic link to a folder passes the directory test
    // below and can be removed.
    if (lstat(native.c_str(), &st) != 0) {
        SetLastError(errno == ENOENT ? MissingError(native) : ErrnoToWin32(errno));
        return FALSE;
    }
    if (S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // A symbolic link is removed itself; its target is left alone.
    if (unlink(native.c_str()) != 0) {
        SetLastError(ErrnoToWin32(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags) {
    if (existingFileName == nullptr || newFileName == nullptr || *existingFileName == 0 ||
        *newFileName == 0 || (flags & ~DWORD(MOVEFILE_REPLACE_EXISTING)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string from = NativePath(Narrow(existingFileName));
    std::string to = NativePath(Narrow(newFileName));
    struct stat st {};
    if (lstat(from.c_str(), &st) != 0) {
        SetLastError(errno == ENOENT ? MissingError(from) : ErrnoToWin32(errno));
        return FALSE;
    }
    if (lstat(to.c_str(), &st) == 0 && ((flags & MOVEFILE_REPLACE_EXISTING) == 0 || S_ISDIR(st.st_mode))) {
        SetLastError(S_ISDIR(st.st_mode) ? ERROR_ACCESS_DENIED : ERROR_ALREADY_EXISTS);
        return FALSE;
    }
    if (rename(from.c_str(), to.c_str()) != 0) {
        SetLastError(errno == ENOENT ? MissingError(to) : ErrnoToWin32(errno));
        return FALSE;
    }
    return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR fileName) {
    std::string native = NativePath(Narrow(fileName));
    // NativePath's result contains at least the slash before the drive letter, so the split always
    // finds one.
    std::string folder = native.substr(0, native.find_last_of('/'));
    std::string name = native.substr(native.find_last_of('/') + 1);
    WIN32_FIND_DATAA data;
    if (!Describe(folder, name.c_str(), &data)) {
        SetLastError(errno == ENOENT ? MissingError(native) : ErrnoToWin32(errno));
        return INVALID_FILE_ATTRIBUTES;
    }
    return data.dwFileAttributes;
}

// Reads the whole folder at once and keeps the matches, so files added later do not show up in
// FindNextFileA. The order is whatever readdir delivers.
HANDLE FindFirstFileA(LPCSTR fileName, LPWIN32_FIND_DATAA findData) {
    if (fileName == nullptr || findData == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string text(fileName);
    // Splits at the last separator: "C:\a\*.txt" gives the folder "C:\a" and the pattern "*.txt".
    // Without a separator the folder text is empty, which NativePath resolves to the root of C.
    // Wildcards are therefore honoured only in the last part.
    size_t cut = text.find_last_of("\\/");
    std::string folderText = cut == std::string::npos ? std::string() : text.substr(0, cut);
    std::string pattern = cut == std::string::npos ? text : text.substr(cut + 1);
    if (folderText.size() == 2 && folderText[1] == ':') {
        folderText += "\\";
    }
    std::string folder = NativePath(folderText);
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto find = std::make_shared<Find>();
    while (struct dirent* entry = readdir(dir)) {
        // A name of MAX_PATH or more characters would not fit into cFileName with its terminator,
        // so it is skipped instead of being cut short.
        if (strlen(entry->d_name) >= MAX_PATH || !Matches(pattern.c_str(), entry->d_name)) {
            continue;
        }
        WIN32_FIND_DATAA data;
        // An entry that disappears between readdir and this call is left out.
        if (Describe(folder, entry->d_name, &data)) {
            find->entries.push_back(data);
        }
    }
    closedir(dir);
    if (find->entries.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    *findData = find->entries[0];
    // Entry 0 has just been returned, so FindNextFileA continues with entry 1.
    find->next = 1;
    SetLastError(ERROR_SUCCESS);
    return AddHandle(std::move(find));
}

// Running past the last entry gives ERROR_NO_MORE_FILES, which is how callers tell the normal end
// from a bad handle. In both cases findData is not written.
BOOL FindNextFileA(HANDLE handle, LPWIN32_FIND_DATAA findData) {
    auto find = HandleAs<Find>(handle);
    if (!find || findData == nullptr) {
        SetLastError(find ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (find->next >= find->entries.size()) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    *findData = find->entries[find->next++];
    return TRUE;
}

BOOL FindClose(HANDLE handle) {
    // The type is checked first, so a handle that does not belong to a search is refused and not
    // closed.
    if (!HandleAs<Find>(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return CloseHandle(handle);
}

// Returns -1 unless the handle is a file opened with generic write access. The File object still
// owns the descriptor: the caller must not close it, and it is good only while the handle stays
// open.
int plat::um::WritableFileDescriptor(HANDLE handle) {
    auto file = HandleAs<File>(handle);
    if (!file || (file->access & (GENERIC_WRITE | GENERIC_ALL)) == 0) {
        return -1;
    }
    return file->fd;
}
