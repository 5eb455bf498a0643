#include "grabber/grab_engine.h"

#include <cstring>

#include "grabber/vantrel_resources.h"
#include "platform/messages.h"
#include "wizard/operation_log.h"
#include "wizard/progress.h"

using namespace platform;

GrabJob gGrabJob;
QString logText;
int32_t trackPercent = 0;
CriticalSection percentLock;

namespace {

QString Text(int id) {
    return VantrelProgram().Text(id);
}

// A report: the line goes into logText, then the page handles it while the engine waits. A page
// that is gone answers 0; every handler of the page answers 1.
bool Report(const GrabJob& job, const QString& text, int kind) {
    logText = text;
    return SendMessage(job.pageWindow, WM_GRAB_LOG, static_cast<WPARAM>(kind), 0) != 0;
}

// The drive object becomes the page's to cancel through. A wizard closed while the drive was
// opening has cancelled already: that cancel stops the object's first command.
void PublishHandle(GrabJob& job, DiscHandle grabber) {
    std::lock_guard lock(job.grabberLock);
    job.grabber = grabber;
    if (grabber != nullptr && job.cancelled != 0) {
        DiscLib_CdvdBurnerGrabber_Cancel(grabber);
    }
}

// An error line ends the run; the page releases the drive when it handles the line. A page that
// is gone cannot, so the engine does.
uint32_t Fail(GrabJob& job, int id) {
    if (!Report(job, Text(id), LogError)) {
        ReleaseGrabber(job);
    }
    return 0;
}

}  // namespace

void ReleaseGrabber(GrabJob& job) {
    std::lock_guard lock(job.grabberLock);
    if (job.grabber != nullptr) {
        DiscLib_Destroy(&job.grabber);
        job.grabber = nullptr;
    }
}

void GrabProgressCallback(int32_t code, void*, void* p1, void* p2) {
    int32_t percent = 0;
    // Without a total the percentage stays as it is.
    if (code == kDiscEventReadProgress && ProgressPercent(p1, p2, percent)) {
        std::lock_guard lock(percentLock);
        trackPercent = percent;
    }
}

uint32_t GrabWorker(GrabJob* job) {
    Report(*job, Text(vantrel::kLogStarted), LogTimed);
    char errorText[kDiscErrorTextSize] = {};
    uint32_t systemError = 0;
    DiscFailureInfo failureInfo{};
    DiscHandle grabber = nullptr;
    const DiscStatus opened =
        job->accessMode != 0
            ? DiscLib_CdvdBurnerGrabber_CreateEx(&grabber, errorText, sizeof errorText,
                                                  &systemError, &failureInfo, GrabProgressCallback,
                                                  nullptr, job->deviceName, 1)
            : DiscLib_CdvdBurnerGrabber_Create(&grabber, errorText, sizeof errorText, &systemError,
                                                &failureInfo, GrabProgressCallback, nullptr,
                                                job->address.port, job->address.bus,
                                                job->address.target, job->address.lun, 1);
    PublishHandle(*job, grabber);
    if (opened != kDiscOk) {
        return Fail(*job, vantrel::kLogCannotCreate);
    }
    Report(*job, Text(vantrel::kLogSettingSpeeds), LogTimed);
    if (DiscLib_CdvdBurnerGrabber_SetSpeeds(job->grabber, errorText, sizeof errorText,
                                             &systemError, &failureInfo, kDiscSpeedMaximum,
                                             kDiscSpeedMaximum) != kDiscOk) {
        return Fail(*job, vantrel::kLogSpeedsError);
    }
    Report(*job, Text(vantrel::kLogSpeedSet), LogTimed);
    Report(*job, Text(vantrel::kLogFastToc), LogTimed);
    DiscLib_SetFastReadTOC(true);
    const bool fast = DiscLib_GetFastReadTOC();
    Report(*job,
           Fill(Text(vantrel::kLogFastTocIs),
                {fast ? QStringLiteral("enable") : QStringLiteral("disable")}),
           LogTimed);
    // The page signals the event while it handles this; a page that is gone never will, so the
    // run ends instead of waiting for ever, and nobody else will release the drive.
    if (SendMessage(job->pageWindow, WM_GRAB_STARTING, 0, 0) == 0) {
        ReleaseGrabber(*job);
        return 0;
    }
    job->startEvent->Wait();
    for (int32_t i = 0; i < job->trackCount; ++i) {
        // A cancel confirmed as the previous track finished may have come too late for that
        // grab call to honour; it still ends the run before the next track.
        if (job->cancelled != 0) {
            return Fail(*job, vantrel::kLogTrackError);
        }
        const int32_t track = job->trackNumbers[static_cast<size_t>(i)];
        Report(*job, Fill(Text(vantrel::kLogGrabbingTrack), {QString::number(track)}), LogTimed);
        const DiscStatus grabbed = DiscLib_CdvdBurnerGrabber_GrabTrack(
            job->grabber, errorText, sizeof errorText, &systemError, &failureInfo,
            static_cast<uint8_t>(track), job->trackFiles[static_cast<size_t>(i)].c_str(), 1, 1, 0,
            1);
        SendMessage(job->pageWindow, WM_GRAB_TRACK_DONE, 1, 0);
        if (grabbed != kDiscOk) {
            return Fail(*job, vantrel::kLogTrackError);
        }
    }
    ReleaseGrabber(*job);
    DiscLib_DownShut();
    Report(*job, Text(vantrel::kLogCompleted), LogTimed);
    SendNotifyMessage(job->pageWindow, WM_GRAB_SUCCEEDED, 0, 0);
    return 1;
}
