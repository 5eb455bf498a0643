// The wait box: a small modal box with an endless animation and a line of text, shown over
// the wizard while a page waits for slow work. Qt widgets live on the GUI thread, so the box is
// a window-modal dialog there; CWaitThread keeps the shape of a box with a life of its own:
// started, then ended by a queued close request, after which it deletes itself.
#pragma once

#include <QDialog>
#include <vector>

#include "platform/window.h"
#include "wizard/program.h"

class QLabel;
class QPushButton;

class CWaitDialog : public QDialog, public platform::WindowBase {
public:
    // `owner` is the page that asked; it receives WM_WAIT_CANCEL. The box sits over the owner's
    // top-level window, the wizard.
    CWaitDialog(const WizardProgram& program, int captionId, int textId, bool showCancel,
                platform::HWND owner, QWidget* ownerWidget);

    const QString& ActionText() const { return text_; }
    bool CancelShown() const { return showCancel_; }
    int Frame() const { return frame_; }

protected:
    void showEvent(QShowEvent* e) override;
    void reject() override;  // Esc and the Cancel button
    void OnTimer(int id) override;

private:
    const WizardProgram& program_;
    QString text_;
    QString caption_;
    bool showCancel_;
    platform::HWND owner_;
    std::vector<QImage> frames_;
    int frame_ = 0;
};

class CWaitThread {
public:
    CWaitThread(const WizardProgram& program, int captionId, int textId, bool showCancel,
                platform::HWND owner, QWidget* ownerWidget);
    CWaitThread(const CWaitThread&) = delete;
    CWaitThread& operator=(const CWaitThread&) = delete;

    // Shows the box and returns at once.
    bool CreateThread();
    // Ends the box by a queued request; the object deletes itself then, so the caller must not
    // use it afterwards.
    void Close();

    CWaitDialog& Dialog() { return *dialog_; }

    // Boxes shown and not yet ended, for tests.
    static int Open();

private:
    ~CWaitThread();
    CWaitDialog* dialog_;
    // The box also ends when its window goes with the wizard's, unasked.
    QMetaObject::Connection gone_;
};
