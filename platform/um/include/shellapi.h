// Shell execution. The only program the simulated system runs this way is its command interpreter
// "cmd.exe" (/c or /C and a command line); see plat_um/scm.h for the commands it knows.
#pragma once

#include "windows.h"

#define SEE_MASK_DEFAULT 0x00000000
#define SEE_MASK_NOCLOSEPROCESS 0x00000040
#define SEE_MASK_FLAG_NO_UI 0x00000400

typedef struct _SHELLEXECUTEINFOW {
    DWORD cbSize;
    ULONG fMask;
    HWND hwnd;
    LPCWSTR lpVerb;
    LPCWSTR lpFile;
    LPCWSTR lpParameters;
    LPCWSTR lpDirectory;
    int nShow;
    HINSTANCE hInstApp;
    void* lpIDList;
    LPCWSTR lpClass;
    HKEY hkeyClass;
    DWORD dwHotKey;
    union {
        HANDLE hIcon;
        HANDLE hMonitor;
    } DUMMYUNIONNAME;
    HANDLE hProcess;
} SHELLEXECUTEINFOW, *LPSHELLEXECUTEINFOW;
static_assert(sizeof(SHELLEXECUTEINFOW) == 112, "SHELLEXECUTEINFOW size");

// Verbs: null, "open" and "runas". False with ERROR_FILE_NOT_FOUND for any other program,
// ERROR_NO_ASSOCIATION for another verb, ERROR_BAD_COMMAND for a command line the interpreter does not
// run, and ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the simulated system cannot be reached.
BOOL ShellExecuteExW(SHELLEXECUTEINFOW* executeInfo);
