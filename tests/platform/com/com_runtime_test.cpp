// The COM runtime: apartments counted per thread, activation over the class table with injected
// failures, connection points with cookies, BSTR and SAFEARRAY bounds and ownership.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <ocidl.h>
#include <oleauto.h>

#include "com_object.h"
#include "plat/com.h"

namespace {

// The interface id and the class id differ only in their first field, 0x1b8a7c31 against
// 0x1b8a7c32, so one can never match where the other is expected.
constexpr IID kIidTestEvents = {0x1b8a7c31, 0x2f4e, 0x4c0a, {0x9d, 0x11, 0x5e, 0x27, 0x44, 0x90, 0x01, 0x02}};
constexpr CLSID kClsidTest = {0x1b8a7c32, 0x2f4e, 0x4c0a, {0x9d, 0x11, 0x5e, 0x27, 0x44, 0x90, 0x01, 0x02}};

struct ITestEvents : public IUnknown {
    STDMETHOD(OnTick)(int value) PURE;
};

// A sink that counts its references and the events it received.
class TestSink : public ITestEvents {
  public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        // A sink must answer to its event id, because Advise asks for that interface before it
        // registers anything. Success hands out a counted pointer that the caller has to release;
        // refusal leaves null behind.
        if (riid == IID_IUnknown || riid == kIidTestEvents) {
            *ppv = static_cast<ITestEvents*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    // Reaching zero deletes nothing, since the sinks are locals of the tests. The count is there
    // to be inspected: it starts at 1 for the test's own reference and must be back at 1 once the
    // runtime has let go.
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    STDMETHODIMP OnTick(int value) override {
        // Values are summed, not calls counted, so events of 3 and then 1 leave 4, and a sink that
        // missed the second stays at 3.
        ticks += value;
        return S_OK;
    }
    std::atomic<ULONG> refs{1};
    std::atomic<int> ticks{0};
};

// A sink without the event interface.
class DeafSink : public IUnknown {
  public:
    // Knowing nothing but IUnknown makes this object serve two failure paths: Advise has to reject
    // it as a sink, and activation has to report E_NOINTERFACE when asked for the event interface.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        *ppv = riid == IID_IUnknown ? this : nullptr;
        if (*ppv == nullptr) {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    std::atomic<ULONG> refs{1};
};

// A container with one point, counting its own references.
class Source : public IConnectionPointContainer {
  public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (riid == IID_IUnknown || riid == IID_IConnectionPointContainer) {
            *ppv = static_cast<IConnectionPointContainer*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
    // A point returned from here holds a reference on this container, so refs goes from 1 to 2
    // until the caller releases the point.
    STDMETHODIMP FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override {
        return points.Find(riid, ppCP);
    }
    std::atomic<ULONG> refs{1};
    // Declared after refs because members are initialised in declaration order: the count already
    // stands at 1 when the points receive this container's pointer. The list names the one
    // interface that can be connected.
    plat::com::ConnectionPoints points{this, {kIidTestEvents}};
};

// The apartment count belongs to a thread, so the checks run on a fresh one that starts at zero
// and leaves the test runner's thread untouched.
TEST(ComApartment, CountsPerThreadAndRefusesTheOtherModel) {
    std::thread([] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        // S_FALSE is still a success and still counts, so it needs its own CoUninitialize.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        // A refused call adds nothing, which is why the count below is 2 and not 3. It must not be
        // paired with a CoUninitialize.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
        EXPECT_EQ(plat::com::ApartmentInitCount(), 2);
        CoUninitialize();
        EXPECT_EQ(plat::com::ApartmentInitCount(), 1);
        EXPECT_TRUE(plat::com::InMultithreadedApartment());
        CoUninitialize();
        EXPECT_EQ(plat::com::ApartmentInitCount(), 0);
        CoUninitialize();  // unbalanced: nothing happens
        EXPECT_EQ(plat::com::ApartmentInitCount(), 0);
    }).join();
}

TEST(ComApartment, UninitialisedThreadJoinsTheMtaOnlyWhileItExists) {
    // The object is static so that it outlives the short threads that ask for it, and its pointer
    // can be checked after they are joined.
    plat::com::RegisterClass(kClsidTest, [](REFIID, void** ppv) {
        static DeafSink object;
        *ppv = &object;
        return S_OK;
    });
    void* object = nullptr;
    std::thread([&] {
        // No thread is in the multithreaded apartment yet, so a registered class is not enough,
        // and the result pointer stays null.
        EXPECT_EQ(CoCreateInstance(kClsidTest, nullptr, CLSCTX_ALL, IID_IUnknown, &object),
                  CO_E_NOTINITIALIZED);
    }).join();
    EXPECT_EQ(object, nullptr);

    std::atomic<bool> entered{false};
    std::atomic<bool> leave{false};
    std::thread holder([&] {
        (void)CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        entered = true;
        // This thread's single initialisation keeps the apartment in existence, so it must not
        // leave before the activation below has finished.
        while (!leave) {
            std::this_thread::yield();
        }
        CoUninitialize();
    });
    // Without this wait the next thread could ask for the object before the apartment exists and
    // fail with CO_E_NOTINITIALIZED.
    while (!entered) {
        std::this_thread::yield();
    }
    // This thread never calls CoInitializeEx itself; it succeeds through the apartment that the
    // holder keeps open.
    std::thread([&] {
        EXPECT_EQ(CoCreateInstance(kClsidTest, nullptr, CLSCTX_ALL, IID_IUnknown, &object), S_OK);
    }).join();
    EXPECT_NE(object, nullptr);
    // Must come before the join, or the holder would spin forever and the join would never return.
    leave = true;
    holder.join();
    // The class table outlives a test, and the activation test registers the same id, so the entry
    // is removed here.
    plat::com::UnregisterClass(kClsidTest);
}

TEST(ComActivation, InjectedFailuresThenTheClass) {
    // Insisting on S_OK means that no earlier test may leave this thread initialised, since a
    // repeated call would give S_FALSE and stop the test here.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // Static storage lets the captureless factory lambda below name the object.
    static DeafSink object;
    plat::com::RegisterClass(kClsidTest,
                             [](REFIID riid, void** ppv) { return object.QueryInterface(riid, ppv); });
    // A count of 2 makes the next two activations fail with this code; the third reaches the
    // factory.
    plat::com::InjectCreateFailure(kClsidTest, E_OUTOFMEMORY, 2);
    // Starts as a non-null marker, so the null check after the failure proves that the runtime
    // cleared it.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(CoCreateInstance(kClsidTest, nullptr, CLSCTX_ALL, IID_IUnknown, &out), E_OUTOFMEMORY);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(CoCreateInstance(kClsidTest, nullptr, CLSCTX_ALL, IID_IUnknown, &out), E_OUTOFMEMORY);
    EXPECT_EQ(CoCreateInstance(kClsidTest, nullptr, CLSCTX_ALL, IID_IUnknown, &out), S_OK);
    EXPECT_EQ(out, static_cast<IUnknown*>(&object));
    // Gives back the reference that QueryInterface took during activation; without it the final
    // count would be 2.
    static_cast<IUnknown*>(out)->Release();
    // Here the class is found and the error is its own: the factory's QueryInterface refuses the
    // event interface and the runtime passes that code on.
    EXPECT_EQ(CoCreateInstance(kClsidTest, nullptr, CLSCTX_ALL, kIidTestEvents, &out), E_NOINTERFACE);
    // A non-null outer object asks for aggregation, which is refused even though the class and the
    // interface are both available.
    EXPECT_EQ(CoCreateInstance(kClsidTest, &object, CLSCTX_ALL, IID_IUnknown, &out), CLASS_E_NOAGGREGATION);
    plat::com::UnregisterClass(kClsidTest);
    EXPECT_EQ(CoCreateInstance(kClsidTest, nullptr, CLSCTX_ALL, IID_IUnknown, &out), REGDB_E_CLASSNOTREG);
    // One successful activation was released and the failed ones left no reference, so just the
    // object's initial 1 remains.
    EXPECT_EQ(object.refs, 1u);
    CoUninitialize();
}

TEST(ConnectionPoint, CookiesSinkReferencesAndContainerLifetime) {
    Source source;
    IConnectionPoint* point = nullptr;
    ASSERT_EQ(source.FindConnectionPoint(kIidTestEvents, &point), S_OK);
    EXPECT_EQ(source.refs, 2u);  // the point holds its container
    IConnectionPoint* none = nullptr;
    // The container supports IUnknown as an interface but has no connection point for it, which is
    // a different question.
    EXPECT_EQ(source.FindConnectionPoint(IID_IUnknown, &none), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(none, nullptr);

    TestSink first;
    TestSink second;
    DWORD c1 = 0;
    DWORD c2 = 0;
    ASSERT_EQ(point->Advise(&first, &c1), S_OK);
    ASSERT_EQ(point->Advise(&second, &c2), S_OK);
    // Zero is kept free to mean no connection; Unadvise(0) is refused further down.
    EXPECT_NE(c1, 0u);
    EXPECT_NE(c1, c2);
    // One reference is the test's own and one is held by the registration.
    EXPECT_EQ(first.refs, 2u);

    DeafSink deaf;
    // Starts at 99 so that the zero below proves a failed Advise resets the cookie.
    DWORD c3 = 99;
    EXPECT_EQ(point->Advise(&deaf, &c3), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(c3, 0u);
    EXPECT_EQ(deaf.refs, 1u);

    // Firing goes through the container's own point list, not through the interface pointer a
    // client holds, and reaches both registered sinks.
    source.points.Fire<ITestEvents>(kIidTestEvents, [](ITestEvents* sink) { sink->OnTick(3); });
    EXPECT_EQ(first.ticks, 3);
    EXPECT_EQ(second.ticks, 3);

    EXPECT_EQ(point->Unadvise(c1), S_OK);
    // A cookie is spent once used, so a repeated Unadvise reports an error and does not release
    // the sink again.
    EXPECT_EQ(point->Unadvise(c1), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(point->Unadvise(0), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(first.refs, 1u);
    source.points.Fire<ITestEvents>(kIidTestEvents, [](ITestEvents* sink) { sink->OnTick(1); });
    EXPECT_EQ(first.ticks, 3);
    // The second sink has 3 + 1 = 4, while the disconnected first one stays at 3.
    EXPECT_EQ(second.ticks, 4);

    // A new registration never gets a cookie handed out before.
    DWORD c4 = 0;
    ASSERT_EQ(point->Advise(&first, &c4), S_OK);
    // The same sink under a new cookie means that a stale copy of c1 cannot cut the new
    // connection.
    EXPECT_NE(c4, c1);
    EXPECT_NE(c4, c2);
    EXPECT_EQ(point->Unadvise(c4), S_OK);
    EXPECT_EQ(point->Unadvise(c2), S_OK);
    EXPECT_EQ(second.refs, 1u);
    // The point's reference on its container goes with it, taking the count from 2 to 1 before the
    // local container is destroyed.
    point->Release();
    EXPECT_EQ(source.refs, 1u);
}

TEST(Bstr, LengthPrefixEmbeddedNulAndNull) {
    BSTR s = SysAllocString(u"radio");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(SysStringLen(s), 5u);
    // The terminator sits just past the counted characters: length 5, so index 5 is readable and
    // zero.
    EXPECT_EQ(s[5], u'\0');
    SysFreeString(s);

    const char16_t withNul[] = {u'a', 0, u'b'};
    // The explicit length carries the zero in the middle. A copy that stopped at the first zero
    // would give length 1 and lose the 'b'.
    BSTR t = SysAllocStringLen(withNul, 3);
    EXPECT_EQ(SysStringLen(t), 3u);
    EXPECT_EQ(t[2], u'b');
    SysFreeString(t);

    // With no source text the length alone sets the size, and the string begins with a zero.
    BSTR z = SysAllocStringLen(nullptr, 4);
    EXPECT_EQ(SysStringLen(z), 4u);
    EXPECT_EQ(z[0], 0);
    SysFreeString(z);

    // Null stands for an empty string throughout: it allocates to null, has length 0 and can be
    // freed.
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);
}

// The upper bound is inclusive, lower + count - 1, and is written out so the test does not repeat
// the formula: -2 with 5 elements ends at 2, and an empty vector ends one below its start.
struct BoundsCase {
    LONG lower;
    ULONG count;
    LONG upper;
};

class SafeArrayBounds : public ::testing::TestWithParam<BoundsCase> {};

TEST_P(SafeArrayBounds, VectorBoundsAndIndexing) {
    const BoundsCase c = GetParam();
    SAFEARRAY* psa = SafeArrayCreateVector(VT_UI4, c.lower, c.count);
    ASSERT_NE(psa, nullptr);
    LONG lb = 7;
    LONG ub = 7;
    ASSERT_EQ(SafeArrayGetLBound(psa, 1, &lb), S_OK);
    ASSERT_EQ(SafeArrayGetUBound(psa, 1, &ub), S_OK);
    EXPECT_EQ(lb, c.lower);
    EXPECT_EQ(ub, c.upper);
    // Dimensions are numbered from 1, so a vector has neither a dimension 0 nor a dimension 2.
    EXPECT_EQ(SafeArrayGetLBound(psa, 0, &lb), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetUBound(psa, 2, &ub), DISP_E_BADINDEX);

    void* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(psa, &data), S_OK);
    ASSERT_NE(data, nullptr);
    for (ULONG i = 0; i < c.count; ++i) {
        static_cast<ULONG*>(data)[i] = 100 + i;
    }
    // Access holds a lock, and a locked array refuses destruction but stays intact, as the element
    // reads below rely on.
    EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);
    ASSERT_EQ(SafeArrayUnaccessData(psa), S_OK);
    // The one lock is already gone, so a second release is an error.
    EXPECT_EQ(SafeArrayUnaccessData(psa), E_UNEXPECTED);

    // Raw data is indexed from 0 but elements from the lower bound: for {-2, 5, 2}, index -2 reads
    // 100 and index 2 reads 104. An empty vector has upper below lower, so the loop is skipped.
    for (LONG i = c.lower; i <= c.upper; ++i) {
        ULONG v = 0;
        ASSERT_EQ(SafeArrayGetElement(psa, &i, &v), S_OK);
        EXPECT_EQ(v, static_cast<ULONG>(100 + (i - c.lower)));
    }
    // Both neighbours of the range must fail, also for an empty vector: {10, 0, 9} tries 9 and 10.
    LONG below = c.lower - 1;
    LONG above = c.upper + 1;
    ULONG v = 0;
    EXPECT_EQ(SafeArrayGetElement(psa, &below, &v), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayGetElement(psa, &above, &v), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

INSTANTIATE_TEST_SUITE_P(Vectors, SafeArrayBounds,
                         ::testing::Values(BoundsCase{0, 4, 3}, BoundsCase{1, 1, 1}, BoundsCase{-2, 5, 2},
                                           BoundsCase{0, 0, -1}, BoundsCase{10, 0, 9}));

TEST(SafeArray, TwoDimensionsStoreBoundsLastFirst) {
    // A bound gives the element count before the lower bound, so {3, 5} means three elements
    // starting at 5.
    SAFEARRAYBOUND bounds[2] = {{2, 1}, {3, 5}};  // first dimension 1..2, second 5..7
    SAFEARRAY* psa = SafeArrayCreate(VT_I4, 2, bounds);
    ASSERT_NE(psa, nullptr);
    LONG lb = 0;
    LONG ub = 0;
    ASSERT_EQ(SafeArrayGetLBound(psa, 2, &lb), S_OK);
    ASSERT_EQ(SafeArrayGetUBound(psa, 2, &ub), S_OK);
    EXPECT_EQ(lb, 5);
    EXPECT_EQ(ub, 7);
    // The descriptor holds the bounds in reverse, so slot 0 describes the second dimension,
    // although the query functions number dimensions in the caller's order.
    EXPECT_EQ(psa->rgsabound[0].lLbound, 5);  // as Windows keeps them
    // Indices are given first dimension first. {2, 7} is the last valid pair and would be out of
    // range if the two were swapped.
    LONG inside[2] = {2, 7};
    LONG outside[2] = {3, 5};
    // Starts at -1 so that reading 0 proves new elements are zeroed.
    LONG value = -1;
    EXPECT_EQ(SafeArrayGetElement(psa, inside, &value), S_OK);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(SafeArrayGetElement(psa, outside, &value), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK);
}

TEST(SafeArray, RefusesBadTypesDimensionsAndForeignPointers) {
    SAFEARRAYBOUND bound{1, 0};
    EXPECT_EQ(SafeArrayCreate(VT_RECORD, 1, &bound), nullptr);
    EXPECT_EQ(SafeArrayCreate(VT_UI1, 0, &bound), nullptr);
    EXPECT_EQ(SafeArrayCreate(VT_UI1, 1, nullptr), nullptr);
    // About 2^64 elements of 8 bytes do not fit in a 64-bit size, so the multiplication has to be
    // checked, or a wrapped product would pass for a small request.
    SAFEARRAYBOUND huge[2] = {{0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 0}};
    EXPECT_EQ(SafeArrayCreate(VT_UI8, 2, huge), nullptr);

    // A descriptor that SafeArrayCreate did not make is refused, even with a plausible dimension
    // count; freeing it would release stack memory.
    SAFEARRAY foreign{};
    foreign.cDims = 1;
    EXPECT_EQ(SafeArrayDestroy(&foreign), E_INVALIDARG);
    EXPECT_EQ(SafeArrayDestroy(nullptr), S_OK);

    SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 0, 2);
    ASSERT_EQ(SafeArrayDestroy(psa), S_OK);
    EXPECT_EQ(SafeArrayDestroy(psa), E_INVALIDARG);  // already destroyed
}

TEST(SafeArray, ElementsOfBstrAndUnknownArraysAreCopiesTheArrayOwns) {
    SAFEARRAY* names = SafeArrayCreateVector(VT_BSTR, 0, 2);
    ASSERT_NE(names, nullptr);
    BSTR* slots = nullptr;
    ASSERT_EQ(SafeArrayAccessData(names, reinterpret_cast<void**>(&slots)), S_OK);
    // Storing into the slot hands the string to the array, so the test must not free it.
    slots[0] = SysAllocString(u"first");
    ASSERT_EQ(SafeArrayUnaccessData(names), S_OK);
    LONG index = 0;
    BSTR copy = nullptr;
    ASSERT_EQ(SafeArrayGetElement(names, &index, &copy), S_OK);
    // The caller receives its own allocation and frees it below, while the array keeps the
    // original.
    EXPECT_NE(copy, slots[0]);
    EXPECT_EQ(std::u16string(copy), u"first");
    SysFreeString(copy);
    index = 1;
    ASSERT_EQ(SafeArrayGetElement(names, &index, &copy), S_OK);
    // A slot that was never filled comes back as null, and the call still succeeds.
    EXPECT_EQ(copy, nullptr);
    EXPECT_EQ(SafeArrayDestroy(names), S_OK);  // frees "first"

    TestSink sink;
    SAFEARRAY* objects = SafeArrayCreateVector(VT_UNKNOWN, 0, 1);
    IUnknown** items = nullptr;
    ASSERT_EQ(SafeArrayAccessData(objects, reinterpret_cast<void**>(&items)), S_OK);
    // A raw store into the slot counts nothing, so the reference the array will release has to be
    // added by hand.
    sink.AddRef();
    items[0] = &sink;
    ASSERT_EQ(SafeArrayUnaccessData(objects), S_OK);
    IUnknown* got = nullptr;
    index = 0;
    ASSERT_EQ(SafeArrayGetElement(objects, &index, &got), S_OK);
    // One for the test, one for the array's slot and one for the pointer just returned.
    EXPECT_EQ(sink.refs, 3u);
    got->Release();
    EXPECT_EQ(SafeArrayDestroy(objects), S_OK);
    EXPECT_EQ(sink.refs, 1u);
}

TEST(ComMta, PostedWorkRunsInOrderOnTheWorkerNotTheCaller) {
    std::vector<int> order;
    std::atomic<bool> on_worker{true};
    std::atomic<bool> in_mta{true};
    for (int i = 0; i < 5; ++i) {
        // The index is captured by value because the loop moves on before the work runs. The rest
        // is captured by reference, so the test must wait for idle before its locals go away.
        plat::com::PostToMta([&, i] {
            order.push_back(i);
            // The flag starts true and is and-ed, so one item on the wrong thread leaves it false
            // for good.
            on_worker = on_worker && plat::com::OnMtaWorker();
            in_mta = in_mta && plat::com::InMultithreadedApartment();
        });
    }
    // The vector has no lock; it may be read only once the posted work has finished.
    plat::com::WaitMtaIdle();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(on_worker);
    EXPECT_TRUE(in_mta);
    EXPECT_FALSE(plat::com::OnMtaWorker());
}

}  // namespace
