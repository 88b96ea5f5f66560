#include "CommandResults.h"
#include "RecordingDisplay.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

const std::string UNEXPLAINED = "The run failed; the diagnostic log (-X 0xFFFFFFFF) tells more";

// No run ends with status 1 unexplained: when nothing said why, the end of the run says that much, and a
// run that did say why, or did not fail, adds nothing.
TEST(CommandResultsTest, AFailureThatShowedNoErrorIsStillNamed) {
    struct Case {
        const char* what;
        int status;
        bool errorShown;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"failed silently", EXIT_FAILURE, false, {UNEXPLAINED}},
        {"failed with its message", EXIT_FAILURE, true, {"Download failed (HTTP status 500)"}},
        {"succeeded", EXIT_SUCCESS, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingDisplay console;
        CommandResults results(console, false);
        if (c.errorShown)
            results.Display().failure(aErrIO, "Download failed", "HTTP status 500");
        results.Finish(c.status);
        EXPECT_EQ(console.errors, c.errors);
    }
}

} // namespace
