// What `vdrive exec` and the adapter it preloads into the program say to each other: the
// environment that describes the drives, and the messages of one command over the drive
// server's socket. Plain structs only: the adapter lives in foreign programs.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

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
