#include "disclib/file_io.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace disclib {

namespace {

constexpr size_t kIovecs = 128;

// The pieces' bytes from byte `done` of them on, as at most kIovecs vectors from v[first] on:
// how many vectors there are then.
template <typename Byte>
int VectorsFrom(const Pieces<Byte>& p, size_t done, std::array<iovec, kIovecs>& v, int first = 0) {
    if (p.size == 0) {
        return first;
    }
    size_t k = done / p.size;
    size_t within = done % p.size;
    int n = first;
    for (; n < static_cast<int>(v.size()) && k < p.count; ++n, ++k, within = 0) {
        v[size_t(n)].iov_base = const_cast<uint8_t*>(p.first + k * p.stride + within);
        v[size_t(n)].iov_len = p.size - within;
    }
    return n;
}

}  // namespace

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

int ReadPieces(int fd, uint64_t offset, Pieces<uint8_t> out) {
    std::array<iovec, kIovecs> v;
    size_t done = 0;
    while (done < out.Bytes()) {
        const int n = VectorsFrom(out, done, v);
        const ssize_t got = ::preadv(fd, v.data(), n, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return errno;
        }
        if (got == 0) {
            break;  // the file's end: zeros from here on
        }
        done += static_cast<size_t>(got);
    }
    while (done < out.Bytes()) {
        const int n = VectorsFrom(out, done, v);
        for (int i = 0; i < n; ++i) {
            std::memset(v[size_t(i)].iov_base, 0, v[size_t(i)].iov_len);
            done += v[size_t(i)].iov_len;
        }
    }
    return 0;
}

size_t WritePieces(int fd, uint64_t offset, Pieces<const uint8_t> data) {
    return WritePieces(fd, offset, {}, data);
}

size_t WritePieces(int fd, uint64_t offset, std::span<const uint8_t> head,
                   Pieces<const uint8_t> data) {
    std::array<iovec, kIovecs> v;
    const size_t total = head.size() + data.Bytes();
    size_t done = 0;
    while (done < total) {
        int n = 0;
        if (done < head.size()) {
            v[0].iov_base = const_cast<uint8_t*>(head.data() + done);
            v[0].iov_len = head.size() - done;
            n = 1;
        }
        n = VectorsFrom(data, done - std::min(done, head.size()), v, n);
        const ssize_t put = ::pwritev(fd, v.data(), n, static_cast<off_t>(offset + done));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            if (put == 0) {
                errno = ENOSPC;
            }
            break;
        }
        done += static_cast<size_t>(put);
    }
    return done;
}

int ReadPadded(int fd, uint64_t offset, std::span<uint8_t> out) {
    return ReadPieces(fd, offset, Pieces<uint8_t>{out.data(), out.size(), out.size(), 1});
}

size_t WriteFully(int fd, uint64_t offset, std::span<const uint8_t> data) {
    return WritePieces(fd, offset, Pieces<const uint8_t>{data.data(), data.size(), data.size(), 1});
}

}  // namespace disclib
