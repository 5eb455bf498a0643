#include "burner/burning_page.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <cstring>

#include "burner/burn_engine.h"
#include "burner/korvane_resources.h"
#include "burner/korvane_sheet.h"
#include "platform/message_box.h"
#include "wizard/wait_dialog.h"

using namespace platform;
using korvane::gBurnJob;

namespace {
constexpr int IDC_PERCENT = 1017;
constexpr int IDC_PROGRESS = 1012;
constexpr int IDC_LOG = 1014;
constexpr int IDC_SAVE_LOG = 1018;
constexpr int kPercentTimer = 1;

QString Text(int id) {
    return KorvaneProgram().Text(id);
}
}  // namespace

CWBurning::CWBurning() : CPropertyPage(BurningTemplate()) {
    SetHeader(Text(korvane::kBurningTitle), Text(korvane::kBurningSubtitle));
    Messages().On(WM_BURN_STARTING, [this](WPARAM, LPARAM) { return OnStarting(); });
    Messages().On(WM_BURN_LOG,
                  [this](WPARAM kind, LPARAM) { return OnLog(static_cast<int>(kind)); });
    Messages().On(WM_BURN_SUCCEEDED, [this](WPARAM, LPARAM) { return OnSucceeded(); });
}

bool CWBurning::OnInitDialog() {
    m_sheet = static_cast<CPSKorvane*>(GetSheet());
    const ShellStrings& ids = KorvaneProgram().ids;
    m_log.Attach(Item<QTreeWidget>(IDC_LOG), Text(ids.logTime), Text(ids.logInformation));
    m_progress = Item<QProgressBar>(IDC_PROGRESS);
    m_progress->setRange(0, 100);
    m_percent = Item<QLabel>(IDC_PERCENT);
    connect(Item<QPushButton>(IDC_SAVE_LOG), &QPushButton::clicked, this,
            [this] { m_log.SaveLog(this); });
    gBurnJob.startEvent = CreateNamedEvent("BurnEvent");
    if (gBurnJob.startEvent == nullptr) {
        m_sheet->EndDialog(0);
    }
    return true;
}

bool CWBurning::OnSetActive() {
    SetWizardButtons(PSWIZB_BACK);
    const CPSKorvane& s = *m_sheet;
    m_log.Clear();
    m_log.AddLine(Text(korvane::kLogHeader), LogTimed);
    m_log.AddLine(Text(korvane::kLogSource), LogTimed);
    m_log.AddLine(QString::fromLocal8Bit(s.m_imagePath), LogPlain);
    m_log.AddLine(
        Fill(Text(korvane::kLogDestination), {QString::fromLocal8Bit(s.m_device.vendorId),
                                              QString::fromLocal8Bit(s.m_device.productId)}),
        LogTimed);
    m_log.AddLine(Fill(Text(korvane::kLogSpeed), {s.m_speedText}), LogTimed);
    switch (s.m_burnMode) {
        case TrackAtOnce:
            m_log.AddLine(Text(korvane::kLogTrackAtOnce), LogTimed);
            break;
        case SessionAtOnce:
            m_log.AddLine(Text(korvane::kLogSessionAtOnce), LogTimed);
            break;
        case DiscAtOncePq:
        case DiscAtOnceRawPw:
            m_log.AddLine(Text(korvane::kLogDiscAtOnce), LogTimed);
            break;
        default:
            break;
    }
    {
        std::lock_guard lock(korvane::percentLock);
        korvane::burnPercent = 0;
    }
    korvane::BurnJob& job = gBurnJob;
    job.speed = s.m_speed;
    job.device = s.m_device;
    job.sendOpc = s.m_sendOpc;
    job.testMode = s.m_testMode;
    job.pageWindow = GetSafeHwnd();
    std::memcpy(job.imagePath, s.m_imagePath, sizeof job.imagePath);
    job.burnMode = s.m_burnMode;
    job.burner = nullptr;
    job.cancelled = 0;
    m_progress->setValue(0);
    SetWizardButtons(0);
    m_percent->setText(QStringLiteral("0%"));
    m_percent->show();
    SetTimer(kPercentTimer, 1000);
    m_underWay = true;
    BeginThread([] { return korvane::BurnWorker(&gBurnJob); });
    return true;
}

LRESULT CWBurning::OnWizardNext() {
    return m_underWay ? -1 : 0;
}

LRESULT CWBurning::OnWizardBack() {
    return m_underWay ? -1 : 0;
}

void CWBurning::OnTimer(int) {
    int percent = 0;
    {
        std::lock_guard lock(korvane::percentLock);
        percent = korvane::burnPercent;
    }
    m_progress->setValue(percent);
    m_percent->setText(QString::number(percent) + "%");
}

LRESULT CWBurning::OnStarting() {
    m_running = 1;
    gBurnJob.startEvent->Set();
    return 1;
}

void CWBurning::EndDisplay() {
    m_running = 0;
    m_underWay = false;
    m_progress->setValue(100);
    SetWizardButtons(PSWIZB_NEXT);
    m_percent->hide();
    KillTimer(kPercentTimer);
}

void CWBurning::CloseCancelBox() {
    if (m_waitThread != nullptr) {
        m_waitThread->Close();
        m_waitThread = nullptr;
    }
}

LRESULT CWBurning::OnLog(int kind) {
    m_log.AddLine(korvane::logText, kind);
    if (kind != LogError) {
        return 1;
    }
    // The engine ends its run with this line: the drive is ours to release, also after a
    // cancel, so that the drive is free again at once.
    EndDisplay();
    korvane::ReleaseBurner(gBurnJob);
    if (gBurnJob.cancelled != 0) {
        korvane::logText = Text(korvane::kLogCancelled);
        m_log.AddLine(korvane::logText, LogTimed);
        CloseCancelBox();
        m_sheet->m_finishPage.SetFinishText(Text(korvane::kFinishCancelled));
    } else {
        m_sheet->m_finishPage.SetFinishText(Text(korvane::kFinishError));
    }
    return 1;
}

LRESULT CWBurning::OnSucceeded() {
    EndDisplay();
    m_sheet->m_finishPage.SetFinishText(Text(korvane::kFinishSuccess));
    // A cancel confirmed as the write was already done.
    CloseCancelBox();
    return 1;
}

bool CWBurning::OnQueryCancel() {
    if (m_running == 0) {
        if (m_underWay) {
            // The wizard closes while the engine prepares: it must not keep the process busy
            // with a run nobody sees (a calibration takes minutes), so the library call it is
            // in stops at its next command.
            std::lock_guard lock(gBurnJob.burnerLock);
            gBurnJob.cancelled = 1;
            if (gBurnJob.burner != nullptr) {
                DiscLib_CdvdBurnerGrabber_Cancel(gBurnJob.burner);
            }
        }
        return true;
    }
    if (MessageBox(this, Text(korvane::kAskCancel), KorvaneProgram().name, MB_YESNO) != IDYES) {
        return false;
    }
    std::lock_guard lock(gBurnJob.burnerLock);
    if (gBurnJob.burner != nullptr && gBurnJob.cancelled == 0) {
        m_log.AddLine(Text(korvane::kLogCancelling), LogTimed);
        m_waitThread = new CWaitThread(KorvaneProgram(), korvane::kCancelCaption,
                                       korvane::kCancelText, false, GetSafeHwnd(), this);
        m_waitThread->CreateThread();
        DiscLib_CdvdBurnerGrabber_Cancel(gBurnJob.burner);
        gBurnJob.cancelled = 1;
    }
    return false;
}
