/*
 * Keeps numbers 0 to 2 for the standard streams: gaps there are filled with /dev/null, and an open
 * that still lands in one is duplicated upward.
 */
#include "platform/descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {
constexpr int FIRST_FREE_DESCRIPTOR = 3;
}  // namespace

bool DescriptorOpen(int descriptor) {
    return descriptor >= 0 && fcntl(descriptor, F_GETFD) != -1;
}

void HoldStandardStreams() {
    for (int fd = 0; fd < FIRST_FREE_DESCRIPTOR; ++fd) {
        if (DescriptorOpen(fd))
            continue;
        // The lower numbers are open by now, so /dev/null takes this one.
        const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

int OpenDescriptor(const char* path, int flags, mode_t mode) {
    const int fd = open(path, flags | O_CLOEXEC, mode);
    if (fd < 0 || fd >= FIRST_FREE_DESCRIPTOR)
        return fd;
    // The duplicate gets the lowest free number from 3 up.
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, FIRST_FREE_DESCRIPTOR);
    // close may change errno, so the duplication's own error is kept for the caller.
    const int saved = errno;
    close(fd);
    errno = saved;
    return moved;
}
