#include "disclib/discovery.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "disclib/library_state.h"
#include "disclib/virtual/store.h"
#include "disclib/virtual/virtual_transport.h"

namespace disclib {

namespace {

// An exclusive open claims the drive as O_EXCL claims a drive's node: a second exclusive open,
// in this process or any other (a program under `vdrive exec` included), finds it busy.
OpenResult OpenVirtual(const vdrive::StoredDrive& stored, bool exclusive) {
    OpenResult r;
    if (stored.drive.faults.openFails) {
        r.status = kDiscErrAccessDenied;
        r.message = "vdrive:" + stored.drive.name + ": the drive refuses to be opened";
        r.systemError = EBUSY;
        return r;
    }
    int claim = -1;
    if (exclusive && (claim = vdrive::ClaimDrive(stored.dir)) < 0) {
        const int error = errno;
        r.status = kDiscErrAccessDenied;
        r.systemError = static_cast<uint32_t>(error);
        r.message = "vdrive:" + stored.drive.name + ": " + std::strerror(error);
        return r;
    }
    std::string error;
    auto recorder = vdrive::VirtualRecorder::Open(stored.dir, error);
    if (recorder == nullptr) {
        if (claim >= 0) {
            ::close(claim);
        }
        r.status = kDiscErrNoSuchDevice;
        r.message = error;
        return r;
    }
    r.transport = std::make_unique<vdrive::VirtualTransport>(std::move(recorder),
                                                             stored.drive.name, claim);
    return r;
}

OpenResult OpenReal(const std::string& path, bool exclusive) {
    OpenResult r;
    int error = 0;
    r.transport = SgTransport::Open(path, exclusive, error);
    if (r.transport == nullptr) {
        r.systemError = static_cast<uint32_t>(error);
        r.status = (error == EACCES || error == EPERM) ? kDiscErrAccessDenied
                   : error == EBUSY                    ? kDiscErrAccessDenied
                                                       : kDiscErrNoSuchDevice;
        r.message = path + ": " + std::strerror(error);
        if (LibraryState::Get().debug && (error == EACCES || error == EPERM)) {
            std::fprintf(stderr, "disclib: %s may not be opened: %s\n", path.c_str(),
                         std::strerror(error));
        }
    }
    return r;
}

}  // namespace

std::optional<int> ParseDeviceName(const std::string& name) {
    constexpr const char* kPrefix = "cdrom";
    if (name.size() < 6 || name.size() > 8 || strncasecmp(name.c_str(), kPrefix, 5) != 0) {
        return std::nullopt;
    }
    int n = 0;
    for (size_t i = 5; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') {
            return std::nullopt;
        }
        n = n * 10 + (name[i] - '0');
    }
    if (n > 255 || (name.size() > 6 && name[5] == '0')) {
        return std::nullopt;
    }
    return n;
}

OpenResult OpenByName(const std::string& name, bool exclusive) {
    const std::optional<int> n = ParseDeviceName(name);
    if (!n) {
        OpenResult r;
        r.status = kDiscErrInvalidArgument;
        r.message = "\"" + name + "\" is not a device name of the form CdRomN";
        return r;
    }
    for (const vdrive::StoredDrive& d : vdrive::ListDrives(vdrive::DrivesRoot(), true)) {
        if (!d.copied && ParseDeviceName(d.drive.deviceName) == n) {
            return OpenVirtual(d, exclusive);
        }
    }
    return OpenReal("/dev/sr" + std::to_string(*n), exclusive);
}

OpenResult OpenByAddress(const ScsiAddress& a, bool exclusive) {
    for (const vdrive::StoredDrive& d : vdrive::ListDrives(vdrive::DrivesRoot(), true)) {
        if (!d.copied &&
            ScsiAddress{d.drive.port, d.drive.bus, d.drive.target, d.drive.lun} == a) {
            return OpenVirtual(d, exclusive);
        }
    }
    for (const SgDevice& d : EnumerateScsiGeneric(kScsiTypeCdDvd, LibraryState::Get().debug)) {
        if (d.address == a) {
            return OpenReal(PreferredPath(d), exclusive);
        }
    }
    OpenResult r;
    r.status = kDiscErrNoSuchDevice;
    char text[64];
    std::snprintf(text, sizeof text, "no drive at %u:%u:%u:%u", a.port, a.bus, a.target, a.lun);
    r.message = text;
    return r;
}

OpenResult OpenByPath(const std::string& path, bool exclusive) {
    return OpenReal(path, exclusive);
}

std::vector<FoundDevice> EnumerateDevices(int type) {
    std::vector<FoundDevice> out;
    for (const SgDevice& d : EnumerateScsiGeneric(type, LibraryState::Get().debug)) {
        out.push_back({d.address, PreferredPath(d), false});
    }
    if (type == static_cast<int>(kScsiTypeCdDvd)) {
        for (const vdrive::StoredDrive& d : vdrive::ListDrives(vdrive::DrivesRoot())) {
            if (d.copied) {
                continue;  // it claims the name and address of the drive it was copied from
            }
            out.push_back({{d.drive.port, d.drive.bus, d.drive.target, d.drive.lun},
                           "vdrive:" + d.drive.name,
                           true});
        }
    }
    return out;
}

}  // namespace disclib
