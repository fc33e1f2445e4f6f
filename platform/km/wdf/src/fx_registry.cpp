// WDFKEY and the registry queries, over the machine's one registry store (plat/registry.h).
// PASSIVE_LEVEL.
#include "fx_registry.h"

#include <plat/registry.h>
#include <plat/strings.h>

#include <cstring>

#include "fx_misc.h"

namespace fx {
namespace {

// Resolves registry key names to store paths, wraps an open key in a framework object, and answers
// value queries for it. A name is either absolute, translated by StorePathOfNtName, or relative,
// appended to the path of the parent key; both routes end in OpenKeyObject. A Key holds only its
// path and access mask, so each query goes back to the store by path and sees what the store holds
// at that moment. Queries check handle and IRQL through KeyOf before anything else.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && plat::EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace

std::optional<std::string> StorePathOfNtName(const std::u16string& name) {
    std::string text = plat::Utf16ToUtf8(name);
    static const struct {
        const char* nt;
        const char* store;
    } roots[] = {
        {"\\Registry\\Machine", "HKEY_LOCAL_MACHINE"},
        {"\\Registry\\User", "HKEY_USERS"},
    };
    for (const auto& root : roots) {
        std::string_view prefix = root.nt;
        // The prefix must end the name or be followed by a backslash. "\Registry\Machine\Software"
        // gives "HKEY_LOCAL_MACHINE\Software", while "\Registry\MachineX" matches no root.
        if (StartsWithNoCase(text, prefix) && (text.size() == prefix.size() || text[prefix.size()] == '\\')) {
            return std::string(root.store) + text.substr(prefix.size());
        }
    }
    return std::nullopt;
}

NTSTATUS OpenKeyObject(const std::string& path, bool create, ACCESS_MASK access,
                       PWDF_OBJECT_ATTRIBUTES attributes, WDFKEY* key) {
    if (key == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *key = nullptr;
    if (!AttributesValid(attributes)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    // The store is checked before the object is built, so a missing key costs no handle.
    if (!plat::reg::KeyExists(path)) {
        if (!create) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        if (!plat::reg::CreateKey(path)) {
            return STATUS_OBJECT_PATH_NOT_FOUND;
        }
    }
    Object* parent = attributes != nullptr && attributes->ParentObject != nullptr
                         ? Object::FromHandle(attributes->ParentObject, "WdfRegistryOpenKey")
                         : nullptr;
    auto* object = new Key(path, access);
    NTSTATUS status = object->Init(parent, attributes);
    if (!NT_SUCCESS(status)) {
        // Once constructed, the object is disposed of through Delete, and *key stays null for the
        // caller.
        object->Delete();
        return status;
    }
    *key = static_cast<WDFKEY>(object->handle());
    return STATUS_SUCCESS;
}

}  // namespace fx

using fx::Object;
using fx::Type;

namespace {

fx::Key* KeyOf(WDFKEY key, const char* call) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, call);
    return Object::From<fx::Key>(key, Type::Key, call);
}

// Length counts bytes, so an odd value cannot be UTF-16. An empty name passes even with a null
// Buffer; callers that need a real name check Length themselves.
bool ValueNameValid(PCUNICODE_STRING name) {
    return name != nullptr && name->Length % 2 == 0 && name->Length <= name->MaximumLength &&
           (name->Length == 0 || name->Buffer != nullptr);
}

}  // namespace

extern "C" {

NTSTATUS NTAPI WdfRegistryOpenKey(WDFKEY ParentKey, PCUNICODE_STRING KeyName, ACCESS_MASK DesiredAccess,
                                  PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY* Key) {
    FX_CALLER_SCOPE();
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "WdfRegistryOpenKey");
    if (Key != nullptr) {
        *Key = nullptr;
    }
    // Refusing an empty name here is what lets name[0] be read below.
    if (!ValueNameValid(KeyName) || KeyName->Length == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string name = fx::ToU16(KeyName);
    std::string path;
    if (ParentKey != nullptr) {
        // With a parent the name is relative, so a leading backslash is an error rather than a
        // fresh start from the root.
        if (name[0] == u'\\') {
            return STATUS_OBJECT_NAME_INVALID;
        }
        path = KeyOf(ParentKey, "WdfRegistryOpenKey")->path() + "\\" + plat::Utf16ToUtf8(name);
    } else {
        auto store = fx::StorePathOfNtName(name);
        if (!store) {
            return STATUS_OBJECT_PATH_NOT_FOUND;
        }
        path = *store;
    }
    return fx::OpenKeyObject(path, false, DesiredAccess, KeyAttributes, Key);
}

// Deletes the key object only; no call is made to the store, and the handle must not be used
// afterwards.
VOID NTAPI WdfRegistryClose(WDFKEY Key) {
    KeyOf(Key, "WdfRegistryClose")->Delete();
}

NTSTATUS NTAPI WdfRegistryQueryValue(WDFKEY Key, PCUNICODE_STRING ValueName, ULONG ValueLength, PVOID Value,
                                     PULONG ValueLengthQueried, PULONG ValueType) {
    fx::Key* key = KeyOf(Key, "WdfRegistryQueryValue");
    // A null Value is accepted only with ValueLength 0, which makes the call a size query.
    if (!ValueNameValid(ValueName) || (ValueLength > 0 && Value == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    auto value = plat::reg::GetValue(key->path(), fx::ToUtf8(ValueName));
    if (!value) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // Full length and type are reported before the copy, so a caller whose buffer is too small
    // still learns the size to allocate.
    ULONG length = static_cast<ULONG>(value->data.size());
    if (ValueLengthQueried != nullptr) {
        *ValueLengthQueried = length;
    }
    if (ValueType != nullptr) {
        *ValueType = value->type;
    }
    if (Value == nullptr) {
        return length == 0 ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
    }
    // Copies what fits: 10 bytes of data into a 4-byte buffer copies 4, reports 10 and returns
    // STATUS_BUFFER_OVERFLOW.
    ULONG copy = length < ValueLength ? length : ValueLength;
    if (copy > 0) {
        memcpy(Value, value->data.data(), copy);
    }
    return length > ValueLength ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS NTAPI WdfRegistryQueryULong(WDFKEY Key, PCUNICODE_STRING ValueName, PULONG Value) {
    fx::Key* key = KeyOf(Key, "WdfRegistryQueryULong");
    if (!ValueNameValid(ValueName) || Value == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    auto value = plat::reg::GetValue(key->path(), fx::ToUtf8(ValueName));
    if (!value) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // The size is checked as well as the type, because the copy below reads exactly sizeof(ULONG)
    // bytes whatever the store holds.
    if (value->type != plat::reg::kDword || value->data.size() != sizeof(ULONG)) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    memcpy(Value, value->data.data(), sizeof(ULONG));
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI WdfRegistryQueryString(WDFKEY Key, PCUNICODE_STRING ValueName, WDFSTRING String) {
    fx::Key* key = KeyOf(Key, "WdfRegistryQueryString");
    auto* string = Object::From<fx::String>(String, Type::String, "WdfRegistryQueryString");
    if (!ValueNameValid(ValueName)) {
        return STATUS_INVALID_PARAMETER;
    }
    auto value = plat::reg::GetValue(key->path(), fx::ToUtf8(ValueName));
    if (!value) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (value->type != plat::reg::kSz && value->type != plat::reg::kExpandSz) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // UTF-16LE data, up to the first terminator.
    std::u16string text;
    // Bytes are paired low byte first, so 0x41 0x00 becomes 0x0041. A trailing odd byte is
    // ignored: 5 bytes give at most 2 characters.
    for (size_t i = 0; i + 1 < value->data.size(); i += 2) {
        char16_t c = static_cast<char16_t>(value->data[i] | (value->data[i + 1] << 8));
        if (c == u'\0') {
            break;
        }
        text.push_back(c);
    }
    // Empty data sets an empty string. Text of type kExpandSz is stored as found, with its
    // variables unexpanded.
    string->Set(std::move(text));
    return STATUS_SUCCESS;
}

}  // extern "C"
