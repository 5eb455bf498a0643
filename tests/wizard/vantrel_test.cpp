// Vantrel from end to end on virtual drives: the track list, the summary, the grabbing page
// with its engine, and the files they leave.
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <algorithm>
#include <sys/stat.h>
#include <memory>

#include "disclib/virtual/manage.h"
#include "disclib/wav.h"
#include "grabber/files_list.h"
#include "grabber/vantrel_sheet.h"
#include "platform/sync.h"
#include "tests/wizard/wizard_fixture.h"
#include "wizard/wait_dialog.h"

namespace fs = std::filesystem;
using namespace disclib::vdrive;
using namespace platform;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::WriteText;

namespace {

class VantrelTest : public WizardTest {
protected:
    void SetUp() override {
        WizardTest::SetUp();
        out_ = std::make_unique<testing_support::TempDir>();
        CWTrackList::SetFolderHook(
            [this](QWidget*) { return QString::fromStdString(out_->path().string()); });
    }
    void TearDown() override {
        CWTrackList::SetFolderHook(nullptr);
        sheet_.reset();
        WaitForWorkers();
        WizardTest::TearDown();
    }
    fs::path Out(const std::string& name) const { return out_->path() / name; }

    // A mixed-mode CD: data, then two tones.
    void MixedModeDrive(const std::function<void(Drive&)>& edit = {}) {
        iso_ = testing_support::MakeIsoImage(root(), "MIXED");
        MakeDrive("reader", "cd-rom");
        ASSERT_TRUE(testing_support::InsertMixedModeDisc(root(), "reader", iso_, {0.4, 0.8}));
        if (edit)
            EditDrive("reader", edit);
    }
    // The samples of a WAV file, padded to whole CD blocks.
    std::vector<uint8_t> Samples(const fs::path& wav) {
        disclib::WavInfo info;
        std::string error;
        EXPECT_TRUE(disclib::ReadWavInfo(wav, info, error)) << error;
        std::vector<uint8_t> bytes = ReadFile(wav);
        std::vector<uint8_t> samples(
            bytes.begin() + static_cast<long>(info.dataOffset),
            bytes.begin() + static_cast<long>(info.dataOffset + info.dataSize));
        samples.resize((samples.size() + 2351) / 2352 * 2352, 0);
        return samples;
    }

    // From the welcome page to the track list, with the tracks read.
    void ToTrackList() {
        sheet_ = std::make_unique<CPSVantrel>(QStringLiteral("Vantrel Wizard"));
        sheet_->show();
        Settle();
        sheet_->PressButton(ID_WIZNEXT);
        Settle();
        sheet_->PressButton(ID_WIZNEXT);
        ASSERT_TRUE(SettleUntil(
            [&] { return !sheet_->m_devicePage.Waiting() && CWaitThread::Open() == 0; }));
        sheet_->PressButton(ID_WIZNEXT);
        ASSERT_TRUE(SettleUntil([&] {
            return sheet_->GetActiveIndex() == 3 && !sheet_->m_trackListPage.Waiting() &&
                   CWaitThread::Open() == 0;
        }));
        // The wait box gone, the window manager makes the wizard the active window again, so
        // that the focus moves with clicks there (the offscreen platform leaves that to us).
        sheet_->activateWindow();
        ASSERT_TRUE(SettleUntil([&] { return sheet_->isActiveWindow(); }));
        Settle();
    }
    QTreeWidget* Rows() { return sheet_->m_trackListPage.List(); }
    // Types `text` into a row's Output File cell as a hand does: a click on the cell opens the
    // editor, then select-all and the characters come queued, handled together with whatever is
    // queued after them (the next click stores the text as it takes the focus).
    void TypeIntoCell(int row, const QString& text) {
        auto* list = static_cast<CFilesListCtrl*>(Rows());
        const QRect cell = list->visualRect(list->model()->index(row, 3));
        PostClickAt(list->viewport(), QPointF(cell.center()));
        ASSERT_TRUE(SettleUntil(
            [&] { return list->Editor() != nullptr && list->Editor()->Row() == row; }));
        QWidget* editor = list->Editor();
        auto key = [&](int k, Qt::KeyboardModifiers mods, const QString& chars) {
            QCoreApplication::postEvent(editor, new QKeyEvent(QEvent::KeyPress, k, mods, chars));
            QCoreApplication::postEvent(editor,
                                        new QKeyEvent(QEvent::KeyRelease, k, mods, chars));
        };
        key(Qt::Key_A, Qt::ControlModifier, QString());
        for (const QChar c : text)
            key(Qt::Key_unknown, Qt::NoModifier, QString(c));
    }
    // Answers message boxes: Yes/No questions with `yesNo`, every other box with OK.
    void AnswerQuestionsWith(int yesNo) {
        SetMessageBoxHook([this, yesNo](const MessageBoxCall& call) {
            boxes.push_back(call);
            return (call.flags & MB_TYPEMASK) == MB_YESNO ? yesNo : IDOK;
        });
    }
    void Browse() { sheet_->m_trackListPage.Item<QPushButton>(1002)->click(); }
    // Through the summary into the grabbing page, and until the run has ended.
    void GrabToTheEnd() {
        sheet_->PressButton(ID_WIZNEXT);
        Settle();
        ASSERT_EQ(sheet_->GetActiveIndex(), 4);
        sheet_->PressButton(ID_WIZNEXT);
        ASSERT_EQ(sheet_->GetActiveIndex(), 5);
        ASSERT_TRUE(SettleUntil([&] { return RunEnded(); }, 60000));
        Settle();
    }
    // The run has ended once the page has chosen the finish text and offers Next.
    bool RunEnded() {
        return !sheet_->m_finishText.isEmpty() && sheet_->Button(ID_WIZNEXT)->isEnabled();
    }
    std::vector<std::string> LogTexts() {
        std::vector<std::string> lines;
        OperationLog& log = sheet_->m_grabbingPage.Log();
        for (int i = 0; i < log.Count(); ++i)
            lines.push_back(log.Text(i).toStdString());
        return lines;
    }

    std::unique_ptr<testing_support::TempDir> out_;
    std::unique_ptr<CPSVantrel> sheet_;
    fs::path iso_;
};

TEST_F(VantrelTest, GrabsAMixedModeDiscCompletely) {
    MixedModeDrive();
    ToTrackList();
    ASSERT_EQ(Rows()->topLevelItemCount(), 3);
    Browse();
    sheet_->PressButton(ID_WIZNEXT);
    Settle();
    EXPECT_EQ(sheet_->m_trackCount, 3);
    EXPECT_EQ(sheet_->m_summaryPage.Summary().toStdString(),
              "Drive: CD-ROM 52X VIRTUAL (1.00)\r\nTransport: SPTI\r\n"
              "Selected 3 track(s) for grabbing\r\n");
    sheet_->SetActivePage(3);  // back to the list: the choice is rebuilt, not added to
    ASSERT_TRUE(SettleUntil([&] { return !sheet_->m_trackListPage.Waiting(); }));
    Settle();
    GrabToTheEnd();
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(ReadFile(Out("track1.iso")), ReadFile(iso_));
    for (int i = 2; i <= 3; ++i) {
        const fs::path wav = Out("track" + std::to_string(i) + ".wav");
        disclib::WavInfo info;
        std::string error;
        ASSERT_TRUE(disclib::ReadWavInfo(wav, info, error)) << error;
        EXPECT_TRUE(disclib::IsCdAudio(info));
        EXPECT_EQ(Samples(wav), Samples(root() / ("tone" + std::to_string(i - 1) + ".wav")));
    }
    const std::vector<std::string> expected = {
        "Grabbing CD/DVD/Blu-Ray/HD-DVD",
        "Tracks",
        "Track #1 - " + Out("track1.iso").string(),
        "Track #2 - " + Out("track2.wav").string(),
        "Track #3 - " + Out("track3.wav").string(),
        "Destination device: VIRTUAL CD-ROM 52X",
        "Started",
        "Setting maximum supported CD/DVD/Blu-Ray/HD-DVD speeds...",
        "Speed successfully set",
        "Try to enable fast TOC reading...",
        "Fast read TOC is currently enable",
        "Grabbing track 1...",
        "Grabbing track 2...",
        "Grabbing track 3...",
        "Grabbing successfully completed",
    };
    EXPECT_EQ(LogTexts(), expected);
    OperationLog& log = sheet_->m_grabbingPage.Log();
    EXPECT_EQ(log.Time(2), "");  // track lines carry no time
    EXPECT_NE(log.Time(0), "");
    EXPECT_EQ(sheet_->m_grabbingPage.Item<QProgressBar>(1003)->value(), 100);
    EXPECT_FALSE(sheet_->m_grabbingPage.Item<QLabel>(1006)->isVisible());
    EXPECT_FALSE(sheet_->Button(ID_WIZBACK)->isEnabled());
    EXPECT_FALSE(sheet_->m_grabbingPage.Running());
    sheet_->PressButton(ID_WIZNEXT);
    Settle();
    EXPECT_EQ(sheet_->m_finishPage.Item<QLabel>(1052)->text(),
              "You have successfully completed the Vantrel Wizard.");
}

TEST_F(VantrelTest, ReadErrorInTheSecondTrackEndsTheRun) {
    MixedModeDrive();
    // Fails every retry: a block in the middle of track 2.
    EditDrive("reader", [](Drive& d) {
        const Track* t = d.disc->FindTrack(2);
        d.faults.readErrors = {t->start + 5};
    });
    ToTrackList();
    Browse();
    GrabToTheEnd();
    const std::vector<std::string> lines = LogTexts();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Grabbing track 2...");
    EXPECT_EQ(lines.back(), "GRABBING TRACK ERROR");
    EXPECT_EQ(sheet_->m_grabbingPage.Log().Time(static_cast<int>(lines.size()) - 1), "");
    EXPECT_EQ(sheet_->m_grabbingPage.TracksDone(), 2);
    EXPECT_TRUE(fs::exists(Out("track1.iso")));
    EXPECT_FALSE(fs::exists(Out("track2.wav")));
    EXPECT_FALSE(fs::exists(Out("track3.wav")));
    EXPECT_EQ(sheet_->m_finishText, "Vantrel Wizard has finished with error.");
}

TEST_F(VantrelTest, CancelConfirmedDuringATrack) {
    MixedModeDrive([](Drive& d) {
        d.realTime = true;
        d.cd.read = {176};  // single speed: the data track takes seconds
    });
    ToTrackList();
    Browse();
    sheet_->PressButton(ID_WIZNEXT);
    Settle();
    sheet_->PressButton(ID_WIZNEXT);
    ASSERT_TRUE(SettleUntil([&] { return sheet_->m_grabbingPage.Running(); }));
    Settle(300);
    SetMessageBoxHook([&](const MessageBoxCall& call) {
        boxes.push_back(call);
        return IDYES;
    });
    sheet_->close();  // closing is refused while running...
    Settle();
    EXPECT_TRUE(sheet_->isVisible());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text,
              "Sorry, cannot close application now. Please wait for grabbing completion");
    sheet_->PressButton(IDCANCEL);  // ...Cancel asks
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].text, "Grabbing is not completed. Do you want to cancel it?");
    EXPECT_EQ(boxes[1].title, "Vantrel");
    EXPECT_EQ(boxes[1].flags & MB_TYPEMASK, MB_YESNO);
    EXPECT_TRUE(sheet_->isVisible());
    ASSERT_TRUE(SettleUntil([&] { return RunEnded(); }, 20000));
    const std::vector<std::string> lines = LogTexts();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Canceling"), lines.end());
    EXPECT_EQ(lines.back(), "Grabbing canceled");
    EXPECT_NE(sheet_->m_grabbingPage.Log().Time(static_cast<int>(lines.size()) - 1), "");
    EXPECT_FALSE(fs::exists(Out("track1.iso")));
    sheet_->PressButton(ID_WIZNEXT);
    Settle();
    EXPECT_EQ(sheet_->m_finishPage.Item<QLabel>(1052)->text(), "Grabbing was canceled by user!");
}

// Next twice in quick succession on the summary, by mouse or by Enter: both arrive before the
// grabbing page's buttons could have changed. The second must not leave the running grab.
TEST_F(VantrelTest, QuickSecondNextOnTheSummaryStaysWithTheGrab) {
    MixedModeDrive([](Drive& d) {
        d.realTime = true;
        d.cd.read = {176};  // single speed: the data track takes seconds
    });
    for (const bool keys : {false, true}) {
        SCOPED_TRACE(keys ? "Enter twice" : "two clicks");
        boxes.clear();
        SetMessageBoxHook([&](const MessageBoxCall& call) {
            boxes.push_back(call);
            return IDYES;
        });
        ToTrackList();
        Browse();
        sheet_->PressButton(ID_WIZNEXT);
        Settle();
        ASSERT_EQ(sheet_->GetActiveIndex(), 4);
        for (int i = 0; i < 2; ++i) {
            if (keys) {
                PostKey(sheet_.get(), Qt::Key_Return);
            } else {
                PostClick(sheet_->Button(ID_WIZNEXT));
            }
        }
        Settle();
        EXPECT_EQ(sheet_->GetActiveIndex(), 5);
        EXPECT_TRUE(sheet_->m_grabbingPage.UnderWay());
        ASSERT_TRUE(SettleUntil([&] { return sheet_->m_grabbingPage.Running(); }));
        // The page holds on whatever reaches it; closing is refused while it grabs.
        EXPECT_EQ(sheet_->m_grabbingPage.OnWizardNext(), -1);
        EXPECT_EQ(sheet_->m_grabbingPage.OnWizardBack(), -1);
        sheet_->close();
        Settle();
        EXPECT_TRUE(sheet_->isVisible());
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text,
                  "Sorry, cannot close application now. Please wait for grabbing completion");
        // Cancel still reaches the grab, and the finish page tells how it ended.
        sheet_->PressButton(IDCANCEL);
        ASSERT_TRUE(SettleUntil([&] { return RunEnded(); }, 20000));
        EXPECT_EQ(LogTexts().back(), "Grabbing canceled");
        EXPECT_FALSE(fs::exists(Out("track1.iso")));
        sheet_->PressButton(ID_WIZNEXT);
        Settle();
        EXPECT_EQ(sheet_->GetActiveIndex(), 6);
        EXPECT_EQ(sheet_->m_finishPage.Item<QLabel>(1052)->text(),
                  "Grabbing was canceled by user!");
        EXPECT_TRUE(sheet_->Button(ID_WIZFINISH)->isVisible());
        sheet_.reset();
        WaitForWorkers();
    }
}

TEST_F(VantrelTest, CancelBeforeTheRunStartsClosesWithoutAQuestion) {
    MixedModeDrive();
    ToTrackList();
    Browse();
    sheet_->PressButton(ID_WIZNEXT);
    Settle();
    // A slow drive from here on: the engine is still preparing when Cancel comes.
    EditDrive("reader", [](Drive& d) { d.latencyMs = 200; });
    sheet_->PressButton(ID_WIZNEXT);
    EXPECT_FALSE(sheet_->m_grabbingPage.Running());
    sheet_->PressButton(IDCANCEL);
    EXPECT_TRUE(boxes.empty());
    EXPECT_FALSE(sheet_->isVisible());
    EXPECT_EQ(sheet_->result(), IDCANCEL);
    const uint64_t atClose = DiscLib_CommandCount();
    sheet_.reset();  // the window goes while the engine still works
    WaitForWorkers();
    EXPECT_FALSE(fs::exists(Out("track1.iso")));
    // The engine was still waiting to open the drive: the closed wizard's cancel stops the
    // first command it would send.
    EXPECT_EQ(DiscLib_CommandCount() - atClose, 0u);
}

TEST_F(VantrelTest, OverallPercentage) {
    struct Case {
        int done, count, percent, overall;
    };
    const Case cases[] = {
        {1, 4, 50, 37}, {0, 1, 99, 99}, {3, 3, 0, 100}, {0, 3, 100, 33}, {2, 3, 50, 82}};
    for (const Case& c : cases) {
        EXPECT_EQ(CWGrabbing::Overall(c.done, c.count, c.percent), c.overall);
    }
}

TEST_F(VantrelTest, TrackListProposesNamesByRowAndShowsSizes) {
    // A disc whose first track is number 2: a data track, then a 44-block audio track after a
    // 150-block pregap, then a 20-block audio track after a 30-block pregap. The sizes are those
    // the grab reads: the data track without the pregap after it, the first audio track with the
    // pregap before the next.
    const fs::path data = root() / "d.bin";
    testing_support::WritePatternFile(data, 100 * 2048);
    MakeDrive("reader", "cd-rom", [&](Drive& d) {
        Disc disc;
        disc.medium = FindMedium("cd-rom");
        Track t2;
        t2.number = 2;
        t2.end = 100;
        t2.extents = {Extent{0, 100, data.string(), 0, 2048}};
        Track t3;
        t3.number = 3;
        t3.mode = TrackMode::Audio;
        t3.pregapStart = 100;
        t3.start = 250;
        t3.end = 294;
        Track t4 = t3;
        t4.number = 4;
        t4.pregapStart = 294;
        t4.start = 324;
        t4.end = 344;
        disc.sessions.push_back(Session{{t2, t3, t4}, 344});
        d.disc = disc;
    });
    ToTrackList();
    ASSERT_EQ(Rows()->topLevelItemCount(), 3);
    const QString dir = sheet_->m_trackListPage.Directory()->text();
    EXPECT_EQ(Rows()->topLevelItem(0)->text(0), "2");
    EXPECT_EQ(Rows()->topLevelItem(0)->text(1), "Data Track");
    EXPECT_EQ(Rows()->topLevelItem(0)->text(2), "0.20");               // 100 blocks of 2048 bytes
    EXPECT_EQ(Rows()->topLevelItem(0)->text(3), dir + "/track1.iso");  // the row's place
    EXPECT_EQ(Rows()->topLevelItem(1)->text(1), "Audio Track");
    EXPECT_EQ(Rows()->topLevelItem(1)->text(2), "0.17");  // 44 + 30 blocks of 2352 bytes
    EXPECT_EQ(Rows()->topLevelItem(2)->text(2), "0.04");  // 20 blocks of 2352 bytes
    EXPECT_EQ(Rows()->topLevelItem(1)->text(3), dir + "/track2.wav");
    EXPECT_EQ(Rows()->topLevelItem(0)->checkState(0), Qt::Checked);
    EXPECT_EQ(Rows()->headerItem()->text(3), "Output File");

    // The folder chooser keeps each row's file name; an emptied row stays empty.
    Rows()->topLevelItem(1)->setText(3, QStringLiteral("   "));
    CWTrackList::SetFolderHook([](QWidget*) { return QStringLiteral("/"); });
    Browse();
    EXPECT_EQ(Rows()->topLevelItem(0)->text(3), "/track1.iso");  // the root takes no other '/'
    EXPECT_EQ(Rows()->topLevelItem(1)->text(3), "   ");

    // Next: an empty path, then no track at all.
    sheet_->PressButton(ID_WIZNEXT);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "File path for track #2 is empty");
    EXPECT_EQ(boxes[0].title, "Vantrel");
    Rows()->topLevelItem(0)->setCheckState(0, Qt::Unchecked);
    Rows()->topLevelItem(1)->setCheckState(0, Qt::Unchecked);
    Rows()->topLevelItem(2)->setCheckState(0, Qt::Unchecked);
    sheet_->PressButton(ID_WIZNEXT);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].text, "You must select at least one track");
    EXPECT_EQ(sheet_->GetActiveIndex(), 3);
}

TEST_F(VantrelTest, NextTestsEveryChosenFile) {
    MixedModeDrive();
    ToTrackList();
    Browse();
    WriteText(Out("track2.wav"), "keep me");
    const QString missing = QString::fromStdString(Out("no-such-folder/track3.wav").string());
    Rows()->topLevelItem(2)->setText(3, missing);
    sheet_->PressButton(ID_WIZNEXT);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Creating file '" + missing + " ' error!");
    EXPECT_EQ(boxes[0].title, "Vantrel Wizard");
    EXPECT_EQ(boxes[0].flags & MB_ICONMASK, MB_ICONERROR);
    EXPECT_EQ(sheet_->GetActiveIndex(), 3);
    // The tracks before the failing row are in the wizard state; their test files are gone, an
    // existing file is kept.
    EXPECT_EQ(sheet_->m_trackCount, 2);
    EXPECT_FALSE(fs::exists(Out("track1.iso")));
    EXPECT_EQ(ReadFile(Out("track2.wav")),
              (std::vector<uint8_t>{'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    Rows()->topLevelItem(2)->setCheckState(0, Qt::Unchecked);
    boxes.clear();
    AnswerQuestionsWith(IDYES);  // the file that is there may be replaced by the grab
    sheet_->PressButton(ID_WIZNEXT);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].text.contains(QString::fromStdString(Out("track2.wav").string())));
    EXPECT_EQ(sheet_->GetActiveIndex(), 4);
    EXPECT_EQ(ReadFile(Out("track2.wav")),
              (std::vector<uint8_t>{'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    EXPECT_EQ(sheet_->m_trackCount, 2);
    EXPECT_EQ(sheet_->m_trackNumbers, (std::vector<int32_t>{1, 2}));
}

// Next refuses, before anything is read, what the grab could not replace: a folder, a named
// pipe (never opened, so the window cannot hang on it), and a name whose temporary file beside
// it would be too long for the file system.
TEST_F(VantrelTest, NextRefusesTargetsTheGrabCouldNotWrite) {
    MixedModeDrive();
    ToTrackList();
    Browse();
    for (int i = 1; i < 3; ++i)
        Rows()->topLevelItem(i)->setCheckState(0, Qt::Unchecked);
    fs::create_directories(Out("folder.iso"));
    testing_support::GuardedFifo fifo(Out("pipe.iso"));
    // 255 bytes is the longest name; the grab's temporary name adds 12 to the target's.
    const std::string fits(243 - 4, 'f'), tooLong(244 - 4, 'l');
    struct Case {
        fs::path target;
        bool accepted;
    };
    const Case cases[] = {
        {Out("folder.iso"), false},
        {fifo.path(), false},
        {Out(tooLong + ".iso"), false},
        {Out(fits + ".iso"), true},
    };
    for (const Case& c : cases) {
        boxes.clear();
        ASSERT_EQ(sheet_->GetActiveIndex(), 3);  // the accepted case comes last
        const QString path = QString::fromStdString(c.target.string());
        Rows()->topLevelItem(0)->setText(3, path);
        sheet_->PressButton(ID_WIZNEXT);
        if (c.accepted) {
            EXPECT_TRUE(boxes.empty()) << c.target;
            EXPECT_EQ(sheet_->GetActiveIndex(), 4) << c.target;
        } else {
            ASSERT_EQ(boxes.size(), 1u) << c.target;
            EXPECT_EQ(boxes[0].text, "Creating file '" + path + " ' error!");
            EXPECT_EQ(sheet_->GetActiveIndex(), 3) << c.target;
        }
    }
    EXPECT_FALSE(fifo.Tripped()) << "Next waited in open() for the pipe";
    EXPECT_TRUE(fs::is_fifo(fifo.path()));
    EXPECT_TRUE(fs::is_directory(Out("folder.iso")));
    // Nothing was left beside the targets.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out_->path()))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"folder.iso", "pipe.iso"}));
}

// Two chosen tracks that name one file, however the names are written, are refused at Next with
// both tracks named: the grab would leave only the last of them. Typed into the cells, with the
// click on Next queued behind the keys.
TEST_F(VantrelTest, NextRefusesTwoTracksIntoOneFile) {
    MixedModeDrive();
    ToTrackList();
    Browse();
    fs::create_directories(Out("sub"));
    fs::create_directory_symlink(out_->path(), Out("link"));
    const QString song = QString::fromStdString(Out("song.wav").string());
    struct Case {
        const char* what;
        QString second;
        bool same;
    };
    const Case cases[] = {
        {"the same text", song, true},
        {"through ..", QString::fromStdString(Out("sub/../song.wav").string()), true},
        {"through ./", QString::fromStdString((out_->path() / "." / "song.wav").string()), true},
        {"through a symlinked folder", QString::fromStdString(Out("link/song.wav").string()),
         true},
        {"another name", QString::fromStdString(Out("song2.wav").string()), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        boxes.clear();
        ASSERT_EQ(sheet_->GetActiveIndex(), 3);  // the accepted case comes last
        TypeIntoCell(1, song);
        TypeIntoCell(2, c.second);
        PostClick(sheet_->Button(ID_WIZNEXT));
        Settle();
        EXPECT_EQ(Rows()->topLevelItem(1)->text(3), song);
        EXPECT_EQ(Rows()->topLevelItem(2)->text(3), c.second);
        if (c.same) {
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].text, "Tracks #2 and #3 would be saved into the same file '" +
                                         c.second + "'. Choose another file for one of them.");
            EXPECT_EQ(boxes[0].title, "Vantrel");
            EXPECT_EQ(boxes[0].flags & MB_TYPEMASK, MB_OK);
            EXPECT_EQ(sheet_->GetActiveIndex(), 3);
        } else {
            EXPECT_TRUE(boxes.empty());
            EXPECT_EQ(sheet_->GetActiveIndex(), 4);
        }
    }
    // Only the folders made above are there: the checks leave nothing behind.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out_->path()))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"link", "sub"}));
}

// Files an earlier grab left under the proposed names are replaced only when the user says so,
// in one question at Next that lists them; No stays on the page with the files untouched. A
// file picked with "..." was asked about by its dialog and is not asked about again.
TEST_F(VantrelTest, NextAsksOnceBeforeReplacingFilesThatAreThere) {
    MixedModeDrive();
    ToTrackList();
    Browse();
    WriteText(Out("track1.iso"), "first disc's image");
    WriteText(Out("track3.wav"), "first disc's song");
    const std::vector<uint8_t> oldSong = ReadFile(Out("track3.wav"));
    const QString iso = QString::fromStdString(Out("track1.iso").string());
    const QString wav = QString::fromStdString(Out("track3.wav").string());
    const QString question =
        "These files already exist:\n\n" + iso + "\n" + wav + "\n\nDo you want to replace them?";

    // Next twice in quick succession, No to each question: both ask, nothing moves.
    AnswerQuestionsWith(IDNO);
    PostClick(sheet_->Button(ID_WIZNEXT));
    PostClick(sheet_->Button(ID_WIZNEXT));
    Settle();
    ASSERT_EQ(boxes.size(), 2u);
    for (const MessageBoxCall& box : boxes) {
        EXPECT_EQ(box.text, question);
        EXPECT_EQ(box.title, "Vantrel");
        EXPECT_EQ(box.flags & MB_TYPEMASK, MB_YESNO);
    }
    EXPECT_EQ(sheet_->GetActiveIndex(), 3);
    EXPECT_EQ(ReadFile(Out("track3.wav")), oldSong);

    // The iso picked again with "...": the dialog asked for it, so only the song is asked about.
    CFilesListCtrl::SetSaveFileHook([&](QWidget*, const QString&, const QString&) { return iso; });
    auto* list = static_cast<CFilesListCtrl*>(Rows());
    ASSERT_NE(list->EditCell(0, 3), nullptr);
    list->Editor()->Button()->click();
    CFilesListCtrl::SetSaveFileHook(nullptr);
    Settle();
    ASSERT_EQ(Rows()->topLevelItem(0)->text(3), iso);
    boxes.clear();
    AnswerQuestionsWith(IDYES);
    PostClick(sheet_->Button(ID_WIZNEXT));
    Settle();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text,
              "These files already exist:\n\n" + wav + "\n\nDo you want to replace them?");
    ASSERT_EQ(sheet_->GetActiveIndex(), 4);

    // Yes: the grab replaces them.
    sheet_->PressButton(ID_WIZNEXT);
    ASSERT_TRUE(SettleUntil([&] { return RunEnded(); }, 60000));
    EXPECT_EQ(ReadFile(Out("track1.iso")), ReadFile(iso_));
    EXPECT_EQ(Samples(Out("track3.wav")), Samples(root() / "tone2.wav"));
    EXPECT_EQ(boxes.size(), 1u);
}

// The saved log is made as the grabbed files beside it are: 0666 less the umask.
TEST_F(VantrelTest, SavedLogTakesTheUmaskAsTheGrabbedFiles) {
    MixedModeDrive();
    ToTrackList();
    Browse();
    for (int i = 1; i < 3; ++i)
        Rows()->topLevelItem(i)->setCheckState(0, Qt::Unchecked);
    ScopedUmask mask(002);
    GrabToTheEnd();
    EXPECT_EQ(fs::status(Out("track1.iso")).permissions(), fs::perms(0664));
    EXPECT_EQ(SaveLogByClick(sheet_->m_grabbingPage.Item<QPushButton>(1004), Out("grab.log")),
              0664);
    EXPECT_TRUE(boxes.empty());
    const std::vector<uint8_t> log = ReadFile(Out("grab.log"));
    EXPECT_NE(std::string(log.begin(), log.end()).find("Grabbing successfully completed\n"),
              std::string::npos);
}

// A question over many files names the first ten and counts the others, so that the box stays
// smaller than the screen.
TEST_F(VantrelTest, QuestionOverManyFilesCountsTheRest) {
    MakeDrive("reader", "cd-rom", [&](Drive& d) {
        Disc disc;
        disc.medium = FindMedium("cd-rom");
        Session session;
        for (int32_t n = 1; n <= 12; ++n) {
            Track t;
            t.number = n;
            t.mode = TrackMode::Audio;
            t.pregapStart = t.start = (n - 1) * 300;
            t.end = n * 300;
            session.tracks.push_back(t);
        }
        session.leadOut = 12 * 300;
        disc.sessions.push_back(session);
        d.disc = disc;
    });
    ToTrackList();
    Browse();
    ASSERT_EQ(Rows()->topLevelItemCount(), 12);
    QStringList names;
    for (int n = 1; n <= 12; ++n) {
        WriteText(Out("track" + std::to_string(n) + ".wav"), "old");
        if (n <= 10)
            names << QString::fromStdString(Out("track" + std::to_string(n) + ".wav").string());
    }
    AnswerQuestionsWith(IDNO);
    PostClick(sheet_->Button(ID_WIZNEXT));
    Settle();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "These files already exist:\n\n" + names.join('\n') +
                                 "\nand 2 more\n\nDo you want to replace them?");
    EXPECT_EQ(sheet_->GetActiveIndex(), 3);
}

TEST_F(VantrelTest, UnreadableDiscLeavesAnEmptyListAndSaysSo) {
    MixedModeDrive();
    ToTrackList();
    ASSERT_EQ(Rows()->topLevelItemCount(), 3);
    EditDrive("reader", [](Drive& d) { d.faults.refuseCommands = {0x43}; });
    sheet_->m_trackListPage.Item<QPushButton>(1001)->click();  // Refresh
    ASSERT_TRUE(SettleUntil(
        [&] { return !sheet_->m_trackListPage.Waiting() && CWaitThread::Open() == 0; }));
    Settle();
    EXPECT_EQ(Rows()->topLevelItemCount(), 0);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].flags & MB_ICONMASK, MB_ICONERROR);
    EXPECT_TRUE(sheet_->Button(ID_WIZBACK)->isEnabled());
    EXPECT_TRUE(sheet_->Button(IDCANCEL)->isEnabled());
    EXPECT_TRUE(sheet_->m_trackListPage.Item<QPushButton>(1001)->isEnabled());
}

}  // namespace
