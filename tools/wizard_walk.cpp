// Walks a program's wizard on virtual drives without anybody at the screen, taking a picture
// of every page (and of the wait and About boxes) into a folder.
//
//   wizard_walk vantrel OUTDIR [--drive PRODUCT] [--prefix NAME]
//       grabs every track of the disc in the drive into OUTDIR and saves the log
//   wizard_walk korvane OUTDIR --image FILE [--drive PRODUCT] [--mode tao|sao|dao-pq|dao-raw]
//                       [--prefix NAME]
//       burns the image onto the blank disc in the drive and saves the log
//
// Runs on the offscreen platform unless a display is there and QT_QPA_PLATFORM says otherwise.
#include <QApplication>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QTreeWidget>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "burner/korvane_resources.h"
#include "burner/korvane_sheet.h"
#include "grabber/vantrel_sheet.h"
#include "platform/message_box.h"
#include "platform/sync.h"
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

bool SettleUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) {
        Settle(10);
    }
    return done();
}

using Shot = std::function<void(QWidget*, const QString&)>;

// Saves the progress page's log as the user's Save Log would.
void SaveLog(QPushButton* saveButton, const QString& file) {
    OperationLog::SetSavePathHook([file](QWidget*) { return file; });
    saveButton->click();
    OperationLog::SetSavePathHook(nullptr);
    std::printf("saved %s\n", file.toLocal8Bit().constData());
}

QString Sha256(const QString& path, qint64* size) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        return {};
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&f);
    *size = f.size();
    return QString::fromLatin1(hash.result().toHex());
}

// Vantrel's own pages: every track of the chosen disc grabbed into `out`, the log saved, and a
// report of the files.
int GrabAll(CPSVantrel& sheet, const QString& out, const QString& prefix, const Shot& shot) {
    if (!SettleUntil(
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
    if (!SettleUntil(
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
    SaveLog(sheet.m_grabbingPage.Item<QPushButton>(1004), out + "/" + prefix + "-log.txt");
    sheet.PressButton(platform::ID_WIZNEXT);
    Settle();
    shot(&sheet, "7-finish");
    std::printf("\ngrabbed files (%s):\n", sheet.m_finishText.toLocal8Bit().constData());
    int missing = 0;
    for (const QString& path : sheet.m_trackFiles) {
        qint64 size = 0;
        const QString sum = Sha256(path, &size);
        if (sum.isEmpty()) {
            std::printf("  %s  MISSING\n", path.toLocal8Bit().constData());
            ++missing;
            continue;
        }
        std::printf("  %-40s %10lld bytes  sha256 %s\n", path.toLocal8Bit().constData(),
                    static_cast<long long>(size), sum.toLatin1().constData());
    }
    return missing;
}

// Korvane's own pages: the image burned onto the chosen drive's disc in `mode`, the log saved.
int BurnImage(CPSKorvane& sheet, const QString& image, int mode, const QString& out,
              const QString& prefix, const Shot& shot) {
    if (sheet.GetActiveIndex() != 3) {
        std::fprintf(stderr, "wizard_walk: the chosen drive was not accepted\n");
        return 1;
    }
    CPPImageSelection::SetOpenFileHook([image](QWidget*) { return image; });
    sheet.m_imagePage.Item<QPushButton>(1000)->click();
    CPPImageSelection::SetOpenFileHook(nullptr);
    Settle();
    shot(&sheet, "4-image");
    sheet.PressButton(platform::ID_WIZNEXT);
    Settle();
    QComboBox* modes = sheet.m_modePage.Modes();
    const int index = modes->findData(mode);
    if (sheet.GetActiveIndex() != 4 || index < 0) {
        std::fprintf(stderr, "wizard_walk: the burning mode is not offered for this disc\n");
        return 1;
    }
    modes->setCurrentIndex(index);
    shot(&sheet, "5-mode");
    sheet.PressButton(platform::ID_WIZNEXT);
    Settle();
    shot(&sheet, "6-options");
    sheet.PressButton(platform::ID_WIZNEXT);
    Settle();
    shot(&sheet, "7-summary");
    sheet.PressButton(platform::ID_WIZNEXT);
    Settle(300);
    if (!SettleUntil(
            [&] {
                return !sheet.m_finishPage.FinishText().isEmpty() &&
                       sheet.Button(platform::ID_WIZNEXT)->isEnabled();
            },
            600000)) {
        std::fprintf(stderr, "wizard_walk: the burn did not end\n");
        return 1;
    }
    Settle();
    shot(&sheet, "8-burning");
    SaveLog(sheet.m_burningPage.Item<QPushButton>(1018), out + "/" + prefix + "-log.txt");
    sheet.PressButton(platform::ID_WIZNEXT);
    Settle();
    shot(&sheet, "9-finish");
    const QString finish = sheet.m_finishPage.FinishText();
    std::printf("\n%s\n", finish.toLocal8Bit().constData());
    return finish == KorvaneProgram().Text(korvane::kFinishSuccess) ? 0 : 1;
}

int Walk(CWizardSheet& sheet, CWInfoTable& devicePage, const char* product, const QString& out,
         const QString& prefix, const std::function<int(const Shot&)>& ownPages) {
    int failures = 0;
    const Shot shot = [&](QWidget* w, const QString& name) {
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
    failures += ownPages(shot);
    sheet.hide();
    return failures;
}

}  // namespace

int Usage() {
    std::fprintf(stderr,
                 "usage: wizard_walk vantrel OUTDIR [--drive PRODUCT] [--prefix NAME]\n"
                 "       wizard_walk korvane OUTDIR --image FILE [--drive PRODUCT]\n"
                 "                   [--mode tao|sao|dao-pq|dao-raw] [--prefix NAME]\n");
    return 2;
}

int main(int argc, char** argv) {
    if (argc < 3 ||
        (std::strcmp(argv[1], "vantrel") != 0 && std::strcmp(argv[1], "korvane") != 0)) {
        return Usage();
    }
    const bool vantrel = std::strcmp(argv[1], "vantrel") == 0;
    std::string drive = vantrel ? "CD-ROM" : "CD-RW";
    std::string prefix = argv[1];
    std::string image;
    int mode = DiscAtOncePq;
    for (int i = 3; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) {
            return Usage();
        }
        const std::string value = argv[++i];
        if (option == "--drive") {
            drive = value;
        } else if (option == "--prefix") {
            prefix = value;
        } else if (option == "--image" && !vantrel) {
            image = value;
        } else if (option == "--mode" && !vantrel) {
            const char* names[] = {"tao", "sao", "dao-pq", "dao-raw"};
            mode = -1;
            for (int m = 0; m < 4; ++m) {
                mode = value == names[m] ? m : mode;
            }
            if (mode < 0) {
                return Usage();
            }
        } else {
            return Usage();
        }
    }
    if (!vantrel && image.empty()) {
        return Usage();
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
    const QString name = QString::fromStdString(prefix);
    int failures = 0;
    if (vantrel) {
        platform::SetApplicationName(QStringLiteral("Vantrel"));
        CPSVantrel sheet(QStringLiteral("Vantrel Wizard"));
        failures = Walk(sheet, sheet.m_devicePage, drive.c_str(), out, name,
                        [&](const Shot& shot) { return GrabAll(sheet, out, name, shot); });
    } else {
        platform::SetApplicationName(QStringLiteral("Korvane"));
        CPSKorvane sheet(QStringLiteral("Korvane Wizard"));
        const QString file = QFileInfo(QString::fromStdString(image)).absoluteFilePath();
        failures = Walk(sheet, sheet.m_devicePage, drive.c_str(), out, name, [&](const Shot& shot) {
            return BurnImage(sheet, file, mode, out, name, shot);
        });
    }
    platform::WaitForWorkers();
    return failures == 0 ? 0 : 1;
}
