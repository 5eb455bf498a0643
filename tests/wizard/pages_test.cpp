// The wizard's pages through their real widgets: buttons, the transport choice, the device list
// and its checks in both programs, the wait box, the finish texts.
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <memory>

#include "burner/korvane_sheet.h"
#include "disclib/virtual/manage.h"
#include "grabber/vantrel_sheet.h"
#include "platform/sync.h"
#include "tests/wizard/wizard_fixture.h"
#include "wizard/wait_dialog.h"

namespace fs = std::filesystem;
using namespace disclib::vdrive;
using namespace platform;

namespace {

// Adds helpers that open a wizard sheet, walk it to the device page and wait for its scan. images_
// keeps the image file outside root(), so the cases that wipe every drive under root() leave the
// image intact.
class PagesTest : public WizardTest {
protected:
    template <class Sheet>
    std::unique_ptr<Sheet> Open(const char* caption) {
        // The sheet is shown and the event loop settled before it is returned, so the first page
        // and its buttons are laid out before a test reads them. The unique_ptr lets a test
        // destroy the sheet mid-scan by resetting it.
        auto sheet = std::make_unique<Sheet>(QString::fromUtf8(caption));
        sheet->show();
        Settle();
        return sheet;
    }
    // From the welcome page to the device page, with the scan finished.
    template <class Sheet>
    void ToDevicePage(Sheet& sheet) {
        // The first Next goes from the welcome page to the transport page. The second starts the
        // device scan, which is why the wait is placed after it.
        sheet.PressButton(ID_WIZNEXT);
        Settle();
        sheet.PressButton(ID_WIZNEXT);
        ASSERT_TRUE(SettleUntil([&] { return ScanOver(sheet); }));
        // One more Settle after the scan ends lets the filled list and the re-enabled buttons be
        // processed before the index is checked.
        Settle();
        ASSERT_EQ(sheet.GetActiveIndex(), 2);
    }
    template <class Sheet>
    static bool ScanOver(Sheet& sheet) {
        // Both conditions are needed. The page may stop waiting while a wait thread is still open,
        // or the reverse, and a test reading the list or the boxes in between would see a
        // half-finished state.
        return !sheet.m_devicePage.Waiting() && CWaitThread::Open() == 0;
    }
    // Visible and enabled are both checked because the finish page hides Next rather than only
    // disabling it.
    static bool Shown(QPushButton* b) { return b->isVisible() && b->isEnabled(); }
    // The row of the drive whose product holds `product`, made current.
    static void Choose(CWInfoTable& page, const QString& product) {
        QTreeWidget* list = page.List();
        for (int i = 0; i < list->topLevelItemCount(); ++i) {
            if (list->topLevelItem(i)->text(0).contains(product)) {
                list->setCurrentItem(list->topLevelItem(i));
                return;
            }
        }
        ADD_FAILURE() << "no row for " << product.toStdString();
    }
    fs::path Image(uint64_t blocks) {
        // Every call writes the same file name, so a later call overwrites the earlier image.
        const fs::path image = images_.path() / "pressed.iso";
        // The image holds whole 2048-byte blocks. For example, 300 blocks give 614400 bytes, which
        // is the size the tests pass to DiscFromImage as blocks * 2048.
        testing_support::WritePatternFile(image, blocks * 2048);
        return image;
    }
    testing_support::TempDir images_;  // apart from the drives, which some tests clear
};

TEST_F(PagesTest, ButtonsFollowEveryPage) {
    const fs::path image = Image(100);
    MakeDrive("reader", "cd-rom", [&](Drive& d) {
        d.disc = DiscFromImage(FindMedium("cd-rom"), image.string(), 100 * 2048);
        d.latencyMs = 5;  // a scan long enough to be seen
    });
    auto sheet = Open<CPSVantrel>("Vantrel Wizard");
    // The buttons are fetched once and reused on every page, so these checks rely on the sheet
    // keeping the same button widgets across page changes.
    auto* back = sheet->Button(ID_WIZBACK);
    auto* next = sheet->Button(ID_WIZNEXT);
    auto* finish = sheet->Button(ID_WIZFINISH);
    auto* cancel = sheet->Button(IDCANCEL);
    // Welcome: Next only.
    EXPECT_EQ(sheet->GetActiveIndex(), 0);
    EXPECT_FALSE(back->isEnabled());
    EXPECT_TRUE(Shown(next));
    EXPECT_FALSE(finish->isVisible());
    EXPECT_TRUE(Shown(cancel));
    // Transport: Back and Next.
    sheet->PressButton(ID_WIZNEXT);
    Settle();
    EXPECT_EQ(sheet->GetActiveIndex(), 1);
    EXPECT_TRUE(back->isEnabled());
    EXPECT_TRUE(Shown(next));
    // Device, while scanning: nothing; afterwards Back and Next, and Cancel again.
    sheet->PressButton(ID_WIZNEXT);
    // The settle is kept short so the checks below run while the slowed scan is still in progress.
    Settle(5);
    EXPECT_FALSE(back->isEnabled());
    EXPECT_FALSE(next->isEnabled());
    EXPECT_FALSE(cancel->isEnabled());
    ASSERT_TRUE(SettleUntil([&] { return ScanOver(*sheet); }));
    Settle();
    EXPECT_TRUE(back->isEnabled());
    EXPECT_TRUE(Shown(next));
    EXPECT_TRUE(cancel->isEnabled());
    // Finish: Finish in Next's place, no way back.
    sheet->SetActivePage(6);
    Settle();
    EXPECT_EQ(sheet->GetActiveIndex(), 6);
    EXPECT_TRUE(Shown(finish));
    EXPECT_FALSE(next->isVisible());
    EXPECT_FALSE(back->isEnabled());
    // No message box appeared anywhere along the way.
    EXPECT_TRUE(boxes.empty());
}

TEST_F(PagesTest, TransportChoiceReachesTheSheetOnNextOnly) {
    auto sheet = Open<CPSKorvane>("Korvane Wizard");
    sheet->PressButton(ID_WIZNEXT);
    Settle();
    auto& page = sheet->m_transportPage;
    auto* spti = page.Item<QRadioButton>(1028);
    auto* aspi = page.Item<QRadioButton>(1029);
    // SPTI starts out checked and enabled.
    EXPECT_TRUE(spti->isChecked());
    EXPECT_TRUE(spti->isEnabled());
    EXPECT_FALSE(aspi->isChecked());
    aspi->click();
    EXPECT_FALSE(spti->isChecked());  // one group
    sheet->PressButton(ID_WIZNEXT);
    ASSERT_TRUE(SettleUntil([&] { return ScanOver(*sheet); }));
    // With ASPI chosen, Next stores 0. Together with the 1 stored for SPTI at the end of the test,
    // this fixes the mapping: ASPI gives 0 and SPTI gives 1.
    EXPECT_EQ(sheet->m_transport, 0);
    sheet->PressButton(ID_WIZBACK);
    Settle();
    EXPECT_TRUE(aspi->isChecked());  // kept from before
    spti->click();
    EXPECT_EQ(sheet->m_transport, 0);  // Back and clicks write nothing
    sheet->PressButton(ID_WIZNEXT);
    ASSERT_TRUE(SettleUntil([&] { return ScanOver(*sheet); }));
    // Only the second Next copies the re-chosen SPTI into the sheet.
    EXPECT_EQ(sheet->m_transport, 1);
}

TEST_F(PagesTest, DeviceListMirrorsTheScanWithTheFirstRowSelected) {
    const fs::path image = Image(300);
    MakeDrive("a", "cd-rom", [&](Drive& d) {
        d.disc = DiscFromImage(FindMedium("cd-rom"), image.string(), 300 * 2048);
    });
    MakeDrive("b", "dvd-writer", [](Drive& d) { d.disc = BlankDisc(FindMedium("dvd+r")); });
    MakeDrive("c", "bd-writer");
    auto sheet = Open<CPSVantrel>("Vantrel Wizard");
    ToDevicePage(*sheet);
    QTreeWidget* list = sheet->m_devicePage.List();
    // The tree rows and the page's device collection must agree in count, so the list mirrors what
    // the scan found.
    ASSERT_EQ(list->topLevelItemCount(), 3);
    ASSERT_EQ(sheet->m_devicePage.Devices()->Count(), 3);
    const QStringList headers = {"Product", "Vendor", "Revision", "Media", "Size", "Label"};
    for (int c = 0; c < 6; ++c) {
        EXPECT_EQ(list->headerItem()->text(c), headers[c]);
    }
    // The expected text for each cell. 300 blocks × 2048 = 614400 bytes, and 614400 / 1048576 ≈
    // 0.586, shown as "0.59 MB". A blank disc shows "Blank" under Size, and a drive with no disc
    // shows "Empty" under Media with an empty Size.
    const char* expected[3][6] = {
        {"CD-ROM 52X", "VIRTUAL", "1.00", "CD-ROM", "0.59 MB", ""},
        {"DVD-RW 16X", "VIRTUAL", "1.00", "DVD+R", "Blank", ""},
        {"BD-RE 8X", "VIRTUAL", "1.00", "Empty", "", ""},
    };
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 6; ++c) {
            EXPECT_EQ(list->topLevelItem(r)->text(c).toStdString(), expected[r][c]) << r << c;
        }
    }
    EXPECT_EQ(list->currentIndex().row(), 0);
    EXPECT_TRUE(list->topLevelItem(0)->isSelected());
    // Refresh scans again and sees a disc that changed.
    std::string error;
    // The blank BD-R goes into drive c after the first scan. Only the rescan triggered by the
    // button with id 1000 can therefore show it in row 2, column 3 (Media).
    ASSERT_TRUE(InsertBlank(root(), "c", "bd-r", error)) << error;
    sheet->m_devicePage.Item<QPushButton>(1000)->click();
    ASSERT_TRUE(SettleUntil([&] { return ScanOver(*sheet); }));
    Settle();
    EXPECT_EQ(list->topLevelItem(2)->text(3), "BD-R");
}

// One case for the check tables. drive prepares the drive using the image path, model is passed to
// MakeDrive, and icon is compared with the box flags masked by MB_ICONMASK.
struct Check {
    const char* what;
    std::function<void(Drive&, const fs::path&)> drive;
    const char* model;
    const char* message;  // null: accepted
    uint32_t icon;
};

TEST_F(PagesTest, VantrelChecksTheChosenDisc) {
    const fs::path image = Image(300);
    const Check checks[] = {
        {"no disc", [](Drive&, const fs::path&) {}, "cd-rom", "No disc in device", MB_ICONERROR},
        {"blank CD-R", [](Drive& d, const fs::path&) { d.disc = BlankDisc(FindMedium("cd-r")); },
         "cd-writer", "Disc is blank", MB_ICONERROR},
        {"capacity unreadable",
         [](Drive& d, const fs::path& f) {
             d.disc = DiscFromImage(FindMedium("cd-rom"), f.string(), 300 * 2048);
             // The disc is present but the drive refuses these two commands. The case expects
             // "Disc is blank", the same message as a real blank CD-R.
             d.faults.refuseCommands = {0x43, 0x52};
         },
         "cd-rom", "Disc is blank", MB_ICONERROR},
        {"data CD",
         [](Drive& d, const fs::path& f) {
             d.disc = DiscFromImage(FindMedium("cd-rom"), f.string(), 300 * 2048);
         },
         "cd-rom", nullptr, 0},
    };
    for (const Check& c : checks) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // Every drive under root() is removed before each case, so the drive "d" made next is the
        // only row and the row that gets auto-selected. The error_code overloads keep a failed
        // removal from throwing.
        for (const auto& e : fs::directory_iterator(root(), ec))
            fs::remove_all(e.path(), ec);
        MakeDrive("d", c.model, [&](Drive& d) { c.drive(d, image); });
        // Clearing boxes before the sheet opens means the asserts count only this case's messages.
        boxes.clear();
        // Each case gets a fresh sheet. It is destroyed at the end of the iteration, before the
        // next case wipes the drives.
        auto sheet = Open<CPSVantrel>("Vantrel Wizard");
        ToDevicePage(*sheet);
        sheet->PressButton(ID_WIZNEXT);
        Settle();
        if (c.message == nullptr) {
            EXPECT_TRUE(boxes.empty());
            EXPECT_EQ(sheet->GetActiveIndex(), 3);
            // Accepting the disc moves to page 3 and copies the chosen drive into m_device. Its
            // used size is 300 × 2048 = 614400 bytes.
            EXPECT_STREQ(sheet->m_device.productId, "CD-ROM 52X");
            EXPECT_EQ(sheet->m_device.usedBytes, 300 * 2048);
        } else {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].text.toStdString(), c.message);
            EXPECT_EQ(boxes[0].title, "Vantrel");
            EXPECT_EQ(boxes[0].flags & MB_ICONMASK, c.icon);
            EXPECT_EQ(sheet->GetActiveIndex(), 2);  // stays
        }
    }
}

TEST_F(PagesTest, NextWithoutAnyDriveAsksForOne) {
    // No drive is made, so the scan lists nothing. Next stays enabled, and pressing it gives the
    // warning that asks for a drive.
    for (bool burner : {false, true}) {
        boxes.clear();
        std::unique_ptr<CWizardSheet> sheet;
        if (burner) {
            auto k = Open<CPSKorvane>("Korvane Wizard");
            ToDevicePage(*k);
            // ToDevicePage needs the concrete sheet type to reach m_devicePage. Only after that is
            // the sheet moved into the common base pointer shared by the checks below.
            sheet = std::move(k);
        } else {
            auto v = Open<CPSVantrel>("Vantrel Wizard");
            ToDevicePage(*v);
            sheet = std::move(v);
        }
        EXPECT_TRUE(sheet->Button(ID_WIZNEXT)->isEnabled());
        sheet->PressButton(ID_WIZNEXT);
        Settle();
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text.toStdString(),
                  burner ? "Please select burning device to use!"
                         : "Please select device for grabbing CD/DVD/Blu-Ray/HD-DVD");
        EXPECT_EQ(boxes[0].flags & MB_ICONMASK, MB_ICONWARNING);
        EXPECT_EQ(sheet->GetActiveIndex(), 2);
    }
}

TEST_F(PagesTest, KorvaneChecksTheChosenDiscAsItIsAtNext) {
    const fs::path image = Image(300);
    // Removes DVD+R from the media the drive can write, using erase-remove. The drive still holds
    // a DVD+R disc, which gives the "Unsupported media type" case.
    auto noDvdPlusR = [](Drive& d) {
        d.writes.erase(std::remove(d.writes.begin(), d.writes.end(), FindMedium("dvd+r")),
                       d.writes.end());
    };
    const Check checks[] = {
        {"no media", [](Drive&, const fs::path&) {}, "cd-writer", "No media in drive",
         MB_ICONERROR},
        {"pressed CD",
         [](Drive& d, const fs::path& f) {
             d.disc = DiscFromImage(FindMedium("cd-rom"), f.string(), 300 * 2048);
         },
         "cd-writer", "Media is not writable", MB_ICONERROR},
        {"DVD-ROM",
         [](Drive& d, const fs::path& f) {
             d.disc = DiscFromImage(FindMedium("dvd-rom"), f.string(), 300 * 2048);
         },
         "dvd-writer", "Media is not writable", MB_ICONERROR},
        {"BD-R", [](Drive& d, const fs::path&) { d.disc = BlankDisc(FindMedium("bd-r")); },
         "bd-writer", "Media is not writable", MB_ICONERROR},
        {"DVD+R the drive cannot write",
         [&](Drive& d, const fs::path&) {
             noDvdPlusR(d);
             d.disc = BlankDisc(FindMedium("dvd+r"));
         },
         "dvd-writer", "Unsupported media type", MB_ICONERROR},
        {"recorded CD-R",
         [](Drive& d, const fs::path& f) {
             d.disc = DiscFromImage(FindMedium("cd-r"), f.string(), 300 * 2048);
         },
         "cd-writer", "Disc is not blank, burning is impossible!", MB_ICONERROR},
        {"blank CD-R", [](Drive& d, const fs::path&) { d.disc = BlankDisc(FindMedium("cd-r")); },
         "cd-writer", nullptr, 0},
        {"blank DVD+R", [](Drive& d, const fs::path&) { d.disc = BlankDisc(FindMedium("dvd+r")); },
         "dvd-writer", nullptr, 0},
    };
    for (const Check& c : checks) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(root(), ec))
            fs::remove_all(e.path(), ec);
        MakeDrive("d", c.model, [&](Drive& d) { c.drive(d, image); });
        boxes.clear();
        auto sheet = Open<CPSKorvane>("Korvane Wizard");
        ToDevicePage(*sheet);
        // Each case uses a writer model, so exactly one row is listed for Korvane.
        ASSERT_EQ(sheet->m_devicePage.List()->topLevelItemCount(), 1);
        sheet->PressButton(ID_WIZNEXT);
        // After Next, the test waits until no wait thread is open, not for ScanOver, before
        // reading the boxes.
        ASSERT_TRUE(SettleUntil([&] { return CWaitThread::Open() == 0; }));
        Settle();
        if (c.message == nullptr) {
            EXPECT_TRUE(boxes.empty());
            EXPECT_EQ(sheet->GetActiveIndex(), 3);
            // Both accepted cases are blank discs, and the stored device records them as blank.
            EXPECT_TRUE(sheet->m_device.isBlank);
        } else {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].text.toStdString(), c.message);
            EXPECT_EQ(boxes[0].title, "Korvane");
            EXPECT_EQ(boxes[0].flags & MB_ICONMASK, c.icon);
            EXPECT_EQ(sheet->GetActiveIndex(), 2);
        }
    }
}

TEST_F(PagesTest, KorvaneListsOnlyCdRWriters) {
    MakeDrive("reader", "cd-rom");
    MakeDrive("writer", "cd-writer");
    auto sheet = Open<CPSKorvane>("Korvane Wizard");
    ToDevicePage(*sheet);
    ASSERT_EQ(sheet->m_devicePage.List()->topLevelItemCount(), 1);
    // The cd-rom reader is left out, so only the writer's product appears.
    EXPECT_EQ(sheet->m_devicePage.List()->topLevelItem(0)->text(0), "CD-RW 48X");
}

TEST_F(PagesTest, KorvaneJudgesADiscChangedAfterTheScan) {
    MakeDrive("d", "cd-writer", [](Drive& d) { d.disc = BlankDisc(FindMedium("cd-r")); });
    auto sheet = Open<CPSKorvane>("Korvane Wizard");
    ToDevicePage(*sheet);
    EXPECT_EQ(sheet->m_devicePage.List()->topLevelItem(0)->text(4), "Blank");
    // The blank disc is swapped for a recorded one before Next.
    const fs::path image = Image(50);
    std::string error;
    // A recorded image replaces the blank disc after the scan has already listed it as Blank.
    ASSERT_TRUE(InsertImage(root(), "d", image, "cd-rom", true, error)) << error;
    // The medium is relabelled as cd-r, making this a recorded CD-R. That is the disc that gives
    // the "not blank" message.
    EditDrive("d", [](Drive& d) { d.disc->medium = FindMedium("cd-r"); });
    sheet->PressButton(ID_WIZNEXT);
    ASSERT_TRUE(SettleUntil([&] { return CWaitThread::Open() == 0; }));
    Settle();
    ASSERT_EQ(boxes.size(), 1u);
    // The message shows that Next judges the disc as it is now, not as the scan recorded it.
    EXPECT_EQ(boxes[0].text, "Disc is not blank, burning is impossible!");
    // The row still shows what the scan saw.
    EXPECT_EQ(sheet->m_devicePage.List()->topLevelItem(0)->text(4), "Blank");
}

TEST_F(PagesTest, WaitBoxStaysUntilTheScanEndsAndCancelOnlySaysSo) {
    for (int i = 0; i < 3; ++i) {
        // Three drives, each slowed by 10 ms, keep the scan running long enough for the wait box
        // to be inspected.
        MakeDrive("slow" + std::to_string(i), "dvd-writer", [](Drive& d) { d.latencyMs = 10; });
    }
    auto sheet = Open<CPSVantrel>("Vantrel Wizard");
    sheet->PressButton(ID_WIZNEXT);
    Settle();
    sheet->PressButton(ID_WIZNEXT);
    Settle(20);
    CWaitDialog* box = nullptr;
    // Searches the top-level widgets for a visible wait dialog. If more than one matches, the last
    // one wins.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* b = dynamic_cast<CWaitDialog*>(w); b != nullptr && b->isVisible())
            box = b;
    }
    ASSERT_NE(box, nullptr);
    // Exactly one wait thread is open while the scan runs.
    EXPECT_EQ(CWaitThread::Open(), 1);
    EXPECT_EQ(box->windowTitle(), "Please wait");
    EXPECT_EQ(box->ActionText(),
              "Vantrel Wizard is scanning your system for CD/DVD/Blu-Ray/HD-DVD devices.");
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->parentWidget(), sheet.get());
    EXPECT_EQ(QApplication::activeModalWidget(), box);  // the wizard takes no input meanwhile
    EXPECT_FALSE(sheet->Button(IDCANCEL)->isEnabled());
    EXPECT_FALSE(sheet->m_devicePage.Item<QPushButton>(1000)->isEnabled());
    auto* canceling = box->Item<QLabel>(1051);
    auto* cancel = box->Item<QPushButton>(IDCANCEL);
    EXPECT_FALSE(canceling->isVisible());
    EXPECT_TRUE(cancel->isVisible());
    // Cancel only changes the box: the label with id 1051 appears and the button is disabled. The
    // scan itself is left alone.
    cancel->click();
    EXPECT_TRUE(canceling->isVisible());
    EXPECT_FALSE(cancel->isEnabled());
    EXPECT_TRUE(box->isVisible());  // the scan goes on
    // Over the long settle the frame counter must change, so the animation keeps running after
    // Cancel.
    const int frame = box->Frame();
    Settle(400);
    EXPECT_NE(box->Frame(), frame);  // still animating
    ASSERT_TRUE(SettleUntil([&] { return CWaitThread::Open() == 0; }));
    EXPECT_EQ(sheet->m_devicePage.List()->topLevelItemCount(), 3);  // ran to its end
}

TEST_F(PagesTest, WizardClosedWhileTheBoxWaitsTakesTheBoxAlong) {
    MakeDrive("slow", "dvd-writer", [](Drive& d) { d.latencyMs = 50; });
    auto sheet = Open<CPSVantrel>("Vantrel Wizard");
    sheet->PressButton(ID_WIZNEXT);
    Settle();
    sheet->PressButton(ID_WIZNEXT);
    Settle(5);
    ASSERT_EQ(CWaitThread::Open(), 1);
    sheet.reset();  // the scan still runs; its report finds no window
    // Waits for the background scan to finish, then settles so its posted report is handled. The
    // open count must still return to 0 even though the window it reports to is gone.
    WaitForWorkers();
    Settle();
    EXPECT_EQ(CWaitThread::Open(), 0);
}

// With no drives, each scan ends almost at once. This tests whether a wait box opened for such a
// short scan is left visible.
TEST_F(PagesTest, ScanThatEndsAtOnceLeavesNoBoxBehind) {
    auto sheet = Open<CPSKorvane>("Korvane Wizard");
    sheet->PressButton(ID_WIZNEXT);
    Settle();
    // Five Back/Next round trips, each of which starts a new scan. A settle of 1 between them
    // keeps the pages switching quickly.
    for (int i = 0; i < 5; ++i) {
        sheet->PressButton(ID_WIZBACK);
        Settle(1);
        sheet->PressButton(ID_WIZNEXT);
        ASSERT_TRUE(SettleUntil([&] { return ScanOver(*sheet); }));
    }
    Settle();
    for (QWidget* w : QApplication::topLevelWidgets()) {
        EXPECT_FALSE(dynamic_cast<CWaitDialog*>(w) != nullptr && w->isVisible());
    }
    EXPECT_EQ(CWaitThread::Open(), 0);
}

TEST_F(PagesTest, FinishPagesShowTheTextTheyWereLeft) {
    const fs::path image = Image(10);
    MakeDrive("d", "cd-writer", [&](Drive& d) { d.disc = BlankDisc(FindMedium("cd-r")); });
    auto vantrel = Open<CPSVantrel>("Vantrel Wizard");
    // The text is set before page 6 is activated. The label with id 1052 then shows it, so the
    // finish page reads m_finishText when it becomes active.
    vantrel->m_finishText = "Grabbing was canceled by user!";
    vantrel->SetActivePage(6);
    Settle();
    EXPECT_EQ(vantrel->m_finishPage.Item<QLabel>(1052)->text(), "Grabbing was canceled by user!");
    EXPECT_EQ(vantrel->m_finishPage.Item<QLabel>(1016)->text(), "Completing the Vantrel Wizard");
    EXPECT_TRUE(vantrel->m_finishPage.Item<QLabel>(1016)->font().bold());
    // The first sheet is destroyed before the second one opens, so only one wizard exists at a
    // time.
    vantrel.reset();
    auto korvane = Open<CPSKorvane>("Korvane Wizard");
    korvane->SetActivePage(8);
    Settle();
    // Page 8 is Korvane's finish page. Its label with id 1025 is empty until a text is set.
    EXPECT_EQ(korvane->m_finishPage.Item<QLabel>(1025)->text(), "");  // nothing set yet
    korvane->m_finishPage.SetFinishText("Burning  was cancelled by user.");
    // The page is activated again after SetFinishText, and only then is the label read.
    korvane->SetActivePage(8);
    Settle();
    EXPECT_EQ(korvane->m_finishPage.Item<QLabel>(1025)->text(), "Burning  was cancelled by user.");
    // Pressing Finish ends the dialog with ID_WIZFINISH as its result.
    korvane->PressButton(ID_WIZFINISH);
    EXPECT_EQ(korvane->result(), ID_WIZFINISH);
}

}  // namespace
