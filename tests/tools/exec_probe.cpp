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
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: exec_probe exclusive|ioctl|inherit|inherited PATH|FD\n"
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
        std::printf("vendor: %s\n", Vendor(fd).c_str());
        std::printf("scattered vendor: %s\n", VendorScattered(fd).c_str());
        // Opened for data without O_NONBLOCK: a write open is refused as the CD-ROM driver does.
        std::printf("blocking write open: %s\n", ErrnoName(OpenErrno(path, O_RDWR)));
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
