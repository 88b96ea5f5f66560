#include "LpcBootRomPty.h"
#include "RawClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr uint32_t RATE = 9600;

std::vector<uint8_t> _bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

std::string _text(const std::vector<uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// The least time a UART at RATE takes to carry that many characters of ten bits.
std::chrono::microseconds _line_time(size_t characters) {
    return std::chrono::microseconds(characters * 10 * 1'000'000 / RATE);
}

// Each answer can only be complete once the line has carried the question's first character in and the
// whole answer out; where the boot ROM answers only at the end of a line, once the whole question went in
// and the answer came out.
TEST(LpcBootRomPty, APacedLineCarriesEachWayNoFasterThanItsRate) {
    qvsim::LpcIsp isp;
    qvsim::LpcBootRomPty pty(isp, RATE);
    RawClient host = RawClient::Terminal(pty.SlavePath());
    const std::string partId = std::to_string(qvsim::LpcIdentity{}.partId);
    const struct {
        std::string question;
        std::string answer;
        size_t leastCharacters;
    } exchanges[] = {
        {"?", "Synchronized\r\n", 1 + 14},
        // Echoed, so the boot ROM's line carries every character back besides its answers, up to the
        // line end that switches echo off.
        {"Synchronized\r\n14746\r\nA 0\r\n", "Synchronized\rOK\r\n\n14746\rOK\r\n\nA 0\r0\r\n", 1 + 36},
        // After a pause, which lends the line no time: a long line in, a short answer out.
        {"J" + std::string(100, ' ') + "\r\n", "0\r\n" + partId + "\r\n", 103 + 5 + partId.size()},
    };
    for (const auto& [question, answer, leastCharacters] : exchanges) {
        const auto start = std::chrono::steady_clock::now();
        host.Send(std::vector<uint8_t>(question.begin(), question.end()));
        const std::vector<uint8_t> got = host.Read(answer.size(), 10s);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        ASSERT_EQ(std::string(got.begin(), got.end()), answer);
        EXPECT_GE(elapsed, _line_time(leastCharacters)) << question;
    }
}

// The answer to flash work comes no sooner than the work's time after the boot ROM took its line, and a
// command sent right behind it waits in the line meanwhile and is answered after it.
TEST(LpcBootRomPty, FlashWorkHoldsTheAnswerAndWhatTheHostSendsMeanwhile) {
    const qvsim::LpcFlashTiming timing{40ms, 2ms};
    const std::string partAnswer = "0\r\n" + std::to_string(qvsim::LpcIdentity{}.partId) + "\r\n";
    const struct {
        std::string work;
        std::chrono::microseconds least;
    } cases[] = {
        {"P 0 4\r\nE 0 4\r\n", 5 * timing.erasePerSector},
        {"P 0 0\r\nC 0 268439552 4096\r\n", 16 * timing.programPer256Bytes},
    };
    for (const auto& [work, least] : cases) {
        qvsim::LpcIsp isp({}, timing);
        qvsim::LpcBootRomPty pty(isp);
        RawClient host = RawClient::Terminal(pty.SlavePath());
        const std::string handshake = "Synchronized\r\nSynchronized\rOK\r\n\n14746\rOK\r\n\nA 0\r0\r\n0\r\n";
        host.Send(_bytes("?Synchronized\r\n14746\r\nA 0\r\nU 23130\r\n"));
        ASSERT_EQ(_text(host.Read(handshake.size(), 10s)), handshake);

        const auto start = std::chrono::steady_clock::now();
        host.Send(_bytes(work + "J\r\n"));
        const std::string answer = "0\r\n0\r\n" + partAnswer;
        ASSERT_EQ(_text(host.Read(answer.size(), 10s)), answer) << work;
        EXPECT_GE(std::chrono::steady_clock::now() - start, least) << work;
    }
}

} // namespace
