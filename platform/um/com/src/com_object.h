// Building blocks of the library's COM objects: an atomic reference count that can refuse to revive
// an object already on its way out, and connection points embedded in their container object.
//
// Thread-safe: Advise, Unadvise and deliveries may run on any thread at once. A delivery calls the
// sinks without the point's lock, each with a reference held, so a sink may Unadvise from inside its
// own handler, and a sink withdrawn during a delivery may still receive that one call.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <ocidl.h>

namespace plat::com {

class RefCount {
  public:
    ULONG Add() { return ++count_; }
    ULONG Drop() { return --count_; }
    // Adds a reference only while the count is above zero (false: the object is being destroyed).
    bool TryAdd() {
        ULONG c = count_.load();
        while (c != 0) {
            if (count_.compare_exchange_weak(c, c + 1)) {
                return true;
            }
        }
        return false;
    }
    ULONG Value() const { return count_.load(); }

  private:
    std::atomic<ULONG> count_{1};
};

// One connection point for one event interface. Its AddRef and Release are its container's, so a
// client's reference on the point keeps the container alive.
class ConnectionPoint final : public IConnectionPoint {
  public:
    ConnectionPoint(IConnectionPointContainer* container, const IID& iid)
        : container_(container), iid_(iid) {}
    ~ConnectionPoint();
    ConnectionPoint(const ConnectionPoint&) = delete;
    ConnectionPoint& operator=(const ConnectionPoint&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override { return container_->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return container_->Release(); }
    STDMETHODIMP GetConnectionInterface(IID* pIID) override;
    STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
    STDMETHODIMP Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override;
    STDMETHODIMP Unadvise(DWORD dwCookie) override;
    STDMETHODIMP EnumConnections(IEnumConnections** ppEnum) override;

    const IID& Iid() const { return iid_; }
    size_t SinkCount() const;

    // Calls `call` once for every sink advised now, typed as the point's event interface `I`.
    template <typename I>
    void Fire(const std::function<void(I*)>& call) {
        for (IUnknown* sink : Snapshot()) {
            call(reinterpret_cast<I*>(sink));
            sink->Release();
        }
    }

  private:
    // The sinks, each with a reference added for the caller to release.
    std::vector<IUnknown*> Snapshot();

    IConnectionPointContainer* container_;
    const IID iid_;
    mutable std::mutex mutex_;
    std::vector<std::pair<DWORD, IUnknown*>> sinks_;
    DWORD next_cookie_ = 1;
};

// The connection points of one object, by event interface.
class ConnectionPoints {
  public:
    ConnectionPoints(IConnectionPointContainer* container, std::initializer_list<IID> iids);
    HRESULT Find(REFIID riid, IConnectionPoint** ppCP);
    ConnectionPoint* Get(REFIID riid);

    template <typename I>
    void Fire(REFIID riid, const std::function<void(I*)>& call) {
        if (ConnectionPoint* point = Get(riid)) {
            point->Fire<I>(call);
        }
    }

  private:
    std::vector<std::unique_ptr<ConnectionPoint>> points_;
};

}  // namespace plat::com
