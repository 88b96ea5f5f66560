/*
 * Asks the update server its questions, one GET each, and turns the answers into the callers'
 * values. Each operation goes through _ask, which clears this thread's failure note, makes the
 * request and lets an acceptance check decide. Line answers are split by _request and checked by
 * _accepted. A build answer streams through StreamedAnswer, and only its kept first line is
 * checked. Every failure path leaves its reason in lastFailure and lastFailureCode for LastFailure
 * and LastFailureCode to report.
 */
#include "UpdateServerRequest.h"

#include "DefaultServer.h"
#include "HTTPRequest.h"
#include "Log.h"
#include "SerialText.h"
#include "StreamedAnswer.h"
#include "aVersion.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>

// _ask falls back to this URL whenever the caller passes an empty one.
const char* const UpdateServerRequest::default_url = DEFAULT_SERVER_URL;

namespace {

using Parameters = std::map<std::string, std::string>;
using Lines = std::vector<std::string>;
using Version = std::array<uint8_t, 3>;

// Build-list lines shorter than this are skipped, and token lines shorter than this are refused;
// each token part must have at least SHORTEST_TOKEN_PART characters.
constexpr size_t SHORTEST_BUILD_LINE = 3;
constexpr size_t SHORTEST_TOKEN_LINE = 3;
constexpr size_t SHORTEST_TOKEN_PART = 2;
constexpr size_t SHOWN_ANSWER_LENGTH = 40;
// Keeps the first line held by a streamed answer longer than the part _shown_line shows, so a
// streamed "bad answer" text reads as it would for a whole body.
static_assert(SHOWN_ANSWER_LENGTH < StreamedAnswer::KEPT_FIRST_LINE, "a streamed first line shows whole");
const char* const NO_TOKEN = "bad answer: no token of three parts";

// Four words as eight uppercase hex digits each, joined by "%20" because GET does not encode
// values: {1,2,3,4} gives "00000001%2000000002%2000000003%2000000004", 41 characters.
std::string _fingerprint_text(const Fingerprint& fingerprint) {
    char text[64];
    snprintf(text, sizeof(text), "%08X%%20%08X%%20%08X%%20%08X", fingerprint[0], fingerprint[1],
             fingerprint[2], fingerprint[3]);
    return text;
}

// Lines split at newlines; runs of newlines count as one, so no line is empty.
Lines _split_lines(const std::string& body) {
    Lines lines;
    size_t start = 0;
    // For "ok\n\nabc" the empty stretch between the two newlines is dropped, giving {"ok","abc"}.
    // A '\r' stays on its line.
    while (start < body.size()) {
        size_t end = body.find('\n', start);
        if (end == std::string::npos)
            end = body.size();
        if (end > start)
            lines.push_back(body.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Everything before the first '\r' or '\n', or the whole text when there is neither.
std::string _cut_at_line_end(const std::string& text) {
    return text.substr(0, text.find_first_of("\r\n"));
}

// Every separator ends a field, so empty fields are kept. "a;b\r" gives {"a","b",""}, and "" gives
// {""}, so at least one field is always returned.
std::vector<std::string> _split(const std::string& text, const char* separators) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (true) {
        size_t end = text.find_first_of(separators, start);
        fields.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return fields;
        start = end + 1;
    }
}

// Why the last request of this thread failed; each thread asks its own questions.
constexpr int HTTP_NOT_FOUND = 404;

// Thread-local, so one thread's request never overwrites another's note.
thread_local std::string lastFailure;
thread_local aErr lastFailureCode = aErrNone;

// Notes why the calling thread's request failed.
void _note_failure(aErr code, std::string text) {
    lastFailureCode = code;
    lastFailure = std::move(text);
}

// The start of a line as the user may see it: printable characters only, cut short.
std::string _shown_line(const std::string& line) {
    std::string shown;
    for (char c : line.substr(0, SHOWN_ANSWER_LENGTH))
        shown += c >= ' ' && c < 0x7F ? c : '?';
    return line.size() > SHOWN_ANSWER_LENGTH ? shown + "..." : shown;
}

// The status and the first line of an answer checked: true when the status is 200 and the first line
// begins with "ok"; otherwise the reason is logged and noted.
bool _accepted(const char* name, const HTTPResponse& response, const std::optional<std::string>& firstLine) {
    const std::string& body = response.get_response();
    int status = static_cast<int>(response.get_status());
    // Status 404 is noted as aErrNotFound and any other status other than OK as aErrIO. The two
    // log calls differ only in how the name is printed.
    if (response.get_status() != StreamedAnswer::HTTP_OK) {
        if (std::string(name) == "ping")
            Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n", status, body.c_str());
        else
            Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name, status, body.c_str());
        _note_failure(status == HTTP_NOT_FOUND ? aErr(aErrNotFound) : aErr(aErrIO),
                      "HTTP status " + std::to_string(status));
        return false;
    }
    // Only the first two characters are compared, so "okay" passes and "o" or an empty answer
    // fails.
    if (!firstLine || firstLine->compare(0, 2, "ok") != 0) {
        Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name, response.get_request().c_str());
        _note_failure(aErrParse,
                      firstLine ? "bad answer: \"" + _shown_line(*firstLine) + "\"" : "bad answer: empty");
        return false;
    }
    return true;
}

// One GET, its answer checked by accept; false after any failure, with the reason logged and noted.
bool _ask(const char* name, const std::string& url, const Parameters& parameters, HTTPBodyStream* stream,
          const std::function<bool(const HTTPResponse&)>& accept) {
    const std::string& server = url.empty() ? std::string(UpdateServerRequest::default_url) : url;
    // Cleared first, so a success leaves no earlier failure behind.
    _note_failure(aErrNone, "");
    try {
        // accept runs inside the try, so its own exceptions are noted too.
        return accept(HTTPRequest::GET(server, parameters, stream));
    } catch (const HTTPRequestError& e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
        _note_failure(e.Code(), e.Cause());
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
        _note_failure(aErrIO, e.what());
    }
    return false;
}

// One GET; the answer's lines when the server said "ok", nothing after any failure.
std::optional<Lines> _request(const char* name, const std::string& url, const Parameters& parameters) {
    Lines lines;
    // The lambda fills lines by reference, and they are returned only when accepted.
    bool accepted = _ask(name, url, parameters, nullptr, [&](const HTTPResponse& response) {
        lines = _split_lines(response.get_response());
        return _accepted(name, response, lines.empty() ? std::nullopt : std::optional<std::string>(lines[0]));
    });
    return accepted ? std::optional<Lines>(std::move(lines)) : std::nullopt;
}

std::optional<Version> _parse_version(const std::string& text) {
    std::vector<std::string> parts = UpdateServerRequest::SplitQuorvantaVersion(text);
    if (parts.size() != 3)
        return std::nullopt;
    Version version;
    try {
        for (size_t i = 0; i < parts.size(); i++)
            version[i] = static_cast<uint8_t>(std::stoi(parts[i]) & 0xFF);
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion", e.what());
        return std::nullopt;
    }
    return version;
}

struct SortEntry {
    std::pair<std::string, std::string> build;
    std::optional<Version> version;
};

// Versions that are not three numbers come after every proper one, which keeps the ordering strict
// and weak as sorting requires.
bool _sortVersion(const SortEntry& a, const SortEntry& b) {
    // An absent a never comes first, and an absent b yields to any present a, so two absent
    // versions compare equal.
    if (!a.version)
        return false;
    if (!b.version)
        return true;
    const Version& x = *a.version;
    const Version& y = *b.version;
    // a comes first when aVersion_IsAtLeastCompare finds b's version not at least a's.
    return !aVersion_IsAtLeastCompare(y[0], y[1], y[2], x[0], x[1], x[2]);
}

} // namespace

bool UpdateServerRequest::ping(const std::string& url) {
    return _request("ping", url, {{"op", "hi"}, {"rv", "2"}}).has_value();
}

bool UpdateServerRequest::QueryBuild(uint32_t serial, std::string& build, std::string& firmware,
                                     const std::string& url) {
    std::optional<Lines> lines = _request("QueryBuild", url, {{"op", "qu"}, {"sn", SerialText(serial)}});
    if (!lines)
        return false;
    if (lines->size() > 1)
        build = (*lines)[1];
    if (lines->size() > 2)
        firmware = _cut_at_line_end((*lines)[2]);
    return true;
}

bool UpdateServerRequest::GetBuild(uint32_t serial, const std::string& firmware, const std::string& build,
                                   std::string& payload, const std::string& url, bool noCalibration) {
    payload.clear();
    auto append = [&payload](const char* data, size_t length) { payload.append(data, length); };
    if (GetBuild(serial, firmware, build, append, url, noCalibration))
        return true;
    // Cleared again because the sink may have appended part of the payload before the failure.
    payload.clear();
    return false;
}

bool UpdateServerRequest::GetBuild(uint32_t serial, const std::string& firmware, const std::string& build,
                                   const PayloadSink& sink, const std::string& url, bool noCalibration) {
    // answer is the body stream GET writes into. Only its first line is checked, since the payload
    // itself goes to sink.
    StreamedAnswer answer(sink);
    return _ask("GetBuild", url,
                {{"bld", build},
                 {"fw", firmware},
                 {"no_cal", noCalibration ? "true" : "false"},
                 {"op", "bird"},
                 {"sn", SerialText(serial)}},
                &answer, [&](const HTTPResponse& response) {
                    return _accepted("GetBuild", response, answer.FirstLine());
                });
}

bool UpdateServerRequest::GetBuildList(uint32_t serial, BuildList& builds, const std::string& url) {
    builds.clear();
    std::optional<Lines> lines =
        _request("GetBuildList", url, {{"op", "builds"}, {"sn", SerialText(serial)}});
    if (!lines)
        return false;
    // Starts at 1 to skip the "ok" line. "abc;1.2.3" gives build "abc" and version "1.2.3", while
    // "abc" alone gives an empty version. fields[0] always exists.
    for (size_t i = 1; i < lines->size(); i++) {
        const std::string& line = (*lines)[i];
        if (line.size() < SHORTEST_BUILD_LINE)
            continue;
        Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetBuildList", line.c_str());
        std::vector<std::string> fields = _split(line, ";\r\n");
        std::string version = fields.size() > 1 ? fields[1] : std::string();
        // emplace does not replace a build already present, which is how the first line for a
        // build wins.
        builds.emplace(fields[0], version);
        Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", "GetBuildList", fields[0].c_str(), version.c_str());
    }
    return true;
}

bool UpdateServerRequest::GetRecoveryInfo(const Fingerprint& fingerprint, uint32_t& serial, uint32_t& build,
                                          const std::string& url) {
    std::optional<Lines> lines = _request(
        "GetRecoveryInfo", url, {{"brief", "true"}, {"fp", _fingerprint_text(fingerprint)}, {"op", "fix"}});
    if (!lines)
        return false;
    // Gives "" past the end, so the log line can print three fields from a shorter answer.
    auto line = [&](size_t i) { return i < lines->size() ? (*lines)[i].c_str() : ""; };
    Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", "GetRecoveryInfo", line(0), line(1), line(2));
    // The serial is read as hex. The build uses base 0, so "0x1A" is hex, "012" octal and "12"
    // decimal. Text that is no number gives 0.
    if (lines->size() > 1)
        serial = static_cast<uint32_t>(strtoul(line(1), nullptr, 16));
    if (lines->size() > 2)
        build = static_cast<uint32_t>(strtoul(line(2), nullptr, 0));
    return true;
}

bool UpdateServerRequest::GetDeviceJWT(uint32_t serial, std::string& token, const std::string& url) {
    std::optional<Lines> lines =
        _request("GetDeviceJWT", url, {{"json", "false"}, {"op", "ent_jwt"}, {"sn", SerialText(serial)}});
    if (!lines)
        return false;
    // Noted in advance so that every early return below leaves this reason. It is cleared only
    // when the token passes.
    _note_failure(aErrParse, NO_TOKEN);
    if (lines->size() < 2 || (*lines)[1].size() < SHORTEST_TOKEN_LINE)
        return false;
    const std::string& line = (*lines)[1];
    Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", "GetDeviceJWT", line.c_str());
    std::string text = _cut_at_line_end(line);
    // Needs two dots with at least two characters in each part. "ab.cd.ef" gives lengths {2, 2, 2}
    // and passes, while "a.bc.de" fails. Any further dot stays inside the third part.
    size_t first = text.find('.');
    size_t second = first == std::string::npos ? std::string::npos : text.find('.', first + 1);
    if (second == std::string::npos)
        return false;
    size_t lengths[] = {first, second - first - 1, text.size() - second - 1};
    if (std::any_of(std::begin(lengths), std::end(lengths), [](size_t n) { return n < SHORTEST_TOKEN_PART; }))
        return false;
    _note_failure(aErrNone, "");
    token = text;
    return true;
}

std::string UpdateServerRequest::LastFailure() {
    return lastFailure;
}

aErr UpdateServerRequest::LastFailureCode() {
    return lastFailureCode;
}

UpdateServerRequest::SortedBuilds UpdateServerRequest::SortBuildsByVersion(const BuildList& builds) {
    std::vector<SortEntry> entries;
    for (const auto& build : builds)
        entries.push_back({build, _parse_version(build.second)});
    // Stable, so equal versions and unversioned builds keep the BuildList order.
    std::stable_sort(entries.begin(), entries.end(), _sortVersion);
    SortedBuilds sorted;
    for (const SortEntry& entry : entries)
        sorted.push_back(entry.build);
    return sorted;
}

std::vector<std::string> UpdateServerRequest::SplitQuorvantaVersion(const std::string& version) {
    std::vector<std::string> parts = _split(version, ".");
    if (parts.size() != 3)
        return {};
    return parts;
}
