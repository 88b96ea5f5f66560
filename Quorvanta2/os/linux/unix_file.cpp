/*
 * Wraps a stdio stream in a tagged aFile record whose mode decides which calls are allowed: read
 * and append handles may read, and write and append handles may write. aFile_Open opens by path
 * through fopen. aFile_OpenRegular accepts only regular files, opens them without blocking on a
 * FIFO, and then hands the descriptor to stdio. Size, seek and position all work through ftello
 * and fseeko. aFile_GetSize moves to the end and back, so it leaves the position where it found
 * it.
 */
#include "aFile.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Indexed by the open mode, so its order follows that of aFileOpenMode. Append opens with "ab+",
// which also allows reading.
const char* const OPEN_MODES[] = {"rb", "wb", "ab+"};

bool _validFile(const aFile* file) {
    return file && file->check == aFILE_CHECK;
}

bool _canRead(const aFile* file) {
    return file->mode == aFileOpenRead || file->mode == aFileOpenAppend;
}

bool _canWrite(const aFile* file) {
    return file->mode == aFileOpenWrite || file->mode == aFileOpenAppend;
}

aErr _checkPath(const char* path) {
    if (!path || !*path)
        return aErrParam;
    if (strlen(path) > aFILE_PATH_MAX)
        return aErrFileNameLength;
    return aErrNone;
}

aErr _currentPosition(aFile* file, size_t* position) {
    const off_t at = ftello(file->stream);
    if (at < 0)
        return aErrIO;
    *position = static_cast<size_t>(at);
    return aErrNone;
}

// True when the stream has nothing more to read.
bool _atEnd(FILE* stream) {
    const int next = getc(stream);
    if (next == EOF)
        return true;
    ungetc(next, stream);
    return false;
}

} // namespace

bool aFile_Exists(const char* path) {
    struct stat status;
    // Anything that is not a directory counts, devices and FIFOs included.
    return _checkPath(path) == aErrNone && stat(path, &status) == 0 && !S_ISDIR(status.st_mode);
}

aFile* aFile_Open(const char* path, aFileOpenMode mode) {
    if (_checkPath(path) != aErrNone || mode >= aFileOpenInvalid)
        return nullptr;
    FILE* stream = fopen(path, OPEN_MODES[mode]);
    if (!stream)
        return nullptr;
    aFile* file = new (std::nothrow) aFile{stream, mode, aFILE_CHECK};
    if (!file) {
        fclose(stream);
        return nullptr;
    }
    // Puts the starting position at the end, where append writes go anyway, so that position and
    // seek start from there.
    if (mode == aFileOpenAppend)
        fseeko(stream, 0, SEEK_END);
    return file;
}

aErr aFile_OpenRegular(const char* path, aFile** file) {
    if (!file)
        return aErrParam;
    *file = nullptr;
    const aErr err = _checkPath(path);
    if (err != aErrNone)
        return err;
    // Without O_NONBLOCK, opening a FIFO waits for a writer that may never come.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return aError_FromSystem(errno);
    struct stat status;
    const bool examined = fstat(fd, &status) == 0;
    // A failed fstat gives aErrIO; a file that is not regular gives aErrMode.
    if (!examined || !S_ISREG(status.st_mode)) {
        close(fd);
        return examined ? aErrMode : aErrIO;
    }
    const int flags = fcntl(fd, F_GETFL);
    // Blocking is restored once the file is known to be regular. On success the stream owns the
    // descriptor, so only the failure path closes it.
    FILE* stream = flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ? nullptr : fdopen(fd, "rb");
    if (!stream) {
        close(fd);
        return aErrIO;
    }
    *file = new (std::nothrow) aFile{stream, aFileOpenRead, aFILE_CHECK};
    if (!*file) {
        fclose(stream);
        return aErrMemory;
    }
    return aErrNone;
}

aErr aFile_Close(aFile** file) {
    if (!file)
        return aErrParam;
    // The caller's variable is cleared before validation, so it ends up null even for an invalid
    // handle.
    aFile* closing = *file;
    *file = nullptr;
    if (!_validFile(closing))
        return aErrParam;
    // A failed close can mean buffered data never reached the file.
    const bool closed = fclose(closing->stream) == 0;
    closing->check = 0;
    delete closing;
    return closed ? aErrNone : aErrIO;
}

aErr aFile_Read(aFile* file, void* buffer, size_t length, size_t* read) {
    if (!_validFile(file))
        return aErrParam;
    if (!_canRead(file))
        return aErrMode;
    if (!buffer)
        return aErrParam;
    const size_t count = length ? fread(buffer, 1, length, file->stream) : 0;
    if (read)
        *read = count;
    // A short read that got anything counts as success. Only when nothing was read does ferror
    // tell an error from the end of the file.
    if (count == 0 && length > 0)
        return ferror(file->stream) ? aErrIO : aErrEOF;
    return aErrNone;
}

aErr aFile_Write(aFile* file, const void* data, size_t length, size_t* written) {
    if (!_validFile(file))
        return aErrParam;
    if (!_canWrite(file))
        return aErrMode;
    if (!data)
        return aErrParam;
    const size_t count = length ? fwrite(data, 1, length, file->stream) : 0;
    if (written)
        *written = count;
    // Likewise, a partial write succeeds; only a write of nothing gives aErrIO.
    return count == 0 && length > 0 ? aErrIO : aErrNone;
}

aErr aFile_Seek(aFile* file, int64_t offset, aFileSeekOrigin origin) {
    if (!_validFile(file))
        return aErrParam;
    size_t position = 0;
    size_t size = 0;
    if (_currentPosition(file, &position) != aErrNone || aFile_GetSize(file, &size) != aErrNone)
        return aErrIO;
    // Any other origin counts from the start. Example: with size 100 and position 40, seeking from
    // the current position allows offsets -40 to 60.
    int64_t base = 0;
    if (origin == aFileFromCurrent)
        base = static_cast<int64_t>(position);
    else if (origin == aFileFromEnd)
        base = static_cast<int64_t>(size);
    // Seeking never goes before the start nor extends the file; written so that nothing overflows.
    if (offset < -base || offset > static_cast<int64_t>(size) - base)
        return aErrRange;
    if (fseeko(file->stream, static_cast<off_t>(base + offset), SEEK_SET) != 0)
        return aErrIO;
    // Reads the position back to confirm the seek.
    return _currentPosition(file, &position);
}

aErr aFile_GetSize(aFile* file, size_t* size) {
    if (!_validFile(file))
        return aErrParam;
    if (!size)
        return aErrParam;
    *size = 0;
    // The saved position is restored after measuring. A failure in between leaves *size at 0.
    const off_t position = ftello(file->stream);
    if (position < 0 || fseeko(file->stream, 0, SEEK_END) != 0)
        return aErrIO;
    const off_t end = ftello(file->stream);
    if (fseeko(file->stream, position, SEEK_SET) != 0 || end < 0)
        return aErrIO;
    *size = static_cast<size_t>(end);
    return aErrNone;
}

aErr aFile_Delete(const char* path) {
    const aErr err = _checkPath(path);
    if (err != aErrNone)
        return err;
    if (unlink(path) == 0)
        return aErrNone;
    return aError_FromSystem(errno);
}

aErr aFile_ReadLine(aFile* file, char* buffer, size_t size, size_t* length) {
    if (!_validFile(file) || !buffer || size < 2 || !length)
        return aErrParam;
    *length = 0;
    buffer[0] = '\0';
    if (!_canRead(file))
        return aErrMode;
    // fgets takes an int count, so a buffer larger than INT32_MAX is used only up to that count.
    const int limit = size > INT32_MAX ? INT32_MAX : static_cast<int>(size);
    // Example: with size 6 and the line "hello world", fgets gives "hello", 5 characters with no
    // newline. A character still follows, so the call returns aErrOverrun and leaves the rest for
    // the next read.
    if (!fgets(buffer, limit, file->stream)) {
        buffer[0] = '\0';
        return ferror(file->stream) ? aErrIO : aErrEOF;
    }
    *length = strlen(buffer);
    // A full buffer without a newline is a cut line unless the file ends right there.
    if (*length == static_cast<size_t>(limit) - 1 && buffer[*length - 1] != '\n' && !_atEnd(file->stream))
        return aErrOverrun;
    return aErrNone;
}

aErr aFile_SetUnbuffered(aFile* file) {
    if (!_validFile(file))
        return aErrParam;
    // Only writable handles may drop buffering. Read-only handles give aErrMode, as does a failed
    // setvbuf.
    if (!_canWrite(file) || setvbuf(file->stream, nullptr, _IONBF, 0) != 0)
        return aErrMode;
    return aErrNone;
}

aErr aFile_GetPosition(aFile* file, size_t* position) {
    if (!_validFile(file) || !position)
        return aErrParam;
    return _currentPosition(file, position);
}

aErr aFile_Printf(aFile* file, const char* format, ...) {
    if (!_validFile(file) || !format)
        return aErrParam;
    if (!_canWrite(file))
        return aErrMode;
    va_list arguments;
    va_start(arguments, format);
    const int written = vfprintf(file->stream, format, arguments);
    va_end(arguments);
    return written < 0 ? aErrIO : aErrNone;
}
