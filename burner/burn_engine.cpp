#include "burner/burn_engine.h"

#include <cstring>

#include "burner/korvane_resources.h"
#include "burner/mode_page.h"
#include "platform/messages.h"
#include "wizard/operation_log.h"
#include "wizard/progress.h"

using namespace platform;

namespace korvane {

BurnJob gBurnJob;
QString logText;
int32_t burnPercent = 0;
CriticalSection percentLock;

namespace {

// The error outputs every library call is given; their contents are never shown.
struct ErrorOutputs {
    char text[kDiscErrorTextSize] = {};
    uint32_t system = 0;
    DiscFailureInfo failure{};
    void Clear() { *this = ErrorOutputs{}; }
};

// The texts of the disc's CD-Text item.
constexpr const char* kCdTextTitle = "DiscLibImageCD";
constexpr const char* kCdTextPerformer = "CD-Text";

// A report: the line goes into logText, then the page handles it while the engine waits. A page
// that is gone answers 0; every handler of the page answers 1.
bool Report(const BurnJob& job, int id, int kind) {
    logText = KorvaneProgram().Text(id);
    return SendMessage(job.pageWindow, WM_BURN_LOG, static_cast<WPARAM>(kind), 0) != 0;
}

// An error line ends the run; the page releases the drive when it handles the line. A page that
// is gone cannot, so the engine does.
uint32_t Fail(BurnJob& job, int id) {
    if (!Report(job, id, LogError)) {
        ReleaseBurner(job);
    }
    return 0;
}

// The page went away while the engine prepared: nobody else will release the drive.
uint32_t Abandon(BurnJob& job) {
    ReleaseBurner(job);
    return 0;
}

DiscStatus Open(BurnJob& job, ErrorOutputs& e) {
    DiscHandle burner = nullptr;
    const DiscStatus opened =
        job.device.accessMode == static_cast<int32_t>(AccessMode::ByAddress)
            ? DiscLib_CdvdBurnerGrabber_Create(
                  &burner, e.text, sizeof e.text, &e.system, &e.failure, BurnProgressCallback,
                  nullptr, job.device.address.port, job.device.address.bus,
                  job.device.address.target, job.device.address.lun, 0)
            : DiscLib_CdvdBurnerGrabber_CreateEx(&burner, e.text, sizeof e.text, &e.system,
                                                  &e.failure, BurnProgressCallback, nullptr,
                                                  job.device.deviceName, 0);
    // The drive object becomes the page's to cancel through. A wizard closed while the drive
    // was opening has cancelled already: that cancel stops the object's first command.
    std::lock_guard lock(job.burnerLock);
    job.burner = burner;
    if (burner != nullptr && job.cancelled != 0) {
        DiscLib_CdvdBurnerGrabber_Cancel(burner);
    }
    return opened;
}

// The one-track records of the cue-sheet writes name the image file.
template <class List>
std::unique_ptr<List> OneTrack(const char (&path)[260]) {
    auto list = std::make_unique<List>();
    std::memset(list.get(), 0, sizeof(List));
    list->trackCount = 1;
    std::memcpy(list->fileName, path, sizeof list->fileName);
    list->fileName[sizeof list->fileName - 1] = '\0';
    return list;
}

DiscStatus Write(BurnJob& job, ErrorOutputs& e, const DiscTrackList* disc,
                 const SessionTrackList* session) {
    const uint32_t test = job.testMode ? 1 : 0;
    switch (job.burnMode) {
        case DiscAtOnceRawPw:
            return DiscLib_CdvdBurnerGrabber_DiscAtOnceRawPWFromFile(
                job.burner, e.text, sizeof e.text, &e.system, &e.failure, disc, 0, test, 0, 0, 1,
                5);
        case DiscAtOncePq:
            return DiscLib_CdvdBurnerGrabber_DiscAtOncePQFromFile(
                job.burner, e.text, sizeof e.text, &e.system, &e.failure, disc, 0, test, 0, 0, 1,
                5);
        case SessionAtOnce:
            return DiscLib_CdvdBurnerGrabber_SessionAtOnce(job.burner, e.text, sizeof e.text,
                                                            &e.system, &e.failure, session, 0,
                                                            test, 0, 1, 5);
        case TrackAtOnce:
            return DiscLib_CdvdBurnerGrabber_TrackAtOnceFromFile(
                job.burner, e.text, sizeof e.text, &e.system, &e.failure, job.imagePath, 0, test,
                0, 1, 5);
        default:
            return kDiscErrInvalidArgument;
    }
}

}  // namespace

void ReleaseBurner(BurnJob& job) {
    std::lock_guard lock(job.burnerLock);
    if (job.burner != nullptr) {
        DiscLib_Destroy(&job.burner);
        job.burner = nullptr;
    }
}

void BurnProgressCallback(int32_t code, void*, void* p1, void* p2) {
    int32_t percent = 0;
    // Without a total the percentage stays as it is.
    if (code == kDiscEventWriteProgress && ProgressPercent(p1, p2, percent)) {
        std::lock_guard lock(percentLock);
        burnPercent = percent;
    }
}

uint32_t BurnWorker(BurnJob* jobPointer) {
    BurnJob& job = *jobPointer;
    if (!Report(job, kLogStarted, LogTimed)) {
        return 0;
    }
    ErrorOutputs e;
    if (Open(job, e) != kDiscOk) {
        job.burner = nullptr;
        return Fail(job, kLogCannotCreate);
    }
    if (!Report(job, kLogGettingBup, LogTimed)) {
        return Abandon(job);
    }
    bool bupSupported = false;
    bool bupEnabled = false;
    if (DiscLib_CdvdBurnerGrabber_GetBUP(job.burner, e.text, sizeof e.text, &e.system,
                                          &e.failure, &bupSupported, &bupEnabled) != kDiscOk) {
        return Fail(job, kLogGetBupFailed);
    }
    if (!Report(job, kLogBupGot, LogTimed) || !Report(job, kLogEnablingBup, LogTimed)) {
        return Abandon(job);
    }
    const bool bupOn = DiscLib_CdvdBurnerGrabber_SetBUP(job.burner, e.text, sizeof e.text,
                                                         &e.system, &e.failure, 1) == kDiscOk;
    if (!Report(job, bupOn ? kLogBupEnabled : kLogEnableBupFailed, LogTimed) ||
        !Report(job, kLogSettingSpeeds, LogTimed)) {
        return Abandon(job);
    }
    if (DiscLib_CdvdBurnerGrabber_SetSpeeds(job.burner, e.text, sizeof e.text, &e.system,
                                             &e.failure, kDiscSpeedMaximum,
                                             static_cast<uint32_t>(job.speed)) != kDiscOk) {
        return Fail(job, kLogSpeedsError);
    }
    uint32_t readCurrent = 0, readMaximum = 0, writeCurrent = 0, writeMaximum = 0;
    if (DiscLib_CdvdBurnerGrabber_GetSpeeds(job.burner, e.text, sizeof e.text, &e.system,
                                             &e.failure, &readCurrent, &readMaximum,
                                             &writeCurrent, &writeMaximum) != kDiscOk) {
        return Fail(job, kLogSpeedsError);
    }
    if (!Report(job, kLogSpeedSet, LogTimed)) {
        return Abandon(job);
    }
    if (job.sendOpc) {
        if (!Report(job, kLogSendingOpc, LogTimed)) {
            return Abandon(job);
        }
        if (DiscLib_CdvdBurnerGrabber_SendOPC(job.burner, e.text, sizeof e.text, &e.system,
                                               &e.failure) != kDiscOk &&
            !Report(job, kLogOpcFailed, LogTimed)) {
            return Abandon(job);
        }
    } else if (!Report(job, kLogWriting, LogTimed)) {
        return Abandon(job);
    }
    std::unique_ptr<DiscTrackList> discTracks;
    std::unique_ptr<SessionTrackList> sessionTracks;
    if (job.burnMode == SessionAtOnce) {
        sessionTracks = OneTrack<SessionTrackList>(job.imagePath);
    } else if (job.burnMode == DiscAtOncePq || job.burnMode == DiscAtOnceRawPw) {
        discTracks = OneTrack<DiscTrackList>(job.imagePath);
    }
    // A refused item ends the run like the other errors: the page releases the drive on the
    // error line, so the engine must not go on to write with it.
    if (DiscLib_CdvdBurnerGrabber_SetCDTextItem(job.burner, 0, kCdTextTitle, kCdTextPerformer,
                                                 e.text, sizeof e.text, &e.system) != kDiscOk) {
        return Fail(job, kLogCdTextError);
    }
    e.Clear();
    // The page signals the event while it handles this; a page that is gone never will, so the
    // run ends instead of waiting for ever.
    if (SendMessage(job.pageWindow, WM_BURN_STARTING, 0, 0) == 0) {
        return Abandon(job);
    }
    job.startEvent->Wait();
    if (Write(job, e, discTracks.get(), sessionTracks.get()) != kDiscOk) {
        return Fail(job, kLogBurningError);
    }
    if (job.burnMode == TrackAtOnce) {
        if (!job.testMode) {
            // A cancel confirmed as the write ended came too late for the write call to honour:
            // the session is left open rather than closed against the user's word. (The other
            // modes are done once their write is: nothing is left to cancel.)
            if (job.cancelled != 0) {
                return Fail(job, kLogBurningError);
            }
            Report(job, kLogClosingSession, LogTimed);
            if (DiscLib_CdvdBurnerGrabber_CloseSession(job.burner, e.text, sizeof e.text,
                                                        &e.system, &e.failure) != kDiscOk) {
                return Fail(job, kLogCloseFailed);
            }
        }
        Report(job, kLogSessionClosed, LogTimed);
    }
    Report(job, kLogCompleted, LogTimed);
    Report(job, kLogEject, LogTimed);
    DiscLib_CdvdBurnerGrabber_Eject(job.burner, e.text, sizeof e.text, &e.system, &e.failure);
    ReleaseBurner(job);
    DiscLib_DownShut();
    SendNotifyMessage(job.pageWindow, WM_BURN_SUCCEEDED, 0, 0);
    return 1;
}

}  // namespace korvane
