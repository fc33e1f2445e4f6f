// WDFKEY: an open key of the machine's registry store, named by its store path
// ("HKEY_LOCAL_MACHINE\..."). PASSIVE_LEVEL.
#pragma once

#include <optional>
#include <string>

#include "fx_object.h"

namespace fx {

class Key : public Object {
  public:
    Key(std::string path, ACCESS_MASK access) : Object(Type::Key), path_(std::move(path)), access_(access) {}
    const std::string& path() const { return path_; }
    ACCESS_MASK access() const { return access_; }

  private:
    std::string path_;
    ACCESS_MASK access_;
};

// Store path of a kernel registry name ("\Registry\Machine\X" is "HKEY_LOCAL_MACHINE\X"); nullopt for a
// name outside the store's roots.
std::optional<std::string> StorePathOfNtName(const std::u16string& name);

// Opens (and with `create`, creates) a key object for a store path. STATUS_OBJECT_NAME_NOT_FOUND when
// the key does not exist and may not be created.
NTSTATUS OpenKeyObject(const std::string& path, bool create, ACCESS_MASK access,
                       PWDF_OBJECT_ATTRIBUTES attributes, WDFKEY* key);

}  // namespace fx
