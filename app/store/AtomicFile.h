#ifndef UPDATER_ATOMICFILE_H
#define UPDATER_ATOMICFILE_H

#include "aError.h"
#include "aFile.h"

#include <cstddef>
#include <functional>
#include <string>

// Settings and stored BIRD files are replaced whole or not at all, so that a reader, also after a crash
// or a full disk, finds either the old file or the complete new one.

struct ReplaceFileResult {
    bool opened; // the temporary file beside the target could be created
    int error;   // 0 when the target was replaced, else the system error number of the first failure
};

// Replaces the file at path: write fills a temporary file in the same directory, which is flushed to
// disk and then renamed over path. On any failure the temporary file is removed and path is left as it
// was. A target the caller may not write is refused, as writing it in place would be.
ReplaceFileResult ReplaceFile(const std::string& path, const std::function<bool(aFile* file)>& write);

// Replaces the file at path with the given bytes through ReplaceFile. Results: aErrNone; aErrNotFound
// when the file cannot be opened for writing; aErrWrite when the bytes cannot all be written; aErrIO
// when flushing or renaming fails. systemError, when given, receives the system error number of the
// failure (0 on success).
aErr WriteFileAtomically(const std::string& path, const void* data, size_t length,
                         int* systemError = nullptr);

#endif
