/*
 * Tests the aFile wrapper on files in a temporary directory. It covers opening in each mode,
 * reading, writing, formatted printing, seeking within bounds, reading lines into small buffers,
 * unbuffered writes, existence checks and deletion. The FileTest fixture keeps one handle in file,
 * set by its open helper or by aFile_OpenRegular, and closes it in TearDown if a test left it
 * open. position() reads the current offset, and ReadWholeFile checks the contents from outside
 * the handle.
 */
#include "TempDirectory.h"
#include "aFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace {

class FileTest : public ::testing::Test {
protected:
    // Stores the handle in file so that TearDown closes it, and returns it so tests can assert
    // that it opened.
    aFile* open(const std::string& path, aFileOpenMode mode) {
        file = aFile_Open(path.c_str(), mode);
        return file;
    }
    // aFile_Close nulls the pointer, as the tests check, so a handle a test has already closed is
    // not closed twice.
    void TearDown() override {
        if (file)
            aFile_Close(&file);
    }
    size_t position() {
        // The sentinel 12345 makes a call that never writes the output show up as a wrong
        // position.
        size_t at = 12345;
        EXPECT_EQ(aFile_GetPosition(file, &at), aErrNone);
        return at;
    }
    TempDirectory dir;
    aFile* file = nullptr;
};

TEST_F(FileTest, OpenRefusals) {
    const std::string existing = dir.Write("f", "x");
    // One character past aFILE_PATH_MAX is refused even for writing.
    const std::string tooLong(aFILE_PATH_MAX + 1, 'a');
    const std::string missing = dir / "missing";
    const std::string inMissingDirectory = dir / "no/such/dir";
    struct Case {
        const char* path;
        aFileOpenMode mode;
    } cases[] = {
        {nullptr, aFileOpenRead},
        {"", aFileOpenRead},
        {tooLong.c_str(), aFileOpenWrite},
        {existing.c_str(), aFileOpenInvalid},
        {existing.c_str(), static_cast<aFileOpenMode>(99)},
        {missing.c_str(), aFileOpenRead},
        {inMissingDirectory.c_str(), aFileOpenWrite},
    };
    // Every case returns nullptr: a null or empty path, a path that is too long, an invalid or
    // out-of-range mode, a missing file read, and a write into a missing directory.
    for (const Case& c : cases)
        EXPECT_EQ(aFile_Open(c.path, c.mode), nullptr) << (c.path ? c.path : "null") << " " << c.mode;
}

// Only a regular file opens; a FIFO with no writer is refused at once rather than waited on.
TEST_F(FileTest, OpenRegularTakesOnlyRegularFiles) {
    const std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "directory");
    struct Case {
        std::string path;
        aErr expected;
    } cases[] = {
        {fifo, aErrMode},        {dir / "directory", aErrMode},
        {"/dev/null", aErrMode}, {dir / "missing", aErrNotFound},
        {"", aErrParam},
    };
    for (const Case& c : cases) {
        // opened starts non-null, so the check after each call proves that a refusal sets the
        // output to nullptr.
        aFile* opened = reinterpret_cast<aFile*>(1);
        EXPECT_EQ(aFile_OpenRegular(c.path.c_str(), &opened), c.expected) << c.path;
        EXPECT_EQ(opened, nullptr) << c.path;
    }

    // A regular file opens for reading only: a read works and a write gives aErrMode.
    ASSERT_EQ(aFile_OpenRegular(dir.Write("f", "abc").c_str(), &file), aErrNone);
    char buffer[8] = {};
    size_t count = 0;
    EXPECT_EQ(aFile_Read(file, buffer, sizeof(buffer), &count), aErrNone);
    EXPECT_EQ(std::string(buffer, count), "abc");
    EXPECT_EQ(aFile_Write(file, "x", 1, &count), aErrMode);
}

TEST_F(FileTest, WriteThenReadBack) {
    const std::string path = dir / "data";
    ASSERT_NE(open(path, aFileOpenWrite), nullptr);
    size_t count = 0;
    EXPECT_EQ(aFile_Write(file, "hello", 5, &count), aErrNone);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(aFile_Printf(file, "-%d-%s", 42, "x"), aErrNone);
    char buffer[16] = {};
    // A read on a write-mode handle is aErrMode. The handle stays usable and is closed normally
    // next.
    EXPECT_EQ(aFile_Read(file, buffer, sizeof(buffer), &count), aErrMode);
    EXPECT_EQ(aFile_Close(&file), aErrNone);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(ReadWholeFile(path), "hello-42-x");

    ASSERT_NE(open(path, aFileOpenRead), nullptr);
    EXPECT_EQ(aFile_Read(file, buffer, sizeof(buffer), &count), aErrNone); // a short read succeeds
    EXPECT_EQ(std::string(buffer, count), "hello-42-x");
    EXPECT_EQ(aFile_Write(file, "x", 1, nullptr), aErrMode);
    EXPECT_EQ(aFile_Printf(file, "x"), aErrMode);
    // At end of file a read of 10 gives aErrEOF with count 0. A read of 0 bytes still succeeds,
    // and a null buffer is aErrParam.
    EXPECT_EQ(aFile_Read(file, buffer, 10, &count), aErrEOF);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(aFile_Read(file, buffer, 0, &count), aErrNone);
    EXPECT_EQ(aFile_Read(file, nullptr, 1, &count), aErrParam);
}

TEST_F(FileTest, WriteTruncatesAndAppendAddsAtTheEnd) {
    const std::string path = dir.Write("log", "old content");
    ASSERT_NE(open(path, aFileOpenWrite), nullptr);
    // Write mode truncates, so the 11 bytes of old content are replaced by the 3 bytes abc.
    EXPECT_EQ(aFile_Write(file, "abc", 3, nullptr), aErrNone);
    aFile_Close(&file);
    EXPECT_EQ(ReadWholeFile(path), "abc");

    ASSERT_NE(open(path, aFileOpenAppend), nullptr);
    // Append mode opens positioned at the end, 3 after abc.
    EXPECT_EQ(position(), 3u);
    EXPECT_EQ(aFile_Write(file, "def", 3, nullptr), aErrNone);
    // Reading back through the same handle sees what was just appended.
    EXPECT_EQ(aFile_Seek(file, 0, aFileFromStart), aErrNone);
    char buffer[8] = {};
    size_t count = 0;
    EXPECT_EQ(aFile_Read(file, buffer, sizeof(buffer), &count), aErrNone);
    EXPECT_EQ(std::string(buffer, count), "abcdef");
    // Even after a seek to 0, an append-mode write lands at the end, so the file becomes abcdefg
    // and not gbcdef.
    EXPECT_EQ(aFile_Seek(file, 0, aFileFromStart), aErrNone);
    EXPECT_EQ(aFile_Write(file, "g", 1, nullptr), aErrNone);
    aFile_Close(&file);
    EXPECT_EQ(ReadWholeFile(path), "abcdefg");
}

TEST_F(FileTest, SeekStaysInsideTheFile) {
    const std::string path = dir.Write("hundred", std::string(100, 'z'));
    struct Case {
        // Each case first seeks to start and then applies offset from origin. A target inside 0 to
        // 100 becomes the new position. A target before 0 or past the size gives aErrRange and
        // keeps the old position. From 60, -10 from current gives 50, while +41 would reach 101.
        // The INT64 extremes are refused without wrapping. Origin value 9 behaves as from start,
        // giving 7.
        int64_t start;
        int64_t offset;
        aFileSeekOrigin origin;
        aErr result;
        size_t position;
    } cases[] = {
        {10, 0, aFileFromEnd, aErrNone, 100},
        {10, 1, aFileFromEnd, aErrRange, 10},
        {10, -100, aFileFromEnd, aErrNone, 0},
        {10, -101, aFileFromEnd, aErrRange, 10},
        {60, -10, aFileFromCurrent, aErrNone, 50},
        {60, 41, aFileFromCurrent, aErrRange, 60},
        {60, 5, aFileFromStart, aErrNone, 5},
        {60, -1, aFileFromStart, aErrRange, 60},
        {60, INT64_MAX, aFileFromEnd, aErrRange, 60},
        {60, INT64_MIN, aFileFromCurrent, aErrRange, 60},
        {60, 7, static_cast<aFileSeekOrigin>(9), aErrNone, 7},
    };
    ASSERT_NE(open(path, aFileOpenRead), nullptr);
    for (const Case& c : cases) {
        ASSERT_EQ(aFile_Seek(file, c.start, aFileFromStart), aErrNone);
        EXPECT_EQ(aFile_Seek(file, c.offset, c.origin), c.result) << c.offset << " from " << c.origin;
        EXPECT_EQ(position(), c.position) << c.offset << " from " << c.origin;
    }
    size_t size = 0;
    // GetSize reports 100 without moving the position away from 30.
    ASSERT_EQ(aFile_Seek(file, 30, aFileFromStart), aErrNone);
    EXPECT_EQ(aFile_GetSize(file, &size), aErrNone);
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(position(), 30u);
    EXPECT_EQ(aFile_GetSize(file, nullptr), aErrParam);
}

TEST_F(FileTest, PositionZeroIsReported) {
    ASSERT_NE(open(dir.Write("p", "abc"), aFileOpenRead), nullptr);
    // Position 0 must be reported, not left at the sentinel.
    EXPECT_EQ(position(), 0u);
    EXPECT_EQ(aFile_GetPosition(file, nullptr), aErrParam);
}

TEST_F(FileTest, ReadLine) {
    const std::string path = dir.Write("lines", "abcd\nabcdef\n\nxyz");
    ASSERT_NE(open(path, aFileOpenRead), nullptr);
    // Six bytes hold five characters and a terminator. abcd followed by a newline fits exactly,
    // giving length 5. abcdef and its newline do not fit, so abcde comes back with aErrOverrun and
    // the rest arrives on the next call. After that come the empty line and the final xyz, then
    // aErrEOF with length 0 and an empty buffer.
    char buffer[6];
    size_t length = 99;
    EXPECT_EQ(aFile_ReadLine(file, buffer, sizeof(buffer), &length), aErrNone);
    EXPECT_EQ(length, 5u);
    EXPECT_STREQ(buffer, "abcd\n");
    EXPECT_EQ(aFile_ReadLine(file, buffer, sizeof(buffer), &length), aErrOverrun);
    EXPECT_STREQ(buffer, "abcde");
    EXPECT_EQ(aFile_ReadLine(file, buffer, sizeof(buffer), &length), aErrNone); // the rest of the cut line
    EXPECT_STREQ(buffer, "f\n");
    EXPECT_EQ(aFile_ReadLine(file, buffer, sizeof(buffer), &length), aErrNone);
    EXPECT_STREQ(buffer, "\n");
    EXPECT_EQ(aFile_ReadLine(file, buffer, sizeof(buffer), &length), aErrNone); // last line, no newline
    EXPECT_STREQ(buffer, "xyz");
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(aFile_ReadLine(file, buffer, sizeof(buffer), &length), aErrEOF);
    EXPECT_EQ(length, 0u);
    EXPECT_STREQ(buffer, "");
}

TEST_F(FileTest, ReadLineFinalLineFillingTheBufferIsWhole) {
    ASSERT_NE(open(dir.Write("exact", "abcde"), aFileOpenRead), nullptr);
    char buffer[6];
    size_t length = 0;
    // abcde with no newline fills the five usable bytes exactly at end of file. It comes back
    // whole with aErrNone, not as an overrun.
    EXPECT_EQ(aFile_ReadLine(file, buffer, sizeof(buffer), &length), aErrNone);
    EXPECT_STREQ(buffer, "abcde");
    EXPECT_EQ(aFile_ReadLine(file, buffer, sizeof(buffer), &length), aErrEOF);
}

TEST_F(FileTest, ReadLineNeedsReadingMode) {
    ASSERT_NE(open(dir / "w", aFileOpenWrite), nullptr);
    char buffer[8] = "junk";
    size_t length = 7;
    // Even in the wrong mode the outputs are cleared: length becomes 0 and the buffer becomes
    // empty.
    EXPECT_EQ(aFile_ReadLine(file, buffer, sizeof(buffer), &length), aErrMode);
    EXPECT_EQ(length, 0u);
    EXPECT_STREQ(buffer, "");
}

TEST_F(FileTest, UnbufferedWritesReachTheFileAtOnce) {
    const std::string path = dir / "unbuffered";
    ASSERT_NE(open(path, aFileOpenWrite), nullptr);
    // With buffering off, the printed text is on disk before the handle closes. A read-mode handle
    // refuses the call with aErrMode.
    EXPECT_EQ(aFile_SetUnbuffered(file), aErrNone);
    EXPECT_EQ(aFile_Printf(file, "line %u\n", 7u), aErrNone);
    EXPECT_EQ(ReadWholeFile(path), "line 7\n");
    aFile_Close(&file);
    ASSERT_NE(open(path, aFileOpenRead), nullptr);
    EXPECT_EQ(aFile_SetUnbuffered(file), aErrMode);
}

TEST_F(FileTest, InvalidHandlesAreRefused) {
    // A handle not made by aFile_Open, with a null first field, is refused by every function with
    // aErrParam.
    aFile forged = {nullptr, aFileOpenAppend, 0x1234};
    char buffer[4];
    size_t count = 0;
    EXPECT_EQ(aFile_Read(&forged, buffer, 1, &count), aErrParam);
    EXPECT_EQ(aFile_Write(&forged, buffer, 1, &count), aErrParam);
    EXPECT_EQ(aFile_Seek(&forged, 0, aFileFromStart), aErrParam);
    EXPECT_EQ(aFile_GetSize(&forged, &count), aErrParam);
    EXPECT_EQ(aFile_GetPosition(&forged, &count), aErrParam);
    EXPECT_EQ(aFile_ReadLine(&forged, buffer, sizeof(buffer), &count), aErrParam);
    EXPECT_EQ(aFile_SetUnbuffered(&forged), aErrParam);
    EXPECT_EQ(aFile_Printf(&forged, "x"), aErrParam);
    EXPECT_EQ(aFile_Read(nullptr, buffer, 1, &count), aErrParam);

    aFile* handle = &forged;
    // Close refuses the forged handle but still sets the caller's pointer to null.
    EXPECT_EQ(aFile_Close(&handle), aErrParam);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(aFile_Close(nullptr), aErrParam);
}

TEST_F(FileTest, ExistsAndDelete) {
    const std::string path = dir.Write("doomed", "x");
    // atLimit is exactly aFILE_PATH_MAX characters long and pastLimit one more. pastLimit makes
    // Exists false and Delete give aErrFileNameLength. atLimit passes the length check and fails
    // for other reasons.
    const std::string atLimit = "/" + std::string(aFILE_PATH_MAX - 1, 'a');
    const std::string pastLimit = atLimit + "a";
    EXPECT_TRUE(aFile_Exists(path.c_str()));
    EXPECT_FALSE(aFile_Exists(dir.Path().c_str()));
    EXPECT_FALSE(aFile_Exists((dir / "missing").c_str()));
    EXPECT_FALSE(aFile_Exists(nullptr));
    EXPECT_FALSE(aFile_Exists(pastLimit.c_str()));

    EXPECT_EQ(aFile_Delete(path.c_str()), aErrNone);
    EXPECT_FALSE(aFile_Exists(path.c_str()));
    EXPECT_EQ(aFile_Delete(path.c_str()), aErrNotFound);
    EXPECT_EQ(aFile_Delete(nullptr), aErrParam);
    EXPECT_EQ(aFile_Delete(pastLimit.c_str()), aErrFileNameLength);
    EXPECT_NE(aFile_Delete(atLimit.c_str()), aErrFileNameLength); // the limit itself is accepted
    // Deleting a directory through aFile_Delete gives aErrIO.
    EXPECT_EQ(aFile_Delete(dir.Path().c_str()), aErrIO);
}

} // namespace
