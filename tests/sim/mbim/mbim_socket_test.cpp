// The MBIM function behind its local socket: packets as messages (an empty one included), the
// client that replaces the current one, and the function closed when its client goes.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "mbim_test_support.h"
#include "sim/mbim/mbim_socket.h"

namespace {

using namespace mbimtest;

// A host end of the socket: one message per packet.
class Client {
  public:
    explicit Client(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~Client() { Close(); }
    void Close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    bool connected() const { return connected_; }
    bool Send(const Bytes& message) {
        return ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL) == ssize_t(message.size());
    }
    // The next packet; empty optional when the server closed the connection. A limit of wall-clock
    // time ends a wait for an answer that never comes.
    std::optional<Bytes> Next() {
        pollfd fd{fd_, POLLIN, 0};
        if (::poll(&fd, 1, 20000) != 1) {
            ADD_FAILURE() << "no packet and no end of the connection";
            return std::nullopt;
        }
        Bytes buffer(65536);
        ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            return std::nullopt;
        }
        buffer.resize(size_t(n));
        return buffer;
    }
    // The next packet that is not an indication (the open-done event follows an OPEN_DONE).
    std::optional<Bytes> Answer() {
        for (;;) {
            std::optional<Bytes> packet = Next();
            if (!packet || At32(*packet, 0) != 0x80000007u) {
                return packet;
            }
        }
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

class MbimSocket : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/mbim_socket_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        server_ = std::make_unique<sim::MbimSocketServer>(function_, dir_ + "/mbim.sock");
        ASSERT_TRUE(server_->ok());
    }
    void TearDown() override {
        server_.reset();
        (void)::rmdir(dir_.c_str());
    }
    std::unique_ptr<Client> Connect() {
        auto client = std::make_unique<Client>(server_->path());
        EXPECT_TRUE(client->connected());
        return client;
    }
    // Opens the function through `client` and checks OPEN_DONE.
    void OpenThrough(Client& client, uint32_t tid) {
        ASSERT_TRUE(client.Send(Open(tid, 4096)));
        std::optional<Bytes> done = client.Answer();
        ASSERT_TRUE(done);
        EXPECT_EQ(At32(*done, 0), 0x80000001u);
        EXPECT_EQ(At32(*done, 8), tid);
        EXPECT_EQ(At32(*done, 12), 0u);
    }

    sim::MbimFunction function_;
    std::string dir_;
    std::unique_ptr<sim::MbimSocketServer> server_;
};

TEST_F(MbimSocket, EmptyPacketIsRefusedAsTooShortAndLaterCommandsAreServed) {
    auto client = Connect();
    OpenThrough(*client, 1);
    ASSERT_TRUE(client->Send({}));
    std::optional<Bytes> error = client->Answer();
    ASSERT_TRUE(error) << "an empty packet ended the connection";
    EXPECT_EQ(Parse(*error).type, 0x80000004u);
    EXPECT_EQ(Parse(*error).tid, 0u);
    EXPECT_EQ(Parse(*error).status, 3u);  // length mismatch, as for any message shorter than a header
    ASSERT_TRUE(client->Send(Command(2, kVendor, 1, 0)));
    std::optional<Bytes> done = client->Answer();
    ASSERT_TRUE(done);
    EXPECT_EQ(Parse(*done).type, 0x80000003u);
    EXPECT_EQ(Parse(*done).tid, 2u);
    EXPECT_EQ(Parse(*done).status, 0u);
}

TEST_F(MbimSocket, ClientThatConnectsReplacesTheCurrentOneAndFindsTheFunctionClosed) {
    auto first = Connect();
    OpenThrough(*first, 1);
    auto second = Connect();
    // The first client is disconnected: after what was sent to it (the open-done event), its
    // connection ends.
    EXPECT_FALSE(first->Answer());
    // The second is served while the first's socket is still open on its side, and the function
    // the first opened is closed: a command before OPEN is refused.
    ASSERT_TRUE(second->Send(Command(2, kVendor, 1, 0)));
    std::optional<Bytes> refused = second->Answer();
    ASSERT_TRUE(refused);
    EXPECT_EQ(Parse(*refused).type, 0x80000004u);
    EXPECT_EQ(Parse(*refused).status, 5u);  // not opened
    OpenThrough(*second, 3);
    ASSERT_TRUE(second->Send(Command(4, kVendor, 1, 0)));
    std::optional<Bytes> done = second->Answer();
    ASSERT_TRUE(done);
    EXPECT_EQ(Parse(*done).tid, 4u);
    EXPECT_EQ(Parse(*done).status, 0u);
    EXPECT_EQ(server_->Connections(), 2u);
}

TEST_F(MbimSocket, ClientThatDisconnectsWithoutCloseLeavesTheFunctionClosed) {
    auto first = Connect();
    OpenThrough(*first, 1);
    EXPECT_TRUE(function_.IsOpen());
    first->Close();
    auto second = Connect();
    ASSERT_TRUE(second->Send(Command(2, kVendor, 1, 0)));
    std::optional<Bytes> refused = second->Answer();
    ASSERT_TRUE(refused);
    EXPECT_EQ(Parse(*refused).type, 0x80000004u);
    EXPECT_EQ(Parse(*refused).tid, 2u);
    EXPECT_EQ(Parse(*refused).status, 5u);
    EXPECT_FALSE(function_.IsOpen());
}

}  // namespace
