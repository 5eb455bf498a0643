#include "disclib/device.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <cstring>
#include <thread>

#include "disclib/busy_poll.h"
#include "disclib/bytes.h"
#include "disclib/library_state.h"
#include "disclib/mmc.h"

namespace disclib {

DiscStatus StatusOf(const CommandResult& r) {
    switch (r.transport) {
        case TransportStatus::Ok:
            break;
        case TransportStatus::Gone:
            return kDiscErrDeviceGone;
        case TransportStatus::Timeout:
            return kDiscErrTimeout;
        case TransportStatus::Error:
            return kDiscErrTransport;
    }
    if (r.scsiStatus == kScsiGood) {
        return kDiscOk;
    }
    if (r.scsiStatus != kScsiCheckCondition) {
        return kDiscErrTransport;  // BUSY, RESERVATION CONFLICT and the like
    }
    switch (r.sense.key) {
        case sense::kNotReady:
            return kDiscErrNotReady;
        case sense::kMediumError:
        case sense::kHardwareError:
            return kDiscErrMedium;
        case sense::kIllegalRequest:
            return kDiscErrIllegalRequest;
        default:
            return kDiscErrCheckCondition;
    }
}

void FillErrorOutputs(const Failure& f, char* errorText, uint32_t errorTextSize,
                      uint32_t* systemError, DiscFailureInfo* info) {
    CopyText(errorText, errorTextSize, f.message);
    if (systemError != nullptr) {
        *systemError = f.systemError;
    }
    if (info == nullptr) {
        return;
    }
    std::memset(info, 0, sizeof *info);
    if (!f.hasCommand) {
        return;
    }
    std::memcpy(info->cdb, f.cdb.bytes.data(), sizeof info->cdb);
    info->cdbLength = f.cdb.length;
    info->scsiStatus = f.result.scsiStatus;
    info->senseKey = f.result.sense.key;
    info->asc = f.result.sense.asc;
    info->ascq = f.result.sense.ascq;
    info->senseLength = f.result.sense.length;
    std::memcpy(info->sense, f.result.sense.raw.data(), sizeof info->sense);
    info->hostStatus = f.result.hostStatus;
    info->driverStatus = f.result.driverStatus;
    info->durationMs = f.result.durationMs;
}

}  // namespace disclib

using namespace disclib;

DiscDevice::DiscDevice(std::unique_ptr<disclib::Transport> transport, DiscEventCallback callback,
                       void* context)
    : transport_(std::move(transport)), callback_(callback), context_(context) {}

namespace {

enum class Retry { No, Now, AfterDelay };

// The one table of conditions worth another try.
Retry RetryFor(const CommandResult& r) {
    if (!r.CheckCondition()) {
        return r.transport == TransportStatus::Ok && r.scsiStatus == kScsiBusy ? Retry::AfterDelay
                                                                               : Retry::No;
    }
    const Sense& s = r.sense;
    if (s.key == sense::kUnitAttention) {
        return Retry::Now;
    }
    if (s.key == sense::kNotReady && s.asc == 0x04 &&
        (s.ascq == 0x01 || s.ascq == 0x07 || s.ascq == 0x08)) {
        return Retry::AfterDelay;
    }
    return Retry::No;
}

// The block a refused WRITE names in its sense's information field, when it lies within the
// command's blocks: drives say there where the write failed.
std::string FailedWriteBlock(const Cdb& cdb, const CommandResult& r) {
    const auto& raw = r.sense.raw;
    const uint8_t code = raw[0] & 0x7F;
    const bool write10 = cdb.Opcode() == mmc::op::kWrite10;
    if ((!write10 && cdb.Opcode() != mmc::op::kWrite12) || (raw[0] & 0x80) == 0 ||
        (code != 0x70 && code != 0x71)) {
        return {};
    }
    const auto lba = static_cast<int32_t>(Be32(&cdb.bytes[2]));
    const uint32_t count = write10 ? Be16(&cdb.bytes[7]) : Be32(&cdb.bytes[6]);
    const auto block = static_cast<int32_t>(Be32(&raw[3]));
    if (int64_t{block} < lba || int64_t{block} >= int64_t{lba} + count) {
        return {};
    }
    return " at block " + std::to_string(block);
}

std::string Describe(const Cdb& cdb, const CommandResult& r) {
    char head[48];
    std::snprintf(head, sizeof head, "command %02Xh: ", cdb.Opcode());
    switch (r.transport) {
        case TransportStatus::Gone:
            return head + std::string("device gone");
        case TransportStatus::Timeout:
            return head + std::string("timed out");
        case TransportStatus::Error:
            return head + std::string("transport error") +
                   (r.transportMessage.empty() ? "" : ": " + r.transportMessage);
        case TransportStatus::Ok:
            break;
    }
    if (r.scsiStatus == kScsiCheckCondition) {
        return head + DescribeSense(r.sense.key, r.sense.asc, r.sense.ascq) +
               FailedWriteBlock(cdb, r);
    }
    char tail[32];
    std::snprintf(tail, sizeof tail, "SCSI status %02Xh", r.scsiStatus);
    return head + std::string(tail);
}

void Trace(const Cdb& cdb, const CommandResult& r, size_t transferred) {
    std::string bytes;
    char b[4];
    for (uint8_t v : cdb.View()) {
        std::snprintf(b, sizeof b, "%02X ", v);
        bytes += b;
    }
    std::fprintf(stderr, "disclib: %s-> %s, %zu bytes, %u ms\n", bytes.c_str(),
                 r.Good() ? "GOOD" : Describe(cdb, r).c_str(), transferred, r.durationMs);
}

}  // namespace

DiscStatus DiscDevice::Run(const Cdb& cdb, DataDirection direction, std::span<uint8_t> buffer,
                           size_t* transferred, uint32_t timeoutMs) {
    return RunWith(
        cdb, [&] { return transport_->Execute(cdb, direction, buffer, timeoutMs); }, transferred);
}

DiscStatus DiscDevice::RunFromFile(const Cdb& cdb, const FileRegion& data, uint32_t timeoutMs) {
    return RunWith(
        cdb, [&] { return transport_->ExecuteFromFile(cdb, data, timeoutMs); }, nullptr);
}

namespace {

// Commands after which the disc may not be what it was.
bool MayChangeMedium(uint8_t opcode) {
    namespace op = mmc::op;
    switch (opcode) {
        case op::kFormatUnit:
        case op::kStartStopUnit:
        case op::kWrite10:
        case op::kWrite12:
        case op::kSynchronizeCache:
        case op::kReserveTrack:
        case op::kCloseTrackSession:
        case op::kSendCueSheet:
        case op::kBlank:
        case 0xA6:  // LOAD/UNLOAD MEDIUM
            return true;
        default:
            return false;
    }
}

}  // namespace

template <typename Execute>
DiscStatus DiscDevice::RunWith(const Cdb& cdb, Execute execute, size_t* transferred) {
    constexpr int kAttentionRetries = 3;
    constexpr uint32_t kBecomingReadyBudgetMs = 20'000;
    int attentions = 0;
    uint32_t waitedMs = 0;
    // Freeing the tray is the one command a cancel lets through: however a run ends, the tray
    // must not stay locked.
    const bool freesTray =
        cdb.Opcode() == mmc::op::kPreventAllowRemoval && (cdb.bytes[4] & 0x03) == 0;
    for (;;) {
        if (CancelRequested() && !freesTray) {
            return Fail(kDiscErrCancelled, "cancelled");
        }
        CommandResult r = execute();
        LibraryState::Get().commands.fetch_add(1, std::memory_order_relaxed);
        if (LibraryState::Get().traceCommands) {
            Trace(cdb, r, r.transferred);
        }
        if (MayChangeMedium(cdb.Opcode()) ||
            (r.CheckCondition() && r.sense.key == sense::kUnitAttention)) {
            mediumEpoch_.fetch_add(1, std::memory_order_relaxed);
        }
        if (transferred != nullptr) {
            *transferred = r.transferred;
        }
        const Retry retry = RetryFor(r);
        if (retry == Retry::Now && ++attentions <= kAttentionRetries) {
            continue;
        }
        if (retry == Retry::AfterDelay && waitedMs < kBecomingReadyBudgetMs) {
            const uint32_t delay = transport_->BecomingReadyDelayMs();
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            waitedMs += delay == 0 ? kBecomingReadyBudgetMs / 20 : delay;
            continue;
        }
        return Record(cdb, std::move(r));
    }
}

DiscStatus DiscDevice::Record(const Cdb& cdb, CommandResult r) {
    const DiscStatus status = StatusOf(r);
    if (status == kDiscOk) {
        return kDiscOk;
    }
    failure_ = Failure{};
    failure_.status = status;
    failure_.message = Describe(cdb, r);
    failure_.systemError = r.transport == TransportStatus::Ok && r.CheckCondition()
                               ? r.sense.Packed()
                               : static_cast<uint32_t>(r.sysErrno);
    failure_.hasCommand = true;
    failure_.cdb = cdb;
    failure_.result = std::move(r);
    return status;
}

DiscStatus DiscDevice::RunLong(const Cdb& cdb, DataDirection direction, std::span<uint8_t> buffer,
                               const std::string& what) {
    const DiscStatus s = Run(cdb, direction, buffer, nullptr, kLongOperationMs);
    return s != kDiscOk ? s : WaitWhileBusy(what);
}

DiscStatus DiscDevice::WaitWhileBusy(const std::string& what) {
    const Cdb tur = mmc::TestUnitReady();
    const auto start = std::chrono::steady_clock::now();
    // The transport's poll delay is the shortest wait; where the drive tells its progress, the
    // waits grow with the time left, up to a second.
    const std::chrono::milliseconds shortest(transport_->PollDelayMs());
    BusyPoll poll(shortest, std::chrono::milliseconds(1000));
    bool cancelled = false;
    int attentions = 0;
    for (;;) {
        CommandResult r = transport_->Execute(tur, DataDirection::None, {}, kDefaultTimeoutMs);
        LibraryState::Get().commands.fetch_add(1, std::memory_order_relaxed);
        if (LibraryState::Get().traceCommands) {
            Trace(tur, r, 0);
        }
        if (r.Good()) {
            break;
        }
        // Only a cancel that meets the drive still busy is spent on this wait; one that comes
        // as the drive has finished stays for the next operation.
        cancelled = cancelled || CancelRequested();
        const Sense& sn = r.sense;
        if (r.CheckCondition() && sn.key == sense::kUnitAttention) {
            mediumEpoch_.fetch_add(1, std::memory_order_relaxed);
        }
        if (r.CheckCondition() && sn.key == sense::kUnitAttention && ++attentions <= 3) {
            continue;
        }
        // Becoming ready, format, operation or long write in progress.
        const bool busy =
            r.CheckCondition() && sn.key == sense::kNotReady && sn.asc == 0x04 &&
            (sn.ascq == 0x01 || sn.ascq == 0x04 || sn.ascq == 0x07 || sn.ascq == 0x08);
        if (!busy) {
            return Record(tur, std::move(r));
        }
        if (std::chrono::steady_clock::now() - start >
            std::chrono::milliseconds(kLongOperationMs)) {
            return Fail(kDiscErrTimeout, "the drive was still " + what + " after an hour");
        }
        // Fixed-format sense with the sense-key specific bytes valid: the progress indication.
        std::optional<uint16_t> progress;
        if ((sn.raw[0] & 0x7E) == 0x70 && sn.length >= 18 && (sn.raw[15] & 0x80) != 0) {
            progress = Be16(&sn.raw[16]);
        }
        std::this_thread::sleep_for(poll.Next(std::chrono::steady_clock::now(), progress));
    }
    if (cancelled) {
        return Fail(kDiscErrCancelled, "cancelled while the drive was " + what +
                                           "; it could not be stopped and was " +
                                           "waited for until it had finished");
    }
    return kDiscOk;
}

DiscStatus DiscDevice::Query(const Cdb& cdb, size_t allocation, std::vector<uint8_t>& response) {
    response.assign(allocation, 0);
    size_t got = 0;
    const DiscStatus status = Run(cdb, DataDirection::In, response, &got);
    response.resize(status == kDiscOk ? std::min(got, allocation) : 0);
    return status;
}

DiscStatus DiscDevice::Fail(DiscStatus status, std::string message, uint32_t systemError) {
    failure_ = Failure{};
    failure_.status = status;
    failure_.message = std::move(message);
    failure_.systemError = systemError;
    return status;
}

void DiscDevice::Report(int32_t code, void* p1, void* p2) const {
    if (callback_ != nullptr) {
        callback_(code, context_, p1, p2);
    }
}
