#include "LpcIsp.h"
#include "LpcUu.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr uint32_t RAM_BUFFER = 0x10001000;
const std::string PART_ANSWER = "0\r\n" + std::to_string(qvsim::LpcIdentity{}.partId) + "\r\n";

uint32_t _sum(const std::vector<uint8_t>& bytes) {
    return std::accumulate(bytes.begin(), bytes.end(), 0u);
}

// A synchronised boot ROM with echo off, fed text directly, with what it answers collected. Its flash
// takes no time unless the case gives a timing.
class Rom {
public:
    explicit Rom(qvsim::LpcFlashTiming timing = qvsim::LpcFlashTiming::Instant()) : isp({}, timing) {
        isp.SetOutput([this](const std::string& text) { answers += text; });
        Send("?");
        Send("Synchronized\r\n");
        Send("14746\r\n");
        Send("A 0\r\n");
    }

    qvsim::LpcIspIntake Send(const std::string& text) {
        return isp.Receive(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    }

    // What the boot ROM answers to text.
    std::string Answer(const std::string& text) {
        answers.clear();
        Send(text);
        return answers;
    }

    // The return code answered to each command line in turn.
    std::string Codes(const std::vector<std::string>& commands) {
        std::string codes;
        for (const std::string& command : commands) {
            const std::string answer = Answer(command + "\r\n");
            codes += (codes.empty() ? "" : ",") + answer.substr(0, answer.find("\r\n"));
        }
        return codes;
    }

    // A four-byte RAM write, its data line and its checksum, each line ending in `end`.
    std::string WriteWord(const std::vector<uint8_t>& bytes, uint32_t checksum,
                          const std::string& end = "\r\n") {
        answers.clear();
        Send("W " + std::to_string(RAM_BUFFER) + " 4" + end);
        const std::string code = answers;
        return code + Resend(bytes, checksum, end);
    }

    // The data line and checksum again, after a RESEND.
    std::string Resend(const std::vector<uint8_t>& bytes, uint32_t checksum,
                       const std::string& end = "\r\n") {
        return Answer(qvsim::LpcUu_Encode(bytes.data(), bytes.size()) + end + std::to_string(checksum) + end);
    }

    // The word copied to flash at address, which must be in sector 0.
    void Program(uint32_t address, const std::vector<uint8_t>& word) {
        ASSERT_EQ(WriteWord(word, _sum(word)), "0\r\nOK\r\n");
        ASSERT_EQ(Codes({"U 23130", "P 0 0", "C " + std::to_string(address) + " 268439552 256"}), "0,0,0");
    }

    qvsim::LpcIsp isp;
    std::string answers;
};

// Every byte is echoed as it is taken; the line acts on its CR, and the LF after it is taken and echoed
// after the answer, once echo is off no more.
TEST(LpcIsp, SynchronisesAndEchoesUntilToldNotTo) {
    qvsim::LpcIsp isp;
    std::string answers;
    isp.SetOutput([&](const std::string& text) { answers += text; });
    const std::string handshake = "x?Synchronized\r\n14746\r\nA 0\r\nJ\r\n";
    const qvsim::LpcIspIntake intake =
        isp.Receive(reinterpret_cast<const uint8_t*>(handshake.data()), handshake.size());
    EXPECT_EQ(intake.taken, handshake.size());
    EXPECT_EQ(intake.work, 0us);
    EXPECT_EQ(answers, "Synchronized\r\nSynchronized\rOK\r\n\n14746\rOK\r\n\nA 0\r0\r\n" + PART_ANSWER);
    EXPECT_TRUE(isp.Synchronized());
    EXPECT_FALSE(isp.Echo());
}

TEST(LpcIsp, CommandsFollowTheChipsRules) {
    const struct {
        std::vector<std::string> commands;
        std::string codes;
    } cases[] = {
        {{"X 1", "P 1", "P x 2", "U 1", "M 0 0", "I 0"}, "1,12,12,16,12,12"},
        {{"E 0 0", "C 0 268439552 256", "G 0 T"}, "15,15,15"},
        {{"U 23130", "E 0 0", "P 0 0", "E 0 0", "E 0 0"}, "0,9,0,0,9"},
        {{"P 3 2", "P 0 30", "P 29 29"}, "7,7,0"},
        {{"W 268435456 4", "W 268439553 4", "W 268439552 6", "W 268468224 4"}, "14,13,6,14"},
        {{"U 23130", "P 0 1", "C 128 268439552 256", "C 0 268439553 256", "C 0 268439552 300",
          "C 524032 268439552 512", "C 0 268439552 4096", "C 0 268439552 4096"},
         "0,0,3,2,6,5,0,9"},
        {{"B 1200 1", "B 9600 3", "B 115200 1"}, "17,18,0"},
        // Compare: word addresses, both ranges mapped, a count of whole words; flash and RAM both count.
        {{"M 1 268439552 4", "M 0 268439554 4", "M 0 268468224 4", "M 524284 0 8", "M 0 268439552 6",
          "M 0 4 8", "M 268439552 268439556 8"},
         "13,13,14,14,6,0,0"},
        {{"I 3 2", "I 0 30", "I 0 29", "I 16 16"}, "7,7,0,0"},
        // Go: unlocked, Thumb mode, a word in flash or RAM; the chip then runs the code, so it comes last.
        {{"U 23130", "G 0 A", "G 0 X", "G 2 T", "G 524288 T", "G 268468224 T", "G 268435968 T"},
         "0,12,12,13,14,14,0"},
    };
    for (const auto& [commands, codes] : cases) {
        Rom rom;
        EXPECT_EQ(rom.Codes(commands), codes) << commands.front() << " " << commands.back();
    }
}

TEST(LpcIsp, GoStartsTheCodeAndLeavesTheBootRom) {
    Rom rom;
    ASSERT_EQ(rom.Codes({"U 23130", "G 268435968 T"}), "0,0");
    EXPECT_EQ(rom.isp.AwaitStarted(0ms), 0x10000200u);
    EXPECT_EQ(rom.Answer("J\r\n"), "");
}

TEST(LpcIsp, FlashOnlyClearsBitsUntilErased) {
    Rom rom;
    rom.Send("U 23130\r\n");
    const std::vector<uint8_t> first(4, 0x7F);
    ASSERT_EQ(rom.WriteWord(first, _sum(first)), "0\r\nOK\r\n");
    ASSERT_EQ(rom.Codes({"P 0 0", "C 256 268439552 256"}), "0,0");
    EXPECT_EQ(rom.isp.Memory(256, 4), first);

    const std::vector<uint8_t> second = {0x80, 0x82, 0x02, 0xFF};
    ASSERT_EQ(rom.WriteWord(second, _sum(second)), "0\r\nOK\r\n");
    ASSERT_EQ(rom.Codes({"P 0 0", "C 256 268439552 256"}), "0,0");
    const std::vector<uint8_t> anded = {0x00, 0x02, 0x02, 0x7F};
    EXPECT_EQ(rom.isp.Memory(256, 4), anded);
    const auto writes = rom.isp.FlashWrites();
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[1].address, 256u);
    EXPECT_EQ(std::vector<uint8_t>(writes[1].bytes.begin(), writes[1].bytes.begin() + 4), anded);

    ASSERT_EQ(rom.Codes({"P 0 0", "E 0 0"}), "0,0");
    EXPECT_EQ(rom.isp.Memory(256, 4), std::vector<uint8_t>(4, 0xFF));
}

// A difference is answered with the offset of its first word, a sector that is not blank with the offset
// of its first written word from the first sector checked, and that word.
TEST(LpcIsp, CompareAndBlankCheckTellWhereTheyFoundADifference) {
    Rom rom;
    // Flash from 256: the word, then the 252 zero bytes that followed it in RAM, then erased flash.
    rom.Program(256, {0x78, 0x56, 0x34, 0x12});
    const struct {
        std::string command;
        std::string answer;
    } cases[] = {
        {"M 256 268439552 256", "0\r\n"},       {"M 504 268440056 16", "10\r\n8\r\n"},
        {"M 0 256 8", "10\r\n0\r\n"},           {"I 0 0", "8\r\n256\r\n305419896\r\n"},
        {"I 0 1", "8\r\n256\r\n305419896\r\n"}, {"I 1 29", "0\r\n"},
    };
    for (const auto& [command, answer] : cases)
        EXPECT_EQ(rom.Answer(command + "\r\n"), answer) << command;

    ASSERT_EQ(rom.WriteWord({1, 0, 0, 0}, 1), "0\r\nOK\r\n");
    ASSERT_EQ(rom.Codes({"P 1 1", "C 4352 268439552 256"}), "0,0");
    EXPECT_EQ(rom.Answer("I 1 1\r\n"), "8\r\n256\r\n1\r\n");
}

// A line ends in CR, LF or both, in any order; line ends with nothing before them end no line, are not
// answered and are not recorded. Data and checksum lines end the same way.
TEST(LpcIsp, LinesEndInCrOrLfAndBlankLinesAreNone) {
    const struct {
        std::string text;
        std::string answer;
    } cases[] = {
        {"J\r\n", PART_ANSWER},           {"J\r", PART_ANSWER}, {"J\n", PART_ANSWER},
        {"\r\n\n\r\rJ\n\r", PART_ANSWER}, {"\r\n", ""},         {"J\rJ\n", PART_ANSWER + PART_ANSWER},
    };
    for (const auto& [text, answer] : cases) {
        Rom rom;
        const size_t before = rom.isp.Lines().size();
        EXPECT_EQ(rom.Answer(text), answer);
        const std::vector<std::string> lines = rom.isp.Lines();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
                  std::vector<std::string>(answer.size() / PART_ANSWER.size(), "J"));
    }
    const std::vector<uint8_t> word = {9, 8, 7, 6};
    for (const std::string end : {"\r", "\n", "\n\r\n"}) {
        Rom rom;
        EXPECT_EQ(rom.WriteWord(word, _sum(word), end), "0\r\nOK\r\n");
        EXPECT_EQ(rom.isp.Memory(RAM_BUFFER, 4), word);
    }
}

// ESC drops what was typed of a command, and ends a data phase: the next line is a command again, and RAM
// holds only the blocks confirmed before it.
TEST(LpcIsp, EscapeAbortsTheCommandBeingTypedAndADataPhase) {
    Rom rom;
    EXPECT_EQ(rom.Answer("P 0 0\x1bJ\r\n"), PART_ANSWER);
    EXPECT_EQ(rom.Answer("\x1b\r\n"), "");

    const std::vector<uint8_t> first = {1, 2, 3, 4};
    EXPECT_EQ(rom.Answer("W 268439552 8\r\n"), "0\r\n");
    EXPECT_EQ(rom.Answer(qvsim::LpcUu_Encode(first.data(), 4) + "\r\n\x1bJ\r\n"), PART_ANSWER);
    EXPECT_EQ(rom.isp.Memory(RAM_BUFFER, 8), std::vector<uint8_t>(8, 0));

    const std::string read = rom.Answer("R 0 4\r\n");
    ASSERT_EQ(read.substr(0, 3), "0\r\n");
    EXPECT_EQ(rom.Answer("\x1bJ\r\n"), PART_ANSWER) << "after a read's block";
}

// The chip echoes what it takes, so ESC comes back too while echo is on.
TEST(LpcIsp, EscapeIsEchoedLikeAnyByte) {
    Rom rom;
    rom.Send("A 1\r\n");
    EXPECT_EQ(rom.Answer("P 0\x1bJ\r\n"), "P 0\x1bJ\r" + PART_ANSWER + "\n");
}

// An erase or a copy to flash stops the intake at the line that started it, reports the work's time, and
// takes nothing until the work is done; then it answers, and takes the rest.
TEST(LpcIsp, FlashWorkHoldsTheAnswerAndTheInputUntilItIsDone) {
    const qvsim::LpcFlashTiming sheet;
    const struct {
        qvsim::LpcFlashTiming timing;
        std::string command;
        std::chrono::microseconds work;
    } cases[] = {
        {sheet, "E 0 29", 3s},
        {sheet, "E 16 16", 100ms},
        {sheet.Scaled(0.5), "E 0 29", 1500ms},
        {sheet, "C 0 268439552 256", 1ms},
        {sheet, "C 0 268439552 4096", 16ms},
        {sheet.Scaled(2), "C 0 268439552 4096", 32ms},
        {{250ms, 1500us}, "C 0 268439552 1024", 6ms},
    };
    for (const auto& [timing, command, work] : cases) {
        Rom rom(timing);
        ASSERT_EQ(rom.Codes({"U 23130", "P 0 29"}), "0,0");
        rom.answers.clear();
        const std::string rest = "\nJ\r\n";
        const qvsim::LpcIspIntake started = rom.Send(command + "\r" + rest);
        EXPECT_EQ(started.taken, command.size() + 1) << command;
        EXPECT_EQ(started.work, work) << command;
        EXPECT_EQ(rom.answers, "") << command;
        const qvsim::LpcIspIntake busy = rom.Send(rest);
        EXPECT_EQ(busy.taken, 0u) << command;
        EXPECT_EQ(busy.work, work) << command;
        rom.isp.FinishWork();
        EXPECT_EQ(rom.answers, "0\r\n") << command;
        EXPECT_EQ(rom.Answer(rest), PART_ANSWER) << command;
    }
}

// Only work that happens takes time: a refused erase answers at once.
TEST(LpcIsp, RefusedFlashWorkAnswersAtOnce) {
    Rom rom{qvsim::LpcFlashTiming{}};
    rom.answers.clear();
    const qvsim::LpcIspIntake locked = rom.Send("E 0 0\r\nU 23130\r\nE 0 0\r\n");
    EXPECT_EQ(locked.work, 0us);
    EXPECT_EQ(rom.answers, "15\r\n0\r\n9\r\n");
}

TEST(LpcIsp, ABadChecksumOrAnInjectedResendKeepsTheBlockOutOfRam) {
    Rom rom;
    const std::vector<uint8_t> word = {1, 2, 3, 4};
    EXPECT_EQ(rom.WriteWord(word, _sum(word) + 1), "0\r\nRESEND\r\n");
    EXPECT_EQ(rom.isp.Memory(RAM_BUFFER, 4), std::vector<uint8_t>(4, 0));
    rom.isp.InjectResends(1);
    EXPECT_EQ(rom.Resend(word, _sum(word)), "RESEND\r\n");
    EXPECT_EQ(rom.Resend(word, _sum(word)), "OK\r\n");
    EXPECT_EQ(rom.isp.Memory(RAM_BUFFER, 4), word);
}

TEST(LpcIsp, ASilentBootRomAnswersNothing) {
    Rom rom;
    rom.isp.SetSilent(true);
    EXPECT_EQ(rom.Answer("N\r\n"), "");
}

// The hung command is echoed up to its line end and then nothing more is, nor answered; other letters
// before it are answered, and a power cycle brings the boot ROM back.
TEST(LpcIsp, AChipThatHangsInACommandAnswersNothingFromThere) {
    Rom rom;
    rom.Send("A 1\r\n");
    rom.isp.FallSilentAt('E');
    EXPECT_EQ(rom.Answer("U 23130\r\nP 0 0\r\n"), "U 23130\r0\r\n\nP 0 0\r0\r\n\n");
    EXPECT_EQ(rom.Answer("E 0 0\r\nJ\r\n"), "E 0 0\r");
    EXPECT_EQ(rom.Answer("\x1b?J\r\n"), "");
    EXPECT_EQ(rom.isp.Lines().back(), "E 0 0");

    rom.isp.PowerCycle();
    EXPECT_EQ(rom.Answer("?"), "Synchronized\r\n");
}

} // namespace
