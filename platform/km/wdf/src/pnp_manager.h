// The PnP and power manager: the device tree of the simulated machine. Each device node holds one
// device stack (bottom PDO, optional function driver on top) and its own PnP/power thread on which
// every PnP and power callback of that stack runs, one at a time, at PASSIVE_LEVEL. The manager's own
// thread serialises the tree-wide operations (enumeration, removal, system sleep and resume, failed
// device restarts) and drives the nodes' threads.
#pragma once

#include <wdf.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pnp_device.h"

namespace fx {
class Driver;
}

namespace pnp {

struct LoadedDriver;

// A thread that runs posted work in order at PASSIVE_LEVEL, with one re-armable timer.
class Executor {
  public:
    explicit Executor(std::string name);
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    void Post(std::function<void()> work);
    // Runs `work` on the executor and waits for it (runs it at once when called on the executor).
    void Run(const std::function<void()>& work);
    bool IsCurrent() const;
    // (Re)arms the timer: `work` runs on the executor at the platform deadline unless re-armed or
    // cancelled first.
    void SetTimer(int64_t deadline, std::function<void()> work);
    void CancelTimer();
    // Ends the thread after the posted work.
    void Shutdown();

  private:
    void Loop();

    std::string name_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> work_;
    int64_t timerDeadline_ = 0;
    std::function<void()> timerWork_;
    bool stop_ = false;
    std::thread thread_;
    std::thread::id id_;
};

enum class NodeState { Enumerated, Started, Stopped, Removed, Failed };

class DevNode {
  public:
    DevNode(DevNode* parent, DeviceObject* pdo);
    ~DevNode();

    // The instance path a PDO gets below `parent`: "<device ID>\<instance ID>", the instance ID
    // prefixed with the parent's prefix unless the bus reports it unique.
    static std::string InstancePathFor(DevNode* parent, DeviceObject* pdo);

    // Identity and records.
    DevNode* parent() const { return parent_; }
    const std::string& instancePath() const { return instancePath_; }
    DeviceObject* pdo() const { return pdo_; }
    DeviceObject* top() const;
    std::vector<DeviceObject*> Layers() const;  // bottom first
    Executor& executor() { return *executor_; }
    NodeState state() const;
    ULONG problem() const {
        std::lock_guard<std::mutex> lock(mutex_);  // written with the state, as a start fails
        return problem_;
    }
    // Clears and returns whether the last start failed while the function did not answer.
    bool TakeFailedUnanswered() {
        std::lock_guard<std::mutex> lock(mutex_);
        bool taken = failedUnanswered_;
        failedUnanswered_ = false;
        return taken;
    }
    // Store paths of the node's keys (the driver key is empty before a driver is installed).
    std::string EnumKey() const;
    std::string DeviceKey() const;
    std::string DriverKey() const;
    std::string service() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return service_;
    }
    // Copies: the manager thread sets them while the device list is read.
    Capabilities capabilities() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return caps_;
    }
    void RecomputeCapabilities();
    DEVICE_POWER_STATE powerState() const;
    bool started() const;

    // The power-policy owner of the stack (a framework device), or nullptr.
    class PowerPolicy* policy() const {
        return policy_;
    }
    void setPolicy(class PowerPolicy* policy) { policy_ = policy; }

    // Stack-level operations; on the node's executor.
    NTSTATUS StartStack();
    void StopStack(bool rebalance);
    // Powers the whole stack down (top first) or up (bottom first). PowerDown with forIdle arms wake
    // when the policy asks for it; the parent's power reference is dropped after the stack is down
    // and taken again before it comes up.
    void StackDown(DEVICE_POWER_STATE state, SYSTEM_POWER_STATE system, bool forIdle);
    NTSTATUS StackUp();
    void RemoveStack(bool surprise);

    // The device's driver and its function device (set by the manager).
    void AttachFunction(DeviceObject* fdo) { fdo_ = fdo; }
    DeviceObject* function() const { return fdo_; }

    // Children reported by the function driver; managed by the manager thread.
    std::vector<DevNode*> children;

  private:
    friend class Manager;

    DevNode* parent_;
    DeviceObject* pdo_;
    DeviceObject* fdo_ = nullptr;
    std::unique_ptr<Executor> executor_;
    std::string instancePath_;
    std::string service_;
    std::string driverKey_;
    LoadedDriver* driver_ = nullptr;
    Capabilities caps_;
    class PowerPolicy* policy_ = nullptr;

    mutable std::mutex mutex_;
    NodeState state_ = NodeState::Enumerated;
    ULONG problem_ = 0;
    DEVICE_POWER_STATE power_ = PowerDeviceD3;
    bool holdsParent_ = false;
    // The start failed while the PCI function did not answer: enumeration starts it again once it does.
    bool failedUnanswered_ = false;  // guarded by mutex_
    bool wasOn_ = false;             // in D0 when the system went to sleep
    ResourceList raw_;
    ResourceList translated_;
};

// Power policy of a stack, implemented by the framework device that owns it.
class PowerPolicy {
  public:
    virtual ~PowerPolicy() = default;
    // Before the stack goes down: arms wake as the settings ask (idle from S0 or the system state).
    virtual void ArmForWake(bool forIdle, SYSTEM_POWER_STATE system) = 0;
    // The stack is in D0 (after a start or a power-up) or left it.
    virtual void StackPowered(bool d0) = 0;
    // Takes or drops a power reference (requests, children in D0, WdfDeviceStopIdle).
    virtual NTSTATUS Reference(bool waitForD0) = 0;
    virtual void Release() = 0;
    // A wait-wake completed at the bus.
    virtual void WakeCompleted(NTSTATUS status) = 0;
    // The device state the stack enters for a system state.
    virtual DEVICE_POWER_STATE StateForSystem(SYSTEM_POWER_STATE system) = 0;
    // Whether the stack comes back up when the system resumes.
    virtual bool UpOnResume() = 0;
};

// The tree and the manager thread.
class Manager {
  public:
    static Manager& Get();

    // Runs a tree-wide operation on the manager thread and waits for it.
    void RunOnManager(const std::function<void()>& work);
    void PostToManager(std::function<void()> work);
    bool OnManagerThread() const;
    // Waits until the manager thread has nothing left to do.
    void WaitIdle();

    // Enumerates the root bus (the PCI slots): new functions get a node and are started, vanished
    // ones are removed.
    void EnumerateRoot();
    // Re-reads the static children of a node's function device (from WdfFdoUnlock..., or an add or a
    // mark-missing outside the lock). Asynchronous.
    void InvalidateRelations(DevNode* node);
    // WdfDeviceSetFailed. Asynchronous.
    void DeviceFailed(DevNode* node, bool restart);
    // Wake signalled at a bus: resumes the system when it sleeps.
    void WakeSystem();

    NTSTATUS RemoveNode(DevNode* node, bool surprise, bool queryFirst);
    NTSTATUS RebalanceNode(DevNode* node);
    NTSTATUS SetSystemState(SYSTEM_POWER_STATE state);
    SYSTEM_POWER_STATE systemState() const;

    DevNode* Find(const std::string& instancePath);
    std::vector<DevNode*> Nodes();
    // Removes everything and unloads every driver (tests).
    void Reset();

    // Driver sources.
    void RegisterDriver(const std::string& service, PDRIVER_INITIALIZE entry);
    void SetInfDirectory(std::string directory);
    void AddInf(std::string path);
    void SetModuleDirectory(std::string directory);
    // Device keys that WdfDeviceOpenRegistryKey refuses to open (tests), by instance path.
    void SetDeviceKeyRefused(const std::string& instancePath, bool refused);
    bool DeviceKeyRefused(const std::string& instancePath) const;

  private:
    Manager();
    void Loop();
    DevNode* CreateNode(DevNode* parent, DeviceObject* pdo);
    // Installs a driver for the node unless one is installed already, loads it, adds its device and
    // starts the stack; false with the node's problem recorded when a step fails.
    bool InstallAndStart(DevNode* node);
    // The steps: the INF files in the order they are searched (the folder's, sorted, then the added
    // ones); choosing and installing a driver from them; loading the driver, then (on the node's
    // executor) its EvtDriverDeviceAdd and the stack's start, a failed start removing the function
    // device again.
    std::vector<std::string> InfFiles();
    bool Install(DevNode* node, std::string* service, std::string* driverKey);
    bool LoadAddAndStart(DevNode* node);
    NTSTATUS AddDevice(DevNode* node, fx::Driver* driver);
    NTSTATUS StartAddedStack(DevNode* node);
    void RemoveTree(DevNode* node, bool surprise);
    LoadedDriver* EnsureDriver(DevNode* node, NTSTATUS* status);
    void EnumerateChildren(DevNode* node);
    void UnloadIfUnused(LoadedDriver* driver);

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> work_;
    bool busy_ = false;
    std::thread thread_;
    std::thread::id id_;

    std::vector<std::unique_ptr<DevNode>> nodes_;  // guarded by mutex_
    SYSTEM_POWER_STATE system_ = PowerSystemWorking;
    std::map<std::string, PDRIVER_INITIALIZE> registered_;
    std::string infDirectory_;
    std::vector<std::string> extraInfs_;
    std::string moduleDirectory_;
    std::set<std::string> refusedDeviceKeys_;  // upper-case instance paths
};

// Problem codes of the device list.
constexpr ULONG kProblemFailedStart = 10;
constexpr ULONG kProblemFailedInstall = 28;
constexpr ULONG kProblemFailedAdd = 31;
constexpr ULONG kProblemDriverLoad = 39;
constexpr ULONG kProblemFailedPostStart = 43;

}  // namespace pnp
