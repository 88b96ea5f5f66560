#ifndef QV_TESTS_TEMPDIRECTORY_H
#define QV_TESTS_TEMPDIRECTORY_H

#include <string>

// A fresh directory under the system's temporary directory, removed with everything in it when the
// object goes.
class TempDirectory {
public:
    TempDirectory();
    ~TempDirectory();
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    const std::string& Path() const { return path; }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    // Writes content to the named file inside the directory and gives its path.
    std::string Write(const std::string& name, const std::string& content) const;

private:
    std::string path;
};

// The whole file, or an empty text when it cannot be read.
std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& content);

#endif
