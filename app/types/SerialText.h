#ifndef UPDATER_SERIALTEXT_H
#define UPDATER_SERIALTEXT_H

#include <cstdint>
#include <cstdio>
#include <string>

// A serial number as people, the tables and the store name it: eight upper-case hexadecimal digits.
inline std::string SerialText(uint32_t serial) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", serial);
    return text;
}

#endif
