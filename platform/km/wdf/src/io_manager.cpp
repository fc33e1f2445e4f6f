// The I/O manager: the object namespace (device names, symbolic links, device interfaces), opens with
// the device's security check, device I/O control requests with their transfer methods, device
// properties of PDOs and the subject-context calls. Any thread; opens and requests at PASSIVE_LEVEL.
#include "io_manager.h"

#include <km/pnp.h>
#include <plat/clock.h>
#include <plat/registry.h>
#include <plat/strings.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "pnp_manager.h"
#include "pnp_security.h"

#ifndef STATUS_INVALID_PARAMETER_2
#define STATUS_INVALID_PARAMETER_2 ((NTSTATUS)0xC00000F0L)
#endif

namespace io {
namespace {

// One device interface, stored under its upper-cased link; the link field keeps the original
// spelling for callers. It starts disabled, and Resolve finds its device only while it is enabled.
struct InterfaceRecord {
    GUID guid;
    pnp::DeviceObject* device;
    bool enabled = false;
    std::u16string link;
};

// Guards the four maps below and the device field of files that are listed as open. The mutex is
// not recursive, so a function that holds it must not call another that takes it, and IRPs are
// sent only after it is released.
std::mutex g_lock;
// Allocated once and never freed, like the three maps below, so lookups still work while other
// static objects are being destroyed at exit.
std::map<std::string, pnp::DeviceObject*>& Names() {
    static auto* names = new std::map<std::string, pnp::DeviceObject*>;
    return *names;
}
std::map<std::string, pnp::DeviceObject*>& Links() {
    static auto* links = new std::map<std::string, pnp::DeviceObject*>;
    return *links;
}
std::map<std::string, InterfaceRecord>& Interfaces() {
    static auto* interfaces = new std::map<std::string, InterfaceRecord>;
    return *interfaces;
}
// Keyed by the top device of the stack at open time. The File pointers are not owned here: they
// point into the callers' Handles, so RemoveOpen must run before a Handle is deleted.
std::map<pnp::DeviceObject*, std::vector<File*>>& OpenFiles() {
    static auto* files = new std::map<pnp::DeviceObject*, std::vector<File*>>;
    return *files;
}

// Names compare without regard to ASCII case.
std::string Key(const std::u16string& name) {
    return plat::ToUpperAscii(plat::Utf16ToUtf8(name));
}

bool StartsWith(const std::u16string& text, const std::u16string& prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    return plat::EqualsIgnoreCase(plat::Utf16ToUtf8(text.substr(0, prefix.size())),
                                  plat::Utf16ToUtf8(prefix));
}

std::string GuidText(const GUID& guid) {
    // The text takes 38 characters plus the terminator, which fits in 40.
    char text[40];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1,
                  guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                  guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

}  // namespace

std::u16string NormalizeLink(const std::u16string& name) {
    static const std::u16string prefixes[] = {u"\\??\\", u"\\DosDevices\\", u"\\GLOBAL??\\", u"\\\\.\\",
                                              u"\\\\?\\"};
    for (const std::u16string& prefix : prefixes) {
        if (StartsWith(name, prefix) && name.size() > prefix.size()) {
            return u"\\??\\" + name.substr(prefix.size());
        }
    }
    return {};
}

NTSTATUS RegisterDeviceName(const std::u16string& name, pnp::DeviceObject* device) {
    std::lock_guard<std::mutex> lock(g_lock);
    // emplace leaves an existing entry alone, so on a collision the name still belongs to the
    // first device.
    auto [it, inserted] = Names().emplace(Key(name), device);
    (void)it;
    return inserted ? STATUS_SUCCESS : STATUS_OBJECT_NAME_COLLISION;
}

void UnregisterDeviceName(const std::u16string& name) {
    std::lock_guard<std::mutex> lock(g_lock);
    Names().erase(Key(name));
}

// The argument is ignored. The counter is atomic and printed in hexadecimal, so the first name is
// \Device\00000001 and the tenth \Device\0000000a.
std::u16string AutoDeviceName(const char*) {
    static std::atomic<unsigned> next{1};
    char name[32];
    std::snprintf(name, sizeof(name), "\\Device\\%08x", next++);
    return plat::Utf8ToUtf16(name);
}

NTSTATUS CreateSymbolicLink(const std::u16string& link, pnp::DeviceObject* device) {
    std::u16string normal = NormalizeLink(link);
    if (normal.empty()) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    std::lock_guard<std::mutex> lock(g_lock);
    auto [it, inserted] = Links().emplace(Key(normal), device);
    (void)it;
    return inserted ? STATUS_SUCCESS : STATUS_OBJECT_NAME_COLLISION;
}

void DeleteSymbolicLink(const std::u16string& link) {
    std::lock_guard<std::mutex> lock(g_lock);
    // The name is normalized as in CreateSymbolicLink, so a link can be deleted under a different
    // prefix than the one it was created with.
    Links().erase(Key(NormalizeLink(link)));
}

std::u16string RegisterInterface(const GUID& guid, const std::u16string& reference, pnp::DeviceObject* device,
                                 const std::string& instancePath) {
    std::string path = instancePath;
    // Backslashes in the path become '#', so the only backslash after the prefix is the one that
    // sets off the reference string.
    for (char& c : path) {
        if (c == '\\') {
            c = '#';
        }
    }
    std::string link = "\\??\\" + path + "#" + GuidText(guid);
    if (!reference.empty()) {
        link += "\\" + plat::Utf16ToUtf8(reference);
    }
    std::lock_guard<std::mutex> lock(g_lock);
    std::string key = plat::ToUpperAscii(link);
    auto existing = Interfaces().find(key);
    // A link held by another device is refused with an empty string. The same device may register
    // again, but that replaces the record and leaves the interface disabled until
    // SetInterfaceEnabled is called.
    if (existing != Interfaces().end() && existing->second.device != device) {
        return {};
    }
    Interfaces()[key] = {guid, device, false, plat::Utf8ToUtf16(link)};
    return plat::Utf8ToUtf16(link);
}

void SetInterfaceEnabled(const std::u16string& link, bool enabled) {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = Interfaces().find(Key(link));
    if (it != Interfaces().end()) {
        it->second.enabled = enabled;
    }
}

void RemoveInterface(const std::u16string& link) {
    std::lock_guard<std::mutex> lock(g_lock);
    Interfaces().erase(Key(link));
}

// Links come out in the order of their upper-cased keys, not in order of registration.
// OpenInterface's index counts in this list, so an index can mean another device after an
// interface is enabled or disabled.
std::vector<std::u16string> EnabledInterfaces(const GUID& guid) {
    std::lock_guard<std::mutex> lock(g_lock);
    std::vector<std::u16string> links;
    for (const auto& [key, record] : Interfaces()) {
        if (record.enabled && record.guid == guid) {
            links.push_back(record.link);
        }
    }
    return links;
}

// Finds the device that a name stands for, or nullptr. A name with a link prefix is looked up
// among symbolic links first and interfaces second, and never falls through to the device names;
// any other name is tried as a device name only.
pnp::DeviceObject* Resolve(const std::u16string& name) {
    std::lock_guard<std::mutex> lock(g_lock);
    std::u16string link = NormalizeLink(name);
    if (!link.empty()) {
        auto l = Links().find(Key(link));
        if (l != Links().end()) {
            return l->second;
        }
        auto i = Interfaces().find(Key(link));
        if (i != Interfaces().end()) {
            // A disabled interface acts as if it did not exist, so Open reports the name as not
            // found.
            return i->second.enabled ? i->second.device : nullptr;
        }
        return nullptr;
    }
    auto n = Names().find(Key(name));
    return n != Names().end() ? n->second : nullptr;
}

// Removes all traces of a device from the namespace in one locked step, so no lookup sees it half
// gone. The device's retained reference in each open file is left alone; Close drops it.
void ForgetDevice(pnp::DeviceObject* device) {
    std::lock_guard<std::mutex> lock(g_lock);
    for (auto* map : {&Names(), &Links()}) {
        for (auto it = map->begin(); it != map->end();) {
            // erase returns the next valid iterator; advancing an erased one would be undefined.
            it = it->second == device ? map->erase(it) : std::next(it);
        }
    }
    for (auto it = Interfaces().begin(); it != Interfaces().end();) {
        it = it->second.device == device ? Interfaces().erase(it) : std::next(it);
    }
    // Files still open on the device lose it: requests on them fail from now on.
    auto files = OpenFiles().find(device);
    if (files != OpenFiles().end()) {
        for (File* file : files->second) {
            file->device = nullptr;
        }
        OpenFiles().erase(files);
    }
}

// Counts only opens whose create request succeeded, because Open calls AddOpen after that. Zero
// when the device has no entry.
int OpenCount(pnp::DeviceObject* top) {
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = OpenFiles().find(top);
    return it == OpenFiles().end() ? 0 : static_cast<int>(it->second.size());
}

void Reset() {
    std::lock_guard<std::mutex> lock(g_lock);
    Names().clear();
    Links().clear();
    Interfaces().clear();
    OpenFiles().clear();
}

namespace {

// Must run while file->device is still the top device the file was opened on, since that pointer
// becomes the key RemoveOpen looks for.
void AddOpen(File* file) {
    std::lock_guard<std::mutex> lock(g_lock);
    OpenFiles()[file->device].push_back(file);
}

// The device the file is open on, or nullptr once that device is gone.
pnp::DeviceObject* RemoveOpen(File* file) {
    std::lock_guard<std::mutex> lock(g_lock);
    pnp::DeviceObject* device = file->device;
    // After ForgetDevice the file's device is nullptr and its list is gone, so the search finds
    // nothing and the nullptr returned tells Close to send no requests.
    auto it = OpenFiles().find(device);
    if (it != OpenFiles().end()) {
        auto& files = it->second;
        files.erase(std::remove(files.begin(), files.end(), file), files.end());
        if (files.empty()) {
            OpenFiles().erase(it);
        }
    }
    return device;
}

// Reads the pointer under the lock because ForgetDevice may clear it from another thread.
pnp::DeviceObject* DeviceOfFile(File* file) {
    std::lock_guard<std::mutex> lock(g_lock);
    return file->device;
}

}  // namespace

}  // namespace io

//
// The caller API (km/pnp.h).
//
namespace km::io {

// IRPs point at the embedded File without owning it, so a Handle must outlive each request sent on
// it.
struct Handle {
    ::io::File file;
};

// Holds a shared reference, so the IRP stays valid for Wait and Cancel after the driver has
// finished with it.
struct Pending {
    ::io::IrpPtr irp;
};

namespace {

::io::Identity IdentityOf(Caller caller) {
    switch (caller) {
        case Caller::Kernel:
            return ::io::Identity::Kernel;
        case Caller::Administrator:
            return ::io::Identity::Administrator;
        default:
            return ::io::Identity::User;
    }
}

// The stack's security: the topmost layer that has a descriptor.
const ::pnp::Sddl* SecurityOf(::pnp::DeviceObject* top) {
    for (::pnp::DeviceObject* layer = top; layer != nullptr; layer = layer->lower()) {
        if (layer->security() != nullptr) {
            return layer->security();
        }
    }
    return nullptr;
}

// One exclusive layer anywhere in the stack makes the whole stack exclusive, whereas SecurityOf
// stops at the first descriptor from the top.
bool Exclusive(::pnp::DeviceObject* top) {
    for (::pnp::DeviceObject* layer = top; layer != nullptr; layer = layer->lower()) {
        if (layer->exclusive()) {
            return true;
        }
    }
    return false;
}

::io::IrpPtr BuildIoctl(Handle* handle, ULONG code, const void* input, size_t inputLength,
                        size_t outputLength, bool internal) {
    auto irp = std::make_shared<::io::Irp>();
    irp->major = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    irp->ioctl = code;
    irp->identity = handle->file.identity;
    // The mode follows the handle's identity: administrators count as user mode too and go through
    // the access checks in SendIoControl.
    irp->requestorMode = handle->file.identity == ::io::Identity::Kernel ? KernelMode : UserMode;
    irp->file = &handle->file;
    irp->inputLength = inputLength;
    irp->outputLength = outputLength;
    const auto* in = static_cast<const uint8_t*>(input);
    switch (METHOD_FROM_CTL_CODE(code)) {
        case METHOD_BUFFERED:
            // One system buffer of max(input, output) bytes, zero-filled past the input.
            irp->systemBuffer.assign(inputLength > outputLength ? inputLength : outputLength, 0);
            if (inputLength > 0) {
                memcpy(irp->systemBuffer.data(), in, inputLength);
            }
            break;
        case METHOD_IN_DIRECT:
        case METHOD_OUT_DIRECT:
            // Input is copied and output gets its own zeroed buffer, so writing the output cannot
            // disturb the input as it does with the buffered method.
            irp->systemBuffer.assign(in, in + inputLength);
            irp->directOutput.assign(outputLength, 0);
            break;
        default:
            // The caller's pointer is passed on without a copy, so that memory must stay valid
            // until the IRP completes.
            irp->neitherInput = const_cast<void*>(input);
            break;
    }
    return irp;
}

// Turns a completed IRP into the caller's result. Call it only after completion, since status,
// Information and the buffers may still change before that.
Result ResultOf(::io::Irp& irp) {
    Result result;
    result.status = irp.status;
    result.information = irp.information;
    switch (irp.method()) {
        case METHOD_BUFFERED: {
            // Information is capped at the output length: with room for 16 bytes, 8 returns 8 and
            // 32 returns 16. The system buffer is at least outputLength long, so the copy stays
            // inside it.
            size_t copy = irp.information < irp.outputLength ? irp.information : irp.outputLength;
            result.output.assign(irp.systemBuffer.begin(), irp.systemBuffer.begin() + copy);
            break;
        }
        case METHOD_IN_DIRECT:
        case METHOD_OUT_DIRECT:
            // The direct buffer goes back at its full length, whatever Information says; the
            // caller uses result.information to tell how much was filled.
            result.output = irp.directOutput;
            break;
        default:
            break;
    }
    return result;
}

}  // namespace

// Resolves the name, checks security and exclusivity, then sends a create request to the top of
// the stack and waits for it. The caller gets a handle only on success and must give it to Close;
// on failure *handle stays nullptr.
NTSTATUS Open(const std::u16string& path, Caller caller, Handle** handle, ACCESS_MASK desired) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "km::io::Open");
    if (handle == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *handle = nullptr;
    ::pnp::DeviceObject* device = ::io::Resolve(path);
    if (device == nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    ::pnp::DeviceObject* top = device->Top();
    ::io::Identity identity = IdentityOf(caller);
    // Kernel callers, and stacks without a descriptor, get exactly what they asked for with
    // generic rights mapped. For others Check decides and can fill in the granted mask, which
    // SendIoControl tests later.
    ACCESS_MASK granted = ::pnp::MapGenericFile(desired);
    if (identity != ::io::Identity::Kernel) {
        if (const ::pnp::Sddl* sddl = SecurityOf(top)) {
            if (!sddl->Check(identity, desired, &granted)) {
                return STATUS_ACCESS_DENIED;
            }
        }
    }
    // Opens are counted on the top device, so two names that lead into the same stack share one
    // exclusive open.
    if (Exclusive(top) && ::io::OpenCount(top) > 0) {
        return STATUS_ACCESS_DENIED;
    }
    // The handle has to exist before the create request, because the IRP points at its File. It is
    // freed again if the driver refuses.
    auto* opened = new Handle;
    opened->file.device = top;
    opened->file.opened = device;
    opened->file.identity = identity;
    opened->file.granted = granted;
    auto irp = std::make_shared<::io::Irp>();
    irp->major = IRP_MJ_CREATE;
    irp->identity = identity;
    irp->requestorMode = identity == ::io::Identity::Kernel ? KernelMode : UserMode;
    irp->file = &opened->file;
    irp->desiredAccess = desired;
    ::io::CallDriver(top, irp);
    // A deadline of 0 means no time limit, so a create that the driver never completes blocks the
    // opener.
    irp->WaitCompleted(0);
    if (!NT_SUCCESS(irp->status)) {
        delete opened;
        return irp->status;
    }
    // The reference keeps the top device object alive until Close, even if ForgetDevice has
    // cleared file.device by then.
    top->Retain();
    opened->file.retained = top;
    ::io::AddOpen(&opened->file);
    *handle = opened;
    return STATUS_SUCCESS;
}

NTSTATUS OpenInterface(const GUID& guid, unsigned index, Caller caller, Handle** handle,
                       ACCESS_MASK desired) {
    std::vector<std::u16string> links = ::io::EnabledInterfaces(guid);
    // Also covers an empty list. The handle is cleared here because Open, which normally does it,
    // is not reached.
    if (index >= links.size()) {
        if (handle != nullptr) {
            *handle = nullptr;
        }
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return Open(links[index], caller, handle, desired);
}

std::vector<std::u16string> InterfaceLinks(const GUID& guid) {
    return ::io::EnabledInterfaces(guid);
}

// Takes the file off the open list, sends the two closing requests if the device is still there,
// drops the reference and frees the handle. The handle must not be used afterwards.
void Close(Handle* handle) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "km::io::Close");
    if (handle == nullptr || handle->file.closed.exchange(true)) {
        return;
    }
    ::pnp::DeviceObject* top = ::io::RemoveOpen(&handle->file);
    // Cleanup has to finish before close is sent, hence the order of the list and the wait in each
    // round. Both go to the device that RemoveOpen returned, and are skipped when it is gone.
    for (UCHAR major : {static_cast<UCHAR>(IRP_MJ_CLEANUP), static_cast<UCHAR>(IRP_MJ_CLOSE)}) {
        if (top == nullptr) {
            break;
        }
        auto irp = std::make_shared<::io::Irp>();
        irp->major = major;
        irp->identity = handle->file.identity;
        irp->requestorMode = handle->file.identity == ::io::Identity::Kernel ? KernelMode : UserMode;
        irp->file = &handle->file;
        ::io::CallDriver(top, irp);
        irp->WaitCompleted(0);
    }
    if (handle->file.retained != nullptr) {
        handle->file.retained->Unretain();
    }
    delete handle;
}

// Starts a request and returns without waiting for it. Each refusal below completes the IRP itself
// and still returns a Pending, so callers always read the outcome through Wait and must always
// call Release.
Pending* SendIoControl(Handle* handle, ULONG code, const void* input, size_t inputLength, size_t outputLength,
                       bool internal) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "km::io::SendIoControl");
    auto* pending = new Pending;
    pending->irp = BuildIoctl(handle, code, input, inputLength, outputLength, internal);
    ::io::Irp& irp = *pending->irp;
    // The I/O manager checks the access that the code asks for against the handle's granted access.
    ULONG access = (code >> 14) & 3;
    // Bits 14 and 15 of the code hold the required access: 0x226004 gives 1, so the handle needs
    // read-data access, and a value of 3 needs both rights. Kernel handles skip the test.
    if (irp.requestorMode == UserMode &&
        (((access & FILE_READ_ACCESS) && !(handle->file.granted & ::pnp::kFileReadData)) ||
         ((access & FILE_WRITE_ACCESS) && !(handle->file.granted & ::pnp::kFileWriteData)))) {
        irp.Complete(STATUS_ACCESS_DENIED, 0);
        return pending;
    }
    // Internal requests are reserved for kernel callers; a user-mode one never reaches the driver.
    if (internal && irp.requestorMode == UserMode) {
        irp.Complete(STATUS_INVALID_DEVICE_REQUEST, 0);
        return pending;
    }
    ::pnp::DeviceObject* device = ::io::DeviceOfFile(&handle->file);
    if (device == nullptr) {
        irp.Complete(STATUS_NO_SUCH_DEVICE, 0);
        return pending;
    }
    ::io::CallDriver(device, pending->irp);
    return pending;
}

bool Wait(Pending* pending, int64_t timeout, Result* result) {
    // A negative timeout becomes deadline 0, which WaitCompleted takes as no limit. A timeout of 0
    // becomes one tick, the shortest wait: at tick 500, timeouts of -1, 0 and 20 give deadlines 0,
    // 501 and 520.
    int64_t deadline = timeout < 0 ? 0 : plat::clock::Now() + (timeout == 0 ? 1 : timeout);
    // A time-out leaves the request running and the result untouched; the caller may wait again,
    // cancel or release.
    if (!pending->irp->WaitCompleted(deadline)) {
        return false;
    }
    if (result != nullptr) {
        *result = ResultOf(*pending->irp);
    }
    return true;
}

void Cancel(Pending* pending) {
    pending->irp->Cancel();
}

// Ends the caller's interest in a request. One still in flight is cancelled and then waited for
// without limit, so that no driver works on it after the caller frees its handle or buffers; a
// driver that ignores the cancel holds up this call.
void Release(Pending* pending) {
    if (pending == nullptr) {
        return;
    }
    if (!pending->irp->completed()) {
        pending->irp->Cancel();
        pending->irp->WaitCompleted(0);
    }
    delete pending;
}

Result DeviceIoControl(Handle* handle, ULONG code, const void* input, size_t inputLength, size_t outputLength,
                       bool internal) {
    Pending* pending = SendIoControl(handle, code, input, inputLength, outputLength, internal);
    Result result;
    // Waits without a limit, so the IRP is complete by the time Release runs and nothing gets
    // cancelled.
    Wait(pending, -1, &result);
    Release(pending);
    return result;
}

}  // namespace km::io

//
// Device properties and subject contexts.
//
extern "C" {

// Gathers the property in a local byte vector first and copies it out only if the whole value
// fits. Callers can ask for the size with a zero-length buffer: they get STATUS_BUFFER_TOO_SMALL
// and the needed byte count in ResultLength.
NTSTATUS NTAPI IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                   ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength) {
    km::RequireIrqlAtMost(PASSIVE_LEVEL, "IoGetDeviceProperty");
    if (ResultLength == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *ResultLength = 0;
    pnp::DeviceObject* layer = pnp::DeviceObject::FromWdm(DeviceObject);
    // Only the PDO, the bus driver's object for the device, answers; other layers of the stack are
    // refused.
    if (layer == nullptr || !layer->isPdo()) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::vector<uint8_t> value;
    // Appends each string as UTF-16 with its terminator; a multi-string list ends with one more
    // zero character. The list "AB", "C" takes 6 + 4 + 2 = 12 bytes, and an empty list just 2.
    auto strings = [&value](const std::vector<std::u16string>& items, bool multi) {
        for (const auto& item : items) {
            const auto* bytes = reinterpret_cast<const uint8_t*>(item.c_str());
            value.insert(value.end(), bytes, bytes + (item.size() + 1) * sizeof(char16_t));
        }
        if (multi) {
            value.push_back(0);
            value.push_back(0);
        }
        return STATUS_SUCCESS;
    };
    NTSTATUS status;
    pnp::DevNode* node = layer->devnode();
    switch (DeviceProperty) {
        case DevicePropertyHardwareID:
            status = strings(layer->Identity().hardwareIds, true);
            break;
        case DevicePropertyCompatibleIDs:
            status = strings(layer->Identity().compatibleIds, true);
            break;
        case DevicePropertyDeviceDescription: {
            std::u16string description = layer->Identity().description;
            if (node != nullptr) {
                // A DeviceDesc value in the device's registry key takes precedence over the
                // description the bus reported.
                if (auto text = plat::reg::GetString(node->EnumKey(), "DeviceDesc")) {
                    description = plat::Utf8ToUtf16(*text);
                }
            }
            status = strings({description}, false);
            break;
        }
        case DevicePropertyLocationInformation:
            status = strings({layer->Identity().location}, false);
            break;
        case DevicePropertyPhysicalDeviceObjectName:
            status = strings({layer->name()}, false);
            break;
        case DevicePropertyEnumeratorName: {
            std::u16string id = layer->Identity().deviceId;
            // The enumerator is the part of the device ID before the first backslash, such as USB
            // in USB\X. Without a backslash find gives npos and the whole ID is returned.
            status = strings({id.substr(0, id.find(u'\\'))}, false);
            break;
        }
        case DevicePropertyDriverKeyName:
            if (node == nullptr || node->DriverKey().empty()) {
                status = STATUS_OBJECT_NAME_NOT_FOUND;
            } else {
                std::string key = node->DriverKey();
                // Skips past the six characters of Class\, so a key ending in Class\{guid}\0000 is
                // reported as {guid}\0000.
                std::string relative = key.substr(key.find("Class\\") + 6);
                status = strings({plat::Utf8ToUtf16(relative)}, false);
            }
            break;
        default:
            // Other properties are left to the bus, which can fill the same vector. Its "invalid
            // device request" answer is turned into an error about the second argument, the
            // property.
            status = layer->BusProperty(DeviceProperty, &value);
            if (status == STATUS_INVALID_DEVICE_REQUEST) {
                status = STATUS_INVALID_PARAMETER_2;
            }
            break;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *ResultLength = static_cast<ULONG>(value.size());
    // ResultLength is already set at this point, so a caller whose buffer is too small knows what
    // to allocate.
    if (BufferLength < value.size() || PropertyBuffer == nullptr) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    memcpy(PropertyBuffer, value.data(), value.size());
    return STATUS_SUCCESS;
}

VOID NTAPI SeCaptureSubjectContext(PSECURITY_SUBJECT_CONTEXT SubjectContext) {
    // The client token follows the IdentityScope active on this thread, so a capture has to happen
    // on the thread that runs the request's callback. Outside a scope it is the Kernel token.
    SubjectContext->ClientToken = io::TokenOf(io::CurrentIdentity());
    SubjectContext->ImpersonationLevel = 2;
    SubjectContext->PrimaryToken = io::TokenOf(io::Identity::Kernel);
    SubjectContext->ProcessAuditId = nullptr;
}

VOID NTAPI SeReleaseSubjectContext(PSECURITY_SUBJECT_CONTEXT SubjectContext) {
    // The tokens live in a static table, so there is nothing to free; clearing the pointers makes
    // a later query return nullptr.
    SubjectContext->ClientToken = nullptr;
    SubjectContext->PrimaryToken = nullptr;
}

PACCESS_TOKEN NTAPI SeQuerySubjectContextToken(PSECURITY_SUBJECT_CONTEXT SubjectContext) {
    // The requestor's token wins over the process's, so an access check sees who sent the request.
    return SubjectContext->ClientToken != nullptr ? SubjectContext->ClientToken
                                                  : SubjectContext->PrimaryToken;
}

BOOLEAN NTAPI SeTokenIsAdmin(PACCESS_TOKEN Token) {
    return io::TokenIsAdmin(Token) ? TRUE : FALSE;
}

}  // extern "C"
