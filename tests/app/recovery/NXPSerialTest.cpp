#include "NXPSerial.h"
#include "LpcBootRomPty.h"
#include "LpcIsp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace {

constexpr uint32_t RATE = 115200;
constexpr uint32_t PIECE = 4096;
constexpr std::chrono::seconds START_BOUND{5};
// The simulator shares the machine with builds, so its answers get this much more time than a chip's.
constexpr uint32_t SIMULATOR_LATENCY_MS = 5000;

// Allows the simulator's latency for the life of the object.
class LineLatency {
public:
    explicit LineLatency(uint32_t ms) { NXPSerialClass::SetLineLatency(ms); }
    ~LineLatency() { NXPSerialClass::SetLineLatency(0); }
    LineLatency(const LineLatency&) = delete;
    LineLatency& operator=(const LineLatency&) = delete;
};

std::vector<uint8_t> _image(size_t size) {
    std::mt19937 random(size);
    std::vector<uint8_t> image(size);
    std::generate(image.begin(), image.end(), [&] { return static_cast<uint8_t>(random()); });
    return image;
}

// A boot ROM on a pty, and the protocol connected to it.
class NXPSerialTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(nxp.Connect(pty.SlavePath().c_str(), RATE), aErrNone); }

    void Synchronise() {
        ASSERT_EQ(nxp.Sync(), aErrNone);
        ASSERT_TRUE(isp.Synchronized());
    }

    // The lines the boot ROM received since the given count of lines.
    std::vector<std::string> LinesSince(size_t start) const {
        const auto lines = isp.Lines();
        return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(start, lines.size())), lines.end()};
    }

    LineLatency latency{SIMULATOR_LATENCY_MS};
    qvsim::LpcIsp isp{{}, qvsim::LpcFlashTiming::Instant()};
    qvsim::LpcBootRomPty pty{isp};
    NXPSerialClass nxp;
};

TEST_F(NXPSerialTest, ConnectChoosesTheFirstRateAtLeastTheOneAsked) {
    const std::pair<uint32_t, uint32_t> cases[] = {
        {115200, 115200}, {100000, 115200}, {300, 2400}, {500000, 9600}};
    for (const auto& [asked, chosen] : cases) {
        ASSERT_EQ(nxp.Connect(pty.SlavePath().c_str(), asked), aErrNone);
        EXPECT_EQ(nxp.Baud(), chosen) << asked;
    }
    EXPECT_EQ(pty.SlavePath(), nxp.Port());
    EXPECT_EQ(nxp.Connect("/nonexistent/tty", RATE), aErrNotFound);
}

TEST_F(NXPSerialTest, SynchronisesAndReadsWhatTheChipTellsAboutItself) {
    Synchronise();
    ASSERT_EQ(nxp.GetDeviceID(), aErrNone);
    const qvsim::LpcIdentity identity;
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(nxp.deviceId[i], identity.serial[i]) << i;
    uint64_t part = 0;
    ASSERT_EQ(nxp.GetPartNumber(part), aErrNone);
    EXPECT_EQ(part, identity.partId);
    uint8_t first = 0;
    uint8_t second = 0;
    ASSERT_EQ(nxp.GetBootLoaderVersion(first, second), aErrNone);
    EXPECT_EQ(first, identity.bootVersion[0]);
    EXPECT_EQ(second, identity.bootVersion[1]);

    // The boot ROM stays synchronised: a second connection goes straight to commands.
    NXPSerialClass again;
    ASSERT_EQ(again.Connect(pty.SlavePath().c_str(), RATE), aErrNone);
    ASSERT_EQ(again.GetDeviceID(), aErrNone);
    EXPECT_EQ(again.deviceId[3], identity.serial[3]);
}

TEST_F(NXPSerialTest, FailedReturnCodesAndRefusedArgumentsFail) {
    Synchronise();
    const size_t before = isp.Lines().size();
    EXPECT_EQ(nxp.Prepare(5, 4), aErrParam);
    EXPECT_EQ(nxp.Erase(5, 4), aErrParam);
    const uint8_t six[6] = {};
    EXPECT_EQ(nxp.Write(NXPSerialClass::WRITE_ADDRESS, 6, six), aErrParam);
    EXPECT_EQ(nxp.Write(NXPSerialClass::WRITE_ADDRESS, 0, six), aErrParam);
    EXPECT_EQ(nxp.CopyToFlash(0, NXPSerialClass::WRITE_ADDRESS, NXPSerialClass::CopyLength(5000)), aErrParam);
    EXPECT_EQ(nxp.CopyToFlash(0x80, NXPSerialClass::WRITE_ADDRESS, 256), aErrParam);
    EXPECT_TRUE(LinesSince(before).empty()) << "a refused call sent something";

    for (bool echo : {true, false}) {
        ASSERT_EQ(nxp.SetEcho(echo), aErrNone);
        EXPECT_EQ(nxp.Erase(0, 0), aErrParam) << "locked, echo " << echo;
        ASSERT_EQ(nxp.Unlock(), aErrNone);
        EXPECT_EQ(nxp.Erase(0, 0), aErrParam) << "not prepared, echo " << echo;
        EXPECT_EQ(nxp.Prepare(0, 30), aErrParam) << "no such sector, echo " << echo;
        ASSERT_EQ(nxp.Prepare(0, 0), aErrNone);
        EXPECT_EQ(nxp.Erase(0, 0), aErrNone);
    }
}

struct ProgramCase {
    bool echo;
    size_t size;
};

class NXPSerialProgramTest : public NXPSerialTest, public ::testing::WithParamInterface<ProgramCase> {};

// The recovery order: unlock, prepare and erase everything, then each piece written to RAM and copied.
TEST_P(NXPSerialProgramTest, AnImageReachesFlashByteForByte) {
    const auto [echo, size] = GetParam();
    Synchronise();
    ASSERT_EQ(nxp.Unlock(), aErrNone);
    ASSERT_EQ(nxp.Prepare(0, 29), aErrNone);
    ASSERT_EQ(nxp.Erase(0, 29), aErrNone);
    ASSERT_EQ(nxp.SetEcho(echo), aErrNone);
    EXPECT_EQ(isp.Echo(), echo);

    const std::vector<uint8_t> image = _image(size);
    for (uint32_t offset = 0; offset < size; offset += PIECE) {
        const uint32_t piece = std::min<uint32_t>(PIECE, static_cast<uint32_t>(size) - offset);
        ASSERT_EQ(nxp.Write(NXPSerialClass::WRITE_ADDRESS, piece, image.data() + offset), aErrNone) << offset;
        ASSERT_EQ(nxp.Prepare(NXPSerialClass::SectorFromAddress(offset),
                              NXPSerialClass::SectorFromAddress(offset + piece - 1)),
                  aErrNone);
        ASSERT_EQ(nxp.CopyToFlash(offset, NXPSerialClass::WRITE_ADDRESS, NXPSerialClass::CopyLength(piece)),
                  aErrNone);
    }
    EXPECT_EQ(isp.Memory(0, static_cast<uint32_t>(size)), image);
    const auto writes = isp.FlashWrites();
    ASSERT_EQ(writes.size(), (size + PIECE - 1) / PIECE);
    EXPECT_EQ(writes.back().address, (size - 1) / PIECE * PIECE);

    std::vector<uint8_t> back(size);
    ASSERT_EQ(nxp.Read(0, static_cast<uint32_t>(size), back.data()), aErrNone);
    EXPECT_EQ(back, image);

    ASSERT_EQ(nxp.SetEcho(true), aErrNone);
    ASSERT_EQ(nxp.ExecuteFrom(0), aErrNone);
    EXPECT_EQ(isp.AwaitStarted(START_BOUND), 0u);
}

INSTANTIATE_TEST_SUITE_P(EchoOnAndOff, NXPSerialProgramTest,
                         ::testing::Values(ProgramCase{true, 10000}, ProgramCase{false, 10000},
                                           ProgramCase{false, 4096}),
                         [](const ::testing::TestParamInfo<ProgramCase>& info) {
                             return (info.param.echo ? "EchoOn" : "EchoOff") +
                                    std::to_string(info.param.size);
                         });

TEST_F(NXPSerialTest, WriteSendsFortyFiveByteLinesWithAChecksumEveryTwenty) {
    Synchronise();
    ASSERT_EQ(nxp.SetEcho(false), aErrNone);
    // Lines after the command: 'D' for a data line of 45 bytes, 'd' for a shorter one, 'S' for a checksum.
    const std::pair<uint32_t, std::string> cases[] = {
        {100, "DDdS"},
        {1800, std::string(20, 'D') + "S" + std::string(20, 'D') + "S"},
        {904, std::string(20, 'D') + "SdS"},
    };
    for (const auto& [count, shape] : cases) {
        const std::vector<uint8_t> data = _image(count);
        const size_t before = isp.Lines().size();
        ASSERT_EQ(nxp.Write(NXPSerialClass::WRITE_ADDRESS, count, data.data()), aErrNone);
        const auto lines = LinesSince(before + 1);
        std::string seen;
        for (const std::string& line : lines)
            seen += line.find_first_not_of("0123456789") == std::string::npos ? 'S'
                    : line.size() == 61                                       ? 'D'
                                                                              : 'd';
        EXPECT_EQ(seen, shape) << count;
        EXPECT_EQ(isp.Memory(NXPSerialClass::WRITE_ADDRESS, count), data) << count;
    }
}

class NXPSerialResendTest : public NXPSerialTest, public ::testing::WithParamInterface<bool> {};

// A write that gave up leaves the boot ROM waiting for its lines, so the failing case comes last.
TEST_P(NXPSerialResendTest, ResendAnswersRepeatTheLinesUntilTheThirdFailsTheWrite) {
    Synchronise();
    ASSERT_EQ(nxp.SetEcho(GetParam()), aErrNone);
    const std::vector<uint8_t> data = _image(100);
    const struct {
        unsigned resends;
        aErr result;
    } cases[] = {{0, aErrNone}, {1, aErrNone}, {2, aErrNone}, {3, aErrTimeout}};
    for (const auto& [resends, result] : cases) {
        isp.InjectResends(resends);
        const size_t before = isp.Lines().size();
        EXPECT_EQ(nxp.Write(NXPSerialClass::WRITE_ADDRESS, 100, data.data()), result) << resends;
        // The command, then three data lines and a checksum for each round.
        const size_t rounds = result == aErrNone ? resends + 1 : resends;
        EXPECT_EQ(LinesSince(before).size(), 1 + rounds * 4) << resends;
        if (result == aErrNone) {
            EXPECT_EQ(isp.Memory(NXPSerialClass::WRITE_ADDRESS, 100), data) << resends;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EchoOnAndOff, NXPSerialResendTest, ::testing::Bool());

// Silence is what these waits expect, so they keep the protocol's own bounds.
// A second run meets the boot ROM the first one synchronised, here with its echo off as a cut-off
// recovery leaves it: the handshake finds it silent, and resuming reaches it.
TEST_F(NXPSerialTest, ABootRomSynchronisedBeforeIsResumed) {
    Synchronise();
    ASSERT_EQ(nxp.SetEcho(false), aErrNone);
    NXPSerialClass::SetLineLatency(1000);
    NXPSerialClass again;
    ASSERT_EQ(again.Connect(pty.SlavePath().c_str(), RATE), aErrNone);
    EXPECT_EQ(again.Sync(), aErrNotReady);
    ASSERT_EQ(again.Resume(), aErrNone);
    EXPECT_TRUE(isp.Echo());
    ASSERT_EQ(again.GetDeviceID(), aErrNone);
    EXPECT_EQ(again.deviceId[0], qvsim::LpcIdentity().serial[0]);
}

TEST_F(NXPSerialTest, ASilentBootRomFailsWithinItsBoundsNamingTheCommand) {
    Synchronise();
    isp.SetSilent(true);
    NXPSerialClass::SetLineLatency(0);
    EXPECT_EQ(nxp.Sync(), aErrNotReady);
    EXPECT_EQ(nxp.Resume(), aErrNotReady);
    EXPECT_EQ(nxp.Unlock(), aErrTimeout);
    EXPECT_EQ(nxp.Failure(), "\"U 23130\": no answer within 0.2 s");
    EXPECT_EQ(nxp.GetDeviceID(), aErrTimeout);
    EXPECT_EQ(nxp.Failure(), "\"N\": no answer within 0.2 s");
    const uint8_t data[8] = {};
    EXPECT_EQ(nxp.Write(NXPSerialClass::WRITE_ADDRESS, 8, data), aErrTimeout);
    uint8_t back[8];
    EXPECT_EQ(nxp.Read(0, 8, back), aErrTimeout);
    EXPECT_EQ(nxp.Failure(), "\"R 0 8\": no answer within 0.2 s");
}

// A chip that erases and programs at the data sheet's pace, or at half of it, on a line at its rate: each
// answer is waited for as long as the work asked takes, where a fixed bound gave up on a longer erase.
TEST(NXPSerialFlashTime, EraseAndCopyAreWaitedForAtTheDataSheetsTimesAndTwiceThem) {
    // Enough for a busy machine, and well short of what erasing ten sectors takes.
    LineLatency latency{500};
    const std::vector<uint8_t> image = _image(PIECE);
    for (double slowdown : {1.0, 2.0}) {
        SCOPED_TRACE("flash times x" + std::to_string(slowdown));
        qvsim::LpcIsp isp({}, qvsim::LpcFlashTiming().Scaled(slowdown));
        qvsim::LpcBootRomPty pty(isp, RATE);
        NXPSerialClass nxp;
        ASSERT_EQ(nxp.Connect(pty.SlavePath().c_str(), RATE), aErrNone);
        ASSERT_EQ(nxp.Sync(), aErrNone);
        ASSERT_EQ(nxp.Unlock(), aErrNone);
        ASSERT_EQ(nxp.Prepare(0, 9), aErrNone);
        ASSERT_EQ(nxp.Erase(0, 9), aErrNone) << nxp.Failure();
        ASSERT_EQ(nxp.Write(NXPSerialClass::WRITE_ADDRESS, PIECE, image.data()), aErrNone) << nxp.Failure();
        ASSERT_EQ(nxp.Prepare(1, 1), aErrNone);
        ASSERT_EQ(nxp.CopyToFlash(PIECE, NXPSerialClass::WRITE_ADDRESS, PIECE), aErrNone) << nxp.Failure();
        EXPECT_EQ(isp.Memory(PIECE, PIECE), image);
    }
}

// A chip that hangs in its work is given up on once the work's own bound has passed, and the failure says
// which command went unanswered for how long; a refusal names the boot ROM's return code.
TEST_F(NXPSerialTest, AnUnansweredOrRefusedCommandIsNamedWithItsCause) {
    Synchronise();
    ASSERT_EQ(nxp.Unlock(), aErrNone);
    EXPECT_EQ(nxp.CopyToFlash(0, NXPSerialClass::WRITE_ADDRESS, 256), aErrParam);
    EXPECT_EQ(nxp.Failure(), "\"C 0 268439552 256\": SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION");
    NXPSerialClass::SetLineLatency(0);
    ASSERT_EQ(nxp.Prepare(0, 3), aErrNone);
    isp.FallSilentAt('E');
    // Four sectors of 100 ms, three times over, and the grace.
    EXPECT_EQ(nxp.Erase(0, 3), aErrTimeout);
    EXPECT_EQ(nxp.Failure(), "\"E 0 3\": no answer within 1.4 s");
}

// A line that babbles (a wrong rate, a noisy cable) has a byte ready at every read, none of them the
// echo a command waits for, and takes in whatever is sent.
aStream* _babbling_line() {
    return aStream_Create([](uint8_t* byte, void*) -> aErr { return *byte = '#', aErrNone; },
                          [](const uint8_t*, void*) -> aErr { return aErrNone; },
                          [](const uint8_t*, size_t, void*) -> aErr { return aErrNone; },
                          [](void*) -> aErr { return aErrNone; }, nullptr);
}

TEST(NXPSerialLine, ALineThatNeverStopsSendingWrongBytesFailsTheCommandInItsBound) {
    NXPSerialClass::SetLineLatency(0);
    NXPSerialClass nxp;
    ASSERT_EQ(nxp.Open(_babbling_line()), aErrNone);
    EXPECT_EQ(nxp.GetDeviceID(), aErrParam);
    EXPECT_TRUE(nxp.Failure().starts_with("\"N\": unexpected answer [#####")) << nxp.Failure();
    EXPECT_TRUE(
        std::regex_search(nxp.Failure(), std::regex(R"(\] \(its echo came back garbled: [0-9]+ wrong )"
                                                    R"(bytes, 0 of 2 characters matched\)$)")))
        << nxp.Failure();
}

} // namespace
