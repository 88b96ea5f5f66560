#ifndef UPDATER_HTTPREQUEST_H
#define UPDATER_HTTPREQUEST_H

#include "HTTPBodyStream.h"
#include "HTTPResponse.h"
#include "aError.h"

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

// A failed transfer: what() is libcurl's description of its error; Cause() says what happened in words
// for the user: refused, timed out, too large, cut off.
class HTTPRequestError : public std::runtime_error {
public:
    HTTPRequestError(const char* description, std::string cause, aErr code)
        : std::runtime_error(description), cause(std::move(cause)), code(code) {}
    const std::string& Cause() const { return cause; }
    // The library's code for the cause: aErrConnection, aErrTimeout, aErrNotFound, aErrSize or aErrIO.
    aErr Code() const { return code; }

private:
    std::string cause;
    aErr code;
};

// HTTP GET through libcurl. https peers are verified against the system's certificate store.
class HTTPRequest {
public:
    // How long a transfer may take and how much it may bring before it is abandoned as failed.
    struct Limits {
        long connectTimeoutMs;
        long lowSpeedBytesPerSecond; // a transfer that stays slower than this
        long lowSpeedTimeSeconds;    // for this long is abandoned
        long totalTimeoutMs;         // the whole transfer, connection to last byte
        uint64_t largestAnswer;      // bytes of body; a larger answer is refused or cut short
    };
    // A modem-speed link still brings a real build (a few MiB of base64) within the deadline; a peer
    // trickling a few bytes a second is left after half a minute. The largest answer leaves room for a
    // BIRD file of 48 MiB, far beyond any real build, and bounds what a runaway server can make the
    // process hold.
    static constexpr Limits DEFAULT_LIMITS = {15000, 1024, 30, 10 * 60 * 1000, 64ull * 1024 * 1024};
    // Tests shorten the limits of a child process through this variable, read once: the five figures of
    // Limits in order, as LimitsText writes them. Anything else there leaves the defaults.
    static constexpr const char* LIMITS_ENV = "QV_HTTP_LIMITS";

    // Appends "?key=value&..." in key order (keys and values unencoded) and fetches the URL. Throws
    // HTTPRequestError when the transfer fails, times out or exceeds the limits, std::runtime_error when
    // no transfer can be made. A body that stream accepts goes there and not into the response; the
    // limits count it all the same.
    static HTTPResponse GET(const std::string& url, const std::map<std::string, std::string>& parameters,
                            HTTPBodyStream* stream = nullptr);

    // For every later GET of the process; tests shorten them to meet stalled servers quickly.
    static void SetLimits(const Limits& limits);
    static Limits GetLimits();

    // "CONNECT_MS,LOW_SPEED_BYTES,LOW_SPEED_SECONDS,TOTAL_MS,LARGEST_ANSWER", and back; every figure
    // must be a positive whole number.
    static std::string LimitsText(const Limits& limits);
    static std::optional<Limits> ParseLimits(const std::string& text);
};

#endif
