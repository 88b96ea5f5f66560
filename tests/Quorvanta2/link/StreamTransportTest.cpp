/*
 * Runs aStream over real transports: a loopback TCP socket whose far end is a LoopbackPeer, and a
 * pseudo-terminal whose slave side is opened as a serial port. Both fixtures build a ResourceGuard
 * before anything is opened and verify it last in TearDown, after SerialStream has destroyed its
 * stream and closed the pty, so a test that leaves a thread or descriptor open fails. The tests
 * check that reads with no data give aErrNotReady, that AwaitReadable waits out its timeout even
 * when the far end has hung up, that a flood of writes to a peer that does not read gives up, that
 * the socket reconnects after a reset, and that the serial stream puts the port in raw mode and
 * restores its settings on Destroy.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "LoopbackPeer.h"
#include "ResourceGuard.h"
#include "ScaledPauses.h"
#include "aStream.h"
#include "aStreamsocket.h"
#include "unix_streamserial.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads one byte per round and waits up to 50 ms when none is ready, for at most 100 rounds, so a
// missing byte makes it return short after a bounded time instead of hanging.
std::string _read_all(aStream* stream, size_t count) {
    std::string got;
    for (int rounds = 0; got.size() < count && rounds < 100; rounds++) {
        uint8_t byte;
        if (aStream_Read(stream, &byte, 1) == aErrNone)
            got.push_back(char(byte));
        else
            aStream_AwaitReadable(stream, 50);
    }
    return got;
}

const uint8_t* _bytes(const std::string& text) {
    return reinterpret_cast<const uint8_t*>(text.data());
}

// Waits of 60 ms are checked to take at least 50 ms, leaving a margin below the timeout for timer
// granularity.
long _ms_since(Clock::time_point start) {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Every socket test must give back its descriptors.
class SocketStream : public ::testing::Test {
protected:
    void TearDown() override { guard.Verify(); }
    ResourceGuard guard;
};

} // namespace

TEST_F(SocketStream, ConnectingWhereNobodyListensGivesNoStream) {
    uint16_t closedPort;
    {
        // The peer is destroyed at the end of the block, so its port no longer accepts; connecting
        // there gives aErrResource and clears the out pointer preset to a non-null value.
        LoopbackPeer gone;
        closedPort = gone.port;
    }
    aStream* stream = reinterpret_cast<aStream*>(1);
    EXPECT_EQ(aStream_CreateSocket(htonl(INADDR_LOOPBACK), closedPort, &stream), aErrResource);
    EXPECT_EQ(stream, nullptr);
}

TEST_F(SocketStream, CarriesBytesBothWaysAndWaitsForInput) {
    LoopbackPeer device;
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateSocket(htonl(INADDR_LOOPBACK), device.port, &stream), aErrNone);
    device.accept();

    uint8_t byte;
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    auto start = Clock::now();
    // With nothing sent, AwaitReadable returns aErrNotReady only after its wait has run, not at
    // once.
    EXPECT_EQ(aStream_AwaitReadable(stream, 60), aErrNotReady);
    EXPECT_GE(_ms_since(start), 50);

    ASSERT_TRUE(device.send("hi"));
    EXPECT_EQ(aStream_AwaitReadable(stream, 5000), aErrNone);
    EXPECT_EQ(_read_all(stream, 2), "hi");
    EXPECT_EQ(aStream_Write(stream, _bytes("abc"), 3), aErrNone);
    EXPECT_EQ(device.receive(3), "abc");

    // A peer that hung up leaves the socket readable with nothing in it; the wait must not return early.
    device.closePeer();
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    start = Clock::now();
    EXPECT_EQ(aStream_AwaitReadable(stream, 60), aErrNotReady);
    EXPECT_GE(_ms_since(start), 50);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

TEST_F(SocketStream, WriteToAPeerThatStopsReadingGivesUp) {
    // The send attempts run out, not the write's deadline: the pauses between them are shortened.
    qvtest::ScaledPauses pauses{qvtest::PAUSES_SHORTEST};
    LoopbackPeer device;
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateSocket(htonl(INADDR_LOOPBACK), device.port, &stream), aErrNone);
    device.accept();
    // 64 MiB is far more than the socket buffers hold while the peer does not read, so the stream
    // has to give up with aErrBusy.
    std::vector<uint8_t> flood(64 * 1024 * 1024, 0x55);
    EXPECT_EQ(aStream_Write(stream, flood.data(), flood.size()), aErrBusy);
    aStream_Destroy(&stream);
}

TEST_F(SocketStream, ReconnectsAfterTheConnectionIsReset) {
    LoopbackPeer device;
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateSocket(htonl(INADDR_LOOPBACK), device.port, &stream), aErrNone);
    device.accept();
    // SO_LINGER on with a zero timeout makes the peer's close reset the connection instead of
    // closing it normally.
    linger reset{1, 0};
    setsockopt(device.peer, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    device.closePeer();
    uint8_t byte;
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    // After the reset a read gives aErrNotReady; once the listener accepts again, a write arrives
    // at the new peer, showing the stream reconnected.
    device.accept();
    EXPECT_EQ(aStream_Write(stream, _bytes("ok"), 2), aErrNone);
    EXPECT_EQ(device.receive(2), "ok");
    aStream_Destroy(&stream);
}

class SerialStream : public ::testing::Test {
protected:
    void SetUp() override {
        // name receives the slave's path, which CreateSerial opens; before keeps the slave's
        // settings to compare with after Destroy.
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        tcgetattr(slave, &before);
    }
    void TearDown() override {
        // The stream is destroyed while the pty is still open so it can restore the port's
        // settings; guard checks last, when everything should be closed.
        aStream_Destroy(&stream);
        close(slave);
        close(master);
        guard.Verify();
    }

    ResourceGuard guard;
    int master = -1;
    int slave = -1;
    char name[256] = {};
    termios before{};
    aStream* stream = nullptr;
};

TEST_F(SerialStream, RefusesBadArgumentsAndMissingPorts) {
    // These argument combinations, a null name and a null out pointer each give aErrResource, and
    // a path that does not exist gives aErrNotFound; none of them leave a stream.
    EXPECT_EQ(aStream_CreateSerial(name, 2, 0, 0, 2, &stream), aErrResource);
    EXPECT_EQ(aStream_CreateSerial(name, 2, 0, 2, 0, &stream), aErrResource);
    EXPECT_EQ(aStream_CreateSerial(nullptr, 2, 0, 0, 0, &stream), aErrResource);
    EXPECT_EQ(aStream_CreateSerial("/nonexistent/ttyQV0", 2, 0, 0, 0, &stream), aErrNotFound);
    EXPECT_EQ(aStream_CreateSerial(name, 2, 0, 0, 0, nullptr), aErrResource);
    EXPECT_EQ(stream, nullptr);
}

TEST_F(SerialStream, IsRawWhileOpenAndRestoresThePortOnDestroy) {
    ASSERT_EQ(aStream_CreateSerial(name, 6, 1, 1, 1, &stream), aErrNone);
    termios applied{};
    tcgetattr(slave, &applied);
    // Canonical input, echo and signal characters are all off on the slave, and its output speed
    // is 115200.
    EXPECT_EQ(applied.c_lflag & (ICANON | ECHO | ISIG), 0u);
    // A pty keeps its own character size and parity; the stop bits and modem-line setting stay as applied.
    EXPECT_EQ(applied.c_cflag & (CSTOPB | CLOCAL), tcflag_t(CSTOPB | CLOCAL));
    EXPECT_EQ(cfgetospeed(&applied), speed_t(B115200));

    uint8_t byte;
    auto start = Clock::now();
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    EXPECT_EQ(aStream_AwaitReadable(stream, 60), aErrNotReady);
    EXPECT_GE(_ms_since(start), 50);
    ASSERT_EQ(write(master, "xy", 2), 2);
    EXPECT_EQ(_read_all(stream, 2), "xy");
    EXPECT_EQ(aStream_Write(stream, _bytes("abc"), 3), aErrNone);
    char echoed[3];
    // Bytes written to the stream arrive on the master side.
    EXPECT_EQ(read(master, echoed, 3), 3);
    EXPECT_EQ(std::string(echoed, 3), "abc");

    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
    termios after{};
    tcgetattr(slave, &after);
    // After Destroy the local and control flags match the ones saved before the port was opened.
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
}

TEST_F(SerialStream, PortWhoseOtherEndHungUpIsWaitedOnNotSpunOn) {
    ASSERT_EQ(aStream_CreateSerial(name, 6, 0, 0, 0, &stream), aErrNone);
    close(slave);
    close(master);
    // Both ends are already closed, so the fields are set to -1 and the closes in TearDown do not
    // close descriptor numbers that may have been reused.
    slave = master = -1;
    uint8_t byte;
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    auto start = Clock::now();
    EXPECT_EQ(aStream_AwaitReadable(stream, 60), aErrNotReady);
    EXPECT_GE(_ms_since(start), 50);
}

TEST_F(SerialStream, WriteToAPeerThatStopsReadingGivesUp) {
    ASSERT_EQ(aStream_CreateSerial(name, 7, 0, 0, 0, &stream), aErrNone);
    // More than a pty holds while nobody reads its other end.
    std::vector<uint8_t> flood(32 * 1024, 0x55);
    // A pty that nobody reads gives up with aErrIO, where the socket gave aErrBusy.
    EXPECT_EQ(aStream_Write(stream, flood.data(), flood.size()), aErrIO);
}
