#include "AcquisitionFixture.h"
#include "BirdWriter.h"
#include "HTTPRequest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const std::string NOT_WHOLE =
    "The download of build 4600 is not a whole BIRD file: its blocks do not fit the "
    "file as it describes them (cut off or corrupted)\n";
const std::string NO_FILE = "Failed to retrieve a valid BIRD file\n";
const std::string TOO_SLOW_1S =
    "timed out: Operation too slow. Less than 1024 bytes/sec transferred the last 1 "
    "seconds";
constexpr auto AWAIT_BOUND = std::chrono::seconds(30);

// The environment entry that gives the updater these limits in place of its own.
std::string _limits(long lowSpeedBytes, long lowSpeedSeconds, long totalMs, uint64_t largest) {
    HTTPRequest::Limits limits{HTTPRequest::DEFAULT_LIMITS.connectTimeoutMs, lowSpeedBytes, lowSpeedSeconds,
                               totalMs, largest};
    return std::string(HTTPRequest::LIMITS_ENV) + "=" + HTTPRequest::LimitsText(limits);
}

// The default limits with a low-speed window of one second, so that a stall is seen at once.
std::string _quick_stall() {
    const HTTPRequest::Limits& d = HTTPRequest::DEFAULT_LIMITS;
    return _limits(d.lowSpeedBytesPerSecond, 1, d.totalTimeoutMs, d.largestAnswer);
}

std::string _escaped(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// A BIRD file for build 4600 whose container, though compressed whole, ends in the middle of a block.
std::string _cut_container_answer() {
    std::vector<uint8_t> container =
        BirdWriter()
            .AddInfo(4600, "1.10.0", ServedCatalogue::DEVICE, "Hub4")
            .AddCode(BirdWriter::TYPE_FIRMWARE, 0x1000, BirdWriter::PatternImage(256, 4600))
            .Container();
    container.resize(container.size() - 40);
    std::vector<uint8_t> bytes = BirdWriter::Wrap(container);
    return "ok\n" + Base64Of(std::string(bytes.begin(), bytes.end())) + "\n";
}

// A store that already holds build 4567, recorded as the latest download, which no failed download may
// change.
class DownloadFaults : public Acquisition {
protected:
    void SetUp() override {
        ASSERT_EQ(Run({"-G", "-d", DEVICE, "-b", "4567"}).status, 0);
        settings = ReadWholeFile(StoredFile(".settings"));
        stored = ReadWholeFile(StoredFile("4567.bird"));
        ASSERT_EQ(SettingsEntries(StoredFile(".settings"))["LATEST_DOWNLOAD"], "4567.bird");
    }

    // Every entry of the device's directory, hidden ones included.
    std::set<std::string> Entries() {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(DeviceDirectory()))
            names.insert(entry.path().filename());
        return names;
    }

    void ExpectStoreAsItWas() {
        EXPECT_EQ(Entries(), (std::set<std::string>{".settings", "4567.bird"}));
        EXPECT_EQ(ReadWholeFile(StoredFile(".settings")), settings);
        EXPECT_EQ(ReadWholeFile(StoredFile("4567.bird")), stored);
    }

    std::string settings;
    std::string stored;
};

struct ServerFault {
    const char* name;
    const char* op;
    Fault fault;
    std::string answer;      // with Fault::NONE: the answer given in place of the real one
    std::string environment; // limits for the updater, when not its own
    std::string err;         // a pattern
};

// Each ends the download in a bounded time with status 1 and a message saying why; the store keeps its
// files and settings byte for byte, and no temporary file is left.
TEST_F(DownloadFaults, BadAnswersAreRefusedAndTheStoreKeptAsItWas) {
    const HTTPRequest::Limits& d = HTTPRequest::DEFAULT_LIMITS;
    const std::string failed = "Download failed (";
    const ServerFault cases[] = {
        {"payload cut at a base64 group without a length", "bird", Fault::TRUNCATED, "", "",
         _escaped(NOT_WHOLE)},
        {"container cut inside its stream", "bird", Fault::NONE, _cut_container_answer(), "",
         _escaped(NOT_WHOLE)},
        {"answer trickling", "bird", Fault::TRICKLE, "", _quick_stall(),
         _escaped(failed + TOO_SLOW_1S + ")\n" + NO_FILE)},
        {"answer never coming", "bird", Fault::HANG, "", _quick_stall(),
         _escaped(failed + TOO_SLOW_1S + ")\n" + NO_FILE)},
        {"answer slower than the deadline", "bird", Fault::TRICKLE, "", _limits(1, 30, 1500, d.largestAnswer),
         _escaped(failed + "timed out: Operation timed out after ") +
             "[0-9]+ milliseconds with [0-9]+ bytes received\\)\n" + _escaped(NO_FILE)},
        {"announced answer too large", "bird", Fault::NONE, "ok\n" + std::string(100000, 'A') + "\n",
         _limits(d.lowSpeedBytesPerSecond, d.lowSpeedTimeSeconds, d.totalTimeoutMs, 65536),
         _escaped(failed + "answer larger than 65536 bytes)\n" + NO_FILE)},
        {"unannounced answer without end", "bird", Fault::FLOOD, "",
         _limits(d.lowSpeedBytesPerSecond, d.lowSpeedTimeSeconds, d.totalTimeoutMs, 1 << 20),
         _escaped(failed + "answer larger than 1048576 bytes)\n" + NO_FILE)},
        {"server never greeting", "hi", Fault::HANG, "", _quick_stall(),
         _escaped("Server request failed for " + catalogue.Url() + " (" + TOO_SLOW_1S + ")\n")},
    };
    for (const ServerFault& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fault == Fault::NONE)
            catalogue.Server().SetAnswer(c.op, 200, c.answer);
        else
            catalogue.Server().SetFault(c.op, c.fault);
        std::vector<std::string> environment;
        if (!c.environment.empty())
            environment.push_back(c.environment);
        ProcessResult run = Run({"-G", "-d", DEVICE}, "", environment);
        catalogue.Server().SetFault(c.op, Fault::NONE);
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(std::regex_match(run.err, std::regex(c.err))) << run.err;
        ExpectStoreAsItWas();
    }
}

// With the real limit, an answer without end is cut off where the limit lies: the process holds little
// more than the limit, never the growing answer nor a doubled buffer.
TEST_F(DownloadFaults, EndlessAnswerStopsAtTheRealLimitWithMemoryBounded) {
    catalogue.Server().SetFault("bird", Fault::FLOOD);
    ProcessResult run = Run({"-G", "-d", DEVICE});
    const uint64_t largest = HTTPRequest::DEFAULT_LIMITS.largestAnswer;
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "Download failed (answer larger than " + std::to_string(largest) + " bytes)\n" + NO_FILE);
    if (MEMORY_MEASURABLE) {
        EXPECT_LT(static_cast<uint64_t>(run.peakMemoryKiB) * 1024, largest / 2 * 3);
    }
    ExpectStoreAsItWas();
}

// Interrupted in the middle of a download, the process ends by the signal as usual and leaves the store
// as it was.
TEST_F(DownloadFaults, InterruptedDownloadEndsByTheSignalAndLeavesTheStore) {
    catalogue.Server().SetFault("bird", Fault::HANG);
    size_t round = 0;
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        ++round;
        std::thread interrupter;
        ProcessResult run = Run({"-G", "-d", DEVICE}, "", {}, [&](pid_t pid) {
            interrupter = std::thread([this, pid, signal, round] {
                if (catalogue.Server().AwaitRequests(BirdRequest(DEVICE, 4600), round, AWAIT_BOUND))
                    kill(pid, signal);
            });
        });
        interrupter.join();
        EXPECT_EQ(run.signal, signal);
        EXPECT_TRUE(run.err.ends_with("\nInterrupted while downloading firmware for " + std::string(DEVICE) +
                                      ": the store is as it was\n"))
            << run.err;
        ExpectStoreAsItWas();
    }
}

// Temporary files whose writer is gone are removed when the store is opened, in any device directory;
// those of a running process, and hidden files of other names, stay.
TEST_F(DownloadFaults, StaleTemporaryFilesGoWhenTheStoreOpens) {
    pid_t gone = 0;
    RunProcess("/bin/true", {}, PROCESS_TIMEOUT_MS, {}, [&](pid_t pid) { gone = pid; });
    ASSERT_NE(kill(gone, 0), 0) << "the id of the finished process is in use again";
    const std::string stale = std::to_string(gone);
    const std::string running = std::to_string(getpid());
    WriteWholeFile(StoredFile(".4600.bird.tmp" + stale), std::string(4096, 'x'));
    WriteWholeFile(StoredFile("..settings.tmp" + stale), "CREATED_TIME=half");
    WriteWholeFile(StoredFile(".4590.bird.tmp" + running), "being written");
    WriteWholeFile(StoredFile(".notes.tmp"), "no process");
    std::filesystem::create_directories(DeviceDirectory(UNKNOWN_DEVICE));
    WriteWholeFile(DeviceDirectory(UNKNOWN_DEVICE) + "/.11.bird.tmp" + stale, "old");

    RefusingPort down;
    ProcessResult run = Run({"-L", "-d", DEVICE}, down.Url());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(Entries(),
              (std::set<std::string>{".settings", "4567.bird", ".4590.bird.tmp" + running, ".notes.tmp"}));
    EXPECT_FALSE(std::filesystem::exists(DeviceDirectory(UNKNOWN_DEVICE) + "/.11.bird.tmp" + stale));
}

// A FIFO (which nobody writes) or a directory where the store expects a file is passed over, never
// waited on: listed without a version, and a settings file in its place is made anew.
TEST_F(DownloadFaults, ReadingTheStoreNeverWaitsOnWhatIsNoRegularFile) {
    ASSERT_EQ(mkfifo(StoredFile("11.bird").c_str(), 0600), 0);
    std::filesystem::create_directory(StoredFile("12.bird"));
    const std::string other = DeviceDirectory(UNKNOWN_DEVICE);
    std::filesystem::create_directories(other);
    ASSERT_EQ(mkfifo((other + "/.settings").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((other + "/4567.bird").c_str(), 0600), 0);

    RefusingPort down;
    ProcessResult run = Run({"-L", "-d", DEVICE}, down.Url());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, VERSION_LINE + BuildTable(DEVICE, {{"4567", "1.2.3"}, {"11", ""}, {"12", ""}}));

    run = Run({"-L", "-d", UNKNOWN_DEVICE}, down.Url());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, VERSION_LINE + BuildTable(UNKNOWN_DEVICE, {{"4567", ""}}));
    EXPECT_TRUE(std::filesystem::is_regular_file(other + "/.settings"));
    EXPECT_TRUE(SettingsEntries(other + "/.settings").count("CREATED_TIME"));
}

// The store on a file system that is full, or mounted read-only: the download fails with the cause and
// the store keeps its files and settings. The file system is a small tmpfs in a private mount namespace,
// filled up or remounted read-only after the store was copied onto it; what the store holds afterwards
// is copied back out to be looked at.
TEST_F(DownloadFaults, AFullOrReadOnlyStoreKeepsWhatItHad) {
    struct Case {
        const char* name;
        const char* spoil; // shell commands run on the mounted store before the updater
        const char* cause;
    } cases[] = {
        {"full", "dd if=/dev/zero of=\"$MNT/filler\" bs=4096 2>/dev/null; true", "No space left on device"},
        {"read-only", "mount -o remount,ro \"$MNT\"", "Read-only file system"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDirectory mounted;
        const std::string after = mounted / "after";
        const std::string script = std::string("mount -t tmpfs -o size=64k tmpfs \"$MNT\" || exit 77\n"
                                               "cp -a \"$STORE/.\" \"$MNT/\" && ") +
                                   c.spoil + "\n\"$UPDATER\" -G -d " + DEVICE + " -u " + catalogue.Url() +
                                   " -i \"$MNT\"; status=$?\nrm -f \"$MNT/filler\"\n"
                                   "mkdir -p \"$AFTER\" && cp -a \"$MNT/.\" \"$AFTER/\" && exit $status\n";
        std::filesystem::create_directory(mounted / "mnt");
        ProcessResult run = RunProcess(
            "/usr/bin/unshare", {"-m", "--propagation", "private", "sh", "-c", script}, PROCESS_TIMEOUT_MS,
            {"MNT=" + mounted / "mnt", "STORE=" + store.Path(), "AFTER=" + after,
             std::string("UPDATER=") + UPDATER_PATH});
        if (run.status == 77)
            GTEST_SKIP() << "no tmpfs can be mounted here: " << run.err;
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_NE(run.err.find(c.cause), std::string::npos) << run.err;
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(after + "/updater/" + DEVICE))
            names.insert(entry.path().filename());
        EXPECT_EQ(names, (std::set<std::string>{".settings", "4567.bird"}));
        EXPECT_EQ(ReadWholeFile(after + "/updater/" + DEVICE + "/.settings"), settings);
        EXPECT_EQ(ReadWholeFile(after + "/updater/" + DEVICE + "/4567.bird"), stored);
    }
}

} // namespace
