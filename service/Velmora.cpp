// The service object, its work queue and worker thread, and the suspend/resume callback. The worker
// runs on its own thread; PowerChanged on the system's power-notification thread; PushMsg on any.
#include "Velmora.h"

#include <cstring>

#include "LogHelper.h"
#include "TarvellMbimManager.h"

std::shared_ptr<CVelmora> g_velmora_holder;
DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS g_power_subscription;
std::atomic<HPOWERNOTIFY> g_power_notify_handle{nullptr};

namespace {
CVelmora* g_velmora = nullptr;
}

CDVN_PacketData::CDVN_PacketData(char code)
    : m_data(new char[1]{code}), m_capacity(1), m_read_pos(0), m_length(1) {}

bool CWorkQueue::Push(std::shared_ptr<CDVN_PacketData> packet) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_running) {
        return false;
    }
    m_queue.push_back(std::move(packet));
    m_count++;
    if (m_waiters > 0) {
        m_cv.notify_one();
    }
    return true;
}

bool CWorkQueue::Pop(std::shared_ptr<CDVN_PacketData>& packet) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_running) {
        return false;
    }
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

void CWorkQueue::Start() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_running = true;
    m_queue.clear();
    m_count = 0;
}

void CWorkQueue::Stop() {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_running) {
        return;
    }
    m_running = false;
    m_queue.clear();
    m_count = 0;
    m_cv.notify_all();
}

CVelmora::CVelmora() {
    m_stop_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

CVelmora::~CVelmora() {
    if (m_stop_event != nullptr) {
        CloseHandle(m_stop_event);
    }
}

CVelmora* CVelmora::GetInstance() {
    // The service main makes the first call before any other thread can.
    if (g_velmora == nullptr) {
        g_velmora = new CVelmora();
        g_velmora_holder.reset(g_velmora);
    }
    return g_velmora;
}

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
    memcpy(m_interface_id, id.data(), length);
    m_interface_id[length] = '\0';
}

std::string CVelmora::InterfaceId() {
    std::lock_guard<std::mutex> guard(m_interface_id_mutex);
    return m_interface_id;
}

std::string CVelmora::GetMbimInterfaceID() {
    // The WWAN adapter comes from the IP Helper adapter list, which this build does not read yet: no
    // interface is found.
    return std::string();
}

void CVelmora::svc_runnig() {
    LogHelper& log = LogHelper::GetInstance();
    static const char* kName = "CVelmora::svc_runnig";
    uint8_t expected = 0;
    if (!m_decode_thread_running.compare_exchange_strong(expected, 1)) {  // CVelmora::_svc_task_start
        log.WriteLog(LOG_TYPE_INFO, kName, "task has already run.");
        log.WriteLog(LOG_TYPE_INFO, kName, "svc_task_start failed!");
        return;
    }
    m_work_queue.Start();
    m_task_thread = std::thread([this] { _svc_task_thread(); });
    Sleep(100);
    std::string id = GetMbimInterfaceID();
    if (!id.empty()) {
        SetInterfaceId(id);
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

void CVelmora::_svc_task_thread() {
    LogHelper& log = LogHelper::GetInstance();
    static const char* kName = "CVelmora::_svc_task_thread";
    log.WriteLog(LOG_TYPE_INFO, kName, "start task thread.");
    log.WriteLog(LOG_TYPE_INFO, kName, "Wait for data from work queue...");
    for (;;) {
        std::shared_ptr<CDVN_PacketData> packet;
        if (!m_work_queue.Pop(packet)) {
            log.WriteLog(LOG_TYPE_INFO, kName, "fail to get msg from task thread. ");
            break;
        }
        if (!packet || packet->IsEmpty()) {
            log.WriteLog(LOG_TYPE_INFO, kName, "get null data from task thread");
            break;
        }
        unsigned char code = packet->Code();
        log.WriteLog(LOG_TYPE_INFO, kName, "Start handle data 0x%x", code);
        if (code == MSG_INTERFACE_REMOVE) {
            log.WriteLog(LOG_TYPE_INFO, kName, "get interface remove msg.");
            (void)CTarvellMbimManager::GetInstance()->CloseDeviceServices();
        }
        // The wake path and the check-and-enable sequence run here with the worker's own work.
        log.WriteLog(LOG_TYPE_INFO, kName, "Wait for data from work queue...");
    }
    log.WriteLog(LOG_TYPE_INFO, kName, "m_decode_thread_running quit\n\n\n");
    m_decode_thread_running.exchange(0);
}

void CVelmora::_svc_task_stop() {
    (void)m_work_queue.Push(std::make_shared<CDVN_PacketData>());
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
    if (g_power_notify_handle.load() != nullptr) {
        return;
    }
    HPOWERNOTIFY handle = RegisterSuspendResumeNotification(&g_power_subscription, DEVICE_NOTIFY_CALLBACK);
    g_power_notify_handle = handle;
    log.WriteLog(LOG_TYPE_INFO, kName,
                 handle ? "RegisterSuspendResumeNotification returned success"
                        : "RegisterSuspendResumeNotification returned error");
}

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
        if (!velmora->m_power_resumed) {
            CVelmora::regester_power(velmora);
        }
        velmora->m_power_resumed = true;
        if (type == PBT_APMRESUMEAUTOMATIC) {
            char code = MSG_WAKEUP;
            velmora->PushMsg(&code);
        }
    }
    return 1;
}
