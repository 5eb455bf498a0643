// Real drives through the Linux SCSI generic layer (ioctl SG_IO), on /dev/srN or /dev/sgN.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "disclib/scsi.h"

namespace disclib {

struct ScsiAddress {
    uint8_t port = 0, bus = 0, target = 0, lun = 0;
    bool operator==(const ScsiAddress&) const = default;
};

class SgTransport final : public Transport {
public:
    // Opens a device node for SG_IO. `exclusive` keeps other openers out (O_EXCL). On failure
    // returns null with errno in `error`.
    static std::unique_ptr<SgTransport> Open(const std::string& path, bool exclusive, int& error);
    ~SgTransport() override;
    SgTransport(const SgTransport&) = delete;
    SgTransport& operator=(const SgTransport&) = delete;

    CommandResult Execute(const Cdb& cdb, DataDirection direction, std::span<uint8_t> buffer,
                          uint32_t timeoutMs) override;
    std::string DevicePath() const override { return path_; }
    // What the host adapter behind the node takes in one command, asked when it was opened, and
    // at most 256 KiB.
    size_t MaxTransferBytes() const override { return maxTransfer_; }

private:
    SgTransport(int fd, std::string path, size_t maxTransfer)
        : fd_(fd), path_(std::move(path)), maxTransfer_(maxTransfer) {}
    int fd_;
    std::string path_;
    size_t maxTransfer_;
};

// The most one command may carry through the open node `fd`: a block node's queue limit
// (BLKSECTGET in 512-byte sectors, else sysfs max_sectors_kb); an sg node's limit in bytes
// (BLKSECTGET), else its reserved buffer. `fallback` when the node tells nothing.
size_t AskMaxTransferBytes(int fd, size_t fallback);

struct SgDevice {
    ScsiAddress address;
    std::string genericPath;  // /dev/sgN
    std::string blockPath;    // /dev/srM when the device has a block node, else empty
    int type = 0;             // SCSI peripheral device type
};

// Every SCSI generic device of that peripheral type, in address order. Nodes that cannot be
// opened are left out; with `explain` the reason goes to stderr.
std::vector<SgDevice> EnumerateScsiGeneric(int type, bool explain);

// The node that users know a device by: its block node when it has one.
inline std::string PreferredPath(const SgDevice& d) {
    return d.blockPath.empty() ? d.genericPath : d.blockPath;
}

}  // namespace disclib
