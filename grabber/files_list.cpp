#include "grabber/files_list.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QFocusEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionFrame>
#include <algorithm>

namespace {

CFilesListCtrl::SaveFileHook& SaveHook() {
    static CFilesListCtrl::SaveFileHook hook;
    return hook;
}

// Runs the Save-As dialog; empty when cancelled. The owner may go away while it runs.
QString AskSaveFile(QWidget* owner, const QString& filter, const QString& suffix) {
    QPointer<QFileDialog> dialog = CEditCellBtn::MakeSaveDialog(owner, filter, suffix);
    const int result = dialog->exec();
    QString path;
    if (!dialog.isNull()) {
        if (result == QDialog::Accepted) {
            path = dialog->selectedFiles().value(0);
        }
        delete dialog.data();
    }
    return path;
}

bool IsEditKey(int key) {
    return key == Qt::Key_Tab || key == Qt::Key_Backtab || key == Qt::Key_Return ||
           key == Qt::Key_Enter || key == Qt::Key_Escape;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

CFilesListCtrl::CFilesListCtrl(QWidget* parent) : QTreeWidget(parent) {
    // A report list: fixed columns that keep the widths the page gives them.
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    setAllColumnsShowFocus(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    header()->setStretchLastSection(false);
    header()->setSectionsMovable(false);
    header()->setSectionsClickable(false);
    header()->setMinimumSectionSize(0);                  // a column may be dragged down to nothing
    setEditTriggers(QAbstractItemView::NoEditTriggers);  // cells are edited by our own editor
    // Pixel steps, so that a cell's left edge can be brought exactly to the view's left edge.
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    // A scroll bar used while editing takes the focus first, which stores and closes the edit.
    // The mouse wheel comes through the bars as well.
    for (QScrollBar* bar : {horizontalScrollBar(), verticalScrollBar()}) {
        connect(bar, &QAbstractSlider::actionTriggered, this, [this](int) { CloseEditor(); });
        connect(bar, &QAbstractSlider::sliderPressed, this, [this] { CloseEditor(); });
    }
}

CFilesListCtrl::~CFilesListCtrl() {
    // Gone before the list is half destroyed, so that it cannot call back into it.
    delete editor_.data();
}

void CFilesListCtrl::SetSaveFileHook(SaveFileHook hook) {
    SaveHook() = std::move(hook);
}

const CFilesListCtrl::SaveFileHook& CFilesListCtrl::Hook() {
    return SaveHook();
}

int CFilesListCtrl::HitTestCell(const QPoint& point, int* column) const {
    const QModelIndex index = indexAt(point);
    const bool hit = index.isValid() && !index.parent().isValid();
    if (column != nullptr) {
        *column = hit ? index.column() : -1;
    }
    return hit ? index.row() : -1;
}

CEditCell* CFilesListCtrl::Editor() const {
    CEditCell* editor = editor_.data();
    return editor != nullptr && !editor->Ended() ? editor : nullptr;
}

void CFilesListCtrl::CloseEditor() {
    if (Editor() == nullptr) {
        return;
    }
    setFocus(Qt::OtherFocusReason);
    // An inactive window gets no focus events; the edit ends all the same.
    if (CEditCell* editor = Editor()) {
        editor->EndEdit();
    }
}

void CFilesListCtrl::EditorEnded(const CEditCell* editor) {
    if (editor_.data() == editor) {
        editor_.clear();
    }
}

CEditCell* CFilesListCtrl::EditCell(int row, int column) {
    QTreeWidgetItem* item = topLevelItem(row);
    if (item == nullptr || column < 0 || column >= columnCount() || columnWidth(column) < 5) {
        return nullptr;
    }
    CloseEditor();  // one editor at a time

    // The row on screen, without moving sideways for it.
    const QRect rowRect = visualItemRect(item);
    if (rowRect.top() < 0 || rowRect.bottom() >= viewport()->height()) {
        const int across = horizontalScrollBar()->value();
        QTreeWidget::scrollTo(indexFromItem(item, column), EnsureVisible);
        horizontalScrollBar()->setValue(across);
    }
    // A cell whose left edge is out of view comes to the view's left edge.
    int left = header()->sectionViewportPosition(column);
    if (left < 0 || left >= viewport()->width()) {
        horizontalScrollBar()->setValue(horizontalScrollBar()->value() + left);
        left = header()->sectionViewportPosition(column);
    }

    // Just inside the cell, clipped to the view, then widened by 2 px on every side. Right and
    // bottom here are exclusive.
    const QRect cell = visualItemRect(item);
    const int editLeft = left + 4;
    const int editRight = std::min(editLeft + columnWidth(column) - 3, viewport()->width());
    const QRect frame(QPoint(editLeft - 2, cell.top() - 2),
                      QPoint(editRight + 2 - 1, cell.top() + cell.height() + 2 - 1));

    int kind = CEditCell::kAnyFile;
    if (isDataTrack && isDataTrack(row)) {
        kind = CEditCell::kImageFile;
    } else if (isAudioTrack && isAudioTrack(row)) {
        kind = CEditCell::kAudioFile;
    }
    const Qt::Alignment columnAlignment =
        Qt::Alignment::fromInt(headerItem()->textAlignment(column)) & Qt::AlignHorizontal_Mask;

    auto* editor = new CEditCell(this, row, column, kind, item->text(column));
    editor_ = editor;
    editor->setFont(font());
    editor->setAlignment((columnAlignment != 0 ? columnAlignment : Qt::AlignLeft) |
                         Qt::AlignVCenter);
    editor->setGeometry(frame);
    editor->show();
    editor->setFocus(Qt::OtherFocusReason);
    editor->selectAll();
    return editor;
}

void CFilesListCtrl::mousePressEvent(QMouseEvent* event) {
    // The cell under the press, before the list handles it (selection, check box). An open
    // editor has already lost the focus to the list by now and stored its text.
    int column = -1;
    const int row = HitTestCell(event->position().toPoint(), &column);
    QTreeWidget::mousePressEvent(event);
    if (event->button() == Qt::LeftButton && row >= 0 && column >= kFirstEditableColumn) {
        EditCell(row, column);
    }
}

void CFilesListCtrl::scrollTo(const QModelIndex& index, ScrollHint hint) {
    // The view follows its current item a moment after a click; that would slide the cell from
    // under an editor just opened over it.
    if (Editor() != nullptr) {
        return;
    }
    QTreeWidget::scrollTo(index, hint);
}

// ---------------------------------------------------------------------------------------------

CEditCell::CEditCell(CFilesListCtrl* list, int row, int column, int fileKind, const QString& text)
    : QLineEdit(text, list->viewport()),
      list_(list),
      row_(row),
      column_(column),
      fileKind_(fileKind),
      button_(new CEditCellBtn(this)) {
    setObjectName(QStringLiteral("cellEditor"));
    if (const QTreeWidgetItem* item = list_->topLevelItem(row_)) {
        replaceConfirmed_ = item->data(column_, CFilesListCtrl::kReplaceConfirmedRole).toString();
    }
    PlaceButton();
}

CEditCell::~CEditCell() {
    button_->editor_ = nullptr;
}

void CEditCell::EndEdit() {
    if (ended_) {
        return;
    }
    ended_ = true;
    if (!cancelled_) {
        if (QTreeWidgetItem* item = list_->topLevelItem(row_)) {
            item->setText(column_, text());
            // Whatever else the cell now names, it was not confirmed in the dialog.
            item->setData(column_, CFilesListCtrl::kReplaceConfirmedRole,
                          text() == replaceConfirmed_ ? replaceConfirmed_ : QString());
        }
    }
    list_->EditorEnded(this);
    // The focus must not be left on a widget about to go; the list takes it back.
    QWidget* focus = window()->focusWidget();
    if (focus == this || focus == button_) {
        list_->setFocus(Qt::OtherFocusReason);
    }
    hide();
    deleteLater();
}

bool CEditCell::event(QEvent* event) {
    const QEvent::Type type = event->type();
    if (type == QEvent::ShortcutOverride || type == QEvent::KeyPress ||
        type == QEvent::KeyRelease) {
        auto* key = static_cast<QKeyEvent*>(event);
        // These keys end or move the edit; the dialog must never see them (no default button,
        // no cancelling, no focus chain move).
        if (IsEditKey(key->key())) {
            event->accept();
            if (type == QEvent::KeyPress && !ended_) {
                OnEditKey(key->key());
            }
            return true;
        }
    }
    return QLineEdit::event(event);
}

void CEditCell::OnEditKey(int key) {
    if (key == Qt::Key_Escape) {
        cancelled_ = true;
        list_->setFocus(Qt::OtherFocusReason);
        EndEdit();
        return;
    }
    // Tab or Enter: the same column of the next row, or back to the list after the last one.
    if (row_ + 1 < list_->topLevelItemCount() && list_->EditCell(row_ + 1, column_) != nullptr) {
        return;
    }
    list_->setFocus(Qt::OtherFocusReason);
    EndEdit();
}

void CEditCell::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    // Back from "...": its dialog is over and the edit ends with what it left in the text.
    if (focusAtButton_) {
        EndEdit();
    }
}

void CEditCell::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    // The editor's own context menu does not end the edit.
    if (ended_ || event->reason() == Qt::PopupFocusReason) {
        return;
    }
    if (QApplication::focusWidget() == button_) {
        focusAtButton_ = true;  // the edit stays open while the file dialog runs
        return;
    }
    EndEdit();
}

void CEditCell::resizeEvent(QResizeEvent* event) {
    QLineEdit::resizeEvent(event);
    PlaceButton();
}

void CEditCell::PlaceButton() {
    // A square at the right inside edge, one pixel in from the frame.
    QStyleOptionFrame option;
    initStyleOption(&option);
    const int frame =
        hasFrame() ? style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, this) : 0;
    const QRect client = rect().adjusted(frame, frame, -frame, -frame);
    const int side = std::max(client.height() - 2, 0);
    button_->setGeometry(client.x() + client.width() - 1 - side, client.y() + 1, side, side);
    // Typed text stops short of the button.
    const QMargins margins = textMargins();
    setTextMargins(margins.left(), margins.top(), side + 2, margins.bottom());
}

// ---------------------------------------------------------------------------------------------

CEditCellBtn::CEditCellBtn(CEditCell* editor) : QToolButton(editor), editor_(editor) {
    setObjectName(QStringLiteral("browse"));
    setText(QStringLiteral("..."));
    // It takes the focus when clicked, so the edit knows the focus went to its own button.
    setFocusPolicy(Qt::ClickFocus);
    setCursor(Qt::ArrowCursor);
    connect(this, &QAbstractButton::clicked, this, [this] { Browse(); });
}

void CEditCellBtn::FileFilter(int fileKind, QString* filter, QString* suffix) {
    switch (fileKind) {
        case CEditCell::kImageFile:
            *filter = QStringLiteral("Image File (*.iso)");
            *suffix = QStringLiteral("iso");
            break;
        case CEditCell::kAudioFile:
            *filter = QStringLiteral("Audio File (*.wav)");
            *suffix = QStringLiteral("wav");
            break;
        default:
            *filter = QStringLiteral("All Files (*)");
            suffix->clear();
            break;
    }
}

QFileDialog* CEditCellBtn::MakeSaveDialog(QWidget* owner, const QString& filter,
                                          const QString& suffix) {
    auto* dialog = new QFileDialog(owner, QString(), QString(), filter);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setOption(QFileDialog::DontConfirmOverwrite, false);
    // Qt's dialog has no read-only box to hide; a name typed without extension gets the suffix.
    dialog->setDefaultSuffix(suffix);
    return dialog;
}

void CEditCellBtn::Browse() {
    if (editor_ == nullptr || editor_->Ended()) {
        return;
    }
    // A click from the keyboard or by program leaves the focus where it was; the edit must
    // know it waits for the dialog.
    setFocus(Qt::OtherFocusReason);
    QString filter;
    QString suffix;
    FileFilter(editor_->FileKind(), &filter, &suffix);
    QPointer<CEditCellBtn> self = this;
    const QString path = CFilesListCtrl::Hook() ? CFilesListCtrl::Hook()(this, filter, suffix)
                                                : AskSaveFile(this, filter, suffix);
    if (self.isNull() || editor_ == nullptr || editor_->Ended()) {
        return;  // the list or the edit went away while the dialog ran
    }
    CEditCell* editor = editor_;
    if (!path.isEmpty()) {
        editor->setText(path);
        // The dialog asks before it returns a file that is there.
        editor->replaceConfirmed_ = QFileInfo::exists(path) ? path : QString();
    }
    // The focus back on the editor ends the edit; an inactive window gets no focus event, so it
    // is ended here as well.
    editor->setFocus(Qt::OtherFocusReason);
    editor->EndEdit();
}

void CEditCellBtn::focusOutEvent(QFocusEvent* event) {
    QToolButton::focusOutEvent(event);
    // Focus taken away by the file dialog comes back; anywhere else, the edit is over.
    if (editor_ == nullptr || editor_->Ended() || event->reason() == Qt::ActiveWindowFocusReason ||
        event->reason() == Qt::PopupFocusReason) {
        return;
    }
    if (QApplication::focusWidget() != editor_) {
        editor_->EndEdit();
    }
}
