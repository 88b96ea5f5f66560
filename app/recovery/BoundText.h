#ifndef UPDATER_BOUNDTEXT_H
#define UPDATER_BOUNDTEXT_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace recovery_detail {

// A wait's bound in milliseconds as the user reads it in a failure: seconds with one decimal ("9.2 s").
inline std::string _seconds(uint32_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", ms / 1000.0);
    return text;
}

} // namespace recovery_detail

#endif
