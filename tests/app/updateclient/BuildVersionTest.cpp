/*
 * Tests the version helpers of UpdateServerRequest: splitting a version text into three
 * dot-separated parts, and ordering a build list by version with the highest first and unreadable
 * versions last. The sorting cases go through _sorted_builds, which flattens the sorted pairs so
 * that a whole order compares in one check. The last case sends Log output to a temporary file and
 * restores it before reading the one line written for a version part that is not a number.
 */
#include "Log.h"
#include "UpdateServerRequest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

TEST(BuildVersionTest, SplitsOnlyThreePartVersions) {
    struct Case {
        std::string text;
        Strings parts;
    };
    const std::vector<Case> cases = {
        {"1.2.3", {"1", "2", "3"}},
        {"1..3", {"1", "", "3"}},
        {"a.b.c", {"a", "b", "c"}},
        {"1.2", {}},
        {"1.2.3.4", {}},
        {"", {}},
        {"..", {"", "", ""}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UpdateServerRequest::SplitQuorvantaVersion(c.text), c.parts) << c.text;
}

// Turns each (build, version) pair into "build=version", so that both the order and the contents
// compare as one vector of strings.
Strings _sorted_builds(const UpdateServerRequest::BuildList& builds) {
    Strings order;
    for (const auto& [build, version] : UpdateServerRequest::SortBuildsByVersion(builds))
        order.push_back(build + "=" + version);
    return order;
}

TEST(BuildVersionTest, SortsHighestVersionFirst) {
    struct Case {
        UpdateServerRequest::BuildList builds;
        Strings order;
    };
    // 1.10.0 sorts above 1.2.3, so parts compare as numbers and not as text; " +1.2.4" is still
    // read as 1.2.4 and sorts above 1.2.3.
    const std::vector<Case> cases = {
        {{{"1", "1.2.3"}, {"2", "1.10.0"}, {"3", "2.0.0"}}, {"3=2.0.0", "2=1.10.0", "1=1.2.3"}},
        // Parts count by their low 8 bits: 1.256.0 is 1.0.0.
        {{{"a", "1.256.0"}, {"b", "1.1.0"}}, {"b=1.1.0", "a=1.256.0"}},
        {{{"a", "1.2.3"}, {"b", " +1.2.4"}}, {"b= +1.2.4", "a=1.2.3"}},
        // Versions that are not three numbers go last, in build order, whatever their place.
        {{{"1", "x.y.z"}, {"2", "1.0.0"}, {"3", ""}, {"4", "9.9"}, {"5", "3.0.0"}, {"6", "1.x.0"}},
         {"5=3.0.0", "2=1.0.0", "1=x.y.z", "3=", "4=9.9", "6=1.x.0"}},
        {{}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(_sorted_builds(c.builds), c.order);
}

// Sorting with an order that is not strict and weak may run off its range; with many unreadable
// versions among readable ones the result must still be a permutation with the unreadable last.
TEST(BuildVersionTest, SortKeepsEveryBuildWhenManyVersionsAreUnreadable) {
    // Keys run from 1000 to 1199; every third one is "bad", and the others cycle through 1.0.0 to
    // 1.6.0 by i % 7.
    UpdateServerRequest::BuildList builds;
    for (int i = 0; i < 200; i++)
        builds[std::to_string(1000 + i)] = i % 3 == 0 ? "bad" : "1." + std::to_string(i % 7) + ".0";
    UpdateServerRequest::SortedBuilds sorted = UpdateServerRequest::SortBuildsByVersion(builds);
    ASSERT_EQ(sorted.size(), builds.size());
    // 1.6.0 comes from i % 7 == 6 and is the highest readable version present.
    EXPECT_EQ(sorted.front().second, "1.6.0");
    EXPECT_EQ(sorted.back().second, "bad");
    // Once a "bad" entry appears, no readable version may follow it.
    for (size_t i = 1; i < sorted.size(); i++)
        EXPECT_FALSE(sorted[i - 1].second == "bad" && sorted[i].second != "bad");
}

TEST(BuildVersionTest, LogsVersionsThatAreNotNumbers) {
    FILE* capture = tmpfile();
    Log::SetOutput(capture);
    Log::ActivatePackage(DEBUG_ServerComm);
    UpdateServerRequest::SortBuildsByVersion({{"1", "1.x.0"}, {"2", "1.0.0"}});
    Log::DeactivatePackage(DEBUG_ServerComm);
    // Output goes back to nullptr before the file is read, so that nothing else is written into
    // the capture.
    Log::SetOutput(nullptr);
    char line[256] = {};
    rewind(capture);
    ASSERT_NE(fgets(line, sizeof(line), capture), nullptr);
    fclose(capture);
    EXPECT_EQ(std::string(line), "_sortVersion: Exception converting version: stoi\n");
}

} // namespace
