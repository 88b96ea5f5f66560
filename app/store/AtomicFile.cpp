/*
 * Replaces a file by writing a temporary beside it and renaming that over the target.
 * ReplacementFile opens the temporary and records the first failure with its errno. It pushes
 * written data toward the disk in 4 MiB steps, and on Commit it flushes, closes and renames. Its
 * destructor deletes a temporary that was not committed. ReplaceFile wraps it for a callback
 * writer, and WriteFileAtomically for a single buffer.
 */
#include "AtomicFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

ReplacementFile::ReplacementFile(const std::string& path)
    : target(path), temporary(TemporaryPathFor(path)), cleanup(temporary) {
    // errno is cleared before each step, so Fail records that step's error, or EIO when the step
    // set none.
    errno = 0;
    // An existing target that this process may not write is refused here, with the errno that
    // access left.
    if (access(path.c_str(), F_OK) == 0 && access(path.c_str(), W_OK) != 0) {
        Fail(aErrNotFound);
        return;
    }
    errno = 0;
    file.emplace(temporary, aFileOpenWrite);
    if (!*file) {
        file.reset();
        Fail(aErrNotFound);
        return;
    }
    errno = 0;
    if (aFile_SetUnbuffered(file->Get()) != aErrNone)
        Fail(aErrWrite);
}

ReplacementFile::~ReplacementFile() {
    // A temporary that was never opened is not deleted here, and a committed one has already
    // become the target.
    if (!file || committed)
        return;
    file->Close();
    aFile_Delete(temporary.c_str());
}

bool ReplacementFile::Write(const void* data, size_t length) {
    // The first failure sticks: later writes do nothing and return false.
    if (result != aErrNone)
        return false;
    errno = 0;
    size_t count = 0;
    if (aFile_Write(file->Get(), data, length, &count) != aErrNone || count != length) {
        Fail(aErrWrite);
        return false;
    }
    StartWriteback(length);
    return true;
}

// Only a hint to the system: the flush of the commit still waits for every byte and reports any failure.
void ReplacementFile::StartWriteback(size_t length) {
    written += length;
    // With 1 MiB writes, the fourth write reaches 4 MiB and starts writeback of bytes 0 to 4 MiB;
    // the next range begins there.
    if (written - writebackStart < WRITEBACK_STEP)
        return;
    sync_file_range(fileno(file->Get()->stream), static_cast<off_t>(writebackStart),
                    static_cast<off_t>(written - writebackStart), SYNC_FILE_RANGE_WRITE);
    writebackStart = written;
}

void ReplacementFile::WriteFailed() {
    if (result == aErrNone)
        Fail(aErrWrite);
}

bool ReplacementFile::Commit() {
    if (result != aErrNone)
        return false;
    errno = 0;
    // A failed fsync still lets the file be closed, so the handle is released.
    if (fsync(fileno(file->Get()->stream)) != 0)
        Fail(aErrIO);
    errno = 0;
    // A close failure is recorded only when nothing failed before, which keeps the first error.
    if (file->Close() != aErrNone && result == aErrNone)
        Fail(aErrIO);
    errno = 0;
    // The temporary takes the target's place only when flushing and closing both succeeded.
    if (result == aErrNone && rename(temporary.c_str(), target.c_str()) != 0)
        Fail(aErrIO);
    committed = result == aErrNone;
    return committed;
}

void ReplacementFile::Fail(aErr code) {
    result = code;
    // When the failing step left no errno, EIO is recorded so that a failure never reads as 0.
    systemError = errno != 0 ? errno : EIO;
}

ReplaceFileResult ReplaceFile(const std::string& path, const std::function<bool(aFile* file)>& write) {
    ReplacementFile file(path);
    if (file.Get() == nullptr)
        return {false, file.SystemError()};
    // Cleared so that, if the callback fails without setting errno, WriteFailed records EIO.
    errno = 0;
    if (!write(file.Get()))
        file.WriteFailed();
    // After a failure Commit does nothing, so the destructor then deletes the temporary.
    file.Commit();
    // opened is true once the temporary existed, whatever happened after it; error shows whether
    // the target was replaced.
    return {true, file.SystemError()};
}

aErr WriteFileAtomically(const std::string& path, const void* data, size_t length, int* systemError) {
    ReplacementFile file(path);
    // Neither result is checked. A failed open or write makes the later steps do nothing, and
    // Result reports the first failure.
    file.Write(data, length);
    file.Commit();
    if (systemError != nullptr)
        *systemError = file.SystemError();
    return file.Result();
}
