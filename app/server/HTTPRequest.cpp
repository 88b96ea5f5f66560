/*
 * Performs blocking HTTP GETs through libcurl. It builds the request URL from a parameter map and
 * streams the body into an HTTPResponse. GET creates an easy handle, applies verification and
 * time-out options, runs the transfer and records the HTTP status; the write callback hands each
 * received chunk to the response. The time-out limits sit in a mutex-guarded global: SetLimits
 * replaces them, and each GET copies them once while setting its options.
 */
#include "HTTPRequest.h"

#include "Log.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace {

constexpr size_t LOGGED_DATA_LENGTH = 100;

// Read by the download thread as well as the calling thread.
std::mutex limitsMutex;
HTTPRequest::Limits limits = HTTPRequest::DEFAULT_LIMITS;

// libcurl's write callback. Returning the full byte count tells libcurl the chunk was taken; any
// other value makes libcurl abort the transfer.
size_t _rcv_data(char* data, size_t size, size_t count, void* user) {
    auto* response = static_cast<HTTPResponse*>(user);
    size_t length = size * count;
    // The received bytes carry no terminating zero, so the precision never exceeds their count.
    int shown = static_cast<int>(std::min(length, LOGGED_DATA_LENGTH));
    // Only the low 32 bits of the response pointer are logged.
    Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%100.*s]\n", static_cast<int>(size),
             static_cast<int>(count), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(response)), shown,
             data);
    response->process(data, length);
    Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", static_cast<int>(length));
    return length;
}

std::string _request_text(const std::string& url, const std::map<std::string, std::string>& parameters) {
    std::string text = url;
    // Each pair is followed by '&', so a URL with parameters ends in one: {a:1, b:2} gives
    // url?a=1&b=2&. An empty map leaves the URL unchanged.
    if (!parameters.empty()) {
        text += "?";
        for (const auto& [key, value] : parameters)
            text += key + "=" + value + "&";
    }
    return text;
}

// Copies the limits once, under their lock. With the defaults, a connect must finish within 15
// seconds, and a transfer slower than 1 byte per second for 30 seconds is aborted. A host name
// mismatch or an unverifiable certificate fails the transfer, and OCSP stapling is not demanded.
CURLcode _set_options(CURL* curl, HTTPResponse& response) {
    HTTPRequest::Limits current = HTTPRequest::GetLimits();
    CURLcode result = CURLE_OK;
    // Stops setting options after the first failure, so result holds that first error code.
    auto set = [&](CURLoption option, auto value) {
        if (result == CURLE_OK)
            result = curl_easy_setopt(curl, option, value);
    };
    set(CURLOPT_WRITEFUNCTION, _rcv_data);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&response));
    set(CURLOPT_URL, response.get_request().c_str());
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYSTATUS, 0L);
    // Time-outs must not raise signals: downloads run on a second thread.
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, current.connectTimeoutMs);
    set(CURLOPT_LOW_SPEED_LIMIT, current.lowSpeedBytesPerSecond);
    set(CURLOPT_LOW_SPEED_TIME, current.lowSpeedTimeSeconds);
    return result;
}

} // namespace

HTTPResponse HTTPRequest::GET(const std::string& url, const std::map<std::string, std::string>& parameters) {
    CURL* curl = curl_easy_init();
    HTTPResponse response(_request_text(url, parameters));
    if (curl == nullptr)
        throw std::runtime_error("Could not create curl instance");

    CURLcode result = _set_options(curl, response);
    long status = 0;
    if (result == CURLE_OK) {
        Log::log(DEBUG_ServerComm, "GET(%s)\n", response.get_request().c_str());
        // The body arrives through _rcv_data during this call, which blocks until the transfer
        // ends.
        result = curl_easy_perform(curl);
    }
    if (result == CURLE_OK)
        result = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The handle is released before any throw, so no path leaves it allocated.
    curl_easy_cleanup(curl);
    if (result != CURLE_OK)
        throw std::runtime_error(curl_easy_strerror(result));
    // An HTTP error status such as 404 is not a libcurl failure here; it reaches the caller only
    // as the response's status.
    response.set_status(status);
    return response;
}

// Takes effect for GETs that set their options afterwards; a transfer already running keeps the
// limits it copied.
void HTTPRequest::SetLimits(const Limits& value) {
    std::lock_guard<std::mutex> lock(limitsMutex);
    limits = value;
}

HTTPRequest::Limits HTTPRequest::GetLimits() {
    std::lock_guard<std::mutex> lock(limitsMutex);
    return limits;
}
