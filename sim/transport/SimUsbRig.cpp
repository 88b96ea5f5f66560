/*
 * Gets this program running with umockdev's preload library loaded. It first looks for the
 * library's name in /proc/self/maps. If the name is not there, it puts the library at the front of
 * LD_PRELOAD and runs /proc/self/exe again with the same arguments. If LD_PRELOAD already names
 * the library but the library is still not mapped, the loader could not load it, so the code gives
 * up instead of running itself again.
 */
#include "SimUsbRig.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

namespace qvsim {

namespace {

constexpr const char* DEFAULT_PRELOAD = "libumockdev-preload.so.0";

// How the library shows in /proc/self/maps: its file name up to ".so", since the loader maps the
// fully versioned file.
std::string _mapped_name(const std::string& library) {
    // For example, "/usr/lib/libumockdev-preload.so.0" becomes "libumockdev-preload.so". Without a
    // '/', rfind gives npos and npos + 1 wraps to 0, so the whole name is kept.
    std::string name = library.substr(library.rfind('/') + 1);
    size_t so = name.find(".so");
    return so == std::string::npos ? name : name.substr(0, so + 3);
}

// The value goes first so it comes before what was already set; an unset or empty variable is
// simply replaced. For example, LD_PRELOAD "a.so" becomes "libumockdev-preload.so.0:a.so".
void _add_to_environment(const char* variable, const std::string& value, char separator) {
    const char* old = std::getenv(variable);
    std::string joined = old != nullptr && *old != '\0' ? value + separator + old : value;
    ::setenv(variable, joined.c_str(), 1);
}

} // namespace

const char* SimUsb_PreloadLibrary() {
    const char* library = std::getenv("QV_USB_PRELOAD");
    return library != nullptr && *library != '\0' ? library : DEFAULT_PRELOAD;
}

bool SimUsb_PreloadActive() {
    std::ifstream maps("/proc/self/maps");
    std::string name = _mapped_name(SimUsb_PreloadLibrary());
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(name) != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool SimUsb_EnterRig(char** argv) {
    if (SimUsb_PreloadActive()) {
        return true;
    }
    const char* library = SimUsb_PreloadLibrary();
    const char* preload = std::getenv("LD_PRELOAD");
    // The library was already asked for, yet it is not mapped, so running again would only repeat
    // the same failure forever.
    if (preload != nullptr && std::strstr(preload, library) != nullptr) {
        std::fprintf(stderr, "USB cannot be emulated here: %s does not load (is umockdev installed?)\n",
                     library);
        return false;
    }
    _add_to_environment("LD_PRELOAD", library, ':');
    // A sanitizer's runtime no longer comes first among the libraries; it works all the same.
    _add_to_environment("ASAN_OPTIONS", "verify_asan_link_order=0", ':');
    ::execv("/proc/self/exe", argv);
    // execv returns only when it fails, and then errno says why.
    std::fprintf(stderr, "USB cannot be emulated here: cannot run again under %s: %s\n", library,
                 std::strerror(errno));
    return false;
}

} // namespace qvsim
