#ifndef UPDATER_FILEDIGEST_H
#define UPDATER_FILEDIGEST_H

#include <string>

// The SHA-256 of the file at path as 64 lower-case hexadecimal digits, the form sha256sum prints; empty
// with why in cause when the file cannot be read.
std::string FileSha256(const std::string& path, std::string& cause);

#endif
