/*
 * Serves fuzz targets with a scratch directory, file writes, aborting checks and a stream that
 * replays an input. A Script holds a copy of the input and a read index, and the stream's
 * callbacks share it through its ref pointer. _get hands out one byte per call until the bytes run
 * out, and _await blocks on the condition variable until FuzzReleaseStream clears held. Writes and
 * puts are accepted and dropped, and _delete frees the Script when the stream is destroyed.
 */
#include "FuzzSupport.h"

#include "Log.h"
#include "TempDirectory.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <new>
#include <vector>

namespace {

// The mutex guards next and held across the reader's thread and the one that releases the stream;
// released is signalled only when held is cleared.
struct Script {
    std::vector<uint8_t> bytes;
    size_t next = 0;
    std::mutex mutex;
    std::condition_variable released;
    bool held = false;
};

aErr _get(uint8_t* byte, void* ref) {
    auto* script = static_cast<Script*>(ref);
    std::lock_guard<std::mutex> lock(script->mutex);
    // While held, a read reports not ready instead of failing, so the reader goes on to wait in
    // _await.
    if (script->held)
        return aErrNotReady;
    // An empty input gives aErrIO on the very first read.
    if (script->next == script->bytes.size())
        return aErrIO;
    *byte = script->bytes[script->next++];
    return aErrNone;
}

aErr _await(uint32_t timeoutMs, const aEvent*, void* ref) {
    auto* script = static_cast<Script*>(ref);
    std::unique_lock<std::mutex> lock(script->mutex);
    // The predicate rules out spurious wakeups and returns at once on a stream that is not held; a
    // zero timeout only checks held.
    bool ready = script->released.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                           [script] { return !script->held; });
    return ready ? aErrNone : aErrNotReady;
}

aErr _write(const uint8_t*, size_t, void*) {
    return aErrNone;
}

aErr _put(const uint8_t*, void*) {
    return aErrNone;
}

aErr _delete(void* ref) {
    delete static_cast<Script*>(ref);
    return aErrNone;
}

} // namespace

// Every diagnostic line is formatted, as a user who turns the log on gets them, so that the log's own
// handling of what came from outside is fuzzed too; the lines go nowhere.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Log::SetOutput(std::fopen("/dev/null", "w"));
    Log::ActivatePackage(FUZZ_LOG_EVERYTHING);
    return 0;
}

std::string FuzzScratchPath(const std::string& name) {
    // Made on the first call and shared by every later one, so all scratch files of the process
    // sit in one directory.
    static const TempDirectory directory;
    return directory / name;
}

void FuzzWriteFile(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FuzzCheck(file.good(), "the scratch file takes the input");
}

aStream* FuzzScriptedStream(const uint8_t* data, size_t size, bool held) {
    auto* script = new Script;
    script->bytes.assign(data, data + size);
    script->held = held;
    aStream* stream = aStream_Create(_get, _put, _write, _delete, script);
    FuzzCheck(stream != nullptr && aStream_SetAwaitProc(stream, _await) == aErrNone,
              "a scripted stream can be made");
    return stream;
}

void FuzzReleaseStream(aStream* stream) {
    // The stream must have come from FuzzScriptedStream, or ref is not a Script.
    auto* script = static_cast<Script*>(stream->ref);
    std::lock_guard<std::mutex> lock(script->mutex);
    script->held = false;
    script->released.notify_all();
}

void FuzzCheck(bool condition, const char* rule) {
    if (condition)
        return;
    std::fprintf(stderr, "Broken: %s\n", rule);
    std::abort();
}
