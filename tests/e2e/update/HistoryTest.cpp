// The update history through the real updater: each -U leaves a started, a progress and a finished
// record in the device's history.jsonl, and -I -d shows them paired into attempts, with the failure the
// run showed, the note of -l, and an attempt whose run was killed as interrupted.

#include "TextLines.h"
#include "UpdateRig.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace qvtest;

namespace {

using Json = nlohmann::json;

std::vector<Json> _records(const std::string& path) {
    std::vector<Json> records;
    for (const std::string& line : TextLines(ReadWholeFile(path)))
        records.push_back(Json::parse(line));
    return records;
}

// What sha256sum says of the file.
std::string _sha256sum(const std::string& path) {
    ProcessResult run = RunProcess("/usr/bin/sha256sum", {path});
    return run.out.substr(0, run.out.find(' '));
}

class UpdateHistoryRig : public HeldUpdate {
protected:
    std::string HistoryPath() const { return DeviceDirectory() + "/history.jsonl"; }

    // -I -d DEVICE --json: the document's member info; the run's standard error in err.
    Json Info(std::string* err = nullptr) {
        ProcessResult run = Run({"--json", "-I", "-d", Hex(DEVICE_SERIAL)});
        EXPECT_EQ(run.status, 0) << run.err;
        if (err != nullptr)
            *err = run.err;
        return Json::parse(run.out)["info"];
    }
};

} // namespace

TEST_F(UpdateHistoryRig, KeepsEachUpdateWithItsResultNoteAndFailure) {
    ProcessResult unknown = Run({"--json", "-I", "-d", Hex(DEVICE_SERIAL)});
    EXPECT_EQ(unknown.status, 1);
    const Json none = Json::parse(unknown.out)["info"];
    EXPECT_FALSE(none["ok"]);
    EXPECT_EQ(none["error"]["message"],
              "The store " + store + "/updater holds no device " + Hex(DEVICE_SERIAL) +
                  ": it was never discovered (-D), downloaded for (-G) or updated (-U) "
                  "with this store");

    MakeBird(120).Write(StoreFile(120));
    ProcessResult installed = Update({"-b", "120", "-l", "after the \"bench\" move"});
    ASSERT_EQ(installed.status, 0) << installed.err;
    const std::vector<Json> records = _records(HistoryPath());
    ASSERT_EQ(records.size(), 3u) << ReadWholeFile(HistoryPath());
    EXPECT_EQ(records[0]["event"], "started");
    EXPECT_EQ(records[1]["event"], "progress"); // the device reached, and what goes on it
    EXPECT_EQ(records[2]["event"], "finished");
    for (const Json& record : records)
        EXPECT_EQ(record["attempt"], records[0]["attempt"]);

    // A crash in the middle of writing a record leaves a line cut short; the next run's record still
    // starts a line of its own, and readers pass over the cut one.
    std::ofstream(HistoryPath(), std::ios::app) << R"({"attempt":"4242-1-1","event":"fini)";
    MakeBird(121, "IOModule").Write(StoreFile(121));
    ProcessResult refused = Update({"--json", "-b", "121"});
    EXPECT_EQ(refused.status, 1);
    const Json refusal = Json::parse(refused.out)["update"]["error"];

    std::string warnings;
    const Json info = Info(&warnings);
    EXPECT_NE(warnings.find("Warning: skipped line 4 of " + HistoryPath() +
                            ": it is no whole record (cut short by a crash?)"),
              std::string::npos)
        << warnings;
    EXPECT_EQ(info["serial"], Hex(DEVICE_SERIAL));
    EXPECT_EQ(info["settings"]["LATEST_TRANSFER"], "120.bird");
    ASSERT_EQ(info["history"].size(), 2u) << info.dump(2);
    const Json& ok = info["history"][0];
    EXPECT_EQ(ok["result"], "ok");
    EXPECT_EQ(ok["kind"], "update");
    EXPECT_EQ(ok["serial"], Hex(DEVICE_SERIAL));
    EXPECT_EQ(ok["transport"], "TCPIP");
    EXPECT_EQ(ok["buildBefore"], 100);
    EXPECT_EQ(ok["buildAfter"], 120);
    EXPECT_EQ(ok["file"], StoreFile(120));
    EXPECT_EQ(ok["sha256"], _sha256sum(StoreFile(120)));
    EXPECT_EQ(ok["note"], "after the \"bench\" move");
    EXPECT_EQ(ok["tool"], "2.11.4");
    EXPECT_TRUE(ok["seconds"].is_number());
    EXPECT_FALSE(ok.contains("error"));
    const Json& failed = info["history"][1];
    EXPECT_EQ(failed["result"], "failed");
    EXPECT_EQ(failed["buildBefore"], 120) << "what the device runs since the first update";
    EXPECT_EQ(failed["buildAfter"], 121);
    EXPECT_FALSE(failed.contains("note"));
    // The failure the run's own document named.
    EXPECT_EQ(failed["error"], refusal);
    EXPECT_EQ(failed["error"]["step"], "validate");

    ProcessResult table = Run({"-I", "-d", Hex(DEVICE_SERIAL)});
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find("    LATEST_TRANSFER        120.bird\n"), std::string::npos) << table.out;
    EXPECT_NE(
        table.out.find("Update history, oldest first:\n    Started (UTC)             Kind     Result       "
                       "Build from    Build to  Transport   Seconds  Note\n"),
        std::string::npos)
        << table.out;
    EXPECT_NE(table.out.find("  update   ok                  100         120  TCPIP    "), std::string::npos)
        << table.out;
    EXPECT_NE(table.out.find("  update   failed              120         121  TCPIP    "), std::string::npos)
        << table.out;
    EXPECT_NE(table.out.find("\n        " + refusal["message"].get<std::string>() + " (" +
                             refusal["cause"].get<std::string>() + ") [aErrParam]\n"),
              std::string::npos)
        << table.out;
}

// The update shows as running while its run holds the device in its firmware, and as interrupted once
// that run was killed, with what it was installing.
TEST_F(UpdateHistoryRig, AnUpdateWhoseRunWasKilledShowsAsInterrupted) {
    HoldUpdatesInTheirFirmware();
    Json whileHeld;
    std::thread watcher;
    ProcessResult killed = Run({"-U", "-d", Hex(DEVICE_SERIAL), "-b", "120"}, [&](pid_t pid) {
        watcher = std::thread([&, pid] {
            if (network.device.WaitFor(FirmwareBegun, std::chrono::seconds(60)))
                whileHeld = Info();
            kill(pid, SIGKILL);
        });
    });
    watcher.join();
    EXPECT_EQ(killed.signal, SIGKILL);
    ASSERT_EQ(whileHeld["history"].size(), 1u) << whileHeld.dump(2);
    EXPECT_EQ(whileHeld["history"][0]["result"], "running");

    const Json after = Info()["history"];
    ASSERT_EQ(after.size(), 1u) << after.dump(2);
    EXPECT_EQ(after[0]["result"], "interrupted");
    EXPECT_EQ(after[0]["buildAfter"], 120);
    EXPECT_EQ(after[0]["transport"], "TCPIP");
    EXPECT_FALSE(after[0].contains("seconds"));
}
