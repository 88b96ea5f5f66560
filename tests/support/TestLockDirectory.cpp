// Every test process, and every program it starts, keeps its device locks in a directory of its own:
// tests run side by side with simulated devices of one serial number, which one shared lock directory
// would take for one device, and a test never leaves files in the host's lock directory.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

class TestLockDirectory {
public:
    TestLockDirectory() {
        if (std::getenv("QV_LOCK_DIR"))
            return;
        const char* temporary = std::getenv("TMPDIR");
        std::string pattern = std::string(temporary && *temporary ? temporary : "/tmp") + "/qv-locks-XXXXXX";
        if (!mkdtemp(pattern.data())) {
            std::perror("making the tests' lock directory");
            std::abort();
        }
        // Shared as the host's lock directory is: cases run the updater as another user too.
        chmod(pattern.c_str(), 01777);
        path = pattern;
        owner = getpid();
        setenv("QV_LOCK_DIR", path.c_str(), 1);
    }
    // Children that share this process's image exit too; only the process that made it removes it.
    ~TestLockDirectory() {
        std::error_code ignored;
        if (owner == getpid())
            std::filesystem::remove_all(path, ignored);
    }

private:
    std::string path;
    pid_t owner = 0;
};

const TestLockDirectory directory;

} // namespace
