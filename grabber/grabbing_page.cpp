#include "grabber/grabbing_page.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <cstring>

#include "grabber/grab_engine.h"
#include "grabber/vantrel_resources.h"
#include "grabber/vantrel_sheet.h"
#include "platform/message_box.h"

using namespace platform;

namespace {
constexpr int IDC_PERCENT = 1006;
constexpr int IDC_PROGRESS = 1003;
constexpr int IDC_LOG = 1001;
constexpr int IDC_SAVE_LOG = 1004;
constexpr int kPercentTimer = 1;
QString Text(int id) {
    return VantrelProgram().Text(id);
}
}  // namespace

CWGrabbing::CWGrabbing() : CPropertyPage(GrabbingTemplate()) {
    SetHeader(Text(vantrel::kGrabbingTitle), Text(vantrel::kGrabbingSubtitle));
    Messages().On(WM_GRAB_STARTING, [this](WPARAM, LPARAM) { return OnStarting(); });
    Messages().On(WM_GRAB_TRACK_DONE, [this](WPARAM, LPARAM) { return OnTrackDone(); });
    Messages().On(WM_GRAB_LOG,
                  [this](WPARAM kind, LPARAM) { return OnLog(static_cast<int>(kind)); });
    Messages().On(WM_GRAB_SUCCEEDED, [this](WPARAM, LPARAM) { return OnSucceeded(); });
}

int CWGrabbing::Overall(int tracksDone, int trackCount, int percent) {
    if (trackCount <= 0) {
        return 0;
    }
    return tracksDone * 100 / trackCount + percent / trackCount;
}

bool CWGrabbing::OnInitDialog() {
    m_sheet = static_cast<CPSVantrel*>(GetSheet());
    m_log.Attach(Item<QTreeWidget>(IDC_LOG), Text(127), Text(128));
    m_progress = Item<QProgressBar>(IDC_PROGRESS);
    m_percent = Item<QLabel>(IDC_PERCENT);
    gGrabJob.startEvent = CreateNamedEvent("GrabberEvent");
    connect(Item<QPushButton>(IDC_SAVE_LOG), &QPushButton::clicked, this,
            [this] { m_log.SaveLog(this); });
    return true;
}

bool CWGrabbing::OnSetActive() {
    const CPSVantrel& s = *m_sheet;
    m_log.Clear();
    m_log.AddLine(Text(vantrel::kLogHeader), LogTimed);
    m_log.AddLine(Text(vantrel::kLogTracks), LogTimed);
    for (int32_t i = 0; i < s.m_trackCount; ++i) {
        m_log.AddLine(
            Fill(Text(vantrel::kLogTrackLine),
                 {QString::number(s.m_trackNumbers[static_cast<size_t>(i)]), s.m_trackFiles[i]}),
            LogPlain);
    }
    m_log.AddLine(
        Fill(Text(vantrel::kLogDestination), {QString::fromLocal8Bit(s.m_device.vendorId),
                                              QString::fromLocal8Bit(s.m_device.productId)}),
        LogTimed);
    {
        std::lock_guard lock(percentLock);
        trackPercent = 0;
    }
    m_tracksDone = 0;
    GrabJob& job = gGrabJob;
    job.address = s.m_device.address;
    job.accessMode = s.m_device.accessMode;
    std::memcpy(job.deviceName, s.m_device.deviceName, sizeof job.deviceName);
    job.trackFiles.clear();
    for (const QString& f : s.m_trackFiles) {
        job.trackFiles.push_back(f.toStdString());
    }
    job.trackCount = s.m_trackCount;
    job.trackNumbers = s.m_trackNumbers;
    job.pageWindow = GetSafeHwnd();
    job.cancelled = 0;
    job.grabber = nullptr;
    m_progress->setValue(0);
    SetWizardButtons(0);
    m_percent->setText(QStringLiteral("0%"));
    m_percent->show();
    SetTimer(kPercentTimer, 1000);
    m_underWay = true;
    BeginThread([] { return GrabWorker(&gGrabJob); });
    return true;
}

LRESULT CWGrabbing::OnWizardNext() {
    return m_underWay ? -1 : 0;
}

LRESULT CWGrabbing::OnWizardBack() {
    return m_underWay ? -1 : 0;
}

void CWGrabbing::OnTimer(int id) {
    if (id != kPercentTimer) {
        return;
    }
    int percent = 0;
    {
        std::lock_guard lock(percentLock);
        percent = trackPercent;
    }
    const int overall = Overall(m_tracksDone, m_sheet->m_trackCount, percent);
    m_progress->setValue(overall);
    m_percent->setText(QString::number(overall) + "%");
}

LRESULT CWGrabbing::OnStarting() {
    m_running = 1;
    gGrabJob.startEvent->Set();
    return 1;
}

LRESULT CWGrabbing::OnTrackDone() {
    ++m_tracksDone;
    std::lock_guard lock(percentLock);
    trackPercent = 0;
    return 1;
}

void CWGrabbing::EndOfRun() {
    m_running = 0;
    m_underWay = false;
    m_progress->setValue(100);
    SetWizardButtons(PSWIZB_NEXT);
    m_percent->hide();
    KillTimer(kPercentTimer);
}

void CWGrabbing::ReleaseGrabber() {
    ::ReleaseGrabber(gGrabJob);
}

LRESULT CWGrabbing::OnLog(int kind) {
    if (gGrabJob.cancelled != 0) {
        logText = Text(vantrel::kLogCanceled);
        m_log.AddLine(logText, LogTimed);
        EndOfRun();
        if (kind == LogError) {
            ReleaseGrabber();
        }
        m_sheet->m_finishText = Text(vantrel::kFinishCanceled);
        return 1;
    }
    m_log.AddLine(logText, kind);
    if (kind == LogError) {
        EndOfRun();
        ReleaseGrabber();
        m_sheet->m_finishText = Text(vantrel::kFinishError);
    }
    return 1;
}

LRESULT CWGrabbing::OnSucceeded() {
    EndOfRun();
    m_sheet->m_finishText = Text(vantrel::kFinishSuccess);
    return 1;
}

bool CWGrabbing::OnQueryCancel() {
    if (m_running == 0) {
        if (m_underWay) {
            // The wizard closes while the engine prepares: it must not keep the process busy
            // with a run nobody sees, so the library call it is in stops at its next command.
            std::lock_guard lock(gGrabJob.grabberLock);
            gGrabJob.cancelled = 1;
            if (gGrabJob.grabber != nullptr) {
                DiscLib_CdvdBurnerGrabber_Cancel(gGrabJob.grabber);
            }
        }
        return true;
    }
    if (MessageBox(this, Text(vantrel::kAskCancel), MB_YESNO) == IDYES) {
        std::lock_guard lock(gGrabJob.grabberLock);
        if (gGrabJob.grabber != nullptr) {
            m_log.AddLine(Text(vantrel::kLogCanceling), LogTimed);
            DiscLib_CdvdBurnerGrabber_Cancel(gGrabJob.grabber);
            gGrabJob.cancelled = 1;
        }
    }
    return false;
}
