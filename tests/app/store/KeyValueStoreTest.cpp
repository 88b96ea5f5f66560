/*
 * Exercises a store of key=value settings: parsing a file into entries, the typed getters, how Add
 * and Load set or clear the modified flag, saving with time stamps, and what a failed save leaves
 * behind. Each test gets a fresh temporary directory, and the store's default file name is placed
 * inside it. The log is redirected into an anonymous temporary file with the attributes messages
 * turned on, so tests can compare exact log lines. roundTrip shows what the parser kept by loading
 * a text and saving it elsewhere. FailedSaveTest builds on the fixture with a modified store over
 * a known file.
 */
#include "KeyValueStore.h"
#include "Log.h"
#include "TempDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string _read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void _write_file(const fs::path& path, const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before any following line reads it.
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> _names_in(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    // Sorted so that comparisons with literal vectors do not depend on the order of directory
    // iteration; dot names such as ".settings" are listed too.
    std::sort(names.begin(), names.end());
    return names;
}

// A stamp's value changes from run to run, so saved stamps are only checked against this shape:
// weekday, month, space-padded day, hh:mm:ss and a four-digit year.
const std::regex
    TIME_TEXT("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}");

class KeyValueStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings = dir / KeyValueStore::DEFAULT_FILENAME;
        // tmpfile gives an anonymous file that disappears when it is closed in TearDown, so
        // nothing logged ends up in the test directory.
        log = tmpfile();
        Log::SetOutput(log);
        // Turns on the attributes messages, which begin "Attibutes:", that several tests compare
        // word for word.
        Log::package_bitmask = DEBUG_Attributes;
    }
    void TearDown() override {
        // Detaches the log before the FILE is closed, so nothing is written to a closed stream;
        // the bitmask is reset so later tests do not inherit it.
        Log::SetOutput(nullptr);
        Log::package_bitmask = 0;
        fclose(log);
    }
    std::string logged() {
        fflush(log);
        // Reads from the start of the file, so each call returns everything logged since SetUp,
        // not only what was logged since the previous call.
        rewind(log);
        std::string text;
        for (int c; (c = fgetc(log)) != EOF;)
            text += static_cast<char>(c);
        return text;
    }
    // What a store loaded from text writes back unchanged: its entries in key order.
    std::string roundTrip(const std::string& text) {
        _write_file(settings, text);
        KeyValueStore store(settings);
        // A plain load must not mark the store modified; a modified store gains an UPDATED_TIME
        // stamp on Save, and the output would no longer be just the parsed entries.
        EXPECT_FALSE(store.IsModified());
        // Saves to a separate file so the input file stays as written.
        store.Save((dir / "out").string());
        return _read_file(dir / "out");
    }
    TempDirectory temp;
    // Initialised from temp, which works only because temp is declared first; members are
    // initialised in declaration order.
    fs::path dir{temp.Path()};
    fs::path settings;
    FILE* log = nullptr;
};

TEST_F(KeyValueStoreTest, LoadParsesLines) {
    // Each pair is file text and the saved result. The rules shown are: a later duplicate key
    // wins, spaces and the CR are trimmed around key and value, a "#" line is dropped, an empty
    // value is kept, a line without "=" or with an empty key is dropped, only the first "="
    // splits, a last line without a newline still counts, and output is sorted by key.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a=1\na=2\n", "a=2\n"},
        {"  key = some value  \r\n", "key=some value\n"},
        {"#a=1\n", ""},
        {"a=\n", "a=\n"},
        {"a\n", ""},
        {"b=x = y\n", "b=x = y\n"},
        {"no equals sign\n=1\n   = 2\n\n\t\n", ""},
        {"z=1\ny=2\nlast=no newline", "last=no newline\ny=2\nz=1\n"},
        // A line too long for the reader ends the reading; nothing after it counts.
        {"a=1\nb=" + std::string(3000, 'x') + "\nc=3\n", "a=1\n"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(roundTrip(text), expected) << "file: " << text.substr(0, 40);

    // Only a "#" in the first column makes a comment.
    _write_file(settings, " #a=1\n");
    // The comment check happens before trimming, so the leading blank is removed afterwards and
    // the key becomes "#a".
    EXPECT_EQ(KeyValueStore(settings)["#a"], "1");
}

TEST_F(KeyValueStoreTest, LoadKeepsEarlierEntriesAndClearsModified) {
    _write_file(settings, "a=file\n");
    KeyValueStore store;
    store.Add("a", "memory");
    store.Add("b", "memory");
    // Load merges rather than replaces: the file's "a" overrides the one in memory, "b" from
    // memory stays, and the modified flag that Add set is cleared.
    store.Load(settings);
    EXPECT_EQ(store["a"], "file");
    EXPECT_EQ(store["b"], "memory");
    EXPECT_EQ(store["c"], std::nullopt);
    EXPECT_FALSE(store.IsModified());
    EXPECT_EQ(store.GetPath(), settings.string());
}

// The getters read a leading number and ignore what follows: "1234.bird" gives 1234 and "-12x"
// gives -12. Text with no number, such as "true", gives 0 rather than the default. Only an empty
// value falls back to the default.
TEST_F(KeyValueStoreTest, TypedGetters) {
    _write_file(settings,
                "build=1234.bird\nneg= -12x\nword=true\ntwo=2\nzero=0\nhexp=0x1F\nhex=1f\nbig=99999999999\n"
                "long=123456789A\ndbl=1.5abc\nempty=\n");
    KeyValueStore store(settings);
    EXPECT_EQ(store.GetInt("build", -1), 1234);
    EXPECT_EQ(store.GetInt("neg", -1), -12);
    EXPECT_EQ(store.GetInt("word", -1), 0);
    // 99999999999 does not fit in 32 bits, so it saturates at INT32_MAX.
    EXPECT_EQ(store.GetInt("big", -1), INT32_MAX);
    EXPECT_EQ(store.GetInt("empty", -1), -1);
    EXPECT_EQ(store.GetHex("hexp", 7), 31u);
    EXPECT_EQ(store.GetHex("hex", 7), 31u);
    EXPECT_EQ(store.GetHex("word", 7), 0u);
    // Ten hex digits are more than 32 bits hold; only the low eight digits remain, 0x3456789A.
    EXPECT_EQ(store.GetHex("long", 7), 0x3456789Au);
    EXPECT_EQ(store.GetHex("empty", 7), 7u);
    EXPECT_FALSE(store.GetBOOL("word", true));
    EXPECT_TRUE(store.GetBOOL("two", false));
    EXPECT_FALSE(store.GetBOOL("zero", true));
    EXPECT_TRUE(store.GetBOOL("empty", true));
    EXPECT_DOUBLE_EQ(store.GetDouble("dbl", 9.0), 1.5);
    EXPECT_DOUBLE_EQ(store.GetDouble("word", 9.0), 0.0);
    EXPECT_DOUBLE_EQ(store.GetDouble("empty", 9.0), 9.0);
    // A key that is present with an empty value returns the empty text; the default is used only
    // when the key is absent.
    EXPECT_EQ(store.GetString("empty", "default"), "");
    EXPECT_EQ(store.GetString("absent", "default"), "default");
    EXPECT_EQ(store.GetString("absent"), "");
    EXPECT_EQ(store["absent"], std::nullopt);
    EXPECT_FALSE(store.IsModified());
}

// A getter that asks for an absent key adds it with an empty value and returns the default, yet
// the store does not count as modified.
TEST_F(KeyValueStoreTest, TypedGettersAddAbsentKeysWithoutMarkingModified) {
    _write_file(settings, "a=1\n");
    KeyValueStore store(settings);
    EXPECT_EQ(store.GetInt("n", 5), 5);
    EXPECT_EQ(store.GetHex("h", 6), 6u);
    EXPECT_TRUE(store.GetBOOL("b", true));
    EXPECT_DOUBLE_EQ(store.GetDouble("d", 2.5), 2.5);
    EXPECT_EQ(store["n"], "");
    EXPECT_FALSE(store.IsModified());
    store.Save();
    // The four keys added by the getters are saved as empty entries in key order after "a". No
    // stamp is added, because the store stayed unmodified.
    EXPECT_EQ(_read_file(settings), "a=1\nb=\nd=\nh=\nn=\n");
}

TEST_F(KeyValueStoreTest, AddStoresTextAndMarksOnlyChanges) {
    KeyValueStore store;
    store.Add("new", "");
    EXPECT_EQ(store["new"], "");
    // Marking follows the stored text: an empty value under a new key leaves the flag clear.
    EXPECT_FALSE(store.IsModified()) << "an empty value under a new key changes nothing";

    struct Case {
        std::function<void(KeyValueStore&)> add;
        std::string key;
        std::string value;
    };
    // Numbers become text as shown: an integer in decimal, a double with six decimals, and AddHex
    // as "0x" followed by eight uppercase digits. A null char pointer is stored as an empty value.
    const std::vector<Case> cases = {
        {[](KeyValueStore& s) { s.Add("int", -5); }, "int", "-5"},
        {[](KeyValueStore& s) { s.Add("dbl", 1.5); }, "dbl", "1.500000"},
        {[](KeyValueStore& s) { s.AddHex("hex", 255); }, "hex", "0x000000FF"},
        {[](KeyValueStore& s) { s.Add("chars", "text"); }, "chars", "text"},
        {[](KeyValueStore& s) { s.Add("str", std::string("text")); }, "str", "text"},
        {[](KeyValueStore& s) { s.Add("null", static_cast<const char*>(nullptr)); }, "null", ""},
    };
    for (const Case& c : cases) {
        KeyValueStore fresh;
        c.add(fresh);
        EXPECT_EQ(fresh[c.key], c.value);
        // A store counts as modified only when the stored text is not empty, so the null-pointer
        // case leaves it clear.
        EXPECT_EQ(fresh.IsModified(), !c.value.empty()) << c.key;
    }

    _write_file(settings, "a=1\n");
    KeyValueStore loaded(settings);
    loaded.Add("a", 1);
    EXPECT_FALSE(loaded.IsModified()) << "same text again";
    KeyValueStore copy = loaded;
    // Adding a whole store marks this store modified even though every value is the same.
    loaded.Add(copy);
    EXPECT_TRUE(loaded.IsModified()) << "copying entries marks the store even without a change";
    // Copy construction carries over both the modified flag and the path.
    KeyValueStore copied(loaded);
    EXPECT_TRUE(copied.IsModified());
    EXPECT_EQ(copied.GetPath(), settings.string());

    KeyValueStore cleared(settings);
    // Clear reports success, removes every entry and marks the store modified.
    EXPECT_TRUE(cleared.Clear());
    EXPECT_EQ(cleared["a"], std::nullopt);
    EXPECT_TRUE(cleared.IsModified());
}

TEST_F(KeyValueStoreTest, LoadingAMissingFileCreatesItWithBothStamps) {
    // Loading a file that does not exist creates it with equal CREATED_TIME and UPDATED_TIME
    // stamps and leaves the store unmodified. The open failure is logged with the system error
    // number in parentheses.
    KeyValueStore store(settings);
    EXPECT_FALSE(store.IsModified());
    std::smatch parts;
    const std::string text = _read_file(settings);
    ASSERT_TRUE(std::regex_match(text, parts, std::regex("CREATED_TIME=(.*)\nUPDATED_TIME=(.*)\n"))) << text;
    EXPECT_EQ(parts[1], parts[2]);
    EXPECT_TRUE(std::regex_match(parts[1].str(), TIME_TEXT)) << parts[1];
    EXPECT_EQ(logged(), "Attibutes: Error - cannot open attributes file: '" + settings.string() + "' (2)\n");
    // No temporary file is left next to the new one.
    EXPECT_EQ(_names_in(dir), std::vector<std::string>{".settings"});
}

TEST_F(KeyValueStoreTest, LoadingIntoAMissingDirectoryKeepsStampsInMemory) {
    const fs::path missing = dir / "absent" / ".settings";
    // The directory is missing, so the new file cannot be written. The stamps stay only in memory
    // and the store stays modified, so a later Save still has them to write.
    KeyValueStore store(missing);
    EXPECT_TRUE(store.IsModified());
    EXPECT_EQ(store[KeyValueStore::KEY_CREATED_TIME], store[KeyValueStore::KEY_UPDATED_TIME]);
    EXPECT_EQ(logged(), "Attibutes: Error - cannot open attributes file: '" + missing.string() + "' (2)\n" +
                            "Attibutes: Error - cannot open attributes file for writting: '" +
                            missing.string() + "' (2)\n");
    // The store creates no missing directories.
    EXPECT_FALSE(fs::exists(dir / "absent"));
}

TEST_F(KeyValueStoreTest, SaveStampsOnlyChangedStores) {
    _write_file(settings, "# comment\nb=2\na=1\n");
    KeyValueStore store(settings);
    // Saving an unmodified store still rewrites the file, sorted by key and without its comment,
    // but adds no stamp.
    store.Save();
    EXPECT_EQ(_read_file(settings), "a=1\nb=2\n");

    store.Add("a", 3);
    store.Save();
    EXPECT_FALSE(store.IsModified());
    const std::string text = _read_file(settings);
    std::smatch parts;
    // After a change, Save adds only UPDATED_TIME, because this file never had a CREATED_TIME. It
    // then clears the modified flag. Upper-case keys sort before lower-case ones.
    ASSERT_TRUE(std::regex_match(text, parts, std::regex("UPDATED_TIME=(.*)\na=3\nb=2\n"))) << text;
    EXPECT_TRUE(std::regex_match(parts[1].str(), TIME_TEXT));
    EXPECT_EQ(_names_in(dir), std::vector<std::string>{".settings"});
}

TEST_F(KeyValueStoreTest, SaveWithoutAnyPathUsesTheDefaultNameInTheWorkingDirectory) {
    const fs::path previous = fs::current_path();
    // The working directory is changed only for the Save and restored at once, so later tests see
    // their usual directory even if an expectation fails.
    fs::current_path(dir);
    KeyValueStore store;
    store.Save();
    fs::current_path(previous);
    // With no path given, the default name is kept as a relative path. The empty, unmodified store
    // then writes an empty file in the working directory.
    EXPECT_EQ(store.GetPath(), ".settings");
    EXPECT_EQ(_read_file(settings), "");
    EXPECT_EQ(logged(), "Attibutes: no filename given for attributes, using default:[.settings]\n");
}

// Each left-out entry would read back as something else. A newline in a key or value would start a
// new entry, and "=" in a key would move the split. A leading "#" would turn the line into a
// comment, and leading or trailing blanks would be trimmed away. A line past the reader's limit
// would end the reading.
TEST_F(KeyValueStoreTest, EntriesThatWouldBreakTheFileAreLeftOut) {
    KeyValueStore store;
    store.Add("good", "kept");
    store.Add("LATEST_TRANSFER", "x.bird\nLATEST_DOWNLOAD=../../elsewhere");
    store.Add("a=b", "1");
    store.Add("#hidden", "1");
    store.Add("new\nline", "1");
    store.Add(" ", "1");
    store.Add(" #shadow", "1");
    store.Add("padded ", "1");
    store.Add("huge", std::string(2100, 'x'));
    // "fits=" plus the newline is six characters, so this line is 2047 characters long in the file
    // and still loads whole.
    store.Add("fits", std::string(2047 - 6, 'y'));
    store.Save(settings);
    KeyValueStore reloaded(settings);
    const std::string text = _read_file(settings);
    EXPECT_TRUE(text.ends_with("\nfits=" + std::string(2041, 'y') + "\ngood=kept\n")) << text.substr(0, 80);
    // Only three lines are written: the UPDATED_TIME stamp added because the store is modified,
    // "fits" and "good".
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    EXPECT_EQ(reloaded.GetString("fits"), std::string(2041, 'y'));
    // The second line hidden in the value never reaches the file, so it cannot add an entry on
    // reload.
    EXPECT_EQ(reloaded["LATEST_DOWNLOAD"], std::nullopt);
    EXPECT_EQ(reloaded["LATEST_TRANSFER"], std::nullopt);
    EXPECT_EQ(reloaded["a"], std::nullopt);
    EXPECT_EQ(reloaded["huge"], std::nullopt);
    EXPECT_EQ(reloaded["#shadow"], std::nullopt);
    EXPECT_EQ(reloaded["padded"], std::nullopt);
    EXPECT_TRUE(reloaded[KeyValueStore::KEY_UPDATED_TIME].has_value())
        << "entries after a left-out one still load";
    EXPECT_NE(logged().find("Attibutes: Error - entry cannot be stored, left out: 'a=b'\n"),
              std::string::npos);
    EXPECT_EQ(store["LATEST_TRANSFER"], "x.bird\nLATEST_DOWNLOAD=../../elsewhere")
        << "memory keeps the entry";
}

// A failed save must leave the previous file exactly as it was, leave no temporary file behind, and keep
// the store marked modified.
class FailedSaveTest : public KeyValueStoreTest {
protected:
    // The added 2000-character value marks the store modified and makes the save far larger than
    // the original file, so any failure point falls part-way through the writing.
    void SetUp() override {
        KeyValueStoreTest::SetUp();
        _write_file(settings, original);
        store = KeyValueStore(settings);
        store.Add("changed", std::string(4000 / 2, 'c'));
    }
    // Checks the whole contract of a failed save: the old bytes are intact, no temporary name is
    // left in the directory, the store is still modified and memory still holds the change.
    void expectUntouched(const std::vector<std::string>& names) {
        EXPECT_EQ(_read_file(settings), original);
        EXPECT_EQ(_names_in(dir), names);
        EXPECT_TRUE(store.IsModified());
        EXPECT_EQ(store["changed"], std::string(2000, 'c'));
    }
    const std::string original = "a=1\nb=2\n";
    KeyValueStore store;
};

TEST_F(FailedSaveTest, FailedWriteKeepsTheOldFile) {
    // The file-size limit makes the write fail part-way, as a full disk would.
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit small = previous;
    small.rlim_cur = 64;
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the
    // process. The limit and the handler are restored straight after Save, before any assertion
    // writes output.
    auto previousHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    store.Save();
    setrlimit(RLIMIT_FSIZE, &previous);
    signal(SIGXFSZ, previousHandler);
    expectUntouched({".settings"});
    // The number in parentheses is the system error that the failed write reported.
    EXPECT_EQ(logged(),
              "Attibutes: Error - cannot write attributes file: '" + settings.string() + "' (27)\n");
}

TEST_F(FailedSaveTest, FailedReplaceKeepsTheOldTarget) {
    const fs::path blocked = dir / "blocked";
    // A non-empty directory at the target path cannot be replaced by a file, so the final step of
    // the save fails after the data is written.
    fs::create_directory(blocked);
    _write_file(blocked / "inside", "x");
    store.Save(blocked);
    expectUntouched({".settings", "blocked"});
    // The blocking directory and its contents survive the attempt.
    EXPECT_EQ(_names_in(blocked), std::vector<std::string>{"inside"});
    EXPECT_NE(logged().find("Attibutes: Error - cannot write attributes file: '" + blocked.string() + "' ("),
              std::string::npos);
}

TEST_F(FailedSaveTest, WriteProtectedFileIsNotReplaced) {
    // Runs as an ordinary user in a child, since the superuser may write any file.
    fs::permissions(settings, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(dir, fs::perms::all);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const uid_t NOBODY = 65534;
        // The group is dropped before the user, because after setuid a non-root process can no
        // longer change its group. Exit code 2 marks a failed drop and is distinct from the result
        // codes.
        if (geteuid() == 0 &&
            (chown(dir.c_str(), NOBODY, NOBODY) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0))
            _exit(2);
        store.Save();
        // The child's copy of the log buffer would be lost on _exit, and the parent reads the same
        // file through logged(), so it is flushed here.
        fflush(log);
        // Expectations in the child do not reach the parent, so the modified flag travels back as
        // the exit code; _exit skips the test framework's exit handling in the child.
        _exit(store.IsModified() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent's store was never saved, so this step mainly checks the file and the directory
    // after the child's attempt.
    expectUntouched({".settings"});
    EXPECT_NE(logged().find("Attibutes: Error - cannot open attributes file for writting: '" +
                            settings.string() + "' (13)\n"),
              std::string::npos);
}

} // namespace
