/*
 * Tests the console display by pointing it at temporary files and reading back what each call
 * wrote: progress bars, the spinner, line clearing, message levels, muting, escaping of control
 * characters and the result printers. A flag given to the constructor decides whether bars and
 * spinners are drawn at all. The default constructor decides this from whether standard output is
 * a terminal, which is checked in forked children that write to a pseudo-terminal and to a pipe.
 */
#include "CLI_Display.h"
#include "ResultPrinters.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

using updater_detail::_display_app_version;
using updater_detail::_display_fingerprint;
using updater_detail::_display_jwt;

// Flushes, reads from the start, then rewinds and empties the file. Each call therefore returns
// only what was written since the previous call, and the next write lands at offset zero.
std::string _read_all(FILE* file) {
    fflush(file);
    rewind(file);
    std::string text;
    for (int c; (c = fgetc(file)) != EOF;)
        text += static_cast<char>(c);
    rewind(file);
    if (ftruncate(fileno(file), 0) != 0)
        ADD_FAILURE() << "cannot empty capture file";
    return text;
}

// The display writes this to blank the current line: a carriage return, 88 spaces and another
// carriage return.
const std::string CLEARED_LINE = "\r" + std::string(88, ' ') + "\r";

// SetUp stops the test if either temporary file cannot be made; out stands in for standard output
// and err for standard error.
class CLI_DisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        out = tmpfile();
        err = tmpfile();
        ASSERT_NE(out, nullptr);
        ASSERT_NE(err, nullptr);
    }
    void TearDown() override {
        fclose(out);
        fclose(err);
    }
    FILE* out = nullptr;
    FILE* err = nullptr;
};

// Worked numbers: with no label the bar has 69 columns, so 0.299 gives floor(69 × 0.299) = 20 '='
// followed by '>' and 48 spaces, and the percentage is cut, not rounded, to 29. The label "
// (Downloading) " takes 15 columns and leaves 54, of which 0.5 fills 27.
TEST_F(CLI_DisplayTest, ProgressBarDrawing) {
    struct Case {
        double fraction;
        const char* label;
        std::string expected;
    };
    // At 70 characters this label is too long for the line, so it is cut to 65.
    const std::string longLabel(70, 'L');
    const std::vector<Case> cases = {
        {0.0, nullptr, "\r[>" + std::string(68, ' ') + "] (  0% ) "},
        {1.0, nullptr, "\r[" + std::string(69, '=') + "> ] (100% ) "},
        {0.5, "Downloading",
         "\r (Downloading) [" + std::string(27, '=') + ">" + std::string(26, ' ') + "] ( 50% ) "},
        {0.299, nullptr, "\r[" + std::string(20, '=') + ">" + std::string(48, ' ') + "] ( 29% ) "},
        // Out-of-range fractions are held to the ends of the bar instead of spilling the bar text.
        {-0.5, nullptr, "\r[>" + std::string(68, ' ') + "] (  0% ) "},
        {2.0, nullptr, "\r[" + std::string(69, '=') + "> ] (100% ) "},
        // Over-long labels are cut so the bar keeps a width of zero.
        {1.0, longLabel.c_str(), "\r (" + std::string(65, 'L') + ") [> ] (100% ) "},
    };
    // true turns drawing on, as for a terminal.
    CLI_Display display(out, err, true);
    for (const Case& c : cases) {
        display.update_progress(c.fraction, c.label);
        EXPECT_EQ(_read_all(out), c.expected) << "fraction " << c.fraction;
    }
    // Nothing in these cases may reach standard error.
    EXPECT_EQ(_read_all(err), "");
}

// A transfer reports every block; the terminal sees the bar only when it shows something new, and its
// last state always.
TEST_F(CLI_DisplayTest, AThousandfoldReportedTransferIsDrawnOnlyWhenItsBarChanges) {
    // This makes 60001 reports from 0 to 1. Each draw starts with a carriage return, so counting
    // carriage returns counts draws. The cap of 101 is the number of whole percentages from 0 to
    // 100, and the text must end on the full bar.
    constexpr int STEPS = 60000;
    CLI_Display display(out, err, true);
    for (int step = 0; step <= STEPS; ++step)
        display.update_progress(static_cast<double>(step) / STEPS, "Transferring");
    const std::string drawn = _read_all(out);
    size_t draws = 0;
    for (size_t at = drawn.find('\r'); at != std::string::npos; at = drawn.find('\r', at + 1))
        ++draws;
    EXPECT_GE(draws, 2u);
    EXPECT_LE(draws, 101u);
    EXPECT_TRUE(drawn.ends_with("] (100% ) ")) << drawn.substr(drawn.size() - 20);
}

// Messages carry text from devices, files and servers: their control characters are shown, not obeyed,
// while a message's own line breaks stay.
TEST_F(CLI_DisplayTest, ControlCharactersInMessagesAreShownEscaped) {
    // The argument holds escape, bell and carriage-return bytes, and each comes out as \xNN with
    // uppercase hex. The newline and tab written in the format itself stay, and a newline ends the
    // message. Errors go to err with the same escaping.
    CLI_Display display(out, err, true);
    display.message(UpdaterDisplayInterface::INFO, "name [%s]\nnext\tline", "\x1b]0;owned\x07\r");
    display.message(UpdaterDisplayInterface::ERROR, "server said \x1b[31mno");
    EXPECT_EQ(_read_all(out), "name [\\x1B]0;owned\\x07\\x0D]\nnext\tline\n");
    EXPECT_EQ(_read_all(err), "server said \\x1B[31mno\n");
}

// Each frame is a carriage return, a space, the dots, six spaces and a carriage return. A label is
// written in parentheses, and turning the spinner off writes the cleared line.
TEST_F(CLI_DisplayTest, SpinnerFramesGrowAndShrinkThenClear) {
    CLI_Display display(out, err, true);
    // The frame counter is process-wide, so find the start of a cycle first.
    std::vector<std::string> frames;
    for (int i = 0; i < 17; i++) {
        display.update_spinner(true, nullptr);
        frames.push_back(_read_all(out));
    }
    size_t start = 0;
    while (frames[start] != "\r .      \r")
        start++;
    // A cycle is eight calls, one to five dots and back. The first single-dot frame is therefore
    // among the first eight calls, and the nine frames checked from it still lie within the 17
    // taken.
    ASSERT_LT(start, 8u);
    const char* const expected[] = {".", "..", "...", "....", ".....", "....", "...", "..", "."};
    for (size_t i = 0; i < 9; i++)
        EXPECT_EQ(frames[start + i], std::string("\r ") + expected[i] + "      \r") << "call " << i;

    display.update_spinner(true, "Rebooting");
    // Only the first 14 characters are compared, which is the carriage return, a space and the
    // label in parentheses with the space after it.
    EXPECT_EQ(_read_all(out).substr(0, 14), "\r (Rebooting) ");
    display.update_spinner(false, "Rebooting");
    EXPECT_EQ(_read_all(out), CLEARED_LINE);
}

// Showing progress writes nothing; hiding it clears the line.
TEST_F(CLI_DisplayTest, HidingProgressClearsTheLine) {
    CLI_Display display(out, err, true);
    display.display_progress(true);
    EXPECT_EQ(_read_all(out), "");
    display.display_progress(false);
    EXPECT_EQ(_read_all(out), CLEARED_LINE);
}

// With drawing off, the bar, spinner and clear calls write nothing, while messages still reach
// their streams, each with a newline.
TEST_F(CLI_DisplayTest, RedirectedOutputGetsMessagesButNoBars) {
    CLI_Display display(out, err, false);
    display.update_progress(0.5, "Downloading");
    display.update_spinner(true, nullptr);
    display.update_spinner(false, nullptr);
    display.display_progress(false);
    display.message(UpdaterDisplayInterface::INFO, "done %d", 7);
    display.message(UpdaterDisplayInterface::ERROR, "failed");
    EXPECT_EQ(_read_all(out), "done 7\n");
    EXPECT_EQ(_read_all(err), "failed\n");
}

// Level 1 goes to err, while level 0 and any other level, here 2, go to out. A formatted message
// is cut to 2047 characters before its newline, as the 5000 'x' show. Muting silences messages of
// both levels but not the bar.
TEST_F(CLI_DisplayTest, MessageLevelsMutingAndLength) {
    CLI_Display display(out, err, true);
    display.message(0, "info");
    display.message(2, "other levels are information");
    display.message(1, "error");
    EXPECT_EQ(_read_all(out), "info\nother levels are information\n");
    EXPECT_EQ(_read_all(err), "error\n");

    display.message(0, "%s", std::string(5000, 'x').c_str());
    EXPECT_EQ(_read_all(out), std::string(2047, 'x') + "\n");

    display.mute_messages(true);
    display.message(0, "hidden");
    display.message(1, "hidden");
    display.update_progress(0, nullptr);
    EXPECT_EQ(_read_all(out), "\r[>" + std::string(68, ' ') + "] (  0% ) ");
    EXPECT_EQ(_read_all(err), "");
    display.mute_messages(false);
    display.message(0, "back");
    EXPECT_EQ(_read_all(out), "back\n");
}

// The printers write through message, so muting silences them. The fingerprint's four words are
// printed as eight-digit hex. A token holding "%s" comes out unchanged, so it is passed as an
// argument rather than used as the format.
TEST_F(CLI_DisplayTest, ResultPrinters) {
    CLI_Display display(out, err, false);
    _display_app_version(display);
    _display_fingerprint(display, Fingerprint{0x1A2B3C4D, 0, 0xFFFFFFFF, 0xABC});
    _display_jwt(display, "eyJ.payload.sig %s");
    EXPECT_EQ(_read_all(out), "Updater (Version: 2.11.4 Sep 23 2025)\n"
                              "[ 1A2B3C4D 00000000 FFFFFFFF 00000ABC ]\n"
                              "eyJ.payload.sig %s\n");
    display.mute_messages(true);
    _display_app_version(display);
    EXPECT_EQ(_read_all(out), "");
}

// Runs a default-constructed display in a child whose standard output is the given descriptor, so the
// real terminal test of standard output decides.
void _draw_in_child(int stdoutFd) {
    // _exit in the child skips exit handlers and the stdio buffers copied from the test process,
    // so only what the display wrote out itself reaches the descriptor. A failed ASSERT here
    // returns from this helper only.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(stdoutFd, STDOUT_FILENO);
        CLI_Display display;
        display.update_progress(1.0, nullptr);
        display.message(UpdaterDisplayInterface::INFO, "message");
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Reads until nothing arrives for 200 ms, or until read reports end of data or an error. It
// therefore returns once the child's output has been read, without needing an end-of-file.
std::string _drain(int fd) {
    std::string text;
    char buffer[512];
    pollfd ready{fd, POLLIN, 0};
    while (poll(&ready, 1, 200) == 1 && (ready.revents & POLLIN)) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// Raw mode keeps the terminal from turning "\n" into "\r\n", so the bytes read match what was
// written. On the terminal the bar comes before the message, and through the pipe only the message
// arrives.
TEST(CLI_DisplayTerminalTest, BarsOnARealTerminalOnly) {
    int master = -1;
    int slave = -1;
    termios raw{};
    cfmakeraw(&raw);
    ASSERT_EQ(openpty(&master, &slave, nullptr, &raw, nullptr), 0);
    _draw_in_child(slave);
    EXPECT_EQ(_drain(master), "\r[" + std::string(69, '=') + "> ] (100% ) message\n");
    close(slave);
    close(master);

    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    _draw_in_child(pipeFds[1]);
    // With the parent's write end closed, a read past the child's output returns zero instead of
    // waiting.
    close(pipeFds[1]);
    EXPECT_EQ(_drain(pipeFds[0]), "message\n");
    close(pipeFds[0]);
}

} // namespace
