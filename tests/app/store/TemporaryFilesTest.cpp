#include "AtomicFile.h"
#include "BirdTestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

class InterruptedWriteTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        target = WriteRaw("settings", {'o', 'l', 'd'});
    }

    std::set<std::string> Names() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            names.insert(entry.path().filename());
        return names;
    }

    // Replaces the target, receiving signal half-way through the writing.
    void ReplaceInterrupted(int signal) {
        ReplaceFile(target, [signal](aFile* file) {
            aFile_Write(file, "ne", 2, nullptr);
            raise(signal);
            return aFile_Write(file, "w", 1, nullptr) == aErrNone;
        });
    }

    std::string target;
};

// The process ends by the signal just as without the cleanup, but the half-written temporary file is gone
// and the old file stays.
TEST_F(InterruptedWriteTest, SignalRemovesTheTemporaryFileAndEndsTheProcessAsUsual) {
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        EXPECT_EXIT(ReplaceInterrupted(signal), ::testing::KilledBySignal(signal), "");
        EXPECT_EQ(Names(), std::set<std::string>{"settings"});
        EXPECT_EQ(ReadRaw(target), (std::vector<uint8_t>{'o', 'l', 'd'}));
    }
}

// A signal the process ignores is not turned into one that ends it, and once the file is replaced the
// process's own dispositions are back.
TEST_F(InterruptedWriteTest, IgnoredSignalStaysIgnoredAndDispositionsComeBack) {
    EXPECT_EXIT(
        {
            signal(SIGINT, SIG_IGN);
            ReplaceInterrupted(SIGINT);
            exit(ReadRaw(target) == std::vector<uint8_t>{'n', 'e', 'w'} ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");

    ASSERT_EQ(WriteFileAtomically(target, "new", 3), aErrNone);
    struct sigaction current;
    for (int signal : {SIGINT, SIGTERM}) {
        ASSERT_EQ(sigaction(signal, nullptr, &current), 0);
        EXPECT_EQ(current.sa_handler, SIG_DFL) << signal;
    }
    EXPECT_EQ(Names(), std::set<std::string>{"settings"});
}

using ReplacementFileTest = InterruptedWriteTest;

// Written in pieces, the file takes the target's place only when committed; dropped before that, or
// after a write failed, it goes and the target stays as it was.
TEST_F(ReplacementFileTest, TakesThePlaceOfItsTargetOnlyWhenCommitted) {
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    {
        ReplacementFile file(target);
        ASSERT_NE(file.Get(), nullptr);
        EXPECT_TRUE(file.Write("ne", 2));
        EXPECT_EQ(Names(), (std::set<std::string>{"settings", ".settings.tmp" + std::to_string(getpid())}));
    }
    EXPECT_EQ(Names(), std::set<std::string>{"settings"});
    {
        ReplacementFile file(target);
        EXPECT_TRUE(file.Write("ne", 2));
        errno = ENOSPC;
        file.WriteFailed();
        EXPECT_FALSE(file.Write("w", 1));
        EXPECT_FALSE(file.Commit());
        EXPECT_EQ(file.Result(), aErrWrite);
        EXPECT_EQ(file.SystemError(), ENOSPC);
    }
    EXPECT_EQ(Names(), std::set<std::string>{"settings"});
    EXPECT_EQ(ReadRaw(target), old);

    ReplacementFile file(target);
    EXPECT_TRUE(file.Write("ne", 2));
    EXPECT_TRUE(file.Write("w", 1));
    EXPECT_TRUE(file.Commit());
    EXPECT_EQ(file.Result(), aErrNone);
    EXPECT_EQ(ReadRaw(target), (std::vector<uint8_t>{'n', 'e', 'w'}));
    EXPECT_EQ(Names(), std::set<std::string>{"settings"});
}

// A file of several megabytes is handed to the disk in steps while it is written; what lands is still
// every piece in order.
TEST_F(ReplacementFileTest, LargeFileLandsWholeInPiecesOfAnySize) {
    std::vector<uint8_t> expected;
    ReplacementFile file(target);
    for (size_t piece = 1; expected.size() < 9 * 1024 * 1024; piece = piece * 7 % 300007) {
        std::vector<uint8_t> bytes(piece, static_cast<uint8_t>(piece));
        ASSERT_TRUE(file.Write(bytes.data(), bytes.size()));
        expected.insert(expected.end(), bytes.begin(), bytes.end());
    }
    ASSERT_TRUE(file.Commit());
    EXPECT_TRUE(ReadRaw(target) == expected);
}

} // namespace
