/*
 * Each timer id gets one QTimer, made on first use as a child of the window and kept in the map;
 * later SetTimer calls restart it, KillTimer only stops it, and an unknown id is ignored.
 */
#include "platform/window.h"

namespace platform {

WindowBase::WindowBase(QWidget* self) : self_(self), target_(new MessageTarget(self)) {}

void WindowBase::SetTimer(int id, int milliseconds) {
    QTimer*& timer = timers_[id];
    if (timer == nullptr) {
        timer = new QTimer(self_);
        QObject::connect(timer, &QTimer::timeout, self_, [this, id] { OnTimer(id); });
    }
    timer->start(milliseconds);
}

void WindowBase::KillTimer(int id) {
    auto it = timers_.find(id);
    if (it != timers_.end()) {
        it->second->stop();
    }
}

}  // namespace platform
