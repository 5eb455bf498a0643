// A small program run under `vdrive exec` by the tests: it does to a device path what disc
// programs do and prints what it saw, one line per check. Built without the sanitizers: their
// runtime must come first in a process, before the preloaded adapter.
#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <linux/fs.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "preload/exec_protocol.h"

namespace {

// INQUIRY through SG_IO: the vendor, or why not.
std::string Vendor(int fd) {
    unsigned char cdb[6] = {0x12, 0, 0, 0, 36, 0};
    unsigned char data[36] = {};
    unsigned char sense[32] = {};
    sg_io_hdr_t h{};
    h.interface_id = 'S';
    h.dxfer_direction = SG_DXFER_FROM_DEV;
    h.cmd_len = sizeof cdb;
    h.cmdp = cdb;
    h.dxferp = data;
    h.dxfer_len = sizeof data;
    h.sbp = sense;
    h.mx_sb_len = sizeof sense;
    h.timeout = 10000;
    if (ioctl(fd, SG_IO, &h) != 0) {
        return std::string("SG_IO failed: ") + std::strerror(errno);
    }
    if (h.status != 0) {
        return "INQUIRY failed";
    }
    std::string vendor(reinterpret_cast<char*>(data + 8), 8);
    while (!vendor.empty() && vendor.back() == ' ') {
        vendor.pop_back();
    }
    return vendor;
}

// The same INQUIRY with its data scattered over two pieces (SG_IO's iovec form).
std::string VendorScattered(int fd) {
    unsigned char cdb[6] = {0x12, 0, 0, 0, 36, 0};
    unsigned char head[10] = {};
    unsigned char tail[26] = {};
    sg_iovec_t pieces[2] = {{head, sizeof head}, {tail, sizeof tail}};
    sg_io_hdr_t h{};
    h.interface_id = 'S';
    h.dxfer_direction = SG_DXFER_FROM_DEV;
    h.cmd_len = sizeof cdb;
    h.cmdp = cdb;
    h.iovec_count = 2;
    h.dxferp = pieces;
    h.dxfer_len = sizeof head + sizeof tail;
    h.timeout = 10000;
    if (ioctl(fd, SG_IO, &h) != 0 || h.status != 0 || h.resid != 0) {
        return "SG_IO with pieces failed";
    }
    std::string vendor(reinterpret_cast<char*>(head + 8), 2);
    vendor.append(reinterpret_cast<char*>(tail), 6);
    while (!vendor.empty() && vendor.back() == ' ') {
        vendor.pop_back();
    }
    return vendor;
}

const char* ErrnoName(int e) {
    switch (e) {
        case 0:
            return "ok";
        case EBUSY:
            return "EBUSY";
        case ENOTTY:
            return "ENOTTY";
        case ENOMEDIUM:
            return "ENOMEDIUM";
        case EROFS:
            return "EROFS";
        case ENOSPC:
            return "ENOSPC";
        case EMSGSIZE:
            return "EMSGSIZE";
        default:
            return std::strerror(e);
    }
}

int OpenErrno(const char* path, int flags) {
    const int fd = open(path, flags);
    if (fd < 0) {
        return errno;
    }
    close(fd);
    return 0;
}

// One command by SG_IO; true when the drive took it.
bool Send(int fd, const unsigned char* cdb, unsigned char cdbLength, int direction, void* data,
          unsigned length) {
    unsigned char sense[32] = {};
    sg_io_hdr_t h{};
    h.interface_id = 'S';
    h.dxfer_direction = length == 0 ? SG_DXFER_NONE : direction;
    h.cmd_len = cdbLength;
    h.cmdp = const_cast<unsigned char*>(cdb);
    h.dxferp = data;
    h.dxfer_len = length;
    h.sbp = sense;
    h.mx_sb_len = sizeof sense;
    h.timeout = 60000;
    return ioctl(fd, SG_IO, &h) == 0 && h.status == 0;
}

// Formats the medium with the first format READ FORMAT CAPACITIES offers (a DVD-RAM's full
// format), as dvd+rw-format does.
const char* Format(const char* path) {
    const int fd = open(path, O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        return std::strerror(errno);
    }
    const unsigned char capacities[10] = {0x23, 0, 0, 0, 0, 0, 0, 0, 20, 0};
    unsigned char list[20] = {};
    const bool listed = Send(fd, capacities, sizeof capacities, SG_DXFER_FROM_DEV, list, sizeof list);
    const unsigned char format[6] = {0x04, 0x11, 0, 0, 0, 0};
    unsigned char parameters[12] = {0, 0, 0, 8};
    std::memcpy(parameters + 4, list + 12, 8);  // the first formattable descriptor
    const bool formatted =
        listed && Send(fd, format, sizeof format, SG_DXFER_TO_DEV, parameters, sizeof parameters);
    close(fd);
    return formatted ? "ok" : "refused";
}

// Writes to the block device as growisofs writes a DVD-RAM (whole blocks, a part of a block,
// across the end), reading each back.
void BlockWrite(const char* path) {
    const int fd = open(path, O_RDWR);
    std::printf("write open: %s\n", ErrnoName(fd < 0 ? errno : 0));
    if (fd < 0) {
        return;
    }
    const off_t end = lseek(fd, 0, SEEK_END);
    std::printf("size: %s\n", end > 0 && end % 2048 == 0 ? "whole blocks" : "odd");
    std::vector<unsigned char> blocks(3 * 2048);
    for (size_t i = 0; i < blocks.size(); ++i) {
        blocks[i] = static_cast<unsigned char>(i * 7 + 1);
    }
    std::vector<unsigned char> back(blocks.size());
    const bool whole = pwrite(fd, blocks.data(), blocks.size(), 5 * 2048) ==
                           static_cast<ssize_t>(blocks.size()) &&
                       pread(fd, back.data(), back.size(), 5 * 2048) ==
                           static_cast<ssize_t>(back.size()) &&
                       back == blocks;
    std::printf("whole blocks: %s\n", whole ? "ok" : "differ");
    // 100 bytes into block 6, at byte 7: the rest of the block stays as written before.
    const unsigned char part[100] = {0xEE};
    std::vector<unsigned char> expect(blocks.begin() + 2048, blocks.begin() + 4096);
    std::memcpy(expect.data() + 7, part, sizeof part);
    std::vector<unsigned char> block(2048);
    lseek(fd, 6 * 2048 + 7, SEEK_SET);
    const bool partly = write(fd, part, sizeof part) == sizeof part &&
                        lseek(fd, 0, SEEK_CUR) == 6 * 2048 + 107 &&
                        pread(fd, block.data(), block.size(), 6 * 2048) == 2048 && block == expect;
    std::printf("part of a block: %s\n", partly ? "ok" : "differ");
    std::printf("across the end: %zd\n", pwrite(fd, blocks.data(), 2048, end - 1000));
    errno = 0;
    const ssize_t past = pwrite(fd, blocks.data(), 2048, end);
    std::printf("past the end: %zd %s\n", past, ErrnoName(errno));
    close(fd);
}

// Runs a program where unshare(2) fails with EPERM, as in a container that allows no
// namespaces: no mount namespace, and no user namespace either.
int WithoutNamespaces(char** argv) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unshare, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::perror("seccomp");
        return 2;
    }
    execv(argv[0], argv);
    std::perror(argv[0]);
    return 127;
}

}  // namespace

// Steps on device nodes, in order: "x:PATH" opens PATH exclusively (O_EXCL), "s:PATH" without,
// each saying how it went; "eject" sends CDROMEJECT through the last descriptor opened, "sg:HEX"
// the command HEX (no data) through SG_IO, saying its outcome; "wait"
// makes the file READY and waits (a minute at most) for the file GO. The descriptors stay
// open to the end.
int Hold(const char* ready, const char* go, char** steps) {
    int last = -1;
    for (; *steps != nullptr; ++steps) {
        const std::string step = *steps;
        if (step == "wait") {
            close(open(ready, O_WRONLY | O_CREAT, 0644));
            for (int i = 0; i < 3000 && access(go, F_OK) != 0; ++i) {
                usleep(20000);
            }
        } else if (step.rfind("sg:", 0) == 0) {
            // A command, given in hex, through SG_IO on the last descriptor: its outcome.
            unsigned char cdb[16] = {};
            size_t length = 0;
            for (size_t i = 3; i + 1 < step.size() && length < sizeof cdb; i += 2) {
                cdb[length++] = static_cast<unsigned char>(std::stoul(step.substr(i, 2), nullptr, 16));
            }
            unsigned char sense[32] = {};
            sg_io_hdr_t h{};
            h.interface_id = 'S';
            h.dxfer_direction = SG_DXFER_NONE;
            h.cmd_len = static_cast<unsigned char>(length);
            h.cmdp = cdb;
            h.sbp = sense;
            h.mx_sb_len = sizeof sense;
            h.timeout = 10000;
            if (ioctl(last, SG_IO, &h) != 0) {
                std::printf("%s: %s\n", step.c_str(), ErrnoName(errno));
            } else if (h.status != 0) {
                std::printf("%s: check %X/%02X/%02X\n", step.c_str(), sense[2] & 0x0F, sense[12],
                            sense[13]);
            } else {
                std::printf("%s: good\n", step.c_str());
            }
        } else if (step == "eject") {
            std::printf("eject: %s\n", ErrnoName(ioctl(last, CDROMEJECT, 0) == 0 ? 0 : errno));
        } else if (step.size() > 2 && step[1] == ':') {
            const int flags = O_RDONLY | O_NONBLOCK | (step[0] == 'x' ? O_EXCL : 0);
            const int fd = open(step.c_str() + 2, flags);
            std::printf("%s %s: %s\n", step.c_str() + 2, step[0] == 'x' ? "exclusive" : "shared",
                        ErrnoName(fd < 0 ? errno : 0));
            if (fd >= 0) {
                last = fd;
            }
        } else {
            return 2;
        }
        std::fflush(stdout);
    }
    return 0;
}

// A client of the drive server that misbehaves, talking the protocol itself: "half-header"
// sends part of a request's header, "half-data" a WRITE's header and 1,000 of its 65,536
// bytes, "pipeline" as many READs as the socket takes without reading a reply, "flood" opens
// COUNT connections. Then it makes READY and holds on (until GO is there, a minute at most).
int Stall(const std::string& how, const char* ready, const char* go, int count) {
    const char* path = std::getenv(vdrive_exec::kSocketVariable);
    if (path == nullptr) {
        return 2;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path);
    const auto connected = [&] {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    };
    vdrive_exec::Request r{};
    r.magic = vdrive_exec::kMagic;
    r.pid = getpid();
    if (how == "flood") {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        int made = 0;
        for (int i = 0; i < count; ++i) {
            made += connected() >= 0 ? 1 : 0;
        }
        std::printf("connections: %d\n", made);
    } else {
        const int fd = connected();
        if (fd < 0) {
            return 1;
        }
        if (how == "half-header") {
            (void)!write(fd, &r, 10);
        } else if (how == "half-data") {
            const unsigned char write10[10] = {0x2A, 0, 0, 0, 0, 0, 0, 0, 32, 0};
            std::memcpy(r.cdb, write10, sizeof write10);
            r.cdbLength = sizeof write10;
            r.direction = vdrive_exec::kOut;
            r.dataLength = 65536;
            static char data[1000];
            (void)!write(fd, &r, sizeof r);
            (void)!write(fd, data, sizeof data);
        } else if (how == "pipeline") {
            const unsigned char read10[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
            std::memcpy(r.cdb, read10, sizeof read10);
            r.cdbLength = sizeof read10;
            r.direction = vdrive_exec::kIn;
            r.dataLength = 2048;
            fcntl(fd, F_SETFL, O_NONBLOCK);
            int sent = 0;
            for (int i = 0; i < 5000; ++i) {
                if (send(fd, &r, sizeof r, MSG_NOSIGNAL) != sizeof r) {
                    break;
                }
                ++sent;
            }
            std::printf("pipelined: %s\n", sent > 100 ? "many" : "few");
        } else {
            return 2;
        }
    }
    std::fflush(stdout);
    close(open(ready, O_WRONLY | O_CREAT, 0644));
    for (int i = 0; i < 3000 && access(go, F_OK) != 0; ++i) {
        usleep(20000);
    }
    return 0;
}

// Reads bytes 8-15 of block 3 of the block device: hex, or the error.
std::string BlockBytes(int fd) {
    unsigned char b[8] = {};
    const ssize_t n = pread(fd, b, sizeof b, 3 * 2048 + 8);
    if (n != static_cast<ssize_t>(sizeof b)) {
        return ErrnoName(n < 0 ? errno : 0);
    }
    std::string hex;
    for (unsigned char c : b) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    return hex;
}

// The block device read, then again after the program has made every other descriptor a file
// of its own (as programs that close and reuse numbers do: the adapter's own are among them),
// after it closed them with closefrom and filled them by raw system calls, after it closed
// them by a raw system call alone, and once more after another process changed the disc (between READY and GO) and a moment
// passed, as the kernel's look at the drive comes.
int Reread(const char* path, const char* decoy, const char* ready, const char* go) {
    const int fd = open(path, O_RDONLY);
    std::printf("before: %s\n", BlockBytes(fd).c_str());
    const int d = open(decoy, O_RDONLY);
    for (int i = 3; i < 1024; ++i) {
        if (i != d && i != fd) {
            dup2(d, i);
        }
    }
    std::printf("numbers reused: %s\n", BlockBytes(fd).c_str());
    // Closed all at once through the C library, then filled by the kernel's own calls, which
    // no preloaded library sees.
    const int above = (fd > d ? fd : d) + 1;
    closefrom(above);
    for (int i = above; i < 1024; ++i) {
        syscall(SYS_dup2, d, i);
    }
    std::printf("closed from: %s\n", BlockBytes(fd).c_str());
    // Closed by the kernel's own call alone.
    syscall(SYS_close_range, above, ~0U, 0);
    std::printf("closed unseen: %s\n", BlockBytes(fd).c_str());
    std::fflush(stdout);
    close(open(ready, O_WRONLY | O_CREAT, 0644));
    for (int i = 0; i < 3000 && access(go, F_OK) != 0; ++i) {
        usleep(20000);
    }
    usleep(1'200'000);
    std::printf("after change: %s\n", BlockBytes(fd).c_str());
    return 0;
}

// A READ (10) or WRITE (10) of `count` blocks at `lba` through SG_IO: "ok", or the sense
// (KEY/ASC) or the failure.
std::string Blocks(int fd, bool write, uint32_t lba, uint32_t count, unsigned char* data) {
    unsigned char cdb[10] = {static_cast<unsigned char>(write ? 0x2A : 0x28),
                             0,
                             static_cast<unsigned char>(lba >> 24),
                             static_cast<unsigned char>(lba >> 16),
                             static_cast<unsigned char>(lba >> 8),
                             static_cast<unsigned char>(lba),
                             0,
                             static_cast<unsigned char>(count >> 8),
                             static_cast<unsigned char>(count),
                             0};
    unsigned char sense[32] = {};
    sg_io_hdr_t h{};
    h.interface_id = 'S';
    h.dxfer_direction = write ? SG_DXFER_TO_DEV : SG_DXFER_FROM_DEV;
    h.cmd_len = sizeof cdb;
    h.cmdp = cdb;
    h.dxferp = data;
    h.dxfer_len = count * 2048;
    h.sbp = sense;
    h.mx_sb_len = sizeof sense;
    h.timeout = 30000;
    if (ioctl(fd, SG_IO, &h) != 0) {
        return ErrnoName(errno);
    }
    if (h.status != 0) {
        char text[16];
        std::snprintf(text, sizeof text, "%X/%02X", sense[2] & 0x0F, sense[12]);
        return text;
    }
    return h.resid == 0 ? "ok" : "short";
}

// Fills `n` bytes with what `seed` gives: every byte depends on its place and the seed.
void Fill(unsigned char* p, size_t n, unsigned seed) {
    for (size_t i = 0; i < n; ++i) {
        p[i] = static_cast<unsigned char>((i * 131 + seed * 7 + (i >> 11) * 29) ^ (seed >> 3));
    }
}

// Writes `count` blocks at `lba` with a seed's bytes and reads them back, `rounds` times:
// whether every read gave what was written.
bool WriteAndReadBack(int fd, uint32_t lba, uint32_t count, unsigned seed, int rounds) {
    std::vector<unsigned char> out(count * 2048);
    std::vector<unsigned char> back(count * 2048);
    for (int r = 0; r < rounds; ++r) {
        Fill(out.data(), out.size(), seed + static_cast<unsigned>(r));
        std::memset(back.data(), 0, back.size());
        if (Blocks(fd, true, lba, count, out.data()) != "ok" ||
            Blocks(fd, false, lba, count, back.data()) != "ok" || back != out) {
            return false;
        }
    }
    return true;
}

// The command channel's edges on a randomly writable disc (a formatted DVD-RAM): the largest
// command either way, its sense, threads and a child sending commands at once, and a child
// killed while its commands are out.
int Channel(const char* path) {
    const int fd = open(path, O_RDWR | O_NONBLOCK);
    unsigned short sectors = 0;
    if (fd < 0 || ioctl(fd, BLKSECTGET, &sectors) != 0) {
        std::printf("open: %s\n", ErrnoName(errno));
        return 1;
    }
    const uint32_t most = sectors * 512u / 2048;
    std::printf("largest out and in: %s\n",
                WriteAndReadBack(fd, 100, most, 1, 2) ? "ok" : "differ");
    std::vector<unsigned char> big((most + 1) * 2048);
    std::printf("one block more: %s\n", Blocks(fd, false, 100, most + 1, big.data()).c_str());
    std::printf("past the end: %s\n", Blocks(fd, false, 0x7FFFFF00, 1, big.data()).c_str());
    std::fflush(stdout);

    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            if (!WriteAndReadBack(fd, 200 + t * 20, 1 + t * 5, 10 + t * 1000, 150) ||
                Vendor(fd) != "VIRTUAL") {
                ++failed;
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    std::printf("threads at once: %s\n", failed.load() == 0 ? "ok" : "differ");
    std::fflush(stdout);

    // The parent's channel is in use when the child starts and while it sends its own.
    const pid_t child = fork();
    if (child == 0) {
        _exit(WriteAndReadBack(fd, 300, 7, 5000, 300) ? 0 : 1);
    }
    const bool parent = WriteAndReadBack(fd, 310, 9, 7000, 300);
    int status = -1;
    waitpid(child, &status, 0);
    std::printf("parent and child at once: %s\n",
                parent && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "ok" : "differ");
    std::fflush(stdout);

    // Children killed at whatever point of their commands: the drive serves on.
    bool served = true;
    for (int k = 0; k < 5 && served; ++k) {
        const pid_t busy = fork();
        if (busy == 0) {
            for (unsigned r = 0;; ++r) {
                WriteAndReadBack(fd, 400, most, r, 1);
            }
        }
        usleep(20000 + 15000 * k);
        kill(busy, SIGKILL);
        waitpid(busy, nullptr, 0);
        served = WriteAndReadBack(fd, 400, most, 99, 1);
    }
    std::printf("after children killed: %s\n", served ? "ok" : "differ");
    return 0;
}

// Reads of the block device by read(): what each gave and where the offset stands after it
// (three of 64 KiB from the start, then 3000 bytes from byte 5 of block 10).
void Offsets(const char* path) {
    const int fd = open(path, O_RDONLY);
    std::vector<unsigned char> buffer(65536);
    for (int i = 0; i < 4; ++i) {
        size_t size = buffer.size();
        if (i == 3) {
            lseek(fd, 10 * 2048 + 5, SEEK_SET);
            size = 3000;
        }
        const ssize_t n = read(fd, buffer.data(), size);
        const int error = errno;
        std::printf("read %s at %lld\n", n < 0 ? ErrnoName(error) : std::to_string(n).c_str(),
                    static_cast<long long>(lseek(fd, 0, SEEK_CUR)));
    }
}

int main(int argc, char** argv) {
    if (argc >= 6 && std::strcmp(argv[1], "reread") == 0) {
        return Reread(argv[2], argv[3], argv[4], argv[5]);
    }
    if (argc >= 5 && std::strcmp(argv[1], "stall") == 0) {
        return Stall(argv[2], argv[3], argv[4], argc > 5 ? std::atoi(argv[5]) : 0);
    }
    if (argc >= 4 && std::strcmp(argv[1], "hold") == 0) {
        return Hold(argv[2], argv[3], argv + 4);
    }
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: exec_probe exclusive|ioctl|inherit|inherited PATH|FD\n"
                     "       exec_probe hold READY GO x:PATH|s:PATH|eject|wait...\n"
                     "       exec_probe reread PATH DECOY READY GO\n"
                     "       exec_probe stall half-header|half-data|pipeline|flood READY GO "
                     "[COUNT]\n"
                     "       exec_probe without-namespaces PROGRAM ARGS...\n");
        return 2;
    }
    if (std::strcmp(argv[1], "without-namespaces") == 0) {
        return WithoutNamespaces(argv + 2);
    }
    const std::string what = argv[1];
    const char* path = argv[2];
    if (what == "exclusive") {
        // A second exclusive open fails while the first is held, in another process too; a
        // shared open does not; once the first is closed the claim is free again.
        const int fd = open(path, O_RDWR | O_NONBLOCK | O_EXCL);
        std::printf("first exclusive: %s\n", ErrnoName(fd < 0 ? errno : 0));
        std::fflush(stdout);
        const pid_t child = fork();
        if (child == 0) {
            std::printf("second exclusive: %s\n",
                        ErrnoName(OpenErrno(path, O_RDWR | O_NONBLOCK | O_EXCL)));
            std::printf("shared: %s\n", ErrnoName(OpenErrno(path, O_RDWR | O_NONBLOCK)));
            std::fflush(stdout);
            _exit(0);
        }
        waitpid(child, nullptr, 0);
        close(fd);
        std::printf("after close: %s\n", ErrnoName(OpenErrno(path, O_RDWR | O_NONBLOCK | O_EXCL)));
        return 0;
    }
    if (what == "ioctl") {
        const int fd = open(path, O_RDONLY | O_NONBLOCK);
        int version = 0;
        const int got = ioctl(fd, SG_GET_VERSION_NUM, &version);
        std::printf("version: %s %d\n", ErrnoName(got == 0 ? 0 : errno), version);
        // A request no CD drive knows (a terminal's).
        errno = 0;
        const int unknown = ioctl(fd, TIOCGWINSZ, &version);
        std::printf("unknown: %d %s\n", unknown, ErrnoName(errno));
        // The cdrom driver's requests are the block device's, SG_GET_SCSI_ID the sg device's.
        errno = 0;
        const int status = ioctl(fd, CDROM_DRIVE_STATUS, 0);
        std::printf("drive status: %d %s\n", status, ErrnoName(errno));
        sg_scsi_id id{};
        errno = 0;
        const int scsiId = ioctl(fd, SG_GET_SCSI_ID, &id);
        std::printf("scsi id: %d %s\n", scsiId, ErrnoName(errno));
        // A CDB of two bytes (dvd+rw-format sends one): the kernel refuses it itself.
        unsigned char two[2] = {0x04, 0x11};
        sg_io_hdr_t shortCommand{};
        shortCommand.interface_id = 'S';
        shortCommand.dxfer_direction = SG_DXFER_NONE;
        shortCommand.cmd_len = sizeof two;
        shortCommand.cmdp = two;
        errno = 0;
        const int refused = ioctl(fd, SG_IO, &shortCommand);
        std::printf("short command: %d %s\n", refused, ErrnoName(errno));
        std::printf("vendor: %s\n", Vendor(fd).c_str());
        std::printf("scattered vendor: %s\n", VendorScattered(fd).c_str());
        // Opened for data without O_NONBLOCK: a write open is refused as the CD-ROM driver does.
        std::printf("blocking write open: %s\n", ErrnoName(OpenErrno(path, O_RDWR)));
        return 0;
    }
    if (what == "format") {
        std::printf("format: %s\n", Format(path));
        return 0;
    }
    if (what == "offsets") {
        Offsets(path);
        return 0;
    }
    if (what == "channel") {
        return Channel(path);
    }
    if (what == "blockwrite") {
        BlockWrite(path);
        return 0;
    }
    if (what == "inherit") {
        // The descriptor outlives exec, as growisofs's does.
        const int fd = open(path, O_RDONLY | O_NONBLOCK);
        if (fd < 0) {
            std::printf("open: %s\n", std::strerror(errno));
            return 1;
        }
        const std::string number = std::to_string(fd);
        execl(argv[0], argv[0], "inherited", number.c_str(), static_cast<char*>(nullptr));
        return 1;
    }
    if (what == "inherited") {
        const int fd = std::atoi(path);
        std::printf("inherited vendor: %s\n", Vendor(fd).c_str());
        const std::string again = "/dev/fd/" + std::to_string(fd);
        const int reopened = open(again.c_str(), O_RDONLY | O_NONBLOCK);
        std::printf("reopened vendor: %s\n",
                    reopened < 0 ? std::strerror(errno) : Vendor(reopened).c_str());
        return 0;
    }
    return 2;
}
