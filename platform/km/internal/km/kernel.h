// Platform-internal entry points of the kernel for the other kernel-mode platform libraries (the
// framework builds its timers, DPCs and interrupts on them). Not for driver code.
#pragma once

#include <km/irql.h>
#include <ntddk.h>

#include <functional>
#include <memory>

namespace km {

// Adds a routine to the table that MmGetSystemRoutineAddress searches (the framework registers its
// power-framework routines this way). A later registration of the same name replaces the address.
NTKERNELAPI void RegisterSystemRoutine(const char* name, void* address);

// True on the kernel's DPC thread (which also expires timers), and on any thread while it runs a DPC
// with RunDpcIfQueued.
NTKERNELAPI bool OnDpcThread();

// Runs `dpc` on the calling thread, at DISPATCH_LEVEL, when it is queued and no instance of it is
// running (on the DPC thread or elsewhere); it leaves the DPC queue, so it runs once. Lets an interrupt
// thread run the DPC that an ISR queued right after the ISR returns, sparing a thread hand-off. False
// (and the DPC left queued) otherwise. Called at or above DISPATCH_LEVEL; the IRQL is the same after.
NTKERNELAPI bool RunDpcIfQueued(PKDPC dpc);
// KeInsertQueueDpc without waking the DPC thread, for a caller that calls RunDpcIfQueued right after.
// When that finds the DPC running, the DPC stays queued and runs after the running instance.
NTKERNELAPI BOOLEAN QueueDpcForCaller(PKDPC dpc, PVOID argument1, PVOID argument2);

// A thread that runs posted work at one IRQL, in order: the interrupt layer runs ISRs on one at
// device IRQL. The destructor lets what is still posted run and returns once the thread has ended
// (when called on the thread itself it only asks it to end).
class NTKERNELAPI InterruptThread {
  public:
    InterruptThread(KIRQL irql, const char* name);
    ~InterruptThread();
    InterruptThread(const InterruptThread&) = delete;
    InterruptThread& operator=(const InterruptThread&) = delete;

    // Queues `work`; any thread, any IRQL.
    void Post(std::function<void()> work);
    // Returns once everything posted before the call has run. Not on this thread itself.
    void Flush();
    // True when called on this interrupt thread.
    bool IsCurrent() const;
    KIRQL Irql() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace km
