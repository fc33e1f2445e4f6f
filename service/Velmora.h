// CVelmora: the service object, one per process, with its flags, work queue, worker thread and stop
// event; the work-queue packet CDVN_PacketData and the queue CWorkQueue; the suspend/resume callback.
// The service main (ServiceMain.cpp) drives it; the worker runs every enabling step.
#pragma once

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#define MSG_CHECK_MODEM 0x10
#define MSG_INTERFACE_REMOVE 0x11
#define MSG_WAKEUP 0x12
#define MSG_RETRY 0x13

class CDVN_PacketData {
  public:
    CDVN_PacketData() = default;  // the stop packet: everything zero
    explicit CDVN_PacketData(char code);
    ~CDVN_PacketData() { delete[] m_data; }
    CDVN_PacketData(const CDVN_PacketData&) = delete;
    CDVN_PacketData& operator=(const CDVN_PacketData&) = delete;

    bool IsEmpty() const { return m_data == nullptr || m_read_pos == m_length; }
    unsigned char Code() const { return static_cast<unsigned char>(m_data[m_read_pos]); }

    char* m_data = nullptr;
    uint32_t m_capacity = 0;
    uint32_t m_read_pos = 0;
    uint32_t m_length = 0;
};

class CWorkQueue {
  public:
    bool Pop(std::shared_ptr<CDVN_PacketData>& packet);
    bool Push(std::shared_ptr<CDVN_PacketData> packet);
    void Start();
    void Stop();
    // Drops every queued packet of a running queue; a stopped queue stays stopped.
    void Drop();
    // True when nothing is queued and a worker waits for a packet.
    bool Idle();

  private:
    bool m_running = true;
    uint32_t m_count = 0;
    uint32_t m_waiters = 0;
    std::deque<std::shared_ptr<CDVN_PacketData>> m_queue;
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

class CVelmora {
  public:
    static CVelmora* GetInstance();
    ~CVelmora();

    void PushMsg(const char* code);
    // Starts the worker, posts the first message, cleans old logs, waits for the stop event.
    void svc_runnig();
    void _svc_task_thread();
    void _svc_task_stop();
    // The WWAN interface ID, "IfOperStatusDormant", or empty.
    std::string GetMbimInterfaceID();
    void SetInterfaceId(const std::string& id);
    std::string InterfaceId();
    static void regester_power(CVelmora* object);

    std::atomic<bool> m_power_resumed{false};
    std::atomic<bool> m_interface_arrived{false};
    std::atomic<bool> m_modem_reset{false};
    std::atomic<bool> m_svc_inited{false};
    std::atomic<bool> m_device_service_opened{false};
    char m_interface_id[MAX_PATH] = {};
    std::atomic<uint8_t> m_decode_thread_running{0};
    std::thread m_task_thread;
    HANDLE m_stop_event = nullptr;
    CWorkQueue m_work_queue;

  private:
    CVelmora();
    // The worker's message handling (worker thread only).
    void CheckAndEnable();
    void WakeUp();
    // Sleeps, posts MSG_RETRY; the caller then ends its message.
    void Retry(DWORD milliseconds);
    static void DumpRefCount();

    std::mutex m_interface_id_mutex;  // guards m_interface_id
    // Failed vendor-service queries over the worker's life (worker thread only).
    uint32_t m_extended_service_failures = 0;
};

// 0 with the interface's Mobile Broadband ready state in *readyState; -1 on failure.
int GetSimState(const std::string& interfaceId, int* readyState);

ULONG CALLBACK PowerChanged(PVOID context, ULONG type, PVOID setting);

extern std::shared_ptr<CVelmora> g_velmora_holder;
extern DEVICE_NOTIFY_SUBSCRIBE_PARAMETERS g_power_subscription;
extern std::atomic<HPOWERNOTIFY> g_power_notify_handle;
