// Walks a program's wizard on virtual drives without anybody at the screen, taking a picture
// of every page (and of the wait and About boxes) into a folder.
//
//   wizard_walk vantrel|korvane OUTDIR
//
// Runs on the offscreen platform unless a display is there and QT_QPA_PLATFORM says otherwise.
#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QTreeWidget>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "burner/korvane_sheet.h"
#include "grabber/vantrel_sheet.h"
#include "platform/message_box.h"
#include "wizard/about_dialog.h"
#include "wizard/operation_log.h"
#include "wizard/wait_dialog.h"

namespace {

void Settle(int milliseconds = 50) {
    QElapsedTimer t;
    t.start();
    do {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    } while (t.elapsed() < milliseconds);
}

bool Save(QWidget* w, const QString& file) {
    const bool ok = w->grab().save(file);
    std::printf("%s %s\n", ok ? "saved" : "FAILED", file.toLocal8Bit().constData());
    return ok;
}

// Waits for the device page's scan to end; false when it does not within the time.
bool WaitForScan(CWInfoTable& page) {
    QElapsedTimer t;
    t.start();
    while (page.Waiting() && t.elapsed() < 20000) {
        Settle(10);
    }
    Settle();
    return !page.Waiting();
}

// Selects the first row whose product contains `product`.
bool Choose(CWInfoTable& page, const char* product) {
    QTreeWidget* list = page.List();
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        if (list->topLevelItem(i)->text(0).contains(QString::fromUtf8(product))) {
            list->setCurrentItem(list->topLevelItem(i));
            return true;
        }
    }
    return false;
}

// Vantrel's own pages: every track of the chosen disc grabbed into `out`, the log saved, and a
// report of the files.
int GrabAll(CPSVantrel& sheet, const QString& out,
            const std::function<void(QWidget*, const QString&)>& shot) {
    auto settleUntil = [](const std::function<bool()>& done, int ms) {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < ms) {
            Settle(10);
        }
        return done();
    };
    if (!settleUntil(
            [&] { return sheet.GetActiveIndex() == 3 && !sheet.m_trackListPage.Waiting(); },
            20000)) {
        std::fprintf(stderr, "wizard_walk: the track list was not read\n");
        return 1;
    }
    CWTrackList::SetFolderHook([out](QWidget*) { return out; });
    sheet.m_trackListPage.Item<QPushButton>(1002)->click();
    Settle();
    shot(&sheet, "4-tracks");
    sheet.PressButton(platform::ID_WIZNEXT);
    Settle();
    shot(&sheet, "5-summary");
    sheet.PressButton(platform::ID_WIZNEXT);
    Settle(300);
    // The run has ended once the page has chosen the finish text and offers Next.
    if (!settleUntil(
            [&] {
                return !sheet.m_finishText.isEmpty() &&
                       sheet.Button(platform::ID_WIZNEXT)->isEnabled();
            },
            600000)) {
        std::fprintf(stderr, "wizard_walk: the grab did not end\n");
        return 1;
    }
    Settle();
    shot(&sheet, "6-grabbing");
    const QString logFile = out + "/vantrel-log.txt";
    OperationLog::SetSavePathHook([logFile](QWidget*) { return logFile; });
    sheet.m_grabbingPage.Item<QPushButton>(1004)->click();
    OperationLog::SetSavePathHook(nullptr);
    std::printf("saved %s\n", logFile.toLocal8Bit().constData());
    sheet.PressButton(platform::ID_WIZNEXT);
    Settle();
    shot(&sheet, "7-finish");
    std::printf("\ngrabbed files (%s):\n", sheet.m_finishText.toLocal8Bit().constData());
    int missing = 0;
    for (const QString& path : sheet.m_trackFiles) {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) {
            std::printf("  %s  MISSING\n", path.toLocal8Bit().constData());
            ++missing;
            continue;
        }
        QCryptographicHash hash(QCryptographicHash::Sha256);
        hash.addData(&f);
        std::printf("  %-40s %10lld bytes  sha256 %s\n", path.toLocal8Bit().constData(),
                    static_cast<long long>(f.size()), hash.result().toHex().constData());
    }
    return missing;
}

int Walk(CWizardSheet& sheet, CWInfoTable& devicePage, const char* product, const QString& out,
         const QString& prefix) {
    int failures = 0;
    const std::function<void(QWidget*, const QString&)> shot = [&](QWidget* w,
                                                                   const QString& name) {
        failures += Save(w, out + "/" + prefix + "-" + name + ".png") ? 0 : 1;
    };
    sheet.show();
    Settle(200);
    shot(&sheet, "1-welcome");
    sheet.PressButton(platform::ID_WIZNEXT);
    Settle();
    shot(&sheet, "2-transport");
    sheet.PressButton(platform::ID_WIZNEXT);
    // The wait box is up while the scan runs.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* box = dynamic_cast<CWaitDialog*>(w); box != nullptr && box->isVisible()) {
            shot(box, "3-wait");
        }
    }
    if (!WaitForScan(devicePage)) {
        std::fprintf(stderr, "wizard_walk: the scan did not end\n");
        return 1;
    }
    if (!Choose(devicePage, product)) {
        std::fprintf(stderr, "wizard_walk: no drive \"%s\" in the list\n", product);
        ++failures;
    }
    Settle();
    shot(&sheet, "3-device");
    CAboutDlg about(sheet.Program(), &sheet);
    about.show();
    Settle();
    shot(&about, "about");
    about.close();
    sheet.PressButton(platform::ID_WIZNEXT);
    Settle(300);
    if (auto* vantrel = dynamic_cast<CPSVantrel*>(&sheet)) {
        failures += GrabAll(*vantrel, out, shot);
    } else {
        shot(&sheet, QString::number(sheet.GetActiveIndex() + 1) + "-next");
    }
    sheet.hide();
    return failures;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 ||
        (std::strcmp(argv[1], "vantrel") != 0 && std::strcmp(argv[1], "korvane") != 0)) {
        std::fprintf(stderr, "usage: wizard_walk vantrel|korvane OUTDIR\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY") &&
        qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    const QString out = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(out);
    // A message box would wait for a click nobody makes: say what it said and go on.
    platform::SetMessageBoxHook([](const platform::MessageBoxCall& call) {
        std::printf("message box: %s\n", call.text.toLocal8Bit().constData());
        return platform::IDOK;
    });
    if (std::strcmp(argv[1], "vantrel") == 0) {
        platform::SetApplicationName(QStringLiteral("Vantrel"));
        CPSVantrel sheet(QStringLiteral("Vantrel Wizard"));
        return Walk(sheet, sheet.m_devicePage, "CD-ROM", out, QStringLiteral("vantrel")) == 0 ? 0
                                                                                              : 1;
    }
    platform::SetApplicationName(QStringLiteral("Korvane"));
    CPSKorvane sheet(QStringLiteral("Korvane Wizard"));
    return Walk(sheet, sheet.m_devicePage, "CD-RW", out, QStringLiteral("korvane")) == 0 ? 0 : 1;
}
