#ifndef QV_FUZZ_FUZZSUPPORT_H
#define QV_FUZZ_FUZZSUPPORT_H

#include "aStream.h"

#include <cstddef>
#include <cstdint>
#include <string>

// What every fuzz target may need: a file to hand the bytes to a reader of files, a stream that
// delivers them, and a way to stop on a broken rule that no sanitizer sees.

// Every package of the diagnostic log; the targets write it all to /dev/null.
constexpr uint32_t FUZZ_LOG_EVERYTHING = 0xFFFFFFFF;

// A path in a directory of this process that is removed when the process ends normally.
std::string FuzzScratchPath(const std::string& name);

// Writes the bytes to the path, replacing what was there.
void FuzzWriteFile(const std::string& path, const uint8_t* data, size_t size);

// A stream whose far end says the bytes, then reports the line gone (aErrIO); everything written to it
// is taken and dropped. The stream owns its copy of the bytes. A held stream says nothing until it is
// released, as a device whose bytes come only once the connection is up.
aStream* FuzzScriptedStream(const uint8_t* data, size_t size, bool held = false);
void FuzzReleaseStream(aStream* stream);

// Ends the run as a finding (abort) when the condition does not hold, naming what broke.
void FuzzCheck(bool condition, const char* rule);

#endif
