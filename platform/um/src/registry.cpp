// Registry calls over the machine's one store (plat/registry.h). A service process started by the
// manager loads the store that the manager saved for it before its first registry call; what the
// service writes stays in its own process. A registry file that cannot be loaded fails every
// registry call with ERROR_BADDB (and the dispatcher's start of a service), never an empty registry.
#include <cstring>

#include "internal.h"
#include "plat/registry.h"

namespace plat::um {
namespace {

// Implements the registry calls by turning each key handle into a full text path and handing that
// path to the store. RegOpenKeyExW builds a Key from a base path and a subkey; queries and writes
// find it again through KeyOf and check the rights recorded in it. HKEY_LOCAL_MACHINE is a
// predefined handle with no Key behind it, so each call treats it separately. Opening, querying
// and setting first go through EnsureRegistryLoaded.
struct Key : Object {
    std::string path;
    REGSAM access = 0;
};

std::once_flag g_loadOnce;
bool g_loaded = true;

}  // namespace

bool EnsureRegistryLoaded() {
    std::call_once(g_loadOnce, [] {
        const char* file = getenv(kEnvRegistry);
        if (file != nullptr && *file != '\0') {
            std::string error;
            if (!plat::reg::LoadFile(file, &error)) {
                g_loaded = false;
                WriteDebugLine("registry: cannot load the machine's registry: " + error);
            }
        }
    });
    return g_loaded;
}

}  // namespace plat::um

using namespace plat::um;

namespace {

std::shared_ptr<Key> KeyOf(HKEY key) {
    return HandleAs<Key>(reinterpret_cast<HANDLE>(key));
}

std::optional<std::string> BasePath(HKEY key) {
    if (key == HKEY_LOCAL_MACHINE) {
        return std::string("HKEY_LOCAL_MACHINE");
    }
    if (auto k = KeyOf(key)) {
        return k->path;
    }
    return std::nullopt;
}

}  // namespace

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM desired, PHKEY result) {
    if (!EnsureRegistryLoaded()) {
        return ERROR_BADDB;
    }
    if (result == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *result = nullptr;
    std::optional<std::string> base = BasePath(key);
    if (!base) {
        return ERROR_INVALID_HANDLE;
    }
    std::string path = *base;
    std::string sub = Narrow(subKey);
    if (!sub.empty()) {
        if (sub.front() == '\\') {
            return ERROR_BAD_FORMAT;  // a subkey never starts with a separator
        }
        path += "\\" + sub;
    }
    if (!plat::reg::KeyExists(path)) {
        return ERROR_FILE_NOT_FOUND;
    }
    auto opened = std::make_shared<Key>();
    opened->path = path;
    opened->access = desired;
    *result = reinterpret_cast<HKEY>(AddHandle(std::move(opened)));
    return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                         LPDWORD dataSize) {
    if (!EnsureRegistryLoaded()) {
        return ERROR_BADDB;
    }
    if (reserved != nullptr || (data != nullptr && dataSize == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    std::string path;
    if (key == HKEY_LOCAL_MACHINE) {
        path = "HKEY_LOCAL_MACHINE";
    } else {
        auto k = KeyOf(key);
        if (!k) {
            return ERROR_INVALID_HANDLE;
        }
        if ((k->access & KEY_QUERY_VALUE) == 0) {
            return ERROR_ACCESS_DENIED;
        }
        path = k->path;
    }
    std::optional<plat::reg::Value> value = plat::reg::GetValue(path, Narrow(valueName));
    if (!value) {
        return ERROR_FILE_NOT_FOUND;
    }
    if (type != nullptr) {
        *type = value->type;
    }
    DWORD size = static_cast<DWORD>(value->data.size());
    if (data != nullptr) {
        if (*dataSize < size) {
            *dataSize = size;
            return ERROR_MORE_DATA;
        }
        if (size) {
            memcpy(data, value->data.data(), size);
        }
    }
    if (dataSize != nullptr) {
        *dataSize = size;
    }
    return ERROR_SUCCESS;
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD dataSize) {
    if (!EnsureRegistryLoaded()) {
        return ERROR_BADDB;
    }
    auto k = KeyOf(key);
    if (!k) {
        return key == HKEY_LOCAL_MACHINE ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE;
    }
    if ((k->access & KEY_SET_VALUE) == 0) {
        return ERROR_ACCESS_DENIED;
    }
    if (reserved != 0 || (data == nullptr && dataSize != 0)) {
        return ERROR_INVALID_PARAMETER;
    }
    plat::reg::Value value;
    value.type = type;
    if (dataSize) {
        value.data.assign(data, data + dataSize);
    }
    plat::reg::SetValue(k->path, Narrow(valueName), std::move(value));
    return ERROR_SUCCESS;
}

LSTATUS RegCloseKey(HKEY key) {
    if (key == HKEY_LOCAL_MACHINE) {
        return ERROR_SUCCESS;
    }
    // Handles that are not registry keys are refused here, so this call does not remove other
    // kinds of object from the handle table.
    if (!KeyOf(key)) {
        return ERROR_INVALID_HANDLE;
    }
    RemoveHandle(reinterpret_cast<HANDLE>(key));
    return ERROR_SUCCESS;
}
