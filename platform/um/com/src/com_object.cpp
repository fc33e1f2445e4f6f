// Connection points (see com_object.h).
#include "com_object.h"

namespace plat::com {

// Gives back the reference Advise kept for every sink still connected. The container pointer is
// not released, because the point holds no reference on it.
ConnectionPoint::~ConnectionPoint() {
    for (auto& entry : sinks_) {
        entry.second->Release();
    }
}

STDMETHODIMP ConnectionPoint::QueryInterface(REFIID riid, void** ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
        *ppv = static_cast<IConnectionPoint*>(this);
        // Counts on the container, like AddRef on the point itself, so the caller's Release must
        // balance it there.
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP ConnectionPoint::GetConnectionInterface(IID* pIID) {
    if (pIID == nullptr) {
        return E_POINTER;
    }
    *pIID = iid_;
    return S_OK;
}

STDMETHODIMP ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** ppCPC) {
    if (ppCPC == nullptr) {
        return E_POINTER;
    }
    container_->AddRef();
    *ppCPC = container_;
    return S_OK;
}

STDMETHODIMP ConnectionPoint::Advise(IUnknown* pUnkSink, DWORD* pdwCookie) {
    if (pdwCookie == nullptr) {
        return E_POINTER;
    }
    *pdwCookie = 0;
    if (pUnkSink == nullptr) {
        return E_POINTER;
    }
    void* sink = nullptr;
    // Asks the sink for this point's event interface and keeps the reference that comes back. Fire
    // later casts the stored pointer to that interface, so storing pUnkSink itself would break
    // deliveries.
    if (FAILED(pUnkSink->QueryInterface(iid_, &sink)) || sink == nullptr) {
        return CONNECT_E_CANNOTCONNECT;
    }
    std::lock_guard lock(mutex_);
    // After cookie 0xFFFFFFFF the counter wraps to 0 and stays there, so further calls are
    // refused. The reference just obtained from the sink has to be dropped on this path.
    if (next_cookie_ == 0) {  // cookies are never reused, and 0 is never one
        static_cast<IUnknown*>(sink)->Release();
        return CONNECT_E_ADVISELIMIT;
    }
    const DWORD cookie = next_cookie_++;
    sinks_.emplace_back(cookie, static_cast<IUnknown*>(sink));
    *pdwCookie = cookie;
    return S_OK;
}

STDMETHODIMP ConnectionPoint::Unadvise(DWORD dwCookie) {
    IUnknown* sink = nullptr;
    {
        std::lock_guard lock(mutex_);
        for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
            if (it->first == dwCookie) {
                sink = it->second;
                sinks_.erase(it);
                break;
            }
        }
    }
    if (sink == nullptr) {
        return CONNECT_E_NOCONNECTION;
    }
    sink->Release();  // outside the lock: the sink may go away here
    return S_OK;
}

STDMETHODIMP ConnectionPoint::EnumConnections(IEnumConnections** ppEnum) {
    if (ppEnum != nullptr) {
        *ppEnum = nullptr;
    }
    return E_NOTIMPL;
}

size_t ConnectionPoint::SinkCount() const {
    std::lock_guard lock(mutex_);
    return sinks_.size();
}

// References are added under the lock, so an Unadvise running at the same time cannot free a sink
// between the copy and the call Fire makes to it.
std::vector<IUnknown*> ConnectionPoint::Snapshot() {
    std::lock_guard lock(mutex_);
    std::vector<IUnknown*> out;
    out.reserve(sinks_.size());
    for (auto& entry : sinks_) {
        entry.second->AddRef();
        out.push_back(entry.second);
    }
    return out;
}

ConnectionPoints::ConnectionPoints(IConnectionPointContainer* container, std::initializer_list<IID> iids) {
    for (const IID& iid : iids) {
        points_.push_back(std::make_unique<ConnectionPoint>(container, iid));
    }
}

// The caller gets a counted pointer and must release it. Get returns the same pointer uncounted,
// for use while the container is known to be alive.
HRESULT ConnectionPoints::Find(REFIID riid, IConnectionPoint** ppCP) {
    if (ppCP == nullptr) {
        return E_POINTER;
    }
    *ppCP = nullptr;
    ConnectionPoint* point = Get(riid);
    if (point == nullptr) {
        return CONNECT_E_NOCONNECTION;
    }
    point->AddRef();
    *ppCP = point;
    return S_OK;
}

ConnectionPoint* ConnectionPoints::Get(REFIID riid) {
    for (auto& point : points_) {
        if (point->Iid() == riid) {
            return point.get();
        }
    }
    return nullptr;
}

}  // namespace plat::com
