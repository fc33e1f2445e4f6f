// IP Helper's adapter list over the class driver: the Mobile Broadband API's service reaches the
// module's MBIM function through the class driver's message socket (and so through encapsulated
// commands and responses), and the WWAN adapter is listed while the function is bound; once the
// function is unbound and its socket closed, the adapter is gone.
#include <gtest/gtest.h>

#include <iphlpapi.h>
#include <unistd.h>

#include <filesystem>

#include "fake_mbim_device.h"
#include "plat/clock.h"
#include "plat/mbn.h"
#include "sim/host/mbim_message_socket.h"

namespace mbimhosttest {
namespace {

// The adapters GetAdaptersAddresses lists, by name; empty on ERROR_NO_DATA.
std::vector<std::pair<std::string, IFTYPE>> ListedAdapters() {
    ULONG size = 0;
    if (GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size) != ERROR_BUFFER_OVERFLOW) {
        return {};
    }
    std::vector<uint64_t> block((size + 7) / 8);
    auto* list = reinterpret_cast<PIP_ADAPTER_ADDRESSES>(block.data());
    std::vector<std::pair<std::string, IFTYPE>> out;
    if (GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, list, &size) == ERROR_SUCCESS) {
        for (auto* a = list; a != nullptr; a = a->Next) {
            out.emplace_back(a->AdapterName, a->IfType);
        }
    }
    return out;
}

TEST(WwanAdapterOverTheClassDriver, ListedWhileTheFunctionIsBound) {
    DeviceConfig config;
    config.maxControlMessage = 256;
    auto device = std::make_shared<FakeMbimDevice>(config, std::make_shared<sim::NcmEcho>());
    sim::host::MbimClassDriver driver;
    const Bytes configuration = MbimConfiguration(config.maxControlMessage);
    std::string why;
    ASSERT_TRUE(driver.Bind(configuration.data(), configuration.size(), 0, device, &why)) << why;
    ASSERT_TRUE(driver.WaitUp(kWaitMs));
    const std::string path =
        (std::filesystem::temp_directory_path() / ("iphlp-" + std::to_string(::getpid()) + ".sock")).string();
    auto socket = std::make_unique<sim::host::MbimMessageSocket>(driver, path);
    ASSERT_TRUE(socket->ok());

    auto channel = plat::mbn::SocketChannel::Connect(path);
    ASSERT_TRUE(channel);
    const std::string id = plat::mbn::AttachDevice(channel);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(plat::mbn::WaitInterfaceUp(id, kWaitMs)) << "OPEN and the start-up queries went through";
    auto listed = ListedAdapters();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].first, id);
    EXPECT_EQ(listed[0].second, static_cast<IFTYPE>(IF_TYPE_WWANPP));
    EXPECT_GT(driver.Stats().commandsSent, 5u);
    EXPECT_GT(driver.Stats().messagesDelivered, 5u);

    // Plug-out: the binding ends and the machine closes the function's socket with it.
    device->Unplug();
    driver.Unbind();
    socket.reset();
    const int64_t deadline = plat::clock::Now() + int64_t(kWaitMs) * plat::clock::kTicksPerMillisecond;
    while (!ListedAdapters().empty() && plat::clock::Now() < deadline) {
        plat::clock::SleepFor(plat::clock::kTicksPerMillisecond);
    }
    EXPECT_TRUE(ListedAdapters().empty());
    plat::mbn::DetachAll();
}

}  // namespace
}  // namespace mbimhosttest
