// Wendrel's default control endpoint as a table of setup packets with the status, the byte count and
// the bytes or effect each must give, on a composition of the MBIM function (interface 0, with its
// queues) and the serial-style function (interface 9) over the fake parent: every short and long
// buffer, the conditions on the execution environment and the interface, and the failure statuses.
#include <gtest/gtest.h>
#include <km/test.h>

#include <functional>
#include <optional>

#include "fake_bus.h"
#include "module_identity.h"

namespace {

// Sends setup packets to the control endpoint's handler and compares what comes back. The fixture
// binds a device context to a fake machine and sets up one pipe with control channels and one with
// data channels; Run then passes a packet and a pre-filled buffer to UdeAnswerControlRequest and
// collects the status, byte count, buffer and command pipe. One test walks a table of requests
// whose whole result is in that answer, and the others follow effects on queues, line coding,
// control signals and descriptors. RecordSignals replaces the bus callback and writes to globals,
// which SetUp clears before each test.
struct Signal {
    MHI_CHANNEL_HANDLE channel;
    ULONG value;
};
// Global because the callback is a plain function that receives only a channel and a value, with
// no pointer back to the fixture.
std::vector<Signal> g_signals;
// What the next callback returns; a test sets a failure here to see how the handler reports it.
MHI_STATUS g_signalResult = MHI_STATUS_SUCCESS;

// Records the call before returning the chosen result, so a refused signal is in the list too.
MHI_STATUS RecordSignals(MHI_CHANNEL_HANDLE channel, ULONG value) {
    g_signals.push_back({channel, value});
    return g_signalResult;
}

// Takes the fields in the order they have on the wire. In the type byte, 0xA1 is a class request
// to an interface with data going to the host, and 0x21 is the same with data going to the device.
// The length only fills wLength; the buffer's real size is given to Run separately.
WDF_USB_CONTROL_SETUP_PACKET Packet(UCHAR type, UCHAR request, USHORT value, USHORT index, USHORT length) {
    WDF_USB_CONTROL_SETUP_PACKET setup{};
    setup.Packet.bm.Byte = type;
    setup.Packet.bRequest = request;
    setup.Packet.wValue.Value = value;
    setup.Packet.wIndex.Value = index;
    setup.Packet.wLength = length;
    return setup;
}

// Widens ASCII text to little-endian UTF-16: "Ta" becomes 54 00 61 00. No terminator is added, as
// USB string descriptors have none.
std::vector<UCHAR> Utf16(const char* text) {
    std::vector<UCHAR> bytes;
    for (const char* c = text; *c != 0; c++) {
        bytes.push_back((UCHAR)*c);
        bytes.push_back(0);
    }
    return bytes;
}

// Puts the two-byte header before the text: total length, then descriptor type 3. The length
// includes the header, so the 7 letters of "Tarvell" give 14 + 2 = 16. It is a single byte, so the
// text may have at most 126 characters.
std::vector<UCHAR> StringDescriptor(const char* text) {
    std::vector<UCHAR> bytes = Utf16(text);
    bytes.insert(bytes.begin(), {(UCHAR)(bytes.size() + 2), 3});
    return bytes;
}

// Marks bytes the handler has not touched; a test value equal to it could not be told from an
// untouched byte.
constexpr UCHAR kFill = 0xEE;

class WendrelControl : public ::testing::Test {
  protected:
    void SetUp() override {
        g_signals.clear();
        g_signalResult = MHI_STATUS_SUCCESS;
        machine_ = std::make_unique<fakebus::Machine>();
        ASSERT_TRUE(machine_->Start());
        context_ = fakebus::HarnessContext();
        ASSERT_NE(context_, nullptr);
        ASSERT_TRUE(machine_->Bind(context_));
        // Replaces the bus's function after Bind, so that control signals end up in g_signals.
        context_->Interface.SendControlSignals = RecordSignals;
        // Mission mode is the starting point, since most requests have an effect only there. Tests
        // that switch away set it back before checking such requests again.
        context_->CurrentEnvironment = MHI_EE_AMSS;
        UdeClientSetDefaultParameters(context_);

        // The function table holds the pipe's index, which is also the number of its first
        // channel. The three uses of 12 (here, in SetUpPipe and in Pipes) have to stay the same.
        context_->FunctionPipe[UdeFunctionMbim] = 12;
        ASSERT_EQ(
            SetUpPipe(context_->Device, context_->DeviceEntries, 12, 13, UDE_NO_CHANNEL, UDE_NO_CHANNEL),
            STATUS_SUCCESS);
        mbim_ = &context_->Pipes[12];
        // The handler finds a pipe by this number as well as by the function table, so both have
        // to agree or the request resolves to nothing.
        mbim_->InterfaceNumber = 0;
        WDFQUEUE queue = nullptr;
        // Only the MBIM pipe gets this queue. The serial pipe goes without, which is what the
        // RESET_FUNCTION check on interface 9 relies on.
        ASSERT_EQ(CreateInterruptInQueue(context_->Device, 12, &queue), STATUS_SUCCESS);

        context_->FunctionPipe[UdeFunctionData32] = 32;
        // Here the channels go in the data positions and the control positions are empty, so a
        // command sent to interface 9 finds no control-out channel.
        ASSERT_EQ(
            SetUpPipe(context_->Device, context_->DeviceEntries, UDE_NO_CHANNEL, UDE_NO_CHANNEL, 32, 33),
            STATUS_SUCCESS);
        serial_ = &context_->Pipes[32];
        serial_->InterfaceNumber = 9;
        // The rate is sent low byte first: 115200 is 0x0001C200, hence the 00 C2 01 00 expected by
        // the line coding rows.
        serial_->LineCoding = {115200, 0, 0, 8};
    }
    void TearDown() override {
        // SetUp may have failed before the context was obtained, and TearDown runs even then. The
        // composition is taken down while the machine it was built on still exists.
        if (context_ != nullptr) {
            EXPECT_EQ(TearDownComposition(context_, FALSE), STATUS_SUCCESS);
        }
        machine_.reset();
    }

    // Queues a response together with the notification that announces it, both under the pipe's
    // notification lock. Returns void because the ASSERT macros need that.
    void QueueResponse(std::vector<UCHAR> bytes) {
        WdfSpinLockAcquire(mbim_->NotificationLock);
        ASSERT_EQ(QueueControlNode(mbim_, &mbim_->ResponseList, bytes.data(), (ULONG)bytes.size(), nullptr),
                  STATUS_SUCCESS);
        ASSERT_EQ(QueueResponseAvailable(&mbim_->NotificationList, mbim_), STATUS_SUCCESS);
        WdfSpinLockRelease(mbim_->NotificationLock);
    }

    // What one request produced. A non-null commandPipe means the request was not completed but is
    // meant for that pipe's command list.
    struct Answer {
        NTSTATUS status;
        ULONG bytes;
        std::vector<UCHAR> buffer;
        PPIPE_CONTEXT commandPipe;
    };
    // One transfer with a buffer of `length` bytes (none for 0), pre-filled; its data stage is `data`.
    Answer Run(const WDF_USB_CONTROL_SETUP_PACKET& setup, ULONG length, std::vector<UCHAR> data = {}) {
        // Zeroed first, so a byte count or pipe the handler leaves unset reads as 0 or null.
        Answer answer{};
        answer.buffer.assign(length, kFill);
        // The data may not be longer than the buffer, since the copy has no bound of its own.
        std::copy(data.begin(), data.end(), answer.buffer.begin());
        // An empty vector's data() need not be null, so the case without a buffer passes nullptr
        // explicitly.
        answer.status =
            UdeAnswerControlRequest(context_, &setup, length != 0 ? answer.buffer.data() : nullptr, length,
                                    &answer.bytes, &answer.commandPipe);
        return answer;
    }

    std::unique_ptr<fakebus::Machine> machine_;
    PWDFDEVICE_CONTEXT context_ = nullptr;
    // This and serial_ point into the context's pipe array; they own nothing and are of no use
    // once the machine is gone.
    PPIPE_CONTEXT mbim_ = nullptr;
    PPIPE_CONTEXT serial_ = nullptr;
};

// Expected: the status, the byte count, and the buffer's first bytes (the rest keeps its fill).
struct Case {
    const char* name;
    // 2 is mission mode; 1 is the environment used to show that a request has no effect elsewhere.
    ULONG environment;
    WDF_USB_CONTROL_SETUP_PACKET setup;
    // The buffer size handed to Run, which the handler receives apart from the packet's wLength.
    ULONG length;
    std::vector<UCHAR> data;  // host-to-device data stage (the buffer's first bytes)
    NTSTATUS status;
    // Not a count of bytes written: the row "line coding, long buffer" reports 32 although only 7
    // bytes change, and ignored requests report the whole buffer length.
    ULONG bytes;
    std::optional<std::vector<UCHAR>> written;  // unset: the buffer is left as it was
};

// The first byte is the structure's own length, 28. The two kFill entries are the reserved bytes,
// which have to come back as the buffer held them.
std::vector<UCHAR> NtbParameters() {
    return {28,    0,     1,    0,    0x00, 0x40, 0, 0, 4, 0, 0, 0, 4,  0,
            kFill, kFill, 0x00, 0x40, 0,    0,    4, 0, 0, 0, 4, 0, 16, 0};
}

TEST_F(WendrelControl, EveryRowAnswersWithItsStatusBytesAndEffect) {
    // A 16-byte descriptor, so a 16-byte buffer takes it exactly and the 5-byte row expects just
    // its first five bytes.
    const std::vector<UCHAR> tarvell = StringDescriptor("Tarvell");
    // Short buffers are treated in three ways. NTB parameters fail and report the 28 bytes needed;
    // interface status fails and reports the size it was given; strings and line coding succeed
    // with as much as fits. A request that does not apply succeeds and leaves the buffer alone, so
    // for many rows only the unchanged fill tells an ignored request from an answered one.
    std::vector<Case> cases = {
        // GET_NTB_PARAMETERS: 28 bytes, reserved bytes untouched; short buffers refused; only in
        // mission mode and for interface 0.
        {"ntb parameters", 2, Packet(0xA1, 0x80, 0, 0, 28), 28, {}, STATUS_SUCCESS, 28, NtbParameters()},
        {"ntb parameters, long buffer",
         2,
         Packet(0xA1, 0x80, 0, 0, 64),
         64,
         {},
         STATUS_SUCCESS,
         28,
         NtbParameters()},
        {"ntb parameters, 27 bytes",
         2,
         Packet(0xA1, 0x80, 0, 0, 27),
         27,
         {},
         STATUS_INSUFFICIENT_RESOURCES,
         28,
         std::nullopt},
        {"ntb parameters, no buffer",
         2,
         Packet(0xA1, 0x80, 0, 0, 0),
         0,
         {},
         STATUS_INSUFFICIENT_RESOURCES,
         28,
         std::nullopt},
        {"ntb parameters outside mission mode",
         1,
         Packet(0xA1, 0x80, 0, 0, 28),
         28,
         {},
         STATUS_SUCCESS,
         28,
         std::nullopt},
        {"ntb parameters of interface 2",
         2,
         Packet(0xA1, 0x80, 0, 2, 28),
         28,
         {},
         STATUS_SUCCESS,
         28,
         std::nullopt},
        // GET_STATUS to an interface: two bytes, remote wakeup off clears bits 0 and 1; a shorter
        // buffer is neither read nor written.
        {"interface status",
         2,
         Packet(0x81, 0x00, 0, 0, 2),
         2,
         {0xFF, 0x12},
         STATUS_SUCCESS,
         2,
         std::vector<UCHAR>{0xFC, 0x12}},
        {"interface status, long buffer",
         2,
         Packet(0x81, 0x00, 0, 0, 8),
         8,
         {0x01, 0x00},
         STATUS_SUCCESS,
         2,
         std::vector<UCHAR>{0x00, 0x00}},
        {"interface status, 1 byte",
         2,
         Packet(0x81, 0x00, 0, 0, 1),
         1,
         {},
         STATUS_INVALID_BUFFER_SIZE,
         1,
         std::nullopt},
        {"interface status, no buffer",
         2,
         Packet(0x81, 0x00, 0, 0, 0),
         0,
         {},
         STATUS_INVALID_BUFFER_SIZE,
         0,
         std::nullopt},
        {"device status is not answered here",
         2,
         Packet(0x80, 0x00, 0, 0, 2),
         2,
         {},
         STATUS_SUCCESS,
         2,
         std::nullopt},
        // String 1 in every environment, cut to the buffer; the byte count is the buffer's.
        {"string 1, 255 bytes",
         1,
         Packet(0x80, 0x06, 0x0301, 0x0409, 255),
         255,
         {},
         STATUS_SUCCESS,
         255,
         tarvell},
        {"string 1, 16 bytes",
         2,
         Packet(0x80, 0x06, 0x0301, 0x0409, 16),
         16,
         {},
         STATUS_SUCCESS,
         16,
         tarvell},
        {"string 1, 5 bytes",
         2,
         Packet(0x80, 0x06, 0x0301, 0x0409, 5),
         5,
         {},
         STATUS_SUCCESS,
         5,
         std::vector<UCHAR>(tarvell.begin(), tarvell.begin() + 5)},
        {"string 1, 1 byte",
         2,
         Packet(0x80, 0x06, 0x0301, 0x0409, 1),
         1,
         {},
         STATUS_SUCCESS,
         1,
         std::vector<UCHAR>{16}},
        {"string 1, no buffer",
         2,
         Packet(0x80, 0x06, 0x0301, 0x0409, 0),
         0,
         {},
         STATUS_SUCCESS,
         0,
         std::nullopt},
        // GET_LINE_CODING: 7 bytes, cut to the buffer; interface 9 in mission mode only.
        {"line coding",
         2,
         Packet(0xA1, 0x21, 0, 9, 7),
         7,
         {},
         STATUS_SUCCESS,
         7,
         std::vector<UCHAR>{0x00, 0xC2, 0x01, 0x00, 0, 0, 8}},
        {"line coding, long buffer",
         2,
         Packet(0xA1, 0x21, 0, 9, 32),
         32,
         {},
         STATUS_SUCCESS,
         32,
         std::vector<UCHAR>{0x00, 0xC2, 0x01, 0x00, 0, 0, 8}},
        {"line coding, 3 bytes",
         2,
         Packet(0xA1, 0x21, 0, 9, 3),
         3,
         {},
         STATUS_SUCCESS,
         3,
         std::vector<UCHAR>{0x00, 0xC2, 0x01}},
        {"line coding outside mission mode",
         1,
         Packet(0xA1, 0x21, 0, 9, 7),
         7,
         {},
         STATUS_SUCCESS,
         7,
         std::nullopt},
        {"line coding of interface 0",
         2,
         Packet(0xA1, 0x21, 0, 0, 7),
         7,
         {},
         STATUS_SUCCESS,
         7,
         std::nullopt},
        // GET_ENCAPSULATED_RESPONSE with nothing queued; outside mission mode without effect.
        {"no response queued",
         2,
         Packet(0xA1, 0x01, 0, 0, 64),
         64,
         {},
         STATUS_INVALID_DEVICE_REQUEST,
         0,
         std::nullopt},
        {"response outside mission mode",
         1,
         Packet(0xA1, 0x01, 0, 0, 64),
         64,
         {},
         STATUS_SUCCESS,
         64,
         std::nullopt},
        {"response of an unlisted interface",
         2,
         Packet(0xA1, 0x01, 0, 4, 64),
         64,
         {},
         STATUS_SUCCESS,
         64,
         std::nullopt},
        {"response of interface 13 (no RMNET function)",
         2,
         Packet(0xA1, 0x01, 0, 13, 64),
         64,
         {},
         STATUS_SUCCESS,
         64,
         std::nullopt},
        {"an unknown device-to-host request",
         2,
         Packet(0xC0, 0x42, 0, 0, 16),
         16,
         {},
         STATUS_SUCCESS,
         16,
         std::nullopt},
        // Host to device.
        {"send break, environment 1",
         1,
         Packet(0x21, 0x23, 0xFFFF, 77, 0),
         0,
         {},
         STATUS_SUCCESS,
         0,
         std::nullopt},
        {"send break, mission mode", 2, Packet(0x21, 0x23, 0, 9, 0), 0, {}, STATUS_SUCCESS, 0, std::nullopt},
        {"ntb format 0", 2, Packet(0x21, 0x84, 0, 0, 0), 0, {}, STATUS_SUCCESS, 0, std::nullopt},
        {"ntb format 1", 2, Packet(0x21, 0x84, 1, 0, 0), 0, {}, STATUS_SUCCESS, 0, std::nullopt},
        {"ntb format 2",
         2,
         Packet(0x21, 0x84, 2, 0, 0),
         0,
         {},
         STATUS_INVALID_DEVICE_REQUEST,
         0,
         std::nullopt},
        {"ntb format 2 outside mission mode",
         1,
         Packet(0x21, 0x84, 2, 0, 0),
         0,
         {},
         STATUS_SUCCESS,
         0,
         std::nullopt},
        {"ntb input size, 8 bytes",
         2,
         Packet(0x21, 0x86, 0, 0, 8),
         8,
         {0, 0x40, 0, 0, 16, 0, 0, 0},
         STATUS_SUCCESS,
         8,
         std::nullopt},
        {"ntb input size, 4 bytes",
         2,
         Packet(0x21, 0x86, 0, 0, 4),
         4,
         {0, 0x40, 0, 0},
         STATUS_SUCCESS,
         4,
         std::nullopt},
        {"ntb input size, 3 bytes",
         2,
         Packet(0x21, 0x86, 0, 0, 3),
         3,
         {0, 0x40, 0},
         STATUS_INVALID_DEVICE_REQUEST,
         3,
         std::nullopt},
        {"ntb input size, no data",
         2,
         Packet(0x21, 0x86, 0, 0, 0),
         0,
         {},
         STATUS_INVALID_DEVICE_REQUEST,
         0,
         std::nullopt},
        {"command outside mission mode",
         1,
         Packet(0x21, 0x00, 0, 0, 48),
         48,
         {},
         STATUS_SUCCESS,
         48,
         std::nullopt},
        {"command to the serial function (no control-out channel)",
         2,
         Packet(0x21, 0x00, 0, 9, 48),
         48,
         {},
         STATUS_SUCCESS,
         48,
         std::nullopt},
        {"command to interface 2 (not in this composition)",
         2,
         Packet(0x21, 0x00, 0, 2, 48),
         48,
         {},
         STATUS_SUCCESS,
         48,
         std::nullopt},
        {"an unknown host-to-device request",
         2,
         Packet(0x41, 0x42, 0, 0, 4),
         4,
         {1, 2, 3, 4},
         STATUS_SUCCESS,
         4,
         std::nullopt},
    };
    // All rows share one context and only the environment is set anew, so a row that queued a
    // response or changed the line coding would alter the results of rows after it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        context_->CurrentEnvironment = c.environment;
        Answer answer = Run(c.setup, c.length, c.data);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.bytes, c.bytes);
        // No row reaches a pipe that takes commands; the hand-over is tested separately.
        EXPECT_EQ(answer.commandPipe, nullptr);
        // The expected buffer is laid down in three layers: fill, then the data stage, then the
        // bytes the handler writes. For "interface status, long buffer" that is eight 0xEE, then
        // 01 00 over the first two, then 00 00 over the same two, with six 0xEE left.
        std::vector<UCHAR> expected(c.length, kFill);
        std::copy(c.data.begin(), c.data.end(), expected.begin());
        if (c.written) {
            // Keeps a wrong row from copying past the end of the expected buffer.
            ASSERT_LE(c.written->size(), c.length);
            std::copy(c.written->begin(), c.written->end(), expected.begin());
        }
        EXPECT_EQ(answer.buffer, expected);
    }
    // The send-break rows succeed without reaching the signal callback.
    EXPECT_TRUE(g_signals.empty());
}

// Rows whose effect lies outside the buffer: the response queue, RESET_FUNCTION, line coding and the
// control-line state, the product string, the command hand-over, the configuration descriptor.
TEST_F(WendrelControl, ResponsesLeaveWholeInOrderAndResetFunctionDiscardsBothQueues) {
    // Different lengths and contents show which of the two responses comes out.
    QueueResponse(std::vector<UCHAR>(48, 0x01));
    QueueResponse(std::vector<UCHAR>(16, 0x02));
    // A response is never split: 47 bytes cannot take 48, so nothing is written and the response
    // stays first in the queue, to be read in full below.
    Answer answer = Run(Packet(0xA1, 0x01, 0, 0, 47), 47);
    EXPECT_EQ(answer.status, STATUS_INSUFFICIENT_RESOURCES) << "one byte short";
    EXPECT_EQ(answer.buffer, std::vector<UCHAR>(47, kFill));
    // The buffer is large enough and a response is waiting, so wValue alone causes the refusal.
    answer = Run(Packet(0xA1, 0x01, 1, 0, 4096), 4096);
    EXPECT_EQ(answer.status, STATUS_INVALID_DEVICE_REQUEST) << "wValue 1";
    context_->LogPackets = 1;  // the response is logged from the host's buffer
    answer = Run(Packet(0xA1, 0x01, 0, 0, 4096), 4096);
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    // The response's own length, unlike strings and line coding, where the count is the buffer's.
    EXPECT_EQ(answer.bytes, 48u);
    // Compares one byte more than the response, to show that nothing was written behind it.
    EXPECT_EQ(std::vector<UCHAR>(answer.buffer.begin(), answer.buffer.begin() + 49), [] {
        std::vector<UCHAR> v(48, 0x01);
        v.push_back(kFill);
        return v;
    }());
    // Of the two queued, the 48-byte one has left and the 16-byte one remains.
    EXPECT_EQ(mbim_->ResponseCount, 1u);

    // Brings the count back to 2, so the reset has more than one entry to discard.
    QueueResponse(std::vector<UCHAR>(8, 0x03));
    context_->CurrentEnvironment = MHI_EE_SBL;
    answer = Run(Packet(0x21, 0x05, 0, 0, 0), 0);
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(mbim_->ResponseCount, 2u) << "no effect outside mission mode";
    context_->CurrentEnvironment = MHI_EE_AMSS;
    answer = Run(Packet(0x21, 0x05, 0, 0, 0), 0);
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    // The lists and the counters are separate fields, so a reset that cleared just one of them
    // would be caught.
    EXPECT_TRUE(IsListEmpty(&mbim_->ResponseList));
    EXPECT_TRUE(IsListEmpty(&mbim_->NotificationList));
    EXPECT_EQ(mbim_->ResponseCount, 0u);
    EXPECT_EQ(mbim_->NotificationCount, 0u);
    // After the reset the answer is the same as for a queue that never held a response.
    answer = Run(Packet(0xA1, 0x01, 0, 0, 64), 64);
    EXPECT_EQ(answer.status, STATUS_INVALID_DEVICE_REQUEST);
    // RESET_FUNCTION of a function without queues does nothing and succeeds.
    EXPECT_EQ(Run(Packet(0x21, 0x05, 0, 9, 0), 0).status, STATUS_SUCCESS);
}

TEST_F(WendrelControl, LineCodingAndControlLineStateOfTheSerialFunction) {
    // Bytes 80 25 00 00 are 0x2580, or 9600. Then come stop bits 2, parity 1 and data bits 7, and
    // three surplus bytes that must not be stored, although the byte count still covers all ten.
    Answer answer = Run(Packet(0x21, 0x20, 0, 9, 10), 10, {0x80, 0x25, 0, 0, 2, 1, 7, 0x99, 0x99, 0x99});
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(answer.bytes, 10u);
    // The record is packed: its fields are read by value.
    auto rate = [&] { return (ULONG)serial_->LineCoding.dwDTERate; };
    // The EXPECT macros bind their arguments by reference, which a packed field does not allow, so
    // the cast makes a copy. Being lambdas, both read the field afresh after each request.
    auto dataBits = [&] { return (UCHAR)serial_->LineCoding.bDataBits; };
    EXPECT_EQ(rate(), 9600u);
    EXPECT_EQ((UCHAR)serial_->LineCoding.bCharFormat, 2);
    EXPECT_EQ((UCHAR)serial_->LineCoding.bParityType, 1);
    EXPECT_EQ(dataBits(), 7) << "at most 7 bytes stored";
    // Only the two low bytes of the rate are replaced: 0x00002580 becomes 0x00000960, and the
    // fields behind them keep their values.
    answer = Run(Packet(0x21, 0x20, 0, 9, 2), 2, {0x60, 0x09});
    EXPECT_EQ(rate(), 0x0960u) << "a short data stage stores what it holds";
    EXPECT_EQ(dataBits(), 7);
    context_->CurrentEnvironment = MHI_EE_SBL;
    (void)Run(Packet(0x21, 0x20, 0, 9, 7), 7, {1, 2, 3, 4, 5, 6, 7});
    EXPECT_EQ(dataBits(), 7) << "no effect outside mission mode";
    (void)Run(Packet(0x21, 0x22, 3, 9, 0), 0);
    // The control-line request just sent outside mission mode must not have reached the callback.
    EXPECT_TRUE(g_signals.empty());
    context_->CurrentEnvironment = MHI_EE_AMSS;

    EXPECT_EQ(Run(Packet(0x21, 0x22, 0x0003, 9, 0), 0).status, STATUS_SUCCESS);
    EXPECT_EQ(Run(Packet(0x21, 0x22, 0xFF02, 9, 0), 0).status, STATUS_SUCCESS);
    EXPECT_EQ(Run(Packet(0x21, 0x22, 0x0001, 0, 0), 0).status, STATUS_SUCCESS) << "not the serial function";
    // From here the callback refuses, and the handler has to turn that into STATUS_UNSUCCESSFUL.
    g_signalResult = MHI_STATUS_NOT_READY;
    Answer refused = Run(Packet(0x21, 0x22, 0x0001, 9, 0), 0);
    EXPECT_EQ(refused.status, STATUS_UNSUCCESSFUL);
    // Four requests were sent in mission mode but three arrived: the one for interface 0 was
    // dropped, while the refused one was still recorded.
    ASSERT_EQ(g_signals.size(), 3u);
    EXPECT_EQ(g_signals[0].value, 0x0003u);
    EXPECT_EQ(g_signals[1].value, 0xFF02u) << "passed whole";
    // Signals go out on the serial function's data-out channel, as that function has no control
    // channel.
    for (const Signal& s : g_signals) {
        EXPECT_EQ(s.channel, serial_->DataOutHandle);
    }
    // Without a callback the request still succeeds, so the handler has to test the pointer before
    // calling through it.
    context_->Interface.SendControlSignals = nullptr;
    EXPECT_EQ(Run(Packet(0x21, 0x22, 0x0001, 9, 0), 0).status, STATUS_SUCCESS);
}

TEST_F(WendrelControl, DescriptorsCommandsAndTheInterfaceConditions) {
    // The product string follows the module model; other IDs leave the buffer alone.
    PMHI_DEVICE_ENTRY entry = context_->DeviceEntries;
    // The IDs are changed in place in the entry the device is bound to, so a copy is kept and put
    // back before the rest of the test.
    const MHI_DEVICE_ENTRY saved = *entry;
    entry->VendorId = module_identity::kPciVendorId;
    entry->DeviceId = module_identity::kPciDeviceIdModel2;
    // In wValue the high byte is the descriptor type (3, string) and the low byte the index (2,
    // the product string).
    Answer answer = Run(Packet(0x80, 0x06, 0x0302, 0x0409, 255), 255);
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(answer.bytes, 255u);
    const std::vector<UCHAR> model = StringDescriptor("Tarvell HT330K-XR");
    // 17 characters of two bytes each plus the two-byte header: 34 + 2 = 36.
    ASSERT_EQ(model[0], 36);
    EXPECT_EQ(std::vector<UCHAR>(answer.buffer.begin(), answer.buffer.begin() + 36), model);
    EXPECT_EQ(answer.buffer[36], kFill);
    // An ID that matches no model writes nothing at all, not even an empty descriptor.
    entry->DeviceId = 0x1234;
    answer = Run(Packet(0x80, 0x06, 0x0302, 0x0409, 64), 64);
    EXPECT_EQ(answer.buffer, std::vector<UCHAR>(64, kFill));
    *entry = saved;

    // The configuration descriptor of environment 1, remote wakeup set only inside the buffer.
    context_->CurrentEnvironment = MHI_EE_SBL;
    context_->EnableRemoteWakeup = 1;
    UCHAR expected[UDE_MAX_CONFIG_LENGTH];
    // The expected bytes come from the driver's own builder, so this part checks the copying and
    // the wakeup bit, not the descriptor's contents.
    const ULONG total =
        UdeBuildConfigDescriptor(MHI_EE_SBL, context_->UsbConfigMode, 0, expected, sizeof(expected));
    // Byte 7 and the range from byte 8 onward are compared below, so the descriptor has to reach
    // past them.
    ASSERT_GT(total, 8u);
    answer = Run(Packet(0x80, 0x06, 0x0200, 0, 512), 512);
    EXPECT_EQ(answer.bytes, 512u);
    // Byte 7 is bmAttributes and 0x20 its remote wakeup bit, so 0x80 would become 0xA0. The
    // builder's output lacks the bit; the handler adds it to the copy.
    EXPECT_EQ(answer.buffer[7], expected[7] | 0x20);
    EXPECT_TRUE(std::equal(expected + 8, expected + total, answer.buffer.begin() + 8));
    EXPECT_EQ(answer.buffer[total], kFill);
    // Seven bytes end just before bmAttributes, so the handler must check the length before
    // setting the bit, or it would write behind the buffer.
    answer = Run(Packet(0x80, 0x06, 0x0200, 0, 7), 7);
    EXPECT_TRUE(std::equal(expected, expected + 7, answer.buffer.begin())) << "byte 7 lies outside";
    context_->CurrentEnvironment = MHI_EE_AMSS;
    answer = Run(Packet(0x80, 0x06, 0x0200, 0, 64), 64);
    EXPECT_EQ(answer.buffer, std::vector<UCHAR>(64, kFill)) << "only in environment 1";
    // EnableRemoteWakeup is still 1 from above, so bits 0 and 1 are set here, where the table's
    // rows, with it off, saw them cleared.
    answer = Run(Packet(0x81, 0x00, 0, 0, 2), 2, {0, 0});
    EXPECT_EQ(answer.buffer, (std::vector<UCHAR>{0x03, 0x00})) << "remote wakeup enabled";

    // A command for the MBIM function is handed to its command list, not completed.
    answer = Run(Packet(0x21, 0x00, 0, 0, 48), 48);
    // Pending tells the caller to keep the request and add it to the returned pipe's command list.
    EXPECT_EQ(answer.status, STATUS_PENDING);
    EXPECT_EQ(answer.commandPipe, mbim_);

    // A stale table entry (its pipe torn down or of another interface) resolves to nothing.
    mbim_->InterfaceNumber = 1;
    answer = Run(Packet(0x21, 0x00, 0, 0, 48), 48);
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(answer.commandPipe, nullptr);
    mbim_->InterfaceNumber = 0;
    // The flag alone gives interface 13 no target: the pipes set up here have interface numbers 0
    // and 9, so the reset finds nothing to clear and succeeds.
    context_->RmnetEnumeration = 1;
    answer = Run(Packet(0x21, 0x05, 0, 13, 0), 0);
    EXPECT_EQ(answer.status, STATUS_SUCCESS) << "interface 13 is never set";
}

}  // namespace
