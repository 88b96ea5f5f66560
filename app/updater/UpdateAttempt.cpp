#include "UpdateAttempt.h"

#include "JsonPrinters.h"
#include "SerialText.h"
#include "UpdaterStore.h"
#include "aDirectory.h"

#include <atomic>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint16_t DIRECTORY_MODE = 0755;

std::atomic<unsigned> attemptsMade{0};

// Unique within a history: the process, the millisecond it began, and its count within the process.
std::string _attempt_id(std::chrono::system_clock::time_point started) {
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(started.time_since_epoch()).count();
    return std::to_string(getpid()) + "-" + std::to_string(milliseconds) + "-" +
           std::to_string(++attemptsMade);
}

} // namespace

UpdateAttempt::UpdateAttempt(const std::string& storeDirectory, const char* kind, uint32_t serial,
                             const std::string& note)
    : storeDirectory(storeDirectory), serial(0), started(std::chrono::system_clock::now()),
      begun(std::chrono::steady_clock::now()) {
    facts["attempt"] = _attempt_id(started);
    facts["kind"] = kind;
    facts["started"] = updater_detail::_json_time(started);
    facts["tool"] = QV_TOOL_VERSION;
    // With the start, a reader can tell an attempt whose process still runs from one that was cut.
    facts["pid"] = getpid();
    if (!note.empty())
        facts["note"] = note;
    LearntDevice(serial);
}

void UpdateAttempt::LearntDevice(uint32_t device) {
    if (serial != 0 || device == 0)
        return;
    serial = device;
    facts["serial"] = SerialText(serial);
    _write(UpdateHistory::EVENT_STARTED, facts);
}

void UpdateAttempt::Learnt(const HistoryRecord& more) {
    facts.update(more);
    _write(UpdateHistory::EVENT_PROGRESS, more);
}

std::string UpdateAttempt::Finish(bool ok, const HistoryRecord& more) {
    HistoryRecord end = facts;
    end.update(more);
    end["result"] = ok ? "ok" : "failed";
    if (!ok && witness.First())
        end["error"] = updater_detail::_json_failure(*witness.First());
    end["finished"] = updater_detail::_json_time(std::chrono::system_clock::now());
    end["seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    _write(UpdateHistory::EVENT_FINISHED, end);
    return writeFailure;
}

void UpdateAttempt::_write(const char* event, const HistoryRecord& told) {
    if (serial == 0)
        return;
    const std::string directory = BuildPath({storeDirectory.c_str(), SerialText(serial).c_str()});
    const bool finished = std::strcmp(event, UpdateHistory::EVENT_FINISHED) == 0;
    std::string cause;
    if (!startWritten && !finished) {
        // The history of a device the store does not hold yet waits for its entry: an attempt that
        // reaches its device has loaded a file by then, which made it, and one that fails before makes it
        // at its end, so that a failed update leaves the store as it was but for its history.
        struct stat status {};
        if (stat(directory.c_str(), &status) != 0)
            return;
        startWritten = true;
        if (_append(directory, UpdateHistory::EVENT_STARTED, facts, cause))
            return;
    } else {
        const aErr made = finished ? aDirectory_Ensure(directory.c_str(), DIRECTORY_MODE) : aErr(aErrNone);
        if (made != aErrNone)
            cause = "could not make " + directory + ": " + aError_GetErrorText(made);
        else if (_append(directory, event, told, cause))
            return;
    }
    if (writeFailure.empty())
        writeFailure = cause;
}

bool UpdateAttempt::_append(const std::string& directory, const char* event, const HistoryRecord& told,
                            std::string& cause) const {
    HistoryRecord record = {{"attempt", facts["attempt"]}, {"event", event}};
    record.update(told);
    return UpdateHistory(BuildPath({directory.c_str(), UpdateHistory::FILE_NAME})).Append(record, cause);
}
