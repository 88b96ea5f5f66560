/*
 * Tests an HTTP update server that serves build files kept in one directory per device, named by
 * the serial in hex. Cases write .bird files through BirdWriter, plus optional current,
 * fingerprint and token files, into the fixture's tree, then call StartServer and query through
 * UpdateServerRequest at the fixture's url. Files written after start are seen, because the server
 * reads them when it is asked. The last case runs the qv-update-server executable in a child
 * process, talks to it over the port it reports and stops it with SIGTERM.
 */
#include "BirdWriter.h"
#include "ServerTestSupport.h"
#include "UpdateServerRequest.h"
#include "base64.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Request = UpdateServerRequest;

// The numeric serial and its eight-digit upper-case hex text must match, because the text names
// the device's directory.
constexpr uint32_t SERIAL = 0x1A2B3C4D;
const char* const SERIAL_TEXT = "1A2B3C4D";

class UpdateServerTest : public ServerTest {
protected:
    // Writes <build>.bird holding an info record (build, version, serial, model name) and a
    // 300-byte firmware pattern seeded by the build number, so that each build's content differs.
    // Returns the path.
    std::string AddBuild(uint32_t build, const std::string& version) {
        std::string path = DeviceDirectory(SERIAL_TEXT) + "/" + std::to_string(build) + ".bird";
        BirdWriter()
            .AddInfo(build, version, SERIAL, "Hub4")
            .AddCode(BirdWriter::TYPE_FIRMWARE, 0, BirdWriter::PatternImage(300, build))
            .Write(path);
        return path;
    }
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the next request.
    void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

    // Starts from "none" so that a success that sets no build still shows up. Any refusal is
    // reported as "refused", and every answer must name the firmware "quorvanta".
    std::string CurrentBuild(uint32_t serial = SERIAL) {
        std::string build = "none", firmware;
        if (!Request::QueryBuild(serial, build, firmware, url))
            return "refused";
        EXPECT_EQ(firmware, "quorvanta");
        return build;
    }
};

TEST_F(UpdateServerTest, ListsTheBuildFilesOfADeviceWithTheirVersions) {
    AddBuild(100, "1.2.3");
    AddBuild(101, "1.10.0");
    // A build-numbered file that is not a valid BIRD still lists, with an empty version.
    WriteFile(DeviceDirectory(SERIAL_TEXT) + "/102.bird", "not a BIRD file");
    WriteFile(DeviceDirectory(SERIAL_TEXT) + "/notes.txt", "ignored");
    // Files whose names are not a bare build number with .bird, like notes.txt and x1.bird, are
    // left out.
    WriteFile(DeviceDirectory(SERIAL_TEXT) + "/x1.bird", "ignored: not a build number");
    AddBuild(7, "9.9.9");
    // Moving build 7 into another device's directory shows that listings are per device.
    std::filesystem::rename(DeviceDirectory(SERIAL_TEXT) + "/7.bird",
                            DeviceDirectory("0000ABCD") + "/7.bird");
    StartServer();

    Request::BuildList builds;
    ASSERT_TRUE(Request::GetBuildList(SERIAL, builds, url));
    EXPECT_EQ(builds, (Request::BuildList{{"100", "1.2.3"}, {"101", "1.10.0"}, {"102", ""}}));
    // Rewritten after the server started, this must show up in the next listing, because the
    // server does not cache builds from start-up.
    AddBuild(101, "1.10.1");
    ASSERT_TRUE(Request::GetBuildList(SERIAL, builds, url));
    EXPECT_EQ(builds, (Request::BuildList{{"100", "1.2.3"}, {"101", "1.10.1"}, {"102", ""}}))
        << "a file written again is read again";
    // An unknown serial still succeeds, with an empty list.
    ASSERT_TRUE(Request::GetBuildList(0xFFFF, builds, url));
    EXPECT_TRUE(builds.empty()) << "an unknown device has no builds";
}

TEST_F(UpdateServerTest, CurrentBuildIsTheHighestVersionUnlessNamed) {
    StartServer();
    EXPECT_EQ(CurrentBuild(), "refused") << "a device without builds has no current build";
    AddBuild(100, "2.0.0");
    AddBuild(101, "1.10.0");
    AddBuild(99, "2.0.0");
    // Builds 100 and 99 share the highest version, and the tie goes to the higher number.
    EXPECT_EQ(CurrentBuild(), "100") << "highest version, highest number among equals";
    // A current file naming a build overrides the version choice.
    WriteFile(DeviceDirectory(SERIAL_TEXT) + "/current", "101\n");
    EXPECT_EQ(CurrentBuild(), "101");
    // A current file that names no build is refused rather than falling back to the highest
    // version.
    WriteFile(DeviceDirectory(SERIAL_TEXT) + "/current", "next\n");
    EXPECT_EQ(CurrentBuild(), "refused");
}

TEST_F(UpdateServerTest, ServesTheBuildFileBase64Encoded) {
    std::string path = AddBuild(100, "1.2.3");
    StartServer();
    std::string payload;
    ASSERT_TRUE(Request::GetBuild(SERIAL, "quorvanta", "100", payload, url, false));
    size_t length = 0;
    // base64_decode returns an allocated buffer, freed with free below. The decoded bytes must
    // equal the file byte for byte.
    unsigned char* bytes = base64_decode(payload.data(), payload.size(), &length);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), length), ReadText(path));
    free(bytes);
    EXPECT_FALSE(Request::GetBuild(SERIAL, "quorvanta", "99", payload, url, false)) << "no such build";
}

TEST_F(UpdateServerTest, AnswersRecoveryAndTokenQuestionsFromTheirFiles) {
    AddBuild(120, "1.0.0");
    options.fingerprintFile = Path("fingerprints");
    options.tokenFile = Path("tokens");
    // Each line holds four eight-hex-digit words, a serial and an optional build; comment and
    // blank lines are skipped. The first entry pins build 77, and the second falls back to the
    // device's current build, 120.
    WriteFile(options.fingerprintFile, "# words                             serial   build\n"
                                       "00000001 00000002 00000003 00000004 1A2B3C4D 77\n"
                                       "\n"
                                       "aaaaaaaa bbbbbbbb cccccccc dddddddd 1A2B3C4D\n");
    WriteFile(options.tokenFile, "# serial token\n1A2B3C4D aa.bb.cc\n");
    StartServer();

    uint32_t serial = 0, build = 0;
    ASSERT_TRUE(Request::GetRecoveryInfo({1, 2, 3, 4}, serial, build, url));
    EXPECT_EQ(serial, SERIAL);
    EXPECT_EQ(build, 77u);
    ASSERT_TRUE(
        Request::GetRecoveryInfo({0xAAAAAAAA, 0xBBBBBBBB, 0xCCCCCCCC, 0xDDDDDDDD}, serial, build, url));
    EXPECT_EQ(build, 120u) << "without a build the device's current one";
    // One differing word is enough for the lookup to fail.
    EXPECT_FALSE(Request::GetRecoveryInfo({1, 2, 3, 5}, serial, build, url));

    std::string token;
    ASSERT_TRUE(Request::GetDeviceJWT(SERIAL, token, url));
    EXPECT_EQ(token, "aa.bb.cc");
    EXPECT_FALSE(Request::GetDeviceJWT(0x1234, token, url));
}

TEST_F(UpdateServerTest, RefusesBadQueriesAndReportsBrokenFiles) {
    options.tokenFile = Path("tokens");
    // The token line has a serial but no token. The server treats this as a broken file and
    // answers 500 rather than 400.
    WriteFile(options.tokenFile, "1A2B3C4D\n");
    StartServer();
    struct Case {
        std::map<std::string, std::string> query;
        int64_t status;
    };
    // Serials and build names with path separators, a missing serial, a malformed fingerprint and
    // an unknown op are all refused with 400.
    const std::vector<Case> cases = {
        {{{"op", "builds"}, {"sn", "../.."}}, 400},
        {{{"op", "builds"}}, 400},
        {{{"op", "bird"}, {"sn", SERIAL_TEXT}, {"bld", "../x"}}, 400},
        {{{"op", "fix"}, {"fp", "1%202%203"}}, 400},
        {{{"op", "nothing"}}, 400},
        {{{"op", "ent_jwt"}, {"sn", SERIAL_TEXT}}, 500},
    };
    for (const Case& c : cases) {
        HTTPResponse response = HTTPRequest::GET(url, c.query);
        EXPECT_EQ(response.get_status(), c.status) << response.get_request();
        // rfind with position 0 only matches at the start, so every error body must begin with
        // "error: ".
        EXPECT_EQ(response.get_response().rfind("error: ", 0), 0u) << response.get_response();
    }
}

TEST_F(UpdateServerTest, MalformedAnswersKeepOkButCarryNothingUsable) {
    StartServer();
    // With the fault set for every operation, each request still succeeds at the HTTP level, but
    // what it carries is unusable.
    server->SetFault("*", UpdateServer::Fault::MALFORMED);
    std::string payload, token;
    ASSERT_TRUE(Request::GetBuild(SERIAL, "fw", "1", payload, url, false));
    size_t length = 0;
    EXPECT_EQ(base64_decode(payload.data(), payload.size(), &length), nullptr);
    EXPECT_FALSE(Request::GetDeviceJWT(SERIAL, token, url));
    // Seeded with 1 so that the zeros written by the malformed answer are visible.
    uint32_t serial = 1, build = 1;
    ASSERT_TRUE(Request::GetRecoveryInfo({1, 2, 3, 4}, serial, build, url));
    EXPECT_EQ(serial, 0u);
    EXPECT_EQ(build, 0u);
}

// The executable as the updater's end-to-end tests use it: started with a port file, logging every
// query to a file, told to fail one operation, stopped with SIGTERM.
TEST_F(UpdateServerTest, ExecutableServesUntilTerminated) {
    AddBuild(100, "1.2.3");
    std::string portFile = Path("port"), logFile = Path("requests.log");
    std::string executable = std::string(QV_BINARY_DIR) + "/bin/qv-update-server";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl(executable.c_str(), executable.c_str(), "--root", options.root.c_str(), "--port-file",
              portFile.c_str(), "--log", logFile.c_str(), "--fail", "ent_jwt=404",
              static_cast<char*>(nullptr));
        // Reached only if execl fails; 127 marks that the program could not be started.
        _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls up to ten seconds for the port file the server writes once it is listening.
    while (!std::filesystem::exists(portFile) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string port = ReadText(portFile);
    // Only the first line of the port file is used to build the URL.
    url = "http://127.0.0.1:" + port.substr(0, port.find('\n')) + "/cgi/u";

    Request::BuildList builds;
    std::string token;
    EXPECT_TRUE(Request::ping(url));
    EXPECT_TRUE(Request::GetBuildList(SERIAL, builds, url));
    EXPECT_EQ(builds, (Request::BuildList{{"100", "1.2.3"}}));
    // Refused because of --fail ent_jwt=404, even though the serial has builds.
    EXPECT_FALSE(Request::GetDeviceJWT(SERIAL, token, url));

    kill(child, SIGTERM);
    int status = -1;
    // Up to 500 polls of 10 ms, about five seconds. status stays -1 if the child is never reaped,
    // so WIFEXITED fails and the child is killed.
    for (int i = 0; i < 500 && waitpid(child, &status, WNOHANG) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!WIFEXITED(status)) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "server did not stop on SIGTERM";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The log holds one line per query, in the order sent, the ping included.
    EXPECT_EQ(ReadText(logFile), "GET /cgi/u?op=hi&rv=2&\n"
                                 "GET /cgi/u?op=builds&sn=1A2B3C4D&\n"
                                 "GET /cgi/u?json=false&op=ent_jwt&sn=1A2B3C4D&\n");
}

} // namespace
