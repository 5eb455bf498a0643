// Korvane from end to end on virtual drives: the image, mode, options and summary pages, the
// burning page with its engine, the disc they leave, and Vantrel reading it back.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <memory>

#include "burner/burn_engine.h"
#include "burner/korvane_sheet.h"
#include "disclib/virtual/manage.h"
#include "grabber/vantrel_sheet.h"
#include "platform/sync.h"
#include "tests/wizard/wizard_fixture.h"
#include "wizard/wait_dialog.h"

namespace fs = std::filesystem;
using namespace disclib::vdrive;
using namespace platform;
using testing_support::ReadFile;

namespace {

constexpr int kImagePage = 3, kModePage = 4, kOptionsPage = 5, kSummaryPage = 6,
              kBurningPage = 7;

class KorvaneTest : public WizardTest {
protected:
    void SetUp() override {
        WizardTest::SetUp();
        CPPImageSelection::SetOpenFileHook([this](QWidget*) { return chosen_; });
    }
    void TearDown() override {
        CPPImageSelection::SetOpenFileHook(nullptr);
        sheet_.reset();
        WaitForWorkers();
        WizardTest::TearDown();
    }

    // The one drive, a writer of `model` with a blank disc of `medium`.
    void Writer(const std::string& model, const std::string& medium,
                const std::function<void(Drive&)>& edit = {}) {
        MakeDrive("writer", model, [&](Drive& d) {
            d.disc = BlankDisc(FindMedium(medium));
            if (edit)
                edit(d);
        });
    }
    fs::path Image() {
        if (image_.empty())
            image_ = testing_support::MakeIsoImage(images_.path(), "KORVANE", 300 * 1024);
        return image_;
    }
    Drive Stored() {
        StoredDrive stored;
        std::string error;
        EXPECT_TRUE(FindDrive(root(), "writer", stored, error)) << error;
        return stored.drive;
    }

    // From the welcome page to the image page, with the drive chosen and checked; by its SCSI
    // address (ASPI) or its device name (SPTI).
    void ToImagePage(bool aspi = false) {
        sheet_ = std::make_unique<CPSKorvane>(QStringLiteral("Korvane Wizard"));
        sheet_->show();
        Settle();
        sheet_->PressButton(ID_WIZNEXT);
        Settle();
        if (aspi)
            sheet_->m_transportPage.Item<QRadioButton>(1029)->click();
        sheet_->PressButton(ID_WIZNEXT);
        ASSERT_TRUE(SettleUntil(
            [&] { return !sheet_->m_devicePage.Waiting() && CWaitThread::Open() == 0; }));
        sheet_->PressButton(ID_WIZNEXT);
        ASSERT_TRUE(SettleUntil([&] { return CWaitThread::Open() == 0; }));
        Settle();
        ASSERT_EQ(sheet_->GetActiveIndex(), kImagePage);
    }
    void Browse(const fs::path& file) {
        chosen_ = QString::fromStdString(file.string());
        sheet_->m_imagePage.Item<QPushButton>(1000)->click();
        Settle();  // the wizard buttons follow by a posted message
    }
    // From the image page to the summary with these choices; the last speed stays chosen.
    void ChooseUpToSummary(int mode, bool test, bool opc) {
        Browse(Image());
        sheet_->PressButton(ID_WIZNEXT);
        Settle();
        ASSERT_EQ(sheet_->GetActiveIndex(), kModePage)
            << (boxes.empty() ? std::string() : boxes.back().text.toStdString());
        QComboBox* modes = sheet_->m_modePage.Modes();
        const int index = modes->findData(mode);
        ASSERT_GE(index, 0) << "mode " << mode << " not offered";
        modes->setCurrentIndex(index);
        sheet_->m_modePage.TestBox()->setChecked(test);
        sheet_->PressButton(ID_WIZNEXT);
        Settle();
        ASSERT_EQ(sheet_->GetActiveIndex(), kOptionsPage);
        if (!test)
            sheet_->m_optionsPage.OpcBox()->setChecked(opc);
        sheet_->PressButton(ID_WIZNEXT);
        Settle();
        ASSERT_EQ(sheet_->GetActiveIndex(), kSummaryPage);
    }
    void StartBurn() {
        sheet_->PressButton(ID_WIZNEXT);
        ASSERT_EQ(sheet_->GetActiveIndex(), kBurningPage);
    }
    // The run has ended once the page has chosen the finish text and offers Next.
    bool RunEnded() {
        return !sheet_->m_finishPage.FinishText().isEmpty() &&
               sheet_->Button(ID_WIZNEXT)->isEnabled();
    }
    void BurnToTheEnd() {
        StartBurn();
        ASSERT_TRUE(SettleUntil([&] { return RunEnded(); }, 60000));
        Settle();
    }
    std::vector<std::string> LogTexts() {
        std::vector<std::string> lines;
        OperationLog& log = sheet_->m_burningPage.Log();
        for (int i = 0; i < log.Count(); ++i)
            lines.push_back(log.Text(i).toStdString());
        return lines;
    }
    // Lines with a time stamp as "T text", the others as "- text".
    std::vector<std::string> LogWithKinds() {
        std::vector<std::string> lines;
        OperationLog& log = sheet_->m_burningPage.Log();
        for (int i = 0; i < log.Count(); ++i)
            lines.push_back((log.Time(i).isEmpty() ? "- " : "T ") + log.Text(i).toStdString());
        return lines;
    }
    // The opening lines of the page for the image and the chosen speed.
    std::vector<std::string> Opening(const char* method) {
        return {"T Creating CD/DVD/Blu-Ray/HD-DVD from image",
                "T Source File:",
                "- " + Image().string(),
                "T Destination device: VIRTUAL " + std::string(sheet_->m_device.productId),
                "T Requested burning speed: " + sheet_->m_speedText.toStdString(),
                std::string("T Write Method: ") + method};
    }
    // Track 1 of the disc in the writer, read through the library after closing the tray.
    std::vector<uint8_t> ReadBack() {
        std::string error;
        EXPECT_TRUE(LoadTray(root(), "writer", error)) << error;
        EXPECT_EQ(DiscLib_UpStartEx(), kDiscOk);  // a successful burn shut the library down
        DiscHandle h = nullptr;
        EXPECT_EQ(DiscLib_CdvdBurnerGrabber_CreateEx(&h, errorText_, kDiscErrorTextSize,
                                                      &systemError_, &failure_, nullptr, nullptr,
                                                      "CdRom0", 1),
                  kDiscOk)
            << errorText_;
        if (h == nullptr)
            return {};
        const fs::path back = images_.path() / "back.iso";
        EXPECT_EQ(DiscLib_ReadTrackData(h, errorText_, kDiscErrorTextSize, &systemError_,
                                        &failure_, 1, back.c_str()),
                  kDiscOk)
            << errorText_;
        DiscLib_Destroy(&h);
        return ReadFile(back);
    }
    std::string FinishText() { return sheet_->m_finishPage.FinishText().toStdString(); }

    testing_support::TempDir images_;
    fs::path image_;
    QString chosen_;
    std::unique_ptr<CPSKorvane> sheet_;
};

// The engine's lines of a run that writes and ends well, after the opening.
std::vector<std::string> EngineLines(bool opc, const std::vector<std::string>& tail) {
    std::vector<std::string> lines = {"T Started",
                                      "T Getting BUP (Buffer Underrun Protection) support...",
                                      "T BUP successfully got",
                                      "T Enabling BUP (Buffer Underrun Protection)...",
                                      "T BUP enabled successfully",
                                      "T Try to set choosed CD/DVD/Blu-Ray/HD-DVD speeds...",
                                      "T Speed successfully set",
                                      opc ? "T Sending OPC (Optimum Power Calibration)..."
                                          : "T Writing data to the CD/DVD disc"};
    lines.insert(lines.end(), tail.begin(), tail.end());
    return lines;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(KorvaneTest, BurnsInEveryModeAndTheDiscReadsBackIdentical) {
    const std::vector<std::string> taoEnd = {"T Closing session...", "T Session closed",
                                             "T Burning Completed", "T Eject"};
    const std::vector<std::string> cueEnd = {"T Burning Completed", "T Eject"};
    struct Case {
        const char* what;
        const char* model;
        const char* medium;
        int mode;
        bool opc;
        const char* method;
        std::vector<std::string> tail;
        DiscState state;
        bool aspi = false;  // the drive chosen by its SCSI address
    };
    const Case cases[] = {
        {"TAO on CD-R, with OPC", "cd-writer", "cd-r", TrackAtOnce, true, "Track-At-Once", taoEnd,
         DiscState::Appendable},
        {"SAO on CD-R, by address", "cd-writer", "cd-r", SessionAtOnce, false,
         "Session-At-Once", cueEnd, DiscState::Appendable, true},
        {"DAO PQ on CD-R", "cd-writer", "cd-r", DiscAtOncePq, false, "Disc-At-Once", cueEnd,
         DiscState::Closed},
        {"DAO raw on CD-R, with OPC", "cd-writer", "cd-r", DiscAtOnceRawPw, true, "Disc-At-Once",
         cueEnd, DiscState::Closed},
        {"DAO PQ on CD-RW", "cd-writer", "cd-rw", DiscAtOncePq, true, "Disc-At-Once", cueEnd,
         DiscState::Closed},
        {"TAO on DVD+R", "dvd-writer", "dvd+r", TrackAtOnce, false, "Track-At-Once", taoEnd,
         DiscState::Closed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove_all(root() / "writer", ec);
        Writer(c.model, c.medium);
        ToImagePage(c.aspi);
        ASSERT_EQ(sheet_->m_device.accessMode, c.aspi ? ByAddress : ByName);
        ChooseUpToSummary(c.mode, false, c.opc);
        BurnToTheEnd();
        EXPECT_EQ(LogWithKinds(), Concat(Opening(c.method), EngineLines(c.opc, c.tail)));
        EXPECT_EQ(FinishText(), "Korvane Wizard has successfully finished!");
        EXPECT_TRUE(boxes.empty());
        EXPECT_EQ(sheet_->m_burningPage.Item<QProgressBar>(1012)->value(), 100);
        EXPECT_FALSE(sheet_->m_burningPage.Item<QLabel>(1017)->isVisible());
        EXPECT_FALSE(sheet_->Button(ID_WIZBACK)->isEnabled());
        EXPECT_EQ(korvane::gBurnJob.burner, nullptr);  // released before the success
        const Drive after = Stored();
        EXPECT_TRUE(after.trayOpen);  // ejected
        ASSERT_TRUE(after.disc.has_value());
        EXPECT_EQ(after.disc->state, c.state);
        // The engine's one CD-Text item reaches the lead-in of every cue-sheet or raw burn;
        // Track-At-Once has no lead-in of its own to carry it.
        if (c.mode == TrackAtOnce) {
            EXPECT_FALSE(after.disc->cdText.has_value());
        } else {
            ASSERT_TRUE(after.disc->cdText.has_value());
            EXPECT_EQ(after.disc->cdText->title, "DiscLibImageCD");
            EXPECT_EQ(after.disc->cdText->performer, "CD-Text");
        }
        // A DVD+R track ends on a whole ECC block of 16: zeros after the image.
        std::vector<uint8_t> want = ReadFile(Image());
        if (std::string(c.medium) == "dvd+r") {
            want.resize((want.size() + 16 * 2048 - 1) / (16 * 2048) * (16 * 2048), 0);
        }
        EXPECT_EQ(ReadBack(), want);
        sheet_->PressButton(ID_WIZNEXT);
        Settle();
        EXPECT_EQ(sheet_->m_finishPage.Item<QLabel>(1025)->text(),
                  "Korvane Wizard has successfully finished!");
        sheet_.reset();
        WaitForWorkers();
    }
}

TEST_F(KorvaneTest, EngineStepsThatFailOrGoOn) {
    const std::vector<std::string> prepared = {
        "T Started",
        "T Getting BUP (Buffer Underrun Protection) support...",
        "T BUP successfully got",
        "T Enabling BUP (Buffer Underrun Protection)...",
        "T BUP enabled successfully",
        "T Try to set choosed CD/DVD/Blu-Ray/HD-DVD speeds...",
        "T Speed successfully set",
    };
    struct Case {
        const char* what;
        std::function<void(Drive&)> fault;  // applied once the drive was chosen
        bool test;
        bool opc;
        std::vector<std::string> engine;
        bool success;
        bool blankAfter;  // nothing was written; otherwise the recorder decides what is left
    };
    const Case cases[] = {
        {"BUP refused", [](Drive& d) { d.faults.refuseBup = true; }, false, false,
         {"T Started", "T Getting BUP (Buffer Underrun Protection) support...",
          "T BUP successfully got", "T Enabling BUP (Buffer Underrun Protection)...",
          "T ENABLING BUP FAILED", "T Try to set choosed CD/DVD/Blu-Ray/HD-DVD speeds...",
          "T Speed successfully set", "T Writing data to the CD/DVD disc",
          "T Closing session...", "T Session closed", "T Burning Completed", "T Eject"},
         true, false},
        {"OPC refused", [](Drive& d) { d.faults.refuseOpc = true; }, false, true,
         Concat(prepared,
                {"T Sending OPC (Optimum Power Calibration)...", "T Sending OPC bError",
                 "T Closing session...", "T Session closed", "T Burning Completed", "T Eject"}),
         true, false},
        {"speeds not read back", [](Drive& d) { d.faults.refusePages = {0x2A}; }, false, true,
         {"T Started", "T Getting BUP (Buffer Underrun Protection) support...",
          "T BUP successfully got", "T Enabling BUP (Buffer Underrun Protection)...",
          "T BUP enabled successfully", "T Try to set choosed CD/DVD/Blu-Ray/HD-DVD speeds...",
          "- SETTING SPEEDS ERROR"},
         false, true},
        {"drive cannot be opened", [](Drive& d) { d.faults.openFails = true; }, false, true,
         {"T Started", "- CANNOT CREATE CDVDBURNERGRABBER"}, false, true},
        {"write fails", [](Drive& d) { d.faults.writeErrors = {20}; }, false, false,
         Concat(prepared, {"T Writing data to the CD/DVD disc", "- BURNING ERROR"}), false,
         false},
        {"close fails", [](Drive& d) { d.faults.closeFails = true; }, false, true,
         Concat(prepared, {"T Sending OPC (Optimum Power Calibration)...",
                           "T Closing session...", "- Could not close session"}),
         false, false},
        {"test write", [](Drive&) {}, true, true,
         Concat(prepared, {"T Writing data to the CD/DVD disc", "T Session closed",
                           "T Burning Completed", "T Eject"}),
         true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove_all(root() / "writer", ec);
        boxes.clear();
        Writer("cd-writer", "cd-r");
        ToImagePage();
        ChooseUpToSummary(TrackAtOnce, c.test, c.opc);
        EXPECT_EQ(sheet_->m_sendOpc, c.opc && !c.test);
        EditDrive("writer", c.fault);
        BurnToTheEnd();
        EXPECT_EQ(LogWithKinds(), Concat(Opening("Track-At-Once"), c.engine));
        EXPECT_EQ(FinishText(), c.success ? "Korvane Wizard has successfully finished!"
                                          : "Korvane Wizard has finished with error.");
        EXPECT_EQ(korvane::gBurnJob.burner, nullptr);  // released by the engine or the page
        EXPECT_TRUE(sheet_->Button(ID_WIZNEXT)->isEnabled());
        EXPECT_FALSE(sheet_->Button(ID_WIZBACK)->isEnabled());
        EXPECT_FALSE(sheet_->m_burningPage.Running());
        const Drive after = Stored();
        ASSERT_TRUE(after.disc.has_value());
        if (c.blankAfter) {
            EXPECT_EQ(after.disc->state, DiscState::Blank);
        } else if (c.success) {
            EXPECT_EQ(after.disc->state, DiscState::Appendable);
        }
        EXPECT_EQ(after.trayOpen, c.success);  // only a success ejects
        EXPECT_TRUE(boxes.empty());
        sheet_.reset();
        WaitForWorkers();
    }
}

TEST_F(KorvaneTest, RefusedImagesEndWithABurningErrorBeforeAnythingIsWritten) {
    struct Case {
        const char* what;
        std::function<fs::path(const fs::path&)> image;
        const char* medium;
    };
    const Case cases[] = {
        {"empty image",
         [](const fs::path& dir) {
             testing_support::WriteText(dir / "empty.iso", "");
             return dir / "empty.iso";
         },
         "cd-r"},
        {"image larger than the disc",
         [](const fs::path& dir) {
             fs::path big = dir / "big.iso";
             testing_support::WriteText(big, "x");
             fs::resize_file(big, 900ull * 1024 * 1024);  // sparse, more than 80 minutes
             return big;
         },
         "cd-r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove_all(root() / "writer", ec);
        Writer("cd-writer", c.medium);
        ToImagePage();
        image_ = c.image(images_.path());
        ChooseUpToSummary(DiscAtOncePq, false, false);
        BurnToTheEnd();
        const std::vector<std::string> lines = LogTexts();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "BURNING ERROR");
        EXPECT_EQ(FinishText(), "Korvane Wizard has finished with error.");
        EXPECT_EQ(Stored().disc->state, DiscState::Blank);
        sheet_.reset();
        WaitForWorkers();
        image_.clear();
    }
}

TEST_F(KorvaneTest, CancelConfirmedDuringTheWrite) {
    Writer("cd-writer", "cd-r", [](Drive& d) {
        d.realTime = true;
        d.cd.write = {176};  // single speed: the write takes seconds
    });
    image_ = testing_support::MakeIsoImage(images_.path(), "SLOW", 2 * 1024 * 1024);
    ToImagePage();
    ChooseUpToSummary(TrackAtOnce, false, false);
    StartBurn();
    ASSERT_TRUE(SettleUntil([&] { return sheet_->m_burningPage.Running(); }));
    // No way back or on while the write runs; the percentage follows the write once a second.
    EXPECT_FALSE(sheet_->Button(ID_WIZBACK)->isEnabled());
    EXPECT_FALSE(sheet_->Button(ID_WIZNEXT)->isEnabled());
    auto* percent = sheet_->m_burningPage.Item<QLabel>(1017);
    EXPECT_TRUE(percent->isVisible());
    ASSERT_TRUE(SettleUntil([&] { return percent->text() != "0%"; }, 5000));
    EXPECT_TRUE(percent->text().endsWith('%'));
    EXPECT_EQ(percent->text(),
              QString::number(sheet_->m_burningPage.Item<QProgressBar>(1012)->value()) + "%");
    // Closing is refused while writing; Cancel asks, and No changes nothing.
    sheet_->close();
    Settle();
    EXPECT_TRUE(sheet_->isVisible());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text,
              "Sorry, cannot close application now. Please wait for burning completion");
    SetMessageBoxHook([&](const MessageBoxCall& call) {
        boxes.push_back(call);
        return IDNO;
    });
    sheet_->PressButton(IDCANCEL);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].text, "Burning is not completed. Do you want to cancel it?");
    EXPECT_EQ(boxes[1].title, "Korvane");
    EXPECT_EQ(boxes[1].flags & MB_TYPEMASK, MB_YESNO);
    EXPECT_EQ(boxes[1].flags & MB_ICONMASK, 0u);
    EXPECT_TRUE(sheet_->m_burningPage.Running());
    EXPECT_FALSE(sheet_->m_burningPage.CancelBoxShown());
    SetMessageBoxHook([&](const MessageBoxCall& call) {
        boxes.push_back(call);
        return IDYES;
    });
    sheet_->PressButton(IDCANCEL);
    EXPECT_TRUE(sheet_->isVisible());
    ASSERT_TRUE(sheet_->m_burningPage.CancelBoxShown());
    CWaitDialog* box = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* b = dynamic_cast<CWaitDialog*>(w); b != nullptr && b->isVisible())
            box = b;
    }
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), "Cancel burning");
    EXPECT_EQ(box->ActionText(), "Korvane Wizard cancels burning. ");
    EXPECT_FALSE(box->CancelShown());
    ASSERT_TRUE(SettleUntil([&] { return RunEnded(); }, 20000));
    Settle();
    const std::vector<std::string> lines = LogWithKinds();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"T Cancelling", "- BURNING ERROR",
                                        "T Burning cancelled"}));
    EXPECT_EQ(CWaitThread::Open(), 0);
    EXPECT_EQ(korvane::gBurnJob.burner, nullptr);
    EXPECT_NE(Stored().disc->state, DiscState::Closed);
    sheet_->PressButton(ID_WIZNEXT);
    Settle();
    EXPECT_EQ(sheet_->m_finishPage.Item<QLabel>(1025)->text(), "Burning  was cancelled by user.");
}

// Next twice in quick succession on the summary, by mouse or by Enter: both arrive before the
// burning page's buttons could have changed. The second must not leave the running burn.
TEST_F(KorvaneTest, QuickSecondNextOnTheSummaryStaysWithTheBurn) {
    Writer("cd-writer", "cd-r", [](Drive& d) {
        d.realTime = true;
        d.cd.write = {176};  // single speed: the write takes seconds
    });
    image_ = testing_support::MakeIsoImage(images_.path(), "SLOW", 2 * 1024 * 1024);
    for (const bool keys : {false, true}) {
        SCOPED_TRACE(keys ? "Enter twice" : "two clicks");
        EditDrive("writer", [](Drive& d) { d.disc = BlankDisc(FindMedium("cd-r")); });
        boxes.clear();
        SetMessageBoxHook([&](const MessageBoxCall& call) {
            boxes.push_back(call);
            return IDYES;
        });
        ToImagePage();
        ChooseUpToSummary(TrackAtOnce, false, false);
        for (int i = 0; i < 2; ++i) {
            if (keys) {
                PostKey(sheet_.get(), Qt::Key_Return);
            } else {
                PostClick(sheet_->Button(ID_WIZNEXT));
            }
        }
        Settle();
        EXPECT_EQ(sheet_->GetActiveIndex(), kBurningPage);
        EXPECT_TRUE(sheet_->m_burningPage.UnderWay());
        ASSERT_TRUE(SettleUntil([&] { return sheet_->m_burningPage.Running(); }));
        // The page holds on whatever reaches it; closing is refused while it writes.
        EXPECT_EQ(sheet_->m_burningPage.OnWizardNext(), -1);
        EXPECT_EQ(sheet_->m_burningPage.OnWizardBack(), -1);
        sheet_->close();
        Settle();
        EXPECT_TRUE(sheet_->isVisible());
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text,
                  "Sorry, cannot close application now. Please wait for burning completion");
        // Cancel still reaches the write, and the finish page tells how it ended.
        sheet_->PressButton(IDCANCEL);
        ASSERT_TRUE(SettleUntil([&] { return RunEnded(); }, 20000));
        Settle();
        EXPECT_EQ(LogTexts().back(), "Burning cancelled");
        EXPECT_NE(Stored().disc->state, DiscState::Closed);
        sheet_->PressButton(ID_WIZNEXT);
        Settle();
        EXPECT_EQ(sheet_->GetActiveIndex(), kBurningPage + 1);
        EXPECT_EQ(FinishText(), "Burning  was cancelled by user.");
        EXPECT_TRUE(sheet_->Button(ID_WIZFINISH)->isVisible());
        sheet_.reset();
        WaitForWorkers();
    }
}

TEST_F(KorvaneTest, CancelConfirmedAsTheBurnSucceedsEndsWithTheSuccess) {
    // Every command is slow, so the engine is still ejecting when the cancel comes.
    Writer("cd-writer", "cd-r", [](Drive& d) { d.latencyMs = 40; });
    ToImagePage();
    ChooseUpToSummary(DiscAtOncePq, false, false);
    StartBurn();
    ASSERT_TRUE(SettleUntil(
        [&] {
            const std::vector<std::string> lines = LogTexts();
            return !lines.empty() && lines.back() == "Eject";
        },
        60000));
    SetMessageBoxHook([&](const MessageBoxCall& call) {
        boxes.push_back(call);
        return IDYES;
    });
    sheet_->PressButton(IDCANCEL);
    ASSERT_TRUE(SettleUntil([&] { return RunEnded(); }, 20000));
    Settle(100);
    EXPECT_EQ(FinishText(), "Korvane Wizard has successfully finished!");
    EXPECT_EQ(CWaitThread::Open(), 0);
    EXPECT_FALSE(sheet_->m_burningPage.CancelBoxShown());
    EXPECT_EQ(ReadBack(), ReadFile(Image()));
}

TEST_F(KorvaneTest, CancelWhilePreparingEndsTheProgramAndLeavesTheDriveSound) {
    Writer("cd-writer", "cd-r");
    ToImagePage();
    ChooseUpToSummary(TrackAtOnce, false, true);
    EditDrive("writer", [](Drive& d) { d.latencyMs = 200; });
    StartBurn();
    EXPECT_FALSE(sheet_->m_burningPage.Running());
    sheet_->PressButton(IDCANCEL);
    EXPECT_TRUE(boxes.empty());
    EXPECT_FALSE(sheet_->isVisible());
    EXPECT_EQ(sheet_->result(), IDCANCEL);
    sheet_.reset();  // the window goes while the engine still prepares
    WaitForWorkers();
    const Drive after = Stored();
    ASSERT_TRUE(after.disc.has_value());
    EXPECT_EQ(after.disc->state, DiscState::Blank);
    // The drive was released: it opens exclusively again.
    DiscHandle h = nullptr;
    EXPECT_EQ(DiscLib_CdvdBurnerGrabber_CreateEx(&h, errorText_, kDiscErrorTextSize,
                                                  &systemError_, &failure_, nullptr, nullptr,
                                                  "CdRom0", 0),
              kDiscOk)
        << errorText_;
    DiscLib_Destroy(&h);
}

TEST_F(KorvaneTest, WizardClosedDuringTheCalibrationStopsItAtTheNextCommand) {
    Writer("cd-writer", "cd-r");
    ToImagePage();
    ChooseUpToSummary(TrackAtOnce, false, true);
    // From here on the disc stays "becoming ready" for long: the calibration waits and retries.
    EditDrive("writer", [](Drive& d) {
        d.faults.becomingReady = 1000;
        d.latencyMs = 20;
    });
    StartBurn();
    ASSERT_TRUE(SettleUntil([&] {
        const std::vector<std::string> lines = LogTexts();
        return !lines.empty() && lines.back() == "Sending OPC (Optimum Power Calibration)...";
    }));
    sheet_->PressButton(IDCANCEL);
    EXPECT_TRUE(boxes.empty());
    EXPECT_FALSE(sheet_->isVisible());
    const uint64_t atClose = DiscLib_CommandCount();
    sheet_.reset();
    WaitForWorkers();
    EXPECT_LE(DiscLib_CommandCount() - atClose, 1u);  // the one under way at the close
    EXPECT_EQ(Stored().disc->state, DiscState::Blank);
    // The engine released the drive: it opens exclusively again.
    DiscHandle h = nullptr;
    EXPECT_EQ(DiscLib_CdvdBurnerGrabber_CreateEx(&h, errorText_, kDiscErrorTextSize, &systemError_,
                                                  &failure_, nullptr, nullptr, "CdRom0", 0),
              kDiscOk)
        << errorText_;
    DiscLib_Destroy(&h);
}

TEST_F(KorvaneTest, ImagePageShowsSizesAndChecksTheFile) {
    Writer("dvd-writer", "dvd+r");
    ToImagePage();
    CPPImageSelection& page = sheet_->m_imagePage;
    const QString free = QString::number(sheet_->m_device.freeBytes / 1024 / 1024) + ".00";
    EXPECT_EQ(page.InfoLine()->text(), "File size: 0.00 Mb      Disc size: " + free + " Mb");
    EXPECT_FALSE(sheet_->Button(ID_WIZNEXT)->isEnabled());
    EXPECT_TRUE(sheet_->Button(ID_WIZBACK)->isEnabled());

    // A file that cannot be opened as an image: the path stays, Next says so too.
    Browse(images_.path());  // a folder
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Incorrect image file path");
    EXPECT_EQ(boxes[0].flags & MB_ICONMASK, MB_ICONERROR);
    EXPECT_EQ(page.InfoLine()->text(), "File size: 0.00 Mb      Disc size: " + free + " Mb");
    EXPECT_TRUE(sheet_->Button(ID_WIZNEXT)->isEnabled());
    sheet_->PressButton(ID_WIZNEXT);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].text, "Incorrect image file path");
    EXPECT_EQ(sheet_->GetActiveIndex(), kImagePage);

    // A cancelled dialog changes nothing.
    chosen_.clear();
    page.Item<QPushButton>(1000)->click();
    EXPECT_EQ(page.PathBox()->text().toStdString(), images_.path().string());

    // A file larger than the disc is shown and accepted.
    const fs::path big = images_.path() / "big.iso";
    testing_support::WriteText(big, "");
    fs::resize_file(big, static_cast<uintmax_t>(sheet_->m_device.freeBytes) + 4 * 1024 * 1024);
    Browse(big);
    EXPECT_EQ(boxes.size(), 2u);
    const int64_t bigMb = (sheet_->m_device.freeBytes + 4 * 1024 * 1024) / 1024 / 1024;
    EXPECT_EQ(page.InfoLine()->text(),
              "File size: " + QString::number(bigMb) + ".00 Mb      Disc size: " + free + " Mb");
    // Blanks belong to the name: "big.iso " is another file, here one that is not there.
    page.PathBox()->setText(QString::fromStdString(big.string()) + " ");
    sheet_->PressButton(ID_WIZNEXT);
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[2].text, "Incorrect image file path");
    EXPECT_EQ(sheet_->GetActiveIndex(), kImagePage);
    page.PathBox()->setText(QString::fromStdString(big.string()));
    sheet_->PressButton(ID_WIZNEXT);
    EXPECT_EQ(sheet_->GetActiveIndex(), kModePage);
    EXPECT_EQ(std::string(sheet_->m_imagePath), big.string());

    // Back shows the path and Next at once; an emptied box disables Next.
    sheet_->PressButton(ID_WIZBACK);
    Settle();
    EXPECT_EQ(page.PathBox()->text().toStdString(), big.string());
    EXPECT_TRUE(sheet_->Button(ID_WIZNEXT)->isEnabled());
    page.PathBox()->setText("");
    Settle();
    EXPECT_FALSE(sheet_->Button(ID_WIZNEXT)->isEnabled());
    page.PathBox()->setText(QString(300, 'a'));
    Settle();
    sheet_->PressButton(ID_WIZNEXT);
    ASSERT_EQ(boxes.size(), 4u);
    EXPECT_EQ(boxes[3].text, "The image file path is too long: at most 259 bytes are allowed.");
    EXPECT_EQ(sheet_->GetActiveIndex(), kImagePage);
    EXPECT_EQ(std::string(sheet_->m_imagePath), big.string());  // written by a good Next only
}

// The path is taken exactly as chosen, and what is not a regular file is refused without
// waiting on it: a named pipe would hold the window in open() until a writer came.
TEST_F(KorvaneTest, ImagePageTakesThePathAsChosenAndRefusesSpecialFiles) {
    Writer("cd-writer", "cd-r");
    ToImagePage();
    CPPImageSelection& page = sheet_->m_imagePage;
    const fs::path plain = images_.path() / "sp.iso";
    const fs::path blank = images_.path() / "sp.iso ";
    testing_support::WritePatternFile(plain, 2 * 1024 * 1024);
    testing_support::WritePatternFile(blank, 3 * 1024 * 1024);
    testing_support::GuardedFifo fifo(images_.path() / "pipe.iso");

    Browse(fifo.path());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Incorrect image file path");
    sheet_->PressButton(ID_WIZNEXT);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].text, "Incorrect image file path");
    EXPECT_EQ(sheet_->GetActiveIndex(), kImagePage);
    EXPECT_FALSE(fifo.Tripped()) << "the page waited in open() for the pipe";

    Browse(blank);
    EXPECT_TRUE(page.InfoLine()->text().startsWith("File size: 3.00 Mb"))
        << page.InfoLine()->text().toStdString();
    sheet_->PressButton(ID_WIZNEXT);
    EXPECT_EQ(sheet_->GetActiveIndex(), kModePage);
    EXPECT_EQ(std::string(sheet_->m_imagePath), blank.string());
    EXPECT_EQ(boxes.size(), 2u);
}

TEST_F(KorvaneTest, SizesAreWholeMegabytes) {
    struct Case {
        int64_t file, disc;
        const char* text;
    };
    const Case cases[] = {
        {734003200, 0, "File size: 700.00 Mb      Disc size: 0.00 Mb"},
        {1048575, 4707319808, "File size: 0.00 Mb      Disc size: 4489.00 Mb"},
        {1048576, 1048576 * 3 - 1, "File size: 1.00 Mb      Disc size: 2.00 Mb"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CPPImageSelection::SizesText(c.file, c.disc).toStdString(), c.text);
    }
}

TEST_F(KorvaneTest, ModePageOffersWhatTheDriveAndDiscAllow) {
    Writer("cd-writer", "cd-r");
    ToImagePage();
    Browse(Image());
    struct Case {
        const char* what;
        bool dvd, raw, pq, sao, tao;
        std::vector<std::string> items;
        int choose;  // index chosen before Next
        int stored;
    };
    const Case cases[] = {
        {"DVD whatever the flags", true, true, true, true, false, {"Track-At-Once"}, 0, 0},
        {"CD, all modes",
         false,
         true,
         true,
         true,
         true,
         {"Disc-At-Once raw P-W", "Disc-At-Once PQ", "Session-At-Once", "Track-At-Once"},
         0,
         3},
        {"CD, PQ and TAO", false, false, true, false, true, {"Disc-At-Once PQ", "Track-At-Once"},
         1, 0},
        {"CD, SAO only", false, false, false, true, false, {"Session-At-Once"}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceRecord& d = sheet_->m_device;
        d.isDvdMedia = c.dvd;
        d.canDaoRawPw = c.raw;
        d.canDaoPq = c.pq;
        d.canSao = c.sao;
        d.canTao = c.tao;
        sheet_->SetActivePage(kModePage);
        Settle();
        QComboBox* modes = sheet_->m_modePage.Modes();
        std::vector<std::string> items;
        for (int i = 0; i < modes->count(); ++i)
            items.push_back(modes->itemText(i).toStdString());
        EXPECT_EQ(items, c.items);
        EXPECT_EQ(modes->currentIndex(), 0);
        modes->setCurrentIndex(c.choose);
        sheet_->PressButton(ID_WIZNEXT);
        EXPECT_EQ(sheet_->GetActiveIndex(), kOptionsPage);
        EXPECT_EQ(sheet_->m_burnMode, c.stored);
    }
    // A CD the drive reports no mode for: the user is told and stays.
    sheet_->m_device.isDvdMedia = false;
    sheet_->m_device.canDaoRawPw = sheet_->m_device.canDaoPq = false;
    sheet_->m_device.canSao = sheet_->m_device.canTao = false;
    sheet_->m_burnMode = 2;
    sheet_->SetActivePage(kModePage);
    Settle();
    EXPECT_EQ(sheet_->m_modePage.Modes()->count(), 0);
    sheet_->PressButton(ID_WIZNEXT);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text,
              "The drive reports no burning mode for this disc, so it cannot be burned here.");
    EXPECT_EQ(sheet_->GetActiveIndex(), kModePage);
    EXPECT_EQ(sheet_->m_burnMode, 2);
}

TEST_F(KorvaneTest, OptionsPageLocksOpcInTestModeAndListsTheSpeeds) {
    Writer("cd-writer", "cd-r");
    ToImagePage();
    Browse(Image());
    sheet_->m_device.writeSpeeds = {{706, "4.0x"}, {1400, "8.0x"}, {2800, "16.0x"}};
    sheet_->PressButton(ID_WIZNEXT);
    Settle();
    ASSERT_EQ(sheet_->GetActiveIndex(), kModePage);
    CWBurnerProp& page = sheet_->m_optionsPage;
    // First visit without test mode: OPC ticked and free.
    sheet_->PressButton(ID_WIZNEXT);
    Settle();
    EXPECT_TRUE(page.OpcBox()->isChecked());
    EXPECT_TRUE(page.OpcBox()->isEnabled());
    QComboBox* speeds = page.Speeds();
    ASSERT_EQ(speeds->count(), 3);
    EXPECT_EQ(speeds->itemText(0), "4.0x (706 KB/sec)");
    EXPECT_EQ(speeds->itemText(1), "8.0x (1400 KB/sec)");
    EXPECT_EQ(speeds->itemText(2), "16.0x (2800 KB/sec)");
    EXPECT_EQ(speeds->currentIndex(), 2);
    speeds->setCurrentIndex(0);
    sheet_->PressButton(ID_WIZNEXT);
    EXPECT_EQ(sheet_->m_speed, 706);
    EXPECT_EQ(sheet_->m_speedText, "4.0x (706 KB/sec)");
    EXPECT_TRUE(sheet_->m_sendOpc);
    // Back to the mode page, test mode on: OPC cleared and locked, the last speed again.
    sheet_->PressButton(ID_WIZBACK);
    sheet_->PressButton(ID_WIZBACK);
    Settle();
    ASSERT_EQ(sheet_->GetActiveIndex(), kModePage);
    sheet_->m_modePage.TestBox()->setChecked(true);
    sheet_->PressButton(ID_WIZNEXT);
    Settle();
    EXPECT_TRUE(sheet_->m_testMode);
    EXPECT_FALSE(page.OpcBox()->isChecked());
    EXPECT_FALSE(page.OpcBox()->isEnabled());
    EXPECT_EQ(speeds->currentIndex(), 2);
    sheet_->PressButton(ID_WIZNEXT);
    EXPECT_FALSE(sheet_->m_sendOpc);
    EXPECT_EQ(sheet_->m_speed, 2800);
    // Test mode off again: OPC free but still cleared, until ticked.
    sheet_->PressButton(ID_WIZBACK);
    sheet_->PressButton(ID_WIZBACK);
    Settle();
    EXPECT_TRUE(sheet_->m_modePage.TestBox()->isChecked());  // the choice is kept
    sheet_->m_modePage.TestBox()->setChecked(false);
    sheet_->PressButton(ID_WIZNEXT);
    Settle();
    EXPECT_TRUE(page.OpcBox()->isEnabled());
    EXPECT_FALSE(page.OpcBox()->isChecked());
    page.OpcBox()->setChecked(true);
    sheet_->PressButton(ID_WIZNEXT);
    EXPECT_TRUE(sheet_->m_sendOpc);
    // Ticked on the way back is remembered too.
    sheet_->PressButton(ID_WIZBACK);
    Settle();
    EXPECT_TRUE(page.OpcBox()->isChecked());
    // A drive that offers no speed: the user is told and stays.
    sheet_->m_device.writeSpeeds.clear();
    sheet_->PressButton(ID_WIZBACK);
    sheet_->PressButton(ID_WIZNEXT);
    Settle();
    EXPECT_EQ(speeds->count(), 0);
    sheet_->PressButton(ID_WIZNEXT);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text,
              "The drive reports no burning speed for this disc, so it cannot be burned here.");
    EXPECT_EQ(sheet_->GetActiveIndex(), kOptionsPage);
    EXPECT_EQ(sheet_->m_speed, 2800);
}

TEST_F(KorvaneTest, SummaryListsEveryChoice) {
    Writer("cd-writer", "cd-r");
    ToImagePage();
    struct Case {
        int32_t transport;
        int32_t mode;
        bool opc, test;
        const char* modeLine;
        const char* transportLine;
    };
    const Case cases[] = {
        {0, SessionAtOnce, true, false, "Session-At-Once", "ASPI"},
        {1, DiscAtOnceRawPw, false, true, "Disc-At-Once raw PW", "SPTI"},
        {1, 7, false, false, "", "SPTI"},
    };
    for (const Case& c : cases) {
        sheet_->m_transport = c.transport;
        sheet_->m_burnMode = c.mode;
        sheet_->m_sendOpc = c.opc;
        sheet_->m_testMode = c.test;
        sheet_->m_speedText = "16.0x (2800 KB/sec)";
        std::strcpy(sheet_->m_imagePath, "/images/my disc.iso");
        sheet_->SetActivePage(kSummaryPage);
        Settle();
        const std::string expected =
            std::string("Drive: CD-RW 48X VIRTUAL (1.00)\r\nTransport: ") + c.transportLine +
            "\r\nDisc Type: CD-R\r\nSelected image file name: /images/my disc.iso\r\n"
            "Burning Speed: 16.0x (2800 KB/sec)\r\nSend OPC: " +
            (c.opc ? "Yes" : "No") + "\r\nBurning Mode: " + c.modeLine +
            "\r\nTest Write: " + (c.test ? "Yes" : "No") + "\r\n";
        EXPECT_EQ(sheet_->m_summaryPage.Summary().toStdString(), expected);
    }
}

TEST_F(KorvaneTest, ProgressIsTruncatedAndNeverFromAnEmptyTotal) {
    struct Case {
        int32_t code;
        int64_t total, done;
        int32_t percent;
    };
    const Case cases[] = {
        {kDiscEventWriteProgress, 1000, 999, 99}, {kDiscEventWriteProgress, 3, 1, 33},
        {kDiscEventWriteProgress, 700, 700, 100}, {kDiscEventWriteProgress, 0, 0, -1},
        {kDiscEventReadProgress, 10, 5, -1},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard lock(korvane::percentLock);
            korvane::burnPercent = -1;
        }
        int64_t total = c.total, done = c.done;
        korvane::BurnProgressCallback(c.code, nullptr, &total, &done);
        std::lock_guard lock(korvane::percentLock);
        EXPECT_EQ(korvane::burnPercent, c.percent) << c.total << " " << c.done;
    }
}

// The saved log is made as any new file of the user's is: 0666 less the umask.
TEST_F(KorvaneTest, SavedLogTakesTheUmask) {
    Writer("cd-writer", "cd-r");
    ToImagePage();
    ChooseUpToSummary(TrackAtOnce, true, false);
    BurnToTheEnd();
    testing_support::TempDir out;
    for (const mode_t umask : {mode_t{002}, mode_t{077}}) {
        ScopedUmask mask(umask);
        const fs::path log = out.path() / ("burn" + std::to_string(umask) + ".log");
        EXPECT_EQ(SaveLogByClick(sheet_->m_burningPage.Item<QPushButton>(1018), log),
                  static_cast<int>(0666 & ~umask));
    }
    EXPECT_TRUE(boxes.empty());
}

TEST_F(KorvaneTest, VantrelGrabsWhatKorvaneBurned) {
    Writer("cd-writer", "cd-r");
    ToImagePage();
    ChooseUpToSummary(DiscAtOncePq, false, false);
    BurnToTheEnd();
    ASSERT_EQ(FinishText(), "Korvane Wizard has successfully finished!");
    sheet_.reset();
    WaitForWorkers();
    std::string error;
    ASSERT_TRUE(LoadTray(root(), "writer", error)) << error;

    testing_support::TempDir out;
    CWTrackList::SetFolderHook([&](QWidget*) { return QString::fromStdString(out.path()); });
    auto vantrel = std::make_unique<CPSVantrel>(QStringLiteral("Vantrel Wizard"));
    vantrel->show();
    Settle();
    vantrel->PressButton(ID_WIZNEXT);
    Settle();
    vantrel->PressButton(ID_WIZNEXT);
    ASSERT_TRUE(SettleUntil(
        [&] { return !vantrel->m_devicePage.Waiting() && CWaitThread::Open() == 0; }));
    vantrel->PressButton(ID_WIZNEXT);
    ASSERT_TRUE(SettleUntil([&] {
        return vantrel->GetActiveIndex() == 3 && !vantrel->m_trackListPage.Waiting() &&
               CWaitThread::Open() == 0;
    }));
    Settle();
    vantrel->m_trackListPage.Item<QPushButton>(1002)->click();
    vantrel->PressButton(ID_WIZNEXT);
    Settle();
    vantrel->PressButton(ID_WIZNEXT);
    ASSERT_TRUE(SettleUntil(
        [&] { return !vantrel->m_finishText.isEmpty() && vantrel->Button(ID_WIZNEXT)->isEnabled(); },
        60000));
    EXPECT_EQ(vantrel->m_finishText, "You have successfully completed the Vantrel Wizard.");
    EXPECT_EQ(ReadFile(out.path() / "track1.iso"), ReadFile(Image()));
    CWTrackList::SetFolderHook(nullptr);
    vantrel.reset();
    WaitForWorkers();
}

}  // namespace
