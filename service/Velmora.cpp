// The service object, its work queue and worker thread with the check-and-enable sequence, and the
// suspend/resume callback. The worker runs on its own thread; PowerChanged on the system's
// power-notification thread; PushMsg on any.
#include "Velmora.h"

#include <iphlpapi.h>
#include <mbnapi.h>

#include <cstring>
#include <vector>

#include "LogHelper.h"
#include "event_sinks.h"
#include "mbim_manager.h"
#include "platform_checks.h"

// Keeps a mobile-broadband modem enabled by feeding one-byte message codes to a single worker
// thread. The startup code, the power callback and the event handlers post codes through PushMsg;
// _svc_task_thread takes them one at a time and closes the device services, handles a wake-up or
// runs CheckAndEnable. Most steps that cannot finish yet post MSG_RETRY and end the pass instead
// of looping, so a stop or another message can get in between. A pass that succeeds clears the
// pending flags that the other threads set. The queue has to be started before the worker, and
// stopped before the worker is joined.
std::shared_ptr<CVelmora> g_velmora_holder;
DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS g_power_subscription;
// Null means that no registration is held. Atomic because regester_power and the power callback
// both read and write it.
std::atomic<HPOWERNOTIFY> g_power_notify_handle{nullptr};

namespace {

// Created by the service main's first call, before any other thread can call (no lock).
std::atomic<CVelmora*> g_velmora{nullptr};

constexpr const char* kTaskName = "CVelmora::_svc_task_thread";
constexpr const WCHAR kPlovisKey[] = u"SOFTWARE\\Tarvell Zororezu Inc\\Plovis";
// GetMbimInterfaceID returns this text in place of an ID, so a caller that needs a real interface
// must compare against it as well as test for empty.
constexpr const char kDormant[] = "IfOperStatusDormant";

LogHelper& Log() {
    return LogHelper::GetInstance();
}

}  // namespace

// Length 1 with read position 0 makes IsEmpty false. The default constructor leaves m_data null,
// so its packet is empty, and the worker takes an empty packet as the order to quit.
CDVN_PacketData::CDVN_PacketData(char code)
    : m_data(new char[1]{code}), m_capacity(1), m_read_pos(0), m_length(1) {}

// Returns false and discards the packet once the queue is stopped, so a late message cannot
// restart work during shut-down. m_count is changed together with m_queue under the mutex and has
// to stay equal to its size.
bool CWorkQueue::Push(std::shared_ptr<CDVN_PacketData> packet) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_running) {
        return false;
    }
    m_queue.push_back(std::move(packet));
    m_count++;
    // m_waiters changes only under m_mutex, so a zero here means that no Pop is blocked and the
    // signal can be skipped. A Pop that comes later sees m_count above zero and does not wait.
    if (m_waiters > 0) {
        m_cv.notify_one();
    }
    return true;
}

// Blocks until a packet arrives or the queue stops; false means stopped. Packets still queued at a
// stop are not delivered.
bool CWorkQueue::Pop(std::shared_ptr<CDVN_PacketData>& packet) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_running) {
        return false;
    }
    // The loop tests the count again after each wake, because a condition variable may wake
    // without a signal and another Pop may have taken the packet first. m_running is tested after
    // the wait, since Stop wakes waiters with the count at zero.
    while (m_count == 0) {
        m_waiters++;
        m_cv.wait(lock);
        m_waiters--;
        if (!m_running) {
            return false;
        }
    }
    packet = m_queue.front();
    m_queue.pop_front();
    m_count--;
    return true;
}

// Empties the queue as well as opening it, so anything posted before this call is lost. It
// therefore has to run before the first message that matters.
void CWorkQueue::Start() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_running = true;
    m_queue.clear();
    m_count = 0;
}

void CWorkQueue::Drop() {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_running) {
        m_queue.clear();
        m_count = 0;
    }
}

bool CWorkQueue::Idle() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_count == 0 && m_waiters > 0;
}

void CWorkQueue::Stop() {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_running) {
        return;
    }
    // Cleared under the mutex before the wake-up, so each woken Pop sees the stop and returns
    // false. A second Stop returns early and changes nothing.
    m_running = false;
    m_queue.clear();
    m_count = 0;
    m_cv.notify_all();
}

CVelmora::CVelmora() {
    // Auto-reset and initially unsignalled: one SetEvent releases one wait in svc_runnig, and the
    // event is then unsignalled again for a later run.
    m_stop_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

CVelmora::~CVelmora() {
    // Normally joined by _svc_task_stop; a worker still running at exit is stopped, not abandoned.
    if (m_task_thread.joinable()) {
        // The stop has to come before the join, since a worker blocked in Pop would otherwise
        // never return. Destroying a std::thread that is still joinable would terminate the
        // process.
        m_work_queue.Stop();
        m_task_thread.join();
    }
    if (m_stop_event != nullptr) {
        CloseHandle(m_stop_event);
    }
}

CVelmora* CVelmora::GetInstance() {
    CVelmora* velmora = g_velmora.load();
    if (velmora == nullptr) {
        velmora = new CVelmora();
        // The holder owns the object and deletes it at process exit; g_velmora is only a quick way
        // to reach it, so callers must not delete the pointer they get.
        g_velmora_holder.reset(velmora);
        g_velmora.store(velmora);
    }
    return velmora;
}

// Copies the single byte into a new packet, so callers may pass the address of a local variable. A
// null pointer is ignored, and a message for a stopped queue is dropped without notice.
void CVelmora::PushMsg(const char* code) {
    if (code == nullptr) {
        return;
    }
    (void)m_work_queue.Push(std::make_shared<CDVN_PacketData>(*code));
}

void CVelmora::SetInterfaceId(const std::string& id) {
    std::lock_guard<std::mutex> guard(m_interface_id_mutex);
    // At most MAX_PATH - 1 characters; a longer ID is cut rather than overrunning the field.
    size_t length = std::min(id.size(), sizeof(m_interface_id) - 1);
    // With MAX_PATH at 260, a 300-character ID is stored as its first 259 characters plus the
    // terminating zero. The copy runs under the mutex so that InterfaceId never returns a
    // half-written ID.
    memcpy(m_interface_id, id.data(), length);
    m_interface_id[length] = '\0';
}

std::string CVelmora::InterfaceId() {
    std::lock_guard<std::mutex> guard(m_interface_id_mutex);
    return m_interface_id;
}

// Walks the adapter list and answers for the first WWAN adapter it meets; later ones are not
// looked at. Empty stands for no such adapter, a failed call or an adapter without a name.
std::string CVelmora::GetMbimInterfaceID() {
    ULONG size = 0;
    (void)GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size);
    // The call with a null buffer is expected to fail and only fills in size. It asks for more
    // than the second call does (both address families, multicast included), which leaves that
    // call room to spare.
    if (size == 0) {
        return std::string();
    }
    // Kept 8-byte aligned for the records inside it.
    std::vector<ULONGLONG> buffer((size + sizeof(ULONGLONG) - 1) / sizeof(ULONGLONG));
    auto* adapters = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(buffer.data());
    // The adapter list can grow between the two calls. The buffer may then be too small, and the
    // error gives an empty ID that callers treat as not ready yet.
    if (GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_MULTICAST, nullptr, adapters, &size) != NO_ERROR) {
        return std::string();
    }
    for (PIP_ADAPTER_ADDRESSES adapter = adapters; adapter != nullptr; adapter = adapter->Next) {
        if (adapter->IfType != IF_TYPE_WWANPP) {
            continue;
        }
        Log().WriteLog(LOG_TYPE_INFO, "CVelmora::GetMbimInterfaceID", "mbim oper status = %d",
                       static_cast<int>(adapter->OperStatus));
        if (adapter->OperStatus == IfOperStatusDormant) {
            return kDormant;
        }
        return adapter->AdapterName != nullptr ? std::string(adapter->AdapterName) : std::string();
    }
    return std::string();
}

// Each failure is logged and falls through to the one exit, so the COM pointers obtained so far
// are released on every path. COM is not initialised here, so the calling thread has to be able to
// use it already.
int GetSimState(const std::string& interfaceId, int* readyState) {
    static const char* kName = "GetSimState";
    Log().WriteEntry(kName);
    IMbnInterfaceManager* manager = nullptr;
    IMbnInterface* mbnInterface = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_MbnInterfaceManager, nullptr, CLSCTX_ALL, IID_IMbnInterfaceManager,
                                  reinterpret_cast<void**>(&manager));
    bool read = false;
    if (FAILED(hr)) {
        Log().WriteLog(LOG_TYPE_INFO, kName, "CoCreateInstance MbnInterfaceManager failed. result = 0x%08x",
                       static_cast<unsigned>(hr));
    } else {
        int length = MultiByteToWideChar(CP_ACP, 0, interfaceId.c_str(), static_cast<int>(interfaceId.size()),
                                         nullptr, 0);
        // The allocation adds a terminating null after the requested characters. The conversion
        // below needs that, because with an explicit source length it writes no terminator itself.
        BSTR id = SysAllocStringLen(nullptr, length > 0 ? static_cast<UINT>(length) : 0);
        if (id != nullptr && length > 0) {
            (void)MultiByteToWideChar(CP_ACP, 0, interfaceId.c_str(), static_cast<int>(interfaceId.size()),
                                      id, length);
        }
        // If the string could not be allocated, E_OUTOFMEMORY takes the same failure path as a
        // refused interface. SysFreeString accepts null, so the free below needs no test.
        hr = id != nullptr ? manager->GetInterface(id, &mbnInterface) : E_OUTOFMEMORY;
        SysFreeString(id);
        if (FAILED(hr) || mbnInterface == nullptr) {
            Log().WriteLog(LOG_TYPE_INFO, kName, "GetInterface failed. result = 0x%08x",
                           static_cast<unsigned>(hr));
        } else {
            MBN_READY_STATE state = MBN_READY_STATE_OFF;
            hr = mbnInterface->GetReadyState(&state);
            if (FAILED(hr)) {
                Log().WriteLog(LOG_TYPE_INFO, kName, "GetReadyState failed. result = 0x%08x",
                               static_cast<unsigned>(hr));
            } else {
                if (readyState != nullptr) {
                    *readyState = state;
                }
                read = true;
            }
        }
    }
    if (mbnInterface != nullptr) {
        mbnInterface->Release();
    }
    if (manager != nullptr) {
        manager->Release();
    }
    Log().WriteExit(kName);
    return read ? 0 : -1;
}

// Blocks its caller until the stop event is signalled, so the service main spends its running time
// here. If a worker is already running, it logs that and returns at once without waiting.
void CVelmora::svc_runnig() {
    LogHelper& log = LogHelper::GetInstance();
    static const char* kName = "CVelmora::svc_runnig";
    uint8_t expected = 0;
    // Changing 0 to 1 in one atomic step lets just one of several callers start a worker. The
    // worker puts the 0 back as its last act.
    if (!m_decode_thread_running.compare_exchange_strong(expected, 1)) {  // CVelmora::_svc_task_start
        log.WriteLog(LOG_TYPE_INFO, kName, "task has already run.");
        log.WriteLog(LOG_TYPE_INFO, kName, "svc_task_start failed!");
        return;
    }
    // Has to come before the thread is created: a stopped queue would make the first Pop fail and
    // the worker quit, and a later Start would wipe messages already posted.
    m_work_queue.Start();
    // Assigning to a std::thread that is still joinable terminates the process, so an earlier
    // worker has to be joined by _svc_task_stop before this runs again.
    m_task_thread = std::thread([this] { _svc_task_thread(); });
    Sleep(100);
    std::string id = GetMbimInterfaceID();
    if (!id.empty()) {
        SetInterfaceId(id);
        // A set flag means that the resume callback has run, and an automatic resume posts its own
        // MSG_WAKEUP. The first check is posted here only when no resume is pending.
        if (m_power_resumed) {
            log.WriteLog(LOG_TYPE_INFO, kName, "Power is On");
        } else {
            log.WriteLog(LOG_TYPE_INFO, kName, "Power is off.");
            char code = MSG_CHECK_MODEM;
            PushMsg(&code);
        }
        log.WriteLog(LOG_TYPE_INFO, kName, "svc_runnig");
    } else {
        char code = MSG_RETRY;
        PushMsg(&code);
        log.WriteLog(LOG_TYPE_INFO, kName, "svc_runnig get interface id failed");
    }
    log.CleanOldLogs();
    (void)WaitForSingleObject(m_stop_event, INFINITE);
}

// The sleep holds up the worker itself, so no other message is handled meanwhile. Messages that
// arrive during it are queued ahead of the retry, and after a stop the push does nothing.
void CVelmora::Retry(DWORD milliseconds) {
    Sleep(milliseconds);
    char code = MSG_RETRY;
    PushMsg(&code);
}

void CVelmora::DumpRefCount() {
    Log().WriteLog(LOG_TYPE_INFO, "DumpRefCount", "open session = %d, close session = %d, query command = %d",
                   static_cast<int>(CDeviceServicesSink::s_open_session_count.load()),
                   static_cast<int>(CDeviceServicesSink::s_close_session_count.load()),
                   static_cast<int>(CDeviceServicesSink::s_query_command_count.load()));
}

// One full pass, from platform check to radio mode. Each step relies on the one before, and a
// failing step ends the pass; steps that post MSG_RETRY are tried again from the top, while the
// others wait for the next message from elsewhere.
void CVelmora::CheckAndEnable() {
    LogHelper& log = Log();
    CTarvellMbimManager* manager = CTarvellMbimManager::GetInstance();

    if (m_modem_reset) {
        log.WriteLog(LOG_TYPE_ERROR, kTaskName, "modem is reset.wait 15s.");
        // Gives the modem 14 seconds before anything talks to it. The opened flag is then cleared
        // because the session from before the reset is no longer counted on, so OpenDeviceServices
        // runs again below.
        Sleep(14000);
        m_device_service_opened = false;
        m_modem_reset = false;
    }

    if (VerifyPlatform()) {
        log.WriteLog(LOG_TYPE_INFO, kTaskName, "Valid Modem in this platform.");
    } else {
        log.WriteLog(LOG_TYPE_INFO, kTaskName, "Invalid Modem in this platform.");
        unsigned char verify = ReadDWORDRegValue(kPlovisKey, u"SupportVerifyPlatform");
        log.WriteLog(LOG_TYPE_INFO, kTaskName, "Read Verify Platform = %d", verify);
        // Only the value 1 makes a failed platform check end the pass; with any other value the
        // pass carries on. No retry is posted here.
        if (verify == 1) {
            return;  // the check is enforced: the message is dropped
        }
    }

    std::string id = GetMbimInterfaceID();
    if (id.empty()) {
        log.WriteLog(LOG_TYPE_INFO, kTaskName, "get mbim interface id failed\n");
        Retry(500);
        return;
    }
    if (id == kDormant) {
        log.WriteLog(LOG_TYPE_INFO, kTaskName, "wwan state = IfOperStatusDormant.");
        Retry(500);
        return;
    }
    SetInterfaceId(id);
    log.WriteLog(LOG_TYPE_INFO, kTaskName, "wwan interface id = %s.", id.c_str());

    // UnInit clears this flag, so a pass that gave up with UnInit makes its retry come through
    // Init again.
    if (!manager->m_init_flag) {
        if (manager->Init() != 0) {
            log.WriteLog(LOG_TYPE_INFO, kTaskName, "thread init mbim context failed!");
            Retry(200);
            return;
        }
        log.WriteLog(LOG_TYPE_INFO, kTaskName, "ReInit Mbim Success!");
        Sleep(200);
    }

    if (!manager->QuerySupportExtendedMBIM(id)) {
        log.WriteLog(LOG_TYPE_INFO, kTaskName, "Not support extended device service.");
        // Counted over the worker's life: every eleventh failure starts the manager over.
        if (++m_extended_service_failures > 10) {
            manager->UnInit();
            m_extended_service_failures = 0;
        }
        Retry(500);
        return;
    }

    // The flag outlives the pass, so a retry caused by a later step does not open the session a
    // second time.
    if (!m_device_service_opened) {
        int opened = manager->OpenDeviceServices(id);
        if (opened == 0) {
            log.WriteLog(LOG_TYPE_INFO, kTaskName, "OpenDeviceServices successed!");
            // Set only for result 0. After -2 the pass goes on with the flag still false, so the
            // next pass tries to open again.
            m_device_service_opened = true;
        } else if (opened == -2) {
            log.WriteLog(LOG_TYPE_INFO, kTaskName, "OpenCommand successed! But get no response.");
        } else {
            manager->UnInit();
            log.WriteLog(LOG_TYPE_INFO, kTaskName, "OpenDeviceServices failed. Wait For Retry!");
            Retry(500);
            return;
        }
    }

    // Ends the pass without a retry, so the next attempt waits for a message from an event, a
    // resume or a reset.
    if (!GetIsFccMode()) {
        log.WriteLog(LOG_TYPE_INFO, kTaskName, "GetIsFccMode failed.");
        DumpRefCount();
        return;
    }
    log.WriteLog(LOG_TYPE_INFO, kTaskName, "GetIsFccMode Success!");

    int32_t mode = -1;
    if (manager->GetMbimCfun(&mode) != 0) {
        log.WriteLog(LOG_TYPE_ERROR, kTaskName, "GetMbimCfun failed, ReInit Mbim. Wait for retry!!!");
        (void)manager->CloseDeviceServices();
        // The close has to come first, because CloseDeviceServices does nothing but return -1 once
        // UnInit has cleared the init flag.
        manager->UnInit();
        Retry(200);
        return;
    }
    log.WriteLog(LOG_TYPE_INFO, kTaskName, "GetMbimCfun Mode : % d", mode);

    // Mode 1 is the wanted state and is left alone. Any other value, such as 4, leads to
    // SetMbimCfun, and a failure there posts MSG_RETRY at once, without the delay that Retry adds.
    if (mode != 1) {
        if (manager->SetMbimCfun() != 0) {
            char code = MSG_RETRY;
            PushMsg(&code);
            log.WriteLog(LOG_TYPE_ERROR, kTaskName, "SetMbimCfun failed, Wait for retry!!!");
            return;
        }
        log.WriteLog(LOG_TYPE_INFO, kTaskName, "SET MBIM FUN SUCCESS!");
    } else {
        log.WriteLog(LOG_TYPE_INFO, kTaskName, "MBIM FUN 1!");
    }
    // With all three flags clear, EnablePending in the event routing turns false, and interface
    // and registration changes stop posting checks until the next arrival, resume or reset.
    m_interface_arrived = false;
    m_modem_reset = false;
    m_power_resumed = false;
    // What other threads posted during this pass is done with. A queue that shut-down stopped meanwhile
    // stays stopped (starting it again here would leave the stop waiting for a worker that never ends).
    m_work_queue.Drop();
    DumpRefCount();
}

// Waits for the modem to come back after a resume, then hands over to CheckAndEnable through
// MSG_RETRY. The message is posted whatever the lookups gave, so a failure here delays the
// enabling but does not cancel it.
void CVelmora::WakeUp() {
    LogHelper& log = Log();
    log.WriteLog(LOG_TYPE_INFO, kTaskName, "wakeup from hibernate or fast startup");
    Sleep(500);
    std::string id = GetMbimInterfaceID();
    if (id.empty()) {
        log.WriteLog(LOG_TYPE_ERROR, kTaskName, "GetMbimInterfaceID Failed.");
    } else {
        log.WriteLog(LOG_TYPE_ERROR, kTaskName, "MbimInterfaceID : %s", id.c_str());
        int state = 0;
        if (GetSimState(id, &state) != 0) {
            log.WriteLog(LOG_TYPE_ERROR, kTaskName, "GetSimState Failed");
        } else {
            log.WriteLog(LOG_TYPE_INFO, kTaskName, "ReadyState = %s", ReadyStateName(state));
            // A radio that is off or a SIM not yet seen may just be slow to start after the
            // resume. The extra wait brings the total to 9.5 seconds, 500 ms plus 9000 ms.
            if (state == MBN_READY_STATE_OFF || state == MBN_READY_STATE_SIM_NOT_INSERTED) {
                log.WriteLog(LOG_TYPE_INFO, kTaskName, "Sleep 9s?");
                Sleep(9000);
            }
        }
    }
    char code = MSG_RETRY;
    PushMsg(&code);
}

void CVelmora::_svc_task_thread() {
    LogHelper& log = Log();
    log.WriteLog(LOG_TYPE_INFO, kTaskName, "start task thread.");
    log.WriteLog(LOG_TYPE_INFO, kTaskName, "Wait for data from work queue...");
    for (;;) {
        std::shared_ptr<CDVN_PacketData> packet;
        if (!m_work_queue.Pop(packet)) {
            log.WriteLog(LOG_TYPE_INFO, kTaskName, "fail to get msg from task thread. ");
            break;
        }
        // Code reads m_data without a check, so an empty packet has to be caught before it. Such a
        // packet ends the thread.
        if (!packet || packet->IsEmpty()) {
            log.WriteLog(LOG_TYPE_INFO, kTaskName, "get null data from task thread");
            break;
        }
        unsigned char code = packet->Code();
        log.WriteLog(LOG_TYPE_INFO, kTaskName, "Start handle data 0x%x", code);
        if (code == MSG_INTERFACE_REMOVE) {
            log.WriteLog(LOG_TYPE_INFO, kTaskName, "get interface remove msg.");
            (void)CTarvellMbimManager::GetInstance()->CloseDeviceServices();
        } else if (code == MSG_WAKEUP) {
            WakeUp();
        } else {
            CheckAndEnable();  // MSG_CHECK_MODEM, MSG_RETRY and any other code
        }
        log.WriteLog(LOG_TYPE_INFO, kTaskName, "Wait for data from work queue...");
    }
    log.WriteLog(LOG_TYPE_INFO, kTaskName, "m_decode_thread_running quit\n\n\n");
    // Has to stay the last step, because _svc_task_stop takes 0 to mean that the message loop is
    // over and goes on to join the thread.
    m_decode_thread_running.exchange(0);
}

// Must not be called from the worker, which would then wait for its own flag to drop. The wait
// lasts until the current message is done, including its sleeps, which after a modem reset can be
// 14 seconds or more.
void CVelmora::_svc_task_stop() {
    (void)m_work_queue.Push(std::make_shared<CDVN_PacketData>());
    // Clears the queue and wakes the worker, so the loop ends whether it takes the empty packet
    // pushed above or finds the queue stopped.
    m_work_queue.Stop();
    while (m_decode_thread_running.load() != 0) {
        Sleep(20);
    }
    LogHelper::GetInstance().WriteLog(LOG_TYPE_INFO, "CVelmora::_svc_task_stop",
                                      "m_decode_thread_running stop success");
    if (m_task_thread.joinable()) {
        m_work_queue.Stop();
        m_task_thread.join();
        m_task_thread = std::thread();
    }
}

void CVelmora::regester_power(CVelmora* object) {
    LogHelper& log = LogHelper::GetInstance();
    static const char* kName = "CVelmora::regester_power";
    g_power_subscription.Callback = PowerChanged;
    g_power_subscription.Context = object;
    // A held registration is kept, so repeated calls do not register twice. A failed attempt
    // stores null, which lets a later call try again.
    if (g_power_notify_handle.load() != nullptr) {
        return;
    }
    HPOWERNOTIFY handle = RegisterSuspendResumeNotification(&g_power_subscription, DEVICE_NOTIFY_CALLBACK);
    g_power_notify_handle = handle;
    log.WriteLog(LOG_TYPE_INFO, kName,
                 handle ? "RegisterSuspendResumeNotification returned success"
                        : "RegisterSuspendResumeNotification returned error");
}

// Takes the service object from GetInstance and ignores the context it is handed. The enabling
// steps, with their long sleeps, are left to the worker; only the close on suspend is done here.
ULONG CALLBACK PowerChanged(PVOID, ULONG type, PVOID) {
    LogHelper& log = LogHelper::GetInstance();
    char text[256];
    snprintf(text, sizeof(text), "PowerChanged: Event Type : %d", static_cast<int>(type));
    log.WriteLog(LOG_TYPE_INFO, "PowerChanged", "%s", text);
    CVelmora* velmora = CVelmora::GetInstance();
    if (type == PBT_APMSUSPEND) {
        HPOWERNOTIFY handle = g_power_notify_handle.load();
        if (handle != nullptr) {
            if (UnregisterSuspendResumeNotification(handle)) {
                log.WriteLog(LOG_TYPE_INFO, "CVelmora::unregester_power",
                             "UnregisterSuspendResumeNotification returned success");
                // Cleared only after a successful unregister, so that regester_power can register
                // anew. After a failure the handle stays, and regester_power keeps the old
                // registration.
                g_power_notify_handle = nullptr;
            } else {
                log.WriteLog(LOG_TYPE_INFO, "CVelmora::unregester_power",
                             "UnregisterSuspendResumeNotification returned failed getlasterror : %ld",
                             static_cast<long>(GetLastError()));
            }
        }
        (void)CTarvellMbimManager::GetInstance()->CloseDeviceServices();
    } else if (type == PBT_APMRESUMESUSPEND || type == PBT_APMRESUMEAUTOMATIC) {
        log.WriteLog(LOG_TYPE_INFO, "PowerChanged",
                     type == PBT_APMRESUMESUSPEND ? "PBT_APMRESUMESUSPEND" : "PBT_APMRESUMEAUTOMATIC");
        // One resume can bring both event types. The flag is still false only for the first since
        // the last completed enable, so the second does not register again.
        if (!velmora->m_power_resumed) {
            CVelmora::regester_power(velmora);
        }
        velmora->m_power_resumed = true;
        // Windows sends the automatic event on every resume and the other one only in addition,
        // when a user is present. Posting for this type alone gives one wake-up message per
        // resume.
        if (type == PBT_APMRESUMEAUTOMATIC) {
            char code = MSG_WAKEUP;
            velmora->PushMsg(&code);
        }
    }
    return 1;
}
