// What `vdrive exec` and the adapter it preloads into the program say to each other: the
// environment that describes the drives, and the messages of one command over the drive
// server's socket. Plain structs only: the adapter lives in foreign programs.
#pragma once

#include <linux/futex.h>
#include <sched.h>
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
// `posted` and wakes it. Each side says in its `...Awake` word where it runs (the processor's
// number plus one) or that it sleeps on its futex (0): a side waits by spinning only while
// the other runs on another processor, and for no longer than a wake-up would cost
// (SpinWhile); a spinner on the processor of the very one it waits for would hold that one
// off. A side that is awake is not woken: its word is looked at before it sleeps (the wakes
// and the sleeps order their stores and loads as a whole, so one of the two sees the other).
// The server sets `closed` once it takes no more commands from the region (the connection
// ended or the server stops) and wakes `answered`: a command it did not answer by then was
// never carried out.
struct Ring {
    uint32_t magic;
    uint32_t dataSize;
    std::atomic<uint32_t> posted;
    std::atomic<uint32_t> answered;
    std::atomic<uint32_t> closed;
    std::atomic<uint32_t> serverAwake;
    std::atomic<uint32_t> programAwake;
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

// Where the calling thread runs, as the `...Awake` words say it: its processor's number plus
// one; kNowhere when the system does not say (a side that does not know never spins).
constexpr uint32_t kNowhere = 0xFFFFFFFF;
constexpr uint32_t kWaking = 0xFFFFFFFE;
inline uint32_t RunningOn() {
    const int cpu = ::sched_getcpu();
    return cpu >= 0 ? static_cast<uint32_t>(cpu) + 1 : kNowhere;
}

// How long a side spins at most: about what sleeping and being woken costs on the machines
// this runs on (a futex wake and wait each way takes 7 to 15 µs between two processes).
constexpr int64_t kSpinNs = 20'000;

// Waits while `word` holds `value`, spinning as long as the other side (`other`, its
// `...Awake` word) runs on another processor than `self` and for kSpinNs at most: whether the
// word moved. The caller sleeps on the word when it did not.
inline bool SpinWhile(const std::atomic<uint32_t>& word, uint32_t value,
                      const std::atomic<uint32_t>& other, uint32_t self) {
    timespec start{};
    for (int i = 1;; ++i) {
        if (word.load(std::memory_order_acquire) != value) {
            return true;
        }
        const uint32_t there = other.load(std::memory_order_relaxed);
        if (self == kNowhere || there == 0 || there == self) {
            return false;
        }
        if (i == 1) {
            ::clock_gettime(CLOCK_MONOTONIC, &start);
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (i % 32 == 0) {
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            if ((now.tv_sec - start.tv_sec) * 1'000'000'000 + (now.tv_nsec - start.tv_nsec) >=
                kSpinNs) {
                return word.load(std::memory_order_acquire) != value;
            }
        }
    }
}

// Sleeps on `word` while it holds `value` (for `timeoutNs` at most), with `mine` (this side's
// `...Awake` word) saying so meanwhile; then `self` and `mine` say where this side runs now.
// The same as WaitWord.
inline int SleepOnWord(std::atomic<uint32_t>& word, uint32_t value, std::atomic<uint32_t>& mine,
                       uint32_t& self, int64_t timeoutNs) {
    mine.store(0, std::memory_order_seq_cst);
    int result = 0;
    if (word.load(std::memory_order_seq_cst) == value) {
        result = WaitWord(word, value, timeoutNs);
    }
    self = RunningOn();
    mine.store(self, std::memory_order_seq_cst);
    return result;
}

// Moves `word` on to `value` and wakes the other side unless it says it is awake (`other`,
// its `...Awake` word); a side woken says kWaking until it runs and says where: one it is
// worth spinning for, as it answers or posts in about a wake-up's time.
inline void Publish(std::atomic<uint32_t>& word, uint32_t value, std::atomic<uint32_t>& other) {
    word.store(value, std::memory_order_seq_cst);
    uint32_t asleep = 0;
    if (other.compare_exchange_strong(asleep, kWaking, std::memory_order_seq_cst)) {
        WakeWord(word, 1);
    }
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
