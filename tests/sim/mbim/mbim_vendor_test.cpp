// The vendor functionality level and its events, the scenario hooks (power-on level, modem reset,
// late, lost and failing answers), the channel adapter and concurrent use.
#include <atomic>
#include <set>
#include <thread>

#include "mbim_test_support.h"
#include "sim/mbim/mbim_channel.h"

namespace {

using namespace mbimtest;
using Action = sim::MbimFault::Action;

class MbimVendor : public MbimFixture {};

// The parameter is the level the function is built with. The function is not opened until the test
// has passed it on.
class MbimPowerOnLevel : public MbimFixture, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(MbimPowerOnLevel, IsAnsweredAndComesBackAfterAReset) {
    sim::MbimParams p;
    p.power_on_level = GetParam();
    Make(p);
    OpenFunction();
    EXPECT_EQ(Query(kVendor, 1).info, U32Info(GetParam()));
    // Always differs from the parameter: 1 gives 0, while 0 and 4 give 1. Otherwise the reset
    // would have nothing to undo.
    const uint32_t other = GetParam() == 1 ? 0 : 1;
    EXPECT_EQ(Set(kVendor, 1, U32Info(other)).info, U32Info(other));
    fn_->ResetModem();
    // The reset queues indications, and the query below would return the first of them in place of
    // its own answer.
    Drain();
    EXPECT_EQ(fn_->FunctionalityLevel(), GetParam());
    EXPECT_EQ(Query(kVendor, 1).info, U32Info(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Levels, MbimPowerOnLevel, ::testing::Values(0u, 1u, 4u));

TEST_F(MbimVendor, InvalidSettingsAreRefusedByName) {
    // `change` spoils one setting of otherwise valid parameters, and `names` is the text that the
    // exception must mention. Lambdas without captures convert to the plain function pointer.
    struct Case {
        void (*change)(sim::MbimParams&);
        const char* names;
    };
    const Case cases[] = {
        {[](sim::MbimParams& p) { p.power_on_level = 2; }, "power_on_level"},
        {[](sim::MbimParams& p) { p.max_control_message = 32; }, "max_control_message"},
        {[](sim::MbimParams& p) { p.fragment_timeout_ms = 0; }, "fragment_timeout_ms"},
        {[](sim::MbimParams& p) { p.pci_device_id = 0x1234; }, "pci_device_id"},
        {[](sim::MbimParams& p) { p.ready_state = 9; }, "ready_state"},
        {[](sim::MbimParams& p) { p.device_id.assign(200, '1'); }, "identity"},
    };
    for (const Case& c : cases) {
        sim::MbimParams p;
        c.change(p);
        try {
            sim::MbimFunction f(p);
            // Reached only when the constructor did not throw. The loop goes on, so one accepted
            // setting does not hide the others.
            ADD_FAILURE() << "accepted a bad " << c.names;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
        }
    }
}

TEST_F(MbimVendor, SettingFullFunctionIndicatesRadioRegistrationAndPacketService) {
    OpenFunction();
    fn_->Receive(Command(11, kVendor, 1, 1, U32Info(1)));
    auto out = Drain();
    // The answer and three indications, with the answer first. The fixed order is radio,
    // registration, packet service, which are CIDs 3, 9 and 10.
    ASSERT_EQ(out.size(), 4u);
    Done set = Parse(out[0]);
    EXPECT_EQ(set.tid, 11u);
    EXPECT_EQ(set.status, 0u);
    EXPECT_EQ(set.info, U32Info(1));
    const uint32_t cids[] = {3, 9, 10};
    for (size_t i = 0; i < 3; ++i) {
        Done ind = Parse(out[1 + i]);
        EXPECT_EQ(ind.type, 0x80000007u);
        EXPECT_EQ(ind.tid, 0u);
        EXPECT_TRUE(SameService(ind.service, 0, kBasicConnect));
        EXPECT_EQ(ind.cid, cids[i]);
    }
    // The second word is the software switch, now 1. It is the same structure that a query for CID
    // 3 returns.
    EXPECT_EQ(Parse(out[1]).info, (Bytes{1, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(fn_->FunctionalityLevel(), 1u);

    // The same level again changes nothing and indicates nothing.
    fn_->Receive(Command(12, kVendor, 1, 1, U32Info(1)));
    // Only the answer is left, because the three indications report a change and there was none.
    EXPECT_EQ(Drain().size(), 1u);
}

// The radio has to be on first, so that the fall from level 1 back to 4 is a change worth
// indicating. The vendor event with CID 1 comes first, then the three basic connect states.
TEST_F(MbimVendor, ModemResetIndicatesEventOneAndTheRadioGoingOff) {
    OpenFunction();
    Set(kVendor, 1, U32Info(1));
    Drain();
    fn_->ResetModem();
    auto out = Drain();
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0],
              (Bytes{0x07, 0x00, 0x00, 0x80, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                     0x00, 0x00, 0x00, 0x00, 0x00, 0x84, 0x60, 0x49, 0x60, 0x80, 0x59, 0x16, 0x05, 0x65, 0xdc,
                     0xad, 0xef, 0xab, 0xaa, 0xed, 0x27, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(Parse(out[1]).info, (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(At32(Parse(out[2]).info, 4), 1u);  // deregistered
    EXPECT_EQ(fn_->FunctionalityLevel(), 4u);
}

// Covers both closed states, before the first open and after a close. Events raised then are
// dropped and not kept for the next session.
TEST_F(MbimVendor, EventsAreNotIndicatedWhileClosed) {
    Make();
    fn_->IndicateOpenDone();
    fn_->ResetModem();
    EXPECT_FALSE(fn_->Poll());
    OpenFunction();
    Set(kVendor, 1, U32Info(1));
    Drain();
    Ask(Close(3));
    fn_->ResetModem();
    EXPECT_FALSE(fn_->Poll());
    EXPECT_EQ(fn_->FunctionalityLevel(), 4u) << "the level falls back all the same";

    // Opening already drains its own open-done event, so the single one found below comes from the
    // explicit call.
    OpenFunction();
    fn_->IndicateOpenDone();
    auto out = Drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(Parse(out[0]).type, 0x80000007u);
    EXPECT_EQ(Parse(out[0]).cid, 2u);
}

// Scenario faults on answers.

sim::MbimFault Fault(Action action, int32_t count = 1) {
    sim::MbimFault f;
    f.action = action;
    f.count = count;
    return f;
}

// A failed set is not carried out: the level stays 4 and the information is empty. The second set
// goes through because the count of 1 is used up.
TEST_F(MbimVendor, FailingAnswerCarriesTheStatusAndChangesNothing) {
    OpenFunction();
    sim::MbimFault f = Fault(Action::kFail);
    f.status = 14;
    fn_->InjectFault(f);
    Done d = Set(kVendor, 1, U32Info(1));
    EXPECT_EQ(d.status, 14u);
    EXPECT_TRUE(d.info.empty());
    EXPECT_EQ(fn_->FunctionalityLevel(), 4u);
    EXPECT_EQ(Set(kVendor, 1, U32Info(1)).status, 0u) << "the fault applied once";
}

// The host sees success with two bytes of information while the level has not moved, so the
// replacement stands in for the command as well as for its answer.
TEST_F(MbimVendor, ReplacedAnswerCarriesTheScenarioPayloadAndChangesNothing) {
    OpenFunction();
    sim::MbimFault f = Fault(Action::kReplace);
    f.status = 0;
    f.information = {1, 0};  // too short to be a level
    fn_->InjectFault(f);
    Done d = Set(kVendor, 1, U32Info(1));
    EXPECT_EQ(d.status, 0u);
    EXPECT_EQ(d.info, (Bytes{1, 0}));
    EXPECT_EQ(fn_->FunctionalityLevel(), 4u);
}

TEST_F(MbimVendor, FaultsMatchByCommandTypeAndLastUntilCleared) {
    OpenFunction();
    // No status is set here, so the failing sets show the default, 2.
    sim::MbimFault f = Fault(Action::kFail, -1);
    // Limits the fault to sets. The queries between them must neither fail nor use it up.
    f.command_type = 1;
    fn_->InjectFault(f);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Set(kVendor, 1, U32Info(1)).status, 2u);
        EXPECT_EQ(Query(kVendor, 1).status, 0u);
    }
    EXPECT_EQ(Query(kBasicConnect, 16).status, 0u);
    fn_->ClearFaults();
    EXPECT_EQ(Set(kVendor, 1, U32Info(1)).status, 0u);
}

// Unlike the failing and replaced answers, a dropped one leaves the command in force: the level
// becomes 1 and the indications are still sent.
TEST_F(MbimVendor, LostAnswerIsNeverSentButTheCommandTookEffect) {
    OpenFunction();
    fn_->InjectFault(Fault(Action::kDrop));
    fn_->Receive(Command(21, kVendor, 1, 1, U32Info(1)));
    for (const Bytes& t : Drain()) {
        EXPECT_NE(At32(t, 0), 0x80000003u) << "only the radio indications";
    }
    // Waiting makes sure that the answer is gone for good and not merely late.
    EXPECT_FALSE(fn_->WaitForTransfer(2000));
    EXPECT_EQ(fn_->FunctionalityLevel(), 1u);
    Done next = Query(kVendor, 1);
    EXPECT_EQ(next.tid, tid_);
    EXPECT_EQ(next.info, U32Info(1));
}

// The count of 1 holds back only the first query, so the second overtakes it. The host has to
// match answers by transaction ID, because order tells it nothing here.
TEST_F(MbimVendor, LateAnswerComesAfterLaterOnesWithItsOwnTransactionId) {
    OpenFunction();
    sim::MbimFault f = Fault(Action::kDelay);
    f.delay_ms = 30000;
    fn_->InjectFault(f);
    fn_->Receive(Command(31, kVendor, 1, 0));
    EXPECT_FALSE(fn_->Poll());
    Done other = Query(kVendor, 1);
    EXPECT_EQ(other.tid, tid_);
    // The limit is far above the 30000 ms delay, so a missing answer fails the test and a late one
    // does not.
    auto late = fn_->WaitForTransfer(600000);
    ASSERT_TRUE(late);
    Done d = Parse(*late);
    EXPECT_EQ(d.tid, 31u);
    EXPECT_EQ(d.status, 0u);
    EXPECT_EQ(d.info, U32Info(4));
}

// A held answer still owns its ID, so a second command with 41 gets error 4 and is not answered.
TEST_F(MbimVendor, HeldAnswerMakesItsTransactionIdBusy) {
    OpenFunction();
    sim::MbimFault f = Fault(Action::kDelay);
    f.delay_ms = 600000;
    fn_->InjectFault(f);
    fn_->Receive(Command(41, kVendor, 1, 0));
    Done dup = Parse(Ask(Command(41, kVendor, 1, 0)));
    EXPECT_EQ(dup.type, 0x80000004u);
    EXPECT_EQ(dup.status, 4u);
    // The host cancels: the answer is dropped and the transaction ID is free again.
    fn_->Receive(HostError(41, 7));
    EXPECT_FALSE(fn_->Poll());
    // The fault was used up by the first command, so this one is answered at once if the ID is
    // really free.
    EXPECT_EQ(Parse(Ask(Command(41, kVendor, 1, 0))).status, 0u);
}

TEST_F(MbimVendor, HeldAnswersDieWithTheSessionOrAModemReset) {
    OpenFunction();
    // The count of -1 holds back both queries, one for the close and one for the reset.
    sim::MbimFault f = Fault(Action::kDelay, -1);
    f.delay_ms = 20000;
    fn_->InjectFault(f);
    fn_->Receive(Command(51, kVendor, 1, 0));
    Ask(Close(52));
    OpenFunction();
    fn_->Receive(Command(53, kVendor, 1, 0));
    fn_->ResetModem();
    Drain();
    // Waits twice the delay of 20000 ms, so either held answer would have shown up if it had
    // survived.
    EXPECT_FALSE(fn_->WaitForTransfer(40000));
}

// The channel adapter: one transfer per posted host buffer, in order.

TEST(MbimChannel, TransfersWaitForHostBuffersInOrder) {
    sim::MbimFunction fn;
    std::mutex m;
    int buffers = 0;
    std::vector<Bytes> written;
    // Plays the host side: returning false means that no buffer is posted, and the adapter must
    // then keep the transfer for later.
    sim::MbimChannelAdapter adapter(fn, [&](const uint8_t* data, size_t length) {
        std::lock_guard<std::mutex> lock(m);
        if (buffers == 0) {
            return false;
        }
        --buffers;
        written.emplace_back(data, data + length);
        return true;
    });
    Bytes open = Open(1, 4096);
    adapter.OnOutTransfer(open.data(), open.size());
    // The open was handled, but with no buffer its answer stays in the adapter.
    EXPECT_TRUE(adapter.HasHeldTransfer());
    {
        std::lock_guard<std::mutex> lock(m);
        buffers = 1;
    }
    // Called outside the lock, because the writer takes the same mutex and std::mutex must not be
    // locked twice by one thread.
    adapter.Pump();
    Bytes query = Command(2, kVendor, 1, 0);
    adapter.OnOutTransfer(query.data(), query.size());
    {
        std::lock_guard<std::mutex> lock(m);
        // The single buffer took the open answer. The open-done event and the query's answer are
        // still waiting, in that order.
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(At32(written[0], 0), 0x80000001u);
        buffers = 10;
    }
    adapter.Pump();
    EXPECT_FALSE(adapter.HasHeldTransfer());
    std::lock_guard<std::mutex> lock(m);
    // Ten buffers let the rest out: the event that was queued first, then the answer with
    // transaction ID 2.
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(At32(written[1], 0), 0x80000007u);
    EXPECT_EQ(At32(written[2], 8), 2u);
}

// With a third argument the adapter only reports that there is something to send. The open leaves
// two transfers, its answer and the event, yet wakes once, and one Pump must write both.
TEST(MbimChannel, WithAWakeFunctionOnlyPumpWrites) {
    sim::MbimFunction fn;
    std::atomic<int> wakes{0};
    std::vector<Bytes> written;
    sim::MbimChannelAdapter adapter(
        fn,
        [&](const uint8_t* data, size_t length) {
            written.emplace_back(data, data + length);
            return true;
        },
        [&] { ++wakes; });
    Bytes open = Open(1, 4096);
    adapter.OnOutTransfer(open.data(), open.size());
    EXPECT_EQ(wakes.load(), 1);
    EXPECT_TRUE(written.empty());
    adapter.Pump();
    EXPECT_EQ(written.size(), 2u);
}

TEST(MbimChannel, ReplacingTheCallbackWaitsForARunningCall) {
    sim::MbimFunction fn;
    std::atomic<bool> inside{false};
    std::atomic<bool> entered{false};
    fn.SetOutputCallback([&] {
        // Set before `entered`, so the main thread cannot see the callback as entered but not yet
        // inside.
        inside = true;
        entered = true;
        // Keeps the callback running long enough for the replacement to overlap with it.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        inside = false;
    });
    std::thread host([&] { fn.Receive(Open(1, 4096)); });
    // Waits on `entered`, which stays true. `inside` could already be false again by the time it
    // is looked at.
    while (!entered) {
        std::this_thread::yield();
    }
    // Must block until the running call has returned. Otherwise the callback could go on using
    // variables that its owner has already destroyed.
    fn.SetOutputCallback({});
    EXPECT_FALSE(inside.load()) << "the old callback still ran after it was replaced";
    host.join();
}

// Several host threads, modem resets and late answers at once; every command is answered once.
TEST(MbimConcurrency, EveryCommandIsAnsweredOnceUnderConcurrentUse) {
    sim::MbimFunction fn;
    std::mutex m;
    std::condition_variable cv;
    std::multiset<uint32_t> answered;
    std::atomic<bool> done{false};
    fn.SetOutputCallback([&] { cv.notify_all(); });
    fn.Receive(Open(1, 4096));
    sim::MbimFault late;
    late.command_type = 1;
    late.action = Action::kDelay;
    late.delay_ms = 5;
    late.count = -1;
    fn.InjectFault(late);

    std::thread drain([&] {
        for (;;) {
            const bool last = done.load();
            while (auto t = fn.Poll()) {
                const uint32_t tid = At32(*t, 8);
                if (At32(*t, 0) == 0x80000003u && At32(*t, 40) == 0 && tid >= 10000 && tid < 50000) {
                    std::lock_guard<std::mutex> lock(m);
                    answered.insert(tid);
                }
            }
            if (last) {
                break;
            }
            std::unique_lock<std::mutex> lock(m);
            cv.wait_for(lock, std::chrono::milliseconds(1));
        }
    });
    std::vector<std::thread> hosts;
    for (uint32_t h = 0; h < 4; ++h) {
        hosts.emplace_back([&, h] {
            for (uint32_t i = 0; i < 200; ++i) {
                fn.Receive(Command(10000 + h * 1000 + i, kVendor, 1, 0));
                fn.Receive(Command(50000 + h * 1000 + i, kVendor, 1, 1, U32Info(i % 2)));
            }
        });
    }
    std::thread resets([&] {
        for (int i = 0; i < 50; ++i) {
            fn.ResetModem();
            std::this_thread::yield();
        }
    });
    for (auto& t : hosts) {
        t.join();
    }
    resets.join();
    done.store(true);
    cv.notify_all();
    drain.join();
    // Late answers still due would call back into this frame from the function's timer thread.
    fn.SetOutputCallback({});

    std::lock_guard<std::mutex> lock(m);
    for (uint32_t h = 0; h < 4; ++h) {
        for (uint32_t i = 0; i < 200; ++i) {
            EXPECT_EQ(answered.count(10000 + h * 1000 + i), 1u) << h << "/" << i;
        }
    }
}

}  // namespace
