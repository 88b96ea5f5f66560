/*
 * Exercises a history kept as one JSON record per line, together with a SHA-256 file digest.
 * Writing appends whole lines. Reading returns the good records and lists the lines it passed
 * over. HistoryAttempts folds the records of each attempt id into one summary with a result.
 * Failures are reported through a cause text of the form "<operation> <path>: <system message>".
 */
#include "UpdateHistory.h"
#include "FileDigest.h"
#include "TempDirectory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

HistoryRecord _record(const std::string& attempt, const char* event,
                      HistoryRecord facts = HistoryRecord::object()) {
    // Every record starts with its attempt id and event, and any extra facts are merged in after
    // them.
    HistoryRecord record = {{"attempt", attempt}, {"event", event}};
    record.update(facts);
    return record;
}

std::vector<HistoryRecord> _read(const UpdateHistory& history, std::vector<size_t>& skipped) {
    std::vector<HistoryRecord> records;
    std::string cause;
    // The expectation sits inside the helper so a failed read shows its cause. The records are
    // returned either way.
    EXPECT_TRUE(history.Read(records, skipped, cause)) << cause;
    return records;
}

} // namespace

// Records go in one whole line each; a line a crash cut short, or one whose members are of other kinds, is
// passed over by the reader, and the next record still gets a line of its own.
TEST(UpdateHistory, AppendsWholeLinesAndPassesOverOneCutShort) {
    TempDirectory directory;
    const UpdateHistory history(directory / UpdateHistory::FILE_NAME);
    std::vector<size_t> skipped;
    // A history file that does not exist yet reads as an empty history, not as a failure.
    EXPECT_TRUE(_read(history, skipped).empty()) << "a history not yet written";

    std::string cause;
    // The note holds a newline and a byte that is not valid UTF-8, to show how both are written
    // into a single line.
    const HistoryRecord first = _record("1", "started", {{"note", "line one\nline two \xff"}});
    ASSERT_TRUE(history.Append(first, cause)) << cause;
    // Written by hand: a record whose attempt is a number instead of text, then a line cut off
    // without its newline, as a crash would leave it.
    std::ofstream(history.Path(), std::ios::app) << "{\"attempt\":1,\"result\":5}\n"
                                                 << R"({"attempt":"1","event":"fin)";
    const HistoryRecord second = _record("2", "started");
    ASSERT_TRUE(history.Append(second, cause)) << cause;

    const std::string text = ReadWholeFile(history.Path());
    // The newline is escaped and the invalid byte is replaced by the bytes shown. The cut-off line
    // gained a newline before the second record, so that record still has a line of its own.
    EXPECT_EQ(text,
              "{\"attempt\":\"1\",\"event\":\"started\",\"note\":\"line one\\nline two \xEF\xBF\xBD\"}\n"
              "{\"attempt\":1,\"result\":5}\n"
              "{\"attempt\":\"1\",\"event\":\"fin\n"
              "{\"attempt\":\"2\",\"event\":\"started\"}\n");
    const std::vector<HistoryRecord> records = _read(history, skipped);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["note"], "line one\nline two \xEF\xBF\xBD");
    EXPECT_EQ(records[1], second);
    EXPECT_EQ(skipped, (std::vector<size_t>{2, 3})) << "a record of the wrong kinds, and a torn one";
}

TEST(UpdateHistory, SaysWhyItCannotBeWrittenOrRead) {
    TempDirectory directory;
    std::string cause;
    const UpdateHistory nowhere(directory / "missing/history.jsonl");
    EXPECT_FALSE(nowhere.Append(_record("1", "started"), cause));
    // Opening for an append fails when the directory is missing; the cause names the operation,
    // the path and the system's message.
    EXPECT_EQ(cause, "open " + nowhere.Path() + ": No such file or directory");

    const UpdateHistory unreadable(directory.Path());
    std::vector<HistoryRecord> records;
    std::vector<size_t> skipped;
    cause.clear();
    EXPECT_FALSE(unreadable.Read(records, skipped, cause));
    // A directory opens but cannot be read as a history, so the failure is reported as a read.
    EXPECT_EQ(cause, "read " + directory.Path() + ": Is a directory");
}

// Records pair into attempts by their id, also when two runs wrote at once; an attempt without its end
// was cut, unless its process still runs it.
TEST(UpdateHistory, PairsTheRecordsOfEachAttempt) {
    // The records of "a" and "b" are interleaved, as two runs writing at once would leave them.
    // "c" and "d" have no end, and the last record has no attempt id at all.
    const std::vector<HistoryRecord> records = {
        _record("a", "started", {{"kind", "update"}, {"pid", 10}}),
        _record("b", "started", {{"kind", "update"}, {"pid", 11}}),
        _record("a", "progress", {{"buildAfter", 120}, {"transport", "USB"}}),
        _record("b", "finished", {{"kind", "update"}, {"pid", 11}, {"result", "failed"}}),
        _record("a", "finished", {{"buildAfter", 120}, {"result", "ok"}}),
        _record("c", "started", {{"pid", 12}}),
        _record("d", "started", {{"pid", 13}}),
        HistoryRecord{{"note", "no attempt"}},
    };
    const std::vector<HistoryRecord> attempts =
        HistoryAttempts(records, [](const HistoryRecord& attempt) { return attempt.value("pid", 0) == 13; });
    ASSERT_EQ(attempts.size(), 5u);
    // Folding keeps every fact of the attempt in the order it appeared and drops the per-record
    // "event"; the result comes from the finishing record.
    EXPECT_EQ(attempts[0], HistoryRecord({{"attempt", "a"},
                                          {"kind", "update"},
                                          {"pid", 10},
                                          {"buildAfter", 120},
                                          {"transport", "USB"},
                                          {"result", "ok"}}));
    EXPECT_EQ(attempts[1]["result"], "failed");
    // "c" has no end and the callback says it is not running, so it is marked interrupted; "d"
    // matches the callback and is marked running.
    EXPECT_EQ(attempts[2]["result"], "interrupted");
    EXPECT_EQ(attempts[3]["result"], "running");
    EXPECT_EQ(attempts[4]["note"], "no attempt");
    // A record without an attempt id forms an attempt on its own and, lacking an end, counts as
    // interrupted.
    EXPECT_EQ(attempts[4]["result"], "interrupted");
}

TEST(FileDigest, IsTheSha256OfTheFile) {
    TempDirectory directory;
    std::string cause;
    // The digest is given as lowercase hexadecimal text.
    EXPECT_EQ(FileSha256(directory.Write("abc", "abc"), cause),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(FileSha256(directory.Write("empty", ""), cause),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Longer than one read.
    EXPECT_EQ(FileSha256(directory.Write("long", std::string(100000, 'a')), cause),
              "6d1cf22d7cc09b085dfc25ee1a1f3ae0265804c607bc2074ad253bcc82fd81ee");
    // A file that cannot be opened gives an empty digest, and the cause says why.
    EXPECT_EQ(FileSha256(directory / "missing", cause), "");
    EXPECT_EQ(cause, "open " + (directory / "missing") + ": No such file or directory");
}
