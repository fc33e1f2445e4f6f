// The process frame of Velmora: the program entry point, the service main with its start-up and
// shut-down steps, the control handler, the self-restart and the crash filter.
//
// Threads: wWinMain and the control handler run on the main thread (the dispatcher's); the service
// main on the dispatcher's service thread; the crash filter on whichever thread crashed.
#include <windows.h>

#include <combaseapi.h>
#include <dbghelp.h>
#include <shellapi.h>

#include <cstdio>
#include <mutex>

#include "LogHelper.h"
#include "mbim_manager.h"
#include "Velmora.h"

namespace {

const WCHAR kServiceName[] = u"Velmora";

// The service status record and its checkpoint counter, written by the service main and the control
// handler on different threads: every report fills and sends the record under this lock.
std::mutex g_status_lock;
SERVICE_STATUS g_service_status;
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
DWORD g_checkpoint = 1;

std::timed_mutex g_restart_mutex;
bool g_restart_flag = false;

// Set when the service main has run to its end, so that wWinMain returns (and the process tears down
// its static objects) only after a restart that the service main makes.
HANDLE g_service_main_done = nullptr;

void ReportServiceStatus(DWORD state, DWORD controls, bool checkpointed, DWORD waitHint) {
    std::lock_guard<std::mutex> guard(g_status_lock);
    g_service_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    g_service_status.dwCurrentState = state;
    g_service_status.dwControlsAccepted = controls;
    g_service_status.dwWin32ExitCode = 0;
    g_service_status.dwServiceSpecificExitCode = 0;
    g_service_status.dwCheckPoint = checkpointed ? g_checkpoint++ : 0;
    g_service_status.dwWaitHint = waitHint;
    (void)SetServiceStatus(g_status_handle, &g_service_status);
}

constexpr DWORD kAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE;

// The restart under the restart mutex. From the crash filter the lock is only tried for a while: the
// crash may have come while this thread or another held it.
void RestartServiceLocked(bool fromCrash) {
    std::unique_lock<std::timed_mutex> lock(g_restart_mutex, std::defer_lock);
    if (fromCrash) {
        for (int i = 0; i < 200 && !lock.try_lock(); ++i) {
            Sleep(10);
        }
        if (!lock.owns_lock()) {
            return;
        }
    } else {
        lock.lock();
    }
    if (g_restart_flag) {
        return;
    }
    g_restart_flag = true;  // a failed attempt counts too

    LogHelper& log = LogHelper::GetInstance();
    static const char* kName = "RestartService";
    log.WriteLog(LOG_TYPE_INFO, kName, "RestartService Processing");
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        log.WriteLog(LOG_TYPE_INFO, kName, "OpenSCManager fail(%ld)", static_cast<long>(GetLastError()));
        return;
    }
    SC_HANDLE service =
        OpenServiceW(manager, kServiceName, SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP);
    if (service == nullptr) {
        log.WriteLog(LOG_TYPE_INFO, kName, "OpenService hsc error");
        CloseServiceHandle(manager);
        return;
    }
    BYTE buffer[1024];
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, buffer, sizeof(buffer), &needed)) {
        log.WriteLog(LOG_TYPE_INFO, kName, " QueryServiceStatusEx failed.");
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
        return;
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    SERVICE_STATUS_PROCESS status;
    memcpy(&status, buffer, sizeof(status));

    char parameters[256];
    if (static_cast<int32_t>(status.dwProcessId) > 0) {
        snprintf(parameters, sizeof(parameters),
                 "/C taskkill /pid %u /f & ping 127.0.0.1 -n 1 > nul & net start \"Velmora\"",
                 status.dwProcessId);
    } else {
        snprintf(parameters, sizeof(parameters), "/c net start \"Velmora\"");
    }
    WCHAR wideParameters[256];
    if (MultiByteToWideChar(CP_ACP, 0, parameters, -1, wideParameters, 256) == 0) {
        wideParameters[0] = 0;
    }
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    info.lpVerb = u"runas";
    info.lpFile = u"cmd.exe";
    info.lpParameters = wideParameters;
    info.lpDirectory = nullptr;
    info.nShow = SW_HIDE;
    if (ShellExecuteExW(&info)) {
        log.WriteLog(LOG_TYPE_INFO, kName, " RestartService success.");
    } else {
        log.WriteLog(LOG_TYPE_INFO, kName, " RestartService failed.Error = 0x%x", GetLastError());
    }
}

}  // namespace

void RestartService() {
    RestartServiceLocked(false);
}

DWORD WINAPI Modem_ServiceHandlerEx(DWORD control, DWORD, LPVOID, LPVOID) {
    LogHelper& log = LogHelper::GetInstance();
    switch (control) {
        case SERVICE_CONTROL_STOP:
            log.WriteLog(LOG_TYPE_INFO, "Modem_ServiceHandlerEx", "recv SERVICE_CONTROL_STOP.");
            ReportServiceStatus(SERVICE_STOP_PENDING, kAccepted, true, 0);
            (void)SetEvent(CVelmora::GetInstance()->m_stop_event);
            log.Shutdown();
            break;
        case SERVICE_CONTROL_PAUSE:
            ReportServiceStatus(SERVICE_PAUSE_PENDING, kAccepted, true, 0);
            break;
        case SERVICE_CONTROL_CONTINUE:
            ReportServiceStatus(SERVICE_CONTINUE_PENDING, kAccepted, true, 0);
            break;
        default:
            break;
    }
    return NO_ERROR;
}

VOID WINAPI Modem_ServiceMain(DWORD, LPWSTR*) {
    LogHelper& log = LogHelper::GetInstance();
    log.Init();
    log.WriteLog(LOG_TYPE_INFO, "Modem_ServiceMain", "Modem_ServiceMain Entry BUILD %s-%s", __DATE__,
                 __TIME__);
    SERVICE_STATUS_HANDLE handle =
        RegisterServiceCtrlHandlerExW(kServiceName, Modem_ServiceHandlerEx, nullptr);
    if (handle == nullptr) {
        log.Shutdown();
        SetEvent(g_service_main_done);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(g_status_lock);
        g_status_handle = handle;
    }
    ReportServiceStatus(SERVICE_START_PENDING, 0, true, 1000);

    CVelmora* velmora = CVelmora::GetInstance();
    bool inited = false;
    if (velmora->m_svc_inited) {
        OutputDebugStringW(u"svc_init End");
    } else {
        // CVelmora::svc_init
        log.WriteLog(LOG_TYPE_INFO, "CVelmora::svc_init", "svc_init Start");
        if (CTarvellMbimManager::GetInstance()->Init() != 0) {
            log.WriteLog(LOG_TYPE_INFO, "CVelmora::svc_init", "svc_init Failed");
            OutputDebugStringW(u"svc_init End");
        } else {
            velmora->m_interface_arrived = true;
            g_power_subscription.Callback = PowerChanged;
            g_power_subscription.Context = velmora;
            HPOWERNOTIFY power =
                RegisterSuspendResumeNotification(&g_power_subscription, DEVICE_NOTIFY_CALLBACK);
            g_power_notify_handle = power;
            if (power == nullptr) {
                log.WriteLog(LOG_TYPE_INFO, "CVelmora::svc_init",
                             "RegisterSuspendResumeNotification returned error");
            }
            log.WriteLog(LOG_TYPE_INFO, "CVelmora::svc_init", "svc_init success");
            velmora->m_svc_inited = true;
            ReportServiceStatus(SERVICE_RUNNING, kAccepted, false, 0);
            velmora->svc_runnig();
            inited = true;
        }
    }

    // CVelmora::svc_uninit
    log.WriteLog(LOG_TYPE_INFO, "CVelmora::svc_uninit", "svc_uninit entry");
    velmora->_svc_task_stop();
    log.WriteLog(LOG_TYPE_INFO, "CVelmora::svc_uninit", "_svc_task_stop end");
    CTarvellMbimManager::GetInstance()->UnInit();
    if (HPOWERNOTIFY power = g_power_notify_handle.exchange(nullptr)) {
        (void)UnregisterSuspendResumeNotification(power);
    }
    log.WriteLog(LOG_TYPE_INFO, "CVelmora::svc_uninit", "svc_uninit success");
    velmora->m_power_resumed = false;
    velmora->m_interface_arrived = false;
    velmora->m_modem_reset = false;
    velmora->m_svc_inited = false;
    velmora->m_device_service_opened = false;

    log.Shutdown();
    ReportServiceStatus(SERVICE_STOPPED, kAccepted, false, 0);
    OutputDebugStringW(u"ReportServiceStatus SERVICE_STOPPED.");
    if (!inited) {
        RestartService();
    }
    SetEvent(g_service_main_done);
}

LONG WINAPI CrashDumpFilter(EXCEPTION_POINTERS* exception) {
    WCHAR path[MAX_PATH] = {};
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    DWORD cut = length;
    while (cut > 0 && path[cut - 1] != u'\\') {
        --cut;
    }
    if (length > 0 && length < MAX_PATH && cut > 0) {
        path[cut] = 0;  // the executable's folder with its trailing backslash
        char name[64] = {};
        GUID guid;
        if (SUCCEEDED(CoCreateGuid(&guid))) {
            snprintf(name, sizeof(name), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X.dmp", guid.Data1,
                     guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                     guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
        }
        size_t nameLength = strlen(name);
        // A folder too long to take the file name gets no dump; the restart still follows.
        if (cut + nameLength < MAX_PATH) {
            for (size_t i = 0; i <= nameLength; ++i) {
                path[cut + i] = static_cast<WCHAR>(name[i]);
            }
            HANDLE file =
                CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            MINIDUMP_EXCEPTION_INFORMATION info = {GetCurrentThreadId(), exception, TRUE};
            (void)MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal, &info,
                                    nullptr, nullptr);
            (void)CloseHandle(file);
        }
        RestartServiceLocked(true);
    }
    FatalAppExitW(static_cast<UINT>(-1), u"Fatal Error");
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
    SetUnhandledExceptionFilter(CrashDumpFilter);
    g_service_main_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    WCHAR name[] = u"Velmora";
    SERVICE_TABLE_ENTRYW table[] = {{name, Modem_ServiceMain}, {nullptr, nullptr}};
    if (StartServiceCtrlDispatcherW(table)) {
        // The service main may still be restarting the service after its STOPPED report.
        {
            std::lock_guard<std::mutex> guard(g_status_lock);
            if (g_status_handle == nullptr) {
                SetEvent(g_service_main_done);  // it never ran
            }
        }
        (void)WaitForSingleObject(g_service_main_done, 30000);
        OutputDebugStringW(u"wWinMain End");
        return 0;
    }
    char text[256];
    snprintf(text, sizeof(text), "error: %d", static_cast<int>(GetLastError()));
    WCHAR wide[256];
    if (MultiByteToWideChar(CP_ACP, 0, text, -1, wide, 256) == 0) {
        wide[0] = 0;
    }
    OutputDebugStringW(wide);
    return -1;
}
