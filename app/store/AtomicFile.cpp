#include "AtomicFile.h"

#include "ScopedFile.h"
#include "TemporaryFiles.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace {

int _error_or_io() {
    return errno != 0 ? errno : EIO;
}

} // namespace

ReplaceFileResult ReplaceFile(const std::string& path, const std::function<bool(aFile* file)>& write) {
    if (access(path.c_str(), F_OK) == 0 && access(path.c_str(), W_OK) != 0)
        return {false, _error_or_io()};

    const std::string temporary = TemporaryPathFor(path);
    InterruptCleanup cleanup(temporary);
    errno = 0;
    ScopedFile file(temporary, aFileOpenWrite);
    if (!file)
        return {false, _error_or_io()};

    // Unbuffered, so a full disk shows in the write that hit it rather than at close.
    errno = 0;
    int error = 0;
    if (aFile_SetUnbuffered(file.Get()) != aErrNone || !write(file.Get()) ||
        fsync(fileno(file.Get()->stream)) != 0)
        error = _error_or_io();
    errno = 0;
    if (file.Close() != aErrNone && error == 0)
        error = _error_or_io();
    if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0)
        error = _error_or_io();
    if (error != 0)
        aFile_Delete(temporary.c_str());
    return {true, error};
}

aErr WriteFileAtomically(const std::string& path, const void* data, size_t length, int* systemError) {
    bool written = false;
    ReplaceFileResult result = ReplaceFile(path, [&](aFile* file) {
        size_t count = 0;
        written = aFile_Write(file, data, length, &count) == aErrNone && count == length;
        return written;
    });
    if (systemError != nullptr)
        *systemError = result.error;
    if (!result.opened)
        return aErrNotFound;
    if (result.error != 0)
        return written ? aErrIO : aErrWrite;
    return aErrNone;
}
