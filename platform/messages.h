// Window messages by number: every window has a message target with a handler table. A send
// from another thread blocks until the window's thread has handled it and returns 0 at once
// when the window is gone; post and notify are queued.
#pragma once

#include <QObject>
#include <functional>
#include <unordered_map>

#include "platform/win_types.h"

namespace platform {

class MessageTarget : public QObject {
public:
    using Handler = std::function<LRESULT(WPARAM, LPARAM)>;

    // Lives on the thread of `owner` (the GUI thread for windows) and dies with it.
    explicit MessageTarget(QObject* owner);
    ~MessageTarget() override;
    MessageTarget(const MessageTarget&) = delete;
    MessageTarget& operator=(const MessageTarget&) = delete;

    HWND Handle() const { return handle_; }
    void On(uint32_t message, Handler handler);
    // Runs the handler of a message on the calling thread; 0 when there is none.
    LRESULT Dispatch(uint32_t message, WPARAM wParam, LPARAM lParam);

protected:
    bool event(QEvent* e) override;

private:
    HWND handle_;
    std::unordered_map<uint32_t, Handler> handlers_;
};

// Delivers a message and waits for its handler; 0 when the window is gone.
LRESULT SendMessage(HWND window, uint32_t message, WPARAM wParam = 0, LPARAM lParam = 0);
// Queues a message and returns at once; false when the window is gone.
bool PostMessage(HWND window, uint32_t message, WPARAM wParam = 0, LPARAM lParam = 0);
// Handled at once on the window's own thread, queued from any other; never waits.
bool SendNotifyMessage(HWND window, uint32_t message, WPARAM wParam = 0, LPARAM lParam = 0);
bool IsWindow(HWND window);

}  // namespace platform
