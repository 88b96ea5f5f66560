/*
 * Tests the ring-buffer packet log and the logger thread that writes to a file. `Record` pairs a
 * type byte with payload bytes and compares by value, and `PrintTo` makes failures readable.
 * `_put` and `_get` wrap the C calls so each expectation fits in one expression. `LoggerTest`
 * gives each test a temp-directory path unique to the process. At teardown it destroys the logger,
 * removes the file and calls `guard.Verify()`.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <unistd.h>

#include "ResourceGuard.h"
#include "aLogger.h"
#include "aPacketDebug.h"

namespace {

using namespace std::chrono_literals;

struct Record {
    uint8_t type;
    std::string bytes;
    bool operator==(const Record&) const = default;
    friend void PrintTo(const Record& record, std::ostream* out) {
        *out << int(record.type) << " \"" << record.bytes << "\"";
    }
};

aErr _put(aPacketLog* log, const Record& record) {
    return aPacketLog_Put(log, record.type, record.bytes.size(),
                          reinterpret_cast<const uint8_t*>(record.bytes.data()));
}

Record _get(aPacketLog* log, aErr expected = aErrNone) {
    // Reads into a 255-byte buffer and trims it to the length Get reports. When an error is
    // expected, the bytes come back empty.
    Record record{0, std::string(255, '\0')};
    size_t length = record.bytes.size();
    EXPECT_EQ(aPacketLog_Get(log, &record.type, &length, reinterpret_cast<uint8_t*>(record.bytes.data())),
              expected);
    record.bytes.resize(expected == aErrNone ? length : 0);
    return record;
}

} // namespace

TEST(PacketLog, FullRingDropsTheOldestRecordsAndRefusesOnesThatCanNeverFit) {
    // A ring of 16 bytes. The writes below check what it keeps once it is full.
    aPacketLog* log = aPacketLog_Create(16);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(_put(log, {1, "aaaa"}), aErrNone);
    EXPECT_EQ(_put(log, {2, "bbbb"}), aErrNone);
    EXPECT_EQ(_put(log, {3, "cccc"}), aErrNone);
    // A 14-byte payload is refused with `aErrOverrun` as one that can never fit. The reads after
    // it show record 1 was already dropped to make room for the newer two.
    EXPECT_EQ(_put(log, {1, std::string(14, 'x')}), aErrOverrun);
    EXPECT_EQ(_get(log), (Record{2, "bbbb"}));
    EXPECT_EQ(_get(log), (Record{3, "cccc"}));
    // An empty ring answers `aErrNotFound`.
    _get(log, aErrNotFound);

    // Records wrap around the end of the ring intact; three of five bytes fit into sixteen.
    for (char c = 'a'; c <= 'z'; c++)
        EXPECT_EQ(_put(log, {2, std::string(3, c)}), aErrNone);
    // Of the 26 three-byte records, only the last three remain.
    EXPECT_EQ(_get(log), (Record{2, "xxx"}));
    EXPECT_EQ(_get(log), (Record{2, "yyy"}));
    EXPECT_EQ(_get(log), (Record{2, "zzz"}));
    EXPECT_EQ(aPacketLog_Destroy(&log), aErrNone);
    EXPECT_EQ(log, nullptr);
    // Destroying through a variable already set to null still answers `aErrNone`.
    EXPECT_EQ(aPacketLog_Destroy(&log), aErrNone);
}

TEST(PacketLog, ReaderWithTooSmallABufferLearnsTheLengthAndCanRetry) {
    aPacketLog* log = aPacketLog_Create(64);
    ASSERT_EQ(_put(log, {3, "hello"}), aErrNone);
    uint8_t type = 0;
    size_t length = 2;
    uint8_t buffer[5];
    // With room for only 2 bytes, Get fails with `aErrOverrun` but reports the type and the real
    // length of 5. It leaves the record in place, so the retry with length 5 reads it.
    EXPECT_EQ(aPacketLog_Get(log, &type, &length, buffer), aErrOverrun);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(type, 3);
    EXPECT_EQ(aPacketLog_Get(log, &type, &length, buffer), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5), "hello");
    aPacketLog_Destroy(&log);
}

class LoggerTest : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_EQ(aLogger_Destroy(&logger), aErrNone);
        EXPECT_EQ(logger, nullptr);
        std::filesystem::remove(path);
        guard.Verify();
    }

    ResourceGuard guard;
    std::string path =
        (std::filesystem::temp_directory_path() / ("qv_logger_" + std::to_string(getpid()))).string();
    aLogger* logger = nullptr;
};

// The thread calls while there is something to write and then waits: for a link that does not exist,
// for the stop alone, which ends the wait at once.
TEST_F(LoggerTest, RunsOneThreadThatCanOnlyBeStoppedFromOutside) {
    constexpr int WRITES = 20;
    // The callback is a captureless lambda passed as a plain function pointer, so its state has to
    // be static. The state is reset below so each run starts fresh.
    static std::atomic<int> calls;
    static std::atomic<aLogger*> self;
    static std::atomic<int> disableFromInside;
    static std::promise<void> idle;
    calls = 0;
    disableFromInside = -1;
    idle = std::promise<void>();
    logger = aLogger_Create(
        7,
        [](aFile* file, uint32_t linkId) {
            // The first call writes one line and disables the logger from inside its own thread.
            // The test expects that call to succeed and the thread to keep going.
            const int call = ++calls;
            if (call == 1) {
                aFile_Printf(file, "link %u\n", linkId);
                disableFromInside = aLogger_Disable(self);
            }
            // Returning true for calls 1 to 20 asks to be called again. Call 21 returns false, so
            // the thread waits, and the promise marks that idle point.
            if (call == WRITES + 1)
                idle.set_value();
            return call <= WRITES;
        },
        path.c_str());
    ASSERT_NE(logger, nullptr);
    self = logger;
    EXPECT_EQ(aLogger_Enable(logger), aErrNone);
    // A second Enable on a running logger is also accepted.
    EXPECT_EQ(aLogger_Enable(logger), aErrNone);
    ASSERT_EQ(idle.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(disableFromInside, aErrNone) << "and the thread went on";
    EXPECT_EQ(aLogger_Disable(logger), aErrNone);
    // Disable is expected to call the callback once more before stopping.
    EXPECT_GE(calls, WRITES + 2) << "called again at the stop, for what was left";
    EXPECT_EQ(aLogger_Disable(logger), aErrNone);

    aFile* file = aFile_Open(path.c_str(), aFileOpenRead);
    char line[32];
    size_t length = 0;
    EXPECT_EQ(aFile_ReadLine(file, line, sizeof(line), &length), aErrNone);
    // The file is expected to begin with the line written on the first call, with the link id 7
    // passed to Create.
    EXPECT_STREQ(line, "link 7\n");
    aFile_Close(&file);
}

TEST_F(LoggerTest, RefusesWhatItCannotUse) {
    EXPECT_EQ(aLogger_Create(
                  1, [](aFile*, uint32_t) { return false; }, "/nonexistent/qv/log"),
              nullptr);
    EXPECT_EQ(aLogger_Create(1, nullptr, path.c_str()), nullptr);
    EXPECT_EQ(aLogger_Enable(nullptr), aErrParam);
    EXPECT_EQ(aLogger_Disable(nullptr), aErrParam);
}
