// The framework's object model as drivers rely on it: typed contexts, parent/child deletion order with
// clean-up before destroy, memory and strings with pool accounting, spin and wait locks, timers and
// work items at their IRQLs, registry queries with their partial-read rules, and the IRQL checks of
// PASSIVE_LEVEL-only calls.
#include <gtest/gtest.h>

#include <km/pnp.h>
#include <km/test.h>
#include <plat/clock.h>
#include <plat/registry.h>
#include <wdf.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs framework calls against a small in-process driver that the base fixture loads before a test
// and unloads after it. Its helpers create string objects whose TEST_CONTEXT holds a name; the
// clean-up and destroy callbacks read the name back and append it to one mutex-guarded list, which
// tests compare whole to prove order. Timer and work item callbacks report instead through atomics
// reached by pointers in their contexts, because the test thread polls while they run elsewhere.
// Code that must act as the test driver goes through RunAsDriver. The registry fixture adds values
// below the driver's service key and opens that key for its tests.
struct TEST_CONTEXT {
    // Not written by the helpers, so it shows whether a new context starts as zeros.
    ULONG Value;
    // The object's name as a C string. Named copies at most 59 characters into the zero-filled
    // array, so the last byte stays 0 and NameOf finds an end.
    UCHAR Bytes[60];
};
// The generated accessor looks a context up by type and gives null for an object that carries none
// of that type.
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TEST_CONTEXT, GetTestContext)

struct OTHER_CONTEXT {
    ULONGLONG Word;
};
// A second type, so that a test can ask an object for a context it lacks and then add it.
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(OTHER_CONTEXT, GetOtherContext)

// What the callbacks of a test saw, in order.
std::mutex g_eventsLock;
// Guarded by g_eventsLock. SetUp empties it, because the unload in an earlier test's TearDown
// records events too and these would spoil the next comparison.
std::vector<std::string> g_events;

void Record(const std::string& event) {
    std::lock_guard<std::mutex> lock(g_eventsLock);
    g_events.push_back(event);
}

// Returns a copy made under the lock, so the caller can compare it while callbacks still append.
// The list is not emptied: a second call returns the earlier entries again, followed by the new
// ones.
std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(g_eventsLock);
    return g_events;
}

// Usable in the clean-up and the destroy callback alike, since the context is still readable in
// both. An object without a TEST_CONTEXT gives "?".
std::string NameOf(WDFOBJECT object) {
    TEST_CONTEXT* context = GetTestContext(object);
    return context == nullptr ? "?" : std::string(reinterpret_cast<char*>(context->Bytes));
}

EVT_WDF_OBJECT_CONTEXT_CLEANUP RecordCleanup;
VOID RecordCleanup(WDFOBJECT Object) {
    Record("cleanup " + NameOf(Object));
}

EVT_WDF_OBJECT_CONTEXT_DESTROY RecordDestroy;
VOID RecordDestroy(WDFOBJECT Object) {
    Record("destroy " + NameOf(Object));
}

EVT_WDF_OBJECT_CONTEXT_CLEANUP DriverCleanup;
// Records a fixed text because TestDriverEntry gives the driver object no TEST_CONTEXT to take a
// name from.
VOID DriverCleanup(WDFOBJECT Object) {
    (void)Object;
    Record("cleanup driver");
}

EVT_WDF_DRIVER_UNLOAD DriverUnload;
VOID DriverUnload(WDFDRIVER Driver) {
    (void)Driver;
    Record("unload driver");
}

constexpr ULONG kDriverTag = km::test::Tag("ObTs");

DRIVER_INITIALIZE TestDriverEntry;
NTSTATUS TestDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    WDF_DRIVER_CONFIG config;
    // No device-add callback: the tests here create framework objects without a device.
    WDF_DRIVER_CONFIG_INIT(&config, WDF_NO_EVENT_CALLBACK);
    config.EvtDriverUnload = DriverUnload;
    config.DriverPoolTag = kDriverTag;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // Recorded apart from the unload callback so that tests can tell the two events apart; after a
    // failed driver entry only this one is expected.
    attributes.EvtCleanupCallback = DriverCleanup;
    return WdfDriverCreate(DriverObject, RegistryPath, &attributes, &config, WDF_NO_HANDLE);
}

DRIVER_INITIALIZE FailingDriverEntry;
// Creates the framework driver first and fails afterwards, so that the loader is left with a live
// driver object to clean up. A failure of the creation itself is passed on unchanged and would
// show in the test as a different status, unless it were the same code.
NTSTATUS FailingDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    NTSTATUS status = TestDriverEntry(DriverObject, RegistryPath);
    return NT_SUCCESS(status) ? STATUS_INSUFFICIENT_RESOURCES : status;
}

class WdfObjectTest : public ::testing::Test {
  protected:
    void SetUp() override {
        {
            // The inner scope gives the lock back before the driver is loaded: Record takes the
            // same mutex, which is not recursive, so a callback during loading would otherwise
            // hang.
            std::lock_guard<std::mutex> lock(g_eventsLock);
            g_events.clear();
        }
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        driver_ = km::pnp::LoadDriver("WdfObjTest", TestDriverEntry, &status);
        ASSERT_NE(driver_, nullptr);
        ASSERT_EQ(status, STATUS_SUCCESS);
    }

    void TearDown() override {
        // A test that unloads the driver itself sets driver_ to null, which keeps it from being
        // unloaded a second time here.
        if (driver_ != nullptr) {
            km::pnp::UnloadDriver(driver_);
        }
        // The registry fixture's Parameters key lies below this one, so the next test does not
        // inherit its values.
        plat::reg::DeleteKey("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\WdfObjTest");
    }

    // A string object named for the record, with a TEST_CONTEXT and the recording callbacks.
    WDFSTRING Named(const char* name, WDFOBJECT parent) {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, TEST_CONTEXT);
        attributes.EvtCleanupCallback = RecordCleanup;
        attributes.EvtDestroyCallback = RecordDestroy;
        attributes.ParentObject = parent;
        WDFSTRING string = nullptr;
        // Run as driver_ so that an object created without a parent is parented to this driver and
        // goes with its unload.
        km::pnp::RunAsDriver(
            driver_, [&] { EXPECT_EQ(WdfStringCreate(nullptr, &attributes, &string), STATUS_SUCCESS); });
        strncpy(reinterpret_cast<char*>(GetTestContext(string)->Bytes), name,
                sizeof(TEST_CONTEXT::Bytes) - 1);
        return string;
    }

    // WdfGetDriver answers for the calling driver, hence the call inside RunAsDriver. The handle
    // it returns is the framework's object, while driver_ is the WDM driver object that the PnP
    // functions take.
    WDFDRIVER FrameworkDriver() {
        WDFDRIVER driver = nullptr;
        km::pnp::RunAsDriver(driver_, [&] { driver = WdfGetDriver(); });
        return driver;
    }

    PDRIVER_OBJECT driver_ = nullptr;
};

TEST_F(WdfObjectTest, ContextIsZeroFilledTypedAndMapsBackToItsObject) {
    WDFSTRING string = Named("a", nullptr);
    TEST_CONTEXT* context = GetTestContext(string);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->Value, 0u);
    EXPECT_EQ(WdfObjectContextGetObject(context), string);
    // A type the object does not carry.
    EXPECT_EQ(GetOtherContext(string), nullptr);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, OTHER_CONTEXT);
    PVOID added = nullptr;
    EXPECT_EQ(WdfObjectAllocateContext(string, &attributes, &added), STATUS_SUCCESS);
    EXPECT_EQ(added, GetOtherContext(string));
    EXPECT_EQ(GetOtherContext(string)->Word, 0u);
    // An object holds one context per type, so the same request made again is refused.
    EXPECT_EQ(WdfObjectAllocateContext(string, &attributes, &added), STATUS_OBJECT_NAME_EXISTS);
    WdfObjectDelete(string);
}

TEST_F(WdfObjectTest, DeletionRunsChildrenFirstThenCleanupBeforeDestroy) {
    WDFSTRING parent = Named("parent", nullptr);
    WDFSTRING first = Named("first", parent);
    Named("grandchild", first);
    Named("second", parent);
    WdfObjectDelete(parent);
    // Children go newest first and depth first: second was created after first, so it leads, and
    // first has to wait for its own child, grandchild. Each object's destroy follows its clean-up
    // directly, before the next object is touched.
    std::vector<std::string> expected = {"cleanup second",     "destroy second", "cleanup grandchild",
                                         "destroy grandchild", "cleanup first",  "destroy first",
                                         "cleanup parent",     "destroy parent"};
    EXPECT_EQ(Events(), expected);
}

TEST_F(WdfObjectTest, ReferenceDelaysDestroyButNotCleanup) {
    WDFSTRING string = Named("held", nullptr);
    WdfObjectReference(string);
    WdfObjectDelete(string);
    EXPECT_EQ(Events(), std::vector<std::string>{"cleanup held"});
    // The last reference goes here. The context has outlived the deletion, which is why the
    // destroy callback can still read the name "held".
    WdfObjectDereference(string);
    EXPECT_EQ(Events(), (std::vector<std::string>{"cleanup held", "destroy held"}));
}

TEST_F(WdfObjectTest, UnloadDeletesObjectsParentedToTheDriverBeforeItsOwnCleanup) {
    Named("orphan", nullptr);  // no parent: the driver is the parent
    Named("child", FrameworkDriver());
    km::pnp::UnloadDriver(driver_);
    driver_ = nullptr;
    // The unload callback runs while the driver's objects still exist. They then go newest first,
    // child before orphan, whether the driver was named as parent or taken by default, and the
    // driver's own clean-up comes last.
    std::vector<std::string> expected = {"unload driver",  "cleanup child",  "destroy child",
                                         "cleanup orphan", "destroy orphan", "cleanup driver"};
    EXPECT_EQ(Events(), expected);
}

TEST_F(WdfObjectTest, FailedDriverEntryCleansUpWithoutUnload) {
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(km::pnp::LoadDriver("WdfObjTestFail", FailingDriverEntry, &status), nullptr);
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    // The fixture's driver is loaded under another name and is still in place, so the single entry
    // belongs to the failed driver. An "unload driver" entry would mean that unload ran for a
    // driver whose entry never succeeded.
    EXPECT_EQ(Events(), std::vector<std::string>{"cleanup driver"});
}

TEST_F(WdfObjectTest, MemoryIsCountedUnderItsTagAndFreedWithItsParent) {
    constexpr ULONG kTag = km::test::Tag("MUDE");
    WDFSTRING parent = Named("parent", nullptr);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = parent;
    WDFMEMORY memory = nullptr;
    PVOID buffer = nullptr;
    ASSERT_EQ(WdfMemoryCreate(&attributes, NonPagedPoolNx, kTag, 100, &memory, &buffer), STATUS_SUCCESS);
    size_t size = 0;
    EXPECT_EQ(WdfMemoryGetBuffer(memory, &size), buffer);
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(km::test::PoolInUse(kTag).blocks, 1u);

    // Tag 0 takes the driver's pool tag.
    WDFMEMORY defaultTagged = nullptr;
    km::pnp::RunAsDriver(driver_, [&] {
        EXPECT_EQ(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, 0, 8, &defaultTagged, nullptr),
                  STATUS_SUCCESS);
    });
    // Exactly one block, although the driver also owns the parent string: that object is not
    // counted under the driver's tag.
    EXPECT_EQ(km::test::PoolInUse(kDriverTag).blocks, 1u);
    WdfObjectDelete(defaultTagged);
    EXPECT_EQ(km::test::PoolInUse(kDriverTag).blocks, 0u);

    // The memory object is not deleted by hand; its block has to come back through the parent.
    WdfObjectDelete(parent);
    EXPECT_EQ(km::test::PoolInUse(kTag).blocks, 0u);
}

TEST_F(WdfObjectTest, MemoryCreateReportsAnInjectedPoolFailure) {
    constexpr ULONG kTag = km::test::Tag("FAIL");
    // Set for this tag before the creation, so that the first allocation under it is the one to
    // fail.
    km::test::FailPoolAllocations(kTag, 0, 1);
    WDFMEMORY memory = nullptr;
    EXPECT_EQ(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, kTag, 16, &memory, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(memory, nullptr);
    // Removes the injected failure so that it cannot reach a later test.
    km::test::ClearPoolFailures();
}

TEST_F(WdfObjectTest, StringKeepsItsText) {
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, u"JX_UDE");
    WDFSTRING string = nullptr;
    ASSERT_EQ(WdfStringCreate(&text, WDF_NO_OBJECT_ATTRIBUTES, &string), STATUS_SUCCESS);
    UNICODE_STRING out;
    WdfStringGetUnicodeString(string, &out);
    // Length counts bytes and a UTF-16 unit takes two: the 6 characters give a Length of 12, and
    // 12 / 2 = 6. The count is passed on because a UNICODE_STRING need not end in a null.
    EXPECT_EQ(std::u16string(out.Buffer, out.Length / 2), u"JX_UDE");
    WdfObjectDelete(string);
}

//
// Locks.
//
TEST_F(WdfObjectTest, SpinLockRaisesToDispatchLevel) {
    WDFSPINLOCK lock = nullptr;
    ASSERT_EQ(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &lock), STATUS_SUCCESS);
    WdfSpinLockAcquire(lock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    WdfSpinLockRelease(lock);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    WdfObjectDelete(lock);
}

TEST_F(WdfObjectTest, WaitLockTimesOutWhileAnotherThreadHoldsIt) {
    WDFWAITLOCK lock = nullptr;
    ASSERT_EQ(WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &lock), STATUS_SUCCESS);
    ASSERT_EQ(WdfWaitLockAcquire(lock, nullptr), STATUS_SUCCESS);
    std::atomic<bool> checked{false};
    std::thread other([lock, &checked] {
        LONGLONG zero = 0;
        EXPECT_EQ(WdfWaitLockAcquire(lock, &zero), STATUS_TIMEOUT);
        // Relative times are negative and in units of 100 ns, so 50 ms becomes -500000. The lock
        // stays held throughout, as the main thread does not release it before checked is set.
        LONGLONG brief = WDF_REL_TIMEOUT_IN_MS(50);
        EXPECT_EQ(WdfWaitLockAcquire(lock, &brief), STATUS_TIMEOUT);
        // Has to come before the endless wait: the main thread releases the lock only after seeing
        // this flag, so setting it later would leave both threads waiting.
        checked = true;
        EXPECT_EQ(WdfWaitLockAcquire(lock, nullptr), STATUS_SUCCESS);
        WdfWaitLockRelease(lock);
    });
    // Released only after the other thread has seen it held.
    while (!checked) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    WdfWaitLockRelease(lock);
    // The other thread still acquires and releases the lock after the release above, so it must
    // end before the lock is deleted.
    other.join();
    WdfObjectDelete(lock);
}

using WdfObjectDeathTest = WdfObjectTest;

TEST_F(WdfObjectDeathTest, PassiveOnlyCallsBugCheckAtDispatchLevel) {
    // In this style the child process executes the test binary again and runs this test from its
    // start, SetUp included, up to the statement that should die. It does not carry on from a bare
    // fork, which is unreliable once a process has several threads.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    WDFWAITLOCK lock = nullptr;
    ASSERT_EQ(WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &lock), STATUS_SUCCESS);
    // Restores the old IRQL after the body, so the permitted call at the end leaves the test
    // thread as it was. In the death cases the body does not return and the child process ends at
    // the raised level.
    auto atDispatch = [](auto body) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        body();
        KeLowerIrql(old);
    };
    // IRQL 2 is DISPATCH_LEVEL and 0 is PASSIVE_LEVEL. The lock is free, so the bug check comes
    // from the level alone: a null time-out could wait without limit, whether or not it would have
    // to this time.
    EXPECT_DEATH(atDispatch([&] { (void)WdfWaitLockAcquire(lock, nullptr); }),
                 "BUGCHECK: WdfWaitLockAcquire called at IRQL 2 \\(maximum 0\\)");
    EXPECT_DEATH(atDispatch([&] {
                     WDFSTRING string;
                     (void)WdfStringCreate(nullptr, WDF_NO_OBJECT_ATTRIBUTES, &string);
                 }),
                 "BUGCHECK: WdfStringCreate called at IRQL 2");
    // A zero time-out only polls and is allowed at DISPATCH_LEVEL.
    atDispatch([&] {
        LONGLONG zero = 0;
        EXPECT_EQ(WdfWaitLockAcquire(lock, &zero), STATUS_SUCCESS);
        WdfWaitLockRelease(lock);
    });
    WdfObjectDelete(lock);
}

//
// Timers and work items.
//
struct TimerProbe {
    // Raised as the last step of ProbeTimer, so it counts finished callbacks.
    std::atomic<int> calls{0};
    // Stored on entry to the callback; -1 is no IRQL and means that none has begun.
    std::atomic<int> irql{-1};
    // Read by the callback, so a test sets it before starting the timer. 0 means no delay.
    std::atomic<int> sleepMs{0};
};
struct TIMER_CONTEXT {
    // Borrowed from the fixture's probe_; the timer does not own it.
    TimerProbe* Probe;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TIMER_CONTEXT, GetTimerContext)

EVT_WDF_TIMER ProbeTimer;
// Stores the IRQL first and raises calls last, so that a test can catch a callback which has begun
// but not ended. sleepMs is in milliseconds and the stall in microseconds: 100 becomes 100000.
VOID ProbeTimer(WDFTIMER Timer) {
    TimerProbe* probe = GetTimerContext(Timer)->Probe;
    probe->irql = KeGetCurrentIrql();
    if (probe->sleepMs > 0) {
        // Busy on the platform clock (no wait at DISPATCH_LEVEL).
        KeStallExecutionProcessor(static_cast<ULONG>(probe->sleepMs) * 1000);
    }
    probe->calls++;
}

// Polls each millisecond on the real steady clock, not the platform clock. After the given seconds
// it returns false, so a callback that does not come fails the caller's ASSERT instead of hanging
// the run. The condition is tried first, so one that already holds costs no sleep.
bool WaitFor(const std::function<bool()>& condition, int seconds = 10) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class WdfTimerTest : public WdfObjectTest {
  protected:
    // Makes an unstarted timer below a new string object, kept in parent_; deleting that string
    // takes the timer along. The probe is linked only after creation, which is early enough
    // because no callback runs before WdfTimerStart. A period of 0 makes a one-shot timer, other
    // values are milliseconds. With the default level the callback runs at DISPATCH_LEVEL.
    WDFTIMER Create(ULONG period, WDF_EXECUTION_LEVEL level = WdfExecutionLevelInheritFromParent) {
        WDF_TIMER_CONFIG config;
        WDF_TIMER_CONFIG_INIT(&config, ProbeTimer);
        config.Period = period;
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, TIMER_CONTEXT);
        attributes.ParentObject = parent_ = Named("parent", nullptr);
        attributes.ExecutionLevel = level;
        WDFTIMER timer = nullptr;
        EXPECT_EQ(WdfTimerCreate(&config, &attributes, &timer), STATUS_SUCCESS);
        GetTimerContext(timer)->Probe = &probe_;
        return timer;
    }

    TimerProbe probe_;
    WDFSTRING parent_ = nullptr;
};

TEST_F(WdfTimerTest, CreateRequiresAParent) {
    WDF_TIMER_CONFIG config;
    WDF_TIMER_CONFIG_INIT(&config, ProbeTimer);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    WDFTIMER timer = nullptr;
    // The init macro leaves ParentObject null. Unlike a string or memory object, a timer does not
    // fall back to the driver as its parent, so this call and the one without attributes are both
    // refused.
    EXPECT_EQ(WdfTimerCreate(&config, &attributes, &timer), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(WdfTimerCreate(&config, WDF_NO_OBJECT_ATTRIBUTES, &timer), STATUS_INVALID_PARAMETER);
}

TEST_F(WdfTimerTest, OneShotFiresOnceAtDispatchLevel) {
    WDFTIMER timer = Create(0);
    EXPECT_FALSE(WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(10)));
    ASSERT_TRUE(WaitFor([&] { return probe_.calls == 1; }));
    EXPECT_EQ(probe_.irql, DISPATCH_LEVEL);
    // WDF_TIMEOUT_TO_MS is the number of 100 ns units in a millisecond, so this is 50 ms,
    // converted by ToReal for a real sleep. It is five times the due time, enough for a wrong
    // second call to show.
    std::this_thread::sleep_for(plat::clock::ToReal(WDF_TIMEOUT_TO_MS * 50));
    EXPECT_EQ(probe_.calls, 1);
    // Expired: nothing left to cancel.
    EXPECT_FALSE(WdfTimerStop(timer, TRUE));
    WdfObjectDelete(parent_);
}

TEST_F(WdfTimerTest, StartAndStopReportWhetherTheTimerWasQueued) {
    WDFTIMER timer = Create(0);
    EXPECT_FALSE(WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_SEC(100)));
    // Starting a queued timer again sets a new due time and reports true, because it was still
    // queued. The due time of 100 seconds keeps it from expiring in between.
    EXPECT_TRUE(WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_SEC(100)));
    EXPECT_TRUE(WdfTimerStop(timer, FALSE));
    // The stop before this one has already taken the timer out of the queue.
    EXPECT_FALSE(WdfTimerStop(timer, FALSE));
    EXPECT_EQ(probe_.calls, 0);
    WdfObjectDelete(parent_);
}

TEST_F(WdfTimerTest, StopWithWaitReturnsAfterARunningCallback) {
    WDFTIMER timer = Create(0);
    probe_.sleepMs = 100;
    WdfTimerStart(timer, 0);
    // Waits for the callback to begin, not to end: irql is stored before the stall of 100 ms,
    // calls only after it.
    ASSERT_TRUE(WaitFor([&] { return probe_.irql == DISPATCH_LEVEL; }));
    // TRUE makes the stop wait for the running callback, so calls is 1 as soon as it returns.
    // Without the wait it could still be 0.
    WdfTimerStop(timer, TRUE);
    EXPECT_EQ(probe_.calls, 1);
    WdfObjectDelete(parent_);
}

TEST_F(WdfTimerTest, PeriodicTimerRepeatsUntilStopped) {
    WDFTIMER timer = Create(5);
    WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(5));
    ASSERT_TRUE(WaitFor([&] { return probe_.calls >= 3; }));
    // True even after several calls: a periodic timer is queued again for its next period, unlike
    // an expired one-shot.
    EXPECT_TRUE(WdfTimerStop(timer, TRUE));
    // No callback is running any more after a stop with wait, so this count is final. The 50 ms
    // that follow would hold ten periods of 5 ms.
    int calls = probe_.calls;
    std::this_thread::sleep_for(plat::clock::ToReal(WDF_TIMEOUT_TO_MS * 50));
    EXPECT_EQ(probe_.calls, calls);
    WdfObjectDelete(parent_);
}

TEST_F(WdfTimerTest, PassiveTimerRunsAtPassiveLevel) {
    WDFTIMER timer = Create(0, WdfExecutionLevelPassive);
    WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(1));
    ASSERT_TRUE(WaitFor([&] { return probe_.calls == 1; }));
    EXPECT_EQ(probe_.irql, PASSIVE_LEVEL);
    WdfObjectDelete(parent_);
}

TEST_F(WdfTimerTest, DeletingTheParentCancelsTheTimer) {
    WDFTIMER timer = Create(0);
    WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_SEC(5));
    WdfObjectDelete(parent_);
    // Well past the due time.
    std::this_thread::sleep_for(plat::clock::ToReal(WDF_TIMEOUT_TO_SEC * 10));
    EXPECT_EQ(probe_.calls, 0);
}

struct WORK_CONTEXT {
    // The three pointers lead to locals of the test, so the work item has to be finished before
    // the test function returns.
    std::atomic<int>* Calls;
    std::atomic<int>* Irql;
    // Holds the callback in its running state until the test sets the event.
    KEVENT* Gate;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(WORK_CONTEXT, GetWorkContext)

EVT_WDF_WORKITEM ProbeWork;
// Stores the IRQL before it waits at the gate and counts after it. A changed irql therefore tells
// that a run has begun, and calls tells how many have ended.
VOID ProbeWork(WDFWORKITEM WorkItem) {
    WORK_CONTEXT* context = GetWorkContext(WorkItem);
    *context->Irql = KeGetCurrentIrql();
    KeWaitForSingleObject(context->Gate, Executive, KernelMode, FALSE, nullptr);
    (*context->Calls)++;
}

TEST_F(WdfObjectTest, WorkItemRunsAtPassiveLevelOncePerQueueing) {
    std::atomic<int> calls{0};
    std::atomic<int> irql{-1};
    KEVENT gate;
    // A notification event stays set, so the one KeSetEvent below lets both runs through. A
    // synchronization event would release the first and leave the second blocked.
    KeInitializeEvent(&gate, NotificationEvent, FALSE);
    WDF_WORKITEM_CONFIG config;
    WDF_WORKITEM_CONFIG_INIT(&config, ProbeWork);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, WORK_CONTEXT);
    WDFSTRING parent = Named("parent", nullptr);
    attributes.ParentObject = parent;
    WDFWORKITEM item = nullptr;
    ASSERT_EQ(WdfWorkItemCreate(&config, &attributes, &item), STATUS_SUCCESS);
    *GetWorkContext(item) = {&calls, &irql, &gate};

    // Queued from DISPATCH_LEVEL; a second queueing before the callback starts adds nothing.
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    WdfWorkItemEnqueue(item);
    WdfWorkItemEnqueue(item);
    KeLowerIrql(old);
    // From here on the first run is blocked at the gate: begun but not counted.
    ASSERT_TRUE(WaitFor([&] { return irql == PASSIVE_LEVEL; }));
    // Running: queueing again runs it once more after this call.
    WdfWorkItemEnqueue(item);
    KeSetEvent(&gate, 0, FALSE);
    // Waits until the queued runs are over, which makes the count final. The two early enqueues
    // collapse into one run and the one made during that run adds another: 1 + 1 = 2.
    WdfWorkItemFlush(item);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(WdfWorkItemGetParentObject(item), parent);
    WdfObjectDelete(parent);
}

struct SELF_DELETE_CONTEXT {
    std::atomic<int>* Calls;
    std::atomic<int>* Destroyed;
    std::atomic<bool>* Returned;  // set by the callback just before it returns
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(SELF_DELETE_CONTEXT, GetSelfDeleteContext)

EVT_WDF_OBJECT_CONTEXT_DESTROY SelfDeleteDestroyed;
// Serves the work item and the timer test. Destroyed is raised last, so a test that reads 1 knows
// that the check of Returned has been made.
VOID SelfDeleteDestroyed(WDFOBJECT Object) {
    SELF_DELETE_CONTEXT* context = GetSelfDeleteContext(Object);
    // Freed only once the callback that deleted it is over.
    EXPECT_TRUE(context->Returned->load());
    (*context->Destroyed)++;
}

EVT_WDF_WORKITEM SelfDeletingWork;
// Deletes the object whose callback is running. The deletion cannot wait for that callback, which
// would be waiting for itself, so it returns at once and the destroy is put off.
VOID SelfDeletingWork(WDFWORKITEM WorkItem) {
    SELF_DELETE_CONTEXT* context = GetSelfDeleteContext(WorkItem);
    (*context->Calls)++;
    WdfObjectDelete(WorkItem);
    // Still usable until the callback returns.
    EXPECT_NE(WdfWorkItemGetParentObject(WorkItem), nullptr);
    // Uses the context after the deletion, which is valid only because the destroy is put off. It
    // is the last access, as the context may go once the callback returns.
    context->Returned->store(true);
}

TEST_F(WdfObjectTest, WorkItemDeletedFromItsOwnCallbackIsFreedWhenTheCallbackReturns) {
    std::atomic<int> calls{0};
    std::atomic<int> destroyed{0};
    std::atomic<bool> returned{false};
    WDF_WORKITEM_CONFIG config;
    WDF_WORKITEM_CONFIG_INIT(&config, SelfDeletingWork);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, SELF_DELETE_CONTEXT);
    attributes.EvtDestroyCallback = SelfDeleteDestroyed;
    WDFSTRING parent = Named("parent", nullptr);
    attributes.ParentObject = parent;
    WDFWORKITEM item = nullptr;
    ASSERT_EQ(WdfWorkItemCreate(&config, &attributes, &item), STATUS_SUCCESS);
    *GetSelfDeleteContext(item) = {&calls, &destroyed, &returned};
    WdfWorkItemEnqueue(item);
    // Polls destroyed and not calls, which already reads 1 before the deletion. The destroy
    // callback writes to locals of this test, so the test must not end before it.
    ASSERT_TRUE(WaitFor([&] { return destroyed == 1; }));
    EXPECT_EQ(calls, 1);
    WdfObjectDelete(parent);
}

TEST_F(WdfObjectTest, DeletingTheParentWaitsForARunningWorkItem) {
    std::atomic<int> calls{0};
    std::atomic<int> irql{-1};
    KEVENT gate;
    KeInitializeEvent(&gate, NotificationEvent, FALSE);
    WDF_WORKITEM_CONFIG config;
    WDF_WORKITEM_CONFIG_INIT(&config, ProbeWork);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, WORK_CONTEXT);
    WDFSTRING parent = Named("parent", nullptr);
    attributes.ParentObject = parent;
    WDFWORKITEM item = nullptr;
    ASSERT_EQ(WdfWorkItemCreate(&config, &attributes, &item), STATUS_SUCCESS);
    *GetWorkContext(item) = {&calls, &irql, &gate};
    WdfWorkItemEnqueue(item);
    ASSERT_TRUE(WaitFor([&] { return irql == PASSIVE_LEVEL; }));
    // The deletion below blocks until the callback ends, and the callback waits at the gate, so
    // another thread has to open it. The delay of 20 ms gives the deletion time to start waiting
    // first.
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        KeSetEvent(&gate, 0, FALSE);
    });
    WdfObjectDelete(parent);
    // The callback was over before the deletion returned.
    EXPECT_EQ(calls, 1);
    opener.join();
}

EVT_WDF_TIMER SelfDeletingTimer;
// Follows the order of SelfDeletingWork: count, delete, use the handle once more, then set
// Returned as the last access.
VOID SelfDeletingTimer(WDFTIMER Timer) {
    SELF_DELETE_CONTEXT* context = GetSelfDeleteContext(Timer);
    (*context->Calls)++;
    WdfObjectDelete(Timer);
    EXPECT_NE(WdfTimerGetParentObject(Timer), nullptr);
    context->Returned->store(true);
}

TEST_F(WdfObjectTest, PassiveTimerDeletedFromItsOwnCallbackIsFreedWhenTheCallbackReturns) {
    std::atomic<int> calls{0};
    std::atomic<int> destroyed{0};
    std::atomic<bool> returned{false};
    WDF_TIMER_CONFIG config;
    WDF_TIMER_CONFIG_INIT(&config, SelfDeletingTimer);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, SELF_DELETE_CONTEXT);
    attributes.EvtDestroyCallback = SelfDeleteDestroyed;
    // Puts the callback, and so the deletion made inside it, at PASSIVE_LEVEL.
    attributes.ExecutionLevel = WdfExecutionLevelPassive;
    WDFSTRING parent = Named("parent", nullptr);
    attributes.ParentObject = parent;
    WDFTIMER timer = nullptr;
    ASSERT_EQ(WdfTimerCreate(&config, &attributes, &timer), STATUS_SUCCESS);
    *GetSelfDeleteContext(timer) = {&calls, &destroyed, &returned};
    WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(1));
    ASSERT_TRUE(WaitFor([&] { return destroyed == 1; }));
    EXPECT_EQ(calls, 1);
    WdfObjectDelete(parent);
}

//
// Registry.
//
constexpr char kParametersPath[] =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\WdfObjTest\\Parameters";

// The result points at the caller's text and copies nothing, so the text has to outlive it. The
// callers pass string literals.
UNICODE_STRING Name(const char16_t* text) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, text);
    return name;
}

class WdfRegistryTest : public WdfObjectTest {
  protected:
    // The base class loads the driver first, since FrameworkDriver needs it. The values differ in
    // type and size: 4 bytes, 8 bytes, and 14 for the text, which is 6 characters and a terminator
    // of two bytes each.
    void SetUp() override {
        WdfObjectTest::SetUp();
        plat::reg::SetDword(kParametersPath, "Dword", 0x11223344);
        plat::reg::SetQword(kParametersPath, "Qword", 0x8877665544332211ull);
        plat::reg::SetString(kParametersPath, "Text", "JX_UDE");
        ASSERT_EQ(
            WdfDriverOpenParametersRegistryKey(FrameworkDriver(), KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key_),
            STATUS_SUCCESS);
    }
    void TearDown() override {
        // Closed before the base class unloads the driver and deletes the service key above this
        // one.
        WdfRegistryClose(key_);
        WdfObjectTest::TearDown();
    }

    WDFKEY key_ = nullptr;
};

struct QueryCase {
    const char16_t* value;
    // The length told to the query; the real buffer is larger, so that an overrun can be seen.
    ULONG length;
    NTSTATUS status;
    // The full size of the stored value, also when only part of it fits.
    ULONG queried;
    ULONG type;
    ULONG copied;  // bytes of the value that land in the buffer
};

TEST_F(WdfRegistryTest, QueryValueCopiesWhatFitsAndReportsTheFullLengthAndType) {
    const QueryCase cases[] = {
        {u"Dword", 4, STATUS_SUCCESS, 4, REG_DWORD, 4},
        {u"Dword", 8, STATUS_SUCCESS, 4, REG_DWORD, 4},  // a wider buffer: the rest stays as it was
        {u"Dword", 2, STATUS_BUFFER_OVERFLOW, 4, REG_DWORD, 2},
        {u"Qword", 8, STATUS_SUCCESS, 8, REG_QWORD, 8},
        {u"Qword", 4, STATUS_BUFFER_OVERFLOW, 8, REG_QWORD, 4},
        {u"Text", 14, STATUS_SUCCESS, 14, REG_SZ, 14},
        {u"Text", 6, STATUS_BUFFER_OVERFLOW, 14, REG_SZ, 6},
    };
    for (const QueryCase& c : cases) {
        SCOPED_TRACE(std::string(c.value, c.value + std::char_traits<char16_t>::length(c.value)) +
                     " length " + std::to_string(c.length));
        // Two bytes more than the longest copy of 14, so buffer[c.copied] below is inside the
        // array in each case.
        UCHAR buffer[16];
        memset(buffer, 0xAA, sizeof(buffer));
        ULONG queried = 0;
        ULONG type = 0;
        UNICODE_STRING name = Name(c.value);
        EXPECT_EQ(WdfRegistryQueryValue(key_, &name, c.length, buffer, &queried, &type), c.status);
        EXPECT_EQ(queried, c.queried);
        EXPECT_EQ(type, c.type);
        auto stored = plat::reg::GetValue(
            kParametersPath, std::string(c.value, c.value + std::char_traits<char16_t>::length(c.value)));
        ASSERT_TRUE(stored);
        EXPECT_EQ(memcmp(buffer, stored->data.data(), c.copied), 0);
        // For Dword with length 2, bytes 0 and 1 match the stored value and buffer[2] must still
        // hold the fill.
        EXPECT_EQ(buffer[c.copied], 0xAA) << "wrote past the copied bytes";
    }
    UNICODE_STRING missing = Name(u"Missing");
    UCHAR buffer[4];
    // Both results are optional: null for the length and the type is accepted.
    EXPECT_EQ(WdfRegistryQueryValue(key_, &missing, sizeof(buffer), buffer, nullptr, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(WdfRegistryTest, QueryULongAndQueryStringCheckTheValueType) {
    ULONG value = 0;
    UNICODE_STRING dword = Name(u"Dword");
    UNICODE_STRING qword = Name(u"Qword");
    UNICODE_STRING text = Name(u"Text");
    EXPECT_EQ(WdfRegistryQueryULong(key_, &dword, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0x11223344u);
    EXPECT_EQ(WdfRegistryQueryULong(key_, &qword, &value), STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(WdfRegistryQueryULong(key_, &text, &value), STATUS_OBJECT_TYPE_MISMATCH);

    // A text to start with, so that the refused query below can be shown to leave the string as it
    // was.
    UNICODE_STRING initial = Name(u"default");
    WDFSTRING string = nullptr;
    ASSERT_EQ(WdfStringCreate(&initial, WDF_NO_OBJECT_ATTRIBUTES, &string), STATUS_SUCCESS);
    EXPECT_EQ(WdfRegistryQueryString(key_, &dword, string), STATUS_OBJECT_TYPE_MISMATCH);
    UNICODE_STRING out;
    WdfStringGetUnicodeString(string, &out);
    EXPECT_EQ(std::u16string(out.Buffer, out.Length / 2), u"default");
    EXPECT_EQ(WdfRegistryQueryString(key_, &text, string), STATUS_SUCCESS);
    // Fetched again because out still describes the text from before the query.
    WdfStringGetUnicodeString(string, &out);
    EXPECT_EQ(std::u16string(out.Buffer, out.Length / 2), u"JX_UDE");
    WdfObjectDelete(string);
}

TEST_F(WdfRegistryTest, OpenKeyByKernelNameAndBelowAParent) {
    std::string error;
    // Creates Sub after the fixture has opened key_, so the relative open below also shows that an
    // open handle sees keys added later.
    ASSERT_TRUE(plat::reg::ImportText(
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\WdfObjTest\\Parameters\\Sub]\r\n"
        "\"Level\"=dword:00000007\r\n",
        &error))
        << error;
    WDFKEY absolute = nullptr;
    UNICODE_STRING path =
        Name(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\WdfObjTest\\Parameters\\Sub");
    // Without a parent key the name must be a full kernel path, where \Registry\Machine stands for
    // HKEY_LOCAL_MACHINE. Case does not matter: the path says System, the import SYSTEM.
    ASSERT_EQ(WdfRegistryOpenKey(nullptr, &path, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &absolute),
              STATUS_SUCCESS);
    WDFKEY relative = nullptr;
    UNICODE_STRING sub = Name(u"Sub");
    ASSERT_EQ(WdfRegistryOpenKey(key_, &sub, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &relative), STATUS_SUCCESS);
    UNICODE_STRING level = Name(u"Level");
    for (WDFKEY key : {absolute, relative}) {
        ULONG value = 0;
        EXPECT_EQ(WdfRegistryQueryULong(key, &level, &value), STATUS_SUCCESS);
        EXPECT_EQ(value, 7u);
        WdfRegistryClose(key);
    }
    UNICODE_STRING missing = Name(u"NoSuchKey");
    WDFKEY none = nullptr;
    EXPECT_EQ(WdfRegistryOpenKey(key_, &missing, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &none),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

}  // namespace
