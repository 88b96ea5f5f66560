#include "DeviceLock.h"

#include "TempDirectory.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uint32_t SERIAL = 0x1A2B3C4D;

// Points the locks at a directory of the case's own for its duration.
class DeviceLockTest : public ::testing::Test {
protected:
    DeviceLockTest() : previous(std::getenv("QV_LOCK_DIR")) { setenv("QV_LOCK_DIR", directory.c_str(), 1); }
    ~DeviceLockTest() override { setenv("QV_LOCK_DIR", previous.c_str(), 1); }

    TempDirectory temp;
    std::string directory = temp.Path();
    std::string previous;
};

} // namespace

// Two takers in one process conflict as two processes do (a fleet's workers are threads of one run);
// the refusal names the holder and the file, and a lock given back is free at once.
TEST_F(DeviceLockTest, ASecondTakerIsRefusedNamingTheHolderUntilTheFirstGivesItBack) {
    DeviceLock first;
    std::string cause;
    ASSERT_EQ(first.Take(SERIAL, cause), aErrNone) << cause;
    ASSERT_EQ(first.Take(0x0BADCAFE, cause), aErrNone) << "another device is another lock";

    DeviceLock second;
    EXPECT_EQ(second.Take(SERIAL, cause), aErrBusy);
    EXPECT_EQ(cause,
              "process " + std::to_string(getpid()) + " holds " + directory + "/qv-updater-1A2B3C4D.lock");

    first.Release();
    EXPECT_EQ(second.Take(SERIAL, cause), aErrNone) << cause;
}

// A holder killed without a chance to clean up leaves the device free.
TEST_F(DeviceLockTest, AHolderThatDiesLeavesTheDeviceFree) {
    int taken[2];
    ASSERT_EQ(pipe(taken), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        DeviceLock lock;
        std::string cause;
        const char result = lock.Take(SERIAL, cause) == aErrNone ? 'y' : 'n';
        if (write(taken[1], &result, 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    close(taken[1]);
    char result = 0;
    ASSERT_EQ(read(taken[0], &result, 1), 1);
    close(taken[0]);
    ASSERT_EQ(result, 'y');

    DeviceLock lock;
    std::string cause;
    EXPECT_EQ(lock.Take(SERIAL, cause), aErrBusy);
    EXPECT_EQ(cause.rfind("process " + std::to_string(holder) + " holds ", 0), 0u) << cause;

    kill(holder, SIGKILL);
    ASSERT_EQ(waitpid(holder, nullptr, 0), holder);
    EXPECT_EQ(lock.Take(SERIAL, cause), aErrNone) << cause;
}

// A lock directory that is not there is a failure that says where the locks were looked for.
TEST_F(DeviceLockTest, ALockDirectoryThatIsNotThereIsNamed) {
    setenv("QV_LOCK_DIR", (directory + "/missing").c_str(), 1);
    DeviceLock lock;
    std::string cause;
    EXPECT_EQ(lock.Take(SERIAL, cause), aErrNotFound);
    EXPECT_EQ(cause, "open " + directory +
                         "/missing/qv-updater-1A2B3C4D.lock: No such file or directory; "
                         "QV_LOCK_DIR may name a directory every user of the updater can write");
}
