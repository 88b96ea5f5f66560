/*
 * Tests the aDirectory functions, mostly against a fresh temporary directory per fixture test. It
 * covers existence checks, creating nested directories, joining and building paths into fixed
 * buffers, listing entries through a callback, deleting single directories and whole trees, and
 * reading the working, executable and home directory paths. The listing tests share a Listing
 * record that the _record callback fills, and the callback also decides when a listing stops. The
 * last test runs a separate probe program as a user without a password entry, to see where the
 * home directory comes from then.
 */
#include "TempDirectory.h"
#include "aDirectory.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <map>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class DirectoryTest : public ::testing::Test {
protected:
    TempDirectory dir;
};

TEST_F(DirectoryTest, Exists) {
    const std::string file = dir.Write("f", "");
    EXPECT_TRUE(aDirectory_Exists(dir.Path().c_str()));
    EXPECT_FALSE(aDirectory_Exists(file.c_str()));
    EXPECT_FALSE(aDirectory_Exists((dir / "missing").c_str()));
    // A null path answers false instead of giving an error.
    EXPECT_FALSE(aDirectory_Exists(nullptr));
}

TEST_F(DirectoryTest, EnsureCreatesEveryMissingParent) {
    const std::string deep = dir / "a/b/c";
    EXPECT_EQ(aDirectory_Ensure(deep.c_str(), 0755), aErrNone);
    EXPECT_TRUE(fs::is_directory(deep));
    struct stat status;
    ASSERT_EQ(stat((dir / "a").c_str(), &status), 0);
    // The expected mode is 0755 less the process umask, and the intermediate directory "a" must
    // have that mode too. umask can only be read by setting it, so the lambda sets 0 and at once
    // restores the old mask. With a umask of 022, 0755 stays 0755. With 077 it becomes 0700.
    EXPECT_EQ(
        status.st_mode & 0777, 0755u & ~[] {
            const mode_t mask = umask(0);
            umask(mask);
            return mask;
        }());

    EXPECT_EQ(aDirectory_Ensure(deep.c_str(), 0755), aErrNone); // already there
    // Doubled and trailing separators are accepted, so x//y/ creates x and then y.
    EXPECT_EQ(aDirectory_Ensure((dir / "x//y/").c_str(), 0755), aErrNone);
    EXPECT_TRUE(fs::is_directory(dir / "x/y"));
}

TEST_F(DirectoryTest, EnsureRelativePath) {
    char previous[PATH_MAX];
    ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    // The working directory is restored before any expectation runs, so later tests do not run
    // inside a directory that is about to be removed.
    const aErr err = aDirectory_Ensure("a/b/c", 0755);
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_EQ(err, aErrNone);
    EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
}

TEST_F(DirectoryTest, EnsureFailsOnOrdinaryFiles) {
    dir.Write("file", "");
    // A regular file in the way gives aErrPermission, whether it is the last component or one in
    // the middle.
    EXPECT_EQ(aDirectory_Ensure((dir / "file/sub/deeper").c_str(), 0755), aErrPermission);
    EXPECT_EQ(aDirectory_Ensure((dir / "file").c_str(), 0755), aErrPermission);
    EXPECT_EQ(aDirectory_Ensure(nullptr, 0755), aErrParam);
}

TEST(BuildPath, JoinsWithSingleSeparators) {
    struct Case {
        const char* first;
        const char* second;
        const char* joined;
    } cases[] = {
        {"a/", "b", "a/b"}, {"a", "/b", "a/b"}, {"a", "b", "a/b"}, {"/", "etc", "/etc"}, {"a/", "/b", "a//b"},
    };
    for (const Case& c : cases) {
        char buffer[32];
        EXPECT_EQ(aDirectory_JoinPath(buffer, sizeof(buffer), c.first, c.second), aErrNone);
        EXPECT_STREQ(buffer, c.joined);
    }
}

TEST(BuildPath, PieceCountAndAliasing) {
    char buffer[64] = "stale";
    // Ten pieces are accepted. An eleventh fails with aErrParam and leaves the buffer empty, which
    // the stale start text would reveal if it were left untouched.
    EXPECT_EQ(aDirectory_BuildPath(buffer, sizeof(buffer), "1", "2", "3", "4", "5", "6", "7", "8", "9", "10",
                                   nullptr),
              aErrNone);
    EXPECT_STREQ(buffer, "1/2/3/4/5/6/7/8/9/10");
    EXPECT_EQ(aDirectory_BuildPath(buffer, sizeof(buffer), "1", "2", "3", "4", "5", "6", "7", "8", "9", "10",
                                   "11", nullptr),
              aErrParam);
    EXPECT_STREQ(buffer, "");

    char alias[16] = "a";
    // A piece that points into the output buffer, at its start or inside it, is refused with
    // aErrParam.
    EXPECT_EQ(aDirectory_JoinPath(alias, sizeof(alias), alias, "b"), aErrParam);
    EXPECT_EQ(aDirectory_JoinPath(alias, sizeof(alias), "b", alias + 1), aErrParam);
    EXPECT_EQ(aDirectory_JoinPath(nullptr, 16, "a", "b"), aErrParam);
}

TEST(BuildPath, Overruns) {
    char buffer[8];
    // With 8 bytes, a single piece of 6 characters fits and one of 7 overruns. On overrun the
    // buffer is emptied.
    EXPECT_EQ(aDirectory_BuildPath(buffer, sizeof(buffer), "abcdef", nullptr), aErrNone); // size - 2
    EXPECT_EQ(aDirectory_BuildPath(buffer, sizeof(buffer), "abcdefg", nullptr), aErrOverrun);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(aDirectory_JoinPath(buffer, sizeof(buffer), "ab", "cd"), aErrNone);
    EXPECT_STREQ(buffer, "ab/cd");
    // The separator stays when the piece after it does not fit.
    EXPECT_EQ(aDirectory_JoinPath(buffer, sizeof(buffer), "ab", "cdef"), aErrOverrun);
    EXPECT_STREQ(buffer, "ab/");
}

// Collects what the listing callback sees: each entry's last path component mapped to its size and
// directory flag, the number of calls, and the call count at which to stop.
struct Listing {
    std::map<std::string, std::pair<uint32_t, bool>> entries;
    size_t calls = 0;
    size_t stopAfter = SIZE_MAX;
};

// Keys by the text after the last '/'. A path with no slash also works, because rfind gives npos
// and npos + 1 is 0. Returning false once calls reaches stopAfter ends the listing early, and with
// the SIZE_MAX default it never stops.
bool _record(const aDirectoryListData* entry, void* ref) {
    Listing* listing = static_cast<Listing*>(ref);
    const std::string path = entry->path;
    listing->entries[path.substr(path.rfind('/') + 1)] = {entry->size, entry->isDirectory};
    return ++listing->calls < listing->stopAfter;
}

TEST_F(DirectoryTest, ListGivesEveryEntryWithDots) {
    dir.Write("one", "12345");
    dir.Write("two", "");
    Listing listing;
    EXPECT_EQ(aDirectory_List(dir.Path().c_str(), _record, &listing), aErrNone);
    // Four calls: the two files plus . and .., which the listing includes.
    EXPECT_EQ(listing.calls, 4u);
    EXPECT_EQ(listing.entries["one"], std::make_pair(5u, false));
    EXPECT_EQ(listing.entries["two"], std::make_pair(0u, false));
    EXPECT_TRUE(listing.entries["."].second);
    EXPECT_TRUE(listing.entries[".."].second);

    Listing stopped;
    stopped.stopAfter = 1;
    // Stopping early after one entry still counts as success.
    EXPECT_EQ(aDirectory_List(dir.Path().c_str(), _record, &stopped), aErrNone);
    EXPECT_EQ(stopped.calls, 1u);
    EXPECT_EQ(aDirectory_List((dir / "missing").c_str(), _record, &stopped), aErrNotFound);
}

TEST_F(DirectoryTest, ListSkipsEntriesThatCannotBeQueried) {
    fs::create_directory(dir / "sub");
    fs::create_symlink(dir / "nowhere", dir / "broken");
    Listing listing;
    EXPECT_EQ(aDirectory_List(dir.Path().c_str(), _record, &listing), aErrNone);
    // Three calls: sub, . and .. The broken link is skipped without failing the listing.
    EXPECT_EQ(listing.calls, 3u);
    EXPECT_TRUE(listing.entries["sub"].second);
    EXPECT_EQ(listing.entries.count("broken"), 0u);
}

TEST_F(DirectoryTest, DeleteAndDeleteTree) {
    const std::string tree = dir / "tree";
    fs::create_directories(tree + "/a/b");
    dir.Write("tree/a/b/leaf", "x");
    dir.Write("tree/top", "y");
    // A directory that is not empty gives aErrUnknown, and so does deleting one that is already
    // gone.
    EXPECT_EQ(aDirectory_Delete(tree.c_str()), aErrUnknown); // not empty
    EXPECT_EQ(aDirectory_DeleteTree(tree.c_str()), aErrNone);
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_EQ(aDirectory_DeleteTree(tree.c_str()), aErrNotFound);

    fs::create_directory(dir / "empty");
    EXPECT_EQ(aDirectory_Delete((dir / "empty").c_str()), aErrNone);
    EXPECT_EQ(aDirectory_Delete((dir / "empty").c_str()), aErrUnknown);
}

TEST_F(DirectoryTest, DeleteTreeRemovesLinksWithoutFollowingThem) {
    fs::create_directory(dir / "keep");
    dir.Write("keep/precious", "data");
    fs::create_directories(dir / "tree");
    // The link inside the tree points at keep. Deleting the tree must remove the link itself and
    // leave the file in keep intact.
    fs::create_directory_symlink(dir / "keep", dir / "tree/link");
    EXPECT_EQ(aDirectory_DeleteTree((dir / "tree").c_str()), aErrNone);
    EXPECT_FALSE(fs::exists(dir / "tree"));
    EXPECT_EQ(ReadWholeFile(dir / "keep/precious"), "data");
}

TEST(DirectoryInfo, CurrentAndExecutablePaths) {
    char expected[PATH_MAX];
    ASSERT_NE(getcwd(expected, sizeof(expected)), nullptr);
    char buffer[PATH_MAX];
    EXPECT_EQ(aDirectory_CWD(buffer, sizeof(buffer)), aErrNone);
    EXPECT_STREQ(buffer, expected);
    // A size of 1 has no room for a path and is refused. The executable path and home directory
    // functions instead truncate into small buffers and succeed.
    EXPECT_EQ(aDirectory_CWD(buffer, 1), aErrParam);
    EXPECT_EQ(aDirectory_CWD(nullptr, 10), aErrParam);

    const std::string executable = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(aDirectory_ExecutableFilePath(buffer, sizeof(buffer)), aErrNone);
    EXPECT_EQ(buffer, executable);
    char small[5];
    // Five bytes hold four characters and a terminator, so the result is the first 4 characters of
    // the path.
    EXPECT_EQ(aDirectory_ExecutableFilePath(small, sizeof(small)), aErrNone);
    EXPECT_EQ(std::string(small), executable.substr(0, 4));
}

TEST(DirectoryInfo, HomeFromThePasswordDatabase) {
    const passwd* entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    const std::string home = entry->pw_dir;
    char buffer[PATH_MAX];
    EXPECT_EQ(aDirectory_GetHomeDirectory(buffer, sizeof(buffer)), aErrNone);
    EXPECT_EQ(buffer, home);
    char small[3];
    // Three bytes give the first 2 characters of the home directory, still with aErrNone.
    EXPECT_EQ(aDirectory_GetHomeDirectory(small, sizeof(small)), aErrNone);
    EXPECT_EQ(std::string(small), home.substr(0, 2));
    EXPECT_EQ(aDirectory_GetHomeDirectory(nullptr, 10), aErrParam);
}

// Runs the probe as a user without a password entry, in a user namespace.
std::string _probe_home(const std::string& environment) {
    // Runs HOME_PROBE under unshare with a mapped user id and the given env arguments, with stderr
    // discarded. It returns the probe's first output line, or an empty string if the pipe cannot
    // be opened or nothing is printed.
    const std::string command =
        "unshare --user --map-user=54321 env " + environment + " " HOME_PROBE " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return "";
    char line[512] = {};
    const bool got = fgets(line, sizeof(line), pipe) != nullptr;
    pclose(pipe);
    return got ? line : "";
}

TEST(DirectoryInfo, HomeWithoutPasswordEntry) {
    const std::string fromEnvironment = _probe_home("HOME=/srv/elsewhere");
    // A first line that does not start with nopasswd means the namespace could not be made here,
    // so the test is skipped.
    if (fromEnvironment.rfind("nopasswd", 0) != 0)
        GTEST_SKIP() << "no user namespace without a password entry here: " << fromEnvironment;
    // Without a password entry the home directory comes from HOME. With HOME unset, the lookup
    // gives aErrNotFound and an empty path.
    EXPECT_EQ(fromEnvironment, "nopasswd aErrNone [/srv/elsewhere]\n");
    EXPECT_EQ(_probe_home("-u HOME"), "nopasswd aErrNotFound []\n");
}

} // namespace
