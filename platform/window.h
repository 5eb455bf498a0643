// What every window of the programs has: a message target with its handle, timers by id, and
// its controls by id once its dialog template is built.
#pragma once

#include <QTimer>
#include <QWidget>
#include <map>
#include <memory>

#include "platform/dialog_template.h"
#include "platform/messages.h"

namespace platform {

class WindowBase {
public:
    explicit WindowBase(QWidget* self);
    virtual ~WindowBase() = default;
    WindowBase(const WindowBase&) = delete;
    WindowBase& operator=(const WindowBase&) = delete;

    HWND GetSafeHwnd() const { return target_->Handle(); }
    MessageTarget& Messages() { return *target_; }

    // A timer that calls OnTimer(id) every `milliseconds` until killed; setting an id that runs
    // restarts it.
    void SetTimer(int id, int milliseconds);
    void KillTimer(int id);
    virtual void OnTimer(int /*id*/) {}

    virtual QWidget* GetDlgItem(int id) const { return controls_.Find(id); }
    template <class T>
    T* Item(int id) const {
        return controls_.Item<T>(id);
    }
    const DialogControls& Controls() const { return controls_; }

protected:
    DialogControls controls_;

private:
    QWidget* self_;
    MessageTarget* target_;  // a child of the window: dies with it
    std::map<int, QTimer*> timers_;
};

}  // namespace platform
