// The kernel node's device record, holding a descriptor of the test's own.

#include "qvusb_driver.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Far above the numbers the process uses, so that no other file takes it while it is free: a new
// descriptor is always the lowest number free.
constexpr int HIGH_DESCRIPTOR = 512;

// A failed close has released the descriptor all the same, and its number may name another file of the
// process by the time the record is closed or destroyed again: neither may close that file.
TEST(UsbKernelNode, AFailedCloseIsNeverRepeatedOnTheNumber) {
    const int file = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    const int descriptor = fcntl(file, F_DUPFD_CLOEXEC, HIGH_DESCRIPTOR);
    ASSERT_GE(descriptor, HIGH_DESCRIPTOR);
    qvusbDevice* record = qvusb_create_usb(qvusbKERNEL);
    ASSERT_NE(record, nullptr);
    record->descriptor = descriptor;
    record->state = qvusbSTATE_READY;

    ASSERT_EQ(close(descriptor), 0);
    EXPECT_EQ(qvusb_close_quorvanta_device(record), aErrCancel);
    EXPECT_EQ(record->state, qvusbSTATE_CLOSED);
    ASSERT_EQ(dup3(file, descriptor, O_CLOEXEC), descriptor);
    EXPECT_EQ(qvusb_close_quorvanta_device(record), aErrNone);
    EXPECT_EQ(qvusb_destroy(&record), aErrNone);
    EXPECT_NE(fcntl(descriptor, F_GETFD), -1) << "the file that took the number was closed";
    close(descriptor);
    close(file);
}

} // namespace
