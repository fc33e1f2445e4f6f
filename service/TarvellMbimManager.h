// CTarvellMbimManager: the service's road to the modem through the Mobile Broadband API. This holds
// the manager's lifecycle as the service host calls it (GetInstance, Init, UnInit, CloseDeviceServices)
// with their final names; the Mobile Broadband objects, event sinks and the vendor device service
// operations join it with the Mobile Broadband manager's own work.
#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <mutex>

class CTarvellMbimManager {
  public:
    static CTarvellMbimManager* GetInstance();

    // 0 initialised (also when it already was); -1 when a Mobile Broadband object cannot be created.
    int Init();
    void UnInit();
    // 0; -1 when not initialised.
    int CloseDeviceServices();

    // Init completed and UnInit has not run since; read directly by the worker.
    std::atomic<bool> m_init_flag{false};

  private:
    std::mutex m_mutex;
};

// Keeps the manager until process exit.
extern std::shared_ptr<CTarvellMbimManager> g_mbim_manager_holder;
