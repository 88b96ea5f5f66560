/*
 * Creates a uniquely named directory under the system temporary directory for a test, writes and
 * reads whole files in it, and on destruction gives the owner full rights on the directory and
 * every subdirectory before removing the whole tree, ignoring every filesystem error.
 */
#include "TempDirectory.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <stdlib.h>

TempDirectory::TempDirectory() {
    // mkdtemp replaces the trailing six X's in place, so the pattern must be a writable buffer;
    // path holds the name it chose.
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path = pattern;
}

TempDirectory::~TempDirectory() {
    // Tests take permissions away to provoke failures; give them back so everything can go.
    std::error_code ignored;
    // The top directory comes first, or the iterator could not descend into it.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
    // The error_code forms make iteration stop on an error instead of throwing out of a
    // destructor.
    for (auto it = std::filesystem::recursive_directory_iterator(path, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // Only directories need their rights back: removing a file depends on its parent
        // directory's rights, not its own.
        if (it->is_directory(ignored))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(path, ignored);
}

std::string TempDirectory::Write(const std::string& name, const std::string& content) const {
    WriteWholeFile(*this / name, content);
    return *this / name;
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    // A file that did not open gives no characters, so the result is empty.
    content << in.rdbuf();
    return content.str();
}

void WriteWholeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Checked after the insertion, so a failed open and a failed write both throw.
    if (!out)
        throw std::runtime_error("cannot write " + path);
}
