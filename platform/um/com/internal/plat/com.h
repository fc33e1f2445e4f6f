// Controls of the COM runtime for the simulated machine and the tests: the class table behind
// CoCreateInstance, injected activation failures, and the runtime's worker in the multithreaded
// apartment (MTA) on which objects deliver their events, never on the caller's thread.
//
// Thread-safe. The Mobile Broadband classes register themselves when the library loads.
#pragma once

#include <functional>

#include <objbase.h>

namespace plat::com {

// Creates an object of the class and returns the interface `riid` in *ppv (S_OK), or fails with
// *ppv null.
using ClassFactory = std::function<HRESULT(REFIID riid, void** ppv)>;

// Adds a class to the table, replacing an earlier entry for the same CLSID.
void RegisterClass(REFCLSID clsid, ClassFactory factory);
void UnregisterClass(REFCLSID clsid);

// The next `count` CoCreateInstance calls for the class fail with `hr` (count -1: every call until
// cleared). A later injection for the same class replaces the earlier one.
void InjectCreateFailure(REFCLSID clsid, HRESULT hr, int count = 1);
void ClearCreateFailures();

// Number of balanced CoInitializeEx calls the calling thread has outstanding (0: none).
int ApartmentInitCount();
// True when the calling thread is in the MTA: it entered it, it is the runtime's worker, or it has
// not entered any apartment while some thread of the process holds the MTA (implicit membership).
bool InMultithreadedApartment();

// Runs `work` on the runtime's MTA worker, in the order posted, one at a time.
void PostToMta(std::function<void()> work);
// True on the runtime's MTA worker.
bool OnMtaWorker();
// Waits until everything posted so far has run. Must not be called on the worker itself.
void WaitMtaIdle();

}  // namespace plat::com
