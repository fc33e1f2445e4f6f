// PCI bus PDOs. Configuration-space reads and writes go to the slot (a vanished function reads all
// ones); interface calls can come from any thread at up to DISPATCH_LEVEL; PnP and power calls come on
// the device node's thread.
#include "pnp_pci.h"

#include <plat/strings.h>
#include <plat/trace.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "pnp_manager.h"

namespace pnp {
namespace {

// {C8EBDFB0-B510-11D0-80E5-00A0C92542E3}
constexpr GUID kGuidBusTypePci = {
    0xC8EBDFB0, 0xB510, 0x11D0, {0x80, 0xE5, 0x00, 0xA0, 0xC9, 0x25, 0x42, 0xE3}};

// Valid offsets are 0 to 4095; ConfigTransfer refuses a start beyond that and cuts a transfer that
// would cross the end.
constexpr ULONG kConfigSpaceSize = 4096;
constexpr ULONG kMsiBaseVector = 0x60;
constexpr USHORT kMsiLevel = 5;

// What lives per slot for the life of the process: interface contexts stay valid even after the PDO
// that handed them out is gone.
struct Slot {
    // Written once when SlotOf creates the slot and then read without the mutex, as in
    // ConfigTransfer. The fields below the mutex change over time and need it held.
    plat::pci::Address address;
    std::mutex mutex;
    // Largest number of bytes one ConfigTransfer moves. It caps writes as well as reads, and the
    // default leaves the size of the configuration space as the only bound.
    ULONG readLimit = 0xFFFFFFFF;
    ResourceList extraRaw;
    ResourceList extraTranslated;
    bool overridden = false;  // overrideRaw/overrideTranslated stand in place of the function's own
    ResourceList overrideRaw;
    ResourceList overrideTranslated;
    // References held through the interfaces, kept as a record only: reaching zero frees nothing,
    // since slots are never deleted.
    long references = 0;
    bool d3ColdSupport = false;
    bool d3ColdRequested = false;
    DEVICE_POWER_STATE power = PowerDeviceD3;
    D3COLD_LAST_TRANSITION_STATUS lastTransition = LastDStateTransitionStatusUnknown;
};

// Guards the map, not the contents of a slot. ResetPciBus takes this lock and then a slot's mutex,
// so code that holds a slot's mutex must not call SlotOf, or the two could deadlock.
std::mutex g_slotsLock;
std::map<uint32_t, Slot*>& Slots() {
    // Allocated and never deleted, so no static destructor tears the map down at process exit
    // while an interface context is still in use.
    static auto* slots = new std::map<uint32_t, Slot*>;
    return *slots;
}

// Finds the slot of an address or creates it on first use, so the result is never null. The same
// address gives the same pointer each time, which is how a new PDO in a slot picks up the settings
// and references left there earlier.
Slot* SlotOf(const plat::pci::Address& address) {
    // Packs bus, device and function into separate bit ranges: bus 1, device 3, function 2 gives
    // 0x00010302.
    uint32_t key = (uint32_t(address.bus) << 16) | (uint32_t(address.device) << 8) | address.function;
    std::lock_guard<std::mutex> lock(g_slotsLock);
    // A reference to the map's own entry: operator[] inserts a null pointer for a new key, and the
    // assignment below fills that entry in place.
    Slot*& slot = Slots()[key];
    if (slot == nullptr) {
        slot = new Slot;
        slot->address = address;
    }
    return slot;
}

// Shared body of BusGetData and BusSetData. Returns the number of bytes moved, which may be less
// than asked; 0 means a null buffer, an offset past the end, a zero length or a zero limit.
ULONG ConfigTransfer(Slot* slot, bool write, PVOID buffer, ULONG offset, ULONG length) {
    if (buffer == nullptr || offset >= kConfigSpaceSize) {
        return 0;
    }
    // Compares against the room left rather than adding offset and length, because that sum could
    // wrap around. Offset 4090 with length 100 is cut to 6.
    if (length > kConfigSpaceSize - offset) {
        length = kConfigSpaceSize - offset;
    }
    {
        std::lock_guard<std::mutex> lock(slot->mutex);
        // The limit counts from the start of this transfer, not from offset 0: with a limit of 4,
        // a 16-byte read at 0x10 returns the bytes at 0x10 to 0x13 and reports 4. The mutex is
        // released before the accesses below.
        if (length > slot->readLimit) {
            length = slot->readLimit;
        }
    }
    auto* bytes = static_cast<UCHAR*>(buffer);
    // Moving single bytes lets any offset and length work without alignment, but a wider register
    // is then read or written in several accesses, not in one.
    for (ULONG i = 0; i < length; i++) {
        if (write) {
            plat::pci::ConfigWrite(slot->address, offset + i, 1, bytes[i]);
        } else {
            bytes[i] = static_cast<UCHAR>(plat::pci::ConfigRead(slot->address, offset + i, 1));
        }
    }
    return length;
}

VOID BusReference(PVOID context) {
    auto* slot = static_cast<Slot*>(context);
    std::lock_guard<std::mutex> lock(slot->mutex);
    slot->references++;
}

VOID BusDereference(PVOID context) {
    auto* slot = static_cast<Slot*>(context);
    std::lock_guard<std::mutex> lock(slot->mutex);
    slot->references--;
}

// Bus addresses equal physical addresses here, so the translation is the identity and the address
// space is 0 (memory). This agrees with QueryResources, which reports the same range as raw and as
// translated.
BOOLEAN BusTranslate(PVOID, PHYSICAL_ADDRESS busAddress, ULONG, PULONG addressSpace,
                     PPHYSICAL_ADDRESS translated) {
    *translated = busAddress;
    if (addressSpace != nullptr) {
        *addressSpace = 0;
    }
    return TRUE;
}

// No DMA adapter is available through this interface: the caller gets null and zero map registers.
PDMA_ADAPTER BusGetDmaAdapter(PVOID, PDEVICE_DESCRIPTION, PULONG registers) {
    if (registers != nullptr) {
        *registers = 0;
    }
    return nullptr;
}

ULONG BusGetData(PVOID context, ULONG dataType, PVOID buffer, ULONG offset, ULONG length) {
    if (dataType != PCI_WHICHSPACE_CONFIG) {
        return 0;
    }
    return ConfigTransfer(static_cast<Slot*>(context), false, buffer, offset, length);
}

ULONG BusSetData(PVOID context, ULONG dataType, PVOID buffer, ULONG offset, ULONG length) {
    if (dataType != PCI_WHICHSPACE_CONFIG) {
        return 0;
    }
    return ConfigTransfer(static_cast<Slot*>(context), true, buffer, offset, length);
}

// Takes effect at the next move to D3, when SetPower reads the flag; the current power state is
// untouched. d3ColdRequested notes that a driver made the call at all, even to turn support off.
VOID SetD3ColdSupport(PVOID context, BOOLEAN support) {
    auto* slot = static_cast<Slot*>(context);
    std::lock_guard<std::mutex> lock(slot->mutex);
    slot->d3ColdSupport = support != FALSE;
    slot->d3ColdRequested = true;
}

NTSTATUS GetIdleWakeInfo(PVOID, SYSTEM_POWER_STATE system, PDEVICE_WAKE_DEPTH depth) {
    if (depth == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *depth = system == PowerSystemWorking ? DeviceWakeDepthD3cold : DeviceWakeDepthD3hot;
    return STATUS_SUCCESS;
}

// Fills two entries of the D3cold interface, the device's capability and the bus driver's support.
// The answer does not depend on what SetD3ColdSupport stored.
NTSTATUS GetD3ColdCapability(PVOID, PBOOLEAN supported) {
    if (supported == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *supported = TRUE;
    return STATUS_SUCCESS;
}

// Reports what SetPower recorded on the last entry to D3. A return to D0 leaves the value alone,
// so a driver can ask after power-up how deep the device had gone.
VOID GetLastTransitionStatus(PVOID context, PD3COLD_LAST_TRANSITION_STATUS status) {
    auto* slot = static_cast<Slot*>(context);
    std::lock_guard<std::mutex> lock(slot->mutex);
    if (status != nullptr) {
        *status = slot->lastTransition;
    }
}

// One PCI function as it was found at enumeration. The identity registers are read once and kept,
// so the object can still describe a function that has vanished and can tell when another one has
// taken its place. Its lifetime is a reference count: DestroyLayer drops the bus's reference, and
// the last Unretain deletes the object.
class PciPdo : public DeviceObject {
  public:
    explicit PciPdo(const plat::pci::Address& address) : address_(address), slot_(SlotOf(address)) {
        vendor_ = Read16(0x00);
        device_ = Read16(0x02);
        revision_ = static_cast<UCHAR>(plat::pci::ConfigRead(address, 0x08, 1));
        // The dword at 0x08 holds the revision in its low byte and the class code in the upper
        // three: 0x01080201 gives class code 0x010802 and revision 0x01.
        classCode_ = plat::pci::ConfigRead(address, 0x08, 4) >> 8;
        subsystemVendor_ = Read16(0x2C);
        subsystem_ = Read16(0x2E);
        char name[64];
        // The number comes from a process-wide counter, not from the address, so a function
        // enumerated again in the same slot gets a new device name.
        std::snprintf(name, sizeof(name), "\\Device\\NTPNP_PCI%04u", Sequence());
        setName(plat::Utf8ToUtf16(name));
        wdm()->DeviceType = FILE_DEVICE_BUS_EXTENDER;
        pmCapability_ = FindCapability(0x01);
    }

    bool isPdo() const override { return true; }
    std::string label() const override {
        char text[48];
        std::snprintf(text, sizeof(text), "PCI %u:%u.%u", address_.bus, address_.device, address_.function);
        return text;
    }
    bool PciFunction(plat::pci::Address* address) override {
        *address = address_;
        return true;
    }
    // Compares the live registers with the values kept at construction. A vanished function reads
    // 0xFFFF, which fails the check against a real vendor ID. Revision and class code are not
    // compared.
    bool Matches() const {
        return Read16(0x00) == vendor_ && Read16(0x02) == device_ && Read16(0x2E) == subsystem_ &&
               Read16(0x2C) == subsystemVendor_;
    }

    void Dispatch(const io::IrpPtr& irp) override {
        // The object can outlive DestroyLayer while somebody still retains it; requests that
        // arrive in that time are completed here with an error.
        if (destroyed_.load()) {
            irp->Complete(STATUS_NO_SUCH_DEVICE, 0);
            return;
        }
        switch (irp->major) {
            case IRP_MJ_CREATE:
            case IRP_MJ_CLOSE:
            case IRP_MJ_CLEANUP:
                irp->Complete(STATUS_SUCCESS, 0);
                return;
            default:
                // The PCI bus driver answers no device I/O control.
                irp->Complete(STATUS_INVALID_DEVICE_REQUEST, 0);
                return;
        }
    }

    // Hands out an interface whose context is the slot and not this object, so its calls keep
    // working after the PDO is deleted. Each success takes one reference for the caller, who gives
    // it back through InterfaceDereference; a failure leaves the output and the count alone.
    NTSTATUS QueryInterface(const GUID& type, PINTERFACE iface, USHORT size, USHORT version, PVOID) override {
        if (type == GUID_BUS_INTERFACE_STANDARD) {
            if (version != BUS_INTERFACE_STANDARD_VERSION) {
                return STATUS_NOT_SUPPORTED;
            }
            // A size below the full structure is accepted as long as the common INTERFACE header
            // fits. The table is built whole in a local and only the requested bytes are copied,
            // so a shorter caller buffer is not overrun.
            if (size < sizeof(INTERFACE) || size > sizeof(BUS_INTERFACE_STANDARD)) {
                return STATUS_INVALID_PARAMETER;
            }
            BUS_INTERFACE_STANDARD bus = {};
            bus.Size = size;
            bus.Version = version;
            bus.Context = slot_;
            bus.InterfaceReference = BusReference;
            bus.InterfaceDereference = BusDereference;
            bus.TranslateBusAddress = BusTranslate;
            bus.GetDmaAdapter = BusGetDmaAdapter;
            bus.SetBusData = BusSetData;
            bus.GetBusData = BusGetData;
            memcpy(iface, &bus, size);
            // Taken after the copy and on the caller's behalf; without it the caller's later
            // dereference would drive the count below zero.
            BusReference(slot_);
            return STATUS_SUCCESS;
        }
        if (type == GUID_D3COLD_SUPPORT_INTERFACE) {
            if (version != D3COLD_SUPPORT_INTERFACE_VERSION) {
                return STATUS_NOT_SUPPORTED;
            }
            if (size < sizeof(INTERFACE) || size > sizeof(D3COLD_SUPPORT_INTERFACE)) {
                return STATUS_INVALID_PARAMETER;
            }
            D3COLD_SUPPORT_INTERFACE d3 = {};
            d3.Size = size;
            d3.Version = version;
            d3.Context = slot_;
            d3.InterfaceReference = BusReference;
            d3.InterfaceDereference = BusDereference;
            d3.SetD3ColdSupport = SetD3ColdSupport;
            d3.GetIdleWakeInfo = GetIdleWakeInfo;
            d3.GetD3ColdCapability = GetD3ColdCapability;
            d3.GetBusDriverD3ColdSupport = GetD3ColdCapability;
            d3.GetLastTransitionStatus = GetLastTransitionStatus;
            memcpy(iface, &d3, size);
            BusReference(slot_);
            return STATUS_SUCCESS;
        }
        return STATUS_NOT_SUPPORTED;
    }

    // Builds the IDs used to match a driver, from the values kept at construction. Vendor 0x1234,
    // device 0x5678, subsystem 0x0001, subsystem vendor 0xABCD and revision 2 give the device ID
    // PCI\VEN_1234&DEV_5678&SUBSYS_0001ABCD&REV_02.
    PdoIdentity Identity() override {
        char base[64];
        std::snprintf(base, sizeof(base), "PCI\\VEN_%04X&DEV_%04X", vendor_, device_);
        char subsys[32];
        // The subsystem ID comes before the subsystem vendor ID, the reverse of their order in
        // configuration space.
        std::snprintf(subsys, sizeof(subsys), "&SUBSYS_%04X%04X", subsystem_, subsystemVendor_);
        char rev[16];
        std::snprintf(rev, sizeof(rev), "&REV_%02X", revision_);
        char cc6[16];
        std::snprintf(cc6, sizeof(cc6), "CC_%06X", classCode_);
        char cc4[16];
        // Drops the programming interface byte, leaving base class and subclass: 0x010802 becomes
        // CC_0108.
        std::snprintf(cc4, sizeof(cc4), "CC_%04X", classCode_ >> 8);
        char vendor[32];
        std::snprintf(vendor, sizeof(vendor), "PCI\\VEN_%04X", vendor_);
        std::string b = base;
        std::string v = vendor;
        PdoIdentity identity;
        identity.deviceId = plat::Utf8ToUtf16(b + subsys + rev);
        char instance[8];
        // Device and function packed in one byte: device 3, function 2 is (3 << 3) | 2 = 0x1A,
        // giving "1A". The bus number is not part of it, so the value by itself tells functions
        // apart only within one bus.
        std::snprintf(instance, sizeof(instance), "%02X", (address_.device << 3) | address_.function);
        identity.instanceId = plat::Utf8ToUtf16(instance);
        // Order matters, from most to least specific; the first hardware ID equals the device ID.
        for (const std::string& id : {b + subsys + rev, b + subsys, b + "&" + cc6, b + "&" + cc4}) {
            identity.hardwareIds.push_back(plat::Utf8ToUtf16(id));
        }
        // Again from specific to general, ending with IDs that name only the class and so match a
        // function of any vendor.
        for (const std::string& id : {b + rev, b, v + "&" + cc6, v + "&" + cc4, v, std::string("PCI\\") + cc6,
                                      std::string("PCI\\") + cc4}) {
            identity.compatibleIds.push_back(plat::Utf8ToUtf16(id));
        }
        char location[64];
        std::snprintf(location, sizeof(location), "PCI bus %u, device %u, function %u", address_.bus,
                      address_.device, address_.function);
        identity.location = plat::Utf8ToUtf16(location);
        identity.description = u"PCI Device";
        return identity;
    }

    void QueryCapabilities(Capabilities* caps) override {
        *caps = Capabilities{};
        // Device in the high word, function in the low one: device 3, function 2 is 0x00030002.
        // BusProperty must report the same value for DevicePropertyAddress.
        caps->address = (ULONG(address_.device) << 16) | address_.function;
        caps->uiNumber = address_.device;
        caps->deviceState[PowerSystemWorking] = PowerDeviceD0;
        // Each sleeping state, as well as hibernation and shutdown, maps to D3; only the working
        // state allows D0.
        for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; s++) {
            caps->deviceState[s] = PowerDeviceD3;
        }
        caps->wakeFromD0 = true;
        // Wake from D3 rests on the power management capability, since EnableWake has no enable
        // bit to set without it.
        caps->wakeFromD3 = pmCapability_ != 0;
        caps->deviceWake = pmCapability_ != 0 ? PowerDeviceD3 : PowerDeviceUnspecified;
        caps->systemWake = pmCapability_ != 0 ? PowerSystemSleeping3 : PowerSystemUnspecified;
    }

    // Fills both lists from scratch, in the order memory ranges, message interrupt, extra
    // resources. The function's own entries are pushed to both lists together, so raw and
    // translated descriptors pair up by index.
    void QueryResources(ResourceList* raw, ResourceList* translated) override {
        raw->clear();
        translated->clear();
        {
            std::lock_guard<std::mutex> lock(slot_->mutex);
            // An override replaces everything, including the extra resources, and applies even
            // when its lists are empty.
            if (slot_->overridden) {
                *raw = slot_->overrideRaw;
                *translated = slot_->overrideTranslated;
                return;
            }
        }
        // The shared pointer keeps the function alive while it is queried. When the function is
        // gone, both lists stay empty and the extra resources are not added either.
        std::shared_ptr<plat::pci::Function> function = plat::pci::Find(address_);
        if (!function) {
            return;
        }
        for (unsigned bar = 0; bar < plat::pci::kMaxBars; bar++) {
            uint64_t size = function->BarSize(bar);
            uint64_t base = plat::pci::BarPhysical(address_, bar);
            // Skips a BAR that has no size or no address assigned, so list positions are not BAR
            // numbers: with only BARs 0 and 2 in use, BAR 2 is the second entry.
            if (size == 0 || base == 0) {
                continue;
            }
            CM_PARTIAL_RESOURCE_DESCRIPTOR memory = {};
            memory.Type = CmResourceTypeMemory;
            memory.ShareDisposition = CmResourceShareDeviceExclusive;
            memory.Flags = CM_RESOURCE_MEMORY_READ_WRITE;
            memory.u.Memory.Start.QuadPart = static_cast<LONGLONG>(base);
            // The descriptor's length has 32 bits, so a larger BAR is reported as 0xFFFFFFFF bytes
            // rather than being truncated: 4 GiB would otherwise become 0.
            memory.u.Memory.Length = static_cast<ULONG>(size > 0xFFFFFFFFull ? 0xFFFFFFFFull : size);
            raw->push_back(memory);
            translated->push_back(memory);
        }
        unsigned messages = function->MsiMessages();
        if (messages > 0) {
            CM_PARTIAL_RESOURCE_DESCRIPTOR rawMsi = {};
            rawMsi.Type = CmResourceTypeInterrupt;
            rawMsi.ShareDisposition = CmResourceShareDeviceExclusive;
            rawMsi.Flags = CM_RESOURCE_INTERRUPT_LATCHED | CM_RESOURCE_INTERRUPT_MESSAGE;
            // One descriptor stands for all messages, with the count capped at 32, the most that
            // plain MSI allows.
            rawMsi.u.MessageInterrupt.Raw.MessageCount = static_cast<USHORT>(messages > 32 ? 32 : messages);
            rawMsi.u.MessageInterrupt.Raw.Vector = kMsiBaseVector;
            rawMsi.u.MessageInterrupt.Raw.Affinity = 1;
            // The copy carries over the type, sharing and flags. Raw and Translated share storage
            // in a union, so the Translated fields have to be set after the copy.
            CM_PARTIAL_RESOURCE_DESCRIPTOR translatedMsi = rawMsi;
            translatedMsi.u.MessageInterrupt.Translated.Level = kMsiLevel;
            translatedMsi.u.MessageInterrupt.Translated.Group = 0;
            translatedMsi.u.MessageInterrupt.Translated.Vector = kMsiBaseVector;
            translatedMsi.u.MessageInterrupt.Translated.Affinity = 1;
            raw->push_back(rawMsi);
            translated->push_back(translatedMsi);
        }
        std::lock_guard<std::mutex> lock(slot_->mutex);
        raw->insert(raw->end(), slot_->extraRaw.begin(), slot_->extraRaw.end());
        translated->insert(translated->end(), slot_->extraTranslated.begin(), slot_->extraTranslated.end());
    }

    // Replaces the value with the raw bytes of the property. For a property not listed here the
    // value is left untouched and an error is returned.
    NTSTATUS BusProperty(DEVICE_REGISTRY_PROPERTY property, std::vector<uint8_t>* value) override {
        auto put = [value](const void* data, size_t size) {
            value->assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
            return STATUS_SUCCESS;
        };
        switch (property) {
            case DevicePropertyBusNumber: {
                ULONG bus = address_.bus;
                return put(&bus, sizeof(bus));
            }
            case DevicePropertyAddress: {
                ULONG address = (ULONG(address_.device) << 16) | address_.function;
                return put(&address, sizeof(address));
            }
            case DevicePropertyUINumber: {
                ULONG number = address_.device;
                return put(&number, sizeof(number));
            }
            case DevicePropertyLegacyBusType: {
                ULONG type = PCIBus;
                return put(&type, sizeof(type));
            }
            case DevicePropertyBusTypeGuid:
                return put(&kGuidBusTypePci, sizeof(GUID));
            default:
                return STATUS_INVALID_DEVICE_REQUEST;
        }
    }

    NTSTATUS Start(const ResourceList&, const ResourceList&) override {
        // Memory decoding and bus mastering on, then D0.
        uint32_t command = plat::pci::ConfigRead(address_, 0x04, 2);
        plat::pci::ConfigWrite(address_, 0x04, 2, command | 0x0006);
        SetPower(PowerDeviceD0);
        return STATUS_SUCCESS;
    }
    NTSTATUS PowerUp(DEVICE_POWER_STATE) override {
        SetPower(PowerDeviceD0);
        return STATUS_SUCCESS;
    }
    void PowerDown(DEVICE_POWER_STATE to, SYSTEM_POWER_STATE) override { SetPower(to); }
    void Stop(bool) override {
        // The reverse of Start: the function leaves D0 first, then loses memory decoding and bus
        // mastering.
        SetPower(PowerDeviceD3);
        uint32_t command = plat::pci::ConfigRead(address_, 0x04, 2);
        // All ones means that the function has vanished, so there is no register to update.
        // Otherwise only the two bits set by Start are cleared: 0x0407 becomes 0x0401.
        if (command != 0xFFFF) {
            plat::pci::ConfigWrite(address_, 0x04, 2, command & ~0x0006u);
        }
    }
    void Removed() override { DisableWake(); }
    void DestroyLayer() override {
        // The flag has to be set before the reference is dropped, because Unretain may delete the
        // object; nothing may touch members after that call.
        destroyed_.store(true);
        Unretain();
    }
    void Retain() override { retained_.fetch_add(1); }
    void Unretain() override {
        // fetch_sub returns the count before the decrement, so 1 identifies the caller that
        // dropped the last reference, and only that one deletes.
        if (retained_.fetch_sub(1) == 1) {
            delete this;
        }
    }

    // Arms one wake. The flag is set even without a power management capability, so SignalWake
    // still works for such a function; only the register step is skipped.
    NTSTATUS EnableWake(SYSTEM_POWER_STATE) override {
        std::lock_guard<std::mutex> lock(wakeLock_);
        waitWake_ = true;
        if (pmCapability_ != 0) {
            // The control and status register lies 4 bytes into the capability: a capability at
            // 0x40 puts it at 0x44. Bit 0x0100 enables the wake signal, and the OR keeps the power
            // state bits.
            uint32_t pmcsr = plat::pci::ConfigRead(address_, pmCapability_ + 4, 2);
            plat::pci::ConfigWrite(address_, pmCapability_ + 4, 2, pmcsr | 0x0100);
        }
        return STATUS_SUCCESS;
    }
    void DisableWake() override {
        std::lock_guard<std::mutex> lock(wakeLock_);
        waitWake_ = false;
        if (pmCapability_ != 0) {
            uint32_t pmcsr = plat::pci::ConfigRead(address_, pmCapability_ + 4, 2);
            if (pmcsr != 0xFFFF) {
                plat::pci::ConfigWrite(address_, pmCapability_ + 4, 2, pmcsr & ~0x0100u);
            }
        }
    }
    // Delivers a wake if one is armed and returns whether it was. Clearing the flag under the lock
    // makes it one-shot: of two signals at once, one gets true and the other false until
    // EnableWake runs again.
    bool SignalWake() {
        {
            std::lock_guard<std::mutex> lock(wakeLock_);
            if (!waitWake_) {
                return false;
            }
            waitWake_ = false;
        }
        // Called after wakeLock_ is released: a policy that arms or disarms wake from this
        // callback would otherwise lock a non-recursive mutex twice. Without a node or policy the
        // wake is still used up and reported as true.
        if (devnode() != nullptr && devnode()->policy() != nullptr) {
            devnode()->policy()->WakeCompleted(STATUS_SUCCESS);
        }
        return true;
    }

  private:
    static unsigned Sequence() {
        static std::atomic<unsigned> next{1};
        return next++;
    }
    uint16_t Read16(uint32_t offset) const {
        return static_cast<uint16_t>(plat::pci::ConfigRead(address_, offset, 2));
    }
    // Offset of a capability in the standard list, 0 when absent.
    uint32_t FindCapability(uint8_t id) const {
        // Bit 0x0010 of the status register says whether a capability list exists; without it the
        // pointer at 0x34 has no meaning.
        if (!(Read16(0x06) & 0x0010)) {
            return 0;
        }
        uint32_t offset = plat::pci::ConfigRead(address_, 0x34, 1) & 0xFC;
        // A pointer below 0x40, normally 0, ends the list. The 48 steps equal the dword positions
        // from 0x40 to 0xFF (192 / 4), so a list that loops still ends. A vanished function needs
        // this: each pointer reads 0xFF, masked to 0xFC, until the guard runs out and 0 is
        // returned.
        for (int guard = 0; offset >= 0x40 && offset < 0x100 && guard < 48; guard++) {
            if (plat::pci::ConfigRead(address_, offset, 1) == id) {
                return offset;
            }
            offset = plat::pci::ConfigRead(address_, offset + 1, 1) & 0xFC;
        }
        return 0;
    }
    // Records the state in the slot, then programs the function. The record comes first and is
    // kept even when the register cannot be written, so PciRecord shows the state that was asked
    // for.
    void SetPower(DEVICE_POWER_STATE state) {
        bool cold = false;
        {
            std::lock_guard<std::mutex> lock(slot_->mutex);
            slot_->power = state;
            // Cold or hot affects only the recorded transition; the register gets the value 3 for
            // D3 in both cases.
            cold = state == PowerDeviceD3 && slot_->d3ColdSupport;
            if (state == PowerDeviceD3) {
                slot_->lastTransition = cold ? LastDStateTransitionD3cold : LastDStateTransitionD3hot;
            }
        }
        if (pmCapability_ == 0) {
            return;
        }
        // Anything other than D0, D1 or D2 is written as D3.
        uint32_t bits = state == PowerDeviceD0   ? 0
                        : state == PowerDeviceD1 ? 1
                        : state == PowerDeviceD2 ? 2
                                                 : 3;
        uint32_t pmcsr = plat::pci::ConfigRead(address_, pmCapability_ + 4, 2);
        if (pmcsr == 0xFFFF) {
            return;
        }
        // Replaces only the two state bits, so a wake enabled by EnableWake survives the change:
        // 0x0103 going to D0 becomes 0x0100.
        plat::pci::ConfigWrite(address_, pmCapability_ + 4, 2, (pmcsr & ~0x3u) | bits);
    }

    plat::pci::Address address_;
    Slot* slot_;
    uint16_t vendor_;
    uint16_t device_;
    UCHAR revision_;
    uint32_t classCode_;
    uint16_t subsystemVendor_;
    uint16_t subsystem_;
    // Offset found at construction, 0 when absent. SetPower, EnableWake and DisableWake test it
    // before touching the register.
    uint32_t pmCapability_;
    // Guards waitWake_ and keeps the flag and the enable bit in step when arming and disarming run
    // on different threads.
    std::mutex wakeLock_;
    bool waitWake_ = false;
    std::atomic<long> retained_{1};  // the bus's own reference, dropped by DestroyLayer
    std::atomic<bool> destroyed_{false};
};

}  // namespace

DeviceObject* CreatePciPdo(const plat::pci::Address& address) {
    return new PciPdo(address);
}

bool PciPdoMatchesFunction(DeviceObject* pdo) {
    // The cast yields null for a null pointer or for a PDO of another kind, so both give false.
    auto* pci = dynamic_cast<PciPdo*>(pdo);
    return pci != nullptr && pci->Matches();
}

bool PciSignalWake(DeviceObject* pdo) {
    auto* pci = dynamic_cast<PciPdo*>(pdo);
    return pci != nullptr && pci->SignalWake();
}

// Puts the settings back to their defaults but keeps the slots and their reference counts, because
// interfaces handed out earlier may still point at them and be dereferenced later.
void ResetPciBus() {
    std::lock_guard<std::mutex> lock(g_slotsLock);
    for (auto& [key, slot] : Slots()) {
        std::lock_guard<std::mutex> slotLock(slot->mutex);
        slot->readLimit = 0xFFFFFFFF;
        slot->extraRaw.clear();
        slot->extraTranslated.clear();
        slot->overridden = false;
        slot->overrideRaw.clear();
        slot->overrideTranslated.clear();
        slot->d3ColdSupport = false;
        slot->d3ColdRequested = false;
        slot->power = PowerDeviceD3;
        slot->lastTransition = LastDStateTransitionStatusUnknown;
    }
}

// Applies from the next transfer on; 0 makes each transfer move nothing and return 0.
void SetPciConfigReadLimit(const plat::pci::Address& address, ULONG maxBytes) {
    Slot* slot = SlotOf(address);
    std::lock_guard<std::mutex> lock(slot->mutex);
    slot->readLimit = maxBytes;
}

// The lists are copied and show up at the next QueryResources. They are not checked against each
// other, so the caller has to keep raw and translated entries paired.
void SetPciExtraResources(const plat::pci::Address& address, const ResourceList& raw,
                          const ResourceList& translated) {
    Slot* slot = SlotOf(address);
    std::lock_guard<std::mutex> lock(slot->mutex);
    slot->extraRaw = raw;
    slot->extraTranslated = translated;
}

void SetPciResourceOverride(const plat::pci::Address& address, const ResourceList* raw,
                            const ResourceList* translated) {
    Slot* slot = SlotOf(address);
    std::lock_guard<std::mutex> lock(slot->mutex);
    // Both lists are needed. A null for either one ends the override and empties the stored lists,
    // which brings back the function's own resources.
    slot->overridden = raw != nullptr && translated != nullptr;
    slot->overrideRaw = slot->overridden ? *raw : ResourceList{};
    slot->overrideTranslated = slot->overridden ? *translated : ResourceList{};
}

// Returns a copy taken under the lock, so the fields belong together. An address not seen before
// gets a slot here and reports the defaults: no references and D3.
PciSlotRecord PciRecord(const plat::pci::Address& address) {
    Slot* slot = SlotOf(address);
    std::lock_guard<std::mutex> lock(slot->mutex);
    PciSlotRecord record;
    record.interfaceReferences = slot->references;
    record.d3ColdSupport = slot->d3ColdSupport;
    record.d3ColdRequested = slot->d3ColdRequested;
    record.power = slot->power;
    return record;
}

}  // namespace pnp
