// SCSI command plumbing shared by every transport: command blocks, sense data, the result of
// one command, and the transport interface.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace disclib {

enum class DataDirection { None, In, Out };

struct Cdb {
    std::array<uint8_t, 16> bytes{};
    uint8_t length = 0;

    uint8_t Opcode() const { return bytes[0]; }
    std::span<const uint8_t> View() const { return {bytes.data(), length}; }
};

// CDB length that the opcode's group implies; 0 for the vendor-specific groups.
uint8_t CdbLengthForOpcode(uint8_t opcode);

namespace sense {
constexpr uint8_t kNoSense = 0x0;
constexpr uint8_t kRecoveredError = 0x1;
constexpr uint8_t kNotReady = 0x2;
constexpr uint8_t kMediumError = 0x3;
constexpr uint8_t kHardwareError = 0x4;
constexpr uint8_t kIllegalRequest = 0x5;
constexpr uint8_t kUnitAttention = 0x6;
constexpr uint8_t kDataProtect = 0x7;
constexpr uint8_t kBlankCheck = 0x8;
constexpr uint8_t kAbortedCommand = 0xB;
}  // namespace sense

// Sense data, kept in fixed format whatever format the device used.
struct Sense {
    uint8_t key = 0;
    uint8_t asc = 0;
    uint8_t ascq = 0;
    std::array<uint8_t, 18> raw{};
    uint8_t length = 0;

    // Decodes fixed (70h/71h) or descriptor (72h/73h) format sense; an unknown format keeps
    // the raw bytes with key, ASC and ASCQ zero.
    static Sense Decode(std::span<const uint8_t> data);
    // Builds fixed-format sense as a device reports it.
    static Sense Make(uint8_t key, uint8_t asc, uint8_t ascq);
    uint32_t Packed() const { return (uint32_t{key} << 16) | (uint32_t{asc} << 8) | ascq; }
};

// Well-known conditions, as key/ASC/ASCQ.
struct SenseCode {
    uint8_t key, asc, ascq;
};
namespace senses {
constexpr SenseCode kInvalidOpcode{sense::kIllegalRequest, 0x20, 0x00};
constexpr SenseCode kLbaOutOfRange{sense::kIllegalRequest, 0x21, 0x00};
constexpr SenseCode kInvalidFieldInCdb{sense::kIllegalRequest, 0x24, 0x00};
constexpr SenseCode kInvalidFieldInParameters{sense::kIllegalRequest, 0x26, 0x00};
constexpr SenseCode kSavingNotSupported{sense::kIllegalRequest, 0x39, 0x00};
constexpr SenseCode kIllegalModeForTrack{sense::kIllegalRequest, 0x64, 0x00};
constexpr SenseCode kIncompatibleMedium{sense::kIllegalRequest, 0x30, 0x00};
constexpr SenseCode kParameterListLength{sense::kIllegalRequest, 0x1A, 0x00};
constexpr SenseCode kMediumNotPresent{sense::kNotReady, 0x3A, 0x00};
constexpr SenseCode kNotReadyCauseUnknown{sense::kNotReady, 0x04, 0x00};
constexpr SenseCode kBecomingReady{sense::kNotReady, 0x04, 0x01};
constexpr SenseCode kUnrecoveredReadError{sense::kMediumError, 0x11, 0x00};
constexpr SenseCode kMediumMayHaveChanged{sense::kUnitAttention, 0x28, 0x00};
}  // namespace senses

// One line naming a sense condition, e.g. "ILLEGAL REQUEST, INVALID FIELD IN CDB (5/24/00)".
std::string DescribeSense(uint8_t key, uint8_t asc, uint8_t ascq);

enum class TransportStatus {
    Ok,       // the command reached the device; see scsiStatus
    Gone,     // the device is no longer there
    Timeout,  // no completion within the time allowed
    Error,    // the host or driver failed the command
};

constexpr uint8_t kScsiGood = 0x00;
constexpr uint8_t kScsiCheckCondition = 0x02;
constexpr uint8_t kScsiBusy = 0x08;

struct CommandResult {
    TransportStatus transport = TransportStatus::Ok;
    uint8_t scsiStatus = kScsiGood;
    Sense sense;
    size_t transferred = 0;  // bytes actually moved
    int sysErrno = 0;
    uint16_t hostStatus = 0;
    uint16_t driverStatus = 0;
    uint32_t durationMs = 0;
    std::string transportMessage;  // why the transport failed, when it did

    bool Good() const { return transport == TransportStatus::Ok && scsiStatus == kScsiGood; }
    bool CheckCondition() const {
        return transport == TransportStatus::Ok && scsiStatus == kScsiCheckCondition;
    }
};

// Data-out that lies in a file: `bytes` bytes from `offset` of the open file `fd`.
struct FileRegion {
    int fd = -1;
    uint64_t offset = 0;
    size_t bytes = 0;
};

// One way of reaching a device. Everything above it is the same code for every transport.
class Transport {
public:
    virtual ~Transport() = default;
    // Runs one command. For DataDirection::In the buffer receives at most buffer.size() bytes;
    // for Out it is sent whole.
    virtual CommandResult Execute(const Cdb& cdb, DataDirection direction,
                                  std::span<uint8_t> buffer, uint32_t timeoutMs) = 0;
    // The path users know the device by: /dev/sr0, /dev/sg3, vdrive:NAME.
    virtual std::string DevicePath() const = 0;
    // Pause before retrying a drive that is becoming ready.
    virtual uint32_t BecomingReadyDelayMs() const { return 500; }
    // Pause between the TEST UNIT READYs that wait out a long operation (a close, a format).
    virtual uint32_t PollDelayMs() const { return 1000; }
    // The most data one command may carry; nothing larger may be sent. 64 KiB is within every
    // Linux host's limit, for transports that cannot ask.
    virtual size_t MaxTransferBytes() const { return size_t{64} << 10; }
    // Whether ExecuteFromFile takes a command's data-out straight from a file, so that the
    // caller need not read it into memory first.
    virtual bool TakesFileData() const { return false; }
    // Runs a data-out command whose data is `data`; only where TakesFileData() says so (else a
    // transport error). The device may read a WRITE's region after the command has ended (as
    // a drive writes its buffer out later): the file's bytes must stay as they are until the
    // track is closed.
    virtual CommandResult ExecuteFromFile(const Cdb& cdb, const FileRegion& data,
                                          uint32_t timeoutMs);
    // Says that the data-out command `cdb` will be sent with `data`, the same buffer with the
    // same bytes, before another command of the kind. A device that can look at data ahead
    // (a virtual drive checking raw sectors) may do so here, on the calling thread, which may
    // differ from the thread running another command at the time. Devices that cannot, ignore
    // it; the command is checked in full whatever was staged.
    virtual void StageDataOut(const Cdb& cdb, std::span<const uint8_t> data) {
        (void)cdb;
        (void)data;
    }
};

}  // namespace disclib
