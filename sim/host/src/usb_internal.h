// The USB host's inner parts: work threads, the buses (one per emulated controller), the devices the
// hub enumerated with their parsed configuration, the URBs in flight and the functions handed to
// class drivers.
//
// Threads: the hub thread runs bus attach and detach, enumeration, plug-out and function wake; each
// device's thread runs every call into its class drivers. URB completions arrive on the driver's
// threads and are handed to the device thread (or straight to a synchronous waiter).
#pragma once

#include <km/usb.h>
#include <sim/host/usb_host.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim::host {

class HostDevice;
class FunctionImpl;

// A thread with a queue of jobs. Jobs posted after Stop are dropped.
class Worker {
  public:
    Worker(std::string name, std::function<void(int)> busy);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    void Post(std::function<void()> job);
    // Runs what is queued, then ends the thread. Not from the worker's own thread.
    void Stop();
    bool OnThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  private:
    void Run();

    std::string name_;
    std::function<void(int)> busy_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

// The parsed configuration descriptor set.
struct EndpointInfo {
    uint8_t address = 0;
    uint8_t type = 0;  // USB_ENDPOINT_TYPE_*
    uint16_t maxPacket = 0;
    uint8_t interval = 0;
};
struct AltSetting {
    uint8_t number = 0;
    uint8_t alternate = 0;
    uint8_t cls = 0;
    uint8_t subclass = 0;
    uint8_t protocol = 0;
    uint8_t declaredEndpoints = 0;
    std::map<uint8_t, EndpointInfo> endpoints;
    size_t begin = 0;  // its descriptors in the set: [begin, end)
    size_t end = 0;
};
struct Association {
    uint8_t first = 0;
    uint8_t count = 0;
    uint8_t cls = 0;
    uint8_t subclass = 0;
    uint8_t protocol = 0;
};
struct Configuration {
    uint8_t value = 0;
    uint8_t attributes = 0;
    uint8_t interfaces = 0;
    std::map<std::pair<uint8_t, uint8_t>, AltSetting> settings;  // (interface, alternate)
    std::vector<Association> associations;
};

// Validates a whole configuration descriptor set for a device of `speed`; on failure *error names
// the byte and what was wrong with it.
bool ParseConfiguration(const std::vector<uint8_t>& bytes, UsbSpeed speed, Configuration* config,
                        std::string* error);

// One URB the host submitted and has not yet reported.
struct Pending {
    uint64_t id = 0;
    km::usb::UrbPtr urb;
    uint32_t length = 0;  // the transfer's length at submission
    bool in = false;
    // Async transfers of a class driver.
    UsbTransferPtr transfer;
    std::shared_ptr<FunctionImpl> function;
    // Synchronous waiters.
    std::function<void()> wake;
    NTSTATUS status = STATUS_PENDING;
    USBD_STATUS usbdStatus = USBD_STATUS_PENDING;
    uint32_t actual = 0;
    std::vector<uint8_t> data;  // IN data of a synchronous transfer
    // Set once by whoever reports the URB (its completion, or the host giving up on it).
    std::atomic<bool> reported{false};
    // The completion record was written (the real completion or the host's cancellation).
    std::atomic<bool> recorded{false};
};

class Bus;

class UsbHost::Impl {
  public:
    Impl();
    ~Impl();

    void Start();
    void Stop();
    void WaitIdle();

    // Busy count of the hub and device threads (WaitIdle).
    void Busy(int delta);

    // URB observers.
    uint64_t AddObserver(UsbUrbObserver observer);
    void RemoveObserver(uint64_t cookie);
    void Record(const UsbUrbRecord& record);
    bool Observed() const { return observed_.load(std::memory_order_acquire); }

    // Hub jobs.
    void AttachBus(const km::usb::ControllerPtr& controller);
    void DetachBus(const km::usb::ControllerPtr& controller);
    void Connected(const std::shared_ptr<Bus>& bus, unsigned port, km::usb::Speed speed);
    void Disconnected(const std::shared_ptr<Bus>& bus, unsigned port);
    void FunctionWake(const std::shared_ptr<Bus>& bus, unsigned port, unsigned interfaceNumber);
    void Enumerate(const std::shared_ptr<HostDevice>& device);
    // The device thread's plug-out of a device the hub dropped.
    void Unplugged(const std::shared_ptr<HostDevice>& device);

    struct Driver {
        std::string name;
        UsbClassMatch match;
        UsbClassDriverFactory factory;
    };
    std::vector<Driver> DriversSnapshot();
    void RegisterDriver(Driver driver);

    std::vector<UsbDeviceInfo> Devices();
    std::shared_ptr<HostDevice> FindDevice(unsigned bus, unsigned port);

    Worker* hub() { return hub_.get(); }

    // The capture observer.
    std::mutex captureMutex;
    uint64_t captureCookie = 0;
    std::shared_ptr<class UsbmonWriter> capture;

  private:
    std::mutex mutex_;
    std::vector<Driver> drivers_;
    std::vector<std::shared_ptr<Bus>> buses_;  // guarded by mutex_ (changed on the hub thread)
    unsigned nextBus_ = 1;
    bool started_ = false;
    uint64_t watcher_ = 0;
    std::unique_ptr<Worker> hub_;

    std::mutex idleMutex_;
    std::condition_variable idleCv_;
    int busy_ = 0;

    std::mutex observerCallMutex_;  // held while observers are called
    std::map<uint64_t, UsbUrbObserver> observers_;
    uint64_t nextObserver_ = 1;
    std::atomic<bool> observed_{false};
};

// One emulated controller's root ports, as the hub sees them.
class Bus : public km::usb::PortListener, public std::enable_shared_from_this<Bus> {
  public:
    Bus(UsbHost::Impl* host, km::usb::ControllerPtr controller, unsigned number)
        : host_(host), controller_(std::move(controller)), number_(number) {}

    void PortConnected(unsigned port, km::usb::Speed speed) override;
    void PortDisconnected(unsigned port) override;
    void FunctionWake(unsigned port, unsigned interfaceNumber) override;

    const km::usb::ControllerPtr& controller() const { return controller_; }
    unsigned number() const { return number_; }

    // Hub thread only.
    std::map<unsigned, std::shared_ptr<HostDevice>> ports;
    uint8_t TakeAddress();
    void ReleaseAddress(uint8_t address);

  private:
    UsbHost::Impl* host_;
    km::usb::ControllerPtr controller_;
    unsigned number_;
    std::vector<bool> addresses_ = std::vector<bool>(128, false);
};

class HostDevice : public std::enable_shared_from_this<HostDevice> {
  public:
    HostDevice(UsbHost::Impl* host, std::shared_ptr<Bus> bus, unsigned port, UsbSpeed speed);

    UsbHost::Impl* host() const { return host_; }
    const std::shared_ptr<Bus>& bus() const { return bus_; }
    unsigned port() const { return port_; }
    UsbSpeed speed() const { return speed_; }
    Worker* thread() { return thread_.get(); }

    bool present() const { return present_.load(std::memory_order_acquire); }
    void SetGone() { present_.store(false, std::memory_order_release); }

    // Submits a URB; the completion reaches the device thread (async) or the waiter (sync).
    NTSTATUS SubmitUrb(const std::shared_ptr<Pending>& pending);
    // A synchronous control transfer (any thread but the device thread's own waiters are fine).
    NTSTATUS Control(const UsbSetup& setup, std::vector<uint8_t>* data, uint32_t* actual, uint32_t timeoutMs);
    void CancelTransfer(const UsbTransfer* transfer);
    // Cancels the pending async transfers of these endpoints (an alternate setting changes).
    void CancelEndpoints(const std::vector<uint8_t>& endpoints);

    // Device thread: bind class drivers; report every pending URB and tell the bindings (plug-out).
    void Bind();
    void Unplug();
    void TellFunctionWake(uint8_t interfaceNumber);

    UsbDeviceInfo Info();

    // Set by enumeration (hub thread) before the device thread binds; read-only afterwards.
    std::vector<uint8_t> deviceDescriptor;
    std::vector<uint8_t> bos;
    std::vector<uint8_t> configurationDescriptor;
    Configuration configuration;
    std::map<uint8_t, std::u16string> strings;

    // Guarded by mutex().
    std::mutex& mutex() { return mutex_; }
    uint8_t address = 0;
    UsbDeviceInfo::State state = UsbDeviceInfo::State::Enumerating;
    std::string failure;
    std::map<uint8_t, uint8_t> alternates;
    bool suspended = false;
    std::vector<std::shared_ptr<FunctionImpl>> functions;
    std::vector<std::string> bound;

  private:
    void Completed(const std::shared_ptr<Pending>& pending);
    void Deliver(const std::shared_ptr<Pending>& pending, bool giveUp);
    UsbUrbRecord UrbRecord(const Pending& pending);
    void RecordSubmission(const Pending& pending);
    void RecordCompletion(Pending& pending, NTSTATUS status, USBD_STATUS usbd, uint32_t actual);

    UsbHost::Impl* host_;
    std::shared_ptr<Bus> bus_;
    unsigned port_;
    UsbSpeed speed_;
    std::unique_ptr<Worker> thread_;
    std::atomic<bool> present_{true};
    std::mutex mutex_;
    std::map<uint64_t, std::shared_ptr<Pending>> pending_;
};

class FunctionImpl : public UsbFunction, public std::enable_shared_from_this<FunctionImpl> {
  public:
    FunctionImpl(std::shared_ptr<HostDevice> device, const Association& association)
        : device_(std::move(device)), association_(association) {}

    unsigned bus() const override;
    unsigned port() const override;
    unsigned address() const override;
    UsbSpeed speed() const override;
    uint8_t firstInterface() const override { return association_.first; }
    uint8_t interfaceCount() const override { return association_.count; }
    uint8_t functionClass() const override { return association_.cls; }
    uint8_t functionSubClass() const override { return association_.subclass; }
    uint8_t functionProtocol() const override { return association_.protocol; }
    const std::vector<uint8_t>& deviceDescriptor() const override;
    const std::vector<uint8_t>& configurationDescriptor() const override;
    std::vector<uint8_t> InterfaceDescriptors(uint8_t interfaceNumber,
                                              uint8_t alternateSetting) const override;
    std::u16string String(uint8_t index) const override;
    bool present() const override;
    NTSTATUS Submit(const UsbTransferPtr& transfer) override;
    void Cancel(const UsbTransferPtr& transfer) override;
    NTSTATUS ControlTransfer(const UsbSetup& setup, void* data, uint32_t* actual,
                             uint32_t timeoutMs) override;
    NTSTATUS SelectAlternateSetting(uint8_t interfaceNumber, uint8_t alternateSetting) override;
    uint8_t AlternateSetting(uint8_t interfaceNumber) const override;

    bool Owns(uint8_t interfaceNumber) const {
        return interfaceNumber >= association_.first &&
               interfaceNumber < association_.first + association_.count;
    }
    const std::shared_ptr<HostDevice>& device() const { return device_; }

    // Device thread only.
    UsbFunctionDriverPtr binding;
    std::string driverName;

  private:
    std::shared_ptr<HostDevice> device_;
    Association association_;
};

}  // namespace sim::host
