#ifndef UPDATER_UPDATEHISTORY_H
#define UPDATER_UPDATEHISTORY_H

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// Members keep the order they were set in, so that a record reads in the order it was told.
using HistoryRecord = nlohmann::ordered_json;

// A device's update history: one JSON object a line in "history.jsonl" in its store directory, only ever
// appended to. Every attempt to update or recover the device writes a "started" record before it does
// anything, "progress" records as it learns what it installs and how it reached the device, and a
// "finished" record, complete by itself, when it ends; each carries the attempt's id ("attempt").
class UpdateHistory {
public:
    static constexpr const char* FILE_NAME = "history.jsonl";
    static constexpr const char* EVENT_STARTED = "started";
    static constexpr const char* EVENT_PROGRESS = "progress";
    static constexpr const char* EVENT_FINISHED = "finished";

    explicit UpdateHistory(std::string path) : path(std::move(path)) {}
    const std::string& Path() const { return path; }

    // Appends the record as one line, whole: the file is opened for appending (and made when missing),
    // the line goes out in one write and is synced to the disk before this returns, so that a crash never
    // tears a record written before it. A line a crash did tear is ended first, so that it spoils no other.
    // False with why in cause.
    bool Append(const HistoryRecord& record, std::string& cause) const;

    // The records in file order; a line that is not one whole JSON object (cut short by a crash in
    // mid-write), or whose members are not of their kinds, is left out and its number, counted from 1,
    // added to skipped. A missing file holds no
    // records. False with why in cause when the file is there but cannot be read.
    bool Read(std::vector<HistoryRecord>& records, std::vector<size_t>& skipped, std::string& cause) const;

private:
    std::string path;
};

// The attempts the records tell of, in the order they started: the records of each attempt merged into
// one, later facts over earlier ones, without "event". An attempt whose "finished" record is missing has
// the result "running" when stillRunning says the process that started it is running it still, and
// "interrupted" otherwise.
std::vector<HistoryRecord> HistoryAttempts(const std::vector<HistoryRecord>& records,
                                           const std::function<bool(const HistoryRecord&)>& stillRunning);

#endif
