// I/O through the framework: opens by link and interface with the device's security, METHOD_BUFFERED
// buffers and the bound on Information, requests the driver does not handle passed down, the caller's
// requestor mode and identity on whatever thread handles the request, forwarding through a child, and
// cancellation by the sender.
#include <gtest/gtest.h>

#include <km/pnp.h>
#include <plat/clock.h>

#include <cstring>

#include "wdf_test_drivers.h"

namespace {

using namespace wdftest;
using km::io::Caller;

// The tests open the bus device as different callers, send control codes and judge the outcome by
// the returned status, byte count and output, and by what the driver recorded about the request.
// The first fixture starts the machine with default settings before each test. The security
// fixture leaves the start to the test, because the descriptor and exclusivity must be chosen
// before the device is created. Handles and pending requests belong to the test that opened or
// sent them.
class WdfIoTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_FALSE(machine.Start().empty()); }

    // Checks with EXPECT because it returns a value. If the output has the wrong size, the copy is
    // skipped and the caller gets an all-zero answer instead of stray memory.
    WhoAnswer Who(km::io::Handle* handle) {
        km::io::Result result =
            km::io::DeviceIoControl(handle, IOCTL_TEST_WHO, nullptr, 0, sizeof(WhoAnswer));
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        WhoAnswer answer = {};
        if (result.output.size() == sizeof(answer)) {
            memcpy(&answer, result.output.data(), sizeof(answer));
        }
        return answer;
    }

    Machine machine;
};

struct CallerCase {
    Caller caller;
    ULONG mode;
    ULONG admin;
};

class WdfIdentityTest : public WdfIoTest, public ::testing::WithParamInterface<CallerCase> {};

TEST_P(WdfIdentityTest, RequestCarriesItsSendersModeAndIdentity) {
    // Three spellings of one symbolic link, the Win32 form and two native ones; all of them must
    // reach the same device with the same identity.
    for (const char16_t* path : {u"\\\\.\\WdfTestBus", u"\\??\\WdfTestBus", u"\\DosDevices\\WdfTestBus"}) {
        km::io::Handle* handle = OpenAs(path, GetParam().caller);
        ASSERT_NE(handle, nullptr);
        WhoAnswer answer = Who(handle);
        EXPECT_EQ(answer.requestorMode, GetParam().mode);
        EXPECT_EQ(answer.admin, GetParam().admin);
        EXPECT_EQ(answer.passive, 1u) << "the queue asked for passive execution";
        km::io::Close(handle);
    }
}

INSTANTIATE_TEST_SUITE_P(Callers, WdfIdentityTest,
                         ::testing::Values(CallerCase{Caller::Kernel, KernelMode, 1},
                                           CallerCase{Caller::Administrator, UserMode, 1},
                                           CallerCase{Caller::User, UserMode, 0}));

TEST_F(WdfIoTest, DeviceInterfaceIsEnumerableAndOpens) {
    std::vector<std::u16string> links = km::io::InterfaceLinks(kBusInterfaceClass);
    // Exactly one device registers this interface class, so index 0 opens it and index 1, tried
    // below, has nothing to name.
    ASSERT_EQ(links.size(), 1u);
    km::io::Handle* handle = nullptr;
    ASSERT_EQ(km::io::OpenInterface(kBusInterfaceClass, 0, Caller::User, &handle), STATUS_SUCCESS);
    EXPECT_EQ(Who(handle).admin, 0u);
    km::io::Close(handle);
    EXPECT_EQ(km::io::OpenInterface(kBusInterfaceClass, 1, Caller::User, &handle),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(WdfIoTest, BufferedIoctlReturnsInformationBytesBoundedByTheOutput) {
    km::io::Handle* handle = OpenAs(u"\\\\.\\WdfTestBus", Caller::User);
    ASSERT_NE(handle, nullptr);
    // The array has eleven bytes with its terminator, but only the ten digits are sent.
    const char text[] = "0123456789";
    // Output shorter than input: the one system buffer holds both; only Information bytes come back.
    km::io::Result result = km::io::DeviceIoControl(handle, IOCTL_TEST_ECHO, text, 10, 4);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    // Ten bytes go in and four may come out, so the count reported is 4 and the sender sees only
    // the first four digits.
    EXPECT_EQ(result.information, 4u);
    EXPECT_EQ(std::string(result.output.begin(), result.output.end()), "0123");

    // A buffer shorter than the driver asks for.
    EXPECT_EQ(km::io::DeviceIoControl(handle, IOCTL_TEST_WHO, nullptr, 0, sizeof(WhoAnswer) - 1).status,
              STATUS_BUFFER_TOO_SMALL);

    // A driver that claims more than the output holds is reported, and the sender gets no more than
    // its buffer.
    uint64_t errors = km::pnp::DriverErrors();
    // Asks for 16 bytes from a handler that reports more. The request still succeeds, but both the
    // count and the output are held to 16.
    result = km::io::DeviceIoControl(handle, IOCTL_TEST_OVERRUN, nullptr, 0, 16);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, 16u);
    EXPECT_EQ(result.output.size(), 16u);
    // Compared with the count taken just before, so errors reported earlier do not matter.
    EXPECT_EQ(km::pnp::DriverErrors(), errors + 1);
    km::io::Close(handle);
}

TEST_F(WdfIoTest, CodeTheDriverDoesNotHandleIsPassedDownToTheBus) {
    km::io::Handle* handle = OpenAs(u"\\\\.\\WdfTestBus", Caller::Kernel);
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(km::io::DeviceIoControl(handle, IOCTL_TEST_UNHANDLED, nullptr, 0, 0).status,
              STATUS_INVALID_DEVICE_REQUEST);
    // User-mode callers cannot send internal device control.
    km::io::Close(handle);
    handle = OpenAs(u"\\\\.\\WdfTestBus", Caller::User);
    // The final true sends the code as internal device control. The echo code works for this kind
    // of caller as an ordinary request, so it is the request type that is refused.
    EXPECT_EQ(km::io::DeviceIoControl(handle, IOCTL_TEST_ECHO, nullptr, 0, 0, true).status,
              STATUS_INVALID_DEVICE_REQUEST);
    km::io::Close(handle);
}

TEST_F(WdfIoTest, SenderCancelsAParkedRequest) {
    km::io::Handle* handle = OpenAs(u"\\\\.\\WdfTestBus", Caller::User);
    ASSERT_NE(handle, nullptr);
    // Returns while the request is still outstanding; the driver keeps it parked until it is
    // cancelled.
    km::io::Pending* pending = km::io::SendIoControl(handle, IOCTL_TEST_PEND, nullptr, 0, 0);
    ASSERT_NE(Bus().parked.load(), nullptr) << "the queue presents the request on the sender's thread";
    km::io::Result result;
    // A wait of 20 ms has to time out. This shows that the request is really pending, so the
    // cancelled status below cannot be an earlier completion.
    EXPECT_FALSE(km::io::Wait(pending, plat::clock::kTicksPerMillisecond * 20, &result));
    km::io::Cancel(pending);
    ASSERT_TRUE(km::io::Wait(pending, -1, &result));
    EXPECT_EQ(result.status, STATUS_CANCELLED);
    // The driver's cancel callback must run exactly once for the request.
    EXPECT_EQ(Events().Count("bus:EvtRequestCancel"), 1u);
    // Waiting does not give up the pending object, which is why it can be waited on twice and must
    // be released separately.
    km::io::Release(pending);
    km::io::Close(handle);
}

class WdfSecurityTest : public ::testing::Test {
  protected:
    Machine machine;
};

// desired is the access mask asked for at open, and open is the status that the attempt must
// return.
struct AccessCase {
    Caller caller;
    ACCESS_MASK desired;
    NTSTATUS open;
};

class WdfSddlTest : public WdfSecurityTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(WdfSddlTest, UserModeOpensAreCheckedAgainstTheDevicesSddl) {
    // D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GR;;;WD): everyone reads, administrators and the system do anything.
    Settings().busSddl = true;
    ASSERT_FALSE(machine.Start().empty());
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    km::io::Handle* handle = nullptr;
    status = km::io::Open(u"\\\\.\\WdfTestBus", GetParam().caller, &handle, GetParam().desired);
    EXPECT_EQ(status, GetParam().open);
    // A refused open leaves the handle null, so there is something to close only in the cases that
    // succeed.
    if (handle != nullptr) {
        km::io::Close(handle);
    }
}

// The second case adds write access to a read the user is allowed. The open fails as a whole; it
// is not cut down to the granted part.
INSTANTIATE_TEST_SUITE_P(
    Access, WdfSddlTest,
    ::testing::Values(AccessCase{Caller::User, GENERIC_READ, STATUS_SUCCESS},
                      AccessCase{Caller::User, GENERIC_READ | GENERIC_WRITE, STATUS_ACCESS_DENIED},
                      AccessCase{Caller::Administrator, GENERIC_READ | GENERIC_WRITE, STATUS_SUCCESS},
                      AccessCase{Caller::Kernel, GENERIC_ALL, STATUS_SUCCESS}));

TEST_F(WdfSecurityTest, IoctlAccessBitsNeedTheRightsTheHandleWasGranted) {
    Settings().busSddl = true;
    ASSERT_FALSE(machine.Start().empty());
    km::io::Handle* handle = nullptr;
    ASSERT_EQ(km::io::Open(u"\\\\.\\WdfTestBus", Caller::User, &handle, GENERIC_READ), STATUS_SUCCESS);
    EXPECT_EQ(km::io::DeviceIoControl(handle, IOCTL_TEST_READ_ONLY, nullptr, 0, 0).status, STATUS_SUCCESS);
    // CTL_CODE stores the required access in bits 14 and 15. With write access this is 0x220000 |
    // 0x8000 | 0x2020 = 0x22A020, which a handle opened for reading only may not send.
    constexpr ULONG kWriteCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x808, METHOD_BUFFERED, FILE_WRITE_ACCESS);
    EXPECT_EQ(km::io::DeviceIoControl(handle, kWriteCode, nullptr, 0, 0).status, STATUS_ACCESS_DENIED);
    km::io::Close(handle);
    // Asking for the missing right at open does not help either, since everyone is granted read
    // access only.
    ASSERT_EQ(km::io::Open(u"\\\\.\\WdfTestBus", Caller::User, &handle, FILE_WRITE_ACCESS),
              STATUS_ACCESS_DENIED);
}

TEST_F(WdfSecurityTest, ExclusiveDeviceAdmitsOneOpen) {
    Settings().exclusive = true;
    ASSERT_FALSE(machine.Start().empty());
    km::io::Handle* first = OpenAs(u"\\\\.\\WdfTestBus", Caller::Administrator);
    ASSERT_NE(first, nullptr);
    NTSTATUS status = STATUS_SUCCESS;
    // The first handle is still open, so even an administrator is turned away. The status shows
    // that the refusal is about access, not about a missing name.
    EXPECT_EQ(OpenAs(u"\\\\.\\WdfTestBus", Caller::Administrator, &status), nullptr);
    EXPECT_EQ(status, STATUS_ACCESS_DENIED);
    km::io::Close(first);
    // Closing the first handle frees the device, so exclusivity limits opens at the same time, not
    // their total number.
    km::io::Handle* second = OpenAs(u"\\\\.\\WdfTestBus", Caller::Administrator);
    EXPECT_NE(second, nullptr);
    km::io::Close(second);
}

TEST_F(WdfSecurityTest, UnknownNameIsNotFoundAndRemovedDeviceFailsRequests) {
    std::string path = machine.Start();
    NTSTATUS status = STATUS_SUCCESS;
    EXPECT_EQ(OpenAs(u"\\\\.\\NoSuchDevice", Caller::Kernel, &status), nullptr);
    EXPECT_EQ(status, STATUS_OBJECT_NAME_NOT_FOUND);
    km::io::Handle* handle = OpenAs(u"\\\\.\\WdfTestBus", Caller::Kernel);
    ASSERT_NE(handle, nullptr);
    // The device disappears while a handle to it is still open. The handle stays valid enough to
    // send on and to close, but its requests fail.
    ASSERT_EQ(km::pnp::SurpriseRemoveDevice(path), STATUS_SUCCESS);
    EXPECT_EQ(km::io::DeviceIoControl(handle, IOCTL_TEST_ECHO, nullptr, 0, 0).status, STATUS_NO_SUCH_DEVICE);
    km::io::Close(handle);
}

}  // namespace
