#include "disclib/file_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace disclib {

ssize_t ReadFully(int fd, uint64_t offset, std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n =
            ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

int ReadPadded(int fd, uint64_t offset, std::span<uint8_t> out) {
    const ssize_t n = ReadFully(fd, offset, out);
    if (n < 0) {
        return errno;
    }
    std::memset(out.data() + n, 0, out.size() - static_cast<size_t>(n));
    return 0;
}

size_t WriteFully(int fd, uint64_t offset, std::span<const uint8_t> data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n =
            ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = ENOSPC;
            }
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

}  // namespace disclib
