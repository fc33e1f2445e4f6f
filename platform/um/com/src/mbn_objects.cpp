// The Mobile Broadband API's COM objects: the three managers (each a connection-point container),
// the interface (with its registration face), the connection, the device-services context and the
// device service; and the delivery of a Device's events to every manager's sinks, which runs on the
// MTA worker.
//
// Every object holds a reference on what it points to (the device, through a shared pointer) and is
// freed by its last Release. The managers are listed while they live so that events reach them; a
// manager on its way out (reference count 0) is skipped.
#include <algorithm>
#include <cstring>

#include "com_object.h"
#include "mbn_internal.h"
#include "oleauto_internal.h"
#include "plat/com.h"

namespace plat::mbn {

namespace {

// The enumerator of E that the module's number names, for an enumeration numbered 0 to `last` as
// the module numbers it; `unknown` for any other number. A number outside an enumeration is never
// cast into it: the compiler may take every value of E for one of its enumerators.
template <typename E>
E Enumerator(uint32_t value, E last, E unknown) {
    // The comparison is made on the unsigned number, before any cast. With a `last` numbered 2,
    // the value 2 gives that enumerator, while 3 or 0xFFFFFFFF gives `unknown`.
    return value <= static_cast<uint32_t>(last) ? static_cast<E>(value) : unknown;
}

using plat::com::AllocBstr;
using plat::com::ConnectionPoints;
using plat::com::RefCount;

// Selects the managers that a FireAll call reaches. Registration events go out under kInterface
// too, because the interface manager is the one that holds their connection point.
enum class Kind { kInterface, kConnection, kDeviceServices };

// What the event fan-out needs of a manager.
class ManagerCore {
  public:
    virtual ~ManagerCore() = default;
    // Gives back the reference that FireAll took through `refs`. This base is not a COM interface,
    // so the fan-out has no Release of its own to call; the override runs the full Release,
    // including the deletion at zero.
    virtual ULONG ReleaseCore() = 0;
    Kind kind = Kind::kInterface;
    RefCount refs;
    // Borrowed: it points at the manager's own points_ member and is null until the Manager
    // constructor body has run, which is one more reason to list a manager only after
    // construction.
    ConnectionPoints* points = nullptr;
};

// Guards the list and nothing else. It must not be held while a sink runs or a manager is
// released: a sink may create a manager, and a last Release runs the destructor, and both take
// this mutex.
std::mutex g_managers_mutex;
std::vector<ManagerCore*>& Managers() {
    // Allocated on first use and not freed, so the list does not depend on the order in which
    // static objects are destroyed. Callers hold g_managers_mutex for as long as they use the
    // reference.
    static auto* managers = new std::vector<ManagerCore*>;
    return *managers;
}

// Delivers one event in two passes: first it collects referenced managers of the wanted kind under
// the lock, then it calls their sinks without it. Delivery is synchronous, so `call` may capture
// the caller's locals by reference. A manager published after the first pass misses this event.
template <typename I>
void FireAll(Kind kind, REFIID iid, const std::function<void(I*)>& call) {
    std::vector<ManagerCore*> live;
    {
        std::lock_guard lock(g_managers_mutex);
        for (ManagerCore* m : Managers()) {
            // A manager whose count has reached 0 can still be listed, because its destructor has
            // to wait for this mutex before it can erase the entry. A plain add would hand out a
            // reference to an object that is already being deleted; TryAdd refuses it.
            if (m->kind == kind && m->refs.TryAdd()) {
                live.push_back(m);
            }
        }
    }
    for (ManagerCore* m : live) {
        m->points->Fire<I>(iid, call);
        // This can be the last reference if the client released the manager during delivery. The
        // destructor then runs here and takes g_managers_mutex, so this loop has to stay outside
        // the locked block above.
        m->ReleaseCore();
    }
}

// Api and IConnectionPointContainer each bring their own IUnknown; the single AddRef and Release
// below override both, so a reference taken through one face can be dropped through the other. The
// count itself sits in ManagerCore, where the fan-out can reach it.
template <typename Api>
class Manager : public Api, public IConnectionPointContainer, public ManagerCore {
  public:
    Manager(Kind k, const IID& api_iid, std::initializer_list<IID> events)
        : api_iid_(api_iid), points_(this, events) {
        kind = k;
        points = &points_;
    }
    // Lists the manager for event delivery. Called once the whole object is built, never from a
    // constructor: the MTA worker makes virtual calls on a listed manager at any time.
    void Publish() {
        std::lock_guard lock(g_managers_mutex);
        Managers().push_back(this);
    }
    // The body runs before points_ is destroyed, so a manager is off the list before its
    // connection points go. The cast matters because the list holds ManagerCore addresses, which
    // differ from the address of the whole object. A manager that was not published is simply not
    // found.
    ~Manager() override {
        std::lock_guard lock(g_managers_mutex);
        auto& list = Managers();
        list.erase(std::remove(list.begin(), list.end(), static_cast<ManagerCore*>(this)), list.end());
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        // IUnknown is answered with the Api face whichever face was asked, so clients can compare
        // IUnknown pointers to tell whether two interfaces belong to one object.
        if (riid == IID_IUnknown || riid == api_iid_) {
            *ppv = static_cast<Api*>(this);
        } else if (riid == IID_IConnectionPointContainer) {
            *ppv = static_cast<IConnectionPointContainer*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return refs.Add(); }
    STDMETHODIMP_(ULONG) Release() override {
        // The count is kept in a local because the object, and `refs` with it, may be gone by the
        // time the value is returned.
        const ULONG left = refs.Drop();
        if (left == 0) {
            delete this;
        }
        return left;
    }
    ULONG ReleaseCore() override { return Release(); }
    // Clients have to ask for a connection point by its IID through FindConnectionPoint. The
    // output is still cleared, so a caller that overlooks the error does not use a stray pointer.
    STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override {
        if (ppEnum != nullptr) {
            *ppEnum = nullptr;
        }
        return E_NOTIMPL;
    }
    STDMETHODIMP FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override {
        return points_.Find(riid, ppCP);
    }

  private:
    const IID api_iid_;
    ConnectionPoints points_;
};

// Base of the objects that answer one interface and IUnknown.
template <typename Api>
class Simple : public Api {
  public:
    explicit Simple(const IID& iid) : iid_(iid) {}
    // Release deletes through a Simple pointer. Without a virtual destructor here the members of
    // the derived objects, such as their shared pointer to the device, would not be destroyed.
    virtual ~Simple() = default;
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (riid == IID_IUnknown || riid == iid_) {
            *ppv = static_cast<Api*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return refs_.Add(); }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG left = refs_.Drop();
        if (left == 0) {
            delete this;
        }
        return left;
    }

  private:
    const IID iid_;
    RefCount refs_;
};

// On success the caller owns the string and frees it with SysFreeString. A null result from the
// allocation is reported as E_OUTOFMEMORY, so S_OK implies a usable string.
HRESULT PutBstr(std::u16string_view text, BSTR* out) {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = AllocBstr(text);
    return *out == nullptr ? E_OUTOFMEMORY : S_OK;
}

// ---- Interface and registration ---------------------------------------------------------------------

class InterfaceObject final : public IMbnInterface, public IMbnRegistration {
  public:
    // The device holds a reference on this object and this object shares ownership of the device,
    // so the two keep each other alive until the device gives up its reference. A client may hold
    // the object longer than that, which is why the methods ask Removed() instead of relying on
    // the pointer.
    explicit InterfaceObject(std::shared_ptr<Device> device) : device_(std::move(device)) {}
    virtual ~InterfaceObject() = default;

    // Both faces share refs_, and IUnknown resolves to the IMbnInterface face from either of them.
    // DeliverRegistrationEvent relies on this to get from the interface object to its registration
    // face.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (riid == IID_IUnknown || riid == IID_IMbnInterface) {
            *ppv = static_cast<IMbnInterface*>(this);
        } else if (riid == IID_IMbnRegistration) {
            *ppv = static_cast<IMbnRegistration*>(this);
        } else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        refs_.Add();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return refs_.Add(); }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG left = refs_.Drop();
        if (left == 0) {
            delete this;
        }
        return left;
    }

    // IMbnInterface
    STDMETHODIMP get_InterfaceID(BSTR* InterfaceID) override {
        // There is no removal check: the ID is fixed when the Device is built, so a client can
        // still tell which interface it was after the modem has gone.
        return PutBstr(device_->WideId(), InterfaceID);
    }
    STDMETHODIMP GetInterfaceCapability(MBN_INTERFACE_CAPS*) override { return E_NOTIMPL; }
    STDMETHODIMP GetSubscriberInformation(IMbnSubscriberInformation** out) override {
        if (out != nullptr) {
            *out = nullptr;
        }
        return E_NOTIMPL;
    }
    // E_PENDING until a subscriber report has arrived. A state number beyond
    // MBN_READY_STATE_DEVICE_BLOCKED reads as MBN_READY_STATE_FAILURE with S_OK, not as an error.
    STDMETHODIMP GetReadyState(MBN_READY_STATE* readyState) override {
        return Read(readyState, [&](const DeviceState& s) {
            if (!s.subscriber) {
                return false;
            }
            *readyState = Enumerator(s.subscriber->ready_state, MBN_READY_STATE_DEVICE_BLOCKED,
                                     MBN_READY_STATE_FAILURE);
            return true;
        });
    }
    // Any non-zero mode becomes VARIANT_TRUE, which is -1: a reported 1 must not be passed through
    // as it stands, since callers may compare with VARIANT_TRUE.
    STDMETHODIMP InEmergencyMode(VARIANT_BOOL* emergencyMode) override {
        return Read(emergencyMode, [&](const DeviceState& s) {
            if (!s.emergency_mode) {
                return false;
            }
            *emergencyMode = *s.emergency_mode != 0 ? VARIANT_TRUE : VARIANT_FALSE;
            return true;
        });
    }
    // Combines two reports. The ID, state and name need the home provider; the data class comes
    // from the registration and is 0 while that is absent, so S_OK with a zero data class can mean
    // that registration has not been reported yet. The caller owns both strings.
    STDMETHODIMP GetHomeProvider(MBN_PROVIDER* homeProvider) override {
        return Read(homeProvider, [&](const DeviceState& s) {
            if (!s.home_provider) {
                return false;
            }
            homeProvider->providerID = AllocBstr(s.home_provider->id);
            homeProvider->providerState = s.home_provider->state;
            homeProvider->providerName = AllocBstr(s.home_provider->name);
            homeProvider->dataClass = s.registration ? s.registration->available_data_classes : 0;
            return true;
        });
    }
    STDMETHODIMP GetPreferredProviders(SAFEARRAY** out) override { return NotOffered(out); }
    STDMETHODIMP SetPreferredProviders(SAFEARRAY*, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP GetVisibleProviders(ULONG*, SAFEARRAY** out) override { return NotOffered(out); }
    STDMETHODIMP ScanNetwork(ULONG*) override { return E_NOTIMPL; }
    // ConnectionObject adds the reference that passes to the caller. Its null result after removal
    // serves as the removal check, so there is no gap between testing for removal and fetching the
    // object.
    STDMETHODIMP GetConnection(IMbnConnection** mbnConnection) override {
        if (mbnConnection == nullptr) {
            return E_POINTER;
        }
        *mbnConnection = device_->ConnectionObject();
        return *mbnConnection == nullptr ? kHrDeviceNotAvailable : S_OK;
    }

    // IMbnRegistration
    STDMETHODIMP GetRegisterState(MBN_REGISTER_STATE* registerState) override {
        // The states up to MBN_REGISTER_STATE_DENIED pass through with their numbers; the next
        // number up already reads as MBN_REGISTER_STATE_NONE. GetRegisterMode does the same with
        // MBN_REGISTER_MODE_MANUAL as its limit.
        return ReadRegistration(registerState, [&](const mbim::Registration& r) {
            *registerState = Enumerator(r.register_state, MBN_REGISTER_STATE_DENIED, MBN_REGISTER_STATE_NONE);
        });
    }
    STDMETHODIMP GetRegisterMode(MBN_REGISTER_MODE* registerMode) override {
        return ReadRegistration(registerMode, [&](const mbim::Registration& r) {
            *registerMode = Enumerator(r.register_mode, MBN_REGISTER_MODE_MANUAL, MBN_REGISTER_MODE_NONE);
        });
    }
    STDMETHODIMP GetProviderID(BSTR* providerID) override {
        return ReadRegistration(providerID,
                                [&](const mbim::Registration& r) { *providerID = AllocBstr(r.provider_id); });
    }
    STDMETHODIMP GetProviderName(BSTR* providerName) override {
        return ReadRegistration(
            providerName, [&](const mbim::Registration& r) { *providerName = AllocBstr(r.provider_name); });
    }
    STDMETHODIMP GetRoamingText(BSTR* roamingText) override {
        return ReadRegistration(
            roamingText, [&](const mbim::Registration& r) { *roamingText = AllocBstr(r.roaming_text); });
    }
    // Taken from the registration report, whereas the current data class below comes from the
    // packet service report. Either one can be pending while the other already answers.
    STDMETHODIMP GetAvailableDataClasses(ULONG* classes) override {
        return ReadRegistration(classes,
                                [&](const mbim::Registration& r) { *classes = r.available_data_classes; });
    }
    STDMETHODIMP GetCurrentDataClass(ULONG* currentDataClass) override {
        return Read(currentDataClass, [&](const DeviceState& s) {
            if (!s.packet_service) {
                return false;
            }
            *currentDataClass = s.packet_service->data_class;
            return true;
        });
    }
    STDMETHODIMP GetRegistrationNetworkError(ULONG* error) override {
        return ReadRegistration(error, [&](const mbim::Registration& r) { *error = r.nw_error; });
    }
    STDMETHODIMP GetPacketAttachNetworkError(ULONG* error) override {
        return Read(error, [&](const DeviceState& s) {
            if (!s.packet_service) {
                return false;
            }
            *error = s.packet_service->nw_error;
            return true;
        });
    }
    STDMETHODIMP SetRegisterMode(MBN_REGISTER_MODE, LPCWSTR, ULONG, ULONG*) override { return E_NOTIMPL; }

  private:
    // E_POINTER for a null output, the removal error, E_PENDING while the device has not reported.
    template <typename T, typename F>
    HRESULT Read(T* out, F fill) {
        if (out == nullptr) {
            return E_POINTER;
        }
        // Tested before the state is read, so that a detached device gives the removal error and
        // not the last values it reported.
        if (device_->Removed()) {
            return kHrDeviceNotAvailable;
        }
        // State() returns a copy, so `fill` works on one consistent snapshot without the device's
        // mutex. The copy dies at the end of this statement: `fill` must copy out what it needs
        // and keep no reference into it. A `fill` that returns false has written nothing, so the
        // output is untouched on E_PENDING.
        return fill(device_->State()) ? S_OK : E_PENDING;
    }
    template <typename T, typename F>
    HRESULT ReadRegistration(T* out, F fill) {
        // Adapts a callback that returns nothing to Read: once a registration is present, the
        // callers' fields can all be filled, so the only question left is whether there is one.
        return Read(out, [&](const DeviceState& s) {
            if (!s.registration) {
                return false;
            }
            fill(*s.registration);
            return true;
        });
    }
    static HRESULT NotOffered(SAFEARRAY** out) {
        if (out != nullptr) {
            *out = nullptr;
        }
        return E_NOTIMPL;
    }

    const std::shared_ptr<Device> device_;
    RefCount refs_;
};

// ---- Connection -------------------------------------------------------------------------------------

class ConnectionObject final : public Simple<IMbnConnection> {
  public:
    explicit ConnectionObject(std::shared_ptr<Device> device)
        : Simple(IID_IMbnConnection), device_(std::move(device)) {}

    // The connection carries the same ID as its interface, one connection to a device.
    // ConnectionManager::GetConnection depends on this, since it looks the device up by the
    // connection ID it is given.
    STDMETHODIMP get_ConnectionID(BSTR* ConnectionID) override {
        return PutBstr(device_->WideId(), ConnectionID);
    }
    STDMETHODIMP get_InterfaceID(BSTR* InterfaceID) override {
        return PutBstr(device_->WideId(), InterfaceID);
    }
    STDMETHODIMP Connect(MBN_CONNECTION_MODE, LPCWSTR, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP Disconnect(ULONG*) override { return E_NOTIMPL; }
    // Has no E_PENDING case, unlike the interface's getters: the connect state is not optional and
    // starts as MBN_ACTIVATION_STATE_DEACTIVATED, which is what a caller sees before the device's
    // first report. Both outputs are checked before either is written.
    STDMETHODIMP GetConnectionState(MBN_ACTIVATION_STATE* ConnectionState, BSTR* ProfileName) override {
        if (ConnectionState == nullptr || ProfileName == nullptr) {
            return E_POINTER;
        }
        if (device_->Removed()) {
            return kHrDeviceNotAvailable;
        }
        *ConnectionState = Enumerator(device_->State().connect.activation_state,
                                      MBN_ACTIVATION_STATE_DEACTIVATING, MBN_ACTIVATION_STATE_NONE);
        *ProfileName = SysAllocString(u"");
        return S_OK;
    }
    STDMETHODIMP GetVoiceCallState(MBN_VOICE_CALL_STATE* voiceCallState) override {
        if (voiceCallState == nullptr) {
            return E_POINTER;
        }
        *voiceCallState = Enumerator(device_->State().connect.voice_call_state, MBN_VOICE_CALL_STATE_HANG_UP,
                                     MBN_VOICE_CALL_STATE_NONE);
        return S_OK;
    }
    STDMETHODIMP GetActivationNetworkError(ULONG* networkError) override {
        if (networkError == nullptr) {
            return E_POINTER;
        }
        *networkError = device_->State().connect.nw_error;
        return S_OK;
    }

  private:
    const std::shared_ptr<Device> device_;
};

// ---- Device services --------------------------------------------------------------------------------

class DeviceServiceObject final : public Simple<IMbnDeviceService> {
  public:
    // The session state belongs to this object and not to the service. Two GetDeviceService calls
    // for one ID give two objects, and opening or closing a session on one leaves the other as it
    // was.
    DeviceServiceObject(std::shared_ptr<Device> device, const mbim::Uuid& id)
        : Simple(IID_IMbnDeviceService), device_(std::move(device)), id_(id) {}

    // Needs no open command session, unlike SetCommand and QueryCommand. The object passes itself
    // as owner, so that the completion can name it to the sinks.
    STDMETHODIMP QuerySupportedCommands(ULONG* requestID) override {
        if (requestID == nullptr) {
            return E_POINTER;
        }
        return device_->QuerySupportedCommands(this, id_, requestID);
    }
    // Failure shows up in two places. A null output or a removed device is returned directly and
    // no completion follows; low power gives S_OK here, and the sinks then receive kHrLowPower as
    // the status of OnOpenCommandSessionComplete.
    STDMETHODIMP OpenCommandSession(ULONG* requestID) override {
        if (requestID == nullptr) {
            return E_POINTER;
        }
        if (device_->Removed()) {
            return kHrDeviceNotAvailable;
        }
        // The epoch first: low power entered after this read ends the session just opened.
        const uint64_t epoch = device_->SessionEpoch();
        // Say the epoch read above was 3. If low power now raises it to 4, either Up() is false or
        // the stored 3 no longer matches and IsOpen() says no. Read after Up(), the epoch could
        // come back as 4 and an ended session would count as open.
        const HRESULT status = device_->Up() ? S_OK : kHrLowPower;
        // A failed open leaves the stored session as it was. Opening again after low power is how
        // a client recovers: the new epoch replaces the old one, and open_ may still be true from
        // before.
        if (SUCCEEDED(status)) {
            std::lock_guard lock(mutex_);
            open_ = true;
            epoch_ = epoch;
        }
        return Complete(DsCompletion::Kind::kOpen, status, requestID);
    }
    STDMETHODIMP CloseCommandSession(ULONG* requestID) override {
        if (requestID == nullptr) {
            return E_POINTER;
        }
        // A session that low power or removal has ended counts as closed already, so the client
        // gets kHrInvalidState and no completion for it.
        if (!IsOpen()) {
            return kHrInvalidState;
        }
        {
            // IsOpen() locks mutex_ itself and std::mutex is not recursive, so the lock can start
            // only after that call. The block ends it before Complete, so that it is not held
            // while the completion is posted.
            std::lock_guard lock(mutex_);
            open_ = false;
        }
        return Complete(DsCompletion::Kind::kClose, S_OK, requestID);
    }
    // Differs from QueryCommand in the MBIM command type sent and in the completion kind, which
    // later selects OnSetCommandComplete over OnQueryCommandComplete. The two arguments have to be
    // changed together.
    STDMETHODIMP SetCommand(ULONG commandID, SAFEARRAY* data, ULONG* requestID) override {
        return Command(commandID, data, requestID, mbim::kCommandSet, DsCompletion::Kind::kSet);
    }
    STDMETHODIMP QueryCommand(ULONG commandID, SAFEARRAY* data, ULONG* requestID) override {
        return Command(commandID, data, requestID, mbim::kCommandQuery, DsCompletion::Kind::kQuery);
    }
    STDMETHODIMP OpenDataSession(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP CloseDataSession(ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP WriteData(SAFEARRAY*, ULONG*) override { return E_NOTIMPL; }
    STDMETHODIMP get_InterfaceID(BSTR* InterfaceID) override {
        return PutBstr(device_->WideId(), InterfaceID);
    }
    STDMETHODIMP get_DeviceServiceID(BSTR* DeviceServiceID) override {
        return PutBstr(mbim::UuidText(id_), DeviceServiceID);
    }
    // Can turn false without a CloseCommandSession call, since IsOpen also takes low power and
    // removal into account.
    STDMETHODIMP get_IsCommandSessionOpen(BOOL* value) override {
        if (value == nullptr) {
            return E_POINTER;
        }
        *value = IsOpen() ? TRUE : FALSE;
        return S_OK;
    }
    STDMETHODIMP get_IsDataSessionOpen(BOOL* value) override {
        if (value == nullptr) {
            return E_POINTER;
        }
        *value = FALSE;
        return S_OK;
    }

  private:
    // A session is ended without anyone touching this object: opened at epoch 3, it stops counting
    // as open once the device's epoch is 4, although open_ stays true. The device is called with
    // mutex_ held, so the device must not call into this object while holding its own mutex.
    bool IsOpen() {
        std::lock_guard lock(mutex_);
        return open_ && epoch_ == device_->SessionEpoch() && !device_->Removed();
    }
    // Finishes a request that needs no exchange with the modem. The method returns S_OK even when
    // `status` is a failure, because the outcome travels in the completion.
    HRESULT Complete(DsCompletion::Kind kind, HRESULT status, ULONG* requestID) {
        DsCompletion c;
        c.kind = kind;
        c.service = this;
        // This reference belongs to the completion and is released after delivery. It keeps the
        // object alive for the sinks even if the client drops its own reference as soon as the
        // call returns.
        AddRef();
        c.request_id = Device::NextRequestId();
        c.status = status;
        *requestID = c.request_id;
        // Comes last because the MTA worker may run the sinks before this method returns; by then
        // *requestID already holds the number they are given. `c` is moved from and must not be
        // read afterwards.
        device_->PostCompletion(std::move(c));
        return S_OK;
    }
    HRESULT Command(ULONG commandID, SAFEARRAY* data, ULONG* requestID, uint32_t type,
                    DsCompletion::Kind kind) {
        if (requestID == nullptr) {
            return E_POINTER;
        }
        std::vector<uint8_t> payload;
        // A null array is refused, so a command without a payload still needs an array object. The
        // bytes are read into `payload` before the device is asked anything, so bad arguments are
        // reported even for a removed device.
        if (data == nullptr || !plat::com::ReadByteVector(data, &payload)) {
            return E_INVALIDARG;
        }
        // Has to precede the session test: IsOpen() is false after removal as well, and the client
        // would be told kHrInvalidAccess, as if opening a session could help.
        if (device_->Removed()) {
            return kHrDeviceNotAvailable;
        }
        if (!IsOpen()) {
            return kHrInvalidAccess;
        }
        // No lock is held here, so low power or removal can still come in after the test above.
        // The device decides again when it sends, and its result goes straight back to the client.
        return device_->SendServiceCommand(this, id_, commandID, type, payload, kind, requestID);
    }

    const std::shared_ptr<Device> device_;
    const mbim::Uuid id_;
    std::mutex mutex_;
    bool open_ = false;
    uint64_t epoch_ = 0;
};

// Each record owns its string, so a copy needs a string of its own; sharing the pointer would have
// ClearService free it twice. The length is passed explicitly, which keeps embedded null
// characters, and null stays null. The destination is overwritten without being freed, so it must
// not already own a string.
void CopyService(void* destination, const void* source) {
    const auto* s = static_cast<const MBN_DEVICE_SERVICE*>(source);
    auto* d = static_cast<MBN_DEVICE_SERVICE*>(destination);
    d->deviceServiceID = s->deviceServiceID
                             ? SysAllocStringLen(s->deviceServiceID, SysStringLen(s->deviceServiceID))
                             : nullptr;
    d->dataWriteSupported = s->dataWriteSupported;
    d->dataReadSupported = s->dataReadSupported;
}

// SysFreeString accepts null, and the pointer is reset afterwards, so clearing a record twice does
// no harm.
void ClearService(void* element) {
    auto* e = static_cast<MBN_DEVICE_SERVICE*>(element);
    SysFreeString(e->deviceServiceID);
    e->deviceServiceID = nullptr;
}

class ServicesContext final : public Simple<IMbnDeviceServicesContext> {
  public:
    explicit ServicesContext(std::shared_ptr<Device> device)
        : Simple(IID_IMbnDeviceServicesContext), device_(std::move(device)) {}

    STDMETHODIMP EnumerateDeviceServices(SAFEARRAY** deviceServices) override {
        if (deviceServices == nullptr) {
            return E_POINTER;
        }
        *deviceServices = nullptr;
        if (device_->Removed()) {
            return kHrDeviceNotAvailable;
        }
        // `list` below refers into this local copy, so the count used for the array and the
        // elements read in the loop agree even if the device reports a new list meanwhile.
        const DeviceState state = device_->State();
        // No report yet is different from an empty one: without a list the result is E_PENDING,
        // while a reported list of no services goes on to an array of zero records.
        if (!state.services) {
            return E_PENDING;
        }
        const auto& list = *state.services;
        // The two functions go with the array so that copying or destroying it also handles the
        // string inside each record; the plain bytes of a record are not enough for that.
        SAFEARRAY* psa = plat::com::CreateRecordVector(
            static_cast<ULONG>(list.size()), sizeof(MBN_DEVICE_SERVICE), {CopyService, ClearService});
        if (psa == nullptr) {
            return E_OUTOFMEMORY;
        }
        auto* records = static_cast<MBN_DEVICE_SERVICE*>(psa->pvData);
        for (size_t i = 0; i < list.size(); ++i) {
            records[i].deviceServiceID = AllocBstr(mbim::UuidText(list[i].id));
            // Bit 0 of dss_payload stands for write and bit 1 for read: 1 gives write only, 2 read
            // only, 3 both and 0 neither.
            records[i].dataWriteSupported = (list[i].dss_payload & 1) ? VARIANT_TRUE : VARIANT_FALSE;
            records[i].dataReadSupported = (list[i].dss_payload & 2) ? VARIANT_TRUE : VARIANT_FALSE;
        }
        *deviceServices = psa;
        return S_OK;
    }
    STDMETHODIMP GetDeviceService(BSTR deviceServiceID, IMbnDeviceService** mbnDeviceService) override {
        if (mbnDeviceService == nullptr) {
            return E_POINTER;
        }
        *mbnDeviceService = nullptr;
        if (deviceServiceID == nullptr) {
            return E_INVALIDARG;
        }
        // The length comes from the BSTR itself and not from a search for a terminator. Text that
        // does not parse is E_INVALIDARG; a well-formed ID that the device does not list is
        // kHrNotFound further down.
        auto id = mbim::ParseUuid(std::u16string_view(deviceServiceID, SysStringLen(deviceServiceID)));
        if (!id) {
            return E_INVALIDARG;
        }
        if (device_->Removed()) {
            return kHrDeviceNotAvailable;
        }
        const DeviceState state = device_->State();
        // Before the device has reported its services nothing counts as listed, so the caller gets
        // kHrNotFound here where EnumerateDeviceServices would answer E_PENDING.
        const bool listed =
            state.services && std::any_of(state.services->begin(), state.services->end(),
                                          [&](const mbim::ServiceElement& s) { return s.id == *id; });
        if (!listed) {
            return kHrNotFound;
        }
        *mbnDeviceService = new DeviceServiceObject(device_, *id);
        return S_OK;
    }
    STDMETHODIMP get_MaxCommandSize(ULONG* maxCommandSize) override {
        if (maxCommandSize == nullptr) {
            return E_POINTER;
        }
        *maxCommandSize = device_->Options().max_command_size;
        return S_OK;
    }
    STDMETHODIMP get_MaxDataSize(ULONG* maxDataSize) override {
        if (maxDataSize == nullptr) {
            return E_POINTER;
        }
        *maxDataSize = 0;  // no data sessions
        return S_OK;
    }

  private:
    const std::shared_ptr<Device> device_;
};

// ---- Managers ---------------------------------------------------------------------------------------

std::shared_ptr<Device> ArrivedDevice(const char16_t* id) {
    if (id == nullptr) {
        return nullptr;
    }
    auto device = FindDevice(id);
    // An attached device can be found before its arrival has been reported, or while it is being
    // removed. Both are treated as unknown, so clients do not get hold of a device ahead of its
    // arrival event.
    return device && device->Arrived() ? device : nullptr;
}

// The interface or connection object of the arrived device that `id` names; `object` picks it.
template <typename T, typename Pick>
HRESULT ObjectOfArrivedDevice(const char16_t* id, T** out, Pick object) {
    if (out == nullptr) {
        return E_POINTER;
    }
    *out = nullptr;
    auto device = ArrivedDevice(id);
    if (!device) {
        return kHrNotFound;
    }
    *out = object(*device);
    // The device may be removed between the lookup and the pick, in which case the accessor
    // returns null and the answer is the same as for an unknown ID. Otherwise the reference added
    // by the accessor passes to the caller.
    return *out == nullptr ? kHrNotFound : S_OK;
}

// Lists of every interface or connection are not offered.
HRESULT NoList(SAFEARRAY** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    return E_NOTIMPL;
}

class InterfaceManager final : public Manager<IMbnInterfaceManager> {
  public:
    // The IIDs listed here are the events a client can subscribe to on this manager. An event
    // fired under Kind::kInterface with another IID would have no connection point to go to.
    InterfaceManager()
        : Manager(Kind::kInterface, IID_IMbnInterfaceManager,
                  {IID_IMbnInterfaceManagerEvents, IID_IMbnInterfaceEvents, IID_IMbnRegistrationEvents}) {}
    STDMETHODIMP GetInterface(LPCWSTR interfaceID, IMbnInterface** mbnInterface) override {
        return ObjectOfArrivedDevice(interfaceID, mbnInterface,
                                     [](Device& device) { return device.InterfaceObject(); });
    }
    STDMETHODIMP GetInterfaces(SAFEARRAY** out) override { return NoList(out); }
};

class ConnectionManager final : public Manager<IMbnConnectionManager> {
  public:
    ConnectionManager() : Manager(Kind::kConnection, IID_IMbnConnectionManager, {IID_IMbnConnectionEvents}) {}
    STDMETHODIMP GetConnection(LPCWSTR connectionID, IMbnConnection** mbnConnection) override {
        return ObjectOfArrivedDevice(connectionID, mbnConnection,
                                     [](Device& device) { return device.ConnectionObject(); });
    }
    STDMETHODIMP GetConnections(SAFEARRAY** out) override { return NoList(out); }
};

class DeviceServicesManager final : public Manager<IMbnDeviceServicesManager> {
  public:
    DeviceServicesManager()
        : Manager(Kind::kDeviceServices, IID_IMbnDeviceServicesManager, {IID_IMbnDeviceServicesEvents}) {}
    STDMETHODIMP GetDeviceServicesContext(BSTR networkInterfaceID,
                                          IMbnDeviceServicesContext** context) override {
        if (context == nullptr) {
            return E_POINTER;
        }
        *context = nullptr;
        // The context outlives the device's removal if the client keeps it; its service calls then
        // answer kHrDeviceNotAvailable.
        auto device = ArrivedDevice(networkInterfaceID);
        if (!device) {
            return kHrNotFound;
        }
        *context = new ServicesContext(device);
        return S_OK;
    }
};

// The object starts with one reference, held by this function. On success QueryInterface makes it
// two and Release leaves the client's one. If the interface is not supported, Release takes the
// count from one to zero, which deletes the object and takes it off the list again.
template <typename T>
HRESULT Create(REFIID riid, void** ppv) {
    auto* object = new T;
    object->Publish();
    const HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
}

// Runs while the program's static objects are being initialised, so RegisterClass must not depend
// on a static object in another source file having been constructed. The variable exists just for
// this side effect.
[[maybe_unused]] const bool g_registered = [] {
    plat::com::RegisterClass(CLSID_MbnInterfaceManager, Create<InterfaceManager>);
    plat::com::RegisterClass(CLSID_MbnConnectionManager, Create<ConnectionManager>);
    plat::com::RegisterClass(CLSID_MbnDeviceServicesManager, Create<DeviceServicesManager>);
    return true;
}();

// One VT_UI1 array for a delivery, shared by its sinks and freed after them.
SAFEARRAY* DeliveryBytes(const std::vector<uint8_t>& data) {
    return plat::com::ByteVector(data.data(), data.size());
}

}  // namespace

IMbnInterface* NewInterfaceObject(const std::shared_ptr<Device>& device) {
    return new InterfaceObject(device);
}
IMbnConnection* NewConnectionObject(const std::shared_ptr<Device>& device) {
    return new ConnectionObject(device);
}

namespace {

// Two audiences hear of one change: the interface managers' sinks get the object, then the
// device-services managers' sinks get the interface ID as text. The string is shared by those
// sinks and freed by its holder when this function returns.
void DeliverInterfaceChange(const std::shared_ptr<Device>& device, IMbnInterface* object, bool arrival) {
    FireAll<IMbnInterfaceManagerEvents>(Kind::kInterface, IID_IMbnInterfaceManagerEvents,
                                        [&](IMbnInterfaceManagerEvents* sink) {
                                            if (arrival) {
                                                sink->OnInterfaceArrival(object);
                                            } else {
                                                sink->OnInterfaceRemoval(object);
                                            }
                                        });
    plat::com::BstrHolder id(AllocBstr(device->WideId()));
    const MBN_DEVICE_SERVICES_INTERFACE_STATE state = arrival ? MBN_DEVICE_SERVICES_CAPABLE_INTERFACE_ARRIVAL
                                                              : MBN_DEVICE_SERVICES_CAPABLE_INTERFACE_REMOVAL;
    FireAll<IMbnDeviceServicesEvents>(
        Kind::kDeviceServices, IID_IMbnDeviceServicesEvents,
        [&](IMbnDeviceServicesEvents* sink) { sink->OnInterfaceStateChange(id.get(), state); });
}

}  // namespace

void DeliverArrival(const std::shared_ptr<Device>& device, IMbnInterface* object) {
    DeliverInterfaceChange(device, object, true);
}

void DeliverRemoval(const std::shared_ptr<Device>& device, IMbnInterface* object) {
    DeliverInterfaceChange(device, object, false);
}

// Sinks receive the object and not the new value, which they read back through its getters. The
// Device therefore has to store a change before it posts the event, or a sink would read the old
// state.
void DeliverInterfaceEvent(IMbnInterface* object, InterfaceEvent event) {
    FireAll<IMbnInterfaceEvents>(Kind::kInterface, IID_IMbnInterfaceEvents, [&](IMbnInterfaceEvents* sink) {
        switch (event) {
            case InterfaceEvent::kCapabilityAvailable:
                sink->OnInterfaceCapabilityAvailable(object);
                break;
            case InterfaceEvent::kSubscriberInformation:
                sink->OnSubscriberInformationChange(object);
                break;
            case InterfaceEvent::kReadyState:
                sink->OnReadyStateChange(object);
                break;
            case InterfaceEvent::kEmergencyMode:
                sink->OnEmergencyModeChange(object);
                break;
            case InterfaceEvent::kHomeProvider:
                sink->OnHomeProviderAvailable(object);
                break;
            case InterfaceEvent::kPreferredProviders:
                sink->OnPreferredProvidersChange(object);
                break;
        }
    });
}

void DeliverRegistrationEvent(IMbnInterface* object, RegistrationEvent event) {
    IMbnRegistration* registration = nullptr;
    // Registration sinks expect the other face of the same object. The reference taken here is
    // held across the whole fan-out and dropped after the last sink.
    if (FAILED(object->QueryInterface(IID_IMbnRegistration, reinterpret_cast<void**>(&registration)))) {
        return;
    }
    FireAll<IMbnRegistrationEvents>(Kind::kInterface, IID_IMbnRegistrationEvents,
                                    [&](IMbnRegistrationEvents* sink) {
                                        switch (event) {
                                            case RegistrationEvent::kRegisterModeAvailable:
                                                sink->OnRegisterModeAvailable(registration);
                                                break;
                                            case RegistrationEvent::kRegisterState:
                                                sink->OnRegisterStateChange(registration);
                                                break;
                                            case RegistrationEvent::kPacketServiceState:
                                                sink->OnPacketServiceStateChange(registration);
                                                break;
                                        }
                                    });
    registration->Release();
}

// Carries no state: a sink calls GetConnectionState, which reads the current value. After two
// quick changes, the first event may already show the result of the second.
void DeliverConnectStateChange(IMbnConnection* object) {
    FireAll<IMbnConnectionEvents>(Kind::kConnection, IID_IMbnConnectionEvents,
                                  [&](IMbnConnectionEvents* sink) { sink->OnConnectStateChange(object); });
}

void DeliverDsCompletion(DsCompletion& c) {
    // Built once, ahead of the fan-out, and shared by the sinks; the holder frees it on return.
    // Supported commands travel as 32-bit numbers, the other kinds as bytes. The reference in
    // c.service is not released here and remains the caller's to drop.
    plat::com::ArrayHolder data(c.kind == DsCompletion::Kind::kSupportedCommands
                                    ? SafeArrayCreateVector(VT_UI4, 0, static_cast<ULONG>(c.cids.size()))
                                    : DeliveryBytes(c.data));
    // A failed allocation leaves the holder null, and an empty vector may have a null data(),
    // which memcpy must not be given. Three command IDs copy 12 bytes, as a VT_UI4 element and a
    // uint32_t are both 4 bytes wide.
    if (c.kind == DsCompletion::Kind::kSupportedCommands && data.get() != nullptr && !c.cids.empty()) {
        std::memcpy(data.get()->pvData, c.cids.data(), c.cids.size() * sizeof(uint32_t));
    }
    FireAll<IMbnDeviceServicesEvents>(
        Kind::kDeviceServices, IID_IMbnDeviceServicesEvents, [&](IMbnDeviceServicesEvents* sink) {
            // The kind alone picks the method. A failed request reaches the same method as a
            // successful one and differs in its status, so the sinks match an answer to its
            // request by the request ID.
            switch (c.kind) {
                case DsCompletion::Kind::kOpen:
                    sink->OnOpenCommandSessionComplete(c.service, c.status, c.request_id);
                    break;
                case DsCompletion::Kind::kClose:
                    sink->OnCloseCommandSessionComplete(c.service, c.status, c.request_id);
                    break;
                case DsCompletion::Kind::kSet:
                    sink->OnSetCommandComplete(c.service, c.response_id, data.get(), c.status, c.request_id);
                    break;
                case DsCompletion::Kind::kQuery:
                    sink->OnQueryCommandComplete(c.service, c.response_id, data.get(), c.status,
                                                 c.request_id);
                    break;
                case DsCompletion::Kind::kSupportedCommands:
                    sink->OnQuerySupportedCommandsComplete(c.service, data.get(), c.status, c.request_id);
                    break;
            }
        });
}

void DeliverDsEvent(const std::shared_ptr<Device>& device, const mbim::Uuid& service, ULONG event_id,
                    const std::vector<uint8_t>& data) {
    // Made for this one event, with no command session open: a sink that wants to send commands
    // through it has to open one first, and one that keeps it has to add a reference.
    IMbnDeviceService* object = new DeviceServiceObject(device, service);
    plat::com::ArrayHolder array(DeliveryBytes(data));
    // Not filtered by sessions: the device-services sinks hear the event whether or not a client
    // has opened a command session for that service.
    FireAll<IMbnDeviceServicesEvents>(
        Kind::kDeviceServices, IID_IMbnDeviceServicesEvents,
        [&](IMbnDeviceServicesEvents* sink) { sink->OnEventNotification(object, event_id, array.get()); });
    object->Release();
}

}  // namespace plat::mbn
