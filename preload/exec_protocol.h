// What `vdrive exec` and the adapter it preloads into the program say to each other: the
// environment that describes the drives, and the messages of one command over the drive
// server's socket. Plain structs only: the adapter lives in foreign programs.
#pragma once

#include <linux/futex.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vdrive_exec {

// Environment given to the program.
// The server's socket (a path).
constexpr const char* kSocketVariable = "VDRIVE_EXEC_SOCKET";
// One entry per device path, separated by ';':
//   PATH|NODEFILE|DRIVE|KIND|MINOR|HOST:CHANNEL:ID:LUN|MAXBYTES
// KIND is 'b' (a CD/DVD block device, major 11) or 'c' (a SCSI generic node, major 21);
// NODEFILE is the regular file that stands for the device in the program's descriptors;
// DRIVE the drive's number in the server; MAXBYTES what one command may carry.
constexpr const char* kNodesVariable = "VDRIVE_EXEC_NODES";
// Files the program reads in place of system ones: HOSTPATH|FILE;...
constexpr const char* kFilesVariable = "VDRIVE_EXEC_FILES";
// Set to anything: the adapter says on stderr what it does not handle.
constexpr const char* kDebugVariable = "VDRIVE_EXEC_DEBUG";

constexpr uint32_t kMagic = 0x56444543;  // "VDEC"

// What one run serves: drives, and device paths (three for each /dev/srN drive). The adapter
// keeps a table of this many paths; the server refuses more.
constexpr int kMostDrives = 64;
constexpr int kMostNodes = 3 * kMostDrives;

enum Direction : uint8_t { kNone = 0, kIn = 1, kOut = 2 };

enum Kind : uint8_t {
    kCommand = 0,  // one command for the drive
    // The program opened a node exclusively (O_EXCL) and holds the node file's flock: the
    // server claims the drive for the run unless another node of it, or another process, holds
    // it. `dataLength` is the node's place in the node list; no data either way.
    kClaim = 1,
    // The program reads the block device: where do the blocks from `dataLength` (an LBA) lie
    // in a disc file? The reply's data is a MapReply, with the file's descriptor (open for
    // reading) passed along (SCM_RIGHTS) when `count` is not 0; 0 blocks: read them by
    // commands. No data goes to the server.
    kMap = 2,
    // The process offers a region of memory shared with the server for its commands (a memfd
    // passed along with SCM_RIGHTS, sealed against shrinking, laid out as a Ring). A reply
    // with outcome kDone: the server serves the commands posted there from now on, one at a
    // time, until the connection ends; anything else: the socket carries them.
    kRing = 3,
};

// Blocks of 2048 bytes from the LBA asked for, `count` of them from byte `offset` of the file
// passed with the reply (zeros past its end).
struct MapReply {
    uint64_t offset;
    uint32_t count;
    uint32_t reserved;
};

// Request: this header, then `dataOut` bytes for a data-out command.
struct Request {
    uint32_t magic;
    uint32_t drive;
    uint8_t cdb[16];
    uint8_t cdbLength;
    uint8_t direction;
    uint8_t kind;
    uint8_t reserved;
    uint32_t dataLength;  // bytes sent (out) or the most that may come back (in)
    uint32_t timeoutMs;
    int32_t pid;  // the caller, for the trace
};

enum Outcome : uint8_t {
    kDone = 0,       // the drive answered: see scsiStatus
    kGone = 1,       // the drive does not answer at all
    kHostError = 2,  // the host refused the command (too large, buffer too short)
    kBusy = 3,       // a claim refused: the drive is claimed already
};

// Reply: this header, then `transferred` bytes for a data-in command.
struct Reply {
    uint32_t magic;
    uint8_t outcome;
    uint8_t scsiStatus;
    uint8_t senseLength;
    uint8_t reserved;
    uint8_t sense[32];
    uint32_t transferred;
    uint32_t durationMs;
};

// The region a process and the server share for its commands: this header, then from
// kRingData the data of one command either way (`dataSize` bytes at most; a larger one goes
// over the socket). The process writes `request` and the data out, then moves `posted` on by
// one and wakes it (a futex); the server answers into `reply` and the data, sets `answered` to
// `posted` and wakes it. Neither side spins: two processes on two shared cores would take the
// processor from the very one waited for. The server sets `closed` once it takes no more
// commands from the region (the connection ended or the server stops) and wakes `answered`:
// a command it did not answer by then was never carried out.
struct Ring {
    uint32_t magic;
    uint32_t dataSize;
    std::atomic<uint32_t> posted;
    std::atomic<uint32_t> answered;
    std::atomic<uint32_t> closed;
    uint32_t reserved;
    Request request;
    Reply reply;
};
constexpr size_t kRingData = 4096;
static_assert(sizeof(Ring) <= kRingData);
static_assert(std::atomic<uint32_t>::is_always_lock_free && sizeof(std::atomic<uint32_t>) == 4);

// A wait on a word of the region while it holds `expected`, for `timeoutNs` at most (0: no
// limit); and the wake of its waiters. Shared (not private) futexes: the word lives in two
// processes.
// The wait gives 0 when woken (or the word had changed already), else the errno (ETIMEDOUT).
inline int WaitWord(std::atomic<uint32_t>& word, uint32_t expected, int64_t timeoutNs) {
    const timespec limit{static_cast<time_t>(timeoutNs / 1000000000),
                         static_cast<long>(timeoutNs % 1000000000)};
    const long r = ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT, expected,
                             timeoutNs > 0 ? &limit : nullptr, nullptr, 0);
    return r == 0 || errno == EAGAIN ? 0 : errno;
}
inline void WakeWord(std::atomic<uint32_t>& word, int waiters) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE, waiters, nullptr,
              nullptr, 0);
}

// Room for one descriptor passed along with a message (SCM_RIGHTS); it must live as long as
// the message is sent.
struct DescriptorControl {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(int))] = {};
    void Attach(msghdr& m, int fd) {
        m.msg_control = bytes;
        m.msg_controllen = sizeof bytes;
        cmsghdr* header = CMSG_FIRSTHDR(&m);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
    }
};

// Moves a whole message over the socket, or fails: a peer that went away ends the exchange
// (no SIGPIPE), an interrupted call goes on.
inline bool SendAll(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A place in a list of buffers, for a message moved by sendmsg/recvmsg in as many pieces as the
// socket takes at a time.
struct IovCursor {
    static constexpr int kWindow = 64;

    const iovec* v;
    int n;
    int at = 0;
    size_t skip = 0;  // bytes of v[at] done already

    // What is left, at most kWindow buffers and `limit` bytes: the number of buffers put in
    // `window`.
    int Window(iovec* window, size_t limit) {
        int count = 0;
        for (int i = at; i < n && count < kWindow && limit > 0; ++i) {
            const size_t from = i == at ? skip : 0;
            size_t len = v[i].iov_len - from;
            len = len < limit ? len : limit;
            if (len == 0) {
                continue;
            }
            window[count].iov_base = static_cast<char*>(v[i].iov_base) + from;
            window[count].iov_len = len;
            limit -= len;
            ++count;
        }
        return count;
    }
    void Advance(size_t bytes) {
        while (at < n && bytes >= v[at].iov_len - skip) {
            bytes -= v[at].iov_len - skip;
            ++at;
            skip = 0;
        }
        skip += bytes;
    }
};

// Sends every byte of the buffers in one sendmsg where the socket takes them at once.
inline bool SendVector(int fd, const iovec* v, int n) {
    IovCursor cursor{v, n};
    iovec window[IovCursor::kWindow];
    for (;;) {
        msghdr m{};
        m.msg_iov = window;
        m.msg_iovlen = static_cast<size_t>(cursor.Window(window, SIZE_MAX));
        if (m.msg_iovlen == 0) {
            return true;
        }
        const ssize_t k = ::sendmsg(fd, &m, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k <= 0) {
            return false;
        }
        cursor.Advance(static_cast<size_t>(k));
    }
}

// Receives into the buffers until at least `least` bytes have come and at most `most`: the
// bytes received, or -1 when the peer went away first.
inline ssize_t ReceiveVector(int fd, IovCursor& cursor, size_t least, size_t most) {
    iovec window[IovCursor::kWindow];
    size_t got = 0;
    while (got < least) {
        msghdr m{};
        m.msg_iov = window;
        m.msg_iovlen = static_cast<size_t>(cursor.Window(window, most - got));
        if (m.msg_iovlen == 0) {
            break;
        }
        const ssize_t k = ::recvmsg(fd, &m, 0);
        if (k < 0 && errno == EINTR) {
            continue;
        }
        if (k <= 0) {
            return -1;
        }
        cursor.Advance(static_cast<size_t>(k));
        got += static_cast<size_t>(k);
    }
    return static_cast<ssize_t>(got);
}

inline bool ReceiveAll(int fd, void* data, size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::recv(fd, p, size, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace vdrive_exec
