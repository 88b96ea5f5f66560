#include "aLogger.h"

#include <atomic>
#include <chrono>
#include <new>
#include <thread>

#include "aEvent.h"
#include "aPacketDebug.h"
#include "aThread.h"

namespace {

constexpr uint16_t LOGGER_CHECK = 0xDEED;
// An idle logger waits this long at most before it looks at the log again; a record or a stop ends the
// wait at once.
constexpr uint32_t IDLE_WAIT_MS = 1000;
// A stopping logger writes what is left in the log for at most this long, so that a link that goes on
// recording cannot hold the stop up.
constexpr auto STOP_WRITE_BOUND = std::chrono::seconds(2);

} // namespace

struct aLogger {
    uint32_t linkId;
    aLoggerCallback callback;
    aFile* file;
    aThread* thread;
    std::atomic<uint8_t> running;
    uint16_t check;
    std::atomic<std::thread::id> threadId;
    // Set by a disable, so that a thread waiting for records stops waiting at once.
    aEvent* stop;
};

namespace {

bool _valid(const aLogger* logger) {
    return logger != nullptr && logger->check == LOGGER_CHECK;
}

bool _onLoggerThread(const aLogger* logger) {
    return logger->threadId.load() == std::this_thread::get_id();
}

void _loggerThread(void* ref) {
    auto* logger = static_cast<aLogger*>(ref);
    logger->threadId = std::this_thread::get_id();
    while (logger->running) {
        if (!logger->callback(logger->file, logger->linkId))
            aLink_PacketDebug_Await(logger->linkId, logger->stop, IDLE_WAIT_MS);
    }
    const auto end = std::chrono::steady_clock::now() + STOP_WRITE_BOUND;
    while (std::chrono::steady_clock::now() < end && logger->callback(logger->file, logger->linkId)) {
    }
}

} // namespace

aLogger* aLogger_Create(uint32_t linkId, aLoggerCallback callback, const char* path) {
    if (callback == nullptr)
        return nullptr;
    aFile* file = aFile_Open(path, aFileOpenAppend);
    if (file == nullptr)
        return nullptr;
    auto* logger = new (std::nothrow) aLogger{};
    aEvent* stop = logger != nullptr ? aEvent_Create() : nullptr;
    if (stop == nullptr || aFile_SetUnbuffered(file) != aErrNone) {
        if (stop != nullptr)
            aEvent_Destroy(&stop);
        delete logger;
        aFile_Close(&file);
        return nullptr;
    }
    logger->linkId = linkId;
    logger->callback = callback;
    logger->file = file;
    logger->stop = stop;
    logger->check = LOGGER_CHECK;
    return logger;
}

aErr aLogger_Enable(aLogger* logger) {
    if (!_valid(logger))
        return aErrParam;
    if (logger->running)
        return aErrNone;
    aEvent_Clear(logger->stop);
    logger->running = 1;
    logger->thread = aThread_Create(_loggerThread, logger);
    if (logger->thread == nullptr) {
        logger->running = 0;
        return aErrResource;
    }
    return aErrNone;
}

aErr aLogger_Disable(aLogger* logger) {
    if (!_valid(logger))
        return aErrParam;
    if (!logger->running || _onLoggerThread(logger))
        return aErrNone;
    logger->running = 0;
    aEvent_Set(logger->stop);
    if (aThread_Destroy(&logger->thread) != 0)
        return aErrUnknown;
    logger->threadId = std::thread::id();
    return aErrNone;
}

aErr aLogger_Destroy(aLogger** logger) {
    if (logger == nullptr || !_valid(*logger))
        return aErrNone;
    if (_onLoggerThread(*logger))
        return aErrBusy;
    aErr err = aLogger_Disable(*logger);
    if (err != aErrNone)
        return err;
    aFile_Close(&(*logger)->file);
    aEvent_Destroy(&(*logger)->stop);
    (*logger)->check = 0;
    delete *logger;
    *logger = nullptr;
    return aErrNone;
}
