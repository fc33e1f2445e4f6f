// The host's USB stack above the emulated controller, with the test UdeCx client's MBIM device below
// it: the hub's enumeration byte for byte, descriptor sets it must refuse (clearly, naming the byte),
// class-driver binding and plug-out, transfers and their threads, selective suspend and function
// wake, and the usbmon capture read back by a standard capture reader.
#include <gtest/gtest.h>
#include <plat/trace.h>
#include <sim/host/usb_host.h>
#include <sim/host/usbmon.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "udecx_test_client.h"

using namespace sim::host;
using udecxtest::Bytes;

namespace {

// A class driver's binding that records what it is told.
class RecordingDriver : public UsbFunctionDriver {
  public:
    // Takes the pointer over and keeps it, so tests can still question the function after
    // plug-out.
    explicit RecordingDriver(UsbFunctionPtr function) : function(std::move(function)) {}

    void PlugOut() override { Add("PlugOut"); }
    void FunctionWake() override { Add("FunctionWake"); }

    // Submits a transfer whose completion is recorded as "<endpoint> <status>" with its data.
    UsbTransferPtr Submit(uint8_t endpoint, Bytes buffer, NTSTATUS* status = nullptr) {
        // The transfer is shared: the caller gets one reference back, and the function is given
        // another with the submission.
        auto transfer = std::make_shared<UsbTransfer>();
        transfer->endpoint = endpoint;
        transfer->buffer = std::move(buffer);
        // Captures the raw `this`, so the recorder must outlive every transfer it has submitted.
        // The fixture's holders_ keeps it alive until after TearDown.
        transfer->completion = [this](UsbTransfer& done) {
            char text[64];
            std::snprintf(text, sizeof(text), "0x%02X 0x%08X", done.endpoint,
                          static_cast<unsigned>(done.status));
            std::lock_guard<std::mutex> lock(mutex);
            // Keeps only the bytes that were transferred: a 1024-byte IN buffer completed with 2
            // bytes is stored as 2 bytes. Only completions add to `data`, so its indexes match
            // those of `events` only until Add() records something.
            data.emplace_back(done.buffer.begin(), done.buffer.begin() + done.actualLength);
            threads.push_back(std::this_thread::get_id());
            events.push_back(text);
            cv.notify_all();
        };
        // The returned status says whether the transfer was accepted. STATUS_PENDING means the
        // completion reports the outcome later; the refusals tested below come back here and leave
        // no event.
        NTSTATUS s = function->Submit(transfer);
        if (status != nullptr) {
            *status = s;
        }
        return transfer;
    }

    // Records a notification with its thread. Nothing goes into `data`, which belongs to
    // completions.
    void Add(std::string event) {
        std::lock_guard<std::mutex> lock(mutex);
        threads.push_back(std::this_thread::get_id());
        events.push_back(std::move(event));
        cv.notify_all();
    }
    // Waits until `count` events have been recorded since construction, not `count` further ones.
    // Returns false if 20 seconds pass first, so callers must check the result.
    bool WaitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return events.size() >= count; });
    }
    // Returns a copy taken under the lock, so a test can compare it while further events arrive.
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

    UsbFunctionPtr function;
    // Guards events, data and threads, which are written from the host's callbacks and read by the
    // test thread.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> events;
    std::vector<Bytes> data;
    std::vector<std::thread::id> threads;
};

// One control request as submitted, without its completion. For an IN request `data` is empty, as
// the answer is in the completion record.
struct Submission {
    UsbSetup setup;
    unsigned address;
    Bytes data;
};

class UsbHostTest : public ::testing::Test {
  protected:
    // The trace is cleared for each test because the malformed-descriptor tests search it for a
    // message; text left by an earlier test could satisfy them.
    void SetUp() override {
        machine_ = std::make_unique<udecxtest::Machine>();
        plat::trace::Enable(true);
        plat::trace::Clear();
    }
    // The host goes first, while the machine below it still exists. It must also go here and not
    // in the fixture's destructor: the URB observer uses records_ and recordsMutex_, which are
    // declared after host_ and so would be destroyed before it.
    void TearDown() override {
        host_.reset();
        machine_.reset();
        plat::trace::Enable(false);
    }

    // Starts the controller (the device is plugged in during its device add) and the host, and waits
    // for the enumeration and the bindings.
    void Start() {
        // A failed ASSERT in a helper leaves only the helper, so a test calling Start() carries on
        // and needs its own checks.
        ASSERT_FALSE(machine_->Start().empty());
        host_->AddUrbObserver([this](const UsbUrbRecord& record) {
            // The observer can run on a host thread while the test reads the records. It is
            // registered before host_->Start() so that the first enumeration request is captured
            // too.
            std::lock_guard<std::mutex> lock(recordsMutex_);
            records_.push_back(record);
        });
        host_->Start();
        // Without this wait the tests would look at devices and bindings while enumeration is
        // still running.
        host_->WaitIdle();
    }

    // Registers a recorder, to be called before Start() so that it takes part in the binding. No
    // driver exists yet, hence the null result; the test fetches the recorder with Bound()
    // afterwards. The default match is the MBIM function's class triple, and -1 in a field matches
    // any value.
    std::shared_ptr<RecordingDriver> BindRecorder(UsbClassMatch match = {0x02, 0x0E, 0x00}) {
        // A shared slot that the fixture and the callback both own: the callback fills it when a
        // function is bound, and Bound() reads it later. A second binding would replace the first
        // recorder in it.
        auto holder = std::make_shared<std::shared_ptr<RecordingDriver>>();
        host_->RegisterClassDriver("recorder", match, [holder](const UsbFunctionPtr& function) {
            *holder = std::make_shared<RecordingDriver>(function);
            return *holder;
        });
        holders_.push_back(holder);
        return nullptr;
    }
    // Index counts BindRecorder() calls, from 0. The result is null while nothing has been bound,
    // and an index without a BindRecorder() call throws.
    std::shared_ptr<RecordingDriver> Bound(size_t index = 0) { return *holders_.at(index); }

    // Copies under the lock, so callers can hold references into their own copy while the observer
    // goes on appending.
    std::vector<UsbUrbRecord> Records() {
        std::lock_guard<std::mutex> lock(recordsMutex_);
        return records_;
    }
    // Reduces the capture to the control requests the host sent, in order; completions and
    // transfers on other endpoints are dropped.
    std::vector<Submission> Submissions() {
        std::vector<Submission> out;
        for (const auto& r : Records()) {
            if (!r.completion && r.isControl()) {
                out.push_back({r.setup, r.address, r.data});
            }
        }
        return out;
    }

    // Polls, because a submitted transfer reaches the client's queue some time after Submit()
    // returns. It gives up after 2000 tries 5 ms apart, about 10 seconds, and returns null, which
    // callers must check before using the request.
    WDFREQUEST WaitForUrb(WDFQUEUE queue) {
        for (int i = 0; i < 2000; i++) {
            if (WDFREQUEST request = udecxtest::Next(queue)) {
                return request;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return nullptr;
    }

    std::unique_ptr<udecxtest::Machine> machine_;
    std::unique_ptr<UsbHost> host_ = std::make_unique<UsbHost>();
    // One slot per BindRecorder() call. These references keep the recorders alive while the host
    // is torn down, when transfers still pending can complete into them.
    std::vector<std::shared_ptr<std::shared_ptr<RecordingDriver>>> holders_;
    std::mutex recordsMutex_;
    std::vector<UsbUrbRecord> records_;
};

// Compares field by field, so a mismatch in any part of the setup packet counts.
bool SameSetup(const UsbSetup& a, const UsbSetup& b) {
    return a.bmRequestType == b.bmRequestType && a.bRequest == b.bRequest && a.wValue == b.wValue &&
           a.wIndex == b.wIndex && a.wLength == b.wLength;
}

// Builds the descriptor as the device returns it: total length, type 3, then UTF-16 code units
// with the low byte first. "Tarvell" has 7 units, so bLength is 2 + 7 * 2 = 16. The length is a
// single byte, so the text may have at most 126 units (254 bytes).
Bytes StringDescriptor(const std::u16string& text) {
    Bytes out = {static_cast<uint8_t>(2 + text.size() * 2), 0x03};
    for (char16_t c : text) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(static_cast<uint8_t>(c >> 8));
    }
    return out;
}

//
// Enumeration.
//
TEST_F(UsbHostTest, EnumerationFollowsTheHubsSequenceByteForByte) {
    Start();
    const udecxtest::Descriptors d = udecxtest::MbimDevice();
    // One request with its result: `out` is compared with the submission's data and `answer` with
    // the completion's.
    struct Step {
        UsbSetup setup;
        unsigned address;
        Bytes out;
        Bytes answer;
    };
    // Setup fields are bmRequestType, bRequest, wValue, wIndex, wLength. SET_ADDRESS itself still
    // goes to address 0, and everything after it to address 1. The BOS and the configuration are
    // each read twice: the short read yields wTotalLength (22 and 123), which is the length of the
    // second read. Strings are asked for with 255 and answered with their real, shorter length.
    const Step expected[] = {
        {{0x80, 6, 0x0100, 0, 8}, 0, {}, Bytes(d.device.begin(), d.device.begin() + 8)},
        {{0x80, 6, 0x0100, 0, 18}, 0, {}, d.device},
        {{0x00, 5, 1, 0, 0}, 0, {}, {}},
        {{0x80, 6, 0x0F00, 0, 5}, 1, {}, Bytes(d.bos.begin(), d.bos.begin() + 5)},
        {{0x80, 6, 0x0F00, 0, 22}, 1, {}, d.bos},
        {{0x80, 6, 0x0200, 0, 9}, 1, {}, Bytes(d.configuration.begin(), d.configuration.begin() + 9)},
        {{0x80, 6, 0x0200, 0, 123}, 1, {}, d.configuration},
        {{0x80, 6, 0x0300, 0, 255}, 1, {}, d.string0},
        {{0x80, 6, 0x0301, 0x0409, 255}, 1, {}, StringDescriptor(u"Tarvell")},
        {{0x80, 6, 0x0302, 0x0409, 255}, 1, {}, StringDescriptor(u"Tarvell UDE Client")},
        {{0x80, 6, 0x0303, 0x0409, 255}, 1, {}, StringDescriptor(u"90abcdef")},
        // The device's U1 and U2 exit latencies are 0.
        {{0x00, 0x30, 0, 0, 6}, 1, {0, 0, 0, 0, 0, 0}, {}},
        {{0x00, 0x31, 40, 0, 0}, 1, {}, {}},
        {{0x00, 9, 1, 0, 0}, 1, {}, {}},
    };
    std::vector<UsbUrbRecord> records = Records();
    // Must be an ASSERT, since the loop indexes two records per step: 14 steps need 28 records.
    ASSERT_EQ(records.size(), 2 * std::size(expected));
    for (size_t i = 0; i < std::size(expected); i++) {
        // Submission and completion alternate strictly, which also proves that the hub never has
        // two requests outstanding. Step 3, for example, is records 6 and 7.
        const UsbUrbRecord& submit = records[2 * i];
        const UsbUrbRecord& complete = records[2 * i + 1];
        const Step& step = expected[i];
        ASSERT_FALSE(submit.completion) << "step " << i;
        ASSERT_TRUE(complete.completion) << "step " << i;
        EXPECT_EQ(submit.id, complete.id) << "step " << i;
        EXPECT_EQ(submit.bus, 1u) << "step " << i;
        EXPECT_EQ(submit.endpoint, 0u) << "step " << i;
        EXPECT_TRUE(SameSetup(submit.setup, step.setup)) << "step " << i;
        EXPECT_EQ(submit.address, step.address) << "step " << i;
        EXPECT_EQ(submit.data, step.out) << "step " << i;
        EXPECT_EQ(complete.status, STATUS_SUCCESS) << "step " << i;
        EXPECT_EQ(complete.data, step.answer) << "step " << i;
    }
    // The class extension answered all of it.
    EXPECT_TRUE(udecxtest::TakeControls().empty());
    std::vector<UsbDeviceInfo> devices = host_->Devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].state, UsbDeviceInfo::State::Configured);
    EXPECT_EQ(devices[0].bus, 1u);
    EXPECT_EQ(devices[0].port, 2u);
    EXPECT_EQ(devices[0].address, 1u);
    EXPECT_EQ(devices[0].speed, UsbSpeed::Super);
    EXPECT_EQ(devices[0].deviceDescriptor, d.device);
    EXPECT_EQ(devices[0].configurationDescriptor, d.configuration);
    // The host asked the controller for its capabilities when it attached.
    EXPECT_EQ(udecxtest::State().events.Count("Capability 146FED19"), 1u);
}

// One malformed descriptor set: what is changed and what the failure names.
struct Malformed {
    // Becomes the suffix of the test's name, so it must be unique and made of letters and digits.
    const char* name;
    // Edits a valid descriptor set in place, so that the one change is the only reason to refuse
    // it.
    std::function<void(udecxtest::Descriptors&)> change;
    // Matched as a substring of the failure text, so an entry may give only the start of the
    // message.
    const char* failure;
};

class UsbHostMalformedTest : public UsbHostTest, public ::testing::WithParamInterface<Malformed> {};

TEST_P(UsbHostMalformedTest, FailsTheEnumerationCleanlyNamingTheByte) {
    const Malformed& m = GetParam();
    // Must come before Start(), because the device is created from these settings during the
    // controller's device add.
    m.change(udecxtest::Settings().descriptors);
    // Matches every class, so an empty slot at the end means that binding was never attempted, not
    // that the class failed to match.
    BindRecorder({-1, -1, -1});
    Start();
    std::vector<UsbDeviceInfo> devices = host_->Devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].state, UsbDeviceInfo::State::Failed);
    // The message must reach both the device's info, for callers, and the trace, checked next.
    EXPECT_NE(devices[0].failure.find(m.failure), std::string::npos) << devices[0].failure;
    EXPECT_TRUE(plat::trace::Contains("usbhost", m.failure));
    // Nothing was configured or bound.
    for (const Submission& s : Submissions()) {
        EXPECT_NE(s.setup.bRequest, USB_REQUEST_SET_CONFIGURATION);
    }
    EXPECT_TRUE(devices[0].boundDrivers.empty());
    // The slot itself exists; the recorder in it was never created.
    EXPECT_EQ(holders_[0]->get(), nullptr);
    // The device stays plugged in; its plug-out is told as for any other.
    ASSERT_EQ(udecxtest::PlugOut(), STATUS_SUCCESS);
    // The host handles the plug-out asynchronously, so the device list is meaningful only once it
    // is idle.
    host_->WaitIdle();
    EXPECT_TRUE(host_->Devices().empty());
}

// Overwrites a 16-bit field in place, low byte first as USB descriptors store it: value 124 at
// offset 2 gives bytes 0x7C, 0x00. The vector is not grown, so at + 1 must lie inside it.
void Set16(Bytes& bytes, size_t at, uint16_t value) {
    bytes[at] = static_cast<uint8_t>(value);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

// Offsets in the 123-byte configuration: association 9, interface 0 at 17, CDC header 26, interrupt
// endpoint 56 and its companion 63, interface 1/0 at 69, 1/1 at 83, bulk IN 97, bulk OUT 110.
INSTANTIATE_TEST_SUITE_P(
    Sets, UsbHostMalformedTest,
    ::testing::Values(
        Malformed{"DeviceLength", [](udecxtest::Descriptors& d) { d.device[0] = 17; },
                  "device descriptor byte 0 (bLength) is 17, expected 18"},
        Malformed{"MaxPacketSize0", [](udecxtest::Descriptors& d) { d.device[7] = 64; },
                  "device descriptor byte 7 (bMaxPacketSize0) is 64"},
        Malformed{"OldBcdUsb", [](udecxtest::Descriptors& d) { Set16(d.device, 2, 0x0210); },
                  "device descriptor byte 2 (bcdUSB) is 0x0210"},
        Malformed{"NoConfiguration", [](udecxtest::Descriptors& d) { d.device[17] = 0; },
                  "device descriptor byte 17 (bNumConfigurations) is 0"},
        Malformed{"BosTotalTooLong", [](udecxtest::Descriptors& d) { Set16(d.bos, 2, 23); },
                  "BOS descriptor: 22 bytes returned of wTotalLength 23"},
        Malformed{"BosCapabilityCount", [](udecxtest::Descriptors& d) { d.bos[4] = 3; },
                  "BOS descriptor byte 4 (bNumDeviceCaps) is 3, but 2 capabilities follow"},
        Malformed{"BosCapabilityType", [](udecxtest::Descriptors& d) { d.bos[13] = 0x11; },
                  "BOS descriptor byte 13 (bDescriptorType of a capability) is 17"},
        Malformed{"ConfigurationTotalTooLong",
                  [](udecxtest::Descriptors& d) { Set16(d.configuration, 2, 124); },
                  "configuration descriptor: 123 bytes returned of wTotalLength 124"},
        Malformed{"ShortInterfaceDescriptor", [](udecxtest::Descriptors& d) { d.configuration[17] = 5; },
                  "configuration descriptor byte 17 (bLength of an interface descriptor) is 5, expected at "
                  "least 9"},
        Malformed{"ZeroLengthDescriptor", [](udecxtest::Descriptors& d) { d.configuration[26] = 0; },
                  "configuration descriptor byte 26 (bLength) is 0, expected at least 2"},
        Malformed{"DescriptorPastTheEnd", [](udecxtest::Descriptors& d) { d.configuration[117] = 7; },
                  "configuration descriptor byte 117 (bLength) is 7, running past wTotalLength 123"},
        Malformed{"EndpointCount", [](udecxtest::Descriptors& d) { d.configuration[87] = 3; },
                  "configuration descriptor byte 87 (bNumEndpoints) is 3, but 2 endpoint descriptors follow"},
        Malformed{"InterfaceCount", [](udecxtest::Descriptors& d) { d.configuration[4] = 3; },
                  "configuration descriptor byte 4 (bNumInterfaces) is 3"},
        Malformed{"MissingCompanion",
                  [](udecxtest::Descriptors& d) {
                      // Removes the 6-byte companion. Interface 1/0 moves from 69 to 63, so byte
                      // 64, where the companion's type should be, now holds the interface type 4
                      // named in the message.
                      d.configuration.erase(d.configuration.begin() + 63, d.configuration.begin() + 69);
                      // 123 - 6 = 117. The total has to match the shortened data, or the set would
                      // be inconsistent in a second way and the message would not be about the
                      // companion.
                      Set16(d.configuration, 2, 117);
                  },
                  "configuration descriptor byte 64 (bDescriptorType after a SuperSpeed endpoint) is 4"},
        Malformed{"BulkPacketSize", [](udecxtest::Descriptors& d) { Set16(d.configuration, 101, 512); },
                  "configuration descriptor byte 101 (wMaxPacketSize) is 512, expected 1024"},
        Malformed{"EndpointZero", [](udecxtest::Descriptors& d) { d.configuration[112] = 0x00; },
                  "configuration descriptor byte 112 (bEndpointAddress) is 0"},
        Malformed{"AssociationOverMissingInterface",
                  [](udecxtest::Descriptors& d) { d.configuration[12] = 3; },
                  "configuration descriptor byte 12 (bInterfaceCount) is 3, but interface 2"},
        Malformed{"OddLanguageList",
                  [](udecxtest::Descriptors& d) {
                      // bLength agrees with the 5 bytes present, but after the 2-byte header 3
                      // bytes remain, which is one and a half language IDs.
                      d.string0 = {0x05, 0x03, 0x09, 0x04, 0x00};
                  },
                  "string descriptor 0 byte 0 (bLength) is 5"},
        Malformed{"EmptyLanguageList",
                  [](udecxtest::Descriptors& d) {
                      // A header alone: well formed in length, but with no language to request the
                      // other strings in.
                      d.string0 = {0x02, 0x03};
                  },
                  "string descriptor 0 byte 0 (bLength) is 2"}),
    [](const ::testing::TestParamInfo<Malformed>& info) { return std::string(info.param.name); });

//
// Class drivers.
//
TEST_F(UsbHostTest, TheMbimFunctionIsBoundByClassAndGetsItsDescriptors) {
    // Atomic because the counters are raised in host callbacks and read on the test thread.
    std::atomic<int> declined{0};
    std::atomic<int> vendor{0};
    // Registered ahead of the recorder and matching everything. Returning null declines the
    // function, and the host then goes on to the next matching driver.
    host_->RegisterClassDriver("decliner", {-1, -1, -1}, [&](const UsbFunctionPtr&) {
        declined++;
        return nullptr;
    });
    // The function's class is 0x02, so this callback must not run at all; a non-matching driver is
    // not even asked.
    host_->RegisterClassDriver("vendor", {0xFF, -1, -1}, [&](const UsbFunctionPtr&) {
        vendor++;
        return nullptr;
    });
    BindRecorder();
    Start();
    // Offered exactly once: the configuration holds a single function, its two interfaces joined
    // by the association.
    EXPECT_EQ(declined.load(), 1);
    EXPECT_EQ(vendor.load(), 0);
    auto driver = Bound();
    ASSERT_NE(driver, nullptr);
    const UsbFunction& fn = *driver->function;
    EXPECT_EQ(fn.firstInterface(), 0);
    // Both the control interface 0 and the data interface 1 belong to the function, so one driver
    // gets them together.
    EXPECT_EQ(fn.interfaceCount(), 2);
    EXPECT_EQ(fn.functionClass(), 0x02);
    EXPECT_EQ(fn.functionSubClass(), 0x0E);
    EXPECT_EQ(fn.functionProtocol(), 0x00);
    EXPECT_EQ(fn.bus(), 1u);
    EXPECT_EQ(fn.port(), 2u);
    EXPECT_EQ(fn.address(), 1u);
    EXPECT_EQ(fn.String(2), u"Tarvell UDE Client");
    const Bytes config = udecxtest::MbimDevice().configuration;
    // From interface 0's own descriptor up to the next interface: 52 bytes with the class
    // descriptors, the interrupt endpoint and its companion. The association at 9 is left out.
    EXPECT_EQ(fn.InterfaceDescriptors(0, 0), Bytes(config.begin() + 17, config.begin() + 69));
    // Alternate setting 1 is the last in the configuration, so its range runs to the end: bytes 83
    // to 122.
    EXPECT_EQ(fn.InterfaceDescriptors(1, 1), Bytes(config.begin() + 83, config.end()));
    // Asking for a setting the device lacks gives an empty result, not an error.
    EXPECT_TRUE(fn.InterfaceDescriptors(1, 2).empty());
    // Only the driver that accepted is listed; the decliner is not.
    EXPECT_EQ(host_->Devices()[0].boundDrivers, std::vector<std::string>{"recorder"});
}

TEST_F(UsbHostTest, TransfersFlowAndPlugOutCompletesThemBeforeTellingTheDriver) {
    BindRecorder();
    Start();
    auto driver = Bound();
    ASSERT_NE(driver, nullptr);
    // Used after the plug-out as well, which works because the recorder still holds the function.
    UsbFunction& fn = *driver->function;

    // The data interface's endpoints exist only in its alternate setting 1.
    NTSTATUS status = STATUS_PENDING;
    // Refused at once and without a completion, which is why the first recorded event further down
    // belongs to endpoint 0x01.
    driver->Submit(0x81, Bytes(1024), &status);
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
    // Brings the bulk endpoints 0x81 and 0x01 into being; the submissions below depend on it.
    ASSERT_EQ(fn.SelectAlternateSetting(1, 1), STATUS_SUCCESS);
    EXPECT_EQ(fn.AlternateSetting(1), 1);
    // Interface 1 has settings 0 and 1 only, and the next line names an interface beyond the two
    // that exist.
    EXPECT_EQ(fn.SelectAlternateSetting(1, 2), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(fn.SelectAlternateSetting(2, 0), STATUS_INVALID_PARAMETER);

    // A class request on the default endpoint, answered by the driver's control queue.
    Bytes command = {1, 2, 3, 4, 5, 6, 7, 8};
    uint32_t actual = 0;
    // 0x21 is a class request to an interface, host to device. wLength 8 equals the size of
    // `command`, and `actual` reports how much was moved.
    ASSERT_EQ(fn.ControlTransfer({0x21, 0x00, 0, 0, 8}, command.data(), &actual), STATUS_SUCCESS);
    EXPECT_EQ(actual, 8u);
    std::vector<udecxtest::ControlRecord> seen = udecxtest::TakeControls();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].data, command);

    // OUT data reaches the endpoint's queue; IN data reaches the class driver.
    driver->Submit(0x01, {9, 8, 7}, &status);
    ASSERT_EQ(status, STATUS_PENDING);
    // The transfer stays pending until the test, acting as the device's driver, completes the
    // request it finds in the queue.
    WDFREQUEST request = WaitForUrb(udecxtest::State().bulkOut);
    ASSERT_NE(request, nullptr);
    PUCHAR buffer;
    ULONG length;
    ASSERT_EQ(UdecxUrbRetrieveBuffer(request, &buffer, &length), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(buffer, buffer + length), (Bytes{9, 8, 7}));
    udecxtest::CompleteUrb(request, STATUS_SUCCESS, length);
    // The buffer is room for one full SuperSpeed bulk packet; the device may return less.
    driver->Submit(0x81, Bytes(1024), &status);
    ASSERT_EQ(status, STATUS_PENDING);
    request = WaitForUrb(udecxtest::State().bulkIn);
    ASSERT_NE(request, nullptr);
    ASSERT_EQ(UdecxUrbRetrieveBuffer(request, &buffer, &length), STATUS_SUCCESS);
    buffer[0] = 0x42;
    buffer[1] = 0x43;
    // Completes 2 of the 1024 bytes. The class driver must see the short length, so data[1] is
    // exactly those 2 bytes.
    udecxtest::CompleteUrb(request, STATUS_SUCCESS, 2);
    // Counts both completions, the OUT one included. Their order is certain because the OUT
    // request was completed before the IN one was submitted.
    ASSERT_TRUE(driver->WaitFor(2));
    EXPECT_EQ(driver->Events(), (std::vector<std::string>{"0x01 0x00000000", "0x81 0x00000000"}));
    EXPECT_EQ(driver->data[1], (Bytes{0x42, 0x43}));

    // Pending on every endpoint, then the device goes.
    driver->Submit(0x82, Bytes(64));
    // Two on the same endpoint, to show that the plug-out cancels a whole queue and not just its
    // first transfer.
    driver->Submit(0x81, Bytes(1024));
    driver->Submit(0x81, Bytes(1024));
    driver->Submit(0x01, Bytes(100));
    ASSERT_EQ(udecxtest::PlugOut(), STATUS_SUCCESS);
    // The cancellations and the notification arrive on the device's thread; after this wait none
    // is still to come.
    host_->WaitIdle();
    std::vector<std::string> events = driver->Events();
    // Two earlier completions, four cancellations and the PlugOut make 7. The ranges below rely on
    // this count.
    ASSERT_EQ(events.size(), 7u);
    // Events 2 to 5 are the cancelled transfers. They are sorted because the order among endpoints
    // is not part of what is tested; 0xC0000120 is STATUS_CANCELLED.
    std::vector<std::string> cancelled(events.begin() + 2, events.begin() + 6);
    std::sort(cancelled.begin(), cancelled.end());
    EXPECT_EQ(cancelled, (std::vector<std::string>{"0x01 0xC0000120", "0x81 0xC0000120", "0x81 0xC0000120",
                                                   "0x82 0xC0000120"}));
    // The order that matters to a class driver: when it hears of the plug-out, it has no transfer
    // outstanding.
    EXPECT_EQ(events.back(), "PlugOut");
    // Every call into the driver came on its device's thread.
    for (const auto& id : driver->threads) {
        // Comparing with the first entry shows one common thread, and the next check that it is
        // not the caller's.
        EXPECT_EQ(id, driver->threads[0]);
        EXPECT_NE(id, std::this_thread::get_id());
    }
    EXPECT_FALSE(fn.present());
    driver->Submit(0x82, Bytes(64), &status);
    EXPECT_EQ(status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(fn.ControlTransfer({0x80, 6, 0x0100, 0, 18}, command.data(), &actual), STATUS_NO_SUCH_DEVICE);
    // Still 7: the submission after the plug-out was refused by status alone and produced no
    // completion.
    EXPECT_EQ(driver->Events().size(), 7u);
    EXPECT_TRUE(host_->Devices().empty());
}

TEST_F(UsbHostTest, ADevicePluggedInLaterIsEnumeratedAndBound) {
    // Has to be set before Start(), which is when the device would otherwise be plugged in.
    udecxtest::Settings().plugInAtAdd = false;
    BindRecorder();
    Start();
    // Shows the host running idle with no device, so what follows comes from the later plug-in.
    EXPECT_TRUE(host_->Devices().empty());
    ASSERT_EQ(udecxtest::CreateDevice(), STATUS_SUCCESS);
    host_->WaitIdle();
    ASSERT_EQ(host_->Devices().size(), 1u);
    EXPECT_EQ(host_->Devices()[0].state, UsbDeviceInfo::State::Configured);
    EXPECT_NE(Bound(), nullptr);
    // Stopping the host unbinds.
    host_->Stop();
    // The recorder can be read after Stop() because its slot still owns it. PlugOut is its only
    // event, as no transfer was submitted.
    EXPECT_EQ(Bound()->Events(), std::vector<std::string>{"PlugOut"});
}

TEST_F(UsbHostTest, SuspendAndFunctionWake) {
    BindRecorder();
    Start();
    auto driver = Bound();
    ASSERT_NE(driver, nullptr);
    // Empties the log of what enumeration left there, so that the comparisons below see only the
    // power events.
    udecxtest::State().events.Take();
    // Devices are named by bus and port, not by address: this one is on bus 1, port 2.
    ASSERT_EQ(host_->SuspendDevice(1, 2), STATUS_SUCCESS);
    // Order matters: the function is suspended first, while the link can still carry the request,
    // and only then does the link leave its working state. Resuming goes the other way round.
    EXPECT_EQ(udecxtest::State().events.Take(),
              (std::vector<std::string>{"FunctionSuspend 0 2", "LinkPowerExit 2"}));
    EXPECT_EQ(host_->Devices()[0].state, UsbDeviceInfo::State::Suspended);
    NTSTATUS status = STATUS_PENDING;
    driver->Submit(0x82, Bytes(64), &status);
    // A transfer to a suspended device is refused; it is neither queued nor does it wake the
    // device.
    EXPECT_EQ(status, STATUS_DEVICE_NOT_READY);

    // The function wakes the host: the link comes up and the host resumes the function.
    ASSERT_EQ(udecxtest::SignalFunctionWake(0), STATUS_SUCCESS);
    host_->WaitIdle();
    EXPECT_EQ(udecxtest::State().events.Take(),
              (std::vector<std::string>{"LinkPowerEntry", "FunctionSuspend 0 0"}));
    // The wake is the only event, which also confirms that the refused transfer never completed.
    EXPECT_EQ(driver->Events(), std::vector<std::string>{"FunctionWake"});
    EXPECT_EQ(host_->Devices()[0].state, UsbDeviceInfo::State::Configured);

    // A suspend and a resume by the host.
    ASSERT_EQ(host_->SuspendDevice(1, 2), STATUS_SUCCESS);
    ASSERT_EQ(host_->ResumeDevice(1, 2), STATUS_SUCCESS);
    // One Take() covers both calls, so the list shows the resume mirroring the suspend. This time
    // the host started it, with no wake signal from the function.
    EXPECT_EQ(udecxtest::State().events.Take(),
              (std::vector<std::string>{"FunctionSuspend 0 2", "LinkPowerExit 2", "LinkPowerEntry",
                                        "FunctionSuspend 0 0"}));
    driver->Submit(0x82, Bytes(64), &status);
    // Accepted again, so the resume has fully restored the function. The transfer is left pending
    // and ends with the teardown.
    EXPECT_EQ(status, STATUS_PENDING);
}

//
// The usbmon capture.
//
std::string ReadFile(const std::string& path) {
    // Binary mode keeps the bytes as they are. A file that cannot be opened yields an empty
    // string, so callers check the size first.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(UsbmonRecordTest, HeaderLaysOutTheUrbAsUsbmonDoes) {
    UsbUrbRecord submit;
    // Eight different bytes, so a wrong byte order in the record would show.
    submit.id = 0x1122334455667788ull;
    submit.bus = 3;
    submit.address = 0;
    submit.endpoint = 0;
    submit.transferType = USB_ENDPOINT_TYPE_CONTROL;
    // The endpoint number is 0, but the record must show 0x80: for a control transfer the
    // direction comes from the top bit of bmRequestType.
    submit.setup = {0x80, 0x06, 0x0100, 0x0000, 0x0012};
    submit.length = 18;
    // The fixed header is 64 bytes. The status of a submission is -115 as a little-endian 32-bit
    // value, 0xFFFFFF8D. Length is the 18 bytes requested, captured is 0 because an IN submission
    // has no data yet.
    Bytes expected = {
        0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // id
        'S',  2,    0x80, 0,    3,    0,                 // event, control, endpoint 0 IN, device 0, bus 3
        0,    '<',                                       // setup present, data not present (IN)
        0x10, 0,    0,    0,    0,    0,    0,    0,    0x20, 0, 0, 0,  // seconds, microseconds
        0x8D, 0xFF, 0xFF, 0xFF,                                         // -EINPROGRESS
        18,   0,    0,    0,    0,    0,    0,    0,                    // length, captured
        0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00,                 // setup
        0,    0,    0,    0,    0,    0,    0,    0,                    // interval, start frame
        0x00, 0x02, 0,    0,    0,    0,    0,    0,                    // URB_DIR_IN, no ISO descriptors
    };
    EXPECT_EQ(UsbmonRecord(submit, 0x10, 0x20), expected);

    UsbUrbRecord complete = submit;
    // The copy keeps the setup packet, so the checks below also show that a completion leaves it
    // out.
    complete.completion = true;
    complete.length = 2;
    complete.status = STATUS_SUCCESS;
    complete.usbdStatus = USBD_STATUS_SUCCESS;
    complete.data = {0x12, 0x01};
    Bytes bytes = UsbmonRecord(complete, 0x10, 0x20);
    // 64 header bytes plus the 2 bytes returned.
    ASSERT_EQ(bytes.size(), 66u);
    EXPECT_EQ(bytes[8], 'C');
    // Byte 14 is '-' when no setup packet is recorded, and byte 15 is 0 when data follows the
    // header.
    EXPECT_EQ(bytes[14], '-');
    EXPECT_EQ(bytes[15], 0);
    // Status 0, length 2 and captured length 2, each a 32-bit value.
    EXPECT_EQ(Bytes(bytes.begin() + 28, bytes.begin() + 40), (Bytes{0, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0}));
    EXPECT_EQ(Bytes(bytes.begin() + 40, bytes.begin() + 48), Bytes(8, 0));
    EXPECT_EQ(Bytes(bytes.begin() + 64, bytes.end()), (Bytes{0x12, 0x01}));

    // An OUT bulk submission carries its data; its completion does not.
    UsbUrbRecord out;
    out.bus = 1;
    out.address = 4;
    out.endpoint = 0x01;
    out.transferType = USB_ENDPOINT_TYPE_BULK;
    out.length = 3;
    out.data = {7, 8, 9};
    bytes = UsbmonRecord(out, 0, 0);
    // 64 + 3, the data directly after the header.
    EXPECT_EQ(bytes.size(), 67u);
    // usbmon's own code for bulk is 3, as control is 2 above; the endpoint byte then has no 0x80
    // bit because the direction is OUT.
    EXPECT_EQ(bytes[9], 3);
    EXPECT_EQ(bytes[10], 0x01);
    EXPECT_EQ(bytes[11], 4);
    EXPECT_EQ(bytes[14], '-');
    EXPECT_EQ(bytes[15], 0);
    // The record still holds its three data bytes, so the 64-byte result shows that they are
    // dropped for an OUT completion and not merely absent.
    out.completion = true;
    out.status = STATUS_CANCELLED;
    out.usbdStatus = USBD_STATUS_CANCELED;
    out.length = 0;
    bytes = UsbmonRecord(out, 0, 0);
    EXPECT_EQ(bytes.size(), 64u);
    EXPECT_EQ(Bytes(bytes.begin() + 28, bytes.begin() + 32), (Bytes{0xFE, 0xFF, 0xFF, 0xFF}));  // -ENOENT
    // The NTSTATUS here is a general failure; the USBD status is what identifies the stall.
    EXPECT_EQ(UsbmonStatus(STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID), -32);                   // -EPIPE
}

// Runs tshark (Debian package tshark) with the arguments; its output. A reader that fails, or says
// anything on its error stream but the warning it gives root, fails the test.
std::string Tshark(const std::string& arguments) {
    // The process ID keeps test processes running at the same time out of each other's files.
    std::string errors = "/tmp/tshark-errors-" + std::to_string(::getpid());
    // The shell interprets the whole line, so callers must pass arguments that need no further
    // quoting. Errors go to a file because the pipe carries only standard output.
    std::string command = "tshark " + arguments + " 2>" + errors;
    FILE* pipe = ::popen(command.c_str(), "r");
    // EXPECT and an early return, because the fatal ASSERT macros cannot be used in a function
    // that returns a value.
    EXPECT_NE(pipe, nullptr) << "tshark is needed (Debian package tshark)";
    if (pipe == nullptr) {
        return {};
    }
    std::string output;
    char line[512];
    // A line longer than 511 characters arrives in several pieces, which the appending joins
    // again.
    while (std::fgets(line, sizeof(line), pipe) != nullptr) {
        output += line;
    }
    // Waits for tshark to end, so the error file is complete before it is read. A shell that
    // cannot find tshark also exits with a non-zero status and fails here.
    EXPECT_EQ(::pclose(pipe), 0) << command;
    std::ifstream in(errors);
    std::string text;
    while (std::getline(in, text)) {
        // rfind with position 0 tests only the start of the line, so just lines beginning with
        // that text are let through.
        if (text.rfind("Running as user", 0) != 0) {
            ADD_FAILURE() << "tshark: " << text;
        }
    }
    ::unlink(errors.c_str());
    return output;
}

TEST_F(UsbHostTest, TheCaptureOpensInAStandardReaderAndDecodesTheEnumeration) {
    std::string path = "/tmp/usbmon-" + std::to_string(::getpid()) + ".pcap";
    BindRecorder();
    // Before Start(), or the first enumeration requests would be missing from the file and the
    // count of 32 would not hold.
    ASSERT_TRUE(host_->StartCapture(path));
    Start();
    auto driver = Bound();
    ASSERT_NE(driver, nullptr);
    // Needed for endpoint 0x01 to exist, and it adds one control request to the capture.
    ASSERT_EQ(driver->function->SelectAlternateSetting(1, 1), STATUS_SUCCESS);
    driver->Submit(0x01, {0xAA, 0xBB});
    WDFREQUEST request = WaitForUrb(udecxtest::State().bulkOut);
    ASSERT_NE(request, nullptr);
    udecxtest::CompleteUrb(request, STATUS_SUCCESS, 2);
    // The bulk completion has to have happened before the capture stops, or its record would be
    // lacking.
    ASSERT_TRUE(driver->WaitFor(1));
    host_->StopCapture();

    std::string file = ReadFile(path);
    // Protects the memcmp below, which reads 24 bytes.
    ASSERT_GE(file.size(), 24u);
    // A little-endian pcap file header: magic, version 2.4, two zero fields, a snapshot length of
    // 0x00040000 (262144) and link type 220, Linux USB with the 64-byte header checked in the
    // record test above.
    const uint8_t header[] = {0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0,   0, 0, 0,
                              0,    0,    0,    0,    0, 0, 4, 0, 220, 0, 0, 0};
    EXPECT_EQ(std::memcmp(file.data(), header, sizeof(header)), 0);

    // 14 enumeration requests, SET_INTERFACE and one bulk transfer: 32 records, every one read
    // without a complaint.
    std::string fields = Tshark("-r " + path + " -T fields -e usb.urb_type -e usb.setup.bRequest");
    // tshark prints one line per packet, even where a field is absent: (14 + 1 + 1) * 2 = 32.
    EXPECT_EQ(std::count(fields.begin(), fields.end(), '\n'), 32) << fields;
    std::string decoded = Tshark("-r " + path + " -V");
    EXPECT_NE(decoded.find("bRequest: GET DESCRIPTOR (6)"), std::string::npos);
    EXPECT_NE(decoded.find("bDescriptorType: DEVICE (0x01)"), std::string::npos);
    EXPECT_NE(decoded.find("bDescriptorType: CONFIGURATION (0x02)"), std::string::npos);
    EXPECT_NE(decoded.find("bRequest: SET ADDRESS (5)"), std::string::npos);
    EXPECT_NE(decoded.find("bRequest: SET CONFIGURATION (9)"), std::string::npos);
    EXPECT_NE(decoded.find("URB status: Success (0)"), std::string::npos);
    // Phrases the reader prints for packets it finds damaged, suspicious or cut short; none may
    // occur anywhere in the decoding.
    for (const char* complaint : {"Malformed", "malformed", "Expert Info", "size limited"}) {
        EXPECT_EQ(decoded.find(complaint), std::string::npos) << complaint;
    }
    std::string summary = Tshark("-r " + path);
    // A completion carries no setup packet, so the reader can name the descriptor only by pairing
    // it with its submission. These lines therefore test the IDs as well as the data.
    EXPECT_NE(summary.find("GET DESCRIPTOR Response DEVICE"), std::string::npos) << summary;
    EXPECT_NE(summary.find("GET DESCRIPTOR Response CONFIGURATION"), std::string::npos) << summary;
    EXPECT_NE(summary.find("GET DESCRIPTOR Response STRING"), std::string::npos) << summary;
    ::unlink(path.c_str());
}

}  // namespace
