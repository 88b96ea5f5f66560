/*
 * Tests aPause, a process-wide percentage that scales protocol pauses. aPause_Ms scales a pause
 * but keeps a nonzero one at least 1 ms. aPause_WindowMs scales listening windows with a floor of
 * aPAUSE_WINDOW_LEAST_MS. aPause_Retry calls an attempt function up to a given count, and the
 * percentage outlives each case.
 */
#include "aPause.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Restores the full pauses whatever a case did.
class PauseTest : public ::testing::Test {
protected:
    void TearDown() override { aPause_SetPercent(100); }
};

TEST_F(PauseTest, ScalesEveryPauseButNeverToNothingNorBeyondTheProtocol) {
    EXPECT_EQ(aPause_Ms(500), 500u);
    EXPECT_EQ(aPause_SetPercent(10), aErrNone);
    // 500 ms at 10% is 50 ms.
    EXPECT_EQ(aPause_Ms(500), 50u);
    // 5 ms at 10% would be 0.5 ms; it is raised to 1 while a pause of 0 stays 0.
    EXPECT_EQ(aPause_Ms(5), 1u);
    EXPECT_EQ(aPause_Ms(0), 0u);
    for (uint32_t refused : {0u, 101u, 1000u})
        EXPECT_EQ(aPause_SetPercent(refused), aErrRange) << refused;
    // The refused values left the earlier 10% in place.
    EXPECT_EQ(aPause_Percent(), 10u);
}

TEST_F(PauseTest, ListeningWindowsKeepEnoughTimeForLateAnswers) {
    aPause_SetPercent(1);
    // 2000 ms at 1% would be 20 ms, so the floor is returned instead.
    EXPECT_EQ(aPause_WindowMs(2000), uint32_t(aPAUSE_WINDOW_LEAST_MS));
    EXPECT_EQ(aPause_WindowMs(100), 100u);
    aPause_SetPercent(50);
    // 10000 ms at 50% is 5000 ms.
    EXPECT_EQ(aPause_WindowMs(10000), 5000u);
}

TEST_F(PauseTest, RetryStopsAtTheFirstSuccessOrAfterTheLastAttempt) {
    // At 1% the 10 ms pause between attempts stays short.
    aPause_SetPercent(1);
    struct Case {
        unsigned attempts;
        unsigned succeedsAt; // 0: never
        std::vector<unsigned> made;
        aErr result;
    };
    const Case cases[] = {
        {3, 1, {1}, aErrNone},
        {3, 3, {1, 2, 3}, aErrNone},
        {3, 0, {1, 2, 3}, aErrTimeout},
        {0, 1, {}, aErrParam},
    };
    for (const Case& c : cases) {
        std::vector<unsigned> made;
        // Attempts are numbered from 1. Success stops the calls, three failures give aErrTimeout,
        // and zero attempts gives aErrParam without any call.
        const aErr result = aPause_Retry(c.attempts, 10, [&](unsigned n) {
            made.push_back(n);
            return n == c.succeedsAt ? aErrNone : aErrTimeout;
        });
        EXPECT_EQ(made, c.made) << c.attempts << " " << c.succeedsAt;
        EXPECT_EQ(result, c.result) << c.attempts << " " << c.succeedsAt;
    }
}

} // namespace
