// The USB device emulation class extension, driven from below as the host's USB stack drives it
// (km/usb.h) with the test client driver above: what the class extension answers itself and what it
// forwards to the default control endpoint's queue, data URBs on their endpoints' queues, plug-in
// before and after the controller's start, plug-out with URBs queued on every endpoint, link power
// and function suspend and wake, the user-mode host-controller queries, and its calling rules.
#include <gtest/gtest.h>
#include <km/irql.h>
#include <km/usb.h>
#include <plat/clock.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "udecx_test_client.h"

using namespace udecxtest;

namespace {

// A raw host: the port events of one controller and URBs submitted to it.
class PortEvents : public km::usb::PortListener {
  public:
    void PortConnected(unsigned port, km::usb::Speed) override { Add("connected " + std::to_string(port)); }
    void PortDisconnected(unsigned port) override { Add("disconnected " + std::to_string(port)); }
    void FunctionWake(unsigned port, unsigned interfaceNumber) override {
        Add("wake " + std::to_string(port) + " " + std::to_string(interfaceNumber));
    }
    void Add(std::string event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
        cv_.notify_all();
    }
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        out.swap(events_);
        return out;
    }
    bool WaitFor(const std::string& event) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
            return std::find(events_.begin(), events_.end(), event) != events_.end();
        });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> events_;
};

// One URB and its completion.
struct Transfer {
    km::usb::UrbPtr urb = std::make_shared<km::usb::Urb>();
    std::mutex mutex;
    std::condition_variable cv;
    int completions = 0;

    bool Wait() {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return completions > 0; });
    }
    bool Done() {
        std::lock_guard<std::mutex> lock(mutex);
        return completions > 0;
    }
};

km::usb::SetupPacket Packet(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
    return {type, request, value, index, length};
}

class UdecxTest : public ::testing::Test {
  protected:
    void SetUp() override { counts_ = km::usb::LiveObjects(); }

    void TearDown() override {
        if (controller_ != nullptr) {
            controller_->SetListener(nullptr);
        }
        controller_.reset();
        machine_.reset();
        // Whatever the test built is gone with the device.
        km::usb::ObjectCounts counts = km::usb::LiveObjects();
        EXPECT_EQ(counts.devices, counts_.devices);
        EXPECT_EQ(counts.endpoints, counts_.endpoints);
        EXPECT_EQ(counts.inits, counts_.inits);
        EXPECT_EQ(counts.urbsInFlight, counts_.urbsInFlight);
    }

    // Starts the controller and attaches the raw host.
    void Start() {
        machine_ = std::make_unique<Machine>();
        ConfigureBeforeStart();
        ASSERT_FALSE(machine_->Start().empty());
        for (const auto& controller : km::usb::Controllers()) {
            if (controller->name() == machine_->path) {
                controller_ = controller;
            }
        }
        ASSERT_NE(controller_, nullptr);
        controller_->SetListener(&events_);
    }
    virtual void ConfigureBeforeStart() {}

    // Submits and, unless `wait` is false, waits for the completion.
    std::shared_ptr<Transfer> Submit(uint8_t endpoint, km::usb::TransferType type, km::usb::SetupPacket setup,
                                     Bytes data, bool wait = true, NTSTATUS* submitStatus = nullptr) {
        auto transfer = std::make_shared<Transfer>();
        transfer->urb->endpoint = endpoint;
        transfer->urb->type = type;
        transfer->urb->setup = setup;
        transfer->urb->buffer = std::move(data);
        NTSTATUS status = controller_->Submit(kUsb3Port, transfer->urb, [transfer](const km::usb::UrbPtr&) {
            std::lock_guard<std::mutex> lock(transfer->mutex);
            transfer->completions++;
            transfer->cv.notify_all();
        });
        if (submitStatus != nullptr) {
            *submitStatus = status;
        }
        if (status == STATUS_PENDING && wait) {
            EXPECT_TRUE(transfer->Wait());
        }
        return transfer;
    }
    std::shared_ptr<Transfer> Control(km::usb::SetupPacket setup, Bytes data = {}, bool wait = true) {
        if (data.size() < setup.wLength) {
            data.resize(setup.wLength);
        }
        return Submit(0, km::usb::TransferType::Control, setup, std::move(data), wait);
    }
    Bytes Received(const std::shared_ptr<Transfer>& transfer) {
        const auto& urb = *transfer->urb;
        return Bytes(urb.buffer.begin(), urb.buffer.begin() + urb.actualLength);
    }
    // A URB the test client's endpoint queue holds, waited for.
    WDFREQUEST WaitForUrb(WDFQUEUE queue) {
        for (int i = 0; i < 2000; i++) {
            WDFREQUEST request = Next(queue);
            if (request != nullptr) {
                return request;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return nullptr;
    }

    std::unique_ptr<Machine> machine_;
    km::usb::ControllerPtr controller_;
    PortEvents events_;
    km::usb::ObjectCounts counts_;
};

class UdecxLateTest : public UdecxTest {
  protected:
    void ConfigureBeforeStart() override { Settings().plugInAtAdd = false; }
};

//
// The controller and plug-in.
//
TEST_F(UdecxTest, APlugInBeforeTheStartIsAttachedWhenTheControllerStarts) {
    Start();
    // USB 2.0 port 1, USB 3.0 port 2; the SuperSpeed device sits on port 2.
    ASSERT_EQ(controller_->PortCount(), 2u);
    EXPECT_FALSE(controller_->Port(1).usb3);
    EXPECT_FALSE(controller_->Port(1).connected);
    EXPECT_TRUE(controller_->Port(2).usb3);
    EXPECT_TRUE(controller_->Port(2).connected);
    EXPECT_EQ(controller_->Port(2).speed, km::usb::Speed::Super);
    EXPECT_EQ(events_.Take(), std::vector<std::string>{"connected 2"});
}

TEST_F(UdecxLateTest, APlugInAfterTheStartIsAttachedAtOnce) {
    Start();
    EXPECT_TRUE(events_.Take().empty());
    EXPECT_FALSE(controller_->Port(2).connected);
    ASSERT_EQ(CreateDevice(), STATUS_SUCCESS);
    EXPECT_EQ(events_.Take(), std::vector<std::string>{"connected 2"});
    EXPECT_TRUE(controller_->Port(2).connected);
}

TEST_F(UdecxTest, ACapabilityQueryReachesTheDriversCallback) {
    Start();
    std::vector<uint8_t> answer;
    EXPECT_EQ(
        controller_->QueryCapability(
            {0x146FED19, 0xEB71, 0x42A7, {0xB3, 0xEB, 0x38, 0x75, 0xDE, 0xA6, 0x1D, 0x92}}, 16, &answer),
        STATUS_SUCCESS);
    EXPECT_EQ(answer, (Bytes{0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(controller_->QueryCapability(
                  {0x146FED19, 0xEB71, 0x42A7, {0xB3, 0xEB, 0x38, 0x75, 0xDE, 0xA6, 0x1D, 0x92}}, 9, &answer),
              STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(answer.empty());
    EXPECT_EQ(State().events.Count("Capability 146FED19"), 2u);
}

//
// Requests the class extension answers itself.
//
TEST_F(UdecxTest, DescriptorsAreAnsweredFromWhatTheDeviceRegistered) {
    Start();
    const Descriptors d = MbimDevice();
    struct Case {
        const char* what;
        km::usb::SetupPacket setup;
        Bytes expected;
    };
    Bytes config9(d.configuration.begin(), d.configuration.begin() + 9);
    Bytes product = {38, 0x03};
    for (char16_t c : std::u16string(u"Tarvell UDE Client")) {
        product.push_back(static_cast<uint8_t>(c));
        product.push_back(0);
    }
    const Case cases[] = {
        {"device, 8 bytes", Packet(0x80, 6, 0x0100, 0, 8), Bytes(d.device.begin(), d.device.begin() + 8)},
        {"device", Packet(0x80, 6, 0x0100, 0, 18), d.device},
        {"device, a longer buffer", Packet(0x80, 6, 0x0100, 0, 64), d.device},
        {"BOS header", Packet(0x80, 6, 0x0F00, 0, 5), Bytes(d.bos.begin(), d.bos.begin() + 5)},
        {"BOS", Packet(0x80, 6, 0x0F00, 0, 22), d.bos},
        {"configuration header", Packet(0x80, 6, 0x0200, 0, 9), config9},
        {"configuration", Packet(0x80, 6, 0x0200, 0, 123), d.configuration},
        {"language list", Packet(0x80, 6, 0x0300, 0, 255), d.string0},
        {"string 2 in 0x0409", Packet(0x80, 6, 0x0302, 0x0409, 255), product},
    };
    for (const Case& c : cases) {
        auto t = Control(c.setup);
        EXPECT_EQ(t->urb->status, STATUS_SUCCESS) << c.what;
        EXPECT_EQ(t->urb->usbdStatus, USBD_STATUS_SUCCESS) << c.what;
        EXPECT_EQ(Received(t), c.expected) << c.what;
    }
    EXPECT_TRUE(TakeControls().empty());
}

TEST_F(UdecxTest, DeviceStateRequestsAreAnsweredWithoutTheDriver) {
    Start();
    struct Case {
        const char* what;
        km::usb::SetupPacket setup;
        Bytes data;
        NTSTATUS status;
        Bytes answer;  // what the URB reports transferred
    };
    const Case cases[] = {
        {"SET_ADDRESS 5", Packet(0x00, 5, 5, 0, 0), {}, STATUS_SUCCESS, {}},
        {"SET_ADDRESS 128", Packet(0x00, 5, 128, 0, 0), {}, STATUS_UNSUCCESSFUL, {}},
        {"GET_CONFIGURATION unconfigured", Packet(0x80, 8, 0, 0, 1), {}, STATUS_SUCCESS, {0}},
        {"SET_INTERFACE unconfigured", Packet(0x01, 11, 1, 1, 0), {}, STATUS_UNSUCCESSFUL, {}},
        {"SET_SEL", Packet(0x00, 0x30, 0, 0, 6), {1, 2, 3, 4, 5, 6}, STATUS_SUCCESS, {1, 2, 3, 4, 5, 6}},
        {"SET_SEL short", Packet(0x00, 0x30, 0, 0, 5), {1, 2, 3, 4, 5}, STATUS_UNSUCCESSFUL, {}},
        {"SET_ISOCH_DELAY", Packet(0x00, 0x31, 40, 0, 0), {}, STATUS_SUCCESS, {}},
        {"SET_CONFIGURATION 2", Packet(0x00, 9, 2, 0, 0), {}, STATUS_UNSUCCESSFUL, {}},
        {"SET_CONFIGURATION 1", Packet(0x00, 9, 1, 0, 0), {}, STATUS_SUCCESS, {}},
        {"GET_CONFIGURATION", Packet(0x80, 8, 0, 0, 1), {}, STATUS_SUCCESS, {1}},
        {"SET_INTERFACE 1/1", Packet(0x01, 11, 1, 1, 0), {}, STATUS_SUCCESS, {}},
        {"SET_INTERFACE 1/2", Packet(0x01, 11, 2, 1, 0), {}, STATUS_UNSUCCESSFUL, {}},
        {"SET_INTERFACE 4/0", Packet(0x01, 11, 0, 4, 0), {}, STATUS_UNSUCCESSFUL, {}},
        // Self-powered (bmAttributes 0xC0), nothing else yet.
        {"GET_STATUS", Packet(0x80, 0, 0, 0, 2), {}, STATUS_SUCCESS, {0x01, 0x00}},
        {"SET_FEATURE remote wake-up", Packet(0x00, 3, 1, 0, 0), {}, STATUS_SUCCESS, {}},
        {"SET_FEATURE U1", Packet(0x00, 3, 48, 0, 0), {}, STATUS_SUCCESS, {}},
        {"SET_FEATURE U2", Packet(0x00, 3, 49, 0, 0), {}, STATUS_SUCCESS, {}},
        {"GET_STATUS with features", Packet(0x80, 0, 0, 0, 2), {}, STATUS_SUCCESS, {0x0F, 0x00}},
        {"CLEAR_FEATURE U1", Packet(0x00, 1, 48, 0, 0), {}, STATUS_SUCCESS, {}},
        {"GET_STATUS without U1", Packet(0x80, 0, 0, 0, 2), {}, STATUS_SUCCESS, {0x0B, 0x00}},
        {"CLEAR_FEATURE(ENDPOINT_HALT) of a missing endpoint",
         Packet(0x02, 1, 0, 0x85, 0),
         {},
         STATUS_UNSUCCESSFUL,
         {}},
    };
    for (const Case& c : cases) {
        auto t = Control(c.setup, c.data);
        EXPECT_EQ(t->urb->status, c.status) << c.what;
        EXPECT_EQ(t->urb->usbdStatus, NT_SUCCESS(c.status) ? USBD_STATUS_SUCCESS : USBD_STATUS_STALL_PID)
            << c.what;
        EXPECT_EQ(Received(t), c.answer) << c.what;
    }
    EXPECT_TRUE(TakeControls().empty());
    EXPECT_TRUE(State().events.Snapshot().empty());
}

TEST_F(UdecxTest, EndpointHaltIsClearedThroughTheEndpointsResetCallback) {
    Start();
    WDFREQUEST held = nullptr;
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        State().resetHandler = [&](UDECXUSBENDPOINT, WDFREQUEST request) { held = request; };
    }
    auto t = Control(Packet(0x02, 1, 0, 0x81, 0), {}, false);
    ASSERT_EQ(State().events.Count("EndpointReset"), 1u);
    ASSERT_NE(held, nullptr);
    // The host's request waits for the driver to finish the reset.
    EXPECT_FALSE(t->Done());
    EXPECT_EQ(km::usb::LiveObjects().urbsInFlight, counts_.urbsInFlight + 1);
    WdfRequestComplete(held, STATUS_SUCCESS);
    ASSERT_TRUE(t->Wait());
    EXPECT_EQ(t->urb->status, STATUS_SUCCESS);
    // A reset the driver refuses answers the host with a stall.
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        State().resetHandler = [](UDECXUSBENDPOINT, WDFREQUEST request) {
            WdfRequestComplete(request, STATUS_INVALID_DEVICE_STATE);
        };
    }
    t = Control(Packet(0x02, 1, 0, 0x01, 0));
    EXPECT_EQ(t->urb->status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(t->urb->usbdStatus, USBD_STATUS_STALL_PID);
    EXPECT_TRUE(TakeControls().empty());
}

TEST_F(UdecxTest, FunctionSuspendCallsTheDriverWithTheInterfaceAndPower) {
    Start();
    struct Case {
        uint16_t wIndex;
        const char* event;
    };
    const Case cases[] = {
        {0x0000, "FunctionSuspend 0 0"},  // resume
        {0x0100, "FunctionSuspend 0 1"},  // suspend, cannot wake
        {0x0300, "FunctionSuspend 0 2"},  // suspend, can wake
        {0x0201, "FunctionSuspend 1 0"},  // remote wake without suspend is no suspension
    };
    for (const Case& c : cases) {
        auto t = Control(Packet(0x01, 3, 0, c.wIndex, 0));
        EXPECT_EQ(t->urb->status, STATUS_SUCCESS);
        EXPECT_EQ(State().events.Take(), std::vector<std::string>{c.event});
    }
    EXPECT_TRUE(TakeControls().empty());
}

//
// Requests forwarded to the default control endpoint's queue.
//
TEST_F(UdecxTest, EveryOtherControlTransferReachesTheControlQueueWithItsSetupAndData) {
    Start();
    struct Case {
        const char* what;
        km::usb::SetupPacket setup;
        Bytes data;
    };
    const Case cases[] = {
        {"SEND_ENCAPSULATED_COMMAND", Packet(0x21, 0x00, 0, 0, 4), {0xDE, 0xAD, 0xBE, 0xEF}},
        {"GET_ENCAPSULATED_RESPONSE", Packet(0xA1, 0x01, 0, 0, 64), {}},
        {"GET_NTB_PARAMETERS", Packet(0xA1, 0x80, 0, 0, 28), {}},
        {"vendor request", Packet(0xC0, 0x01, 0x1234, 0x5678, 8), {}},
        {"GET_STATUS of an interface", Packet(0x81, 0x00, 0, 0, 2), {}},
        {"GET_STATUS of an endpoint", Packet(0x82, 0x00, 0, 0x81, 2), {}},
        {"an unregistered string", Packet(0x80, 6, 0x0304, 0x0409, 255), {}},
        {"a registered string in another language", Packet(0x80, 6, 0x0301, 0x0407, 255), {}},
        {"a class descriptor", Packet(0x80, 6, 0x2100, 0, 9), {}},
        {"a second configuration", Packet(0x80, 6, 0x0201, 0, 9), {}},
        {"SET_FEATURE(ENDPOINT_HALT)", Packet(0x02, 3, 0, 0x81, 0), {}},
        {"SET_FEATURE(TEST_MODE)", Packet(0x00, 3, 2, 0x0400, 0), {}},
    };
    for (const Case& c : cases) {
        Bytes data = c.data;
        data.resize(c.setup.wLength);
        auto t = Control(c.setup, data);
        EXPECT_EQ(t->urb->status, STATUS_SUCCESS) << c.what;
        std::vector<ControlRecord> seen = TakeControls();
        ASSERT_EQ(seen.size(), 1u) << c.what;
        const auto& p = seen[0].setup.Packet;
        EXPECT_EQ(p.bm.Byte, c.setup.bmRequestType) << c.what;
        EXPECT_EQ(p.bRequest, c.setup.bRequest) << c.what;
        EXPECT_EQ(p.wValue.Value, c.setup.wValue) << c.what;
        EXPECT_EQ(p.wIndex.Value, c.setup.wIndex) << c.what;
        EXPECT_EQ(p.wLength, c.setup.wLength) << c.what;
        if ((c.setup.bmRequestType & 0x80) == 0) {
            EXPECT_EQ(seen[0].data, data) << c.what;
            EXPECT_EQ(t->urb->actualLength, c.setup.wLength) << c.what;
        } else {
            // The client answers 0, 1, 2, ... for its whole buffer.
            Bytes expected(c.setup.wLength);
            for (size_t i = 0; i < expected.size(); i++) {
                expected[i] = static_cast<uint8_t>(i);
            }
            EXPECT_EQ(Received(t), expected) << c.what;
        }
    }
}

TEST_F(UdecxTest, TheDriversStatusAndByteCountReachTheHost) {
    Start();
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        State().controlHandler = [](WDFREQUEST request, const WDF_USB_CONTROL_SETUP_PACKET& setup) {
            switch (setup.Packet.bRequest) {
                case 0x01:
                    CompleteUrb(request, STATUS_INVALID_DEVICE_REQUEST, 0);
                    return true;
                case 0x02:
                    UdecxUrbComplete(request, USBD_STATUS_CANCELED);
                    return true;
                case 0x03: {
                    PUCHAR buffer;
                    ULONG length;
                    EXPECT_EQ(UdecxUrbRetrieveBuffer(request, &buffer, &length), STATUS_SUCCESS);
                    buffer[0] = 0x5A;
                    CompleteUrb(request, STATUS_SUCCESS, 1);
                    return true;
                }
                case 0x04: {
                    // A control transfer without a data stage has no buffer.
                    PUCHAR buffer = reinterpret_cast<PUCHAR>(1);
                    ULONG length = 7;
                    EXPECT_EQ(UdecxUrbRetrieveBuffer(request, &buffer, &length), STATUS_INVALID_PARAMETER);
                    EXPECT_EQ(buffer, nullptr);
                    EXPECT_EQ(length, 0u);
                    CompleteUrb(request, STATUS_SUCCESS, 0);
                    return true;
                }
                default:
                    return false;
            }
        };
    }
    auto t = Control(Packet(0xA1, 0x01, 0, 0, 16));
    EXPECT_EQ(t->urb->status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(t->urb->usbdStatus, USBD_STATUS_STALL_PID);
    EXPECT_EQ(t->urb->actualLength, 0u);
    t = Control(Packet(0xA1, 0x02, 0, 0, 16));
    EXPECT_EQ(t->urb->status, STATUS_CANCELLED);
    EXPECT_EQ(t->urb->usbdStatus, USBD_STATUS_CANCELED);
    t = Control(Packet(0xA1, 0x03, 0, 0, 16));
    EXPECT_EQ(t->urb->status, STATUS_SUCCESS);
    EXPECT_EQ(Received(t), Bytes{0x5A});
    t = Control(Packet(0x21, 0x04, 0, 0, 0));
    EXPECT_EQ(t->urb->status, STATUS_SUCCESS);
    EXPECT_EQ(TakeControls().size(), 4u);
}

//
// Data transfers.
//
TEST_F(UdecxTest, DataUrbsGoToTheirEndpointsQueues) {
    Start();
    auto out = Submit(0x01, km::usb::TransferType::Bulk, {}, {1, 2, 3, 4, 5}, false);
    auto in = Submit(0x81, km::usb::TransferType::Bulk, {}, Bytes(1024), false);
    auto notification = Submit(0x82, km::usb::TransferType::Interrupt, {}, Bytes(16), false);
    EXPECT_TRUE(State().events.WaitFor("Ready 0x01"));
    EXPECT_TRUE(State().events.WaitFor("Ready 0x81"));
    EXPECT_TRUE(State().events.WaitFor("Ready 0x82"));

    WDFREQUEST request = Next(State().bulkOut);
    ASSERT_NE(request, nullptr);
    PUCHAR buffer;
    ULONG length;
    ASSERT_EQ(UdecxUrbRetrieveBuffer(request, &buffer, &length), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(buffer, buffer + length), (Bytes{1, 2, 3, 4, 5}));
    WDF_USB_CONTROL_SETUP_PACKET setup;
    EXPECT_EQ(UdecxUrbRetrieveControlSetupPacket(request, &setup), STATUS_INVALID_PARAMETER);
    CompleteUrb(request, STATUS_SUCCESS, length);
    ASSERT_TRUE(out->Wait());
    EXPECT_EQ(out->urb->status, STATUS_SUCCESS);
    EXPECT_EQ(out->urb->actualLength, 5u);

    request = Next(State().bulkIn);
    ASSERT_NE(request, nullptr);
    ASSERT_EQ(UdecxUrbRetrieveBuffer(request, &buffer, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 1024u);
    std::memcpy(buffer, "\x10\x20\x30", 3);
    CompleteUrb(request, STATUS_SUCCESS, 3);
    ASSERT_TRUE(in->Wait());
    EXPECT_EQ(Received(in), (Bytes{0x10, 0x20, 0x30}));

    request = Next(State().interruptIn);
    ASSERT_NE(request, nullptr);
    CompleteUrb(request, STATUS_SUCCESS, 8);
    ASSERT_TRUE(notification->Wait());
    EXPECT_EQ(notification->urb->actualLength, 8u);
    EXPECT_TRUE(TakeControls().empty());
}

TEST_F(UdecxTest, AUrbToAnAddressWithoutAnEndpointIsRefused) {
    Start();
    struct Case {
        uint8_t endpoint;
        km::usb::TransferType type;
    };
    const Case cases[] = {
        {0x83, km::usb::TransferType::Interrupt},
        {0x02, km::usb::TransferType::Bulk},
        {0x00, km::usb::TransferType::Bulk},
        {0x81, km::usb::TransferType::Control},
    };
    for (const Case& c : cases) {
        NTSTATUS status = STATUS_PENDING;
        auto t = Submit(c.endpoint, c.type, {}, Bytes(8), false, &status);
        EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(t->urb->status, STATUS_INVALID_PARAMETER);
        EXPECT_EQ(t->urb->usbdStatus, USBD_STATUS_INVALID_PIPE_HANDLE);
        EXPECT_FALSE(t->Done());
    }
    // A control transfer's buffer is its wLength.
    NTSTATUS status = STATUS_PENDING;
    auto t =
        Submit(0, km::usb::TransferType::Control, Packet(0x80, 6, 0x0100, 0, 18), Bytes(8), false, &status);
    EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(t->urb->usbdStatus, USBD_STATUS_INVALID_PARAMETER);
}

//
// Plug-out.
//
TEST_F(UdecxTest, PlugOutCompletesEveryQueuedUrbCancelledAndNothingRunsAfterIt) {
    Start();
    events_.Take();
    // The control queue presents one transfer at a time: the driver keeps the first, the second waits
    // in the queue; a third is held marked cancelable. Every data endpoint has URBs queued.
    std::mutex heldMutex;
    std::vector<WDFREQUEST> held;
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        State().controlHandler = [&](WDFREQUEST request, const WDF_USB_CONTROL_SETUP_PACKET&) {
            std::lock_guard<std::mutex> hold(heldMutex);
            held.push_back(request);
            return true;
        };
    }
    auto kept = Control(Packet(0x21, 0x00, 0, 0, 4), {1, 2, 3, 4}, false);
    auto queuedControl = Control(Packet(0xA1, 0x01, 0, 0, 64), {}, false);
    std::vector<std::shared_ptr<Transfer>> queued = {queuedControl};
    for (int i = 0; i < 3; i++) {
        queued.push_back(Submit(0x81, km::usb::TransferType::Bulk, {}, Bytes(1024), false));
        queued.push_back(Submit(0x01, km::usb::TransferType::Bulk, {}, Bytes(100), false));
        queued.push_back(Submit(0x82, km::usb::TransferType::Interrupt, {}, Bytes(16), false));
    }
    EXPECT_EQ(km::usb::LiveObjects().urbsInFlight, counts_.urbsInFlight + 11);
    State().events.Take();

    ASSERT_EQ(PlugOut(), STATUS_SUCCESS);
    // Synchronous: every queued URB has completed cancelled, before the port is reported empty.
    for (const auto& t : queued) {
        ASSERT_TRUE(t->Done());
        EXPECT_EQ(t->urb->status, STATUS_CANCELLED);
        EXPECT_EQ(t->urb->usbdStatus, USBD_STATUS_CANCELED);
        EXPECT_EQ(t->urb->actualLength, 0u);
        EXPECT_EQ(t->completions, 1);
    }
    EXPECT_EQ(events_.Take(), std::vector<std::string>{"disconnected 2"});
    EXPECT_FALSE(controller_->Port(2).connected);
    EXPECT_EQ(km::usb::LiveObjects().devices, counts_.devices);
    EXPECT_EQ(km::usb::LiveObjects().endpoints, counts_.endpoints);

    // Nothing reaches the driver any more: new URBs, link power, and no callback of the device.
    NTSTATUS status = STATUS_PENDING;
    auto late = Submit(0x81, km::usb::TransferType::Bulk, {}, Bytes(8), false, &status);
    EXPECT_EQ(status, STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(late->urb->usbdStatus, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(controller_->SetLinkState(2, km::usb::LinkState::U3), STATUS_NO_SUCH_DEVICE);
    EXPECT_TRUE(State().events.Snapshot().empty());

    // The one the driver kept is the driver's to finish; its completion still reaches the host once.
    ASSERT_EQ(held.size(), 1u);
    EXPECT_FALSE(kept->Done());
    CompleteUrb(held[0], STATUS_SUCCESS, 4);
    ASSERT_TRUE(kept->Wait());
    EXPECT_EQ(kept->urb->status, STATUS_SUCCESS);
    EXPECT_EQ(km::usb::LiveObjects().urbsInFlight, counts_.urbsInFlight);
    EXPECT_EQ(queuedControl->completions, 1);
}

TEST_F(UdecxTest, PlugOutWhileUrbsArriveOnOtherThreadsCompletesOrRefusesEachOnce) {
    Start();
    // Two submitters keep bulk and interrupt URBs coming while the device is plugged out.
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<std::shared_ptr<Transfer>> accepted;
    std::atomic<int> refused{0};
    auto submitter = [&](uint8_t endpoint, km::usb::TransferType type) {
        while (!stop.load()) {
            NTSTATUS status = STATUS_PENDING;
            auto t = Submit(endpoint, type, {}, Bytes(64), false, &status);
            if (status == STATUS_PENDING) {
                std::lock_guard<std::mutex> lock(mutex);
                accepted.push_back(t);
            } else {
                EXPECT_EQ(status, STATUS_NO_SUCH_DEVICE);
                refused++;
            }
            if (refused.load() > 10) {
                break;
            }
        }
    };
    std::thread a(submitter, 0x81, km::usb::TransferType::Bulk);
    std::thread b(submitter, 0x82, km::usb::TransferType::Interrupt);
    while (true) {
        std::lock_guard<std::mutex> lock(mutex);
        if (accepted.size() >= 20) {
            break;
        }
    }
    ASSERT_EQ(PlugOut(), STATUS_SUCCESS);
    a.join();
    b.join();
    stop = true;
    EXPECT_GT(refused.load(), 0);
    for (const auto& t : accepted) {
        ASSERT_TRUE(t->Done());
        EXPECT_EQ(t->completions, 1);
        EXPECT_EQ(t->urb->status, STATUS_CANCELLED);
    }
    EXPECT_EQ(km::usb::LiveObjects().urbsInFlight, counts_.urbsInFlight);
}

TEST_F(UdecxTest, PlugOutCancelsAUrbTheDriverHoldsCancelable) {
    Start();
    std::atomic<int> cancels{0};
    static std::atomic<int>* s_cancels;
    s_cancels = &cancels;
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        State().controlHandler = [](WDFREQUEST request, const WDF_USB_CONTROL_SETUP_PACKET&) {
            EXPECT_EQ(WdfRequestMarkCancelableEx(request,
                                                 [](WDFREQUEST r) {
                                                     (*s_cancels)++;
                                                     UdecxUrbCompleteWithNtStatus(r, STATUS_CANCELLED);
                                                 }),
                      STATUS_SUCCESS);
            return true;
        };
    }
    auto t = Control(Packet(0x21, 0x00, 0, 0, 4), {1, 2, 3, 4}, false);
    ASSERT_EQ(TakeControls().size(), 1u);
    ASSERT_EQ(PlugOut(), STATUS_SUCCESS);
    ASSERT_TRUE(t->Wait());
    EXPECT_EQ(cancels.load(), 1);
    EXPECT_EQ(t->urb->status, STATUS_CANCELLED);
    EXPECT_EQ(t->urb->usbdStatus, USBD_STATUS_CANCELED);
}

TEST_F(UdecxTest, RemovingTheControllerDetachesTheDeviceAndCancelsItsUrbs) {
    Start();
    events_.Take();
    auto in = Submit(0x81, km::usb::TransferType::Bulk, {}, Bytes(64), false);
    ASSERT_EQ(machine_->Remove(), STATUS_SUCCESS);
    ASSERT_TRUE(in->Wait());
    EXPECT_EQ(in->urb->status, STATUS_CANCELLED);
    EXPECT_EQ(events_.Take(), std::vector<std::string>{"disconnected 2"});
    EXPECT_FALSE(controller_->running());
    NTSTATUS status = STATUS_PENDING;
    (void)Submit(0x81, km::usb::TransferType::Bulk, {}, Bytes(8), false, &status);
    EXPECT_EQ(status, STATUS_NO_SUCH_DEVICE);
    EXPECT_TRUE(km::usb::Controllers().empty());
}

//
// Link power and function wake.
//
TEST_F(UdecxTest, U3EntryAndExitCallTheLinkPowerCallbacks) {
    Start();
    ASSERT_EQ(controller_->SetLinkState(2, km::usb::LinkState::U3), STATUS_SUCCESS);
    // A SuperSpeed device's wake is armed function by function.
    EXPECT_EQ(State().events.Take(), std::vector<std::string>{"LinkPowerExit 2"});
    EXPECT_EQ(controller_->Port(2).link, km::usb::LinkState::U3);
    // Entering U3 again does nothing; a suspended link takes no transfers.
    EXPECT_EQ(controller_->SetLinkState(2, km::usb::LinkState::U3), STATUS_SUCCESS);
    EXPECT_TRUE(State().events.Take().empty());
    NTSTATUS status = STATUS_PENDING;
    auto t = Submit(0x81, km::usb::TransferType::Bulk, {}, Bytes(8), false, &status);
    EXPECT_EQ(status, STATUS_DEVICE_NOT_READY);
    ASSERT_EQ(controller_->SetLinkState(2, km::usb::LinkState::U0), STATUS_SUCCESS);
    EXPECT_EQ(State().events.Take(), std::vector<std::string>{"LinkPowerEntry"});
    // A driver that refuses the suspend keeps the link in U0.
    Settings().linkPowerExit = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(controller_->SetLinkState(2, km::usb::LinkState::U3), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(controller_->Port(2).link, km::usb::LinkState::U0);
}

TEST_F(UdecxTest, AFunctionWakeFromU3BringsTheLinkUpAndTellsTheHost) {
    Start();
    events_.Take();
    ASSERT_EQ(controller_->SetLinkState(2, km::usb::LinkState::U3), STATUS_SUCCESS);
    State().events.Take();
    ASSERT_EQ(SignalFunctionWake(0), STATUS_SUCCESS);
    EXPECT_EQ(State().events.Take(), std::vector<std::string>{"LinkPowerEntry"});
    EXPECT_EQ(controller_->Port(2).link, km::usb::LinkState::U0);
    EXPECT_EQ(events_.Take(), std::vector<std::string>{"wake 2 0"});
    // In U0 the wake goes to the host without a link change.
    ASSERT_EQ(SignalFunctionWake(1), STATUS_SUCCESS);
    EXPECT_TRUE(State().events.Take().empty());
    EXPECT_EQ(events_.Take(), std::vector<std::string>{"wake 2 1"});
    ASSERT_EQ(PlugOut(), STATUS_SUCCESS);
}

TEST_F(UdecxTest, SignalFunctionWakeAbovePassiveLevelIsABugCheck) {
    Start();
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            (void)SignalFunctionWake(0);
        },
        "UdecxUsbDeviceSignalFunctionWake");
}

//
// The user-mode host-controller queries.
//
TEST_F(UdecxTest, TheHostControllerQueriesAreAnsweredAndOthersLeftToTheDriver) {
    Start();
    auto links = km::io::InterfaceLinks(kHostControllerInterface);
    ASSERT_EQ(links.size(), 1u);
    km::io::Handle* handle = nullptr;
    ASSERT_EQ(km::io::Open(links[0], km::io::Caller::User, &handle), STATUS_SUCCESS);
    for (ULONG code : {IOCTL_USB_GET_ROOT_HUB_NAME, IOCTL_GET_HCD_DRIVERKEY_NAME}) {
        // The structure alone: the size the whole name needs.
        km::io::Result small = km::io::DeviceIoControl(handle, code, nullptr, 0, 8);
        ASSERT_EQ(small.status, STATUS_SUCCESS);
        ASSERT_EQ(small.information, 8u);
        ULONG needed;
        std::memcpy(&needed, small.output.data(), 4);
        ASSERT_GT(needed, 8u);
        km::io::Result full = km::io::DeviceIoControl(handle, code, nullptr, 0, needed);
        ASSERT_EQ(full.status, STATUS_SUCCESS);
        ASSERT_EQ(full.information, needed);
        std::u16string name;
        for (size_t at = 4; at + 1 < full.output.size(); at += 2) {
            char16_t c = static_cast<char16_t>(full.output[at] | full.output[at + 1] << 8);
            if (c == 0) {
                break;
            }
            name.push_back(c);
        }
        EXPECT_EQ((name.size() + 1) * 2 + 4, needed);
        if (code == IOCTL_USB_GET_ROOT_HUB_NAME) {
            EXPECT_EQ(name.rfind(u"USB#ROOT_HUB30#", 0), 0u);
        } else {
            EXPECT_EQ(name.rfind(u"{36fc9e60-c465-11cf-8056-444553540000}\\", 0), 0u)
                << std::string(name.begin(), name.end());
        }
        km::io::Result tiny = km::io::DeviceIoControl(handle, code, nullptr, 0, 4);
        EXPECT_EQ(tiny.status, STATUS_BUFFER_TOO_SMALL);
    }
    km::io::Result other = km::io::DeviceIoControl(
        handle, CTL_CODE(FILE_DEVICE_USB, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS), nullptr, 0, 16);
    EXPECT_EQ(other.status, STATUS_INVALID_DEVICE_REQUEST);
    km::io::Close(handle);
}

//
// Objects and arguments.
//
TEST_F(UdecxLateTest, InitsAreConsumedByCreationOrFreedAndDescriptorsChecked) {
    Start();
    WDFDEVICE device = State().device;
    km::pnp::RunAsDriver(WdfDriverWdmGetDriverObject(WdfDeviceGetDriver(device)), [&] {
        PUDECXUSBDEVICE_INIT init = UdecxUsbDeviceInitAllocate(device);
        ASSERT_NE(init, nullptr);
        EXPECT_EQ(km::usb::LiveObjects().inits, counts_.inits + 1);
        UCHAR shortOne[1] = {1};
        UCHAR overlong[4] = {9, 2, 0, 0};
        EXPECT_EQ(UdecxUsbDeviceInitAddDescriptor(init, shortOne, 1), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(UdecxUsbDeviceInitAddDescriptor(init, overlong, 4), STATUS_INVALID_PARAMETER);
        std::u16string longText(127, u'x');
        UNICODE_STRING text{static_cast<USHORT>(longText.size() * 2),
                            static_cast<USHORT>(longText.size() * 2), longText.data()};
        EXPECT_EQ(UdecxUsbDeviceInitAddStringDescriptor(init, &text, 1, 0x0409), STATUS_INVALID_PARAMETER);
        UdecxUsbDeviceInitSetEndpointsType(init, UdecxEndpointTypeDynamic);
        UDECXUSBDEVICE usb = nullptr;
        EXPECT_EQ(UdecxUsbDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &usb), STATUS_NOT_SUPPORTED);
        ASSERT_NE(init, nullptr);  // a failed creation leaves the init the caller's
        UdecxUsbDeviceInitFree(init);
        EXPECT_EQ(km::usb::LiveObjects().inits, counts_.inits);

        init = UdecxUsbDeviceInitAllocate(device);
        UdecxUsbDeviceInitSetSpeed(init, UdecxUsbSuperSpeed);
        ASSERT_EQ(UdecxUsbDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &usb), STATUS_SUCCESS);
        EXPECT_EQ(init, nullptr);
        EXPECT_EQ(km::usb::LiveObjects().inits, counts_.inits);
        EXPECT_EQ(km::usb::LiveObjects().devices, counts_.devices + 1);

        // Endpoints: one per address, and none once the device is plugged in.
        PUDECXUSBENDPOINT_INIT endpointInit = UdecxUsbSimpleEndpointInitAllocate(usb);
        UdecxUsbEndpointInitSetEndpointAddress(endpointInit, 0x81);
        UDECXUSBENDPOINT endpoint;
        ASSERT_EQ(UdecxUsbEndpointCreate(&endpointInit, WDF_NO_OBJECT_ATTRIBUTES, &endpoint), STATUS_SUCCESS);
        endpointInit = UdecxUsbSimpleEndpointInitAllocate(usb);
        UdecxUsbEndpointInitSetEndpointAddress(endpointInit, 0x81);
        EXPECT_EQ(UdecxUsbEndpointCreate(&endpointInit, WDF_NO_OBJECT_ATTRIBUTES, &endpoint),
                  STATUS_OBJECT_NAME_COLLISION);
        // A device not plugged in cannot signal a wake.
        EXPECT_EQ(UdecxUsbDeviceSignalFunctionWake(usb, 0), STATUS_INVALID_DEVICE_STATE);
        UDECX_USB_DEVICE_PLUG_IN_OPTIONS options;
        UDECX_USB_DEVICE_PLUG_IN_OPTIONS_INIT(&options);
        options.Usb30PortNumber = 1;  // the USB 2.0 port
        EXPECT_EQ(UdecxUsbDevicePlugIn(usb, &options), STATUS_INVALID_PARAMETER);
        options.Usb30PortNumber = 2;
        ASSERT_EQ(UdecxUsbDevicePlugIn(usb, &options), STATUS_SUCCESS);
        EXPECT_EQ(UdecxUsbDevicePlugIn(usb, &options), STATUS_INVALID_DEVICE_STATE);
        UdecxUsbEndpointInitSetEndpointAddress(endpointInit, 0x01);
        EXPECT_EQ(UdecxUsbEndpointCreate(&endpointInit, WDF_NO_OBJECT_ATTRIBUTES, &endpoint),
                  STATUS_INVALID_DEVICE_STATE);
        UdecxUsbEndpointInitFree(endpointInit);
        EXPECT_EQ(UdecxUsbDevicePlugOutAndDelete(usb), STATUS_SUCCESS);
    });
    EXPECT_EQ(events_.Take(), (std::vector<std::string>{"connected 2", "disconnected 2"}));
}

}  // namespace
