// WPP-style trace points: provider registration, levels and flag bits, the WPP format extensions,
// and DbgPrint, all recorded by the platform trace sink.
#include <gtest/gtest.h>
#include <km/test.h>
#include <ntddk.h>

// clang-format off
#define WPP_CONTROL_GUIDS                                                                    \
    WPP_DEFINE_CONTROL_GUID(TestTraceGuid, (b711f065,dc3b,4d7c,9c25,1f3bfa4aaf66),           \
        WPP_DEFINE_BIT(TRACE_DRIVER)                                                         \
        WPP_DEFINE_BIT(TRACE_DEVICE)                                                         \
        WPP_DEFINE_BIT(TRACE_QUEUE))
// clang-format on
#define WPP_COMPONENT_NAME "wpptest"
#include <wpptrace.h>

#include "plat/trace.h"

namespace {

// Written out by hand, separately from the macro text, so that the comparison below checks how the
// text is turned into a GUID.
constexpr GUID kControl = {0xb711f065, 0xdc3b, 0x4d7c, {0x9c, 0x25, 0x1f, 0x3b, 0xfa, 0x4a, 0xaf, 0x66}};
static_assert(WppControlGuid_ == kControl, "the control GUID comes from the WPP_CONTROL_GUIDS text");
// The value is a bit number, not a mask: TRACE_QUEUE is bit 2, so its mask is 1 << 2, or 4.
static_assert(WPP_BIT_TRACE_QUEUE == 2, "bits count from 0 in the order defined");

// Each test starts with an empty, enabled sink and a registered provider.
class Wpp : public testing::Test {
  protected:
    void SetUp() override {
        plat::trace::Enable(true);
        plat::trace::Clear();
        WPP_INIT_TRACING(nullptr, nullptr);
    }
    void TearDown() override {
        WPP_CLEANUP(nullptr);
        // Tests narrow the provider's level and flags, and this puts everything back on for the
        // next one. Cleanup may run a second time here, after a test that already did it.
        km::test::SetTraceProvider(kControl, TRACE_LEVEL_VERBOSE, 0xFFFFFFFFu);
        plat::trace::Enable(false);
    }

    // The sink is shared, so lines from other components are dropped; otherwise they would upset
    // the exact counts in the tests.
    static std::vector<plat::trace::Line> Lines() {
        std::vector<plat::trace::Line> mine;
        for (auto& line : plat::trace::Snapshot()) {
            if (line.component == "wpptest") {
                mine.push_back(line);
            }
        }
        return mine;
    }
};

TEST_F(Wpp, TraceEventsFormatsTheExtensions) {
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    GUID g = kControl;
    // %!FUNC! takes no argument, so the list starts with the first status. A known status prints
    // its name, while 0x12345 has none and prints as eight hex digits. 1 << 40 in hex is a 1
    // followed by ten zeros.
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DEVICE,
                "%!FUNC! failed %!STATUS! (%!STATUS!) %!GUID! %ws %I64x %!bool!", status, 0x12345, &g,
                u"name", 0x1ULL << 40, 1);
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, TRACE_LEVEL_ERROR);
    EXPECT_EQ(lines[0].flags, 1u << 1);
    EXPECT_EQ(lines[0].text,
              "TestBody failed STATUS_INSUFFICIENT_RESOURCES (0x00012345) "
              "b711f065-dc3b-4d7c-9c25-1f3bfa4aaf66 name 10000000000 true");
}

TEST_F(Wpp, LevelsAndFlagsSelectTracePoints) {
    // Lower numbers are more severe: ERROR (2) passes a limit of WARNING (3), INFORMATION (4) does
    // not. TRACE_DRIVER is stopped by its flag, whatever its level.
    km::test::SetTraceProvider(kControl, TRACE_LEVEL_WARNING, 1u << WPP_BIT_TRACE_QUEUE);
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_QUEUE, "kept %d", 1);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_QUEUE, "too verbose %d", 2);
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "flag off %d", 3);
    // Carries no level, so only the flag decides whether it is recorded.
    DoTraceMessage(TRACE_QUEUE, "message %d", 4);
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "kept 1");
    EXPECT_EQ(lines[1].text, "message 4");
}

// Goes up whenever a trace argument is really evaluated, so a count of 0 proves that a disabled
// trace point skips its arguments as well as its output.
int g_evaluations = 0;
int Counted() {
    return ++g_evaluations;
}

TEST_F(Wpp, DisabledTracePointsEvaluateNothing) {
    km::test::SetTraceProvider(kControl, TRACE_LEVEL_NONE, 0);
    TraceEvents(TRACE_LEVEL_CRITICAL, TRACE_DRIVER, "%d", Counted());
    // The provider is opened fully again, so that only the disabled sink can be what stops the
    // next trace point.
    plat::trace::Enable(false);
    km::test::SetTraceProvider(kControl, TRACE_LEVEL_VERBOSE, 0xFFFFFFFFu);
    TraceEvents(TRACE_LEVEL_CRITICAL, TRACE_DRIVER, "%d", Counted());  // the sink records nothing
    EXPECT_EQ(g_evaluations, 0);
    WPP_CLEANUP(nullptr);
    plat::trace::Enable(true);
    TraceEvents(TRACE_LEVEL_CRITICAL, TRACE_DRIVER, "%d", Counted());  // tracing stopped
    EXPECT_EQ(g_evaluations, 0);
    EXPECT_TRUE(Lines().empty());
}

// An unknown extension still yields one line, carrying the error text, so a mistake in a trace
// format does not stop the program.
TEST_F(Wpp, ABadFormatIsRecordedNotFatal) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_DRIVER, "value %!NOSUCH!", 5);
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].text.find("bad trace format"), std::string::npos);
}

// Needs no WPP registration, so it does not use the fixture and turns the sink on and off itself.
TEST(DebugPrint, GoesToTheTraceSink) {
    plat::trace::Enable(true);
    plat::trace::Clear();
    DbgPrint("module %s state %lu\n", "ready", 2u);
    EXPECT_TRUE(plat::trace::Contains("debug", "module ready state 2"));
    plat::trace::Enable(false);
}

}  // namespace
