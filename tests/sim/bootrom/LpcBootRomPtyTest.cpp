#include "LpcBootRomPty.h"
#include "RawClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

constexpr uint32_t RATE = 9600;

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
        // Echoed, so the boot ROM's line carries every character back besides its answers.
        {"Synchronized\r\n14746\r\nA 0\r\n", "Synchronized\r\nOK\r\n14746\r\nOK\r\nA 0\r\n0\r\n", 1 + 37},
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

} // namespace
