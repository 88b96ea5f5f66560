#ifndef UPDATER_ATOMICFILE_H
#define UPDATER_ATOMICFILE_H

#include "ScopedFile.h"
#include "TemporaryFiles.h"
#include "aError.h"
#include "aFile.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

// Settings and stored BIRD files are replaced whole or not at all, so that a reader, also after a crash
// or a full disk, finds either the old file or the complete new one.

// A file written under a temporary name beside its target, which takes the target's place only when it
// is committed; otherwise it is removed when the object goes, and also when SIGINT or SIGTERM ends the
// process while it is being written. Writing is unbuffered, so a full disk shows in the write that hit it
// rather than at close.
class ReplacementFile {
public:
    // Opens the temporary file; a target the caller may not write is refused, as writing it in place
    // would be.
    explicit ReplacementFile(const std::string& target);
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    // The open file, none when it could not be opened.
    aFile* Get() const { return file ? file->Get() : nullptr; }
    const std::string& TemporaryPath() const { return temporary; }

    // Appends the bytes; false, and nothing more written from then on, once a write has failed.
    bool Write(const void* data, size_t length);
    // Records a failure of writing that Write did not see; errno tells why.
    void WriteFailed();
    // Flushes the file to disk and renames it over the target; false after any failure, this or earlier.
    bool Commit();

    // aErrNone while all went well; aErrNotFound when the file could not be opened; aErrWrite when
    // writing failed; aErrIO when flushing, closing or renaming failed.
    aErr Result() const { return result; }
    // The system error number of the failure, 0 while there is none.
    int SystemError() const { return systemError; }

private:
    // Written bytes are handed to the disk in steps of this size while writing goes on, so that the
    // flush of the commit finds little left to write.
    static constexpr size_t WRITEBACK_STEP = 4 * 1024 * 1024;

    void Fail(aErr code);
    void StartWriteback(size_t length);

    std::string target;
    std::string temporary;
    InterruptCleanup cleanup;
    std::optional<ScopedFile> file;
    aErr result = aErrNone;
    int systemError = 0;
    bool committed = false;
    size_t written = 0;
    size_t writebackStart = 0;
};

struct ReplaceFileResult {
    bool opened; // the temporary file beside the target could be created
    int error;   // 0 when the target was replaced, else the system error number of the first failure
};

// Replaces the file at path through a ReplacementFile that write fills. On any failure the temporary
// file is removed and path is left as it was.
ReplaceFileResult ReplaceFile(const std::string& path, const std::function<bool(aFile* file)>& write);

// Replaces the file at path with the given bytes through ReplaceFile. Results: aErrNone; aErrNotFound
// when the file cannot be opened for writing; aErrWrite when the bytes cannot all be written; aErrIO
// when flushing or renaming fails. systemError, when given, receives the system error number of the
// failure (0 on success).
aErr WriteFileAtomically(const std::string& path, const void* data, size_t length,
                         int* systemError = nullptr);

#endif
