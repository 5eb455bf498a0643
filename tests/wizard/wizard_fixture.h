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
#include <vector>

#include "platform/message_box.h"
#include "tests/support/test_support.h"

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
    // when events are next processed, all of it before what the first click sets off.
    static void PostClick(QWidget* w) {
        const QPointF at = QRectF(w->rect()).center();
        const QPointF global = w->mapToGlobal(at);
        QCoreApplication::postEvent(
            w, new QMouseEvent(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton,
                               Qt::NoModifier));
        QCoreApplication::postEvent(
            w, new QMouseEvent(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton,
                               Qt::NoModifier));
    }
    static void PostKey(QWidget* w, int key) {
        QCoreApplication::postEvent(w, new QKeyEvent(QEvent::KeyPress, key, Qt::NoModifier));
        QCoreApplication::postEvent(w, new QKeyEvent(QEvent::KeyRelease, key, Qt::NoModifier));
    }

    std::vector<platform::MessageBoxCall> boxes;
};
