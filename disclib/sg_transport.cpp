/*
 * Reaches a device through the Linux SG_IO ioctl. Open opens a node and accepts it only if it
 * answers as an sg node or is a block device. It then caps the transfer size at what
 * AskMaxTransferBytes learns, never above 256 KiB. Execute maps one Cdb into an sg_io_hdr and
 * sorts the outcome into gone, timeout, host error, or a SCSI status with decoded sense.
 * EnumerateScsiGeneric scans /dev for sg nodes of one SCSI type and orders them by address.
 */
#include "disclib/sg_transport.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <tuple>

namespace disclib {

namespace {

// These are host and driver status values from the kernel's SCSI layer. Only the low four bits of
// driver_status are compared against the driver values.
constexpr uint16_t kDidNoConnect = 0x01;
constexpr uint16_t kDidTimeOut = 0x03;
constexpr uint16_t kDriverTimeout = 0x06;
constexpr uint16_t kDriverSense = 0x08;

// What a node that tells nothing is trusted with: within every Linux host's limit.
constexpr size_t kUnknownLimit = size_t{64} << 10;
// The most any command carries, whatever the host takes: larger ones save nothing, and a WRITE
// must still end within its timeout at a CD's lowest speed.
constexpr size_t kMostPerCommand = size_t{256} << 10;

}  // namespace

size_t AskMaxTransferBytes(int fd, size_t fallback) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return fallback;
    }
    // On a block node BLKSECTGET counts 512-byte sectors, so 256 sectors give 128 KiB.
    if (S_ISBLK(st.st_mode)) {
        // SG_IO on a block node refuses (EIO) a transfer beyond the queue's sectors.
        unsigned short sectors = 0;
        if (::ioctl(fd, BLKSECTGET, &sectors) == 0 && sectors > 0) {
            return size_t{sectors} * 512;
        }
        // If the ioctl gives nothing, the fallback reads the queue limit from sysfs by the node's
        // major:minor; for example, 120 KiB becomes 122880 bytes.
        char path[96];
        std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/queue/max_sectors_kb",
                      major(st.st_rdev), minor(st.st_rdev));
        unsigned long kib = 0;
        if (FILE* f = std::fopen(path, "re")) {
            const bool read = std::fscanf(f, "%lu", &kib) == 1;
            std::fclose(f);
            if (read && kib > 0) {
                return size_t{kib} << 10;
            }
        }
        return fallback;
    }
    // The sg driver answers BLKSECTGET in bytes (EINVAL beyond it); kernels that do not, have
    // their reserved buffer kept within the queue's limit.
    int bytes = 0;
    if (::ioctl(fd, BLKSECTGET, &bytes) == 0 && bytes > 0) {
        return static_cast<size_t>(bytes);
    }
    bytes = 0;
    // The reserved buffer size is already in bytes; it is the last answer tried before the
    // fallback.
    if (::ioctl(fd, SG_GET_RESERVED_SIZE, &bytes) == 0 && bytes > 0) {
        return static_cast<size_t>(bytes);
    }
    return fallback;
}

std::unique_ptr<SgTransport> SgTransport::Open(const std::string& path, bool exclusive,
                                               int& error) {
    // O_NONBLOCK: an empty tray must not keep the node from opening.
    const int flags = O_NONBLOCK | O_CLOEXEC | (exclusive ? O_EXCL : 0);
    // Read-only is tried only when read-write was refused for access or a read-only file system,
    // and only for non-exclusive opens.
    int fd = ::open(path.c_str(), O_RDWR | flags);
    if (fd < 0 && (errno == EACCES || errno == EROFS) && !exclusive) {
        fd = ::open(path.c_str(), O_RDONLY | flags);
    }
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    int version = 0;
    // A version below 30000 counts the same as a failed ioctl.
    if (::ioctl(fd, SG_GET_VERSION_NUM, &version) < 0 || version < 30000) {
        // Block devices of the sr driver answer SG_IO without SG_GET_VERSION_NUM on some
        // kernels; only a node that answers neither is refused.
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode)) {
            // ENOTTY reports a node that is neither an sg node nor a block device.
            error = ENOTTY;
            ::close(fd);
            return nullptr;
        }
    }
    error = 0;
    // A node that answers 1 MiB is held to 256 KiB; a node that answers nothing gets 64 KiB.
    return std::unique_ptr<SgTransport>(new SgTransport(
        fd, path, std::min(AskMaxTransferBytes(fd, kUnknownLimit), kMostPerCommand)));
}

SgTransport::~SgTransport() {
    ::close(fd_);
}

CommandResult SgTransport::Execute(const Cdb& cdb, DataDirection direction,
                                   std::span<uint8_t> buffer, uint32_t timeoutMs) {
    CommandResult r;
    uint8_t senseBuf[32] = {};
    uint8_t cdbBytes[16];
    // All 16 bytes are copied whatever the length, because cmd_len limits what the kernel reads.
    // The local array gives cmdp the non-const pointer it requires.
    std::memcpy(cdbBytes, cdb.bytes.data(), sizeof cdbBytes);
    sg_io_hdr_t io{};
    io.interface_id = 'S';
    switch (direction) {
        case DataDirection::None:
            io.dxfer_direction = SG_DXFER_NONE;
            break;
        case DataDirection::In:
            io.dxfer_direction = SG_DXFER_FROM_DEV;
            break;
        case DataDirection::Out:
            io.dxfer_direction = SG_DXFER_TO_DEV;
            break;
    }
    io.cmd_len = cdb.length;
    io.cmdp = cdbBytes;
    io.mx_sb_len = sizeof senseBuf;
    io.sbp = senseBuf;
    // With no data direction, no buffer is passed even when the span is not empty.
    io.dxfer_len = direction == DataDirection::None ? 0 : static_cast<unsigned>(buffer.size());
    io.dxferp = direction == DataDirection::None ? nullptr : buffer.data();
    io.timeout = timeoutMs;
    // When the ioctl fails, no SCSI outcome exists. ENODEV or ENXIO mean the device is gone; any
    // other errno is an error carrying strerror text.
    if (::ioctl(fd_, SG_IO, &io) < 0) {
        r.sysErrno = errno;
        r.transport =
            (errno == ENODEV || errno == ENXIO) ? TransportStatus::Gone : TransportStatus::Error;
        r.transportMessage = std::strerror(errno);
        return r;
    }
    r.hostStatus = io.host_status;
    r.driverStatus = io.driver_status;
    r.durationMs = io.duration;
    // resid counts the bytes not moved, and a negative resid counts as none: dxfer_len 2048 with
    // resid 48 gives 2000.
    r.transferred = io.dxfer_len - static_cast<unsigned>(std::max(io.resid, 0));
    // Disconnection is checked before timeout, and timeout before other host errors. Each of these
    // returns with scsiStatus left Good, so only the transport field marks the failure.
    if (io.host_status == kDidNoConnect) {
        r.transport = TransportStatus::Gone;
        return r;
    }
    if (io.host_status == kDidTimeOut || (io.driver_status & 0x0F) == kDriverTimeout) {
        r.transport = TransportStatus::Timeout;
        return r;
    }
    if (io.host_status != 0) {
        r.transport = TransportStatus::Error;
        char msg[48];
        std::snprintf(msg, sizeof msg, "host status %04Xh", io.host_status);
        r.transportMessage = msg;
        return r;
    }
    // The lowest bit is masked off so the status compares directly with kScsiGood,
    // kScsiCheckCondition and kScsiBusy.
    r.scsiStatus = static_cast<uint8_t>(io.status & 0xFE);
    // A driver-sense flag with sense bytes counts as a check condition even if the status byte
    // does not say so. Sense is decoded only when bytes were actually written.
    if (io.sb_len_wr > 0 &&
        (r.scsiStatus == kScsiCheckCondition || (io.driver_status & 0x0F) == kDriverSense)) {
        r.scsiStatus = kScsiCheckCondition;
        r.sense = Sense::Decode({senseBuf, io.sb_len_wr});
    }
    return r;
}

std::vector<SgDevice> EnumerateScsiGeneric(int type, bool explain) {
    namespace fs = std::filesystem;
    std::vector<SgDevice> found;
    std::error_code ec;
    // If /dev cannot be read, ec stops the loop and the list comes back empty.
    for (const fs::directory_entry& e : fs::directory_iterator("/dev", ec)) {
        const std::string name = e.path().filename().string();
        // Only "sg" followed by digits qualifies, such as sg0 or sg12; a bare "sg" or a name like
        // "sgx" is skipped.
        if (name.size() < 3 || name.compare(0, 2, "sg") != 0 ||
            !std::all_of(name.begin() + 2, name.end(),
                         [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        const std::string path = e.path().string();
        // O_NONBLOCK lets a node with an empty tray open; read-only is enough for SG_GET_SCSI_ID.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            if (explain) {
                std::fprintf(stderr, "disclib: skipping %s: %s\n", path.c_str(),
                             std::strerror(errno));
            }
            continue;
        }
        sg_scsi_id id{};
        const bool ok = ::ioctl(fd, SG_GET_SCSI_ID, &id) == 0;
        ::close(fd);
        if (!ok) {
            if (explain) {
                std::fprintf(stderr, "disclib: skipping %s: no SCSI id\n", path.c_str());
            }
            continue;
        }
        if (id.scsi_type != type) {
            continue;
        }
        SgDevice d;
        d.address = {static_cast<uint8_t>(id.host_no), static_cast<uint8_t>(id.channel),
                     static_cast<uint8_t>(id.scsi_id), static_cast<uint8_t>(id.lun)};
        d.genericPath = path;
        d.type = id.scsi_type;
        // The first entry of the sysfs block directory names the matching block node; with no
        // entry, blockPath stays empty.
        const fs::path blockDir = fs::path("/sys/class/scsi_generic") / name / "device" / "block";
        for (const fs::directory_entry& b : fs::directory_iterator(blockDir, ec)) {
            d.blockPath = "/dev/" + b.path().filename().string();
            break;
        }
        found.push_back(std::move(d));
    }
    // Sorting by port, bus, target and LUN makes the order independent of the order /dev lists its
    // entries.
    std::sort(found.begin(), found.end(), [](const SgDevice& a, const SgDevice& b) {
        return std::tie(a.address.port, a.address.bus, a.address.target, a.address.lun) <
               std::tie(b.address.port, b.address.bus, b.address.target, b.address.lun);
    });
    return found;
}

}  // namespace disclib
