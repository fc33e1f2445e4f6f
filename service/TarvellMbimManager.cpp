// The Mobile Broadband manager's lifecycle. Called from the service main, the worker and the power
// callback; every public operation holds m_mutex for its whole run.
#include "TarvellMbimManager.h"

#include "LogHelper.h"

std::shared_ptr<CTarvellMbimManager> g_mbim_manager_holder;

namespace {

CTarvellMbimManager* volatile g_instance = nullptr;
LONG volatile g_create_lock = 0;

// The operating system registers the Mobile Broadband API's classes when its mobile-broadband service
// is installed; CoCreateInstance of MbnDeviceServicesManager fails with REGDB_E_CLASSNOTREG without it.
constexpr const WCHAR* kMbnDeviceServicesManagerClass =
    u"SOFTWARE\\Classes\\CLSID\\{2269DAA3-2A9F-4165-A501-CE00A6F7A75B}";
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);

}  // namespace

CTarvellMbimManager* CTarvellMbimManager::GetInstance() {
    CTarvellMbimManager* instance = __atomic_load_n(&g_instance, __ATOMIC_ACQUIRE);
    if (instance != nullptr) {
        return instance;
    }
    while (InterlockedExchange(&g_create_lock, 1) == 1) {
        SwitchToThread();
    }
    instance = __atomic_load_n(&g_instance, __ATOMIC_ACQUIRE);
    if (instance == nullptr) {
        instance = new CTarvellMbimManager();
        __atomic_store_n(&g_instance, instance, __ATOMIC_RELEASE);
        g_mbim_manager_holder.reset(instance);
    }
    __atomic_store_n(&g_create_lock, 0, __ATOMIC_RELEASE);
    return instance;
}

int CTarvellMbimManager::Init() {
    LogHelper& log = LogHelper::GetInstance();
    log.WriteEntry("CTarvellMbimManager::Init");
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_init_flag) {
        return 0;
    }
    // Creating the Mobile Broadband objects needs the system's Mobile Broadband API; until the objects
    // are made here, its class registration stands for them.
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kMbnDeviceServicesManagerClass, 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        log.WriteLog(LOG_TYPE_INFO, "CTarvellMbimManager::Init",
                     "CoCreateInstance MbnDeviceServicesManager failed. result = 0x%08x.",
                     static_cast<unsigned>(REGDB_E_CLASSNOTREG));
        return -1;
    }
    RegCloseKey(key);
    m_init_flag = true;
    log.WriteExit("CTarvellMbimManager::Init");
    return 0;
}

void CTarvellMbimManager::UnInit() {
    LogHelper& log = LogHelper::GetInstance();
    log.WriteEntry("CTarvellMbimManager::UnInit");
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_init_flag) {
        return;
    }
    m_init_flag = false;
    log.WriteExit("CTarvellMbimManager::UnInit");
}

int CTarvellMbimManager::CloseDeviceServices() {
    LogHelper& log = LogHelper::GetInstance();
    log.WriteEntry("CTarvellMbimManager::CloseDeviceServices");
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_init_flag) {
        return -1;
    }
    log.WriteExit("CTarvellMbimManager::CloseDeviceServices");
    return 0;
}
