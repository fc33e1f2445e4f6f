// Connection points: the outgoing-interface plumbing through which COM objects call their clients'
// event sinks. A sink is registered with IConnectionPoint::Advise, which returns a non-zero cookie,
// and withdrawn with Unadvise of that cookie.
#pragma once

#include <objbase.h>

#ifndef CONNECT_E_NOCONNECTION
#define CONNECT_E_NOCONNECTION PLAT_HR(0x80040200u)
#endif
#ifndef CONNECT_E_ADVISELIMIT
#define CONNECT_E_ADVISELIMIT PLAT_HR(0x80040201u)
#endif
#ifndef CONNECT_E_CANNOTCONNECT
#define CONNECT_E_CANNOTCONNECT PLAT_HR(0x80040202u)
#endif

inline constexpr IID IID_IConnectionPointContainer = {
    0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IConnectionPoint = {
    0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

struct IConnectionPoint;
struct IConnectionPointContainer;
// The enumerators are named by the interfaces' methods; this runtime offers none (E_NOTIMPL).
struct IEnumConnections;
struct IEnumConnectionPoints;

typedef struct tagCONNECTDATA {
    IUnknown* pUnk;
    DWORD dwCookie;
} CONNECTDATA;
static_assert(sizeof(CONNECTDATA) == 16, "CONNECTDATA is 16 bytes on x64");

struct IConnectionPoint : public IUnknown {
    STDMETHOD(GetConnectionInterface)(IID* pIID) PURE;
    STDMETHOD(GetConnectionPointContainer)(IConnectionPointContainer** ppCPC) PURE;
    // Queries the sink for the point's event interface (CONNECT_E_CANNOTCONNECT when it has none)
    // and keeps that reference until Unadvise.
    STDMETHOD(Advise)(IUnknown* pUnkSink, DWORD* pdwCookie) PURE;
    // CONNECT_E_NOCONNECTION for a cookie that names no registration.
    STDMETHOD(Unadvise)(DWORD dwCookie) PURE;
    STDMETHOD(EnumConnections)(IEnumConnections** ppEnum) PURE;
};
PLAT_DECLARE_UUID(IConnectionPoint, IID_IConnectionPoint);

struct IConnectionPointContainer : public IUnknown {
    STDMETHOD(EnumConnectionPoints)(IEnumConnectionPoints** ppEnum) PURE;
    // CONNECT_E_NOCONNECTION when the object has no point for the interface.
    STDMETHOD(FindConnectionPoint)(REFIID riid, IConnectionPoint** ppCP) PURE;
};
PLAT_DECLARE_UUID(IConnectionPointContainer, IID_IConnectionPointContainer);
