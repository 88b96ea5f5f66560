#ifndef UPDATER_SCOPEDDESCRIPTOR_H
#define UPDATER_SCOPEDDESCRIPTOR_H

#include <unistd.h>

// A file descriptor that is closed when the object goes, on every way out of the code that opened it.
struct ScopedDescriptor {
    explicit ScopedDescriptor(int fd) : fd(fd) {}
    ~ScopedDescriptor() {
        if (fd >= 0)
            close(fd);
    }
    ScopedDescriptor(const ScopedDescriptor&) = delete;
    ScopedDescriptor& operator=(const ScopedDescriptor&) = delete;

    const int fd; // negative when the file could not be opened
};

#endif
