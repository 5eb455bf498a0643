// A wizard on virtual drives, driven through its real widgets, with message boxes and opened
// links recorded instead of shown.
#pragma once

#include <QApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QObject>
#include <QUrl>
#include <QWidget>
#include <filesystem>
#include <vector>

#include <sys/stat.h>

#include "platform/message_box.h"
#include "tests/support/test_support.h"
#include "wizard/operation_log.h"

// Records what the desktop was asked to open.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    UrlRecorder() {
        for (const char* scheme : {"http", "https", "mailto", "file"}) {
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "Open");
        }
    }
    ~UrlRecorder() override {
        for (const char* scheme : {"http", "https", "mailto", "file"}) {
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
        }
    }
    std::vector<QUrl> opened;

public slots:
    void Open(const QUrl& url) { opened.push_back(url); }
};

class WizardTest : public testing_support::VirtualDrivesTest {
protected:
    void SetUp() override {
        VirtualDrivesTest::SetUp();
        platform::SetMessageBoxHook([this](const platform::MessageBoxCall& call) {
            boxes.push_back(call);
            return platform::IDOK;
        });
    }
    void TearDown() override {
        platform::SetMessageBoxHook(nullptr);
        VirtualDrivesTest::TearDown();
    }

    // Lets queued messages and timers run for a while.
    static void Settle(int milliseconds = 30) {
        QElapsedTimer t;
        t.start();
        do {
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        } while (t.elapsed() < milliseconds);
    }
    // Runs events until `done` holds; false when it does not within the time.
    template <class F>
    static bool SettleUntil(F done, int milliseconds = 10000) {
        QElapsedTimer t;
        t.start();
        while (!done()) {
            if (t.elapsed() > milliseconds) {
                return false;
            }
            QApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        return true;
    }

    // Input as a quick hand gives it: queued behind whatever is queued already, handled only
    // when events are next processed, all of it before what the first click sets off. As the
    // window system does for a real press, the press first gives the focus to the nearest
    // widget that takes it on a click (an edit open elsewhere loses it then).
    static void PostClick(QWidget* w) { PostClickAt(w, QRectF(w->rect()).center()); }
    static void PostClickAt(QWidget* w, QPointF at) {
        QMetaObject::invokeMethod(
            w,
            [w, at] {
                GiveFocusAsAPressDoes(w);
                QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at),
                                  Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
                QApplication::sendEvent(w, &press);
            },
            Qt::QueuedConnection);
        QCoreApplication::postEvent(
            w, new QMouseEvent(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton,
                               Qt::NoButton, Qt::NoModifier));
    }
    static void GiveFocusAsAPressDoes(QWidget* target) {
        for (QWidget* w = target; w != nullptr; w = w->parentWidget()) {
            if (!w->isEnabled()) {
                return;
            }
            if ((w->focusPolicy() & Qt::ClickFocus) == Qt::ClickFocus) {
                w->setFocus(Qt::MouseFocusReason);
                return;
            }
            if (w->isWindow() || w->hasFocus()) {
                return;
            }
        }
    }
    static void PostKey(QWidget* w, int key) {
        QCoreApplication::postEvent(w, new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier));
        QCoreApplication::postEvent(w, new QKeyEvent(QEvent::KeyRelease, key, Qt::NoModifier));
    }

    // A log saved as the user saves it, with a click on the page's save button (the file dialog
    // answered with `to`); the saved file's permission bits, or -1 when there is none.
    static int SaveLogByClick(QWidget* saveButton, const std::filesystem::path& to) {
        OperationLog::SetSavePathHook(
            [to](QWidget*) { return QString::fromStdString(to.string()); });
        PostClick(saveButton);
        Settle();
        OperationLog::SetSavePathHook(nullptr);
        struct stat st {};
        return ::stat(to.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    }

    std::vector<platform::MessageBoxCall> boxes;
};

// The process's umask for a scope.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : before_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(before_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t before_;
};
