// The platform layer: messages across threads, events, the sheet's page lifecycle and buttons,
// dialog units, the skin.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <atomic>
#include <thread>

#include "platform/messages.h"
#include "platform/property_sheet.h"
#include "platform/string_table.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "tests/wizard/wizard_fixture.h"
#include "wizard/shell_templates.h"

using namespace platform;

namespace {

class PlatformTest : public WizardTest {};

TEST(StringTableTest, FillPutsValuesInTheirPlacesOnly) {
    struct Case {
        const char* pattern;
        std::initializer_list<QString> values;
        const char* text;
    };
    const Case cases[] = {
        {"Drive: %s %s (%s)", {"A", "B", "C"}, "Drive: A B (C)"},
        {"%s (%d KB/sec)", {"4.0x", "706"}, "4.0x (706 KB/sec)"},
        {"File size: %.2f Mb      Disc size: %.2f Mb",
         {"700.00", "4489.00"},
         "File size: 700.00 Mb      Disc size: 4489.00 Mb"},
        {"%d%%", {"42"}, "42%"},
        {"%s and %s", {"one"}, "one and %s"},         // a missing value leaves the place
        {"%s", {"100%s"}, "100%s"},                   // values are not patterns
        {"%x %.f %.2q 50%", {"v"}, "%x v %.2q 50%"},  // unknown conversions stay as they are
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Fill(QString::fromUtf8(c.pattern), c.values).toStdString(), c.text)
            << c.pattern;
    }
}

TEST_F(PlatformTest, SendFromAWorkerWaitsForTheHandler) {
    QWidget window;
    MessageTarget target(&window);
    std::atomic<bool> handled{false};
    target.On(WM_USER + 7, [&](WPARAM w, LPARAM l) {
        handled = true;
        return static_cast<LRESULT>(w + static_cast<WPARAM>(l));
    });
    std::atomic<LRESULT> result{-1};
    std::thread worker([&] { result = SendMessage(target.Handle(), WM_USER + 7, 40, 2); });
    // The worker is blocked until this thread handles the message.
    Settle(20);
    ASSERT_TRUE(SettleUntil([&] { return result.load() != -1; }));
    worker.join();
    EXPECT_TRUE(handled);
    EXPECT_EQ(result, 42);
    // On the window's own thread a send is a direct call.
    EXPECT_EQ(SendMessage(target.Handle(), WM_USER + 7, 1, 1), 2);
}

TEST_F(PlatformTest, SendToAWindowThatIsGoneReturnsZero) {
    HWND handle = 0;
    {
        QWidget window;
        MessageTarget target(&window);
        target.On(WM_USER, [](WPARAM, LPARAM) { return LRESULT{7}; });
        handle = target.Handle();
        EXPECT_TRUE(IsWindow(handle));
    }
    EXPECT_FALSE(IsWindow(handle));
    EXPECT_EQ(SendMessage(handle, WM_USER), 0);
    EXPECT_FALSE(PostMessage(handle, WM_USER));
    EXPECT_FALSE(SendNotifyMessage(handle, WM_USER));
    // A send still waiting when the window dies is answered with 0, not left hanging.
    auto window = std::make_unique<QWidget>();
    auto* target = new MessageTarget(window.get());
    target->On(WM_USER, [](WPARAM, LPARAM) { return LRESULT{7}; });
    std::atomic<LRESULT> result{-1};
    std::thread worker([&, h = target->Handle()] { result = SendMessage(h, WM_USER); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the send is queued by now
    window.reset();                                              // without handling it
    worker.join();
    EXPECT_EQ(result, 0);
}

TEST_F(PlatformTest, PostAndNotifyAreQueuedFromOtherThreads) {
    QWidget window;
    MessageTarget target(&window);
    std::vector<LPARAM> seen;
    target.On(WM_USER + 1, [&](WPARAM, LPARAM l) {
        seen.push_back(l);
        return LRESULT{0};
    });
    EXPECT_TRUE(PostMessage(target.Handle(), WM_USER + 1, 0, 1));
    EXPECT_TRUE(seen.empty());  // posted: not yet
    EXPECT_TRUE(SendNotifyMessage(target.Handle(), WM_USER + 1, 0, 2));
    EXPECT_EQ(seen, std::vector<LPARAM>{2});  // same thread: at once
    std::thread worker([&] { SendNotifyMessage(target.Handle(), WM_USER + 1, 0, 3); });
    worker.join();  // did not wait for the handler
    EXPECT_EQ(seen.size(), 1u);
    Settle();
    EXPECT_EQ(seen, (std::vector<LPARAM>{2, 1, 3}));
    EXPECT_EQ(SendMessage(target.Handle(), WM_USER + 99), 0);  // no handler
}

TEST_F(PlatformTest, NamedEventsAreSharedByName) {
    // Names of their own: the programs' events live on after their tests.
    auto a = CreateNamedEvent("PlatformTestEvent");
    auto b = CreateNamedEvent("PlatformTestEvent");
    auto c = CreateNamedEvent("PlatformTestOtherEvent");
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_FALSE(a->IsSet());
    std::thread waiter([&] { b->Wait(); });
    a->Set();
    waiter.join();
    EXPECT_TRUE(b->WaitFor(std::chrono::milliseconds(0)));  // manual reset: stays set
    a->Reset();
    EXPECT_FALSE(b->WaitFor(std::chrono::milliseconds(5)));
}

const DialogTemplate kPageTemplate = {
    500,
    317,
    143,
    "Test",
    {
        {10, ControlKind::Static, "label", 7, 8, 100, 10},
        {11, ControlKind::PushButton, "button", 20, 40, 50, 14, style::kDisabled},
    }};

// A page that counts what the sheet asks of it.
class CountingPage : public CPropertyPage {
public:
    CountingPage() : CPropertyPage(kPageTemplate) { SetHeader("Title", "Subtitle"); }
    bool OnInitDialog() override {
        ++inits;
        return true;
    }
    bool OnSetActive() override {
        ++activations;
        SetWizardButtons(buttons);
        return true;
    }
    LRESULT OnWizardNext() override { return next; }
    int inits = 0, activations = 0, buttons = PSWIZB_BACK | PSWIZB_NEXT;
    LRESULT next = 0;
};

TEST_F(PlatformTest, PagesAreInitialisedOnceAndActivatedEachTime) {
    CPropertySheet sheet(QStringLiteral("Test"));
    CountingPage first, second;
    sheet.AddPage(&first);
    sheet.AddPage(&second);
    sheet.show();
    Settle();
    EXPECT_EQ(first.inits, 1);
    EXPECT_EQ(first.activations, 1);
    EXPECT_EQ(second.inits, 0);  // not shown yet
    first.next = -1;
    sheet.PressButton(ID_WIZNEXT);
    Settle();
    EXPECT_EQ(sheet.GetActiveIndex(), 0);  // -1 stays
    first.next = 0;
    sheet.PressButton(ID_WIZNEXT);
    Settle();
    EXPECT_EQ(sheet.GetActiveIndex(), 1);
    EXPECT_EQ(second.inits, 1);
    sheet.PressButton(ID_WIZBACK);
    Settle();
    sheet.PressButton(ID_WIZNEXT);
    Settle();
    EXPECT_EQ(first.inits, 1);
    EXPECT_EQ(first.activations, 2);  // Back activates too
    EXPECT_EQ(second.inits, 1);
    EXPECT_EQ(second.activations, 2);
    // Controls by id, placed in dialog units.
    const DialogUnits u = DialogUnits::For(DialogFont());
    EXPECT_EQ(second.Item<QLabel>(10)->geometry(), u.Rect(7, 8, 100, 10));
    EXPECT_FALSE(second.Item<QPushButton>(11)->isEnabled());
    EXPECT_EQ(second.GetDlgItem(99), nullptr);
}

TEST_F(PlatformTest, WizardButtonsFollowThePostedFlags) {
    CPropertySheet sheet(QStringLiteral("Test"));
    CountingPage page;
    sheet.AddPage(&page);
    sheet.show();
    Settle();
    for (int flags = 0; flags < 8; ++flags) {
        page.SetWizardButtons(flags);
        Settle(1);
        const bool finish = (flags & PSWIZB_FINISH) != 0;
        EXPECT_EQ(sheet.WizardButtons(), flags);
        EXPECT_EQ(sheet.Button(ID_WIZBACK)->isEnabled(), (flags & PSWIZB_BACK) != 0) << flags;
        EXPECT_EQ(sheet.Button(ID_WIZFINISH)->isVisible(), finish) << flags;
        EXPECT_EQ(sheet.Button(ID_WIZNEXT)->isVisible(), !finish) << flags;
        if (!finish) {
            EXPECT_EQ(sheet.Button(ID_WIZNEXT)->isEnabled(), (flags & PSWIZB_NEXT) != 0) << flags;
        }
    }
}

// Fonts give fractional pixels per dialog unit; whatever they are, a control laid out to the
// edge of its dialog must end on that edge, and controls that meet in dialog units must meet
// in pixels, with no gap and no overlap.
TEST(DialogUnitsTest, ControlsStayInsideTheirDialogAtEveryScale) {
    struct Scale {
        double x, y;
    };
    const Scale scales[] = {{1.5, 1.625},   {1.5, 1.875}, {1.75, 1.625}, {1.25, 1.375},
                            {1.75, 2.125},  {2.0, 2.375}, {2.25, 2.625}, {1.5, 1.5},
                            {1.625, 1.875}, {2.5, 3.125}};
    struct Case {
        const char* what;
        int dialogWidth, dialogHeight;
        int x, y, w, h;
    };
    const Case cases[] = {
        {"device page: Refresh", 317, 143, 7, 129, 50, 14},
        {"device page: list", 317, 143, 7, 10, 303, 86},
        {"the whole page", 317, 143, 0, 0, 317, 143},
        {"bottom right corner", 227, 73, 173, 59, 54, 14},
        {"one unit at the far edge", 317, 143, 316, 142, 1, 1},
        {"odd offsets", 231, 97, 13, 3, 217, 93},
    };
    for (const Scale& s : scales) {
        DialogUnits u;
        u.x = s.x;
        u.y = s.y;
        for (const Case& c : cases) {
            const std::string where =
                std::string(c.what) + " at " + std::to_string(s.x) + "/" + std::to_string(s.y);
            const QRect dialog(0, 0, u.X(c.dialogWidth), u.Y(c.dialogHeight));
            const QRect r = u.Rect(c.x, c.y, c.w, c.h);
            EXPECT_TRUE(dialog.contains(r)) << where;
            // A neighbour to the right and one below start where this one ends.
            EXPECT_EQ(u.Rect(c.x + c.w, c.y, 1, 1).left(), r.right() + 1) << where;
            EXPECT_EQ(u.Rect(c.x, c.y + c.h, 1, 1).top(), r.bottom() + 1) << where;
        }
    }
}

// The same for every page the programs show, built with the dialog font.
TEST_F(PlatformTest, EveryControlOfThePagesEndsInsideItsPage) {
    const DialogTemplate templates[] = {
        shell_templates::Device("Device", "Choose"),
        shell_templates::Summary(1, "Summary", 2, "explanation", "hint"),
        shell_templates::Progress(3, "Progress", {4, 5, 6, 7}, "Log", "Save"),
        shell_templates::WaitBox(8, 9, 165, 55),
        shell_templates::Transport("Transport", 10, 11, 31),
    };
    for (const DialogTemplate& t : templates) {
        QWidget page;
        BuildDialog(&page, t);
        for (const QWidget* w : page.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            EXPECT_TRUE(page.rect().contains(w->geometry()))
                << t.caption << ": " << w->objectName().toStdString();
        }
    }
}

// A second Next that comes before the first one's consequences were handled meets the buttons
// the new page set, not those of the page before.
TEST_F(PlatformTest, ButtonsAPageSetsHoldForInputAlreadyQueued) {
    for (const bool keys : {false, true}) {
        CPropertySheet sheet(QStringLiteral("Test"));
        CountingPage first, second, third;
        second.buttons = 0;  // no way on, as a page whose work runs
        sheet.AddPage(&first);
        sheet.AddPage(&second);
        sheet.AddPage(&third);
        sheet.show();
        Settle();
        for (int i = 0; i < 2; ++i) {
            if (keys) {
                PostKey(&sheet, Qt::Key_Return);
            } else {
                PostClick(sheet.Button(ID_WIZNEXT));
            }
        }
        Settle();
        EXPECT_EQ(sheet.GetActiveIndex(), 1) << (keys ? "Enter" : "clicks");
        EXPECT_EQ(third.activations, 0) << (keys ? "Enter" : "clicks");
        EXPECT_FALSE(sheet.Button(ID_WIZNEXT)->isEnabled());
    }
}

TEST_F(PlatformTest, SkinIsAStyleSheetBesideTheProgram) {
    QTemporaryDir dir;
    const QString skin = dir.filePath("skin.skf");
    EXPECT_FALSE(ApplySkin(skin));  // missing: the system's look, nothing said
    EXPECT_TRUE(qApp->styleSheet().isEmpty());
    QFile f(skin);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("QPushButton { color: red; }");
    f.close();
    EXPECT_TRUE(ApplySkin(skin));
    EXPECT_EQ(qApp->styleSheet(), "QPushButton { color: red; }");
    qApp->setStyleSheet(QString());
    EXPECT_TRUE(boxes.empty());
}

}  // namespace
