#include "StreamedAnswer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct Reading {
    std::optional<std::string> firstLine;
    std::string payload;
    size_t emptyPieces = 0;
};

// The answer given in two pieces cut at cut, as the transfer may split it anywhere.
Reading _read(const std::string& body, size_t cut) {
    Reading reading;
    StreamedAnswer answer([&](const char* data, size_t length) {
        reading.payload.append(data, length);
        reading.emptyPieces += length == 0;
    });
    answer.Take(body.data(), cut);
    answer.Take(body.data() + cut, body.size() - cut);
    reading.firstLine = answer.FirstLine();
    return reading;
}

// Lines as the server's other answers are read: runs of newlines count as one, a carriage return stays
// in its line, the second line is the result and later lines are passed over; an answer that does not
// begin with "ok" hands nothing on. Each body is cut at every place.
TEST(StreamedAnswerTest, KeepsTheFirstLineAndHandsOnTheSecondWhereverTheBodyIsCut) {
    struct Case {
        std::string body;
        std::optional<std::string> firstLine;
        std::string payload;
    };
    const std::vector<Case> cases = {
        {"ok\nQUJD\n", "ok", "QUJD"},
        {"ok\nQUJD", "ok", "QUJD"},
        {"\n\nok\r\n\n\nQUJD\r\nlater\nlines\n", "ok\r", "QUJD\r"},
        {"okay\nQUJD\nQUI=\n", "okay", "QUJD"},
        {"ok\n", "ok", ""},
        {"ok\n\n\n", "ok", ""},
        {"ok", "ok", ""},
        {"", std::nullopt, ""},
        {"\n\n", std::nullopt, ""},
        {"error: no build\nQUJD\n", "error: no build", ""},
        {" ok\nQUJD\n", " ok", ""},
        {std::string("ok\nQU\0D\n", 8), "ok", std::string("QU\0D", 4)},
    };
    for (const Case& c : cases) {
        for (size_t cut = 0; cut <= c.body.size(); cut++) {
            Reading reading = _read(c.body, cut);
            EXPECT_EQ(reading.firstLine, c.firstLine) << "[" << c.body << "] cut at " << cut;
            EXPECT_EQ(reading.payload, c.payload) << "[" << c.body << "] cut at " << cut;
            EXPECT_EQ(reading.emptyPieces, 0u) << "[" << c.body << "] cut at " << cut;
        }
    }
}

// A first line without end is kept only as far as anything reads it.
TEST(StreamedAnswerTest, KeepsALongFirstLineShort) {
    std::string line(10 * StreamedAnswer::KEPT_FIRST_LINE, 'x');
    Reading reading = _read(line + "\nQUJD\n", 3 * StreamedAnswer::KEPT_FIRST_LINE);
    EXPECT_EQ(reading.firstLine, line.substr(0, StreamedAnswer::KEPT_FIRST_LINE + 1));
    EXPECT_EQ(reading.payload, "");
}

} // namespace
