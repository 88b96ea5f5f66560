// Every question to the update server, answered with any body: a local server on 127.0.0.1 gives the
// input (after the first byte, which picks the question) as its answer with status 200.
#include "FuzzSupport.h"
#include "TempDirectory.h"
#include "UpdateServer.h"
#include "UpdateServerRequest.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace {

// The same serial goes into every question that takes one.
constexpr uint32_t SERIAL = 0x1A2B3C4D;

// Builds the local server on the first call and starts it before returning it. The server and its
// temporary root then last for the whole run.
UpdateServer& _server() {
    static const TempDirectory root;
    static const std::unique_ptr<UpdateServer> server = [] {
        UpdateServer::Options options;
        options.root = root.Path();
        auto started = std::make_unique<UpdateServer>(options);
        started->Start();
        return started;
    }();
    return *server;
}

// question % 6 picks the request; for example, a first byte of 9 gives 3, the build list. Replies
// are dropped, except that sorting must keep the list's size.
void _ask(uint8_t question, const std::string& url) {
    std::string build;
    std::string firmware;
    switch (question % 6) {
    case 0:
        UpdateServerRequest::ping(url);
        break;
    case 1:
        UpdateServerRequest::QueryBuild(SERIAL, build, firmware, url);
        break;
    case 2:
        UpdateServerRequest::GetBuild(SERIAL, "fw", "118", build, url, false);
        break;
    case 3: {
        UpdateServerRequest::BuildList builds;
        UpdateServerRequest::GetBuildList(SERIAL, builds, url);
        UpdateServerRequest::SortedBuilds sorted = UpdateServerRequest::SortBuildsByVersion(builds);
        FuzzCheck(sorted.size() == builds.size(), "sorting keeps every build");
        break;
    }
    case 4: {
        uint32_t serial = 0;
        uint32_t number = 0;
        UpdateServerRequest::GetRecoveryInfo({1, 2, 3, 4}, serial, number, url);
        break;
    }
    default:
        UpdateServerRequest::GetDeviceJWT(SERIAL, build, url);
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    UpdateServer& server = _server();
    // The answer is set anew for each input, so the shared server never serves an earlier input's
    // body. The body leaves out the first byte, which picks the question.
    server.SetAnswer("*", 200, std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    _ask(data[0], server.Url());
    return 0;
}
