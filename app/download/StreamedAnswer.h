#ifndef UPDATER_STREAMEDANSWER_H
#define UPDATER_STREAMEDANSWER_H

#include "HTTPBodyStream.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// The update server's answer read as it arrives, for an answer whose one result line is too large to be
// held: lines split at newlines (runs of newlines count as one), the first line kept for its "ok", the
// second handed on piece by piece, and the rest passed over. Only an answer of status 200 is taken, and
// the second line is handed on only after a first line that begins with "ok".
class StreamedAnswer : public HTTPBodyStream {
public:
    using Sink = std::function<void(const char* data, size_t length)>;

    static constexpr int64_t HTTP_OK = 200;
    // Enough of the first line for all that is read from it: its "ok" and the start a user is shown.
    static constexpr size_t KEPT_FIRST_LINE = 64;

    explicit StreamedAnswer(Sink resultLine) : sink(std::move(resultLine)) {}

    bool Accepts(int64_t status) override;
    void Take(const char* data, size_t length) override;

    // The first line as far as it is kept (KEPT_FIRST_LINE characters and one more when it is longer),
    // none when the body has no line at all.
    const std::optional<std::string>& FirstLine() const { return firstLine; }
    bool BeginsWithOk() const { return firstLine && firstLine->compare(0, 2, "ok") == 0; }

private:
    enum class Place { BEFORE_FIRST, FIRST, BEFORE_SECOND, SECOND, AFTER };

    Sink sink;
    Place place = Place::BEFORE_FIRST;
    std::optional<std::string> firstLine;
};

#endif
