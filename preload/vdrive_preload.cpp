// The adapter `vdrive exec` preloads into an unmodified disc program: the device paths it was
// given (/dev/sr0, /dev/sg0, ...) behave as the block and SCSI generic nodes of a CD/DVD drive,
// and every command the program sends reaches the virtual drive through the server's socket.
//
// It runs inside foreign programs, so it keeps to the C library: no C++ runtime, no
// allocation, no static objects with constructors, errno left as the program's calls leave it,
// every shared state guarded. A descriptor on a virtual device is a real descriptor on an
// empty regular file that stands for the device (its "node file"): the kernel then keeps what
// a device node's descriptor has — the offset, the flags, dup and fork sharing, survival
// across exec, fcntl locks — and the adapter only answers what a device answers differently
// (its type, its size, reads, ioctls). Descriptors inherited across exec are found again when
// the adapter starts, by the node file they are open on.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <poll.h>
#include <pthread.h>
#include <scsi/scsi.h>
#include <scsi/scsi_ioctl.h>
#include <scsi/sg.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cerrno>
#include <cstdint>

#include "preload/exec_protocol.h"

using namespace vdrive_exec;

namespace {

// ---------------------------------------------------------------------------------------------
// Configuration, read once from the environment into fixed storage.

constexpr int kMaxNodes = kMostNodes;  // node index + 1 fits gFdNode's byte
static_assert(kMaxNodes < 256);
constexpr int kMaxFiles = 16;
constexpr size_t kPathMax = 256;

struct Node {
    uint32_t index;  // its place in the server's node list
    char path[kPathMax];
    char file[kPathMax];
    uint32_t drive;
    bool block;  // /dev/srN (major 11) rather than /dev/sgN (major 21)
    unsigned minor;
    int host, channel, id, lun;
    uint32_t maxBytes;
    uint32_t capabilities;  // CDROM_GET_CAPABILITY
    dev_t fileDevice;
    ino_t fileInode;
    // SG_SET_RESERVED_SIZE and SG_SET_TIMEOUT of the program's descriptors; like the kernel's
    // they apply to the device rather than to one descriptor here.
    std::atomic<uint32_t> reserved;
    std::atomic<uint32_t> timeoutTicks;
    // The disc's size in bytes as the block device knows it (0: not known), kept, as the
    // kernel keeps it, until the medium may have changed: an open of the device, a unit
    // attention, or a command of this process that writes, blanks, formats or moves the disc.
    mutable std::atomic<uint64_t> capacityBytes;
};

struct FakeFile {
    char host[kPathMax];
    char file[kPathMax];
};

Node gNodes[kMaxNodes];
int gNodeCount = 0;
FakeFile gFiles[kMaxFiles];
int gFileCount = 0;
char gSocketPath[sizeof(sockaddr_un::sun_path)];
bool gDebug = false;
pthread_once_t gConfigOnce = PTHREAD_ONCE_INIT;

// Descriptor -> node index + 1 (0: not a virtual device).
constexpr int kMaxFd = 65536;
std::atomic<uint8_t> gFdNode[kMaxFd];

void Debug(const char* format, ...) {
    if (!gDebug) {
        return;
    }
    const int saved = errno;
    char line[512];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n < 0) {
        n = 0;
    }
    if (n > static_cast<int>(sizeof line) - 2) {
        n = sizeof line - 2;
    }
    line[n++] = '\n';
    static const char kPrefix[] = "vdrive exec: ";
    (void)!::write(2, kPrefix, sizeof kPrefix - 1);
    (void)!::write(2, line, static_cast<size_t>(n));
    errno = saved;
}

// Copies the next field of `text` up to `separator` (or the end) into `out`.
const char* Field(const char* text, char separator, char* out, size_t size) {
    size_t n = 0;
    while (*text != '\0' && *text != separator) {
        if (n + 1 < size) {
            out[n++] = *text;
        }
        ++text;
    }
    out[n] = '\0';
    return *text == separator ? text + 1 : text;
}

unsigned long Number(const char* text) {
    return strtoul(text, nullptr, 10);
}

void LoadConfig() {
    const int saved = errno;
    gDebug = getenv(kDebugVariable) != nullptr;
    if (const char* socket = getenv(kSocketVariable)) {
        snprintf(gSocketPath, sizeof gSocketPath, "%s", socket);
    }
    // PATH|NODEFILE|DRIVE|KIND|MINOR|H:C:I:L|MAXBYTES|CAPABILITIES;...
    const char* nodes = getenv(kNodesVariable);
    for (uint32_t index = 0; nodes != nullptr && *nodes != '\0' && gNodeCount < kMaxNodes;
         ++index) {
        char entry[3 * kPathMax];
        nodes = Field(nodes, ';', entry, sizeof entry);
        Node& n = gNodes[gNodeCount];
        n.index = index;
        char field[kPathMax];
        const char* p = Field(entry, '|', n.path, sizeof n.path);
        p = Field(p, '|', n.file, sizeof n.file);
        p = Field(p, '|', field, sizeof field);
        n.drive = static_cast<uint32_t>(Number(field));
        p = Field(p, '|', field, sizeof field);
        n.block = field[0] == 'b';
        p = Field(p, '|', field, sizeof field);
        n.minor = static_cast<unsigned>(Number(field));
        p = Field(p, '|', field, sizeof field);
        int address[4] = {0, 0, 0, 0};
        const char* a = field;
        for (int& part : address) {
            char piece[16];
            a = Field(a, ':', piece, sizeof piece);
            part = static_cast<int>(Number(piece));
        }
        n.host = address[0];
        n.channel = address[1];
        n.id = address[2];
        n.lun = address[3];
        p = Field(p, '|', field, sizeof field);
        n.maxBytes = static_cast<uint32_t>(Number(field));
        p = Field(p, '|', field, sizeof field);
        n.capabilities = static_cast<uint32_t>(Number(field));
        // The kernel's defaults: the block node reserves what the host takes, sg 32 KiB.
        n.reserved = n.block || n.maxBytes < 32768 ? n.maxBytes : 32768;
        n.timeoutTicks = 60 * 100;
        struct stat st;
        if (n.path[0] == '/' && syscall(SYS_newfstatat, AT_FDCWD, n.file, &st, 0) == 0) {
            n.fileDevice = st.st_dev;
            n.fileInode = st.st_ino;
            ++gNodeCount;
        }
    }
    const char* files = getenv(kFilesVariable);
    while (files != nullptr && *files != '\0' && gFileCount < kMaxFiles) {
        char entry[2 * kPathMax];
        files = Field(files, ';', entry, sizeof entry);
        FakeFile& f = gFiles[gFileCount];
        Field(Field(entry, '|', f.host, sizeof f.host), '|', f.file, sizeof f.file);
        if (f.host[0] == '/' && f.file[0] == '/') {
            ++gFileCount;
        }
    }
    errno = saved;
}

void Configure() {
    pthread_once(&gConfigOnce, LoadConfig);
}

int NodeOfFdNumber(const char* digits);

int NodeOfPath(const char* path) {
    if (path == nullptr || path[0] != '/') {
        return -1;
    }
    Configure();
    for (int i = 0; i < gNodeCount; ++i) {
        if (strcmp(path, gNodes[i].path) == 0) {
            return i;
        }
    }
    // A descriptor's own name opens the device again (growisofs hands its descriptor to
    // genisoimage as /dev/fd/N).
    if (strncmp(path, "/dev/fd/", 8) == 0) {
        return NodeOfFdNumber(path + 8);
    }
    if (strncmp(path, "/proc/self/fd/", 14) == 0) {
        return NodeOfFdNumber(path + 14);
    }
    return -1;
}

const char* FakeFileFor(const char* path) {
    if (path == nullptr || path[0] != '/') {
        return nullptr;
    }
    Configure();
    for (int i = 0; i < gFileCount; ++i) {
        if (strcmp(path, gFiles[i].host) == 0) {
            return gFiles[i].file;
        }
    }
    return nullptr;
}

Node* NodeOfFd(int fd) {
    if (fd < 0 || fd >= kMaxFd) {
        return nullptr;
    }
    const uint8_t n = gFdNode[fd].load(std::memory_order_acquire);
    return n == 0 ? nullptr : &gNodes[n - 1];
}

int NodeOfFdNumber(const char* digits) {
    if (*digits < '0' || *digits > '9') {
        return -1;
    }
    long fd = 0;
    for (; *digits >= '0' && *digits <= '9'; ++digits) {
        fd = fd * 10 + (*digits - '0');
        if (fd >= kMaxFd) {
            return -1;
        }
    }
    if (*digits != '\0') {
        return -1;
    }
    const uint8_t n = gFdNode[fd].load(std::memory_order_acquire);
    return n == 0 ? -1 : n - 1;
}

void SetFd(int fd, int node) {
    if (fd >= 0 && fd < kMaxFd) {
        gFdNode[fd].store(static_cast<uint8_t>(node + 1), std::memory_order_release);
    }
}

void ClearFd(int fd) {
    if (fd >= 0 && fd < kMaxFd) {
        gFdNode[fd].store(0, std::memory_order_release);
    }
}

// ---------------------------------------------------------------------------------------------
// The C library's own functions behind ours.

void* Next(const char* name, std::atomic<void*>& slot) {
    void* f = slot.load(std::memory_order_acquire);
    if (f == nullptr) {
        f = dlsym(RTLD_NEXT, name);
        slot.store(f, std::memory_order_release);
    }
    return f;
}

#define NEXT(type, name)                                 \
    ([]() {                                              \
        static std::atomic<void*> slot{nullptr};         \
        return reinterpret_cast<type>(Next(name, slot)); \
    }())

// ---------------------------------------------------------------------------------------------
// The server connection: one per process, made again in a child after fork.

pthread_mutex_t gConnectionLock = PTHREAD_MUTEX_INITIALIZER;
int gConnection = -1;
pid_t gConnectionPid = 0;

// The region shared with the server for this process's commands (see Ring), or null: then
// the socket carries them. Mapped by the process that made it (a child after vfork shares
// the parent's memory: it leaves the parent's region alone).
Ring* gRing = nullptr;
size_t gRingBytes = 0;
uint32_t gRingDataSize = 0;
pid_t gRingPid = 0;

pthread_mutex_t gRunLock = PTHREAD_MUTEX_INITIALIZER;  // see MappedRun

void DropRing(pid_t pid) {
    if (gRing != nullptr && gRingPid == pid) {
        munmap(gRing, gRingBytes);
    }
    gRing = nullptr;
}

void AfterForkInChild() {
    pthread_mutex_init(&gConnectionLock, nullptr);
    pthread_mutex_init(&gRunLock, nullptr);
    if (gConnection >= 0) {
        syscall(SYS_close, gConnection);
    }
    gConnection = -1;
    // The parent's region stays the parent's: the child's copy of the mapping goes.
    if (gRing != nullptr) {
        munmap(gRing, gRingBytes);
        gRing = nullptr;
    }
}

// Offers the server a region for the commands of this process (kRing) on the new connection
// `fd`: the region is the most data of one command of any node beside the header, in a memfd
// sealed against shrinking so that the server's mapping always has its pages. Without a
// region (no memfd, or the server refuses it) the commands go over the socket. False when the
// connection failed.
bool OfferRing(int fd, pid_t pid) {
    uint32_t most = 65536;
    for (int i = 0; i < gNodeCount; ++i) {
        most = gNodes[i].maxBytes > most ? gNodes[i].maxBytes : most;
    }
    most = most < (16u << 20) ? most : (16u << 20);
    const size_t bytes = kRingData + most;
    const int memory = static_cast<int>(
        syscall(SYS_memfd_create, "vdrive-exec", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (memory < 0) {
        return true;
    }
    void* map = MAP_FAILED;
    if (syscall(SYS_ftruncate, memory, bytes) == 0 &&
        syscall(SYS_fcntl, memory, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0) {
        map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
    }
    if (map == MAP_FAILED) {
        syscall(SYS_close, memory);
        return true;
    }
    auto* ring = static_cast<Ring*>(map);
    ring->magic = kMagic;
    ring->dataSize = most;
    Request request{};
    request.magic = kMagic;
    request.kind = kRing;
    request.pid = static_cast<int32_t>(pid);
    iovec part{&request, sizeof request};
    msghdr m{};
    m.msg_iov = &part;
    m.msg_iovlen = 1;
    DescriptorControl control;
    control.Attach(m, memory);
    ssize_t sent;
    do {
        sent = sendmsg(fd, &m, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    syscall(SYS_close, memory);
    Reply reply{};
    const bool ok = sent == static_cast<ssize_t>(sizeof request) &&
                    ReceiveAll(fd, &reply, sizeof reply) && reply.magic == kMagic;
    if (ok && reply.outcome == kDone) {
        gRing = ring;
        gRingBytes = bytes;
        gRingDataSize = most;
        gRingPid = pid;
    } else {
        munmap(map, bytes);
    }
    return ok;
}

// Connects process `pid` (this one: asked by the caller, once for its command) to the server
// unless it is already.
bool Connect(pid_t pid) {
    if (gConnection >= 0 && gConnectionPid == pid) {
        return true;
    }
    gConnection = -1;  // a parent's connection: it stays the parent's
    DropRing(pid);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, gSocketPath, sizeof address.sun_path);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        syscall(SYS_close, fd);
        return false;
    }
    // Far from the low numbers programs close and reuse.
    int high = static_cast<int>(syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 900));
    if (high >= 0) {
        syscall(SYS_close, fd);
    } else {
        high = fd;
    }
    if (!OfferRing(high, pid)) {
        syscall(SYS_close, high);
        return false;
    }
    gConnection = high;
    gConnectionPid = pid;
    return true;
}

// How a command posted in the region went.
enum class RingTurn {
    kAnswered,  // the reply is in
    kNotTaken,  // the server closed the region before it took the command: send it again
    kLost,      // the server is gone
};

// One command through the region (gConnectionLock held, gRing set, `length` within it): data
// out gathered from the scatter list (`given` bytes of it, zeros up to `length`), the reply
// and data in scattered back (what the list does not hold is dropped). The wait spins while
// the server runs on the other processor, for as long as a wake-up costs, then sleeps on the
// futex; every fifth of a second without an answer it looks whether the server's end of the
// socket has gone (it writes nothing there while a command is out).
RingTurn RingExchange(const Request& request, const iovec* iov, int iovCount, uint32_t length,
                      uint32_t given, Reply& reply) {
    Ring& ring = *gRing;
    if (ring.closed.load(std::memory_order_acquire) != 0) {
        return RingTurn::kNotTaken;
    }
    memcpy(&ring.request, &request, sizeof request);
    uint8_t* data = reinterpret_cast<uint8_t*>(gRing) + kRingData;
    if (request.direction == kOut) {
        uint32_t at = 0;
        for (int i = 0; i < iovCount && at < given; ++i) {
            const uint32_t n = iov[i].iov_len < given - at ? static_cast<uint32_t>(iov[i].iov_len)
                                                           : given - at;
            memcpy(data + at, iov[i].iov_base, n);
            at += n;
        }
        memset(data + given, 0, length - given);
    }
    uint32_t self = RunningOn();
    ring.programAwake.store(self, std::memory_order_relaxed);
    const uint32_t turn = ring.posted.load(std::memory_order_relaxed) + 1;
    Publish(ring.posted, turn, ring.serverAwake);
    for (;;) {
        const uint32_t answered = ring.answered.load(std::memory_order_acquire);
        if (answered == turn) {
            break;
        }
        if (ring.closed.load(std::memory_order_acquire) != 0) {
            if (ring.answered.load(std::memory_order_acquire) == turn) {
                break;
            }
            return RingTurn::kNotTaken;
        }
        if (SpinWhile(ring.answered, answered, ring.serverAwake, self)) {
            continue;
        }
        if (SleepOnWord(ring.answered, answered, ring.programAwake, self, 200'000'000) ==
            ETIMEDOUT) {
            pollfd p{gConnection, POLLIN, 0};
            if (poll(&p, 1, 0) > 0 && ring.answered.load(std::memory_order_acquire) != turn &&
                ring.closed.load(std::memory_order_acquire) == 0) {
                return RingTurn::kLost;
            }
        }
    }
    memcpy(&reply, &ring.reply, sizeof reply);
    if (request.direction == kIn) {
        uint32_t left = reply.transferred < given ? reply.transferred : given;
        uint32_t at = 0;
        for (int i = 0; i < iovCount && left > 0; ++i) {
            const uint32_t n =
                iov[i].iov_len < left ? static_cast<uint32_t>(iov[i].iov_len) : left;
            memcpy(iov[i].iov_base, data + at, n);
            at += n;
            left -= n;
        }
    }
    return reply.magic == kMagic ? RingTurn::kAnswered : RingTurn::kLost;
}

// Whether a command may change what the disc holds or which disc is in: after it the block
// device's size is asked for again.
bool MayChangeMedium(uint8_t opcode, Direction direction) {
    switch (opcode) {
        case 0x04:  // FORMAT UNIT
        case 0x1B:  // START STOP UNIT
        case 0x35:  // SYNCHRONIZE CACHE
        case 0x53:  // RESERVE TRACK
        case 0x5B:  // CLOSE TRACK/SESSION
        case 0xA1:  // BLANK
        case 0xA6:  // LOAD/UNLOAD MEDIUM
            return true;
        default:
            return direction == kOut && opcode != 0x55;  // writes, cue sheets; not MODE SELECT
    }
}

// Runs of a disc's blocks that its drive said lie in one of its files (kMap): the block device
// reads them from there, without a command each, as the kernel reads a disc's blocks out of its
// page cache. A run is kept while the disc's size is (see Node::capacityBytes), and for a
// second at most: then the drive is asked again, as the kernel notices a disc another program
// changed at its next look. The file's descriptor sits far from the low numbers programs close
// and reuse, and is forgotten (not read again) once the program closes that number or puts
// another file there through the C library (close, dup2, dup3, close_range, closefrom); one
// it closed by a raw system call reads as EBADF and is forgotten then. Only such a raw close
// followed by some nine hundred files of its own could put another file under the number.
struct MappedRun {
    uint32_t drive;
    uint32_t lba;
    uint32_t count;
    uint64_t offset;
    int fd;  // -1: the drive maps nothing now (read by commands until `taken` + a second)
    dev_t device;
    ino_t inode;
    int64_t takenNs;
};
constexpr int kMostRuns = 8;
constexpr int64_t kRunLifeNs = 1'000'000'000;
MappedRun gRuns[kMostRuns];
int gRunCount = 0;
std::atomic<int> gRunsHeld{0};  // gRunCount, for a look without the lock

int64_t NowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Drops run `i` (gRunLock held); the descriptor is closed only while it is still the file's.
void DropRun(int i) {
    MappedRun& r = gRuns[i];
    if (r.fd >= 0) {
        struct stat st {};
        if (syscall(SYS_fstat, r.fd, &st) == 0 && st.st_dev == r.device && st.st_ino == r.inode) {
            syscall(SYS_close, r.fd);
        }
    }
    gRuns[i] = gRuns[--gRunCount];
    gRunsHeld.store(gRunCount, std::memory_order_relaxed);
}

void ForgetRuns(uint32_t drive) {
    pthread_mutex_lock(&gRunLock);
    for (int i = gRunCount - 1; i >= 0; --i) {
        if (gRuns[i].drive == drive) {
            DropRun(i);
        }
    }
    pthread_mutex_unlock(&gRunLock);
}

// Every node of the drive forgets the disc's size, and the runs of its files.
void ForgetCapacity(uint32_t drive) {
    for (int i = 0; i < gNodeCount; ++i) {
        if (gNodes[i].drive == drive) {
            gNodes[i].capacityBytes.store(0, std::memory_order_relaxed);
        }
    }
    ForgetRuns(drive);
}

// What one command came back with.
struct Outcome {
    bool reached = false;  // false: the server could not be asked (errno set)
    Reply reply{};
};

// Sends one command to the node's drive. Data out is gathered from `iov`, data in scattered
// into it, at most `length` bytes either way.
Outcome Transact(const Node& node, const uint8_t* cdb, uint8_t cdbLength, Direction direction,
                 const iovec* iov, int iovCount, uint32_t length, uint32_t timeoutMs,
                 Kind kind = kCommand, bool keepsCapacity = false) {
    Outcome out;
    Request request{};
    request.magic = kMagic;
    request.drive = node.drive;
    memcpy(request.cdb, cdb, cdbLength > 16 ? 16 : cdbLength);
    request.cdbLength = cdbLength;
    request.direction = direction;
    request.kind = kind;
    request.dataLength = kind == kClaim ? node.index : direction == kNone ? 0 : length;
    request.timeoutMs = timeoutMs;
    const pid_t pid = static_cast<pid_t>(syscall(SYS_getpid));
    request.pid = static_cast<int32_t>(pid);

    // The header and the data go in one message, and the reply comes back into the header and
    // the caller's buffers at once: one system call each way where the socket takes it whole.
    // A scatter list too long for one list of our own goes after its header.
    constexpr int kJoined = 64;
    iovec joined[kJoined + 1];
    joined[0] = {&request, sizeof request};
    const bool together = iovCount <= kJoined;
    if (together) {
        for (int i = 0; i < iovCount; ++i) {
            joined[i + 1] = iov[i];
        }
    }
    uint32_t given = 0;  // bytes the scatter list holds, up to `length`
    for (int i = 0; i < iovCount && given < length; ++i) {
        given += iov[i].iov_len < length - given ? static_cast<uint32_t>(iov[i].iov_len)
                                                 : length - given;
    }
    const auto sendRequest = [&] {
        if (direction != kOut) {
            return SendAll(gConnection, &request, sizeof request);
        }
        // Data out: exactly `length` bytes after the header, the scatter list's first.
        IovCursor data{together ? joined : iov, together ? iovCount + 1 : iovCount};
        const size_t head = together ? sizeof request : 0;
        if (!together && !SendAll(gConnection, &request, sizeof request)) {
            return false;
        }
        iovec window[IovCursor::kWindow];
        size_t left = head + given;
        while (left > 0) {
            msghdr m{};
            m.msg_iov = window;
            m.msg_iovlen = static_cast<size_t>(data.Window(window, left));
            const ssize_t k = sendmsg(gConnection, &m, MSG_NOSIGNAL);
            if (k < 0 && errno == EINTR) {
                continue;
            }
            if (k <= 0) {
                return false;
            }
            data.Advance(static_cast<size_t>(k));
            left -= static_cast<size_t>(k);
        }
        return true;
    };

    pthread_mutex_lock(&gConnectionLock);
    // Through the region where there is one and the command fits: when the server closed it
    // (the program closed the connection behind our back) the command did not go, and goes
    // again on a new connection.
    int viaRing = -1;  // -1: not through the region; else whether it was answered
    for (int attempt = 0; kind == kCommand && attempt < 2 && viaRing < 0; ++attempt) {
        if (!Connect(pid) || gRing == nullptr || length > gRingDataSize) {
            break;
        }
        const RingTurn turn = RingExchange(request, iov, iovCount, length, given, out.reply);
        if (turn == RingTurn::kAnswered) {
            viaRing = 1;
        } else if (turn == RingTurn::kLost) {
            viaRing = 0;
        } else {
            gConnection = -1;  // the number may be one of the program's files by now
            DropRing(gRingPid);
        }
    }
    bool ok = viaRing == 1;
    if (viaRing < 0) {
        ok = Connect(pid) && sendRequest();
    }
    if (viaRing < 0 && !ok && gConnection >= 0) {
        // The program closed the connection behind our back (close_range, a loop closing
        // every descriptor): nothing went, so connect again and send it once more. A number
        // the program reused for a file of its own refuses send() and takes nothing.
        gConnection = -1;
        ok = Connect(pid) && sendRequest();
    }
    if (viaRing < 0 && ok && direction == kOut) {
        // A scatter list shorter than the transfer: the rest goes as zeros.
        static const char kZeros[4096] = {};
        uint32_t left = length - given;
        while (ok && left > 0) {
            const uint32_t n = left < sizeof kZeros ? left : sizeof kZeros;
            ok = SendAll(gConnection, kZeros, n);
            left -= n;
        }
    }
    uint32_t received = 0;  // data bytes already in the caller's buffers
    if (viaRing >= 0) {
        received = out.reply.transferred;
    } else if (ok) {
        const bool into = direction == kIn && together;
        joined[0] = {&out.reply, sizeof out.reply};
        IovCursor reply{joined, into ? iovCount + 1 : 1};
        const ssize_t got = ReceiveVector(gConnection, reply, sizeof out.reply,
                                          sizeof out.reply + (into ? given : 0));
        ok = got >= static_cast<ssize_t>(sizeof out.reply) && out.reply.magic == kMagic;
        received = ok ? static_cast<uint32_t>(got - static_cast<ssize_t>(sizeof out.reply)) : 0;
        if (ok && into) {
            // What came with the header, and the rest of the data, which has arrived or is
            // on its way: `transferred` bytes in all.
            const uint32_t want = out.reply.transferred < given ? out.reply.transferred : given;
            if (received < want) {
                const ssize_t more = ReceiveVector(gConnection, reply, want - received,
                                                   want - received);
                ok = more >= 0;
                received += ok ? static_cast<uint32_t>(more) : 0;
            }
        }
    }
    if (ok && out.reply.transferred > received) {
        uint32_t left = out.reply.transferred - received;
        IovCursor rest{iov, iovCount};
        rest.Advance(received);
        if (received < given) {
            const uint32_t n = left < given - received ? left : given - received;
            ok = ReceiveVector(gConnection, rest, n, n) >= 0;
            left -= n;
        }
        // More than the buffers hold: the rest is read and dropped.
        char sink[4096];
        while (ok && left > 0) {
            const uint32_t n = left < sizeof sink ? left : sizeof sink;
            ok = ReceiveAll(gConnection, sink, n);
            left -= n;
        }
    }
    if (!ok && gConnection >= 0) {
        syscall(SYS_close, gConnection);
        gConnection = -1;
    }
    pthread_mutex_unlock(&gConnectionLock);
    if (kind == kCommand && !keepsCapacity && (!ok || MayChangeMedium(cdb[0], direction) ||
                             (out.reply.senseLength > 2 && (out.reply.sense[2] & 0x0F) == 0x06))) {
        ForgetCapacity(node.drive);
    }
    out.reached = ok;
    if (!ok) {
        Debug("the drive server does not answer (%s)", gSocketPath);
        errno = EIO;
    }
    return out;
}

uint8_t CdbLength(uint8_t opcode) {
    switch (opcode >> 5) {
        case 0:
            return 6;
        case 1:
        case 2:
            return 10;
        case 4:
            return 16;
        case 5:
            return 12;
        default:
            return 12;
    }
}

// A command of the adapter's own (for the CD-ROM and block ioctls): 0 when the drive took it,
// else the errno the kernel's CD-ROM driver gives for its sense.
int Command(const Node& node, const uint8_t* cdb, Direction direction, void* data, uint32_t length,
            uint32_t* transferred = nullptr, uint8_t* senseOut = nullptr,
            bool keepsCapacity = false) {
    iovec iov{data, length};
    const Outcome o = Transact(node, cdb, CdbLength(cdb[0]), direction, &iov,
                               data != nullptr ? 1 : 0, length, 30000, kCommand, keepsCapacity);
    if (!o.reached) {
        return EIO;
    }
    if (transferred != nullptr) {
        *transferred = o.reply.transferred;
    }
    if (o.reply.outcome == kGone) {
        return ENXIO;
    }
    if (o.reply.outcome == kHostError) {
        return EIO;
    }
    if (o.reply.scsiStatus != 0) {
        const uint8_t key = o.reply.senseLength > 2 ? o.reply.sense[2] & 0x0F : 0;
        const uint8_t asc = o.reply.senseLength > 12 ? o.reply.sense[12] : 0;
        if (senseOut != nullptr) {
            senseOut[0] = key;
            senseOut[1] = asc;
            senseOut[2] = o.reply.senseLength > 13 ? o.reply.sense[13] : 0;
        }
        return key == 0x02 && asc == 0x3A ? ENOMEDIUM : EIO;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Descriptors.

// The first feature GET CONFIGURATION lists from `code` on, and whether it is current; false
// when the drive lists none.
bool FirstFeatureFrom(const Node& n, uint16_t code, uint16_t& found, bool& current,
                      uint16_t& profile) {
    const uint8_t cdb[10] = {0x46, 0, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code),
                             0,    0, 0, 0, 24, 0};
    uint8_t data[24] = {};
    uint32_t got = 0;
    if (Command(n, cdb, kIn, data, sizeof data, &got) != 0 || got < 8) {
        return false;
    }
    profile = static_cast<uint16_t>((data[6] << 8) | data[7]);
    if (got < 12) {
        return false;
    }
    found = static_cast<uint16_t>((data[8] << 8) | data[9]);
    current = (data[10] & 0x01) != 0;
    return true;
}

// Whether the CD-ROM driver lets the disc be written through the block device, as it decides
// on an open for writing: the drive must list Random Writable (0020h) as current; a drive that
// writes DVD-RAM must also list Defect Management (0024h), any other must hold a DVD-RAM, a
// DVD+RW or a BD-RE.
bool WritableAsBlockDevice(const Node& n) {
    uint16_t feature = 0;
    uint16_t profile = 0;
    bool current = false;
    if (!FirstFeatureFrom(n, 0x0020, feature, current, profile) || feature != 0x0020 ||
        !current) {
        return false;
    }
    constexpr uint32_t kDvdRamDrive = 0x20000;  // CDC_DVD_RAM
    if ((n.capabilities & kDvdRamDrive) != 0) {
        uint16_t unused = 0;
        return FirstFeatureFrom(n, 0x0024, feature, current, unused) && feature == 0x0024;
    }
    return profile == 0x12 || profile == 0x1A || profile == 0x43;
}

int OpenNode(int node, int flags) {
    Node& n = gNodes[node];
    if ((flags & O_DIRECTORY) != 0) {
        errno = ENOTDIR;
        return -1;
    }
    const int saved = errno;
    const int fd = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, n.file, flags & (O_ACCMODE | O_CLOEXEC | O_NONBLOCK), 0));
    if (fd < 0) {
        return -1;
    }
    // O_EXCL claims the device: a second exclusive open fails while the first is open, as
    // the kernel refuses a second exclusive claim of a block device or sg node.
    // The drive is one device under all its names and for every process: the server claims
    // it for this node, or says who has it.
    if ((flags & O_EXCL) != 0) {
        bool locked = false;
        // The server looks at other nodes' locks by taking them for a moment: an open that
        // meets such a look tries again.
        for (int attempt = 0; attempt < 5 && !locked; ++attempt) {
            locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
            if (!locked) {
                const timespec pause{0, 1000000};
                nanosleep(&pause, nullptr);
            }
        }
        int refused = locked ? 0 : EBUSY;
        if (locked) {
            const uint8_t none[1] = {0};
            const Outcome o = Transact(n, none, 0, kNone, nullptr, 0, 0, 0, kClaim);
            refused = !o.reached ? EIO : o.reply.outcome == kBusy ? EBUSY : 0;
        }
        if (refused != 0) {
            syscall(SYS_close, fd);
            errno = refused;
            return -1;
        }
    }
    // An open looks at the medium afresh, as the kernel's does for a changed disc.
    ForgetCapacity(n.drive);
    // Opened for data (without O_NONBLOCK) the CD-ROM driver wants a disc, and refuses to
    // write to one it cannot write as a block device.
    if (n.block && (flags & O_NONBLOCK) == 0) {
        const uint8_t tur[6] = {0, 0, 0, 0, 0, 0};
        int error = Command(n, tur, kNone, nullptr, 0);
        if (error == 0 && (flags & O_ACCMODE) != O_RDONLY && !WritableAsBlockDevice(n)) {
            error = EROFS;
        }
        if (error != 0) {
            syscall(SYS_close, fd);
            errno = error == EIO ? ENOMEDIUM : error;
            return -1;
        }
    }
    SetFd(fd, node);
    errno = saved;
    return fd;
}

// The descriptors the program had when it was started (inherited across exec).
__attribute__((constructor)) void FindInheritedDescriptors() {
    Configure();
    if (gNodeCount == 0) {
        return;
    }
    const int saved = errno;
    pthread_atfork(nullptr, nullptr, AfterForkInChild);
    const int dir = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir >= 0) {
        char buffer[4096];
        for (;;) {
            const long n = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            for (long at = 0; at < n;) {
                const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
                at += entry->d_reclen;
                if (entry->d_name[0] < '0' || entry->d_name[0] > '9') {
                    continue;
                }
                const int fd = static_cast<int>(Number(entry->d_name));
                struct stat st;
                if (fd == dir || syscall(SYS_fstat, fd, &st) != 0) {
                    continue;
                }
                for (int i = 0; i < gNodeCount; ++i) {
                    if (st.st_dev == gNodes[i].fileDevice && st.st_ino == gNodes[i].fileInode) {
                        SetFd(fd, i);
                    }
                }
            }
        }
        syscall(SYS_close, dir);
    }
    errno = saved;
}

// What a stat of the device gives: the node file's identity, the device's type and number.
void DeviceStat(const Node& n, struct stat* st) {
    st->st_mode = (n.block ? S_IFBLK : S_IFCHR) | 0660;
    st->st_rdev = makedev(n.block ? 11 : 21, n.minor);
    st->st_size = 0;
    st->st_blocks = 0;
    st->st_nlink = 1;
}

void DeviceStatx(const Node& n, struct statx* st) {
    st->stx_mode = static_cast<uint16_t>((n.block ? S_IFBLK : S_IFCHR) | 0660);
    st->stx_rdev_major = n.block ? 11 : 21;
    st->stx_rdev_minor = n.minor;
    st->stx_size = 0;
    st->stx_blocks = 0;
    st->stx_nlink = 1;
}

// ---------------------------------------------------------------------------------------------
// Reads of the block device.

// The disc's size in blocks of 2048 as the CD-ROM driver knows it: READ CAPACITY, or the
// driver's guess of 0x1FFFFF blocks when the drive does not answer it (a blank disc).
uint64_t DeviceBytes(const Node& n) {
    if (const uint64_t known = n.capacityBytes.load(std::memory_order_relaxed); known != 0) {
        return known;
    }
    const uint8_t cdb[10] = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    uint8_t data[8] = {};
    uint32_t got = 0;
    if (Command(n, cdb, kIn, data, sizeof data, &got) != 0 || got < 8) {
        return uint64_t{0x1FFFFF} * 2048;
    }
    const uint64_t last =
        (uint64_t{data[0]} << 24) | (uint64_t{data[1]} << 16) | (uint64_t{data[2]} << 8) | data[3];
    n.capacityBytes.store((last + 1) * 2048, std::memory_order_relaxed);
    return (last + 1) * 2048;
}

// A READ (10) or WRITE (10) of `count` blocks from `lba`.
void BlockCommand(uint8_t opcode, uint32_t lba, uint32_t count, uint8_t (&cdb)[10]) {
    const uint8_t bytes[10] = {opcode,
                               0,
                               static_cast<uint8_t>(lba >> 24),
                               static_cast<uint8_t>(lba >> 16),
                               static_cast<uint8_t>(lba >> 8),
                               static_cast<uint8_t>(lba),
                               0,
                               static_cast<uint8_t>(count >> 8),
                               static_cast<uint8_t>(count),
                               0};
    memcpy(cdb, bytes, sizeof cdb);
}

// Asks the drive where the blocks from `lba` lie (gRunLock held, the connection's lock not):
// a new run, with fd -1 when they are to be read by commands.
MappedRun AskRun(const Node& n, uint32_t lba) {
    MappedRun run{n.drive, lba, 1, 0, -1, 0, 0, NowNs()};
    Request request{};
    request.magic = kMagic;
    request.drive = n.drive;
    request.kind = kMap;
    request.dataLength = lba;
    const pid_t pid = static_cast<pid_t>(syscall(SYS_getpid));
    request.pid = static_cast<int32_t>(pid);
    Reply reply{};
    MapReply map{};
    int fd = -1;
    pthread_mutex_lock(&gConnectionLock);
    bool ok = Connect(pid) && SendAll(gConnection, &request, sizeof request);
    if (!ok && gConnection >= 0) {
        gConnection = -1;  // closed behind our back: see Transact
        ok = Connect(pid) && SendAll(gConnection, &request, sizeof request);
    }
    size_t got = 0;
    while (ok && got < sizeof reply + sizeof map) {
        iovec parts[2] = {{&reply, sizeof reply}, {&map, sizeof map}};
        IovCursor cursor{parts, 2};
        cursor.Advance(got);
        iovec window[2];
        msghdr m{};
        m.msg_iov = window;
        m.msg_iovlen = static_cast<size_t>(cursor.Window(window, sizeof reply + sizeof map - got));
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t k = recvmsg(gConnection, &m, MSG_CMSG_CLOEXEC);
        if (k < 0 && errno == EINTR) {
            continue;
        }
        ok = k > 0;
        for (cmsghdr* c = ok ? CMSG_FIRSTHDR(&m) : nullptr; c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
                c->cmsg_len == CMSG_LEN(sizeof(int)) && fd < 0) {
                memcpy(&fd, CMSG_DATA(c), sizeof fd);
            }
        }
        got += ok ? static_cast<size_t>(k) : 0;
    }
    if (!ok && gConnection >= 0) {
        syscall(SYS_close, gConnection);
        gConnection = -1;
    }
    pthread_mutex_unlock(&gConnectionLock);
    ok = ok && reply.magic == kMagic && reply.outcome == kDone && map.count > 0 && fd >= 0;
    struct stat st {};
    if (ok) {
        const int high = static_cast<int>(syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 900));
        if (high >= 0) {
            syscall(SYS_close, fd);
            fd = high;
        }
        ok = syscall(SYS_fstat, fd, &st) == 0 && S_ISREG(st.st_mode);
    }
    if (!ok) {
        if (fd >= 0) {
            syscall(SYS_close, fd);
        }
        return run;
    }
    run.count = map.count;
    run.offset = map.offset;
    run.fd = fd;
    run.device = st.st_dev;
    run.inode = st.st_ino;
    return run;
}

// Reads `size` bytes from byte `skip` of block `lba` on where the drive maps them: the bytes
// read (fewer where the run ends), 0 when they are to be read by commands.
size_t ReadMapped(const Node& n, uint32_t lba, size_t skip, uint8_t* out, size_t size) {
    pthread_mutex_lock(&gRunLock);
    const int64_t now = NowNs();
    int found = -1;
    for (int i = gRunCount - 1; i >= 0; --i) {
        MappedRun& r = gRuns[i];
        if (r.drive != n.drive) {
            continue;
        }
        if (now - r.takenNs >= kRunLifeNs) {
            DropRun(i);
        } else if (r.fd < 0 || (lba >= r.lba && lba - r.lba < r.count)) {
            found = i;
        }
    }
    if (found < 0) {
        if (gRunCount == kMostRuns) {
            DropRun(0);
        }
        gRuns[gRunCount] = AskRun(n, lba);
        found = gRunCount++;
        gRunsHeld.store(gRunCount, std::memory_order_relaxed);
    }
    size_t took = 0;
    const MappedRun r = gRuns[found];
    if (r.fd >= 0) {
        const uint64_t left = uint64_t{r.lba + r.count - lba} * 2048 - skip;
        const size_t want = size < left ? size : static_cast<size_t>(left);
        const uint64_t from = r.offset + uint64_t{lba - r.lba} * 2048 + skip;
        bool ends = false;
        while (took < want) {
            const ssize_t k = static_cast<ssize_t>(
                syscall(SYS_pread64, r.fd, out + took, want - took, from + took));
            if (k < 0 && errno == EINTR) {
                continue;
            }
            ends = k == 0;
            if (k < 0 && errno == EBADF && took == 0) {
                // The program closed the number behind the C library's back: read by commands.
                gRuns[found].fd = -1;
                DropRun(found);
            }
            if (k <= 0) {
                break;
            }
            took += static_cast<size_t>(k);
        }
        if (ends) {
            // Past the end of the file: zeros, as the drive reads them.
            memset(out + took, 0, want - took);
            took = want;
        }
    }
    pthread_mutex_unlock(&gRunLock);
    return took;
}

// The block loop of reads and writes: from byte `from`, `size` bytes, a step at a time;
// `step(lba, skip, done, want, took)` moves what it can of block `lba` on (from byte `skip` of
// it, `want` bytes at most, `done` moved before) and says how many in `took`, or gives an
// errno. The bytes done up to the first error, or -1 with the errno when there were none.
template <typename Step>
ssize_t BlockLoop(uint64_t from, size_t size, Step step) {
    size_t done = 0;
    while (done < size) {
        const uint64_t at = from + done;
        size_t took = 0;
        const int error = step(static_cast<uint32_t>(at / 2048), static_cast<size_t>(at % 2048),
                               done, size - done, took);
        if (error != 0) {
            if (done > 0) {
                break;
            }
            errno = error;
            return -1;
        }
        done += took;
    }
    return static_cast<ssize_t>(done);
}

ssize_t ReadDevice(const Node& n, void* buffer, size_t size, off_t offset) {
    if (!n.block) {
        errno = EINVAL;
        return -1;
    }
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    const uint64_t end = DeviceBytes(n);
    const uint64_t from = static_cast<uint64_t>(offset);
    if (from >= end || size == 0) {
        return 0;
    }
    if (size > end - from) {
        size = static_cast<size_t>(end - from);
    }
    const uint32_t perCommand = n.maxBytes / 2048 > 0 ? n.maxBytes / 2048 : 1;
    auto* out = static_cast<uint8_t*>(buffer);
    return BlockLoop(from, size, [&](uint32_t lba, size_t skip, size_t done, size_t want,
                                     size_t& took) {
        if ((took = ReadMapped(n, lba, skip, out + done, want)) > 0) {
            return 0;
        }
        uint8_t cdb[10];
        if (skip == 0 && want >= 2048) {
            // Whole blocks straight into the caller's buffer.
            uint32_t count = static_cast<uint32_t>(want / 2048);
            count = count < perCommand ? count : perCommand;
            BlockCommand(0x28, lba, count, cdb);
            took = count * 2048;
            return Command(n, cdb, kIn, out + done, count * 2048);
        }
        static thread_local uint8_t block[2048];
        BlockCommand(0x28, lba, 1, cdb);
        const int error = Command(n, cdb, kIn, block, sizeof block);
        took = 2048 - skip < want ? 2048 - skip : want;
        if (error == 0) {
            memcpy(out + done, block + skip, took);
        }
        return error;
    });
}

// Writes to the block device, as the kernel turns them into WRITE (10) commands: whole blocks
// as they are, a part of a block over what the disc holds there (read first). The disc's end
// is the end of the device (ENOSPC from there on). Whether the disc takes the writes is the
// drive's to say; an sg node takes no data by write().
ssize_t WriteDevice(const Node& n, const void* buffer, size_t size, off_t offset) {
    if (!n.block) {
        Debug("write() to %s: the sg protocol of write() is not modelled (EIO)", n.path);
        errno = EIO;
        return -1;
    }
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    if (size == 0) {
        return 0;
    }
    const uint64_t end = DeviceBytes(n);
    const uint64_t from = static_cast<uint64_t>(offset);
    if (from >= end) {
        errno = ENOSPC;
        return -1;
    }
    if (size > end - from) {
        size = static_cast<size_t>(end - from);
    }
    const uint32_t perCommand = n.maxBytes / 2048 > 0 ? n.maxBytes / 2048 : 1;
    const auto* in = static_cast<const uint8_t*>(buffer);
    return BlockLoop(from, size, [&](uint32_t lba, size_t skip, size_t done, size_t want,
                                     size_t& took) {
        uint8_t cdb[10];
        if (skip == 0 && want >= 2048) {
            uint32_t count = static_cast<uint32_t>(want / 2048);
            count = count < perCommand ? count : perCommand;
            BlockCommand(0x2A, lba, count, cdb);
            took = count * 2048;
            return Command(n, cdb, kOut, const_cast<uint8_t*>(in + done), count * 2048, nullptr,
                           nullptr, true);
        }
        static thread_local uint8_t block[2048];
        BlockCommand(0x28, lba, 1, cdb);
        int error = Command(n, cdb, kIn, block, sizeof block);
        took = 2048 - skip < want ? 2048 - skip : want;
        if (error == 0) {
            memcpy(block + skip, in + done, took);
            BlockCommand(0x2A, lba, 1, cdb);
            error = Command(n, cdb, kOut, block, sizeof block, nullptr, nullptr, true);
        }
        return error;
    });
}

// ---------------------------------------------------------------------------------------------
// ioctl.

int SgIo(const Node& n, sg_io_hdr_t* h) {
    if (h == nullptr) {
        return EFAULT;
    }
    if (h->interface_id != 'S') {
        return n.block ? EINVAL : ENOSYS;
    }
    // A command shorter than six bytes the kernel refuses before any drive sees it (EMSGSIZE,
    // as dvd+rw-format's two-byte FORMAT UNIT meets it).
    if (h->cmd_len < 6 || h->cmdp == nullptr) {
        return EMSGSIZE;
    }
    if (h->cmd_len > 16) {
        return EINVAL;
    }
    Direction direction = kNone;
    if (h->dxfer_len > 0) {
        if (h->dxfer_direction == SG_DXFER_TO_DEV) {
            direction = kOut;
        } else if (h->dxfer_direction == SG_DXFER_FROM_DEV ||
                   h->dxfer_direction == SG_DXFER_TO_FROM_DEV) {
            direction = kIn;
        }
    }
    iovec single{h->dxferp, h->dxfer_len};
    const iovec* iov = &single;
    int count = 1;
    if (h->iovec_count > 0) {
        iov = static_cast<const iovec*>(h->dxferp);
        count = h->iovec_count;
    }
    const Outcome o =
        Transact(n, h->cmdp, h->cmd_len, direction, iov, count, h->dxfer_len, h->timeout);
    if (!o.reached) {
        return EIO;
    }
    h->status = 0;
    h->masked_status = 0;
    h->msg_status = 0;
    h->sb_len_wr = 0;
    h->host_status = 0;
    h->driver_status = 0;
    h->resid = 0;
    h->duration = o.reply.durationMs;
    h->info = 0;
    if (o.reply.outcome == kHostError) {
        // Refused before it reached the drive, as the kernel refuses a transfer beyond the
        // host's limit: EIO from the block node, EINVAL from sg.
        return n.block ? EIO : EINVAL;
    }
    if (o.reply.outcome == kGone) {
        h->host_status = 0x01;  // DID_NO_CONNECT
        h->info = SG_INFO_CHECK;
        return 0;
    }
    h->status = o.reply.scsiStatus;
    h->masked_status = static_cast<unsigned char>((o.reply.scsiStatus >> 1) & 0x7F);
    if (o.reply.senseLength > 0 && h->sbp != nullptr && h->mx_sb_len > 0) {
        const uint8_t len = o.reply.senseLength < h->mx_sb_len ? o.reply.senseLength : h->mx_sb_len;
        memcpy(h->sbp, o.reply.sense, len);
        h->sb_len_wr = len;
    }
    if (o.reply.senseLength > 0) {
        h->driver_status = 0x08;  // DRIVER_SENSE
    }
    if (direction == kIn) {
        h->resid = static_cast<int>(h->dxfer_len - o.reply.transferred);
    }
    if (h->status != 0 || h->driver_status != 0) {
        h->info = SG_INFO_CHECK;
    }
    return 0;
}

int SendPacket(const Node& n, cdrom_generic_command* c) {
    if (c == nullptr) {
        return EFAULT;
    }
    Direction direction = kNone;
    if (c->buflen > 0 && c->buffer != nullptr) {
        direction = c->data_direction == CGC_DATA_WRITE  ? kOut
                    : c->data_direction == CGC_DATA_READ ? kIn
                                                         : kNone;
    }
    iovec iov{c->buffer, c->buflen};
    const Outcome o = Transact(n, c->cmd, CdbLength(c->cmd[0]), direction, &iov, 1, c->buflen,
                               c->timeout > 0 ? static_cast<uint32_t>(c->timeout) : 30000);
    if (!o.reached || o.reply.outcome != kDone) {
        return EIO;
    }
    c->stat = o.reply.scsiStatus;
    if (o.reply.scsiStatus != 0) {
        if (c->sense != nullptr) {
            const size_t len = o.reply.senseLength < sizeof(request_sense) ? o.reply.senseLength
                                                                           : sizeof(request_sense);
            memcpy(c->sense, o.reply.sense, len);
        }
        return EIO;
    }
    return 0;
}

void ToMsf(uint32_t lba, cdrom_msf0& msf) {
    lba += 150;
    msf.minute = static_cast<uint8_t>(lba / (60 * 75));
    msf.second = static_cast<uint8_t>(lba / 75 % 60);
    msf.frame = static_cast<uint8_t>(lba % 75);
}

uint32_t Be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The kernel's structures have bit fields, which -Wconversion cannot see filled in range.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wconversion"

int TocEntry(const Node& n, cdrom_tocentry* e) {
    uint8_t cdb[10] = {0x43, 0, 0, 0, 0, 0, e->cdte_track, 0, 12, 0};
    uint8_t data[12] = {};
    uint32_t got = 0;
    if (const int error = Command(n, cdb, kIn, data, sizeof data, &got); error != 0) {
        return error;
    }
    if (got < 12) {
        return EIO;
    }
    e->cdte_adr = (data[5] >> 4) & 0x0F;
    e->cdte_ctrl = data[5] & 0x0F;
    const uint32_t lba = Be32(data + 8);
    if (e->cdte_format == CDROM_MSF) {
        ToMsf(lba, e->cdte_addr.msf);
    } else {
        e->cdte_format = CDROM_LBA;
        e->cdte_addr.lba = static_cast<int>(lba);
    }
    e->cdte_datamode = (e->cdte_ctrl & CDROM_DATA_TRACK) != 0 ? 1 : 0;
    return 0;
}

int DriveStatus(const Node& n) {
    const uint8_t tur[6] = {};
    uint8_t sense[3] = {};
    const int error = Command(n, tur, kNone, nullptr, 0, nullptr, sense);
    if (error == 0) {
        return CDS_DISC_OK;
    }
    if (sense[0] == 0x02 && sense[1] == 0x3A) {
        return sense[2] == 0x02 ? CDS_TRAY_OPEN : CDS_NO_DISC;
    }
    return CDS_DRIVE_NOT_READY;
}

int DiscStatus(const Node& n) {
    const int drive = DriveStatus(n);
    if (drive != CDS_DISC_OK) {
        return drive == CDS_DRIVE_NOT_READY ? CDS_NO_INFO : CDS_NO_DISC;
    }
    uint8_t cdb[10] = {0x43, 0, 0, 0, 0, 0, 1, 0x03, 0x24, 0};
    uint8_t data[804] = {};
    uint32_t got = 0;
    if (Command(n, cdb, kIn, data, sizeof data, &got) != 0 || got < 4) {
        return CDS_NO_INFO;  // a blank disc has no table of contents
    }
    int audio = 0;
    int dataTracks = 0;
    for (uint32_t at = 4; at + 8 <= got; at += 8) {
        if (data[at + 2] == 0xAA) {
            continue;
        }
        ((data[at + 1] & CDROM_DATA_TRACK) != 0 ? dataTracks : audio) += 1;
    }
    if (audio > 0 && dataTracks > 0) {
        return CDS_MIXED;
    }
    return dataTracks > 0 ? CDS_DATA_1 : audio > 0 ? CDS_AUDIO : CDS_NO_INFO;
}

int Multisession(const Node& n, cdrom_multisession* m) {
    uint8_t cdb[10] = {0x43, 0, 1, 0, 0, 0, 0, 0, 12, 0};
    uint8_t data[12] = {};
    uint32_t got = 0;
    uint32_t lba = 0;
    if (Command(n, cdb, kIn, data, sizeof data, &got) == 0 && got >= 12 && data[6] > 1) {
        lba = Be32(data + 8);
    }
    m->xa_flag = 0;
    if (m->addr_format == CDROM_MSF) {
        ToMsf(lba, m->addr.msf);
    } else {
        m->addr_format = CDROM_LBA;
        m->addr.lba = static_cast<int>(lba);
    }
    return 0;
}

// The disc's media catalogue number as the CD-ROM driver asks for it (READ SUB-CHANNEL, its
// format 02h) and hands it over: the 13 characters from byte 9 of the answer, whether or not
// the drive found one (then they are zeros, an empty text).
int CatalogNumber(const Node& n, cdrom_mcn* mcn) {
    const uint8_t cdb[10] = {0x42, 0, 0x40, 0x02, 0, 0, 0, 0, 24, 0};
    uint8_t data[24] = {};
    uint32_t got = 0;
    const int error = Command(n, cdb, kIn, data, sizeof data, &got);
    if (error != 0) {
        return error;
    }
    memcpy(mcn->medium_catalog_number, data + 9, sizeof mcn->medium_catalog_number - 1);
    mcn->medium_catalog_number[sizeof mcn->medium_catalog_number - 1] = 0;
    return 0;
}

int DvdPhysical(const Node& n, dvd_struct* s) {
    if (s->type != DVD_STRUCT_PHYSICAL || s->physical.layer_num >= DVD_LAYERS) {
        return EINVAL;
    }
    const uint8_t layer = s->physical.layer_num;
    uint8_t cdb[12] = {0xAD, 0, 0, 0, 0, 0, layer, 0, 0, 21, 0, 0};
    uint8_t data[21] = {};
    uint32_t got = 0;
    if (const int error = Command(n, cdb, kIn, data, sizeof data, &got); error != 0) {
        return error;
    }
    if (got < 21) {
        return EIO;
    }
    const uint8_t* b = data + 4;
    dvd_layer& l = s->physical.layer[layer];
    l.book_version = b[0] & 0x0F;
    l.book_type = (b[0] >> 4) & 0x0F;
    l.min_rate = b[1] & 0x0F;
    l.disc_size = (b[1] >> 4) & 0x0F;
    l.layer_type = b[2] & 0x0F;
    l.track_path = (b[2] >> 4) & 1;
    l.nlayers = (b[2] >> 5) & 3;
    l.track_density = b[3] & 0x0F;
    l.linear_density = (b[3] >> 4) & 0x0F;
    l.start_sector = (uint32_t{b[5]} << 16) | (uint32_t{b[6]} << 8) | b[7];
    l.end_sector = (uint32_t{b[9]} << 16) | (uint32_t{b[10]} << 8) | b[11];
    l.end_sector_l0 = (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15];
    l.bca = (b[16] >> 7) & 1;
    return 0;
}

#pragma GCC diagnostic pop

template <typename T>
int Put(void* arg, T value) {
    if (arg == nullptr) {
        return EFAULT;
    }
    memcpy(arg, &value, sizeof value);
    return 0;
}

// The requests of the cdrom and block drivers: the block device (/dev/srN) answers them, the
// generic SCSI device (/dev/sgN) does not know them. SG_GET_SCSI_ID is the sg driver's alone.
bool ForDeviceOnly(const Node& n, unsigned long request) {
    switch (request) {
        case CDROM_SEND_PACKET:
        case CDROM_DRIVE_STATUS:
        case CDROM_DISC_STATUS:
        case CDROM_MEDIA_CHANGED:
        case CDROM_GET_CAPABILITY:
        case CDROMREADTOCHDR:
        case CDROMREADTOCENTRY:
        case CDROMMULTISESSION:
        case CDROM_GET_MCN:
        case DVD_READ_STRUCT:
        case CDROMEJECT:
        case CDROMCLOSETRAY:
        case CDROM_LOCKDOOR:
        case CDROM_SET_OPTIONS:
        case CDROM_CLEAR_OPTIONS:
        case BLKGETSIZE64:
        case BLKGETSIZE:
        case BLKSSZGET:
        case BLKBSZGET:
        case BLKROGET:
        case BLKFLSBUF:
            return !n.block;
        case SG_GET_SCSI_ID:
            return n.block;
        default:
            return false;
    }
}

// Returns the ioctl's result; -1 with errno on failure.
int DeviceIoctl(Node& n, unsigned long request, void* arg) {
    const int saved = errno;
    int error = 0;
    int result = 0;
    if (ForDeviceOnly(n, request)) {
        errno = ENOTTY;
        return -1;
    }
    switch (request) {
        case SG_IO:
            error = SgIo(n, static_cast<sg_io_hdr_t*>(arg));
            break;
        case SG_GET_VERSION_NUM:
            error = Put(arg, 30536);
            break;
        case SG_SET_TIMEOUT:
            if (arg == nullptr) {
                error = EFAULT;
            } else {
                int ticks = 0;
                memcpy(&ticks, arg, sizeof ticks);
                if (ticks < 0) {
                    error = EIO;
                } else {
                    n.timeoutTicks = static_cast<uint32_t>(ticks);
                }
            }
            break;
        case SG_GET_TIMEOUT:
            // The result itself, not through the argument.
            result = static_cast<int>(n.timeoutTicks.load());
            break;
        case SG_GET_RESERVED_SIZE:
            error = Put(arg, static_cast<int>(n.reserved.load()));
            break;
        case SG_SET_RESERVED_SIZE:
            if (arg == nullptr) {
                error = EFAULT;
            } else {
                int size = 0;
                memcpy(&size, arg, sizeof size);
                if (size < 0) {
                    error = EINVAL;
                } else {
                    n.reserved = static_cast<uint32_t>(size) < n.maxBytes
                                     ? static_cast<uint32_t>(size)
                                     : n.maxBytes;
                }
            }
            break;
        case SG_EMULATED_HOST:
            error = Put(arg, 0);
            break;
        case SG_GET_SCSI_ID: {
            sg_scsi_id id{};
            id.host_no = n.host;
            id.channel = n.channel;
            id.scsi_id = n.id;
            id.lun = n.lun;
            id.scsi_type = TYPE_ROM;
            id.h_cmd_per_lun = 1;
            id.d_queue_depth = 1;
            error = Put(arg, id);
            break;
        }
        case SCSI_IOCTL_GET_IDLUN: {
            const int idlun[2] = {(n.id & 0xFF) | ((n.lun & 0xFF) << 8) |
                                      ((n.channel & 0xFF) << 16) | ((n.host & 0xFF) << 24),
                                  n.host + 1};
            if (arg == nullptr) {
                error = EFAULT;
            } else {
                memcpy(arg, idlun, sizeof idlun);
            }
            break;
        }
        case SCSI_IOCTL_GET_BUS_NUMBER:
            error = Put(arg, n.host);
            break;
        case CDROM_SEND_PACKET:
            error = SendPacket(n, static_cast<cdrom_generic_command*>(arg));
            break;
        case CDROM_DRIVE_STATUS:
            result = DriveStatus(n);
            break;
        case CDROM_DISC_STATUS:
            result = DiscStatus(n);
            break;
        case CDROM_MEDIA_CHANGED:
            break;
        case CDROM_GET_CAPABILITY:
            result = static_cast<int>(n.capabilities);
            break;
        case CDROMREADTOCHDR: {
            if (arg == nullptr) {
                error = EFAULT;
                break;
            }
            const uint8_t cdb[10] = {0x43, 0, 0, 0, 0, 0, 0, 0, 4, 0};
            uint8_t data[4] = {};
            uint32_t got = 0;
            error = Command(n, cdb, kIn, data, sizeof data, &got);
            if (error == 0 && got < 4) {
                error = EIO;
            }
            if (error == 0) {
                auto* header = static_cast<cdrom_tochdr*>(arg);
                header->cdth_trk0 = data[2];
                header->cdth_trk1 = data[3];
            }
            break;
        }
        case CDROMREADTOCENTRY:
            error = arg == nullptr ? EFAULT : TocEntry(n, static_cast<cdrom_tocentry*>(arg));
            break;
        case CDROMMULTISESSION:
            error =
                arg == nullptr ? EFAULT : Multisession(n, static_cast<cdrom_multisession*>(arg));
            break;
        case CDROM_GET_MCN:
            error = arg == nullptr ? EFAULT : CatalogNumber(n, static_cast<cdrom_mcn*>(arg));
            break;
        case DVD_READ_STRUCT:
            error = arg == nullptr ? EFAULT : DvdPhysical(n, static_cast<dvd_struct*>(arg));
            break;
        case CDROMEJECT:
        case CDROMCLOSETRAY: {
            const uint8_t cdb[6] = {
                0x1B, 0, 0, 0, static_cast<uint8_t>(request == CDROMEJECT ? 0x02 : 0x03), 0};
            error = Command(n, cdb, kNone, nullptr, 0);
            break;
        }
        case CDROM_LOCKDOOR: {
            const uint8_t cdb[6] = {
                0x1E, 0, 0, 0, static_cast<uint8_t>(reinterpret_cast<uintptr_t>(arg) != 0), 0};
            error = Command(n, cdb, kNone, nullptr, 0);
            break;
        }
        case CDROM_SET_OPTIONS:
        case CDROM_CLEAR_OPTIONS:
            break;
        case BLKGETSIZE64:
            error = Put(arg, DeviceBytes(n));
            break;
        case BLKGETSIZE:
            error = Put(arg, static_cast<unsigned long>(DeviceBytes(n) / 512));
            break;
        case BLKSSZGET:
        case BLKBSZGET:
            error = Put(arg, 2048);
            break;
        case BLKSECTGET:
            error = Put(arg, static_cast<unsigned short>(
                                 n.maxBytes / 512 > 0xFFFF ? 0xFFFF : n.maxBytes / 512));
            break;
        case BLKROGET:
            error = Put(arg, 0);
            break;
        case BLKFLSBUF:
            break;
        default:
            Debug("ioctl 0x%lx on %s: not handled (ENOTTY)", request, n.path);
            error = ENOTTY;
            break;
    }
    if (error != 0) {
        errno = error;
        return -1;
    }
    errno = saved;
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The interposed functions.

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);

extern "C" {

#define MODE_ARG(flags)                                               \
    mode_t mode = 0;                                                  \
    if (((flags)&O_CREAT) != 0 || ((flags)&O_TMPFILE) == O_TMPFILE) { \
        va_list args;                                                 \
        va_start(args, flags);                                        \
        mode = va_arg(args, mode_t);                                  \
        va_end(args);                                                 \
    }

int open(const char* path, int flags, ...) {
    MODE_ARG(flags)
    if (const int node = NodeOfPath(path); node >= 0) {
        return OpenNode(node, flags);
    }
    if (const char* fake = FakeFileFor(path)) {
        path = fake;
    }
    return NEXT(OpenFn, "open")(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    MODE_ARG(flags)
    if (const int node = NodeOfPath(path); node >= 0) {
        return OpenNode(node, flags);
    }
    if (const char* fake = FakeFileFor(path)) {
        path = fake;
    }
    return NEXT(OpenFn, "open64")(path, flags, mode);
}

int __open_2(const char* path, int flags) {
    if (const int node = NodeOfPath(path); node >= 0) {
        return OpenNode(node, flags);
    }
    if (const char* fake = FakeFileFor(path)) {
        path = fake;
    }
    return NEXT(int (*)(const char*, int), "__open_2")(path, flags);
}

int __open64_2(const char* path, int flags) {
    if (const int node = NodeOfPath(path); node >= 0) {
        return OpenNode(node, flags);
    }
    if (const char* fake = FakeFileFor(path)) {
        path = fake;
    }
    return NEXT(int (*)(const char*, int), "__open64_2")(path, flags);
}

int openat(int dir, const char* path, int flags, ...) {
    MODE_ARG(flags)
    if (const int node = NodeOfPath(path); node >= 0) {
        return OpenNode(node, flags);
    }
    if (const char* fake = FakeFileFor(path)) {
        path = fake;
    }
    return NEXT(OpenAtFn, "openat")(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
    MODE_ARG(flags)
    if (const int node = NodeOfPath(path); node >= 0) {
        return OpenNode(node, flags);
    }
    if (const char* fake = FakeFileFor(path)) {
        path = fake;
    }
    return NEXT(OpenAtFn, "openat64")(dir, path, flags, mode);
}

int __openat_2(int dir, const char* path, int flags) {
    if (const int node = NodeOfPath(path); node >= 0) {
        return OpenNode(node, flags);
    }
    if (const char* fake = FakeFileFor(path)) {
        path = fake;
    }
    return NEXT(int (*)(int, const char*, int), "__openat_2")(dir, path, flags);
}

int __openat64_2(int dir, const char* path, int flags) {
    if (const int node = NodeOfPath(path); node >= 0) {
        return OpenNode(node, flags);
    }
    if (const char* fake = FakeFileFor(path)) {
        path = fake;
    }
    return NEXT(int (*)(int, const char*, int), "__openat64_2")(dir, path, flags);
}

static FILE* OpenStream(const char* symbol, const char* path, const char* mode) {
    if (const int node = NodeOfPath(path); node >= 0) {
        int flags = mode[0] == 'r' ? (strchr(mode, '+') != nullptr ? O_RDWR : O_RDONLY) : O_RDWR;
        if (strchr(mode, 'e') != nullptr) {
            flags |= O_CLOEXEC;
        }
        const int fd = OpenNode(node, flags);
        if (fd < 0) {
            return nullptr;
        }
        FILE* f = fdopen(fd, mode[0] == 'r' ? mode : "r+");
        if (f == nullptr) {
            ClearFd(fd);
            syscall(SYS_close, fd);
        }
        return f;
    }
    if (const char* fake = FakeFileFor(path)) {
        path = fake;
    }
    static std::atomic<void*> fopenSlot{nullptr};
    static std::atomic<void*> fopen64Slot{nullptr};
    auto* next = reinterpret_cast<FILE* (*)(const char*, const char*)>(
        Next(symbol, symbol[5] == '6' ? fopen64Slot : fopenSlot));
    return next(path, mode);
}

FILE* fopen(const char* path, const char* mode) {
    return OpenStream("fopen", path, mode);
}
FILE* fopen64(const char* path, const char* mode) {
    return OpenStream("fopen64", path, mode);
}

// The stat family.
int stat(const char* path, struct stat* st) noexcept {
    if (const int node = NodeOfPath(path); node >= 0) {
        const int result = NEXT(int (*)(const char*, struct stat*), "stat")(gNodes[node].file, st);
        if (result == 0) {
            DeviceStat(gNodes[node], st);
        }
        return result;
    }
    if (const char* fake = FakeFileFor(path)) {
        path = fake;
    }
    return NEXT(int (*)(const char*, struct stat*), "stat")(path, st);
}

int stat64(const char* path, struct stat64* st) noexcept {
    return stat(path, reinterpret_cast<struct stat*>(st));
}

int lstat(const char* path, struct stat* st) noexcept {
    if (NodeOfPath(path) >= 0 || FakeFileFor(path) != nullptr) {
        return stat(path, st);
    }
    return NEXT(int (*)(const char*, struct stat*), "lstat")(path, st);
}

int lstat64(const char* path, struct stat64* st) noexcept {
    return lstat(path, reinterpret_cast<struct stat*>(st));
}

int fstat(int fd, struct stat* st) noexcept {
    const int result = NEXT(int (*)(int, struct stat*), "fstat")(fd, st);
    if (result == 0) {
        if (const Node* n = NodeOfFd(fd)) {
            DeviceStat(*n, st);
        }
    }
    return result;
}

int fstat64(int fd, struct stat64* st) noexcept {
    return fstat(fd, reinterpret_cast<struct stat*>(st));
}

int fstatat(int dir, const char* path, struct stat* st, int flags) noexcept {
    if (path[0] == '\0' && (flags & AT_EMPTY_PATH) != 0) {
        return fstat(dir, st);
    }
    if (NodeOfPath(path) >= 0 || FakeFileFor(path) != nullptr) {
        return stat(path, st);
    }
    return NEXT(int (*)(int, const char*, struct stat*, int), "fstatat")(dir, path, st, flags);
}

int fstatat64(int dir, const char* path, struct stat64* st, int flags) noexcept {
    return fstatat(dir, path, reinterpret_cast<struct stat*>(st), flags);
}

// The forms older programs were linked against.
int __xstat(int version, const char* path, struct stat* st) noexcept {
    if (NodeOfPath(path) >= 0 || FakeFileFor(path) != nullptr) {
        return stat(path, st);
    }
    return NEXT(int (*)(int, const char*, struct stat*), "__xstat")(version, path, st);
}

int __xstat64(int version, const char* path, struct stat64* st) noexcept {
    return __xstat(version, path, reinterpret_cast<struct stat*>(st));
}

int __lxstat(int version, const char* path, struct stat* st) noexcept {
    if (NodeOfPath(path) >= 0 || FakeFileFor(path) != nullptr) {
        return stat(path, st);
    }
    return NEXT(int (*)(int, const char*, struct stat*), "__lxstat")(version, path, st);
}

int __lxstat64(int version, const char* path, struct stat64* st) noexcept {
    return __lxstat(version, path, reinterpret_cast<struct stat*>(st));
}

int __fxstat(int version, int fd, struct stat* st) noexcept {
    const int result = NEXT(int (*)(int, int, struct stat*), "__fxstat")(version, fd, st);
    if (result == 0) {
        if (const Node* n = NodeOfFd(fd)) {
            DeviceStat(*n, st);
        }
    }
    return result;
}

int __fxstat64(int version, int fd, struct stat64* st) noexcept {
    return __fxstat(version, fd, reinterpret_cast<struct stat*>(st));
}

int __fxstatat(int version, int dir, const char* path, struct stat* st, int flags) noexcept {
    if (NodeOfPath(path) >= 0 || FakeFileFor(path) != nullptr) {
        return stat(path, st);
    }
    return NEXT(int (*)(int, int, const char*, struct stat*, int), "__fxstatat")(version, dir, path,
                                                                                 st, flags);
}

int __fxstatat64(int version, int dir, const char* path, struct stat64* st, int flags) noexcept {
    return __fxstatat(version, dir, path, reinterpret_cast<struct stat*>(st), flags);
}

int statx(int dir, const char* path, int flags, unsigned int mask, struct statx* st) noexcept {
    using Fn = int (*)(int, const char*, int, unsigned int, struct statx*);
    if (const int node = NodeOfPath(path); node >= 0) {
        const int result = NEXT(Fn, "statx")(AT_FDCWD, gNodes[node].file, flags, mask, st);
        if (result == 0) {
            DeviceStatx(gNodes[node], st);
        }
        return result;
    }
    if (const char* fake = FakeFileFor(path)) {
        return NEXT(Fn, "statx")(AT_FDCWD, fake, flags, mask, st);
    }
    const int result = NEXT(Fn, "statx")(dir, path, flags, mask, st);
    if (result == 0 && path[0] == '\0' && (flags & AT_EMPTY_PATH) != 0) {
        if (const Node* n = NodeOfFd(dir)) {
            DeviceStatx(*n, st);
        }
    }
    return result;
}

int access(const char* path, int mode) noexcept {
    if (const int node = NodeOfPath(path); node >= 0) {
        path = gNodes[node].file;
    } else if (const char* fake = FakeFileFor(path)) {
        path = fake;
    }
    return NEXT(int (*)(const char*, int), "access")(path, mode);
}

int faccessat(int dir, const char* path, int mode, int flags) noexcept {
    if (const int node = NodeOfPath(path); node >= 0) {
        path = gNodes[node].file;
    } else if (const char* fake = FakeFileFor(path)) {
        path = fake;
    }
    return NEXT(int (*)(int, const char*, int, int), "faccessat")(dir, path, mode, flags);
}

int euidaccess(const char* path, int mode) noexcept {
    if (const int node = NodeOfPath(path); node >= 0) {
        path = gNodes[node].file;
    }
    return NEXT(int (*)(const char*, int), "euidaccess")(path, mode);
}

int eaccess(const char* path, int mode) noexcept {
    return euidaccess(path, mode);
}

// A device path is not a link, and is its own real path.
ssize_t readlink(const char* path, char* out, size_t size) noexcept {
    if (NodeOfPath(path) >= 0) {
        errno = EINVAL;
        return -1;
    }
    return NEXT(ssize_t(*)(const char*, char*, size_t), "readlink")(path, out, size);
}

ssize_t readlinkat(int dir, const char* path, char* out, size_t size) noexcept {
    if (NodeOfPath(path) >= 0) {
        errno = EINVAL;
        return -1;
    }
    return NEXT(ssize_t(*)(int, const char*, char*, size_t), "readlinkat")(dir, path, out, size);
}

char* realpath(const char* path, char* resolved) noexcept {
    if (const int node = NodeOfPath(path); node >= 0) {
        if (resolved == nullptr) {
            return strdup(path);
        }
        snprintf(resolved, PATH_MAX, "%s", path);
        return resolved;
    }
    return NEXT(char* (*)(const char*, char*), "realpath")(path, resolved);
}

char* __realpath_chk(const char* path, char* resolved, size_t) noexcept {
    return realpath(path, resolved);
}

char* canonicalize_file_name(const char* path) noexcept {
    if (NodeOfPath(path) >= 0) {
        return strdup(path);
    }
    return NEXT(char* (*)(const char*), "canonicalize_file_name")(path);
}

// Descriptors.

// The program closed the descriptors `from` to `to` (or put others in their place): they are
// no longer devices, the connection or the files of runs (which are not ours to close now).
void ForgetDescriptors(int from, int to) {
    for (int fd = from < 0 ? 0 : from; fd <= to && fd < kMaxFd; ++fd) {
        ClearFd(fd);
    }
    if (gConnection >= 0 && from <= gConnection && gConnection <= to) {
        // The program closes what it takes for one of its own: the connection is made again
        // when needed.
        gConnection = -1;
    }
    if (gRunsHeld.load(std::memory_order_relaxed) == 0) {
        return;
    }
    pthread_mutex_lock(&gRunLock);
    for (int i = gRunCount - 1; i >= 0; --i) {
        if (gRuns[i].fd >= from && gRuns[i].fd <= to) {
            gRuns[i].fd = -1;
            DropRun(i);
        }
    }
    pthread_mutex_unlock(&gRunLock);
}

int dup(int fd) noexcept {
    const int copy = NEXT(int (*)(int), "dup")(fd);
    if (copy >= 0) {
        const Node* n = NodeOfFd(fd);
        n != nullptr ? SetFd(copy, static_cast<int>(n - gNodes)) : ClearFd(copy);
    }
    return copy;
}

int dup2(int fd, int to) noexcept {
    const int copy = NEXT(int (*)(int, int), "dup2")(fd, to);
    if (copy >= 0 && copy != fd) {
        ForgetDescriptors(copy, copy);
        const Node* n = NodeOfFd(fd);
        n != nullptr ? SetFd(copy, static_cast<int>(n - gNodes)) : ClearFd(copy);
    }
    return copy;
}

int dup3(int fd, int to, int flags) noexcept {
    const int copy = NEXT(int (*)(int, int, int), "dup3")(fd, to, flags);
    if (copy >= 0) {
        ForgetDescriptors(copy, copy);
        const Node* n = NodeOfFd(fd);
        n != nullptr ? SetFd(copy, static_cast<int>(n - gNodes)) : ClearFd(copy);
    }
    return copy;
}

static int Fcntl(const char* symbol, std::atomic<void*>& slot, int fd, int command, void* arg) {
    auto* next = reinterpret_cast<int (*)(int, int, ...)>(Next(symbol, slot));
    const int result = next(fd, command, arg);
    if (result >= 0 && (command == F_DUPFD || command == F_DUPFD_CLOEXEC)) {
        const Node* n = NodeOfFd(fd);
        n != nullptr ? SetFd(result, static_cast<int>(n - gNodes)) : ClearFd(result);
    }
    return result;
}

// Everything but the duplicates (locks included) is the node file's own and goes to the
// kernel unchanged.
int fcntl(int fd, int command, ...) {
    va_list args;
    va_start(args, command);
    void* arg = va_arg(args, void*);
    va_end(args);
    static std::atomic<void*> slot{nullptr};
    return Fcntl("fcntl", slot, fd, command, arg);
}

int fcntl64(int fd, int command, ...) {
    va_list args;
    va_start(args, command);
    void* arg = va_arg(args, void*);
    va_end(args);
    static std::atomic<void*> slot{nullptr};
    return Fcntl("fcntl64", slot, fd, command, arg);
}

int close(int fd) {
    ForgetDescriptors(fd, fd);
    return NEXT(int (*)(int), "close")(fd);
}

int close_range(unsigned first, unsigned last, int flags) noexcept {
    const int result = NEXT(int (*)(unsigned, unsigned, int), "close_range")(first, last, flags);
    if (result == 0 && (flags & CLOSE_RANGE_CLOEXEC) == 0 && first <= INT_MAX) {
        ForgetDescriptors(static_cast<int>(first), last > INT_MAX ? INT_MAX : static_cast<int>(last));
    }
    return result;
}

void closefrom(int from) noexcept {
    NEXT(void (*)(int), "closefrom")(from);
    ForgetDescriptors(from, INT_MAX);
}

ssize_t read(int fd, void* buffer, size_t size) {
    if (const Node* n = NodeOfFd(fd)) {
        // The offset (kept in the node file's descriptor, shared as a device's is) moves on
        // by the whole read at once, and back where the read gives fewer bytes (the disc's
        // end, a failed read): one system call beside the read rather than two. Reads of
        // more than the kernel moves at once are cut as its are.
        constexpr size_t kMostAtOnce = 0x7FFFF000;
        size = size < kMostAtOnce ? size : kMostAtOnce;
        const long moved = syscall(SYS_lseek, fd, static_cast<off_t>(size), SEEK_CUR);
        if (moved < 0) {
            const off_t at = static_cast<off_t>(syscall(SYS_lseek, fd, 0, SEEK_CUR));
            const ssize_t got = ReadDevice(*n, buffer, size, at);
            if (got > 0) {
                syscall(SYS_lseek, fd, at + got, SEEK_SET);
            }
            return got;
        }
        const off_t at = static_cast<off_t>(moved) - static_cast<off_t>(size);
        const ssize_t got = ReadDevice(*n, buffer, size, at);
        if (got != static_cast<ssize_t>(size)) {
            const int error = errno;
            syscall(SYS_lseek, fd, at + (got > 0 ? got : 0), SEEK_SET);
            errno = error;
        }
        return got;
    }
    return NEXT(ssize_t(*)(int, void*, size_t), "read")(fd, buffer, size);
}

ssize_t __read_chk(int fd, void* buffer, size_t size, size_t) {
    return read(fd, buffer, size);
}

ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
    if (const Node* n = NodeOfFd(fd)) {
        return ReadDevice(*n, buffer, size, offset);
    }
    return NEXT(ssize_t(*)(int, void*, size_t, off_t), "pread")(fd, buffer, size, offset);
}

ssize_t pread64(int fd, void* buffer, size_t size, off64_t offset) {
    if (const Node* n = NodeOfFd(fd)) {
        return ReadDevice(*n, buffer, size, offset);
    }
    return NEXT(ssize_t(*)(int, void*, size_t, off64_t), "pread64")(fd, buffer, size, offset);
}

ssize_t write(int fd, const void* buffer, size_t size) {
    if (const Node* n = NodeOfFd(fd)) {
        const off_t at = static_cast<off_t>(syscall(SYS_lseek, fd, 0, SEEK_CUR));
        const ssize_t put = WriteDevice(*n, buffer, size, at);
        if (put > 0) {
            syscall(SYS_lseek, fd, at + put, SEEK_SET);
        }
        return put;
    }
    return NEXT(ssize_t(*)(int, const void*, size_t), "write")(fd, buffer, size);
}

ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset) {
    if (const Node* n = NodeOfFd(fd)) {
        return WriteDevice(*n, buffer, size, offset);
    }
    return NEXT(ssize_t(*)(int, const void*, size_t, off_t), "pwrite")(fd, buffer, size, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t size, off64_t offset) {
    if (const Node* n = NodeOfFd(fd)) {
        return WriteDevice(*n, buffer, size, offset);
    }
    return NEXT(ssize_t(*)(int, const void*, size_t, off64_t), "pwrite64")(fd, buffer, size,
                                                                           offset);
}

off_t lseek(int fd, off_t offset, int whence) noexcept {
    if (const Node* n = NodeOfFd(fd); n != nullptr && whence == SEEK_END) {
        const uint64_t end = n->block ? DeviceBytes(*n) : 0;
        return static_cast<off_t>(
            syscall(SYS_lseek, fd, static_cast<off_t>(end) + offset, SEEK_SET));
    }
    return NEXT(off_t(*)(int, off_t, int), "lseek")(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence) noexcept {
    return lseek(fd, offset, whence);
}

int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (Node* n = NodeOfFd(fd)) {
        return DeviceIoctl(*n, request, arg);
    }
    return NEXT(int (*)(int, unsigned long, ...), "ioctl")(fd, request, arg);
}

}  // extern "C"
