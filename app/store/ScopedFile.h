#ifndef UPDATER_SCOPEDFILE_H
#define UPDATER_SCOPEDFILE_H

#include "aFile.h"

#include <string>

// An open file that is closed when the object goes, on every way out of the code that opened it. Files
// are read only when they are regular files: a FIFO or a device planted in the store would hold the
// reader forever, and a directory has nothing to read.
class ScopedFile {
public:
    ScopedFile(const std::string& path, aFileOpenMode mode) : file(nullptr) {
        if (mode == aFileOpenRead)
            opening = aFile_OpenRegular(path.c_str(), &file);
        else if ((file = aFile_Open(path.c_str(), mode)) == nullptr)
            opening = aErrIO;
    }
    ~ScopedFile() { Close(); }
    ScopedFile(const ScopedFile&) = delete;
    ScopedFile& operator=(const ScopedFile&) = delete;

    // The open file, or none when it could not be opened or was closed.
    aFile* Get() const { return file; }
    explicit operator bool() const { return file != nullptr; }
    // True when the path was refused for reading because it is no regular file.
    bool NotRegular() const { return opening == aErrMode; }

    // Closes the file now, for callers that must know whether its last bytes reached the disk.
    aErr Close() { return file != nullptr ? aFile_Close(&file) : aErr(aErrNone); }

private:
    aFile* file;
    aErr opening = aErrNone;
};

#endif
