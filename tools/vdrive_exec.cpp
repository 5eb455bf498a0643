// `vdrive exec`: the vdrive process serves the named drives' recorders over a unix socket
// while PROGRAM runs in a private mount namespace with the adapter preloaded
// (preload/vdrive_preload.cpp). One recorder per drive answers every process of the run.
#include "tools/vdrive_exec.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "disclib/scsi.h"
#include "disclib/virtual/manage.h"
#include "disclib/virtual/recorder.h"
#include "disclib/virtual/store.h"
#include "preload/exec_protocol.h"

namespace vdrive_tool {

namespace fs = std::filesystem;
using namespace disclib;
using namespace disclib::vdrive;
using namespace vdrive_exec;

namespace {

constexpr int kExitError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCannotRun = 126;
constexpr int kExitNotFound = 127;
constexpr const char* kAdapterName = "libvdrive_preload.so";

int Usage(const std::string& problem) {
    std::fprintf(stderr,
                 "vdrive: %s\nusage: vdrive exec NAME[,NAME2...] [--as PATH[,PATH2...]] -- "
                 "PROGRAM [ARGS...]\n",
                 problem.c_str());
    return kExitUsage;
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "vdrive: %s\n", message.c_str());
    return kExitError;
}

std::vector<std::string> SplitCommas(const std::string& text) {
    std::vector<std::string> parts;
    size_t from = 0;
    for (;;) {
        const size_t comma = text.find(',', from);
        parts.push_back(text.substr(from, comma - from));
        if (comma == std::string::npos) {
            return parts;
        }
        from = comma + 1;
    }
}

struct ServedDrive {
    std::string name;
    fs::path dir;
    Drive drive;
    std::shared_ptr<VirtualRecorder> recorder;
};

// One device path the program sees.
struct DevicePath {
    std::string path;
    size_t drive = 0;
    bool block = true;
    unsigned minor = 0;
};

// "/dev/srN" -> N.
std::optional<unsigned> NumberAfter(const std::string& path, const std::string& prefix) {
    if (path.rfind(prefix, 0) != 0 || path.size() == prefix.size() ||
        path.size() > prefix.size() + 3) {
        return std::nullopt;
    }
    unsigned n = 0;
    for (size_t i = prefix.size(); i < path.size(); ++i) {
        if (path[i] < '0' || path[i] > '9') {
            return std::nullopt;
        }
        n = n * 10 + static_cast<unsigned>(path[i] - '0');
    }
    return n;
}

// The paths of drive `index` given as `primary`: a /dev/srN also answers as /dev/scdN and
// /dev/sgN, the names programs scan for; any other path stands alone.
void AddPaths(const std::string& primary, size_t index, std::vector<DevicePath>& out) {
    if (const auto n = NumberAfter(primary, "/dev/sr")) {
        out.push_back({primary, index, true, *n});
        out.push_back({"/dev/scd" + std::to_string(*n), index, true, *n});
        out.push_back({"/dev/sg" + std::to_string(*n), index, false, *n});
    } else if (const auto g = NumberAfter(primary, "/dev/sg")) {
        out.push_back({primary, index, false, *g});
    } else {
        out.push_back({primary, index, true, static_cast<unsigned>(index)});
    }
}

// What CDROM_GET_CAPABILITY says of the drive.
uint32_t Capabilities(const Drive& d) {
    uint32_t c = 0x1 | 0x2 | 0x4 | 0x8 | 0x80 | 0x100 | 0x800 | 0x1000;  // trays, lock, speed,
    // media changed, audio, drive status, packet commands
    c |= 0x20;  // multisession
    for (const MediumInfo* m : d.reads) {
        if (m->family == Family::Dvd) {
            c |= 0x8000;
        }
    }
    for (const MediumInfo* m : d.writes) {
        const std::string key = m->key;
        if (key == "cd-r") {
            c |= 0x2000;
        } else if (key == "cd-rw") {
            c |= 0x4000;
        } else if (key == "dvd-r" || key == "dvd-rw") {
            c |= 0x10000;
        } else if (key == "dvd-ram") {
            c |= 0x20000 | 0x200000;
        }
    }
    return c;
}

// /proc/sys/dev/cdrom/info as the CD-ROM driver writes it, newest drive first.
std::string CdromInfo(const std::vector<ServedDrive>& drives,
                      const std::vector<DevicePath>& paths) {
    struct Column {
        std::string name;
        uint32_t caps;
        uint32_t speed;
    };
    std::vector<Column> columns;
    for (const DevicePath& p : paths) {
        if (p.block && p.path.rfind("/dev/sr", 0) == 0) {
            const Drive& d = drives[p.drive].drive;
            const uint32_t speed = d.cd.read.empty() ? 0 : d.cd.read.back() / 176;
            columns.push_back({p.path.substr(5), Capabilities(d), speed});
        }
    }
    std::reverse(columns.begin(), columns.end());
    std::string text = "CD-ROM information, Id: cdrom.c 3.20 2003/12/17\n\ndrive name:\t";
    auto row = [&](const char* label, auto value) {
        text += label;
        for (const Column& c : columns) {
            text += "\t" + value(c);
        }
        text += "\n";
    };
    for (const Column& c : columns) {
        text += "\t" + c.name;
    }
    text += "\n";
    row("drive speed:\t", [](const Column& c) { return std::to_string(c.speed); });
    row("drive # of slots:", [](const Column&) { return std::string("1"); });
    const std::pair<const char*, uint32_t> flags[] = {
        {"Can close tray:\t", 0x1},     {"Can open tray:\t", 0x2},
        {"Can lock tray:\t", 0x4},      {"Can change speed:", 0x8},
        {"Can select disk:", 0x10},     {"Can read multisession:", 0x20},
        {"Can read MCN:\t", 0x40},      {"Reports media changed:", 0x80},
        {"Can play audio:\t", 0x100},   {"Can write CD-R:\t", 0x2000},
        {"Can write CD-RW:", 0x4000},   {"Can read DVD:\t", 0x8000},
        {"Can write DVD-R:", 0x10000},  {"Can write DVD-RAM:", 0x20000},
        {"Can read MRW:\t", 0x80000},   {"Can write MRW:\t", 0x100000},
        {"Can write RAM:\t", 0x200000},
    };
    for (const auto& [label, bit] : flags) {
        row(label, [bit](const Column& c) { return std::string((c.caps & bit) != 0 ? "1" : "0"); });
    }
    text += "\n\n";
    return text;
}

bool WriteFile(const fs::path& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        return false;
    }
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

fs::path FindAdapter() {
    if (const char* env = std::getenv("VDRIVE_PRELOAD"); env != nullptr && *env != '\0') {
        return env;
    }
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return {};
    }
    const fs::path dir = self.parent_path();
    for (const fs::path& candidate :
         {dir / kAdapterName, dir / ".." / "libexec" / "vantrel-korvane" / kAdapterName}) {
        if (fs::exists(candidate, ec)) {
            return fs::weakly_canonical(candidate, ec);
        }
    }
    return {};
}

std::string Hex(std::span<const uint8_t> bytes) {
    std::string text;
    char two[4];
    for (const uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        if (!text.empty()) {
            text += ' ';
        }
        text += two;
    }
    return text;
}

// The most data one command may carry either way.
constexpr uint32_t kMostData = 16u << 20;

class Server {
public:
    Server(std::vector<ServedDrive>& drives, const std::vector<DevicePath>& paths,
           std::vector<fs::path> nodeFiles, FILE* trace)
        : drives_(drives), paths_(paths), trace_(trace), claims_(2 * drives.size(), -1) {
        for (const fs::path& f : nodeFiles) {
            nodeFds_.push_back(::open(f.c_str(), O_RDONLY | O_CLOEXEC));
        }
    }
    ~Server() {
        for (const int fd : nodeFds_) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        for (const int fd : claims_) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Whether the server holds a claim for the program.
    bool Claims() const {
        return std::any_of(claims_.begin(), claims_.end(), [](int fd) { return fd >= 0; });
    }

    // Gives up the claims none of whose nodes the program holds exclusively any more.
    // Whether any claim is left.
    bool ReleaseClaims() {
        bool left = false;
        for (size_t c = 0; c < claims_.size(); ++c) {
            if (claims_[c] < 0) {
                continue;
            }
            bool held = false;
            for (size_t n = 0; n < paths_.size() && !held; ++n) {
                held = ClaimOf(n) == c && NodeHeld(n);
            }
            if (!held) {
                ::close(claims_[c]);
                claims_[c] = -1;
            }
            left = left || held;
        }
        return left;
    }

    // Bytes that grow as needed and are never cleared: what lands in them is always written
    // over (a request read from the socket, a command's answer) before it is read.
    struct Bytes {
        std::unique_ptr<uint8_t[]> data;
        size_t size = 0;
        size_t capacity = 0;
        void Resize(size_t n) {
            if (n > capacity) {
                auto bigger = std::unique_ptr<uint8_t[]>(new uint8_t[n]);
                if (size > 0) {
                    std::memcpy(bigger.get(), data.get(), size);
                }
                data = std::move(bigger);
                capacity = n;
            }
            size = n;
        }
        // Done with what it holds: a large buffer goes, so that an idle client holds little.
        void Clear() {
            size = 0;
            if (capacity > (size_t{1} << 20)) {
                data.reset();
                capacity = 0;
            }
        }
    };

    // A client: one process of the program with its connection. Sockets do not block; each
    // client has its request and its reply of its own, so that one that sends half a message,
    // or does not read its replies, holds up nobody else. A client has at most one request at
    // a time: its next one is not read before its reply has gone.
    // The region a client's commands come through once it offered one (kRing), and the
    // thread that serves them: it sleeps on the region's `posted` word and carries each
    // command out under the server's lock. Ends when the connection does: the thread is told
    // to stop, finishes the command it may be carrying out and goes; then the region says
    // `closed`.
    struct RingService {
        Ring* ring = nullptr;
        size_t bytes = 0;
        uint32_t dataSize = 0;  // the region's, as it was when taken
        std::atomic<bool> stop{false};
        std::thread thread;
        ~RingService() {
            if (thread.joinable()) {
                stop.store(true);
                WakeWord(ring->posted, 1);
                thread.join();
            }
            if (ring != nullptr) {
                ring->closed.store(1, std::memory_order_release);
                WakeWord(ring->answered, 1);
                ::munmap(ring, bytes);
            }
        }
    };

    struct Client {
        int fd = -1;
        Bytes in;                  // the request so far: its header, then its data out
        std::vector<uint8_t> out;  // what the socket did not take of the reply at once
        size_t sent = 0;
        int passed = -1;  // a descriptor that came with the request (kRing's region)
        std::unique_ptr<RingService> ring;
        bool Replying() const { return sent < out.size(); }
        // Ends the client: its region's thread first, then the connection.
        void Close() {
            ring.reset();
            if (passed >= 0) {
                ::close(passed);
                passed = -1;
            }
            ::close(fd);
        }
    };

    // The lock every use of the recorders and the trace takes: the serving loop's and the
    // regions' threads.
    std::mutex& Lock() { return lock_; }

    // Reads what the client sent, up to the end of its request, and answers the request once
    // it is whole. False when the client is gone or speaks nonsense.
    bool Receive(Client& c) {
        for (;;) {
            size_t need = sizeof(Request);
            Request request{};
            if (c.in.size >= sizeof request) {
                std::memcpy(&request, c.in.data.get(), sizeof request);
                if (!Valid(request)) {
                    return false;
                }
                if (request.kind == kCommand && request.direction == kOut) {
                    need += request.dataLength;
                }
                if (c.in.size == need) {
                    return Answer(c, request);
                }
            }
            // Read in pieces of at most 256 KiB: memory grows with what really came.
            const size_t before = c.in.size;
            const size_t want = std::min<size_t>(need - before, size_t{256} << 10);
            c.in.Resize(before + want);
            // A descriptor may come along (kRing's region): kept for the request's answer.
            iovec part{c.in.data.get() + before, want};
            msghdr m{};
            m.msg_iov = &part;
            m.msg_iovlen = 1;
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(c.fd, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            for (cmsghdr* h = n > 0 ? CMSG_FIRSTHDR(&m) : nullptr; h != nullptr;
                 h = CMSG_NXTHDR(&m, h)) {
                if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS) {
                    const size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                    for (size_t k = 0; k < count; ++k) {
                        int fd = -1;
                        std::memcpy(&fd, CMSG_DATA(h) + k * sizeof(int), sizeof fd);
                        if (c.passed >= 0) {
                            ::close(c.passed);
                        }
                        c.passed = fd;
                    }
                }
            }
            c.in.size = before + static_cast<size_t>(std::max<ssize_t>(n, 0));
            if (n == 0) {
                return false;
            }
            if (n < 0) {
                return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            }
        }
    }

    // Sends what it can of the rest of a reply; once it has all gone the client may send its
    // next request. False when the client is gone.
    bool Send(Client& c) {
        while (c.Replying()) {
            const ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent,
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0) {
                return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            }
            c.sent += static_cast<size_t>(n);
        }
        c.out.clear();
        c.sent = 0;
        return true;
    }

private:
    bool Valid(const Request& request) const {
        return request.magic == kMagic && request.drive < drives_.size() &&
               request.cdbLength <= 16 && request.direction <= kOut && request.kind <= kRing &&
               (request.kind != kCommand || request.dataLength <= kMostData);
    }

    // Answers the whole request in `c.in`: the reply goes at once as far as the socket takes
    // it, the rest waits in `c.out`. False when the client is gone.
    bool Answer(Client& c, const Request& request) {
        Reply reply{};
        reply.magic = kMagic;
        if (request.kind == kClaim) {
            const bool fits = request.dataLength < paths_.size() &&
                              paths_[request.dataLength].drive == request.drive;
            reply.outcome = fits && Claim(request.drive, request.dataLength) ? kDone : kBusy;
            c.in.Clear();
            return Put(c, reply, {});
        }
        if (request.kind == kMap) {
            c.in.Clear();
            return AnswerMap(c, request);
        }
        if (request.kind == kRing) {
            c.in.Clear();
            reply.outcome = TakeRing(c) ? kDone : kHostError;
            return Put(c, reply, {});
        }
        // Data out is taken where it was received; data in is answered into a buffer of ours.
        std::span<uint8_t> data;
        if (request.direction == kOut) {
            data = {c.in.data.get() + sizeof request, request.dataLength};
        } else if (request.direction == kIn) {
            buffer_.Resize(request.dataLength);
            data = {buffer_.data.get(), request.dataLength};
        }
        Execute(request, data, reply);
        const bool kept = Put(c, reply, data.first(reply.transferred));
        c.in.Clear();
        return kept;
    }

    // Maps the region the client passed (see Ring) and starts its thread. False when there is
    // no region, it is not one (size, seals, header), or the client has one already.
    bool TakeRing(Client& c) {
        const int fd = c.passed;
        c.passed = -1;
        if (fd < 0) {
            return false;
        }
        struct stat st {};
        const int seals = ::fcntl(fd, F_GET_SEALS);
        // Sealed against shrinking: the program cannot cut the pages from under the server.
        bool ok = c.ring == nullptr && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                  seals >= 0 && (seals & F_SEAL_SHRINK) != 0 &&
                  st.st_size >= static_cast<off_t>(kRingData) &&
                  st.st_size <= static_cast<off_t>(kRingData + kMostData);
        void* map = ok ? ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE,
                                MAP_SHARED, fd, 0)
                       : MAP_FAILED;
        ::close(fd);
        if (map == MAP_FAILED) {
            return false;
        }
        auto service = std::make_unique<RingService>();
        service->ring = static_cast<Ring*>(map);
        service->bytes = static_cast<size_t>(st.st_size);
        Ring& ring = *service->ring;
        service->dataSize = ring.dataSize;
        if (ring.magic != kMagic || service->dataSize > service->bytes - kRingData) {
            return false;  // unmapped as the service goes
        }
        // The thread takes no signals: they reach the serving loop, which forwards them.
        sigset_t all;
        sigset_t before;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &before);
        // Where the count of commands stands now, before the reply lets the client post one.
        const uint32_t seen = ring.posted.load(std::memory_order_acquire);
        RingService* s = service.get();
        service->thread = std::thread([this, s, seen] { ServeRing(*s, seen); });
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        c.ring = std::move(service);
        return true;
    }

    // A region's thread: each command posted is carried out and answered, until told to stop.
    // One posted as the stop comes is still answered; one posted after it finds `closed`.
    void ServeRing(RingService& s, uint32_t seen) {
        Ring& ring = *s.ring;
        const uint32_t dataSize = s.dataSize;
        uint32_t self = RunningOn();
        ring.serverAwake.store(self, std::memory_order_seq_cst);
        for (;;) {
            const uint32_t posted = ring.posted.load(std::memory_order_acquire);
            if (posted != seen) {
                seen = posted;
                Request request;
                std::memcpy(&request, &ring.request, sizeof request);
                Reply reply{};
                reply.magic = kMagic;
                if (!Valid(request) || request.kind != kCommand ||
                    (request.direction != kNone && request.dataLength > dataSize)) {
                    reply.outcome = kHostError;
                } else {
                    std::span<uint8_t> data;
                    if (request.direction != kNone) {
                        data = {reinterpret_cast<uint8_t*>(&ring) + kRingData, request.dataLength};
                    }
                    const std::lock_guard<std::mutex> hold(lock_);
                    Execute(request, data, reply);
                }
                std::memcpy(&ring.reply, &reply, sizeof reply);
                Publish(ring.answered, posted, ring.programAwake);
                // The program's next command often follows at once: waited for spinning
                // while the program runs on the other processor.
                if (SpinWhile(ring.posted, seen, ring.programAwake, self)) {
                    continue;
                }
            }
            if (s.stop.load()) {
                ring.serverAwake.store(0, std::memory_order_seq_cst);
                return;
            }
            // A stop told between the look above and the wait is seen a tenth of a second on.
            SleepOnWord(ring.posted, seen, ring.serverAwake, self, 100'000'000);
        }
    }

    // Carries out one command on its data (what goes out, or room for what comes in) and
    // fills the reply's outcome, status, sense and the bytes that came in.
    void Execute(const Request& request, std::span<uint8_t> data, Reply& reply) {
        const DataDirection direction = request.direction == kIn    ? DataDirection::In
                                        : request.direction == kOut ? DataDirection::Out
                                                                    : DataDirection::None;
        Cdb cdb;
        std::memcpy(cdb.bytes.data(), request.cdb, request.cdbLength);
        cdb.length = request.cdbLength;
        ServedDrive& d = drives_[request.drive];
        const auto started = std::chrono::steady_clock::now();
        const CommandResult r = d.recorder->Execute(cdb, direction, data);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);

        reply.durationMs = static_cast<uint32_t>(took.count());
        if (r.transport == TransportStatus::Gone) {
            reply.outcome = kGone;
        } else if (r.transport != TransportStatus::Ok) {
            reply.outcome = kHostError;
        } else {
            reply.outcome = kDone;
            reply.scsiStatus = r.scsiStatus;
            if (r.scsiStatus == kScsiCheckCondition) {
                reply.senseLength = static_cast<uint8_t>(std::min<size_t>(r.sense.length, 32));
                std::memcpy(reply.sense, r.sense.raw.data(), reply.senseLength);
            }
            if (direction == DataDirection::In) {
                reply.transferred = static_cast<uint32_t>(
                    std::min<size_t>(r.transferred, request.dataLength));
            }
        }
        Trace(d, request, r, data);
    }

    // Where the blocks the program reads from its block device lie, as the drive tells it.
    // A traced run maps nothing: its trace lists every READ, as a trace of the kernel's
    // commands to a real drive would.
    bool AnswerMap(Client& c, const Request& request) {
        VirtualRecorder::MappedRun run;
        if (trace_ == nullptr) {
            drives_[request.drive].recorder->MapForRead(request.dataLength, run);
        }
        Reply reply{};
        reply.magic = kMagic;
        reply.outcome = kDone;
        MapReply map{};
        map.offset = run.offset;
        map.count = run.fd >= 0 ? run.count : 0;
        reply.transferred = sizeof map;
        iovec parts[2] = {{&reply, sizeof reply}, {&map, sizeof map}};
        msghdr m{};
        m.msg_iov = parts;
        m.msg_iovlen = 2;
        DescriptorControl control;
        if (run.fd >= 0) {
            control.Attach(m, run.fd);
        }
        // The socket is empty (the client waits for this reply and has sent nothing else), so
        // the few bytes go whole; a client that does not take them is dropped.
        const ssize_t n = ::sendmsg(c.fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (run.fd >= 0) {
            ::close(run.fd);
        }
        return n == static_cast<ssize_t>(sizeof reply + sizeof map);
    }

    // Sends a reply, its header and data in one message; what the socket does not take at
    // once is kept to go when it can.
    static bool Put(Client& c, const Reply& reply, std::span<const uint8_t> data) {
        iovec parts[2] = {{const_cast<Reply*>(&reply), sizeof reply},
                          {const_cast<uint8_t*>(data.data()), data.size()}};
        msghdr m{};
        m.msg_iov = parts;
        m.msg_iovlen = data.empty() ? 1 : 2;
        ssize_t n = ::sendmsg(c.fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        size_t done = static_cast<size_t>(std::max<ssize_t>(n, 0));
        c.out.clear();
        c.sent = 0;
        if (done < sizeof reply) {
            const auto* head = reinterpret_cast<const uint8_t*>(&reply);
            c.out.assign(head + done, head + sizeof reply);
            done = 0;
        } else {
            done -= sizeof reply;
        }
        c.out.insert(c.out.end(), data.begin() + static_cast<ptrdiff_t>(done), data.end());
        return true;
    }

    // Whether the program holds node `n` open exclusively (its file's flock): tried with a
    // shared lock of our own, let go at once.
    bool NodeHeld(size_t n) {
        const int fd = nodeFds_[n];
        if (fd < 0 || ::flock(fd, LOCK_SH | LOCK_NB) != 0) {
            return fd >= 0;
        }
        ::flock(fd, LOCK_UN);
        return false;
    }

    // The claim a node's exclusive open takes: its drive's block device (/dev/srN and
    // /dev/scdN are one) or its SCSI generic node, each claimed on its own as the kernel does.
    size_t ClaimOf(size_t node) const {
        return 2 * paths_[node].drive + (paths_[node].block ? 0 : 1);
    }

    // Node `node` was opened exclusively: no other node of the same device may be so at once,
    // nor may any other process hold the device's claim.
    bool Claim(size_t d, size_t node) {
        const size_t c = ClaimOf(node);
        for (size_t n = 0; n < paths_.size(); ++n) {
            if (n != node && ClaimOf(n) == c && NodeHeld(n)) {
                return false;
            }
        }
        if (claims_[c] < 0) {
            claims_[c] = ClaimDrive(drives_[d].dir, !paths_[node].block);
        }
        return claims_[c] >= 0;
    }

    void Trace(const ServedDrive& d, const Request& request, const CommandResult& r,
               std::span<const uint8_t> data) {
        if (trace_ == nullptr) {
            return;
        }
        std::string outcome;
        if (r.transport == TransportStatus::Gone) {
            outcome = "gone";
        } else if (r.transport != TransportStatus::Ok) {
            outcome = "host-error " + r.transportMessage;
        } else if (r.scsiStatus == kScsiCheckCondition) {
            char text[16];
            std::snprintf(text, sizeof text, "%X/%02X/%02X", r.sense.key, r.sense.asc,
                          r.sense.ascq);
            outcome = std::string("check ") + text;
        } else if (r.scsiStatus != kScsiGood) {
            outcome = "status " + std::to_string(r.scsiStatus);
        } else {
            outcome = "good";
            if (request.direction == kIn) {
                outcome += " in " + std::to_string(r.transferred);
            } else if (request.direction == kOut) {
                outcome += " out " + std::to_string(request.dataLength);
            }
        }
        // The data of small commands (answers, mode pages, cue sheets), not the blocks of a
        // READ or WRITE.
        constexpr size_t kShownBytes = 256;
        if (request.direction == kOut && request.dataLength <= kShownBytes) {
            outcome += " data " + Hex(data.first(request.dataLength));
        } else if (request.direction == kIn && r.Good() && r.transferred <= kShownBytes) {
            outcome += " data " + Hex(data.first(std::min<size_t>(r.transferred, data.size())));
        }
        std::fprintf(trace_, "%s %d: %s | %s\n", d.name.c_str(), request.pid,
                     Hex({request.cdb, request.cdbLength}).c_str(), outcome.c_str());
        std::fflush(trace_);
    }

    std::vector<ServedDrive>& drives_;
    const std::vector<DevicePath>& paths_;
    FILE* trace_;
    std::vector<int> claims_;   // per claim (see ClaimOf): the descriptor holding it, or -1
    std::vector<int> nodeFds_;  // per node: our own descriptor on its file
    Bytes buffer_;              // the answer of a data-in command
    std::mutex lock_;
};

std::atomic<pid_t> gChild{0};
std::atomic<int> gSignals{0};
std::atomic<int> gLastSignal{0};

// The first signal goes to the program; the serving loop ends on a second one, or on the
// first once the program has ended (see Exec).
void ForwardSignal(int signal) {
    gLastSignal = signal;
    ++gSignals;
    const pid_t child = gChild.load();
    if (child > 0 && gSignals.load() == 1) {
        ::kill(child, signal);
    }
}

constexpr const char* kRunFolderPrefix = "vdrive-exec-";
constexpr const char* kRunLockFile = "lock";

// Removes the run folders of ours in `temp` that no live run holds: what killed runs left. A
// run holds its folder's lock from just after making it; a folder without a lock is taken as
// left over only once it is a minute old (a run may be between the two steps).
void RemoveStaleRunFolders(const fs::path& temp) {
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(temp, ec)) {
        const std::string name = e.path().filename().string();
        struct stat st {};
        if (name.rfind(kRunFolderPrefix, 0) != 0 || ::lstat(e.path().c_str(), &st) != 0 ||
            !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
            continue;
        }
        const int fd = ::open((e.path() / kRunLockFile).c_str(),
                              O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        bool stale = false;
        if (fd >= 0) {
            stale = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            ::close(fd);
        } else {
            stale = errno == ENOENT && ::time(nullptr) - st.st_mtime > 60;
        }
        if (stale) {
            fs::remove_all(e.path(), ec);
        }
    }
}

// In the child: a mount namespace of its own, so that nothing it mounts or unmounts reaches
// the host. Empty when done, else why not.
std::string PrivateMounts() {
    if (::unshare(CLONE_NEWNS) == 0) {
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
            return {};
        }
        return std::string("cannot make the mounts private: ") + std::strerror(errno);
    }
    const int first = errno;
    // Without the privilege, a user namespace of our own gives it.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        return std::string("cannot make a private mount namespace (") + std::strerror(first) +
               "; as an unprivileged user: " + std::strerror(errno) + ")";
    }
    const bool mapped =
        WriteFile("/proc/self/setgroups", "deny") &&
        WriteFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") &&
        WriteFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
    if (!mapped) {
        return "cannot map the user into a private user namespace";
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("cannot make the mounts private: ") + std::strerror(errno);
    }
    return {};
}

// The SCSI devices sysfs lists for the drives that have /dev/srN names, as cdrdao scans them:
// DIR/H:C:T:L/ with type, vendor, model, rev, block/srN and scsi_generic/sgN.
bool WriteScsiDevices(const fs::path& dir, const std::vector<ServedDrive>& drives,
                      const std::vector<DevicePath>& paths) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    for (const DevicePath& p : paths) {
        if (!p.block || p.path.rfind("/dev/sr", 0) != 0) {
            continue;
        }
        const Drive& d = drives[p.drive].drive;
        const std::string address = std::to_string(d.port) + ":" + std::to_string(d.bus) + ":" +
                                    std::to_string(d.target) + ":" + std::to_string(d.lun);
        const fs::path device = dir / address;
        const auto padded = [](std::string text, size_t width) {
            text.resize(width, ' ');
            return text + "\n";
        };
        fs::create_directories(device / "block" / p.path.substr(5), ec);
        fs::create_directories(device / "scsi_generic" / ("sg" + std::to_string(p.minor)), ec);
        if (ec || !WriteFile(device / "type", "5\n") ||
            !WriteFile(device / "vendor", padded(d.vendor, 8)) ||
            !WriteFile(device / "model", padded(d.product, 16)) ||
            !WriteFile(device / "rev", padded(d.revision, 4))) {
            return false;
        }
    }
    return true;
}

// In the child's private namespace: the drives appear among sysfs's SCSI devices. The host's
// entries stay (bound or linked into a copy of the folder that is then bound over it).
void ShowScsiDevices(const fs::path& ours, const fs::path& scratch) {
    std::error_code ec;
    const fs::path devices = "/sys/bus/scsi/devices";
    if (fs::is_directory(devices, ec)) {
        for (const fs::directory_entry& e : fs::directory_iterator(devices, ec)) {
            if (e.is_symlink(ec)) {
                fs::create_symlink(fs::read_symlink(e.path(), ec), ours / e.path().filename(), ec);
            }
        }
        ::mount(ours.c_str(), devices.c_str(), nullptr, MS_BIND, nullptr);
        return;
    }
    // No SCSI bus on the host: a copy of /sys/bus with every bus bound in, and ours. The copy
    // lives in a file system of this process's own mounts, gone with them: nothing of it is
    // left for the run to clear away as it ends.
    const fs::path bus = "/sys/bus";
    if (!fs::is_directory(bus, ec) || !fs::create_directory(scratch, ec) ||
        ::mount("vdrive-exec", scratch.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                "mode=0755") != 0 ||
        !fs::create_directories(scratch / "scsi" / "devices", ec)) {
        return;
    }
    for (const fs::directory_entry& e : fs::directory_iterator(bus, ec)) {
        const fs::path copy = scratch / e.path().filename();
        if (fs::create_directory(copy, ec)) {
            ::mount(e.path().c_str(), copy.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
        }
    }
    if (::mount(ours.c_str(), (scratch / "scsi" / "devices").c_str(), nullptr, MS_BIND,
                nullptr) == 0) {
        // Recursive: the buses and our devices are mounts of their own within it.
        ::mount(scratch.c_str(), bus.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
    }
}

}  // namespace

int Exec(const fs::path& root, int argc, char** argv, int first) {
    std::vector<std::string> names;
    std::vector<std::string> as;
    int programAt = -1;
    for (int i = first; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            programAt = i + 1;
            break;
        }
        if (a == "--as") {
            if (i + 1 >= argc || !as.empty()) {
                return Usage("--as needs one list of paths");
            }
            as = SplitCommas(argv[++i]);
        } else if (a.rfind("--", 0) == 0) {
            return Usage("unknown option " + a);
        } else if (names.empty()) {
            names = SplitCommas(a);
        } else {
            return Usage("exec takes one list of drive names; the program follows --");
        }
    }
    if (names.empty()) {
        return Usage("exec needs drive names");
    }
    if (names.size() > static_cast<size_t>(kMostDrives)) {
        return Fail("one run serves at most " + std::to_string(kMostDrives) + " drives, not " +
                    std::to_string(names.size()));
    }
    if (programAt < 0 || programAt >= argc) {
        return Usage("exec needs -- and the program to run");
    }
    if (!as.empty() && as.size() != names.size()) {
        return Usage("--as needs one path for each drive");
    }

    std::vector<ServedDrive> drives;
    std::vector<DevicePath> paths;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        if (!ValidDriveName(name)) {
            return Fail("\"" + name + "\" is not a drive name");
        }
        for (const ServedDrive& d : drives) {
            if (d.name == name) {
                return Fail("drive " + name + " is named twice");
            }
        }
        const fs::path dir = root / name;
        ServedDrive d;
        d.name = name;
        d.dir = dir;
        std::string error;
        if (!AdoptCopiedDrive(root, name, error)) {
            return Fail(error);
        }
        if (!LoadDrive(dir, d.drive, error)) {
            return Fail("no virtual drive " + name + " (" + error + ")");
        }
        d.recorder = VirtualRecorder::Open(dir, error);
        if (!d.recorder) {
            return Fail(error);
        }
        drives.push_back(std::move(d));
        const std::string primary = as.empty() ? "/dev/sr" + std::to_string(i) : as[i];
        if (primary.empty() || primary[0] != '/' ||
            primary.find_first_of(";|") != std::string::npos || primary.size() > 200) {
            return Fail("\"" + primary + "\" is not an absolute device path");
        }
        AddPaths(primary, i, paths);
    }
    if (paths.size() > static_cast<size_t>(kMostNodes)) {
        return Fail("one run serves at most " + std::to_string(kMostNodes) + " device paths");
    }
    for (size_t i = 0; i < paths.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            if (paths[i].path == paths[j].path) {
                return Fail("two drives would answer as " + paths[i].path);
            }
        }
    }

    const fs::path adapter = FindAdapter();
    if (adapter.empty()) {
        return Fail(std::string("cannot find the adapter ") + kAdapterName +
                    " beside vdrive (set VDRIVE_PRELOAD to its path)");
    }

    // The run's private folder: the socket, the node files, the fake system files; locked for
    // as long as the run lasts, so that the next run can tell what a killed one left.
    const fs::path temp = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp";
    RemoveStaleRunFolders(temp);
    std::string folderTemplate = (temp / (std::string(kRunFolderPrefix) + "XXXXXX")).string();
    if (::mkdtemp(folderTemplate.data()) == nullptr) {
        return Fail("cannot make a temporary folder: " + std::string(std::strerror(errno)));
    }
    const fs::path folder = folderTemplate;
    struct Cleanup {
        fs::path folder;
        int lock = -1;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(folder, ec);
            if (lock >= 0) {
                ::close(lock);
            }
        }
    } cleanup{folder};
    cleanup.lock = ::open((folder / kRunLockFile).c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (cleanup.lock < 0 || ::flock(cleanup.lock, LOCK_EX | LOCK_NB) != 0) {
        return Fail("cannot lock " + (folder / kRunLockFile).string() + ": " +
                    std::strerror(errno));
    }

    std::string nodes;
    std::vector<fs::path> nodeFiles;
    for (size_t i = 0; i < paths.size(); ++i) {
        const DevicePath& p = paths[i];
        const fs::path node = folder / ("node" + std::to_string(i));
        nodeFiles.push_back(node);
        if (!WriteFile(node, "")) {
            return Fail("cannot write " + node.string());
        }
        const Drive& d = drives[p.drive].drive;
        nodes += p.path + "|" + node.string() + "|" + std::to_string(p.drive) + "|" +
                 (p.block ? "b" : "c") + "|" + std::to_string(p.minor) + "|" +
                 std::to_string(d.port) + ":" + std::to_string(d.bus) + ":" +
                 std::to_string(d.target) + ":" + std::to_string(d.lun) + "|" +
                 std::to_string(d.maxTransferBytes) + "|" + std::to_string(Capabilities(d)) + ";";
    }
    const fs::path info = folder / "cdrom-info";
    if (!WriteFile(info, CdromInfo(drives, paths))) {
        return Fail("cannot write " + info.string());
    }
    const std::string files = "/proc/sys/dev/cdrom/info|" + info.string() + ";";
    const fs::path scsiDevices = folder / "scsi-devices";
    if (!WriteScsiDevices(scsiDevices, drives, paths)) {
        return Fail("cannot write " + scsiDevices.string());
    }

    const fs::path socketPath = folder / "socket";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.string().size() >= sizeof address.sun_path) {
        return Fail("the temporary folder's path is too long for a socket: " + folder.string());
    }
    std::strcpy(address.sun_path, socketPath.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 ||
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0) {
        return Fail("cannot listen on " + socketPath.string() + ": " + std::strerror(errno));
    }

    FILE* trace = nullptr;
    if (const char* t = std::getenv("VDRIVE_TRACE"); t != nullptr && *t != '\0') {
        trace = std::fopen(t, "ae");
        if (trace == nullptr) {
            ::close(listener);
            return Fail(std::string("cannot write the trace ") + t + ": " + std::strerror(errno));
        }
    }

    // The child's environment, made before the fork.
    std::vector<std::string> environment;
    std::string preload = adapter.string();
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("LD_PRELOAD=", 0) == 0) {
            if (entry.size() > 11) {
                preload += ":" + entry.substr(11);
            }
            continue;
        }
        if (entry.rfind("VDRIVE_EXEC_SOCKET=", 0) == 0 ||
            entry.rfind("VDRIVE_EXEC_NODES=", 0) == 0 ||
            entry.rfind("VDRIVE_EXEC_FILES=", 0) == 0) {
            continue;
        }
        environment.push_back(entry);
    }
    environment.push_back("LD_PRELOAD=" + preload);
    environment.push_back(std::string(kSocketVariable) + "=" + socketPath.string());
    environment.push_back(std::string(kNodesVariable) + "=" + nodes);
    environment.push_back(std::string(kFilesVariable) + "=" + files);
    std::vector<char*> envp;
    for (std::string& e : environment) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<char*> programArgs(argv + programAt, argv + argc);
    programArgs.push_back(nullptr);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return Fail(std::string("pipe: ") + std::strerror(errno));
    }
    struct sigaction forward {};
    forward.sa_handler = ForwardSignal;
    sigemptyset(&forward.sa_mask);
    forward.sa_flags = SA_RESTART;
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        ::sigaction(s, &forward, nullptr);
    }
    const pid_t child = ::fork();
    if (child < 0) {
        return Fail(std::string("fork: ") + std::strerror(errno));
    }
    if (child == 0) {
        ::close(report[0]);
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
            ::sigaction(s, &standard, nullptr);
        }
        const std::string refused = PrivateMounts();
        if (!refused.empty()) {
            const std::string message = "1" + refused;
            (void)!::write(report[1], message.data(), message.size());
            ::_exit(kExitCannotRun);
        }
        ShowScsiDevices(scsiDevices, folder / "sys-bus");
        ::execvpe(programArgs[0], programArgs.data(), envp.data());
        const std::string message =
            "2cannot run " + std::string(programArgs[0]) + ": " + std::strerror(errno);
        (void)!::write(report[1], message.data(), message.size());
        ::_exit(errno == ENOENT ? kExitNotFound : kExitCannotRun);
    }
    gChild = child;
    ::close(report[1]);
    std::string refused;
    char chunk[512];
    for (ssize_t n; (n = ::read(report[0], chunk, sizeof chunk)) != 0;) {
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            break;
        }
        refused.append(chunk, static_cast<size_t>(n));
    }
    ::close(report[0]);

    Server server(drives, paths, nodeFiles, trace);
    std::vector<Server::Client> clients;
    int status = 0;
    bool ended = false;
    // A descriptor kept for the moment the limit is reached: given up to accept one connection
    // and close it at once, so that a client beyond the limit is turned away rather than left
    // waiting in the queue, which would wake poll without end.
    int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    bool saidFull = false;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    // The program's processes are served until the program has ended and none of them holds
    // a connection any more; a signal after the program's end, or a second one, ends at once.
    // The program's end is looked for when its pidfd says so (or on every wake-up without
    // one), the claims at most every tenth of a second: neither costs a command anything.
    std::vector<pollfd> fds;
    bool lookForEnd = true;
    bool claimed = false;
    auto claimsLooked = std::chrono::steady_clock::now();
    for (;;) {
        if (!ended && (lookForEnd || pidfd < 0) && ::waitpid(child, &status, WNOHANG) == child) {
            ended = true;
            gChild = 0;
        }
        lookForEnd = false;
        const int signals = gSignals.load();
        if ((ended && clients.empty()) || signals >= 2 || (ended && signals >= 1)) {
            break;
        }
        fds.clear();
        fds.push_back({listener, POLLIN, 0});
        fds.push_back({pidfd, static_cast<short>(pidfd >= 0 && !ended ? POLLIN : 0), 0});
        for (const Server::Client& c : clients) {
            fds.push_back({c.fd, static_cast<short>(c.Replying() ? POLLOUT : POLLIN), 0});
        }
        // A claim goes when the program closes its node, which nothing announces: looked at
        // every tenth of a second while one is held.
        const auto now = std::chrono::steady_clock::now();
        if (claimed && now - claimsLooked >= std::chrono::milliseconds(100)) {
            claimed = server.ReleaseClaims();
            claimsLooked = now;
        }
        const bool timed = pidfd < 0 || claimed || ended || gSignals.load() > 0;
        const int ready = ::poll(fds.data(), fds.size(), timed ? 100 : -1);
        if (ready < 0 && errno != EINTR) {
            break;
        }
        if (ready <= 0) {
            lookForEnd = true;
            continue;
        }
        lookForEnd = (fds[1].revents & POLLIN) != 0;
        size_t kept = 0;
        for (size_t i = 2; i < fds.size(); ++i) {
            Server::Client& c = clients[i - 2];
            bool keep = true;
            if ((fds[i].revents & (POLLERR | POLLNVAL)) != 0) {
                keep = false;
            } else if ((fds[i].revents & POLLOUT) != 0) {
                keep = server.Send(c);
            } else if ((fds[i].revents & (POLLIN | POLLHUP)) != 0) {
                const std::lock_guard<std::mutex> hold(server.Lock());
                keep = server.Receive(c);
            }
            if (keep) {
                if (kept != i - 2) {
                    clients[kept] = std::move(c);
                }
                ++kept;
            } else {
                c.Close();
            }
        }
        clients.resize(kept);
        if (!claimed && server.Claims()) {
            claimed = true;
            claimsLooked = std::chrono::steady_clock::now();
        }
        if ((fds[0].revents & POLLIN) != 0) {
            const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c >= 0) {
                Server::Client client;
                client.fd = c;
                clients.push_back(std::move(client));
            } else if ((errno == EMFILE || errno == ENFILE) && spare >= 0) {
                ::close(spare);
                const int shed = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (shed >= 0) {
                    ::close(shed);
                }
                spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (!saidFull) {
                    std::fprintf(stderr,
                                 "vdrive: too many connections to the drive server (%s); "
                                 "turning the newest away\n",
                                 std::strerror(errno == 0 ? EMFILE : errno));
                    saidFull = true;
                }
            } else if (errno == EMFILE || errno == ENFILE) {
                // Not even a spare: wait for a client to go rather than spin.
                ::poll(nullptr, 0, 100);
            }
        }
    }
    if (!ended && ::waitpid(child, &status, WNOHANG) == child) {
        ended = true;
    }
    gChild = 0;
    for (Server::Client& c : clients) {
        c.Close();
    }
    if (spare >= 0) {
        ::close(spare);
    }
    if (pidfd >= 0) {
        ::close(pidfd);
    }
    ::close(listener);
    if (trace != nullptr) {
        std::fclose(trace);
    }
    if (!refused.empty()) {
        if (refused[0] == '1') {
            std::fprintf(stderr,
                         "vdrive: %s; refusing to run %s without a private mount namespace\n",
                         refused.c_str() + 1, programArgs[0]);
        } else {
            std::fprintf(stderr, "vdrive: %s\n", refused.c_str() + 1);
        }
    }
    if (!ended) {
        // Ended by a second signal while the program still runs: it has had the first.
        std::fprintf(stderr, "vdrive: ended by a second signal; %s may still be running\n",
                     programArgs[0]);
        return 128 + gLastSignal.load();
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : kExitError;
}

}  // namespace vdrive_tool
