// The track list's in-place editing of the "Output File" column, driven by mouse, key and focus
// events inside a dialog with a default button that must never see the edit's keys.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QWheelEvent>
#include <functional>
#include <vector>

#include "grabber/files_list.h"

namespace {

enum class Kind { Data, Audio, Other };

struct Track {
    Kind kind;
    const char* file;
};

// Data, audio and a track of neither kind, and one more audio track as the last row.
const std::vector<Track> kTracks = {
    {Kind::Data, "/rips/track01.iso"},
    {Kind::Audio, "/rips/track02.wav"},
    {Kind::Other, "/rips/track03.bin"},
    {Kind::Audio, "/rips/track04.wav"},
};

struct HookCall {
    QWidget* owner;
    QString filter;
    QString suffix;
    bool editorOpen;     // the edit was still open while the dialog ran
    bool focusOnButton;  // and the focus was on "..."
};

class FilesListTest : public ::testing::Test {
protected:
    void SetUp() override {
        dialog.resize(480, 260);
        list = new CFilesListCtrl(&dialog);
        list->setGeometry(10, 10, 460, 200);
        list->setHeaderLabels({QStringLiteral("Track #"), QStringLiteral("Info"),
                               QStringLiteral("Size MB"), QStringLiteral("Output File")});
        SetWidths({60, 100, 70, 200});
        for (const Track& t : kTracks) {
            AddRow(t);
        }
        list->isDataTrack = [this](int row) { return tracks[row].kind == Kind::Data; };
        list->isAudioTrack = [this](int row) { return tracks[row].kind == Kind::Audio; };

        ok = new QPushButton(QStringLiteral("OK"), &dialog);
        ok->setGeometry(390, 222, 80, 28);
        ok->setDefault(true);
        QObject::connect(ok, &QPushButton::clicked, [this] { ++okClicks; });
        QObject::connect(&dialog, &QDialog::finished, [this](int) { ++dialogEnded; });

        CFilesListCtrl::SetSaveFileHook([this](QWidget* owner, const QString& filter,
                                               const QString& suffix) {
            CEditCell* editor = list->Editor();
            saves.push_back({owner, filter, suffix, editor != nullptr,
                             editor != nullptr && QApplication::focusWidget() == editor->Button()});
            if (duringDialog) {
                duringDialog();
            }
            return answer;
        });

        dialog.show();
        dialog.activateWindow();
        ASSERT_TRUE(SettleUntil([this] { return dialog.isActiveWindow(); }));
    }

    void TearDown() override {
        CFilesListCtrl::SetSaveFileHook(nullptr);
        // Whatever the keys did, the dialog neither took them as OK nor as Cancel.
        EXPECT_EQ(okClicks, 0);
        EXPECT_EQ(dialogEnded, 0);
        EXPECT_TRUE(dialog.isVisible());
    }

    void AddRow(const Track& t) {
        const int row = list->topLevelItemCount();
        auto* item =
            new QTreeWidgetItem({QString::number(row + 1),
                                 t.kind == Kind::Data    ? QStringLiteral("Data Track")
                                 : t.kind == Kind::Audio ? QStringLiteral("Audio Track")
                                                         : QStringLiteral("Track type error"),
                                 QStringLiteral("42"), QString::fromUtf8(t.file)});
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(0, Qt::Checked);
        list->addTopLevelItem(item);
        tracks.push_back(t);
    }
    void SetWidths(const std::vector<int>& widths) {
        for (size_t i = 0; i < widths.size(); ++i) {
            list->setColumnWidth(static_cast<int>(i), widths[i]);
        }
        Settle();  // the scroll bars follow the new widths
    }

    static void Settle() {
        QElapsedTimer t;
        t.start();
        do {
            QApplication::processEvents(QEventLoop::AllEvents, 5);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        } while (t.elapsed() < 20);
    }
    template <class F>
    static bool SettleUntil(F done) {
        QElapsedTimer t;
        t.start();
        while (!done()) {
            if (t.elapsed() > 5000) {
                return false;
            }
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        return true;
    }

    QString Cell(int row) const { return list->topLevelItem(row)->text(3); }
    QRect CellRect(int row, int column) const {
        return list->visualRect(list->model()->index(row, column));
    }
    // Editors still alive under the list, open or not yet deleted.
    int LiveEditors() const {
        return static_cast<int>(list->viewport()->findChildren<QLineEdit*>().size());
    }

    // A press and release as the window system delivers them: the press first gives the focus
    // to the nearest widget that takes it on a click.
    static void Click(QWidget* target, const QPoint& at) {
        for (QWidget* w = target; w != nullptr; w = w->parentWidget()) {
            if (w->isEnabled() && (w->focusPolicy() & Qt::ClickFocus) == Qt::ClickFocus) {
                w->setFocus(Qt::MouseFocusReason);
                break;
            }
            if (w->isWindow() || w->hasFocus()) {
                break;
            }
        }
        const QPointF global = target->mapToGlobal(QPointF(at));
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(at), global, Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &press);
        QMouseEvent release(QEvent::MouseButtonRelease, QPointF(at), global, Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(target, &release);
    }
    void ClickCell(int row, int column) { Click(list->viewport(), CellRect(row, column).center()); }

    // Keys go where the focus is, as typed keys do.
    static void Key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
                    const QString& text = QString()) {
        QWidget* target = QApplication::focusWidget();
        ASSERT_NE(target, nullptr);
        QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
        QApplication::sendEvent(target, &press);
        QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
        if (QApplication::focusWidget() != nullptr) {
            QApplication::sendEvent(QApplication::focusWidget(), &release);
        }
    }
    static void Type(const QString& text) {
        for (const QChar c : text) {
            Key(Qt::Key_unknown, Qt::NoModifier, QString(c));
        }
    }

    QDialog dialog;
    CFilesListCtrl* list = nullptr;
    QPushButton* ok = nullptr;
    std::vector<Track> tracks;
    int okClicks = 0;
    int dialogEnded = 0;
    std::vector<HookCall> saves;
    QString answer;
    std::function<void()> duringDialog;  // what happens on screen while the file dialog runs
};

// ---------------------------------------------------------------------------------------------

class FilesListClick : public FilesListTest {};

TEST_F(FilesListClick, OutputFileCellOpensTheEditorOverTheCell) {
    ClickCell(1, 3);
    CEditCell* editor = list->Editor();
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->Row(), 1);
    EXPECT_EQ(editor->Column(), 3);
    // The list took the click first: its row is the current one.
    EXPECT_EQ(list->currentItem(), list->topLevelItem(1));

    EXPECT_EQ(editor->parentWidget(), list->viewport());
    EXPECT_EQ(editor->font(), list->font());
    EXPECT_EQ(editor->text(), QStringLiteral("/rips/track02.wav"));
    EXPECT_EQ(editor->selectedText(), editor->text());
    EXPECT_EQ(QApplication::focusWidget(), editor);

    // Just inside the cell, widened by 2 px on every side.
    const QRect cell = CellRect(1, 3);
    EXPECT_EQ(editor->geometry(),
              QRect(cell.left() + 2, cell.top() - 2, list->columnWidth(3) + 1, cell.height() + 4));

    // "..." is a square at the right inside edge, within the row, with text kept clear of it.
    CEditCellBtn* button = editor->Button();
    ASSERT_NE(button, nullptr);
    EXPECT_TRUE(button->isVisible());
    EXPECT_EQ(button->text(), QStringLiteral("..."));
    EXPECT_EQ(button->objectName(), QStringLiteral("browse"));
    const QRect b = button->geometry();
    EXPECT_EQ(b.width(), b.height());
    EXPECT_GT(b.height(), cell.height() / 2);
    EXPECT_TRUE(editor->rect().contains(b));
    EXPECT_LE(editor->rect().right() - b.right(), 4);
    EXPECT_EQ(b.top() - editor->rect().top(), editor->rect().bottom() - b.bottom());
    const QRect inView = b.translated(editor->pos());
    EXPECT_GE(inView.top(), cell.top());
    EXPECT_LE(inView.bottom(), cell.bottom());
    EXPECT_GE(editor->textMargins().right(), b.width() + 2);
}

TEST_F(FilesListClick, OtherPlacesOpenNoEditor) {
    struct Case {
        const char* name;
        std::function<QPoint()> at;
    };
    const std::vector<Case> cases = {
        {"Track # cell", [&] { return CellRect(1, 0).center() + QPoint(10, 0); }},
        {"Info cell", [&] { return CellRect(1, 1).center(); }},
        {"Size MB cell", [&] { return CellRect(2, 2).center(); }},
        {"below the last row", [&] { return CellRect(3, 3).center() + QPoint(0, 60); }},
        {"right of the last column",
         [&] { return QPoint(list->header()->length() + 10, CellRect(0, 0).center().y()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Click(list->viewport(), c.at());
        EXPECT_EQ(list->Editor(), nullptr);
        Settle();
        EXPECT_EQ(LiveEditors(), 0);
    }
}

TEST_F(FilesListClick, CheckBoxTogglesWithoutAnEditor) {
    // The box sits at the left of the first cell, centred on the row.
    const QRect cell = CellRect(2, 0);
    const int indicator = list->style()->pixelMetric(QStyle::PM_IndicatorWidth);
    const QPoint box(cell.left() + 3 + indicator / 2, cell.center().y());
    Click(list->viewport(), box);
    EXPECT_EQ(list->topLevelItem(2)->checkState(0), Qt::Unchecked);
    EXPECT_EQ(list->Editor(), nullptr);
    Click(list->viewport(), box);
    EXPECT_EQ(list->topLevelItem(2)->checkState(0), Qt::Checked);
    EXPECT_EQ(list->Editor(), nullptr);
}

TEST_F(FilesListClick, ClickElsewhereStoresAndCloses) {
    auto* other = new QPushButton(QStringLiteral("Refresh"), &dialog);
    other->setGeometry(10, 222, 80, 28);
    other->show();
    struct Case {
        const char* name;
        std::function<void()> away;
    };
    const std::vector<Case> cases = {
        {"another cell of the list", [&] { ClickCell(3, 1); }},
        {"another control of the dialog", [&] { Click(other, QPoint(5, 5)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClickCell(0, 3);
        ASSERT_NE(list->Editor(), nullptr);
        Type(QString::fromUtf8(c.name));
        c.away();
        EXPECT_EQ(list->Editor(), nullptr);
        EXPECT_EQ(Cell(0), QString::fromUtf8(c.name));
        Settle();
        EXPECT_EQ(LiveEditors(), 0);
    }
}

// ---------------------------------------------------------------------------------------------

class FilesListKeys : public FilesListTest {};

TEST_F(FilesListKeys, TabEnterAndEscapeNeverReachTheDialog) {
    struct Case {
        const char* name;
        int key;
        Qt::KeyboardModifiers modifiers;
        int row;
        bool stored;
        int next;  // the row edited next, or -1 when the focus goes back to the list
    };
    const std::vector<Case> cases = {
        {"Enter on a middle row", Qt::Key_Return, Qt::NoModifier, 1, true, 2},
        {"keypad Enter", Qt::Key_Enter, Qt::KeypadModifier, 0, true, 1},
        {"Enter on the last row", Qt::Key_Return, Qt::NoModifier, 3, true, -1},
        {"Tab on a middle row", Qt::Key_Tab, Qt::NoModifier, 2, true, 3},
        {"Tab on the last row", Qt::Key_Tab, Qt::NoModifier, 3, true, -1},
        {"Shift+Tab moves like Tab", Qt::Key_Backtab, Qt::ShiftModifier, 0, true, 1},
        {"Escape on a middle row", Qt::Key_Escape, Qt::NoModifier, 1, false, -1},
        {"Escape on the last row", Qt::Key_Escape, Qt::NoModifier, 3, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        list->setFocus();
        ClickCell(c.row, 3);
        ASSERT_NE(list->Editor(), nullptr);
        const QString before = Cell(c.row);
        Type(QStringLiteral("typed.name"));  // replaces the selected text
        Key(c.key, c.modifiers);

        EXPECT_EQ(Cell(c.row), c.stored ? QStringLiteral("typed.name") : before);
        CEditCell* editor = list->Editor();
        if (c.next < 0) {
            EXPECT_EQ(editor, nullptr);
            EXPECT_EQ(QApplication::focusWidget(), list);
        } else {
            ASSERT_NE(editor, nullptr);
            EXPECT_EQ(editor->Row(), c.next);
            EXPECT_EQ(editor->Column(), 3);
            EXPECT_EQ(QApplication::focusWidget(), editor);
            EXPECT_EQ(editor->text(), Cell(c.next));
            EXPECT_EQ(editor->selectedText(), Cell(c.next));
        }
        Settle();
        EXPECT_EQ(LiveEditors(), c.next < 0 ? 0 : 1);
        EXPECT_EQ(okClicks, 0);
        EXPECT_EQ(dialogEnded, 0);
        // Put things back for the next case.
        list->setFocus();
        for (int row = 0; row < list->topLevelItemCount(); ++row) {
            list->topLevelItem(row)->setText(3, QString::fromUtf8(tracks[row].file));
        }
    }
}

TEST_F(FilesListKeys, EnterWalksDownTheColumnStoringEachRow) {
    ClickCell(0, 3);
    const QStringList names = {"a.iso", "b.wav", "c.bin", "d.wav"};
    for (const QString& name : names) {
        Type(name);
        Key(Qt::Key_Return);
    }
    EXPECT_EQ(list->Editor(), nullptr);
    for (int row = 0; row < names.size(); ++row) {
        EXPECT_EQ(Cell(row), names[row]);
    }
}

TEST_F(FilesListKeys, OtherKeysEditTheText) {
    ClickCell(1, 3);
    CEditCell* editor = list->Editor();
    ASSERT_NE(editor, nullptr);
    Key(Qt::Key_End);
    Key(Qt::Key_Backspace);
    Key(Qt::Key_Backspace);
    Key(Qt::Key_Backspace);
    Type(QStringLiteral("flac"));
    EXPECT_EQ(editor->text(), QStringLiteral("/rips/track02.flac"));
    EXPECT_EQ(list->Editor(), editor);
    Key(Qt::Key_Tab);
    EXPECT_EQ(Cell(1), QStringLiteral("/rips/track02.flac"));
}

// ---------------------------------------------------------------------------------------------

class FilesListBrowse : public FilesListTest {};

TEST_F(FilesListBrowse, OffersTheFileKindOfTheRowAndStoresTheChoice) {
    struct Case {
        int row;
        int kind;
        const char* filter;
        const char* suffix;
    };
    const std::vector<Case> cases = {
        {0, CEditCell::kImageFile, "Image File (*.iso)", "iso"},
        {1, CEditCell::kAudioFile, "Audio File (*.wav)", "wav"},
        {2, CEditCell::kAnyFile, "All Files (*)", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        saves.clear();
        answer = QStringLiteral("/chosen/folder/track%1.out").arg(c.row);
        ClickCell(c.row, 3);
        CEditCell* editor = list->Editor();
        ASSERT_NE(editor, nullptr);
        EXPECT_EQ(editor->FileKind(), c.kind);
        CEditCellBtn* button = editor->Button();
        Click(button, button->rect().center());

        ASSERT_EQ(saves.size(), 1u);
        EXPECT_EQ(saves[0].owner, button);
        EXPECT_EQ(saves[0].filter, QString::fromUtf8(c.filter));
        EXPECT_EQ(saves[0].suffix, QString::fromUtf8(c.suffix));
        EXPECT_TRUE(saves[0].editorOpen);
        EXPECT_TRUE(saves[0].focusOnButton);
        EXPECT_EQ(Cell(c.row), answer);
        EXPECT_EQ(list->Editor(), nullptr);
        EXPECT_EQ(QApplication::focusWidget(), list);
        Settle();
        EXPECT_EQ(LiveEditors(), 0);
    }
}

TEST_F(FilesListBrowse, CancelStoresTheTextAsItWas) {
    struct Case {
        const char* name;
        QString typed;  // typed before "..."; empty for none
        QString stored;
    };
    const std::vector<Case> cases = {
        {"nothing typed", QString(), QStringLiteral("/rips/track04.wav")},
        {"a name typed", QStringLiteral("mine.wav"), QStringLiteral("mine.wav")},
    };
    answer.clear();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        list->topLevelItem(3)->setText(3, QStringLiteral("/rips/track04.wav"));
        ClickCell(3, 3);
        ASSERT_NE(list->Editor(), nullptr);
        Type(c.typed);
        CEditCellBtn* button = list->Editor()->Button();
        Click(button, button->rect().center());
        EXPECT_EQ(Cell(3), c.stored);
        EXPECT_EQ(list->Editor(), nullptr);
        Settle();
        EXPECT_EQ(LiveEditors(), 0);
    }
}

TEST_F(FilesListBrowse, EndsWhenTheWindowIsNotYetActiveAgainAfterTheDialog) {
    // The file dialog takes the activation; the list's window gets it back only later.
    QWidget elsewhere;
    elsewhere.setGeometry(600, 0, 100, 100);
    duringDialog = [&] {
        elsewhere.show();
        elsewhere.activateWindow();
        ASSERT_TRUE(SettleUntil([&] { return elsewhere.isActiveWindow(); }));
    };
    answer = QStringLiteral("/chosen/late.iso");
    ClickCell(0, 3);
    ASSERT_NE(list->Editor(), nullptr);
    CEditCellBtn* button = list->Editor()->Button();
    Click(button, button->rect().center());
    ASSERT_EQ(saves.size(), 1u);
    EXPECT_TRUE(saves[0].focusOnButton);
    EXPECT_EQ(Cell(0), answer);
    EXPECT_EQ(list->Editor(), nullptr);
    Settle();
    EXPECT_EQ(LiveEditors(), 0);
    // Back in the dialog the list has the focus, not whatever follows the editor.
    dialog.activateWindow();
    ASSERT_TRUE(SettleUntil([&] { return dialog.isActiveWindow(); }));
    EXPECT_EQ(QApplication::focusWidget(), list);
}

TEST_F(FilesListBrowse, FocusLeavingTheButtonEndsTheEdit) {
    // The button pressed and the mouse released off it: the focus is on "..." without a dialog.
    auto* other = new QPushButton(QStringLiteral("Refresh"), &dialog);
    other->setGeometry(10, 222, 80, 28);
    other->show();
    struct Case {
        const char* name;
        std::function<void(CEditCell*)> then;
        QWidget* focus;  // where the focus ends up
    };
    const std::vector<Case> cases = {
        {"back into the editor", [&](CEditCell* e) { Click(e, QPoint(5, e->height() / 2)); }, list},
        {"to another control", [&](CEditCell*) { Click(other, QPoint(5, 5)); }, other},
        {"the page ends the edit", [&](CEditCell* e) { e->EndEdit(); }, list},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClickCell(1, 3);
        CEditCell* editor = list->Editor();
        ASSERT_NE(editor, nullptr);
        Type(QString::fromUtf8(c.name));
        editor->Button()->setFocus(Qt::MouseFocusReason);
        EXPECT_EQ(list->Editor(), editor);  // still open
        c.then(editor);
        EXPECT_EQ(list->Editor(), nullptr);
        EXPECT_EQ(Cell(1), QString::fromUtf8(c.name));
        EXPECT_EQ(QApplication::focusWidget(), c.focus);
        Settle();
        EXPECT_EQ(LiveEditors(), 0);
    }
    EXPECT_TRUE(saves.empty());
}

TEST_F(FilesListBrowse, DialogAsksToSaveWithTheSuffix) {
    for (const int kind : {CEditCell::kImageFile, CEditCell::kAudioFile, CEditCell::kAnyFile}) {
        SCOPED_TRACE(kind);
        QString filter;
        QString suffix;
        CEditCellBtn::FileFilter(kind, &filter, &suffix);
        QFileDialog* save = CEditCellBtn::MakeSaveDialog(list, filter, suffix);
        EXPECT_EQ(save->parent(), list);
        EXPECT_EQ(save->acceptMode(), QFileDialog::AcceptSave);
        EXPECT_FALSE(save->testOption(QFileDialog::DontConfirmOverwrite));
        EXPECT_EQ(save->nameFilters(), QStringList{filter});
        EXPECT_EQ(save->defaultSuffix(), suffix);
        EXPECT_FALSE(save->isVisible());
        delete save;
    }
}

// ---------------------------------------------------------------------------------------------

class FilesListScroll : public FilesListTest {};

TEST_F(FilesListScroll, ScrollingStoresAndClosesTheEditorFirst) {
    for (int i = 0; i < 12; ++i) {
        AddRow({Kind::Audio, "/rips/more.wav"});
    }
    SetWidths({60, 100, 70, 500});  // settles the new rows as well
    QScrollBar* down = list->verticalScrollBar();
    QScrollBar* across = list->horizontalScrollBar();
    ASSERT_GT(down->maximum(), 0);
    ASSERT_GT(across->maximum(), 0);
    auto wheel = [&](int delta) {
        const QPoint at = list->viewport()->rect().center();
        QWheelEvent event(QPointF(at), list->viewport()->mapToGlobal(QPointF(at)), QPoint(),
                          QPoint(0, delta), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(list->viewport(), &event);
    };
    struct Case {
        const char* name;
        QScrollBar* bar;  // the bar that moves
        bool moves;       // false at the end of its range
        std::function<void()> scroll;
    };
    const std::vector<Case> cases = {
        {"vertical arrow", down, true,
         [&] { down->triggerAction(QAbstractSlider::SliderSingleStepAdd); }},
        {"horizontal page", across, true,
         [&] { across->triggerAction(QAbstractSlider::SliderPageStepAdd); }},
        {"vertical slider dragged", down, true,
         [&] {
             down->setSliderDown(true);
             down->setSliderPosition(down->maximum());
             down->setSliderDown(false);
         }},
        {"vertical slider pressed, not moved", down, false,
         [&] {
             down->setSliderDown(true);
             down->setSliderDown(false);
         }},
        {"mouse wheel down", down, true, [&] { wheel(-120); }},
        {"mouse wheel up at the top", down, false, [&] { wheel(120); }},
    };
    QString typed;
    std::vector<bool> closedWhenMoving;
    for (QScrollBar* bar : {down, across}) {
        QObject::connect(bar, &QAbstractSlider::valueChanged, list, [&](int) {
            closedWhenMoving.push_back(list->Editor() == nullptr && Cell(0) == typed);
        });
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        down->setValue(0);
        across->setValue(0);
        list->setFocus();
        ClickCell(0, 3);
        ASSERT_NE(list->Editor(), nullptr);
        typed = QString::fromUtf8(c.name);
        Type(typed);
        const int before = c.bar->value();
        closedWhenMoving.clear();
        c.scroll();
        EXPECT_EQ(list->Editor(), nullptr);
        EXPECT_EQ(Cell(0), typed);
        EXPECT_EQ(QApplication::focusWidget(), list);
        if (c.moves) {
            EXPECT_GT(c.bar->value(), before);
            // Stored and closed by the time the list moves.
            EXPECT_EQ(closedWhenMoving, std::vector<bool>{true});
        } else {
            EXPECT_EQ(c.bar->value(), before);
        }
        Settle();
        EXPECT_EQ(LiveEditors(), 0);
    }
}

TEST_F(FilesListScroll, ListFollowingItsCurrentItemLeavesTheEditorInPlace) {
    // The list brings its current item into view a moment after a click; with the Output File
    // cell wider than the view that would scroll back to the first column.
    SetWidths({200, 200, 100, 600});
    list->horizontalScrollBar()->setValue(500);
    ClickCell(1, 3);
    CEditCell* editor = list->Editor();
    ASSERT_NE(editor, nullptr);
    const QRect placed = editor->geometry();
    list->setCurrentItem(list->topLevelItem(1), 0);
    EXPECT_EQ(list->horizontalScrollBar()->value(), 500);
    EXPECT_EQ(list->Editor(), editor);
    EXPECT_EQ(editor->geometry(), placed);
    // Without an editor the list follows as usual.
    list->setFocus();
    list->setCurrentItem(list->topLevelItem(2), 0);
    EXPECT_EQ(list->horizontalScrollBar()->value(), 0);
}

// ---------------------------------------------------------------------------------------------

class FilesListEditCell : public FilesListTest {};

TEST_F(FilesListEditCell, NothingForAColumnTooNarrowOrMissing) {
    struct Case {
        const char* name;
        int width;  // of the Output File column
        int row;
        int column;
        bool opens;
    };
    const std::vector<Case> cases = {
        {"hidden column", 0, 0, 3, false},
        {"4 px", 4, 0, 3, false},
        {"5 px", 5, 0, 3, true},
        {"column past the last", 200, 0, 4, false},
        {"negative column", 200, 0, -1, false},
        {"row past the last", 200, 4, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        list->setFocus();
        list->setColumnWidth(3, c.width);
        CEditCell* editor = list->EditCell(c.row, c.column);
        EXPECT_EQ(editor != nullptr, c.opens);
        EXPECT_EQ(list->Editor(), editor);
        if (editor != nullptr) {
            EXPECT_EQ(QApplication::focusWidget(), editor);
        }
    }
}

TEST_F(FilesListEditCell, OneEditorAtATime) {
    CEditCell* first = list->EditCell(0, 3);
    ASSERT_NE(first, nullptr);
    Type(QStringLiteral("first.iso"));
    CEditCell* second = list->EditCell(2, 3);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(Cell(0), QStringLiteral("first.iso"));
    EXPECT_EQ(list->Editor(), second);
    EXPECT_EQ(QApplication::focusWidget(), second);
    Settle();
    EXPECT_EQ(LiveEditors(), 1);
}

TEST_F(FilesListEditCell, CellOutOfViewIsScrolledToTheLeftEdge) {
    struct Case {
        const char* name;
        bool startAtEnd;  // the view scrolled fully right before editing
        int columnLeft;   // where the Output File column starts in view afterwards
    };
    // Columns wider than the view; the last one too, so its left edge can reach the view's.
    SetWidths({300, 300, 300, 600});
    const int view = list->viewport()->width();
    const std::vector<Case> cases = {
        {"left edge beyond the right of the view", false, 0},
        {"left edge left of the view", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        list->setFocus();
        QScrollBar* across = list->horizontalScrollBar();
        across->setValue(c.startAtEnd ? across->maximum() : 0);
        const int start = list->header()->sectionViewportPosition(3);
        ASSERT_TRUE(start < 0 || start >= view);
        CEditCell* editor = list->EditCell(1, 3);
        ASSERT_NE(editor, nullptr);
        EXPECT_EQ(list->header()->sectionViewportPosition(3), c.columnLeft);
        // Inside the cell from its left, and no further right than the view allows.
        EXPECT_EQ(editor->geometry().left(), c.columnLeft + 2);
        EXPECT_EQ(editor->geometry().right(), view + 1);
    }
    // A cell whose left edge shows already is not moved.
    SetWidths({60, 100, 70, 600});
    list->setFocus();
    list->horizontalScrollBar()->setValue(0);
    ASSERT_NE(list->EditCell(1, 3), nullptr);
    EXPECT_EQ(list->horizontalScrollBar()->value(), 0);
}

TEST_F(FilesListEditCell, RowBelowTheViewIsScrolledUp) {
    for (int i = 0; i < 20; ++i) {
        AddRow({Kind::Data, "/rips/more.iso"});
    }
    Settle();
    const int last = list->topLevelItemCount() - 1;
    ASSERT_GT(CellRect(last, 3).bottom(), list->viewport()->height());
    CEditCell* editor = list->EditCell(last, 3);
    ASSERT_NE(editor, nullptr);
    const QRect cell = CellRect(last, 3);
    EXPECT_GE(cell.top(), 0);
    EXPECT_LE(cell.bottom(), list->viewport()->height());
    EXPECT_EQ(editor->geometry().top(), cell.top() - 2);
}

TEST_F(FilesListEditCell, TakesTheColumnsAlignment) {
    struct Case {
        const char* name;
        Qt::Alignment column;  // none set for the default
        Qt::Alignment editor;
    };
    const std::vector<Case> cases = {
        {"none set", {}, Qt::AlignLeft},
        {"right", Qt::AlignRight, Qt::AlignRight},
        {"centred", Qt::AlignHCenter, Qt::AlignHCenter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        list->setFocus();
        if (c.column != Qt::Alignment()) {
            list->headerItem()->setTextAlignment(3, c.column);
        }
        CEditCell* editor = list->EditCell(0, 3);
        ASSERT_NE(editor, nullptr);
        EXPECT_EQ(editor->alignment() & Qt::AlignHorizontal_Mask, c.editor);
    }
}

}  // namespace
