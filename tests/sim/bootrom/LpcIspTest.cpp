#include "LpcIsp.h"
#include "LpcUu.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace {

constexpr uint32_t RAM_BUFFER = 0x10001000;

// A synchronised boot ROM with echo off, fed text directly, with what it answers collected.
class Rom {
public:
    Rom() {
        isp.SetOutput([this](const std::string& text) { answers += text; });
        Send("?");
        Send("Synchronized\r\n");
        Send("14746\r\n");
        Send("A 0\r\n");
    }

    void Send(const std::string& text) {
        isp.Receive(reinterpret_cast<const uint8_t*>(text.data()), text.size());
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

    // A four-byte RAM write, its data line and its checksum.
    std::string WriteWord(const std::vector<uint8_t>& bytes, uint32_t checksum) {
        answers.clear();
        Send("W " + std::to_string(RAM_BUFFER) + " 4\r\n");
        const std::string code = answers;
        return code + Resend(bytes, checksum);
    }

    // The data line and checksum again, after a RESEND.
    std::string Resend(const std::vector<uint8_t>& bytes, uint32_t checksum) {
        return Answer(qvsim::LpcUu_Encode(bytes.data(), bytes.size()) + "\r\n" + std::to_string(checksum) +
                      "\r\n");
    }

    qvsim::LpcIsp isp;
    std::string answers;
};

uint32_t _sum(const std::vector<uint8_t>& bytes) {
    return std::accumulate(bytes.begin(), bytes.end(), 0u);
}

TEST(LpcIsp, SynchronisesAndEchoesUntilToldNotTo) {
    qvsim::LpcIsp isp;
    std::string answers;
    isp.SetOutput([&](const std::string& text) { answers += text; });
    const std::string handshake = "x?Synchronized\r\n14746\r\nA 0\r\nJ\r\n";
    isp.Receive(reinterpret_cast<const uint8_t*>(handshake.data()), handshake.size());
    EXPECT_EQ(answers, "Synchronized\r\nSynchronized\r\nOK\r\n14746\r\nOK\r\nA 0\r\n0\r\n0\r\n" +
                           std::to_string(qvsim::LpcIdentity{}.partId) + "\r\n");
    EXPECT_TRUE(isp.Synchronized());
    EXPECT_FALSE(isp.Echo());
}

TEST(LpcIsp, CommandsFollowTheChipsRules) {
    const struct {
        std::vector<std::string> commands;
        std::string codes;
    } cases[] = {
        {{"X 1", "P 1", "P x 2", "U 1"}, "1,12,12,16"},
        {{"E 0 0", "C 0 268439552 256", "G 0 T"}, "15,15,15"},
        {{"U 23130", "E 0 0", "P 0 0", "E 0 0", "E 0 0"}, "0,9,0,0,9"},
        {{"P 3 2", "P 0 30", "P 29 29"}, "7,7,0"},
        {{"W 268435456 4", "W 268439553 4", "W 268439552 6", "W 268468224 4"}, "14,13,6,14"},
        {{"U 23130", "P 0 1", "C 128 268439552 256", "C 0 268439553 256", "C 0 268439552 300",
          "C 524032 268439552 512", "C 0 268439552 4096", "C 0 268439552 4096"},
         "0,0,3,2,6,5,0,9"},
        {{"B 1200 1", "B 9600 3", "B 115200 1"}, "17,18,0"},
    };
    for (const auto& [commands, codes] : cases) {
        Rom rom;
        EXPECT_EQ(rom.Codes(commands), codes) << commands.front();
    }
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

} // namespace
