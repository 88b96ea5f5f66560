#include "UpdateHistory.h"

#include "ScopedDescriptor.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t FILE_MODE = 0644;

std::string _failed(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// A file that does not end its last line was torn by a crash in mid-write.
bool _ends_torn(int fd) {
    struct stat status {};
    char last = '\n';
    return fstat(fd, &status) == 0 && status.st_size > 0 && pread(fd, &last, 1, status.st_size - 1) == 1 &&
           last != '\n';
}

// Makes the new file's name last through a crash, not only its contents.
void _sync_directory_of(const std::string& path) {
    const size_t separator = path.rfind('/');
    const std::string directory = separator == std::string::npos ? "." : path.substr(0, separator + 1);
    const ScopedDescriptor entry(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (entry.fd >= 0)
        fsync(entry.fd);
}

// The members its readers take by their kind have that kind: a line edited by hand, or written by
// something else, is passed over like a torn one rather than ending the reader.
bool _well_formed(const HistoryRecord& record) {
    if (!record.is_object())
        return false;
    for (const char* text : {"attempt", "event", "result", "started"})
        if (record.contains(text) && !record[text].is_string())
            return false;
    if (record.contains("pid") && !record["pid"].is_number_integer())
        return false;
    if (!record.contains("error"))
        return true;
    const HistoryRecord& error = record["error"];
    return error.is_object() && (!error.contains("cause") || error["cause"].is_string());
}

std::string _result(const HistoryRecord& merged) {
    return merged.value("result", "");
}

} // namespace

bool UpdateHistory::Append(const HistoryRecord& record, std::string& cause) const {
    const bool existed = access(path.c_str(), F_OK) == 0;
    const ScopedDescriptor file(open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, FILE_MODE));
    if (file.fd < 0) {
        cause = _failed("open", path);
        return false;
    }
    std::string line(_ends_torn(file.fd) ? "\n" : "");
    // Bytes that are not UTF-8 (a path, a note) become U+FFFD, so that every line parses.
    line += record.dump(-1, ' ', false, HistoryRecord::error_handler_t::replace);
    line += '\n';
    // One write, so that appenders at once never mix their lines.
    const ssize_t written = write(file.fd, line.data(), line.size());
    if (written != static_cast<ssize_t>(line.size())) {
        if (written >= 0)
            errno = ENOSPC;
        cause = _failed("write", path);
        return false;
    }
    if (fsync(file.fd) != 0) {
        cause = _failed("sync", path);
        return false;
    }
    if (!existed)
        _sync_directory_of(path);
    return true;
}

bool UpdateHistory::Read(std::vector<HistoryRecord>& records, std::vector<size_t>& skipped,
                         std::string& cause) const {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT)
            return true;
        cause = _failed("open", path);
        return false;
    }
    std::string line;
    for (size_t number = 1; std::getline(in, line); ++number) {
        if (line.empty())
            continue;
        HistoryRecord record = HistoryRecord::parse(line, nullptr, false);
        if (_well_formed(record))
            records.push_back(std::move(record));
        else
            skipped.push_back(number);
    }
    if (in.bad()) {
        cause = _failed("read", path);
        return false;
    }
    return true;
}

std::vector<HistoryRecord> HistoryAttempts(const std::vector<HistoryRecord>& records,
                                           const std::function<bool(const HistoryRecord&)>& stillRunning) {
    std::vector<HistoryRecord> attempts;
    std::map<std::string, size_t> byId;
    for (const HistoryRecord& record : records) {
        const std::string id = record.value("attempt", "");
        auto [at, added] = byId.try_emplace(id, attempts.size());
        // A record of no attempt stands alone.
        if (added || id.empty()) {
            at->second = attempts.size();
            attempts.emplace_back(HistoryRecord::object());
        }
        HistoryRecord& merged = attempts[at->second];
        for (const auto& [name, value] : record.items())
            if (name != "event")
                merged[name] = value;
    }
    for (HistoryRecord& merged : attempts)
        if (_result(merged).empty())
            merged["result"] = stillRunning(merged) ? "running" : "interrupted";
    return attempts;
}
