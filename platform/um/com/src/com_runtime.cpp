// The COM runtime: apartment membership counted per thread, the class table with injected failures,
// CoCreateInstance and the MTA worker that delivers objects' events.
//
// One mutex guards the table and the failure list; factories run without it. The worker is a
// process-lifetime thread started on first use and never joined (the process ends it).
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <cstring>

#include "plat/com.h"
#include "plat/trace.h"

namespace {

// Orders GUIDs by their raw 16 bytes. The maps need just a consistent order, so it does not matter
// that this differs from the order of the printed text.
struct GuidLess {
    bool operator()(const GUID& a, const GUID& b) const { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};

// A positive count is the number of creations still to fail, a negative one fails them without
// limit, and 0 has no effect.
struct Failure {
    HRESULT hr;
    int count;
};

// The first mutex covers the class table, the failures and mta_threads; work_mutex covers the
// queue and the worker's flags. No function here holds both at once.
struct Runtime {
    std::mutex mutex;
    std::map<GUID, plat::com::ClassFactory, GuidLess> classes;
    std::map<GUID, Failure, GuidLess> failures;
    int mta_threads = 0;  // application threads that entered the MTA

    std::mutex work_mutex;
    std::condition_variable work_cv;
    std::condition_variable idle_cv;
    std::deque<std::function<void()>> work;
    bool worker_started = false;
    // True while an item runs with the lock released. The queue may be empty by then, so
    // WaitMtaIdle has to check this flag too.
    bool running = false;
};

Runtime& TheRuntime() {
    // Never destroyed: the worker may still run while the process exits.
    static Runtime* runtime = new Runtime;
    return *runtime;
}

// State of one thread, so it needs no lock. The model has meaning only while count is above zero.
struct Apartment {
    int count = 0;
    DWORD model = COINIT_MULTITHREADED;
    bool worker = false;
};
thread_local Apartment t_apartment;

void WorkerMain() {
    Runtime& rt = TheRuntime();
    t_apartment.worker = true;
    std::unique_lock lock(rt.work_mutex);
    for (;;) {
        rt.work_cv.wait(lock, [&] { return !rt.work.empty(); });
        std::function<void()> item = std::move(rt.work.front());
        rt.work.pop_front();
        rt.running = true;
        lock.unlock();
        item();
        // Destroys the item's captures while the lock is free and running is still true. Their
        // destructors may then call PostToMta without a deadlock, and WaitMtaIdle does not return
        // before they are gone.
        item = nullptr;
        lock.lock();
        rt.running = false;
        if (rt.work.empty()) {
            rt.idle_cv.notify_all();
        }
    }
}

}  // namespace

namespace plat::com {

void RegisterClass(REFCLSID clsid, ClassFactory factory) {
    Runtime& rt = TheRuntime();
    std::lock_guard lock(rt.mutex);
    rt.classes[clsid] = std::move(factory);
}

void UnregisterClass(REFCLSID clsid) {
    Runtime& rt = TheRuntime();
    std::lock_guard lock(rt.mutex);
    rt.classes.erase(clsid);
}

// Replaces an earlier injection for the same class, including what was left of its count. The
// class need not be registered.
void InjectCreateFailure(REFCLSID clsid, HRESULT hr, int count) {
    Runtime& rt = TheRuntime();
    std::lock_guard lock(rt.mutex);
    rt.failures[clsid] = Failure{hr, count};
}

void ClearCreateFailures() {
    Runtime& rt = TheRuntime();
    std::lock_guard lock(rt.mutex);
    rt.failures.clear();
}

int ApartmentInitCount() {
    return t_apartment.count;
}

// A thread that entered an apartment is judged by its own model. One that did not counts as
// multithreaded as long as some application thread is in the MTA, so the answer can change when
// that other thread leaves.
bool InMultithreadedApartment() {
    if (t_apartment.worker) {
        return true;
    }
    if (t_apartment.count > 0) {
        return t_apartment.model == COINIT_MULTITHREADED;
    }
    Runtime& rt = TheRuntime();
    std::lock_guard lock(rt.mutex);
    return rt.mta_threads > 0;
}

// The flag is set under the lock, so two first callers cannot start two workers. A new worker
// blocks on the same lock until the item is queued.
void PostToMta(std::function<void()> work) {
    Runtime& rt = TheRuntime();
    std::lock_guard lock(rt.work_mutex);
    if (!rt.worker_started) {
        rt.worker_started = true;
        std::thread(WorkerMain).detach();
    }
    rt.work.push_back(std::move(work));
    rt.work_cv.notify_one();
}

bool OnMtaWorker() {
    return t_apartment.worker;
}

// Returns once the queue is empty and no item is running. It must not be called from a work item,
// since running stays true until that item returns.
void WaitMtaIdle() {
    Runtime& rt = TheRuntime();
    std::unique_lock lock(rt.work_mutex);
    rt.idle_cv.wait(lock, [&] { return rt.work.empty() && !rt.running; });
}

}  // namespace plat::com

extern "C" {

HRESULT STDAPICALLTYPE CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
    if (pvReserved != nullptr) {
        return E_INVALIDARG;
    }
    const DWORD model =
        (dwCoInit & COINIT_APARTMENTTHREADED) ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
    Apartment& apt = t_apartment;
    if (apt.count > 0) {
        // A refused change of model leaves the count as it was, so the caller owes no
        // CoUninitialize for it. A repeated call with the same model does owe one.
        if (apt.model != model) {
            return RPC_E_CHANGED_MODE;
        }
        ++apt.count;
        return S_FALSE;
    }
    apt.model = model;
    apt.count = 1;
    if (model == COINIT_MULTITHREADED) {
        Runtime& rt = TheRuntime();
        std::lock_guard lock(rt.mutex);
        ++rt.mta_threads;
    }
    return S_OK;
}

void STDAPICALLTYPE CoUninitialize(void) {
    Apartment& apt = t_apartment;
    if (apt.count == 0) {
        return;
    }
    // Nested calls are undone first: after two successful CoInitializeEx calls, the first
    // CoUninitialize keeps the thread in its apartment and the second leaves it.
    if (--apt.count == 0 && apt.model == COINIT_MULTITHREADED) {
        Runtime& rt = TheRuntime();
        std::lock_guard lock(rt.mutex);
        --rt.mta_threads;
    }
}

HRESULT STDAPICALLTYPE CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                                        LPVOID* ppv) {
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (pUnkOuter != nullptr) {
        return CLASS_E_NOAGGREGATION;
    }
    if ((dwClsContext & CLSCTX_ALL) == 0) {
        return E_INVALIDARG;
    }
    // A thread with its own apartment of either model passes by its count; the second test admits
    // the worker and threads that rely on another thread's MTA.
    if (t_apartment.count == 0 && !plat::com::InMultithreadedApartment()) {
        return CO_E_NOTINITIALIZED;
    }
    plat::com::ClassFactory factory;
    {
        Runtime& rt = TheRuntime();
        std::lock_guard lock(rt.mutex);
        auto failure = rt.failures.find(rclsid);
        // Injected failures come before the class lookup, so an unregistered class can also fail
        // with the chosen code.
        if (failure != rt.failures.end() && failure->second.count != 0) {
            const HRESULT hr = failure->second.hr;
            // With a count of 2, two calls fail, the second one erases the entry, and the third
            // reaches the factory. A negative count is not decremented.
            if (failure->second.count > 0 && --failure->second.count == 0) {
                rt.failures.erase(failure);
            }
            return hr;
        }
        auto entry = rt.classes.find(rclsid);
        if (entry == rt.classes.end()) {
            return REGDB_E_CLASSNOTREG;
        }
        // The copy lets the factory run after the lock is released, so it may create other objects
        // itself and stays valid if the class is unregistered meanwhile.
        factory = entry->second;
    }
    const HRESULT hr = factory(riid, ppv);
    if (FAILED(hr)) {
        *ppv = nullptr;
    }
    return hr;
}

}  // extern "C"
