/*
 * Walks each piece of the body through five places, resuming where the last piece stopped, so a
 * line may be cut across any number of pieces.
 */
#include "StreamedAnswer.h"

#include <algorithm>
#include <cstring>

bool StreamedAnswer::Accepts(int64_t status) {
    return status == HTTP_OK;
}

void StreamedAnswer::Take(const char* data, size_t length) {
    const char* end = data + length;
    while (data < end && place != Place::AFTER) {
        if (place == Place::BEFORE_FIRST || place == Place::BEFORE_SECOND) {
            while (data < end && *data == '\n')
                ++data;
            if (data == end)
                return;
            // firstLine exists only once a byte other than a newline arrives, so a body of
            // newlines alone leaves none.
            if (place == Place::BEFORE_FIRST)
                firstLine.emplace();
            place = place == Place::BEFORE_FIRST ? Place::FIRST : Place::SECOND;
        }
        const char* lineEnd = static_cast<const char*>(memchr(data, '\n', static_cast<size_t>(end - data)));
        const char* pieceEnd = lineEnd != nullptr ? lineEnd : end;
        if (place == Place::FIRST) {
            // Keeps at most KEPT_FIRST_LINE + 1 characters: with 60 kept and 10 arriving, room is
            // 5, making 65, after which room is 0.
            size_t room = KEPT_FIRST_LINE + 1 - std::min(firstLine->size(), KEPT_FIRST_LINE + 1);
            firstLine->append(data, std::min(room, static_cast<size_t>(pieceEnd - data)));
            if (lineEnd != nullptr)
                place = BeginsWithOk() ? Place::BEFORE_SECOND : Place::AFTER;
        } else {
            if (pieceEnd > data)
                sink(data, static_cast<size_t>(pieceEnd - data));
            if (lineEnd != nullptr)
                place = Place::AFTER;
        }
        data = pieceEnd;
    }
}
