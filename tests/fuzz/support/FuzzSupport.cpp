#include "FuzzSupport.h"

#include "Log.h"
#include "TempDirectory.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <vector>

namespace {

struct Script {
    std::vector<uint8_t> bytes;
    size_t next = 0;
};

aErr _get(uint8_t* byte, void* ref) {
    auto* script = static_cast<Script*>(ref);
    if (script->next == script->bytes.size())
        return aErrIO;
    *byte = script->bytes[script->next++];
    return aErrNone;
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
    static const TempDirectory directory;
    return directory / name;
}

void FuzzWriteFile(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FuzzCheck(file.good(), "the scratch file takes the input");
}

aStream* FuzzScriptedStream(const uint8_t* data, size_t size) {
    auto* script = new Script{std::vector<uint8_t>(data, data + size)};
    aStream* stream = aStream_Create(_get, _put, _write, _delete, script);
    FuzzCheck(stream != nullptr, "a scripted stream can be made");
    return stream;
}

void FuzzCheck(bool condition, const char* rule) {
    if (condition)
        return;
    std::fprintf(stderr, "Broken: %s\n", rule);
    std::abort();
}
