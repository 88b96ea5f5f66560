// Entering the network-namespace rig: what the main() of network test executables (and of USB test
// executables that discover) does before any case runs.

#include "NetnsRig.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace qvtest {

bool ListingTests(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        // Matches by prefix, so any argument that begins with the flag counts.
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) {
            return true;
        }
    }
    return false;
}

bool InRigNamespace() {
    // When the list cannot be read, the process counts as outside the rig and re-executes.
    struct if_nameindex* interfaces = if_nameindex();
    if (interfaces == nullptr) {
        return false;
    }
    std::set<std::string> names;
    for (struct if_nameindex* entry = interfaces; entry->if_index != 0; ++entry) {
        names.insert(entry->if_name);
    }
    if_freenameindex(interfaces);
    // Any extra interface fails the match, and duplicate names collapse in the set.
    return names == std::set<std::string>{"lo", NETNS_LINK, NETNS_PEER};
}

int ReexecuteInRig(int argc, char** argv) {
    char self[PATH_MAX] = {};
    // One byte is held back so the zero-filled buffer stays terminated, as readlink adds no
    // terminator.
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) < 0) {
        std::fprintf(stderr, "cannot find this executable: %s\n", std::strerror(errno));
        return 1;
    }
    // The rig gets this executable's own path, then the original arguments; execv needs the
    // closing null.
    std::vector<char*> arguments{const_cast<char*>(QV_NETNS_RIG), self};
    arguments.insert(arguments.end(), argv + 1, argv + argc);
    arguments.push_back(nullptr);
    execv(QV_NETNS_RIG, arguments.data());
    std::fprintf(stderr, "cannot run %s: %s\n", QV_NETNS_RIG, std::strerror(errno));
    return 1;
}

} // namespace qvtest
