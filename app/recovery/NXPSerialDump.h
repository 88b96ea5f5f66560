#ifndef UPDATER_NXPSERIALDUMP_H
#define UPDATER_NXPSERIALDUMP_H

#include <cstddef>
#include <string>

namespace nxpserial_detail {

// The bytes as two-digit hexadecimal numbers, one space between each.
std::string _hex(const char* bytes, size_t count);

// The bytes as text for a trace line: carriage returns and line feeds as \r and \n when escaped, every
// other unprintable byte (and those two, unescaped) as a space.
std::string _printable(const char* bytes, size_t count, bool escapeLineEnds);

} // namespace nxpserial_detail

#endif
