// COM base: GUIDs and their comparison, HRESULTs, the method-declaration macros, IUnknown, apartments
// (CoInitializeEx/CoUninitialize, counted per thread) and CoCreateInstance over the runtime's class
// table. x64 Windows layouts; WCHAR is char16_t. The runtime's own controls (class table,
// injected failures, the multithreaded apartment's worker) are in plat/com.h.
#pragma once

#include <combaseapi.h>
#include <windows.h>

#include <type_traits>

// ---- GUIDs ------------------------------------------------------------------------------------------

// GUID and CoCreateGuid come from the base (combaseapi.h).

typedef GUID IID;
typedef GUID CLSID;
typedef IID* LPIID;
typedef CLSID* LPCLSID;
#ifndef _REFIID_DEFINED
#define _REFIID_DEFINED
typedef const IID& REFIID;
#endif
#ifndef _REFCLSID_DEFINED
#define _REFCLSID_DEFINED
typedef const CLSID& REFCLSID;
#endif

// IsEqualGUID and the GUID operators come from guiddef.h.
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)

// __uuidof(T) for the interfaces and classes these headers declare: each declares its GUID with
// PLAT_DECLARE_UUID, and __uuidof takes a type or an expression (a pointer to an interface).
template <typename T>
struct plat_uuid_of;
#define PLAT_DECLARE_UUID(type, guid_constant)              \
    template <>                                             \
    struct plat_uuid_of<type> {                             \
        static constexpr const GUID& value = guid_constant; \
    }
#ifndef __uuidof
#define __uuidof(x) \
    (plat_uuid_of<std::remove_cv_t<std::remove_pointer_t<std::remove_reference_t<__typeof__(x)>>>>::value)
#endif

// ---- HRESULTs ---------------------------------------------------------------------------------------

#ifndef _HRESULT_DEFINED
#define _HRESULT_DEFINED
typedef LONG HRESULT;
#endif

#ifndef SUCCEEDED
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#endif
#ifndef FAILED
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#endif
#ifndef FACILITY_WIN32
#define FACILITY_WIN32 7
#endif
#ifndef HRESULT_FROM_WIN32
#define HRESULT_FROM_WIN32(x) \
    ((HRESULT)(x) <= 0 ? (HRESULT)(x) : (HRESULT)((((unsigned)(x)) & 0x0000FFFFu) | (7u << 16) | 0x80000000u))
#endif
#ifndef HRESULT_CODE
#define HRESULT_CODE(hr) ((hr)&0xFFFF)
#endif

#define PLAT_HR(x) ((HRESULT)(unsigned)(x))
#ifndef S_OK
#define S_OK PLAT_HR(0x00000000u)
#endif
#ifndef S_FALSE
#define S_FALSE PLAT_HR(0x00000001u)
#endif
#ifndef E_NOTIMPL
#define E_NOTIMPL PLAT_HR(0x80004001u)
#endif
#ifndef E_NOINTERFACE
#define E_NOINTERFACE PLAT_HR(0x80004002u)
#endif
#ifndef E_POINTER
#define E_POINTER PLAT_HR(0x80004003u)
#endif
#ifndef E_ABORT
#define E_ABORT PLAT_HR(0x80004004u)
#endif
#ifndef E_FAIL
#define E_FAIL PLAT_HR(0x80004005u)
#endif
#ifndef E_PENDING
#define E_PENDING PLAT_HR(0x8000000Au)
#endif
#ifndef E_UNEXPECTED
#define E_UNEXPECTED PLAT_HR(0x8000FFFFu)
#endif
#ifndef E_ACCESSDENIED
#define E_ACCESSDENIED PLAT_HR(0x80070005u)
#endif
#ifndef E_HANDLE
#define E_HANDLE PLAT_HR(0x80070006u)
#endif
#ifndef E_OUTOFMEMORY
#define E_OUTOFMEMORY PLAT_HR(0x8007000Eu)
#endif
#ifndef E_INVALIDARG
#define E_INVALIDARG PLAT_HR(0x80070057u)
#endif
#ifndef CLASS_E_NOAGGREGATION
#define CLASS_E_NOAGGREGATION PLAT_HR(0x80040110u)
#endif
#ifndef CLASS_E_CLASSNOTAVAILABLE
#define CLASS_E_CLASSNOTAVAILABLE PLAT_HR(0x80040111u)
#endif
#ifndef REGDB_E_CLASSNOTREG
#define REGDB_E_CLASSNOTREG PLAT_HR(0x80040154u)
#endif
#ifndef CO_E_NOTINITIALIZED
#define CO_E_NOTINITIALIZED PLAT_HR(0x800401F0u)
#endif
#ifndef RPC_E_CHANGED_MODE
#define RPC_E_CHANGED_MODE PLAT_HR(0x80010106u)
#endif

// ---- Method declarations ----------------------------------------------------------------------------

#ifndef STDMETHODCALLTYPE
#define STDMETHODCALLTYPE
#endif
#ifndef STDAPICALLTYPE
#define STDAPICALLTYPE
#endif
#ifndef STDMETHOD
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define PURE = 0
#endif
#ifndef DECLSPEC_UUID
#define DECLSPEC_UUID(x)
#endif
#ifndef DECLSPEC_NOVTABLE
#define DECLSPEC_NOVTABLE
#endif
#ifndef MIDL_INTERFACE
#define MIDL_INTERFACE(x) struct
#endif

typedef WCHAR OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;

// ---- IUnknown ---------------------------------------------------------------------------------------

inline constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct IUnknown {
    STDMETHOD(QueryInterface)(REFIID riid, void** ppvObject) PURE;
    STDMETHOD_(ULONG, AddRef)() PURE;
    STDMETHOD_(ULONG, Release)() PURE;
};
typedef IUnknown* LPUNKNOWN;
PLAT_DECLARE_UUID(IUnknown, IID_IUnknown);

// ---- Apartments and activation ----------------------------------------------------------------------

typedef enum tagCLSCTX {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_REMOTE_SERVER = 0x10,
} CLSCTX;
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_ALL (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

typedef enum tagCOINIT {
    COINIT_MULTITHREADED = 0x0,
    COINIT_APARTMENTTHREADED = 0x2,
    COINIT_DISABLE_OLE1DDE = 0x4,
    COINIT_SPEED_OVER_MEMORY = 0x8,
} COINIT;

extern "C" {
// Enters the calling thread into an apartment: S_OK the first time, S_FALSE for each further call of
// the same model (each must be balanced by CoUninitialize), RPC_E_CHANGED_MODE (not counted) for the
// other model. pvReserved must be null.
HRESULT STDAPICALLTYPE CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
// Balances one successful CoInitializeEx of the calling thread; without one it does nothing.
void STDAPICALLTYPE CoUninitialize(void);
// Creates an object of a class of the runtime's class table. The calling thread must be in an
// apartment, or the process's multithreaded apartment must exist (an uninitialised thread then
// belongs to it implicitly); otherwise CO_E_NOTINITIALIZED. REGDB_E_CLASSNOTREG for an unknown class.
HRESULT STDAPICALLTYPE CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                                        LPVOID* ppv);
}
