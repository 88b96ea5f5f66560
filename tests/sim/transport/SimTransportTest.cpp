/*
 * Checks that a simulated device answers over a loopback TCP server, over a pseudo-terminal, and
 * as the qv-sim-device program. Each case builds a SimDevice, puts a transport in front of it and
 * talks raw bytes through RawClient, then checks the reply bytes and the device's Record. The
 * later cases check teardown: once a transport is stopped or destroyed, no connection stays open,
 * the thread and descriptor counts are back where they started, and the pseudo-terminal's symlink
 * is gone.
 */
#include "RawClient.h"
#include "SimDevice.h"
#include "SimPty.h"
#include "SimTcpServer.h"
#include "TempDirectory.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace qvsim;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

// Only the module address is set; the rest of the identity stays as SimIdentity default-constructs
// it. Probe replies carry this address, so address 6 answers each {0xAD, 0} with {6, 0}.
SimIdentity _identity(uint8_t address) {
    SimIdentity identity;
    identity.moduleAddress = address;
    return identity;
}

} // namespace

TEST(SimTcpServer, AnswersAddressProbesAndFramesRepliesOverLoopback) {
    SimDevice device(_identity(6));
    device.RegisterCommand(
        23, [](const SimPacket& request, SimReplies& replies) { replies.Add(request.Data()); });
    SimTcpServer server(device);
    ASSERT_NE(server.Port(), 0);

    RawClient host = RawClient::Tcp(server.Port());
    // Six probes as a host sends them to synchronise, then a request split over two writes.
    host.Send(Bytes{0xAD, 0, 0xAD, 0, 0xAD, 0, 0xAD, 0, 0xAD, 0, 0xAD, 0, 6, 3, 23});
    // The request packet ends in this second write, so the server must hold the partial packet
    // across reads before it dispatches it.
    host.Send(Bytes{0xAA, 0x55});
    // Six probes give six two-byte answers, 12 bytes. The echo command then returns the five-byte
    // request packet unchanged, which makes 17 bytes in all.
    EXPECT_EQ(host.Read(17), (Bytes{6, 0, 6, 0, 6, 0, 6, 0, 6, 0, 6, 0, 6, 3, 23, 0xAA, 0x55}));
    EXPECT_EQ(device.Record().probesAnswered, 6u);
}

TEST(SimTcpServer, ServesSeveralHostsAndStopsCleanly) {
    SimDevice device(_identity(2));
    auto server = std::make_unique<SimTcpServer>(device);
    RawClient first = RawClient::Tcp(server->Port());
    RawClient second = RawClient::Tcp(server->Port());
    first.Send(Bytes{0xAD, 0});
    second.Send(Bytes{0xAD, 0});
    EXPECT_EQ(first.Read(2), (Bytes{2, 0}));
    EXPECT_EQ(second.Read(2), (Bytes{2, 0}));
    // The connection count may lag behind the replies, so WaitFor polls the record for up to a
    // second instead of reading it once.
    ASSERT_TRUE(device.WaitFor([](const SimRecord& r) { return r.connectionsOpen == 2; }, 1s));

    uint16_t port = server->Port();
    // The port is kept before Stop. Refusing a new connection to it afterwards shows that the
    // listener itself is closed, not just the two hosts.
    server->Stop();
    EXPECT_EQ(device.Record().connectionsOpen, 0u);
    EXPECT_TRUE(first.SeesHangUp());
    EXPECT_THROW(RawClient::Tcp(port), std::runtime_error);
}

namespace {

// Counts the entries of a directory. It is used on /proc/self/task and /proc/self/fd to count this
// process's threads and open descriptors. The iterator's own descriptor is counted each time, so
// it cancels out between counts.
size_t _entries(const char* directory) {
    auto entries = std::filesystem::directory_iterator(directory);
    return static_cast<size_t>(std::distance(begin(entries), end(entries)));
}

} // namespace

TEST(SimPty, IsRawBeforeTheHostOpensItAndOutlivesHostsThatClose) {
    TempDirectory directory;
    // SimPty makes this path a symlink to its slave device. A host opens the link, not the slave
    // path.
    std::string link = directory / "quorvanta.1A2B3C4D";
    SimDevice device;
    {
        SimPty pty(device, link);
        EXPECT_EQ(std::filesystem::read_symlink(link), pty.SlavePath());
        // Bytes a cooked terminal would translate, echo or swallow, from a host that sets nothing.
        device.RegisterCommand(
            23, [](const SimPacket& request, SimReplies& replies) { replies.Add(request.Data()); });
        // These bytes hold CR, LF, ^C, the two flow-control bytes and DEL, which a canonical-mode
        // terminal would alter. The host sets no modes, so they only come back intact if the pty
        // is already raw.
        const Bytes awkward{2, 7, 23, 0x0D, 0x0A, 0x03, 0x11, 0x13, 0x7F};
        // The second round opens a new host after the first has closed. This shows that the pty
        // keeps working after a host hangs up.
        for (int round = 0; round < 2; ++round) {
            RawClient host = RawClient::Terminal(link);
            host.Send(awkward);
            EXPECT_EQ(host.Read(awkward.size()), awkward) << "round " << round;
        }
    }
    // symlink_status does not follow the link, so a dangling link left behind would still count as
    // existing.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

TEST(SimTransports, StopLeavesNoThreadOrDescriptorEvenWithADelayedReplyPending) {
    // Sanitizers start a helper thread of their own with the first thread; let that happen first.
    std::thread([] {}).join();
    // The baselines are taken only after the helper thread exists, so that it does not show up as
    // a leaked thread.
    size_t threads = _entries("/proc/self/task");
    size_t descriptors = _entries("/proc/self/fd");
    SimDevice device;
    // With a one-minute reply delay, each transport still holds an unsent reply when it is
    // destroyed.
    device.Faults().SetReplyDelay(std::chrono::minutes(1));
    auto tcp = std::make_unique<SimTcpServer>(device);
    auto pty = std::make_unique<SimPty>(device);
    {
        RawClient overTcp = RawClient::Tcp(tcp->Port());
        RawClient overPty = RawClient::Terminal(pty->SlavePath());
        overTcp.Send(Bytes{0xAD, 0});
        overPty.Send(Bytes{0xAD, 0});
        // Once both probes are recorded, a delayed reply is pending on each transport.
        ASSERT_TRUE(device.WaitFor([](const SimRecord& r) { return r.received.size() == 2; }, 1s));
        auto start = std::chrono::steady_clock::now();
        tcp.reset();
        pty.reset();
        // Destruction must abandon the pending replies instead of waiting out the minute.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    }
    EXPECT_EQ(device.Record().connectionsOpen, 0u);
    EXPECT_EQ(_entries("/proc/self/task"), threads);
    EXPECT_EQ(_entries("/proc/self/fd"), descriptors);
}

TEST(SimDeviceProgram, ServesTcpAndPtyUntilTerminatedAndCleansUp) {
    TempDirectory directory;
    std::string portFile = directory / "port";
    std::string link = directory / "node";
    pid_t child = ::fork();
    // In the child, execl replaces the process; _exit(127) runs only if execl fails, so the child
    // never goes on to run the test's code.
    if (child == 0) {
        ::execl(QV_BINARY_DIR "/bin/qv-sim-device", "qv-sim-device", "--tcp", "0", "--pty", "--link",
                link.c_str(), "--address", "8", "--port-file", portFile.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // With --tcp 0 the program picks its own port and writes it to the port file. The file is
    // polled for up to five seconds.
    while (!std::filesystem::exists(portFile) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    unsigned port = 0;
    if (FILE* file = std::fopen(portFile.c_str(), "r")) {
        EXPECT_EQ(std::fscanf(file, "%u", &port), 1);
        std::fclose(file);
    }
    // A port of 0 means the file never appeared or held no number.
    if (port != 0) {
        RawClient overTcp = RawClient::Tcp(static_cast<uint16_t>(port));
        overTcp.Send(Bytes{0xAD, 0});
        EXPECT_EQ(overTcp.Read(2), (Bytes{8, 0}));
        RawClient overPty = RawClient::Terminal(link);
        overPty.Send(Bytes{0xAD, 0});
        EXPECT_EQ(overPty.Read(2), (Bytes{8, 0}));
    } else {
        ADD_FAILURE() << "no port file";
    }
    ::kill(child, SIGTERM);
    int status = 0;
    // The child is polled with WNOHANG for up to five seconds, so a hung child cannot block the
    // test.
    for (deadline = std::chrono::steady_clock::now() + 5s;
         ::waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(10ms);
    }
    // If the child is still running, it is killed and reaped so that no zombie is left.
    if (::waitpid(child, &status, WNOHANG) == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        ADD_FAILURE() << "did not stop on SIGTERM";
    }
    // A clean exit needs status 0 after SIGTERM, and the program must remove its link as it goes.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}
