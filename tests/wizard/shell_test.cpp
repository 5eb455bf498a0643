// The shell around the pages: start-up with one copy at most, the About box and its links,
// help, the close guard, and the operation log.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QContextMenuEvent>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <regex>

#include "burner/korvane_sheet.h"
#include "grabber/vantrel_sheet.h"
#include "platform/system.h"
#include "tests/wizard/wizard_fixture.h"
#include "wizard/about_dialog.h"
#include "wizard/operation_log.h"

namespace fs = std::filesystem;
using namespace platform;

namespace {

// Each test gets a fresh temporary directory as XDG_RUNTIME_DIR, so whatever the code under test
// keeps under that variable is separate for every test.
class ShellTest : public WizardTest {
protected:
    void SetUp() override {
        WizardTest::SetUp();
        // The TempDir is created before setenv so the variable never names a directory that is
        // missing. setenv copies the string, but the directory itself lasts only as long as
        // runtime_ owns it.
        runtime_ = std::make_unique<testing_support::TempDir>();
        ::setenv("XDG_RUNTIME_DIR", runtime_->path().c_str(), 1);
    }
    std::unique_ptr<testing_support::TempDir> runtime_;
};

// The test takes the Vantrel name itself, then starts a full CVantrelApp. That app must find the
// name taken and report it through a message box, which lands in the fixture's boxes. No window
// exists yet, so the box has no owner.
TEST_F(ShellTest, SecondCopyIsRefusedWithTheProgramsMessage) {
    SingleInstance running(QStringLiteral("Vantrel"));
    ASSERT_TRUE(running.Acquired());
    CVantrelApp second;
    EXPECT_FALSE(second.InitInstance());  // returns without a wizard
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text,
              "There's an instance running of the program so you can't run another instance.");
    EXPECT_EQ(boxes[0].title, "Vantrel");
    EXPECT_EQ(boxes[0].flags, MB_OK | MB_ICONINFORMATION);
    EXPECT_EQ(boxes[0].owner, nullptr);
    EXPECT_TRUE(running.Acquired());  // the first copy keeps its lock
}

// A copy whose window has closed may still have work to finish (its engine stopping, its
// threads ending); a second start says so instead of pointing at a window that is not there.
TEST_F(ShellTest, CopyWhoseWindowClosedIsStillFinishing) {
    // This copy is kept on the heap so the test can end it at a chosen point with first.reset();
    // until then its object stays alive.
    auto first = std::make_unique<CVantrelApp>();
    // A zero-delay timer fires only from a running event loop, here the one reached inside
    // InitInstance. It presses Cancel, so the call returns.
    QTimer::singleShot(0, [&] { first->Sheet()->PressButton(IDCANCEL); });
    // A cancelled wizard makes InitInstance return false without any message box.
    EXPECT_FALSE(first->InitInstance());
    EXPECT_TRUE(boxes.empty());
    CVantrelApp second;
    EXPECT_FALSE(second.InitInstance());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text,
              "The previous copy of Vantrel is still finishing. Try again in a moment.");
    EXPECT_EQ(boxes[0].title, "Vantrel");
    EXPECT_EQ(boxes[0].flags, MB_OK | MB_ICONINFORMATION);
    // Once it has ended the next copy starts.
    first.reset();
    // The temporary SingleInstance is destroyed at the end of this statement, so it holds nothing
    // afterwards.
    EXPECT_TRUE(SingleInstance(QStringLiteral("Vantrel")).Acquired());
}

// Locks are per name, so different names coexist. A second holder for a name already held is
// refused.
TEST_F(ShellTest, VantrelAndKorvaneRunSideBySide) {
    SingleInstance vantrel(QStringLiteral("Vantrel"));
    SingleInstance korvane(QStringLiteral("Korvane"));
    EXPECT_TRUE(vantrel.Acquired());
    EXPECT_TRUE(korvane.Acquired());
    SingleInstance another(QStringLiteral("Korvane"));
    EXPECT_FALSE(another.Acquired());
}

TEST_F(ShellTest, LockOfACopyThatDiedDoesNotBlock) {
    const QByteArray path = QFile::encodeName(SingleInstance::LockPath(QStringLiteral("Vantrel")));
    // The child opens the lock file, takes an exclusive flock and exits without unlocking. A flock
    // is released when the process's descriptors close at exit, so the file remains but is
    // unlocked. _exit skips the atexit handlers and test teardown that the child inherited from
    // the fork.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open(path.constData(), O_RDWR | O_CREAT, 0600);
        ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);  // dies holding it
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Exit status 0 means both open and flock succeeded in the child, so the lock really was held
    // before it died.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(fs::exists(path.constData()));
    SingleInstance next(QStringLiteral("Vantrel"));
    EXPECT_TRUE(next.Acquired());
}

// A directory, then a dangling symlink, is placed at the lock path. Neither may count as acquired
// or as a finishing copy. Opening with creation through the link would create the link's target,
// which is why the check after it looks for that target.
TEST_F(ShellTest, NameTakenByAnythingButALockFileRefusesStartUp) {
    const std::string path = SingleInstance::LockPath(QStringLiteral("Korvane")).toStdString();
    fs::create_directory(path);
    EXPECT_FALSE(SingleInstance(QStringLiteral("Korvane")).Acquired());
    EXPECT_FALSE(SingleInstance(QStringLiteral("Korvane")).OtherFinishing());
    fs::remove(path);
    fs::create_symlink(runtime_->path() / "elsewhere", path);
    EXPECT_FALSE(SingleInstance(QStringLiteral("Korvane")).Acquired());
    EXPECT_FALSE(fs::exists(runtime_->path() / "elsewhere"));  // the link was not followed
}

TEST_F(ShellTest, AboutOpensFromTheContextMenuWithTheVersionLine) {
    struct Case {
        bool korvane;
        const char* menu;
        const char* version;
        const char* caption;
    };
    // The Korvane version line has two spaces before "Version"; the expectation keeps them
    // exactly.
    const Case cases[] = {
        {false, "&About Vantrel...", "Vantrel Version 1.1.00", "About Vantrel Wizard"},
        {true, "&About Korvane...", "Korvane  Version 1.1.00", "About Korvane Wizard"},
    };
    for (const Case& c : cases) {
        std::unique_ptr<CWizardSheet> sheet;
        if (c.korvane) {
            sheet = std::make_unique<CPSKorvane>(QStringLiteral("Korvane Wizard"));
        } else {
            sheet = std::make_unique<CPSVantrel>(QStringLiteral("Vantrel Wizard"));
        }
        sheet->show();
        Settle();
        QString seenMenu, seenVersion, seenCaption;
        bool modal = false;
        // The menu and the About box each hold up the caller while they are open, so every
        // inspection is armed beforehand on a timer. After 50 ms the menu is the active popup and
        // About is its last action. The inner timer is armed before trigger() because the modal
        // box may not return until accept() closes it. ASSERT inside a lambda only leaves that
        // lambda.
        QTimer::singleShot(50, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            ASSERT_NE(menu, nullptr);
            ASSERT_FALSE(menu->actions().isEmpty());
            QAction* about = menu->actions().back();
            seenMenu = about->text();
            QTimer::singleShot(50, [&] {
                auto* box = dynamic_cast<CAboutDlg*>(QApplication::activeModalWidget());
                ASSERT_NE(box, nullptr);
                modal = box->isModal();
                seenCaption = box->windowTitle();
                // The version label has a different control id in each program's About box.
                seenVersion = box->Item<QLabel>(c.korvane ? 1028 : 1017)->text();
                box->accept();
            });
            about->trigger();
            menu->close();
        });
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(10, 10),
                                sheet->mapToGlobal(QPoint(10, 10)));
        QApplication::sendEvent(sheet.get(), &event);
        // 150 ms outlasts the two chained 50 ms timers, so both have run before the checks.
        Settle(150);
        EXPECT_EQ(seenMenu.toStdString(), c.menu);
        EXPECT_EQ(seenVersion.toStdString(), c.version);
        EXPECT_EQ(seenCaption.toStdString(), c.caption);
        EXPECT_TRUE(modal);
        EXPECT_TRUE(sheet->isVisible());  // back to the same page
        EXPECT_EQ(sheet->GetActiveIndex(), 0);
    }
}

// UrlRecorder collects the URLs handed to the desktop, so the test sees an open without launching
// anything.
TEST_F(ShellTest, LinksOpenThroughTheDesktopFromTheirTextOnly) {
    UrlRecorder urls;
    CPSVantrel sheet(QStringLiteral("Vantrel Wizard"));
    CAboutDlg about(sheet.Program(), &sheet);
    about.show();
    Settle();
    EXPECT_EQ(about.WebLink().URL(), "http://tessiline.example");
    EXPECT_EQ(about.MailLink().URL(), "mailto:support@tessiline.example");
    for (CHyperLink* link : {&about.WebLink(), &about.MailLink()}) {
        urls.opened.clear();
        QLabel* label = link->Control();
        const QRect text = link->TextRect();
        // Drawn right-aligned: the text ends at the control's right edge.
        EXPECT_EQ(text.right(), label->rect().right());
        // The text must start beyond x=2 so that a point at x=1 is on the label but outside the
        // text.
        ASSERT_GT(text.left(), 2) << "the text should leave room on its left";
        auto press = [&](QPoint at) {
            QMouseEvent e(QEvent::MouseButtonPress, at, label->mapToGlobal(at), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(label, &e);
        };
        auto move = [&](QPoint at) {
            QMouseEvent e(QEvent::MouseMove, at, label->mapToGlobal(at), Qt::NoButton, Qt::NoButton,
                          Qt::NoModifier);
            QApplication::sendEvent(label, &e);
        };
        // A press on the label outside the text rectangle must open nothing.
        const QPoint outside(1, text.center().y());
        press(outside);
        EXPECT_TRUE(urls.opened.empty());
        move(outside);
        // WA_SetCursor is set only once a cursor has been set on the widget. It stays clear
        // outside the text and appears with the hand when the pointer is over the text.
        EXPECT_FALSE(label->testAttribute(Qt::WA_SetCursor));
        move(text.center());
        EXPECT_TRUE(label->testAttribute(Qt::WA_SetCursor));
        EXPECT_EQ(label->cursor().shape(), Qt::BitmapCursor);  // the hand
        press(text.center());
        ASSERT_EQ(urls.opened.size(), 1u);
        EXPECT_EQ(urls.opened[0].toString(), link->URL());
    }
    // A link without a target draws and reacts but opens nothing.
    urls.opened.clear();
    // With an empty URL the link still reacts to the mouse, but a press must record no open.
    about.WebLink().SetURL(QString());
    const QPoint inside = about.WebLink().TextRect().center();
    QMouseEvent e(QEvent::MouseButtonPress, inside, inside, Qt::LeftButton, Qt::LeftButton,
                  Qt::NoModifier);
    QApplication::sendEvent(about.WebLink().Control(), &e);
    EXPECT_TRUE(urls.opened.empty());
}

TEST_F(ShellTest, HelpOpensTheFileBesideTheProgramOnEveryPage) {
    UrlRecorder urls;
    CPSKorvane sheet(QStringLiteral("Korvane Wizard"));
    sheet.show();
    Settle();
    EXPECT_EQ(sheet.Button(IDHELP)->text(), "Help");
    // Three different pages must each open the same file. ProgramDirectory() is joined to the file
    // name directly, so it ends with a separator.
    for (int page : {0, 1, 3}) {
        sheet.SetActivePage(page);
        Settle();
        sheet.PressButton(IDHELP);
    }
    ASSERT_EQ(urls.opened.size(), 3u);
    for (const QUrl& url : urls.opened) {
        EXPECT_EQ(url.toLocalFile(), ProgramDirectory() + "help.html");
    }
}

// Overriding OperationRunning lets the test switch the close guard on and off without starting a
// real operation.
class GuardedSheet : public CPSVantrel {
public:
    GuardedSheet() : CPSVantrel(QStringLiteral("Vantrel Wizard")) {}
    bool running = false;

protected:
    bool OperationRunning() const override { return running; }
};

TEST_F(ShellTest, CloseIsRefusedWhileAnOperationRuns) {
    GuardedSheet sheet;
    sheet.show();
    Settle();
    sheet.running = true;
    // With running true, closing must raise the guard's box and leave the sheet shown.
    sheet.close();
    Settle();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text,
              "Sorry, cannot close application now. Please wait for grabbing completion");
    EXPECT_EQ(boxes[0].title, "Vantrel");
    EXPECT_TRUE(sheet.isVisible());
    sheet.running = false;
    // After the guard clears, the sheet closes with IDCANCEL, and no second box is raised.
    sheet.close();  // handled like Cancel
    Settle();
    EXPECT_FALSE(sheet.isVisible());
    EXPECT_EQ(sheet.result(), IDCANCEL);
    EXPECT_EQ(boxes.size(), 1u);
}

// --- operation log -----------------------------------------------------------------------

class LogTest : public WizardTest {
protected:
    void SetUp() override {
        WizardTest::SetUp();
        // Attach is given a list already 602 pixels wide, the width the column test computes from.
        list_.setGeometry(0, 0, 602, 200);
        log_.Attach(&list_, QStringLiteral("Time"), QStringLiteral("Information"));
    }
    QByteArray Saved() {
        QFile f(QString::fromStdString((root() / "log.txt").string()));
        // EXPECT rather than ASSERT, so a missing file fails the test but Saved still returns an
        // empty array.
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return f.readAll();
    }
    QTreeWidget list_;
    OperationLog log_;
};

TEST_F(LogTest, ColumnsFromTheClientWidth) {
    // With a frame width of 1: w = 600, column 0 = 100 and column 1 = 500 - 30 = 470.
    const int w = 602 - 2 * list_.frameWidth();
    EXPECT_EQ(list_.columnWidth(0), w / 6);
    EXPECT_EQ(list_.columnWidth(1), (w * 5) / 6 - 30);
    EXPECT_EQ(list_.headerItem()->text(0), "Time");
}

TEST_F(LogTest, SavedFileHoldsEveryLineExactly) {
    log_.AddLine(QStringLiteral("Started"), LogTimed);
    log_.AddLine(QStringLiteral("Track #1 - /tmp/track1.iso"), LogPlain);
    // The % sequences show that a line is written as given, not used as a format pattern.
    log_.AddLine(QStringLiteral("100% done %s %d"), LogError);
    ASSERT_EQ(log_.Count(), 3);
    const QString stamp = log_.Time(0);
    EXPECT_TRUE(std::regex_match(stamp.toStdString(), std::regex("\\d\\d:\\d\\d:\\d\\d")))
        << stamp.toStdString();
    EXPECT_EQ(log_.Time(1), "");
    EXPECT_EQ(log_.Time(2), "");
    // The hook stands in for the save dialog with a fixed path. It is cleared afterwards so later
    // tests get the default.
    OperationLog::SetSavePathHook(
        [&](QWidget*) { return QString::fromStdString((root() / "log.txt").string()); });
    log_.SaveLog(nullptr);
    OperationLog::SetSavePathHook(nullptr);
    // Untimed lines pad the time column with nine spaces, the width of "HH:MM:SS ", so every " : "
    // lines up.
    const QByteArray expected = stamp.toLatin1() + " : Started\n" +
                                "         : Track #1 - /tmp/track1.iso\n" +
                                "         : 100% done %s %d\n";
    EXPECT_EQ(Saved(), expected);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(LogTest, TimeStampsHaveLeadingZeros) {
    // Fixed clocks check zero-padding: 9:03:07 is written as "09:03:07".
    OperationLog::SetClock([] { return QTime(9, 3, 7); });
    log_.AddLine(QStringLiteral("Started"), LogTimed);
    OperationLog::SetClock([] { return QTime(23, 59, 0); });
    log_.AddLine(QStringLiteral("Done"), LogTimed);
    OperationLog::SetClock(nullptr);
    QString error;
    ASSERT_TRUE(log_.WriteTo(QString::fromStdString((root() / "log.txt").string()), &error));
    EXPECT_EQ(Saved(), QByteArray("09:03:07 : Started\n23:59:00 : Done\n"));
}

TEST_F(LogTest, EmptyLogGivesAnEmptyFileOverAnOldOne) {
    testing_support::WriteText(root() / "log.txt", "old content");
    QString error;
    // Writing an empty log over an existing file leaves it empty, not holding the old content.
    ASSERT_TRUE(log_.WriteTo(QString::fromStdString((root() / "log.txt").string()), &error));
    EXPECT_EQ(Saved(), QByteArray());
}

TEST_F(LogTest, WriteFailuresAreReportedNamingTheFile) {
    log_.AddLine(QStringLiteral("Started"), LogTimed);
    struct Case {
        QString path;
        const char* reason;
    };
    // A named pipe nobody reads would hold the window in open() for ever.
    testing_support::GuardedFifo fifo(root() / "pipe");
    // Four different failures: a missing directory, a character device, a FIFO and a directory.
    // Each must raise one stop-icon box naming the path and the reason.
    const Case cases[] = {
        {QString::fromStdString((root() / "no" / "such" / "log.txt").string()), "was not found"},
        {QStringLiteral("/dev/full"), "is not a regular file"},
        {QString::fromStdString(fifo.path().string()), "is not a regular file"},
        {QString::fromStdString(root().string()), "contains an invalid path"},
    };
    for (const Case& c : cases) {
        boxes.clear();
        OperationLog::SetSavePathHook([&](QWidget*) { return c.path; });
        log_.SaveLog(nullptr);
        ASSERT_EQ(boxes.size(), 1u) << c.path.toStdString();
        EXPECT_TRUE(boxes[0].text.contains(c.path)) << boxes[0].text.toStdString();
        EXPECT_TRUE(boxes[0].text.contains(QString::fromUtf8(c.reason)))
            << boxes[0].text.toStdString();
        // Masking with MB_ICONMASK compares only the icon bits, whatever button flags the box also
        // carries.
        EXPECT_EQ(boxes[0].flags & MB_ICONMASK, MB_ICONSTOP);
    }
    OperationLog::SetSavePathHook(nullptr);
    EXPECT_FALSE(fifo.Tripped()) << "saving waited in open() for the pipe's reader";
    EXPECT_TRUE(fs::is_fifo(fifo.path()));
    EXPECT_EQ(log_.Count(), 1);  // the log is untouched
}

TEST_F(LogTest, CancelledSaveWritesNothing) {
    // An empty path from the hook is treated as a cancelled dialog: no file is written and no box
    // is raised.
    OperationLog::SetSavePathHook([](QWidget*) { return QString(); });
    log_.AddLine(QStringLiteral("x"), LogTimed);
    log_.SaveLog(nullptr);
    OperationLog::SetSavePathHook(nullptr);
    EXPECT_FALSE(fs::exists(root() / "log.txt"));
    EXPECT_TRUE(boxes.empty());
}

}  // namespace
