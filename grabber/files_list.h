// The track list of the track page: a report list whose "Output File" cells are edited in place,
// with a "..." button in the editor that asks for the file with a Save-As dialog.
#pragma once

#include <QLineEdit>
#include <QPointer>
#include <QString>
#include <QToolButton>
#include <QTreeWidget>
#include <functional>

class CEditCell;
class CEditCellBtn;
class QFileDialog;

class CFilesListCtrl : public QTreeWidget {
public:
    // The columns before this one show what the disc holds; only the file names are edited.
    static constexpr int kFirstEditableColumn = 3;
    // A cell's data in this role is the file the user picked with "..." where a file was
    // already there, so the Save-As dialog asked before replacing it; empty otherwise.
    static constexpr int kReplaceConfirmedRole = Qt::UserRole + 1;

    explicit CFilesListCtrl(QWidget* parent = nullptr);
    ~CFilesListCtrl() override;

    // The page says what kind of track a row holds (it picks the file filter of "...").
    std::function<bool(int row)> isDataTrack;
    std::function<bool(int row)> isAudioTrack;

    // The row under a point in viewport coordinates, or -1; the column in *column (-1 when no
    // row was hit).
    int HitTestCell(const QPoint& point, int* column) const;
    // Opens the editor over a cell, closing any other; null when the row or column does not
    // exist or the column is narrower than 5 px.
    CEditCell* EditCell(int row, int column);
    // The open editor, if any; an editor that has ended is no longer open.
    CEditCell* Editor() const;

    // Where "..." asks for a file: (owner, filter, default suffix) -> path, empty when
    // cancelled. While set, no dialog is shown.
    using SaveFileHook = std::function<QString(QWidget*, const QString&, const QString&)>;
    static void SetSaveFileHook(SaveFileHook hook);

    // Does nothing while an editor is open, so that it stays over its cell.
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    friend class CEditCell;
    friend class CEditCellBtn;
    // Ends an open edit by taking the focus, as a click on the list or its scroll bars does.
    void CloseEditor();
    void EditorEnded(const CEditCell* editor);
    static const SaveFileHook& Hook();

    QPointer<CEditCell> editor_;
};

// The editor over one cell. It stores its text in the cell when it loses the focus (unless
// cancelled with Escape) and then goes away.
class CEditCell : public QLineEdit {
public:
    // What kind of file the cell names.
    static constexpr int kImageFile = 0;
    static constexpr int kAudioFile = 1;
    static constexpr int kAnyFile = 1000;

    CEditCell(CFilesListCtrl* list, int row, int column, int fileKind, const QString& text);
    ~CEditCell() override;

    int Row() const { return row_; }
    int Column() const { return column_; }
    int FileKind() const { return fileKind_; }
    CEditCellBtn* Button() const { return button_; }
    bool Ended() const { return ended_; }

    // Stores the text in the cell unless cancelled, and goes away (deleteLater). Only the first
    // call does anything.
    void EndEdit();

protected:
    bool event(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    friend class CEditCellBtn;
    void OnEditKey(int key);
    void PlaceButton();

    CFilesListCtrl* list_;
    int row_;
    int column_;
    int fileKind_;
    CEditCellBtn* button_;
    bool cancelled_ = false;
    bool ended_ = false;
    bool focusAtButton_ = false;  // the focus went to "..." and the edit waits for it
    QString replaceConfirmed_;    // the existing file the dialog asked to replace
};

// The "..." button inside the editor.
class CEditCellBtn : public QToolButton {
public:
    explicit CEditCellBtn(CEditCell* editor);

    // The Save-As filter and default suffix for a kind of file.
    static void FileFilter(int fileKind, QString* filter, QString* suffix);
    // The dialog "..." runs, set up but not shown; `owner` owns it.
    static QFileDialog* MakeSaveDialog(QWidget* owner, const QString& filter,
                                       const QString& suffix);

protected:
    void focusOutEvent(QFocusEvent* event) override;

private:
    friend class CEditCell;
    void Browse();

    CEditCell* editor_;  // null once the editor is being destroyed
};
