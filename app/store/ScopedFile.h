#ifndef UPDATER_SCOPEDFILE_H
#define UPDATER_SCOPEDFILE_H

#include "aFile.h"

#include <string>

// An open file that is closed when the object goes, on every way out of the code that opened it.
class ScopedFile {
public:
    ScopedFile(const std::string& path, aFileOpenMode mode) : file(aFile_Open(path.c_str(), mode)) {}
    ~ScopedFile() { Close(); }
    ScopedFile(const ScopedFile&) = delete;
    ScopedFile& operator=(const ScopedFile&) = delete;

    // The open file, or none when it could not be opened or was closed.
    aFile* Get() const { return file; }
    explicit operator bool() const { return file != nullptr; }

    // Closes the file now, for callers that must know whether its last bytes reached the disk.
    aErr Close() { return file != nullptr ? aFile_Close(&file) : aErr(aErrNone); }

private:
    aFile* file;
};

#endif
