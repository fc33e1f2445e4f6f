// The PnP and power manager: the root (PCI) bus enumeration, driver installation from INF files,
// driver loading, device add and start, child enumeration, removal, resource rebalancing, system
// sleep and resume, and the restart of failed devices. Device objects, executors and device nodes
// have files of their own (pnp_device_object.cpp, pnp_executor.cpp, pnp_devnode.cpp).
#include "pnp_manager.h"

#include <km/kernel.h>
#include <plat/clock.h>
#include <plat/inf.h>
#include <plat/pcibus.h>
#include <plat/registry.h>
#include <plat/strings.h>
#include <plat/trace.h>

#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "fx_device.h"
#include "fx_driver.h"
#include "io_manager.h"
#include "pnp_common.h"
#include "pnp_drivers.h"
#include "pnp_pci.h"
#include "pnp_pofx.h"

namespace pnp {

//
// The manager.
//
Manager& Manager::Get() {
    // The manager is never deleted: its detached thread keeps using the members until the process
    // ends, so they must outlast static destruction.
    static Manager* manager = new Manager;
    return *manager;
}

Manager::Manager() {
    // The environment is read once, on the first call of Get. After that only SetInfDirectory and
    // SetModuleDirectory change the two paths.
    const char* inf = std::getenv("PLATFORM_INF_DIR");
    infDirectory_ = inf != nullptr ? inf : WDF_DEFAULT_INF_DIR;
    const char* modules = std::getenv("PLATFORM_MODULE_DIR");
    moduleDirectory_ = modules != nullptr ? modules : WDF_DEFAULT_MODULE_DIR;
    thread_ = std::thread([this] { Loop(); });
    // Set here rather than by the thread itself: every caller that compares against it posts work
    // under the manager's lock afterwards, which orders this write before the thread's reads.
    id_ = thread_.get_id();
    thread_.detach();
}

// Runs posted work one item at a time in posting order, which is what lets tree changes go without
// a lock around the whole operation. There is no way out of the loop.
void Manager::Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        cv_.wait(lock, [this] { return !work_.empty(); });
        auto work = std::move(work_.front());
        work_.pop_front();
        // busy_ covers the item that has left the queue but still runs; without it WaitIdle would
        // take the empty queue for idle.
        busy_ = true;
        lock.unlock();
        work();
        lock.lock();
        busy_ = false;
        // This wakes WaitIdle, which shares the condition variable with the loop.
        cv_.notify_all();
    }
}

bool Manager::OnManagerThread() const {
    return std::this_thread::get_id() == id_;
}

// Returns without waiting. Work posted from the manager thread runs after the current item has
// finished.
void Manager::PostToManager(std::function<void()> work) {
    std::lock_guard<std::mutex> lock(mutex_);
    work_.push_back(std::move(work));
    cv_.notify_all();
}

void Manager::RunOnManager(const std::function<void()>& work) {
    // Nested calls run inline, as when WakeSystem's posted item calls SetSystemState. Queueing
    // here would block the manager thread on work only it can run.
    if (OnManagerThread()) {
        work();
        return;
    }
    std::mutex doneLock;
    std::condition_variable doneCv;
    bool done = false;
    // The item refers to locals of this frame, which stay alive because the wait below ends only
    // after done is set. The notification is made under doneLock for the same reason.
    PostToManager([&] {
        work();
        std::lock_guard<std::mutex> guard(doneLock);
        done = true;
        doneCv.notify_all();
    });
    std::unique_lock<std::mutex> lock(doneLock);
    doneCv.wait(lock, [&] { return done; });
}

void Manager::WaitIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    // This must not be called from the manager thread: busy_ stays true while its item runs, so
    // the wait could not end.
    cv_.wait(lock, [this] { return work_.empty() && !busy_; });
}

SYSTEM_POWER_STATE Manager::systemState() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return system_;
}

DevNode* Manager::Find(const std::string& instancePath) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& node : nodes_) {
        // Removed nodes stay in nodes_ until Reset, so they are skipped here. A device that comes
        // back with the same path gets a new node, and this finds the new one.
        if (node->state() != NodeState::Removed &&
            plat::EqualsIgnoreCase(node->instancePath(), instancePath)) {
            return node.get();
        }
    }
    return nullptr;
}

// Returns a snapshot, so that callers can walk it without the lock while nodes are added or
// removed. Failed nodes are included; an entry may become Removed during the walk.
std::vector<DevNode*> Manager::Nodes() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<DevNode*> nodes;
    for (auto& node : nodes_) {
        if (node->state() != NodeState::Removed) {
            nodes.push_back(node.get());
        }
    }
    return nodes;
}

void Manager::RegisterDriver(const std::string& service, PDRIVER_INITIALIZE entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The name is folded to upper case because EnsureDriver looks it up the same way. A second
    // registration for a service replaces the first.
    registered_[plat::ToUpperAscii(service)] = entry;
}

void Manager::SetInfDirectory(std::string directory) {
    std::lock_guard<std::mutex> lock(mutex_);
    infDirectory_ = std::move(directory);
}

void Manager::AddInf(std::string path) {
    std::lock_guard<std::mutex> lock(mutex_);
    extraInfs_.push_back(std::move(path));
}

void Manager::SetDeviceKeyRefused(const std::string& instancePath, bool refused) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (refused) {
        // Paths are stored in upper case, as DeviceKeyRefused looks them up; refusing the same
        // path twice has no further effect.
        refusedDeviceKeys_.insert(plat::ToUpperAscii(instancePath));
    } else {
        refusedDeviceKeys_.erase(plat::ToUpperAscii(instancePath));
    }
}

bool Manager::DeviceKeyRefused(const std::string& instancePath) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refusedDeviceKeys_.count(plat::ToUpperAscii(instancePath)) != 0;
}

void Manager::SetModuleDirectory(std::string directory) {
    std::lock_guard<std::mutex> lock(mutex_);
    moduleDirectory_ = std::move(directory);
}

void Manager::EnumerateRoot() {
    RunOnManager([this] {
        std::vector<plat::pci::Address> present = plat::pci::Enumerate();
        // Functions that vanished or changed identity go first.
        for (DevNode* node : Nodes()) {
            // Only devices directly on the root bus are compared with the PCI scan; children of
            // other devices come and go through EnumerateChildren.
            if (node->parent() != nullptr || node->pdo() == nullptr) {
                continue;
            }
            plat::pci::Address address;
            if (!node->pdo()->PciFunction(&address)) {
                continue;
            }
            bool there = std::find(present.begin(), present.end(), address) != present.end();
            // A different function at a known address counts as a removal. Its node goes here, so
            // the loop below finds none for that address and creates a fresh one.
            if (!there || !PciPdoMatchesFunction(node->pdo())) {
                RemoveTree(node, true);
            }
        }
        for (const plat::pci::Address& address : present) {
            DevNode* known = nullptr;
            // The list is read again for each address, since the removals above and the nodes
            // created in this loop change it. It holds no Removed nodes, so a node just removed
            // cannot count as known.
            for (DevNode* node : Nodes()) {
                plat::pci::Address nodeAddress;
                if (node->parent() == nullptr && node->pdo() != nullptr &&
                    node->pdo()->PciFunction(&nodeAddress) && nodeAddress == address) {
                    known = node;
                    break;
                }
            }
            if (known == nullptr) {
                InstallAndStart(CreateNode(nullptr, CreatePciPdo(address)));
            } else if (known->state() == NodeState::Failed && known->TakeFailedUnanswered()) {
                // Its start failed while the function did not answer; it answers again now.
                Trace("%s: the function answers again: starting it", known->instancePath().c_str());
                InstallAndStart(known);
            }
        }
    });
}

DevNode* Manager::CreateNode(DevNode* parent, DeviceObject* pdo) {
    auto owned = std::make_unique<DevNode>(parent, pdo);
    DevNode* node = owned.get();
    {
        // The lock covers only the node list. The children list is changed without it, because
        // callers get here on the manager thread.
        std::lock_guard<std::mutex> lock(mutex_);
        nodes_.push_back(std::move(owned));
    }
    if (parent != nullptr) {
        parent->children.push_back(node);
    }
    // The device list's record of what the bus reports.
    PdoIdentity identity = pdo->Identity();
    std::vector<std::string> hardware;
    std::vector<std::string> compatible;
    for (const auto& id : identity.hardwareIds) {
        hardware.push_back(Utf8(id));
    }
    for (const auto& id : identity.compatibleIds) {
        compatible.push_back(Utf8(id));
    }
    std::string key = node->EnumKey();
    plat::reg::CreateKey(key);
    plat::reg::SetMultiString(key, "HardwareID", hardware);
    if (!compatible.empty()) {
        plat::reg::SetMultiString(key, "CompatibleIDs", compatible);
    }
    if (!identity.location.empty()) {
        plat::reg::SetString(key, "LocationInformation", Utf8(identity.location));
    }
    if (!identity.description.empty()) {
        plat::reg::SetString(key, "BusReportedDeviceDesc", Utf8(identity.description));
        // A description already present, such as the one InstallDriver wrote from the INF model,
        // is kept when the device is enumerated again. The bus's text only fills the gap.
        if (!plat::reg::GetString(key, "DeviceDesc")) {
            plat::reg::SetString(key, "DeviceDesc", Utf8(identity.description));
        }
    }
    if (identity.locale != 0) {
        plat::reg::SetDword(key, "Locale", identity.locale);
    }
    if (parent != nullptr) {
        plat::reg::SetString(key, "ParentIdPrefix", parent->instancePath());
    }
    plat::reg::SetDword(key, "ConfigFlags", 0);
    node->RecomputeCapabilities();
    Trace("%s: enumerated", node->instancePath().c_str());
    return node;
}

namespace {

// The device's hardware IDs, then its compatible IDs: the order in which a match ranks.
std::vector<std::string> MatchingIds(DevNode* node) {
    // The position in this list is the rank of a match, so the order must not change. With two
    // hardware IDs and one compatible ID, the compatible ID is at index 2.
    PdoIdentity identity = node->pdo()->Identity();
    std::vector<std::string> ids;
    for (const auto& id : identity.hardwareIds) {
        ids.push_back(Utf8(id));
    }
    for (const auto& id : identity.compatibleIds) {
        ids.push_back(Utf8(id));
    }
    return ids;
}

// The INF file whose model matches the device best (the lowest rank; the first file of equal rank).
struct DriverChoice {
    plat::inf::Inf inf;
    plat::inf::Match match;
    std::string file;
};

// Tries every file and keeps the best match. With ranks 2, 0 and 0 from three files, the second
// file wins: it beats the first, and the third is not strictly lower. A file that cannot be read
// is traced and skipped.
std::optional<DriverChoice> ChooseDriver(const std::vector<std::string>& files,
                                         const std::vector<std::string>& ids) {
    std::optional<plat::inf::Inf> best;
    std::optional<plat::inf::Match> bestMatch;
    std::string bestFile;
    for (const std::string& file : files) {
        std::string error;
        auto inf = plat::inf::Inf::Load(file, &error);
        if (!inf) {
            Trace("INF %s not read: %s", file.c_str(), error.c_str());
            continue;
        }
        auto match = inf->FindModel(ids);
        if (match && (!bestMatch || match->rank < bestMatch->rank)) {
            best = std::move(inf);
            bestMatch = match;
            bestFile = file;
        }
    }
    if (!bestMatch) {
        return std::nullopt;
    }
    return DriverChoice{std::move(*best), *bestMatch, bestFile};
}

// Installs the chosen driver for the device: its driver key (the next free instance of its class),
// the device key's values from the .HW section, the service keys, and the device's own values.
// Returns the function driver's service and the driver key below the class root, or false when the
// install section is unusable or names no function driver.
bool InstallDriver(DevNode* node, const DriverChoice& choice, const std::vector<std::string>& ids,
                   std::string* serviceName, std::string* driverKeyName) {
    const plat::inf::Inf& inf = choice.inf;
    const std::string& bestFile = choice.file;
    std::string install = inf.ResolveInstallSection(choice.match.model.installSection);
    // An INF without a class GUID or class name falls back to these two defaults, which belong
    // together.
    std::string classGuid =
        inf.Value("Version", "ClassGuid").value_or("{4d36e97d-e325-11ce-bfc1-08002be10318}");
    std::string className = inf.Value("Version", "Class").value_or("System");
    std::vector<plat::inf::ServiceInstall> services;
    std::string error;
    if (install.empty() || !inf.Services(install, &services, &error)) {
        Trace("%s: install section of %s unusable: %s", node->instancePath().c_str(), bestFile.c_str(),
              error.c_str());
        return false;
    }
    const plat::inf::ServiceInstall* function = nullptr;
    for (const auto& svc : services) {
        // Bit 0x2 marks the service that drives the device itself. If several services carry it,
        // the last one counts.
        if (svc.addServiceFlags & 0x2) {
            function = &svc;
        }
    }
    // Both refusals come before the first registry write, so an unusable INF leaves no
    // half-written keys behind.
    if (function == nullptr) {
        Trace("%s: %s names no function driver service", node->instancePath().c_str(), bestFile.c_str());
        return false;
    }
    // The driver key: the next free instance of the class.
    std::string classKey = std::string(kClassRoot) + classGuid;
    std::string instanceKey;
    // Takes the lowest free number: with 0000 and 0001 present the result is 0002, and a gap left
    // by a deleted key is filled first. Creating the key below claims the number.
    for (int i = 0; i < 10000; i++) {
        char number[8];
        std::snprintf(number, sizeof(number), "%04d", i);
        if (!plat::reg::KeyExists(classKey + "\\" + number)) {
            instanceKey = number;
            break;
        }
    }
    std::string driverPath = classKey + "\\" + instanceKey;
    plat::reg::CreateKey(driverPath);
    plat::reg::SetString(driverPath, "DriverDesc", choice.match.model.description);
    plat::reg::SetString(driverPath, "ProviderName", inf.Value("Version", "Provider").value_or(""));
    // Keeps the file name only. When the path has no slash, find_last_of returns npos, and npos +
    // 1 wraps to 0, so the whole string is kept.
    plat::reg::SetString(driverPath, "InfPath", bestFile.substr(bestFile.find_last_of('/') + 1));
    plat::reg::SetString(driverPath, "InfSection", install);
    // The rank is used as an index, so ids must be the very list that ChooseDriver matched
    // against.
    plat::reg::SetString(driverPath, "MatchingDeviceId", ids[choice.match.rank]);
    std::vector<plat::inf::AddRegEntry> entries;
    // A failing AddReg is traced but does not stop the installation; the device goes on with the
    // values written so far.
    if (inf.AddReg(install, &entries, &error)) {
        plat::inf::ApplyAddReg(entries, driverPath);
    } else {
        Trace("%s: AddReg of %s: %s", node->instancePath().c_str(), install.c_str(), error.c_str());
    }
    // The .HW section is optional. Its values belong to the device key, not to the driver key
    // filled above.
    if (inf.HasSection(install + ".HW")) {
        entries.clear();
        plat::reg::CreateKey(node->DeviceKey());
        if (inf.AddReg(install + ".HW", &entries, &error)) {
            plat::inf::ApplyAddReg(entries, node->DeviceKey());
        } else {
            Trace("%s: AddReg of %s.HW: %s", node->instancePath().c_str(), install.c_str(), error.c_str());
        }
    }
    // Every service of the section gets its key, not just the function driver's.
    for (const auto& svc : services) {
        std::string serviceKey = kServicesRoot + svc.name;
        // Drops the directory part, whichever slash it uses: a binary of %12%\\sample.sys leaves
        // sample.sys, which goes under the fixed drivers path below. EnsureDriver later takes the
        // base name out of that ImagePath.
        std::string binary = svc.serviceBinary.substr(svc.serviceBinary.find_last_of("\\/") + 1);
        plat::reg::CreateKey(serviceKey);
        plat::reg::SetDword(serviceKey, "Type", svc.serviceType);
        plat::reg::SetDword(serviceKey, "Start", svc.startType);
        plat::reg::SetDword(serviceKey, "ErrorControl", svc.errorControl);
        plat::reg::SetString(serviceKey, "ImagePath", "\\SystemRoot\\System32\\drivers\\" + binary,
                             plat::reg::kExpandSz);
        if (!svc.displayName.empty()) {
            plat::reg::SetString(serviceKey, "DisplayName", svc.displayName);
        }
        entries.clear();
        if (!svc.installSection.empty() && inf.AddReg(svc.installSection, &entries, &error)) {
            plat::inf::ApplyAddReg(entries, serviceKey);
        }
    }
    std::string key = node->EnumKey();
    plat::reg::SetString(key, "DeviceDesc", choice.match.model.description);
    plat::reg::SetString(key, "Mfg", choice.match.model.manufacturer);
    // Service and Driver are the record of a finished installation: InstallAndStart skips the INF
    // search when both exist. They are written after the keys they name.
    plat::reg::SetString(key, "Service", function->name);
    plat::reg::SetString(key, "Driver", classGuid + "\\" + instanceKey);
    plat::reg::SetString(key, "ClassGUID", classGuid);
    plat::reg::SetString(key, "Class", className);
    *serviceName = function->name;
    *driverKeyName = classGuid + "\\" + instanceKey;
    Trace("%s: installed %s from %s", node->instancePath().c_str(), function->name.c_str(), bestFile.c_str());
    return true;
}

}  // namespace

bool Manager::InstallAndStart(DevNode* node) {
    std::string key = node->EnumKey();
    // The registry decides whether the device needs installing. A device seen before, or one being
    // restarted, keeps its driver even if a better INF has been added since.
    auto service = plat::reg::GetString(key, "Service");
    auto driverKey = plat::reg::GetString(key, "Driver");
    if (!service || !driverKey) {
        // Not installed yet: pick the driver by the device's IDs.
        service.emplace();
        // Install writes through pointers into these optionals, so each must hold a string first.
        driverKey.emplace();
        if (!Install(node, &*service, &*driverKey)) {
            return false;
        }
    }
    {
        std::lock_guard<std::mutex> lock(node->mutex_);
        node->service_ = *service;
    }
    // The stored value is relative, class GUID plus instance number; with the class root in front
    // it is the path InstallDriver created.
    node->driverKey_ = std::string(kClassRoot) + *driverKey;
    return LoadAddAndStart(node);
}

std::vector<std::string> Manager::InfFiles() {
    std::vector<std::string> files;
    // The lock is held for the whole directory scan, since the setters may change infDirectory_
    // and extraInfs_ from other threads.
    std::lock_guard<std::mutex> lock(mutex_);
    if (DIR* dir = opendir(infDirectory_.c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            // The length test comes first so that the subtraction cannot wrap. A file called just
            // .inf is not taken.
            if (name.size() > 4 && plat::EqualsIgnoreCase(name.substr(name.size() - 4), ".inf")) {
                files.push_back(infDirectory_ + "/" + name);
            }
        }
        closedir(dir);
    }
    // readdir promises no order, so sorting makes ties between equal ranks come out the same each
    // time. The files from AddInf follow, so they lose a tie against the directory's files.
    std::sort(files.begin(), files.end());
    files.insert(files.end(), extraInfs_.begin(), extraInfs_.end());
    return files;
}

bool Manager::Install(DevNode* node, std::string* service, std::string* driverKey) {
    std::vector<std::string> ids = MatchingIds(node);
    std::optional<DriverChoice> choice = ChooseDriver(InfFiles(), ids);
    if (!choice) {
        Trace("%s: no driver matches its IDs", node->instancePath().c_str());
    }
    // Having no match and having an unusable INF end alike: the problem code is recorded and the
    // node stays in the tree without a driver.
    if (!choice || !InstallDriver(node, *choice, ids, service, driverKey)) {
        std::lock_guard<std::mutex> lock(node->mutex_);
        node->problem_ = kProblemFailedInstall;
        return false;
    }
    return true;
}

bool Manager::LoadAddAndStart(DevNode* node) {
    NTSTATUS status = STATUS_SUCCESS;
    LoadedDriver* driver = EnsureDriver(node, &status);
    if (driver == nullptr) {
        std::lock_guard<std::mutex> lock(node->mutex_);
        node->state_ = NodeState::Failed;
        node->problem_ = kProblemDriverLoad;
        return false;
    }
    node->driver_ = driver;
    // DriverEntry can succeed without creating a framework driver or without giving an add
    // callback. Neither case can take a device, so both count as a failed add.
    fx::Driver* fxDriver = fx::Driver::FromWdm(WdmOf(driver));
    if (fxDriver == nullptr || fxDriver->config().EvtDriverDeviceAdd == nullptr) {
        std::lock_guard<std::mutex> lock(node->mutex_);
        node->state_ = NodeState::Failed;
        node->problem_ = kProblemFailedAdd;
        return false;
    }
    // added tells the two failing phases apart after Run returns; it selects the problem code and
    // who records whether the function answered.
    bool added = false;
    // Add and start run as one item on the node's executor, so no other work of the node gets
    // between them.
    node->executor().Run([&] {
        status = AddDevice(node, fxDriver);
        if (!NT_SUCCESS(status)) {
            return;
        }
        added = true;
        status = StartAddedStack(node);
    });
    if (!NT_SUCCESS(status)) {
        plat::pci::Address address;
        // When the add fails and the PCI function no longer matches its PDO, the node is marked,
        // so that EnumerateRoot tries again once the function answers.
        bool unanswered = !added && node->pdo()->PciFunction(&address) && !PciPdoMatchesFunction(node->pdo());
        {
            std::lock_guard<std::mutex> lock(node->mutex_);
            node->state_ = NodeState::Failed;
            node->problem_ = added ? kProblemFailedStart : kProblemFailedAdd;
            // A failed start recorded whether the function answered (StartStack).
            if (!added) {
                node->failedUnanswered_ = unanswered;
            }
        }
        Trace("%s: not started (0x%08X)", node->instancePath().c_str(), static_cast<ULONG>(status));
        // The node gives up its reference first, then the driver goes if no other node with a
        // function device uses it.
        node->driver_ = nullptr;
        UnloadIfUnused(driver);
        return false;
    }
    return true;
}

NTSTATUS Manager::AddDevice(DevNode* node, fx::Driver* fxDriver) {
    // The init structure lives on this stack frame, so it is valid only during the add callback.
    WDFDEVICE_INIT init;
    init.isPdo = false;
    init.devnode = node;
    init.driver = fxDriver;
    NTSTATUS status;
    {
        fx::DriverScope scope(fxDriver);
        status = fxDriver->config().EvtDriverDeviceAdd(static_cast<WDFDRIVER>(fxDriver->handle()), &init);
    }
    // The callback reports its result in two ways, by status and by the device it created. Success
    // without a device becomes STATUS_UNSUCCESSFUL, and failure after a device was created deletes
    // that device, so the caller sees either both or neither.
    auto* fdo = dynamic_cast<fx::Device*>(node->function());
    if (!NT_SUCCESS(status) || fdo == nullptr) {
        if (NT_SUCCESS(status)) {
            status = STATUS_UNSUCCESSFUL;
        }
        if (fdo != nullptr) {
            fdo->Delete();
        }
    }
    return status;
}

NTSTATUS Manager::StartAddedStack(DevNode* node) {
    NTSTATUS status = node->StartStack();
    if (!NT_SUCCESS(status)) {
        // The function device goes; the bus's PDO stays in the tree with the problem recorded.
        PoFxForget(node->pdo()->wdm());
        // The walk goes from the last layer back to the first, over a copy, so that destroying a
        // layer does not disturb it. The PDO is left out because a later start of the same node
        // needs it.
        std::vector<DeviceObject*> layers = node->Layers();
        for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
            if (*it != node->pdo()) {
                (*it)->Removed();
                (*it)->DestroyLayer();
            }
        }
    }
    return status;
}

LoadedDriver* Manager::EnsureDriver(DevNode* node, NTSTATUS* status) {
    // Devices of the same service share one loaded driver, so DriverEntry runs only for the first
    // of them.
    if (LoadedDriver* loaded = FindLoadedDriver(node->service_)) {
        return loaded;
    }
    PDRIVER_INITIALIZE entry = nullptr;
    std::string directory;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A registered entry point wins over a module on disk, and module then stays null.
        auto it = registered_.find(plat::ToUpperAscii(node->service_));
        if (it != registered_.end()) {
            entry = it->second;
        }
        // The directory is copied so that loading the module and calling DriverEntry happen
        // without the manager's lock.
        directory = moduleDirectory_;
    }
    void* module = nullptr;
    if (entry == nullptr) {
        // An ImagePath ending in \\drivers\\sample.sys gives the base name sample, for which
        // sample.so and then libsample.so are tried. Without an ImagePath the service name serves
        // as the base name.
        std::string image =
            plat::reg::GetString(kServicesRoot + node->service_, "ImagePath").value_or(node->service_);
        std::string base = image.substr(image.find_last_of("\\/") + 1);
        if (base.size() > 4 && plat::EqualsIgnoreCase(base.substr(base.size() - 4), ".sys")) {
            base = base.substr(0, base.size() - 4);
        }
        for (const std::string& name : {base + ".so", "lib" + base + ".so"}) {
            std::string path = directory + "/" + name;
            // RTLD_NOW makes a missing symbol fail here instead of at the first call into the
            // driver. RTLD_LOCAL keeps one module's symbols from resolving those of modules loaded
            // later.
            module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (module != nullptr) {
                break;
            }
        }
        if (module == nullptr) {
            // dlerror describes the last attempt, the name with the lib prefix.
            Trace("driver module %s not found in %s: %s", base.c_str(), directory.c_str(), dlerror());
            *status = STATUS_NOT_FOUND;
            return nullptr;
        }
        entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(module, "DriverEntry"));
        if (entry == nullptr) {
            Trace("driver module %s exports no DriverEntry", base.c_str());
            // The handle is closed here because LoadDriverImage has not received it yet; from that
            // call on, closing it after a failure is that function's task.
            dlclose(module);
            *status = STATUS_INVALID_DEVICE_REQUEST;
            return nullptr;
        }
    }
    LoadedDriver* driver = LoadDriverImage(node->service_, entry, module, status);
    if (driver == nullptr) {
        Trace("DriverEntry of %s failed with 0x%08X", node->service_.c_str(), static_cast<ULONG>(*status));
    }
    return driver;
}

void Manager::UnloadIfUnused(LoadedDriver* driver) {
    if (driver == nullptr) {
        return;
    }
    // One node that still has a function device is enough to keep the driver loaded.
    for (DevNode* node : Nodes()) {
        if (node->driver_ == driver && node->function() != nullptr) {
            return;
        }
    }
    // Nodes without a function device may still point to the driver. They are cleared before the
    // unload, so that none keeps a dangling pointer.
    for (DevNode* node : Nodes()) {
        if (node->driver_ == driver) {
            node->driver_ = nullptr;
        }
    }
    Trace("unloading %s", ServiceOf(driver).c_str());
    UnloadDriverImage(driver);
}

void Manager::InvalidateRelations(DevNode* node) {
    // Enumeration is posted, so the caller does not wait for it. The node may be removed before
    // the item runs, hence the state check inside.
    PostToManager([this, node] {
        if (node->state() == NodeState::Removed) {
            return;
        }
        EnumerateChildren(node);
    });
}

void Manager::EnumerateChildren(DevNode* node) {
    // The cast gives null both for a node without a function device and for one whose function is
    // not a framework device; neither has children to report.
    auto* fdo = dynamic_cast<fx::Device*>(node->function());
    if (fdo == nullptr) {
        return;
    }
    std::vector<fx::Device::Child> removed;
    std::vector<fx::Device*> added;
    fdo->TakeChildChanges(&removed, &added);
    // Children reported missing go first, so that a new child with the same identity can follow.
    for (const auto& child : removed) {
        if (child.node == nullptr || child.node->state() == NodeState::Removed) {
            continue;
        }
        // The child's PDO learns that it is missing on the child's own executor, before RemoveTree
        // takes down the stack and shuts that executor down.
        child.node->executor().Run([&] { child.pdo->ReportedMissing(); });
        RemoveTree(child.node, true);
    }
    for (fx::Device* child : added) {
        PdoIdentity identity = child->Identity();
        if (identity.deviceId.empty()) {
            fx::DriverError("child of %s has no device ID; not reported", fdo->label().c_str());
            continue;
        }
        std::string path = DevNode::InstancePathFor(node, child);
        // Find ignores removed nodes, so a child taken away in the loop above does not block its
        // successor with the same path. If another device still holds the path, the new child is
        // deferred instead of getting a second node.
        if (Find(path) != nullptr) {
            fx::DriverError("child %s reported while a device with its instance path exists", path.c_str());
            fdo->ChildDeferred(child);
            continue;
        }
        DevNode* childNode = CreateNode(node, child);
        // The parent gets the node before the start, so the two are linked even when
        // InstallAndStart fails.
        fdo->ChildReported(child, childNode);
        InstallAndStart(childNode);
    }
}

void Manager::RemoveTree(DevNode* node, bool surprise) {
    // Children go before their parent. The loop walks a copy because each recursive call erases
    // its node from this children list.
    for (DevNode* child : std::vector<DevNode*>(node->children)) {
        if (child->state() != NodeState::Removed) {
            RemoveTree(child, surprise);
        }
    }
    LoadedDriver* driver = node->driver_;
    Trace("%s: %s", node->instancePath().c_str(), surprise ? "surprise removal" : "removal");
    // RemoveStack must come before Shutdown: once the executor is stopped, Run returns without
    // doing the work.
    node->executor().Run([&] { node->RemoveStack(surprise); });
    node->executor().Shutdown();
    // The node leaves its parent's list but stays in nodes_ as Removed, so pointers held by work
    // already posted remain valid until Reset.
    if (node->parent() != nullptr) {
        auto& siblings = node->parent()->children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), node), siblings.end());
    }
    // Clearing the pointer first means this node no longer counts as a user when the driver is
    // checked for unloading.
    node->driver_ = nullptr;
    UnloadIfUnused(driver);
}

NTSTATUS Manager::RemoveNode(DevNode* node, bool surprise, bool queryFirst) {
    NTSTATUS result = STATUS_SUCCESS;
    RunOnManager([&] {
        if (node->state() == NodeState::Removed) {
            result = STATUS_NO_SUCH_DEVICE;
            return;
        }
        // A surprise removal reports a device that is already gone, so nobody is asked.
        if (queryFirst && !surprise) {
            // Every device of the subtree may veto, children first.
            std::function<NTSTATUS(DevNode*)> query = [&](DevNode* n) -> NTSTATUS {
                for (DevNode* child : n->children) {
                    NTSTATUS status = query(child);
                    if (!NT_SUCCESS(status)) {
                        return status;
                    }
                }
                NTSTATUS status = STATUS_SUCCESS;
                n->executor().Run([&] {
                    std::vector<DeviceObject*> layers = n->Layers();
                    // The query stops at the first layer that refuses, and the recursion then
                    // passes the refusal up without asking the remaining devices.
                    for (auto it = layers.rbegin(); it != layers.rend() && NT_SUCCESS(status); ++it) {
                        status = (*it)->QueryRemove();
                    }
                });
                return status;
            };
            NTSTATUS status = query(node);
            if (!NT_SUCCESS(status)) {
                // Callers get one fixed status for a veto, whatever the refusing layer returned.
                // Nothing has been removed at this point.
                result = STATUS_UNSUCCESSFUL;
                return;
            }
        }
        RemoveTree(node, surprise);
    });
    return result;
}

// Works in three passes over the subtree: ask every node, stop every node, start them again.
// Nothing is stopped before all have agreed.
NTSTATUS Manager::RebalanceNode(DevNode* node) {
    NTSTATUS result = STATUS_SUCCESS;
    RunOnManager([&] {
        if (!node->started()) {
            result = STATUS_INVALID_DEVICE_STATE;
            return;
        }
        std::vector<DevNode*> tree;
        std::function<void(DevNode*)> collect = [&](DevNode* n) {
            // Children are collected before their parent: node A with children B and C gives B, C,
            // A. They stop in that order and start in reverse: A, C, B.
            for (DevNode* child : n->children) {
                collect(child);
            }
            tree.push_back(n);
        };
        collect(node);
        for (DevNode* n : tree) {
            NTSTATUS status = STATUS_SUCCESS;
            n->executor().Run([&] {
                std::vector<DeviceObject*> layers = n->Layers();
                for (auto it = layers.rbegin(); it != layers.rend() && NT_SUCCESS(status); ++it) {
                    status = (*it)->QueryStop();
                }
            });
            if (!NT_SUCCESS(status)) {
                Trace("%s: stop vetoed (0x%08X)", n->instancePath().c_str(), static_cast<ULONG>(status));
                result = STATUS_UNSUCCESSFUL;
                return;
            }
        }
        for (DevNode* n : tree) {
            // Nodes of the subtree that were not running, such as failed ones, are passed over.
            if (n->started()) {
                n->executor().Run([&] { n->StopStack(true); });
            }
        }
        for (auto it = tree.rbegin(); it != tree.rend(); ++it) {
            DevNode* n = *it;
            // Only nodes that the pass above brought to Stopped are started.
            if (n->state() == NodeState::Stopped) {
                n->executor().Run([&] { (void)n->StartStack(); });
            }
        }
    });
    return result;
}

NTSTATUS Manager::SetSystemState(SYSTEM_POWER_STATE state) {
    // Both bounds are excluded: neither enumerator is a state the system can be in.
    if (state <= PowerSystemUnspecified || state >= PowerSystemMaximum) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS result = STATUS_SUCCESS;
    RunOnManager([&] {
        SYSTEM_POWER_STATE current = systemState();
        // Asking for the current state succeeds without touching a device.
        if (state == current) {
            return;
        }
        // Children before their parents on the way down, parents first on the way up.
        std::vector<DevNode*> order;
        // The collection starts at the nodes without a parent and descends from there, so each
        // live subtree appears once, parents after their children.
        std::function<void(DevNode*)> collect = [&](DevNode* n) {
            for (DevNode* child : n->children) {
                collect(child);
            }
            order.push_back(n);
        };
        for (DevNode* node : Nodes()) {
            if (node->parent() == nullptr) {
                collect(node);
            }
        }
        if (state != PowerSystemWorking) {
            // The enumeration counts S0 as 1, so PowerSystemSleeping3, which is 4, prints as S3.
            Trace("system to S%d", state - 1);
            {
                // The new state is stored before any device powers down, so work running during
                // the transition already sees the target through systemState.
                std::lock_guard<std::mutex> lock(mutex_);
                system_ = state;
            }
            for (DevNode* node : order) {
                node->executor().Run([&] {
                    // Remembers which devices the system transition itself turns off. One that was
                    // already in a low state is left alone here and is not powered up on resume
                    // merely because the system wakes.
                    node->wasOn_ = node->powerState() == PowerDeviceD0;
                    if (!node->wasOn_) {
                        return;
                    }
                    // The device's power policy picks the sleep state; a device without a policy
                    // goes to D3.
                    DEVICE_POWER_STATE target =
                        node->policy() != nullptr ? node->policy()->StateForSystem(state) : PowerDeviceD3;
                    node->StackDown(target, state, false);
                });
            }
        } else {
            Trace("system to S0");
            {
                std::lock_guard<std::mutex> lock(mutex_);
                system_ = PowerSystemWorking;
            }
            // The reversed order brings each parent up before its children, which depend on it.
            for (auto it = order.rbegin(); it != order.rend(); ++it) {
                DevNode* node = *it;
                node->executor().Run([&] {
                    // A device comes up if it was on before the sleep or if its policy wants it up
                    // on resume. One that stays down only has its policy told the current power
                    // state.
                    bool up = node->wasOn_ || (node->policy() != nullptr && node->policy()->UpOnResume());
                    if (up && node->started()) {
                        (void)node->StackUp();
                    } else if (node->policy() != nullptr) {
                        node->policy()->StackPowered(node->powerState() == PowerDeviceD0);
                    }
                    node->wasOn_ = false;
                });
            }
        }
    });
    return result;
}

void Manager::WakeSystem() {
    // Returns at once, so a caller need not be able to wait for the resume. On the manager thread,
    // SetSystemState runs its work inline.
    PostToManager([this] { (void)SetSystemState(PowerSystemWorking); });
}

void Manager::DeviceFailed(DevNode* node, bool restart) {
    PostToManager([this, node, restart] {
        // Several reports for one failure may queue up. Once the first has destroyed the function
        // device and no restart has built another, the later ones end here.
        if (node->state() == NodeState::Removed || node->function() == nullptr) {
            return;
        }
        Trace("%s: failed%s", node->instancePath().c_str(), restart ? ", restarting" : "");
        // The children depend on the failed device, so they are removed as if pulled out, without
        // a query.
        for (DevNode* child : std::vector<DevNode*>(node->children)) {
            RemoveTree(child, true);
        }
        LoadedDriver* driver = node->driver_;
        node->executor().Run([&] {
            node->StopStack(false);
            PoFxForget(node->pdo()->wdm());
            std::vector<DeviceObject*> layers = node->Layers();
            for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
                // The PDO stays, since the bus still has the device and the restart below builds a
                // new stack on it.
                if (*it != node->pdo()) {
                    (*it)->Removed();
                    (*it)->DestroyLayer();
                }
            }
            std::lock_guard<std::mutex> lock(node->mutex_);
            node->state_ = NodeState::Failed;
            node->problem_ = kProblemFailedPostStart;
        });
        node->driver_ = nullptr;
        // A driver that served only this device is unloaded here, so the restart begins with a
        // fresh DriverEntry.
        UnloadIfUnused(driver);
        if (restart) {
            // The Service and Driver values are still in the registry, so this normally goes
            // straight to loading and adding, without another INF search.
            InstallAndStart(node);
        }
    });
}

void Manager::Reset() {
    RunOnManager([this] {
        for (DevNode* node : Nodes()) {
            // Only parentless nodes are named, because RemoveTree takes their children along.
            if (node->parent() == nullptr && node->state() != NodeState::Removed) {
                RemoveTree(node, false);
            }
        }
        // The nodes are swapped out so that they are destroyed when this lambda ends, after mutex_
        // is released. Every DevNode pointer handed out by Find or Nodes becomes invalid then.
        std::vector<std::unique_ptr<DevNode>> nodes;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            nodes.swap(nodes_);
            registered_.clear();
            extraInfs_.clear();
            refusedDeviceKeys_.clear();
            system_ = PowerSystemWorking;
        }
    });
    // The bus is reset only after the last node that refers to it is gone. The INF and module
    // directories keep their current settings.
    ResetPciBus();
}

}  // namespace pnp
