#include "HTTPRequest.h"

#include "Log.h"

#include <curl/curl.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

namespace {

constexpr size_t LOGGED_DATA_LENGTH = 100;
constexpr size_t LIMIT_FIGURES = 5;
constexpr long RECEIVE_BUFFER_BYTES = 100 * 1024;

HTTPRequest::Limits _limits_from_environment() {
    const char* text = std::getenv(HTTPRequest::LIMITS_ENV);
    std::optional<HTTPRequest::Limits> parsed =
        text == nullptr ? std::nullopt : HTTPRequest::ParseLimits(text);
    return parsed.value_or(HTTPRequest::DEFAULT_LIMITS);
}

// Read by the download thread as well as the calling thread.
std::mutex limitsMutex;
HTTPRequest::Limits limits = _limits_from_environment();

// What the write callback fills, and whether it refused an answer for its size.
struct Reception {
    CURL* curl;
    HTTPResponse* response;
    HTTPBodyStream* stream;
    uint64_t largest;
    uint64_t received = 0;
    bool tooLarge = false;
    bool asked = false;     // the stream was asked whether it takes the body
    bool streaming = false; // and said yes
};

// The room the body needs for needed bytes: all of an announced length at once, else a power of two, so
// that a growth copies at most half the limit and what is held stays near the limit, never twice it.
uint64_t _room_for(const Reception& reception, uint64_t needed) {
    uint64_t room = reception.response->get_response().capacity();
    if (needed <= room)
        return room;
    curl_off_t announced = -1;
    if (curl_easy_getinfo(reception.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0 && static_cast<uint64_t>(announced) >= needed)
        room = static_cast<uint64_t>(announced);
    else
        room = std::bit_ceil(std::max(needed, 2 * room));
    return std::min(room, reception.largest);
}

size_t _rcv_data(char* data, size_t size, size_t count, void* user) {
    auto* reception = static_cast<Reception*>(user);
    HTTPResponse* response = reception->response;
    size_t length = size * count;
    // The received bytes carry no terminating zero, so the precision never exceeds their count.
    int shown = static_cast<int>(std::min(length, LOGGED_DATA_LENGTH));
    Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%100.*s]\n", static_cast<int>(size),
             static_cast<int>(count), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(response)), shown,
             data);
    // Stopping here, before the bytes are kept, is what bounds the memory a runaway answer can take.
    if (reception->received + length > reception->largest) {
        reception->tooLarge = true;
        Log::log(DEBUG_ServerComm, "rcv_data returns 0: the answer exceeds %llu bytes\n",
                 static_cast<unsigned long long>(reception->largest));
        return 0;
    }
    reception->received += length;
    if (reception->stream != nullptr && !reception->asked) {
        long status = 0;
        curl_easy_getinfo(reception->curl, CURLINFO_RESPONSE_CODE, &status);
        reception->asked = true;
        reception->streaming = reception->stream->Accepts(status);
    }
    if (reception->streaming) {
        reception->stream->Take(data, length);
    } else {
        response->reserve(static_cast<size_t>(_room_for(*reception, reception->received)));
        response->process(data, length);
    }
    Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", static_cast<int>(length));
    return length;
}

std::string _request_text(const std::string& url, const std::map<std::string, std::string>& parameters) {
    std::string text = url;
    if (!parameters.empty()) {
        text += "?";
        for (const auto& [key, value] : parameters)
            text += key + "=" + value + "&";
    }
    return text;
}

CURLcode _set_options(CURL* curl, Reception& reception, char* errorText) {
    HTTPRequest::Limits current = HTTPRequest::GetLimits();
    reception.largest = current.largestAnswer;
    CURLcode result = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (result == CURLE_OK)
            result = curl_easy_setopt(curl, option, value);
    };
    // Larger pieces than libcurl's 16 KiB: a build's answer runs to megabytes, and every piece costs a
    // read and a pass through the decoder.
    set(CURLOPT_BUFFERSIZE, RECEIVE_BUFFER_BYTES);
    set(CURLOPT_WRITEFUNCTION, _rcv_data);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&reception));
    set(CURLOPT_URL, reception.response->get_request().c_str());
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYSTATUS, 0L);
    // Time-outs must not raise signals: downloads run on a second thread.
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, errorText);
    set(CURLOPT_CONNECTTIMEOUT_MS, current.connectTimeoutMs);
    set(CURLOPT_LOW_SPEED_LIMIT, current.lowSpeedBytesPerSecond);
    set(CURLOPT_LOW_SPEED_TIME, current.lowSpeedTimeSeconds);
    set(CURLOPT_TIMEOUT_MS, current.totalTimeoutMs);
    // An answer that announces its length is refused before any of it is taken.
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(current.largestAnswer));
    return result;
}

std::string _larger_than(uint64_t largest) {
    return "answer larger than " + std::to_string(largest) + " bytes";
}

// The failure in the words a user needs: refused, timed out, no secure connection, too large, or libcurl's
// own detail.
std::string _cause(CURL* curl, CURLcode result, const char* errorText, const Reception& reception) {
    long systemError = 0;
    curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &systemError);
    std::string detail = *errorText != '\0' ? errorText : curl_easy_strerror(result);
    switch (result) {
    case CURLE_COULDNT_RESOLVE_HOST:
        return "host not found: " + detail;
    case CURLE_COULDNT_CONNECT:
        if (systemError == ECONNREFUSED)
            return "connection refused";
        return "could not connect: " + detail;
    case CURLE_OPERATION_TIMEDOUT:
        return "timed out: " + detail;
    case CURLE_SSL_CONNECT_ERROR:
        return "no secure connection, the server may not speak HTTPS (try http://): " + detail;
    case CURLE_PEER_FAILED_VERIFICATION:
        return "the server's certificate was not accepted: " + detail;
    case CURLE_FILESIZE_EXCEEDED:
        return _larger_than(reception.largest);
    case CURLE_WRITE_ERROR:
        if (reception.tooLarge)
            return _larger_than(reception.largest);
        break;
    default:
        break;
    }
    return "transfer failed: " + detail;
}

// The library's code for a transfer that failed, as _cause tells it.
aErr _code(CURLcode result, const Reception& reception) {
    switch (result) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
        return aErrConnection;
    case CURLE_OPERATION_TIMEDOUT:
        return aErrTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
        return aErrNotFound;
    case CURLE_FILESIZE_EXCEEDED:
        return aErrSize;
    case CURLE_WRITE_ERROR:
        return reception.tooLarge ? aErr(aErrSize) : aErr(aErrIO);
    default:
        return aErrIO;
    }
}

bool _positive_figure(const std::string& text, uint64_t& value) {
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::strtoull(text.c_str(), nullptr, 10);
    return value > 0;
}

} // namespace

HTTPResponse HTTPRequest::GET(const std::string& url, const std::map<std::string, std::string>& parameters,
                              HTTPBodyStream* stream) {
    CURL* curl = curl_easy_init();
    HTTPResponse response(_request_text(url, parameters));
    if (curl == nullptr)
        throw std::runtime_error("Could not create curl instance");

    char errorText[CURL_ERROR_SIZE] = "";
    Reception reception{curl, &response, stream, 0};
    CURLcode result = _set_options(curl, reception, errorText);
    long status = 0;
    if (result == CURLE_OK) {
        Log::log(DEBUG_ServerComm, "GET(%s)\n", response.get_request().c_str());
        result = curl_easy_perform(curl);
    }
    if (result == CURLE_OK)
        result = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (result != CURLE_OK) {
        HTTPRequestError error(curl_easy_strerror(result), _cause(curl, result, errorText, reception),
                               _code(result, reception));
        curl_easy_cleanup(curl);
        throw error;
    }
    curl_easy_cleanup(curl);
    response.set_status(status);
    return response;
}

void HTTPRequest::SetLimits(const Limits& value) {
    std::lock_guard<std::mutex> lock(limitsMutex);
    limits = value;
}

HTTPRequest::Limits HTTPRequest::GetLimits() {
    std::lock_guard<std::mutex> lock(limitsMutex);
    return limits;
}

std::string HTTPRequest::LimitsText(const Limits& value) {
    return std::to_string(value.connectTimeoutMs) + "," + std::to_string(value.lowSpeedBytesPerSecond) + "," +
           std::to_string(value.lowSpeedTimeSeconds) + "," + std::to_string(value.totalTimeoutMs) + "," +
           std::to_string(value.largestAnswer);
}

std::optional<HTTPRequest::Limits> HTTPRequest::ParseLimits(const std::string& text) {
    uint64_t figures[LIMIT_FIGURES];
    size_t start = 0;
    for (size_t i = 0; i < LIMIT_FIGURES; ++i) {
        size_t end = i + 1 < LIMIT_FIGURES ? text.find(',', start) : text.size();
        if (end == std::string::npos || !_positive_figure(text.substr(start, end - start), figures[i]))
            return std::nullopt;
        start = end + 1;
    }
    for (size_t i = 0; i + 1 < LIMIT_FIGURES; ++i)
        if (figures[i] > static_cast<uint64_t>(std::numeric_limits<long>::max()))
            return std::nullopt;
    return Limits{static_cast<long>(figures[0]), static_cast<long>(figures[1]), static_cast<long>(figures[2]),
                  static_cast<long>(figures[3]), figures[4]};
}
