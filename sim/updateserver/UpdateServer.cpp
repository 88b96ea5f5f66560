#include "UpdateServer.h"

#include "BuildCatalogue.h"
#include "ServerAnswers.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

const char* const UpdateServer::PATH = "/cgi/u";

namespace {

const char* const HOST = "127.0.0.1";
const char* const CONTENT_TYPE = "text/plain";
// Start polls is_running every START_POLL for at most START_TIMEOUT before giving up.
constexpr auto START_TIMEOUT = std::chrono::seconds(5);
constexpr auto START_POLL = std::chrono::milliseconds(1);
constexpr time_t KEEP_ALIVE_SECONDS = 1;
// A trickle sends one byte every half second: far below any rate a client expects of a server.
constexpr auto TRICKLE_PERIOD = std::chrono::milliseconds(500);
// Each flood write after the first line is this many 'A's, which are valid base64 characters.
constexpr size_t FLOOD_PIECE = 64 * 1024;
constexpr size_t BASE64_GROUP = 4;

// Names for ParseFault and the --fail option; "none" maps to NONE, which clears an override.
const std::map<std::string, UpdateServer::Fault> FAULT_NAMES = {
    {"none", UpdateServer::Fault::NONE},       {"404", UpdateServer::Fault::STATUS_404},
    {"500", UpdateServer::Fault::STATUS_500},  {"notok", UpdateServer::Fault::NOT_OK},
    {"empty", UpdateServer::Fault::EMPTY},     {"malformed", UpdateServer::Fault::MALFORMED},
    {"hang", UpdateServer::Fault::HANG},       {"truncated", UpdateServer::Fault::TRUNCATED},
    {"trickle", UpdateServer::Fault::TRICKLE}, {"flood", UpdateServer::Fault::FLOOD},
};

// "ok" followed by lines that each operation's reader has to turn down or cannot make sense of.
const std::map<std::string, std::string> MALFORMED_ANSWERS = {
    {"hi", "ok\n\x01\x02\x03\n"},          {"qu", "ok\nnot-a-build\n"},
    {"bird", "ok\n!!!!not*base64!!!!\n"},  {"builds", "ok\n;\nno-version-here\n"},
    {"fix", "ok\nnot-hex\nnot-a-build\n"}, {"ent_jwt", "ok\na.b.c\n"},
};
// Used for any op not in MALFORMED_ANSWERS, including an empty op.
const char* const MALFORMED_ANSWER = "ok\n\x01\x02\x03\n";

// A replacement for the real answer of an operation: a fault, or with fault NONE a fixed answer.
struct Override {
    UpdateServer::Fault fault;
    ServerAnswer answer;
};

// Only the faults answered by a status and a body are handled here; EMPTY falls to the end as
// status 200 with no body, and Answer handles the streaming faults and HANG before reaching this
// function.
ServerAnswer _fault_answer(const std::string& op, UpdateServer::Fault fault) {
    switch (fault) {
    case UpdateServer::Fault::STATUS_404:
        return {404, "error: not found\n"};
    case UpdateServer::Fault::STATUS_500:
        return {500, "error: internal error\n"};
    case UpdateServer::Fault::NOT_OK:
        return {200, "error: refused\n"};
    case UpdateServer::Fault::MALFORMED:
        return {200, MALFORMED_ANSWERS.count(op) ? MALFORMED_ANSWERS.at(op) : MALFORMED_ANSWER};
    case UpdateServer::Fault::EMPTY:
    case UpdateServer::Fault::HANG:
    case UpdateServer::Fault::TRUNCATED:
    case UpdateServer::Fault::TRICKLE:
    case UpdateServer::Fault::FLOOD:
    case UpdateServer::Fault::NONE:
        break;
    }
    return {200, ""};
}

// The body with its last line cut to half its length, rounded down to whole base64 groups: a payload
// cut there still decodes, so only its content can tell that it is not whole.
std::string _cut_last_line(const std::string& body) {
    // end is one past the last character that is not a newline, so trailing newlines are ignored;
    // for an empty body or one of only newlines it is 0.
    size_t end = body.find_last_not_of('\n') + 1;
    size_t start = body.rfind('\n', end == 0 ? 0 : end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    // For "ok\nABCDEFGHIJ\n" the last line has 10 characters, half is 5, rounded down to a
    // multiple of 4 is 4, so the result is "ok\nABCD\n"; an empty body gives just "\n".
    size_t kept = (end - start) / 2 / BASE64_GROUP * BASE64_GROUP;
    return body.substr(0, start + kept) + "\n";
}

// httplib's params may hold a key several times; emplace keeps the first value and ignores later
// ones.
std::map<std::string, std::string> _first_values(const httplib::Params& parameters) {
    std::map<std::string, std::string> values;
    for (const auto& [key, value] : parameters)
        values.emplace(key, value);
    return values;
}

} // namespace

struct UpdateServer::Implementation {
    explicit Implementation(Options options)
        : options(std::move(options)),
          catalogue(this->options.root, this->options.fingerprintFile, this->options.tokenFile) {
        // Seeds the overrides the same way as calling SetFault for each op before Start.
        for (const auto& [op, fault] : this->options.faults)
            SetFault(op, fault);
    }

    void Answer(const httplib::Request& request, httplib::Response& response);
    void SetFault(const std::string& op, Fault fault);
    std::optional<Override> OverrideFor(const std::string& op) const;
    void Record(const std::string& line);
    // True once Stop was called; waits for it at most bound.
    bool AwaitStop(std::chrono::milliseconds bound);
    void WaitForStop();
    void Stream(httplib::Response& response, Fault fault, std::string body);

    Options options;
    BuildCatalogue catalogue;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    uint16_t port = 0;

    // Guards stopping, overrides, requests and log; stopped wakes WaitForStop and AwaitStop,
    // received wakes AwaitRequests after each Record.
    mutable std::mutex mutex;
    std::condition_variable stopped;
    mutable std::condition_variable received;
    bool stopping = false;
    std::map<std::string, Override> overrides;
    std::vector<std::string> requests;
    FILE* log = nullptr;
};

// NONE removes only this op's own entry, so a "*" override still applies to the op afterwards; any
// other fault replaces an earlier fault or fixed answer.
void UpdateServer::Implementation::SetFault(const std::string& op, Fault fault) {
    std::lock_guard<std::mutex> lock(mutex);
    if (fault == Fault::NONE)
        overrides.erase(op);
    else
        overrides[op] = {fault, {}};
}

// The op's own entry takes precedence over "*"; a request without op looks up the empty name.
std::optional<Override> UpdateServer::Implementation::OverrideFor(const std::string& op) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = overrides.find(op);
    if (found == overrides.end())
        found = overrides.find("*");
    if (found == overrides.end())
        return std::nullopt;
    return found->second;
}

void UpdateServer::Implementation::Record(const std::string& line) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(line);
        if (log != nullptr) {
            // Flushed per line so a process reading the log sees each request as soon as it is
            // handled.
            fprintf(log, "%s\n", line.c_str());
            fflush(log);
        }
    }
    received.notify_all();
}

bool UpdateServer::Implementation::AwaitStop(std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex);
    // Returns true as soon as Stop has set stopping; with a zero bound it only checks the flag.
    return stopped.wait_for(lock, bound, [this] { return stopping; });
}

// Answers without a Content-Length, so the client learns the end only from the connection closing.
void UpdateServer::Implementation::Stream(httplib::Response& response, Fault fault, std::string body) {
    response.status = 200;
    response.set_content_provider(
        CONTENT_TYPE, [this, fault, body = std::move(body)](size_t offset, httplib::DataSink& sink) {
            if (fault == Fault::FLOOD) {
                static const std::string piece(FLOOD_PIECE, 'A');
                // Flood writes "ok\n" once at offset 0, then a piece per call without ever calling
                // done, ending only when a write fails because the client left or when Stop has
                // been called.
                return offset == 0 ? sink.write("ok\n", 3)
                                   : sink.write(piece.data(), piece.size()) && !AwaitStop({});
            }
            // Trickle sends the first byte at once and waits TRICKLE_PERIOD before each later one;
            // Stop during the wait ends the answer early.
            if (fault == Fault::TRICKLE && offset > 0 && AwaitStop(TRICKLE_PERIOD))
                return false;
            // One byte per call for TRICKLE, the whole body otherwise; for body "ok\n" the trickle
            // takes three calls and about a second.
            size_t length = fault == Fault::TRICKLE ? std::min<size_t>(1, body.size() - offset) : body.size();
            if (length > 0 && !sink.write(body.data() + offset, length))
                return false;
            // An empty body reaches here with length 0 and is closed without a write.
            if (offset + length == body.size())
                sink.done();
            return true;
        });
}

void UpdateServer::Implementation::WaitForStop() {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate also covers Stop having run before the wait began, so the handler does not
    // block forever.
    stopped.wait(lock, [this] { return stopping; });
}

void UpdateServer::Implementation::Answer(const httplib::Request& request, httplib::Response& response) {
    // Every request is recorded before any override applies, so even a HANG request shows up in
    // Requests.
    Record(request.method + " " + request.target);
    std::map<std::string, std::string> parameters = _first_values(request.params);
    std::string op = parameters.count("op") ? parameters["op"] : std::string();
    std::optional<Override> replacement = OverrideFor(op);
    if (replacement && replacement->fault == Fault::HANG) {
        WaitForStop();
        return;
    }
    Fault fault = replacement ? replacement->fault : Fault::NONE;
    if (fault == Fault::TRUNCATED || fault == Fault::TRICKLE || fault == Fault::FLOOD) {
        // The streaming faults reuse only the real answer's body; Stream always sends status 200.
        std::string body = AnswerQuery(catalogue, parameters).body;
        Stream(response, fault, fault == Fault::TRUNCATED ? _cut_last_line(body) : body);
        return;
    }
    // Without an override the real answer; with fault NONE the fixed answer stored by SetAnswer;
    // otherwise the fault's canned answer.
    ServerAnswer answer = !replacement                        ? AnswerQuery(catalogue, parameters)
                          : replacement->fault == Fault::NONE ? replacement->answer
                                                              : _fault_answer(op, replacement->fault);
    response.status = answer.status;
    response.set_content(answer.body, CONTENT_TYPE);
}

UpdateServer::UpdateServer(Options options)
    : implementation(std::make_unique<Implementation>(std::move(options))) {}

UpdateServer::~UpdateServer() {
    Stop();
}

void UpdateServer::Start() {
    Implementation& self = *implementation;
    // Stop resets server, so the object can be started again after Stop but not twice in a row.
    if (self.server)
        throw std::runtime_error("update server already started");
    const Options& options = self.options;
    if (!options.certificateFile.empty() || !options.privateKeyFile.empty())
        self.server = std::make_unique<httplib::SSLServer>(options.certificateFile.c_str(),
                                                           options.privateKeyFile.c_str());
    else
        self.server = std::make_unique<httplib::Server>();
    if (!self.server->is_valid())
        throw std::runtime_error("cannot use certificate " + options.certificateFile + " with key " +
                                 options.privateKeyFile);
    if (!options.logFile.empty()) {
        self.log = fopen(options.logFile.c_str(), "a");
        if (self.log == nullptr)
            throw std::runtime_error("cannot open request log " + options.logFile);
    }
    // Cleared so a Start after Stop does not have HANG and TRICKLE handlers return at once.
    self.stopping = false;
    self.server->set_keep_alive_timeout(KEEP_ALIVE_SECONDS);
    self.server->Get(PATH, [&self](const httplib::Request& request, httplib::Response& response) {
        self.Answer(request, response);
    });

    bool bound = false;
    if (options.port == 0) {
        // Port 0 lets the system pick a free port, kept for Port and Url; a negative return means
        // failure.
        int port = self.server->bind_to_any_port(HOST);
        bound = port > 0;
        self.port = static_cast<uint16_t>(port);
    } else {
        bound = self.server->bind_to_port(HOST, options.port);
        self.port = options.port;
    }
    if (!bound) {
        // Stop releases what was set up so far, such as the log file and server, before the error
        // is raised.
        Stop();
        throw std::runtime_error("cannot listen on " + std::string(HOST) + ":" +
                                 std::to_string(options.port));
    }
    // listen_after_bind blocks in the accept loop until server->stop, so it runs on its own thread
    // that Stop joins.
    self.thread = std::thread([&self] { self.server->listen_after_bind(); });
    // stop() is only heard once the accept loop runs, so Start returns no earlier than that.
    auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
    while (!self.server->is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(START_POLL);
    if (!self.server->is_running()) {
        Stop();
        throw std::runtime_error("update server did not start");
    }
}

void UpdateServer::Stop() {
    Implementation& self = *implementation;
    {
        std::lock_guard<std::mutex> lock(self.mutex);
        self.stopping = true;
    }
    self.stopped.notify_all();
    // stopping is set and waiters woken before server->stop so handlers held by HANG or TRICKLE
    // return and the join can finish.
    if (self.server)
        self.server->stop();
    if (self.thread.joinable())
        self.thread.join();
    self.server.reset();
    if (self.log != nullptr) {
        fclose(self.log);
        self.log = nullptr;
    }
}

uint16_t UpdateServer::Port() const {
    return implementation->port;
}

std::string UpdateServer::Url() const {
    bool secure = !implementation->options.certificateFile.empty();
    return std::string(secure ? "https" : "http") + "://" + HOST + ":" + std::to_string(Port()) + PATH;
}

void UpdateServer::SetFault(const std::string& op, Fault fault) {
    implementation->SetFault(op, fault);
}

void UpdateServer::SetAnswer(const std::string& op, int status, const std::string& body) {
    std::lock_guard<std::mutex> lock(implementation->mutex);
    // Stored with fault NONE so Answer sends this status and body instead of the real answer until
    // SetFault or SetAnswer changes it.
    implementation->overrides[op] = {Fault::NONE, {status, body}};
}

std::vector<std::string> UpdateServer::Requests() const {
    std::lock_guard<std::mutex> lock(implementation->mutex);
    return implementation->requests;
}

bool UpdateServer::AwaitRequests(const std::string& line, size_t count,
                                 std::chrono::milliseconds bound) const {
    std::unique_lock<std::mutex> lock(implementation->mutex);
    const std::vector<std::string>& requests = implementation->requests;
    // Re-evaluated at each Record's notification; it counts matching lines among everything
    // recorded since construction, so earlier requests count too.
    return implementation->received.wait_for(lock, bound, [&] {
        return static_cast<size_t>(std::count(requests.begin(), requests.end(), line)) >= count;
    });
}

std::optional<UpdateServer::Fault> UpdateServer::ParseFault(const std::string& name) {
    auto found = FAULT_NAMES.find(name);
    if (found == FAULT_NAMES.end())
        return std::nullopt;
    return found->second;
}
