#include "wizard/wait_dialog.h"

#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <atomic>

#include "platform/messages.h"

using namespace platform;

namespace {
constexpr int kAnimationTimer = 1;
constexpr int kFrameMilliseconds = 333;  // three frames a second
std::atomic<int> gOpenBoxes{0};
}  // namespace

CWaitDialog::CWaitDialog(const WizardProgram& program, int captionId, int textId, bool showCancel,
                         HWND owner, QWidget* ownerWidget)
    : QDialog(ownerWidget != nullptr ? ownerWidget->window() : nullptr,
              Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint),
      WindowBase(this),
      program_(program),
      text_(textId != 0 ? program.Text(textId) : QString()),
      caption_(program.Text(captionId)),
      showCancel_(showCancel),
      owner_(owner),
      frames_(artwork::WaitFrames(program.art)) {
    setWindowModality(Qt::WindowModal);
    controls_ = BuildDialog(this, program.waitBox);
    Item<QLabel>(IDC_ANIMATION)->setFixedSize(72, 96);
    connect(Item<QPushButton>(IDCANCEL), &QPushButton::clicked, this, &CWaitDialog::reject);
    setWindowTitle(caption_);
}

void CWaitDialog::showEvent(QShowEvent* e) {
    // Centred over the wizard, in whole pixels.
    if (QWidget* sheet = parentWidget()) {
        const QRect s = sheet->frameGeometry();
        move(s.left() + (s.width() - width()) / 2, s.top() + (s.height() - height()) / 2);
    }
    Item<QLabel>(program_.waitTextId)->setText(text_);
    Item<QLabel>(IDC_CANCELING)->hide();
    auto* cancel = Item<QPushButton>(IDCANCEL);
    cancel->setEnabled(true);
    cancel->setVisible(showCancel_);
    setWindowTitle(caption_);
    QDialog::showEvent(e);
    frame_ = 0;
    if (!frames_.empty()) {
        Item<QLabel>(IDC_ANIMATION)->setPixmap(QPixmap::fromImage(frames_[0]));
    }
    SetTimer(kAnimationTimer, kFrameMilliseconds);
}

void CWaitDialog::OnTimer(int id) {
    if (id != kAnimationTimer || frames_.empty()) {
        return;
    }
    frame_ = (frame_ + 1) % static_cast<int>(frames_.size());
    Item<QLabel>(IDC_ANIMATION)
        ->setPixmap(QPixmap::fromImage(frames_[static_cast<size_t>(frame_)]));
}

void CWaitDialog::reject() {
    // The box stays up: only the work it waits for may end it.
    auto* cancel = Item<QPushButton>(IDCANCEL);
    if (!cancel->isVisible() || !cancel->isEnabled()) {
        return;
    }
    Item<QLabel>(IDC_CANCELING)->show();
    cancel->setEnabled(false);
    SendNotifyMessage(owner_, WM_WAIT_CANCEL, 0, 0);
}

CWaitThread::CWaitThread(const WizardProgram& program, int captionId, int textId, bool showCancel,
                         HWND owner, QWidget* ownerWidget)
    : dialog_(new CWaitDialog(program, captionId, textId, showCancel, owner, ownerWidget)) {
    ++gOpenBoxes;
    // The wizard closed while the box waited: the box went with it, and so does this object.
    gone_ = QObject::connect(dialog_, &QObject::destroyed, [this] {
        dialog_ = nullptr;
        delete this;
    });
}

CWaitThread::~CWaitThread() {
    QObject::disconnect(gone_);
    delete dialog_;
    --gOpenBoxes;
}

bool CWaitThread::CreateThread() {
    dialog_->open();
    return true;
}

void CWaitThread::Close() {
    QMetaObject::invokeMethod(
        dialog_,
        [this] {
            QObject::disconnect(gone_);
            dialog_->done(IDOK);
            // The box goes once its own event is handled; the thread object goes now.
            dialog_->deleteLater();
            dialog_ = nullptr;
            delete this;
        },
        Qt::QueuedConnection);
}

int CWaitThread::Open() {
    return gOpenBoxes.load();
}
