#ifndef UPDATER_HTTPBODYSTREAM_H
#define UPDATER_HTTPBODYSTREAM_H

#include <cstddef>
#include <cstdint>

// Takes the body of an answer piece by piece as it arrives, in place of the response that would hold it
// whole.
class HTTPBodyStream {
public:
    virtual ~HTTPBodyStream() = default;
    // Asked once the status is known, before the first byte of the body: true to take the body here,
    // false to leave it in the response as usual.
    virtual bool Accepts(int64_t status) = 0;
    virtual void Take(const char* data, size_t length) = 0;
};

#endif
