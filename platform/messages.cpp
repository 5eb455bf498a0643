#include "platform/messages.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <future>
#include <memory>
#include <mutex>

#if defined(__SANITIZE_THREAD__)
#define PLATFORM_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PLATFORM_TSAN 1
#endif
#endif
#ifdef PLATFORM_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace platform {

namespace {

// A message's handler runs after everything its sender did before sending or posting it, and a
// sender that waits resumes after everything the handler did: Qt's event queue and the reply's
// promise order them. ThreadSanitizer cannot see the queue's ordering (Qt is not built with
// it), so it is told here: released where a message is queued or answered, acquired where it
// is delivered or its answer taken.
void Released([[maybe_unused]] const void* at) {
#ifdef PLATFORM_TSAN
    __tsan_release(const_cast<void*>(at));
#endif
}
void Acquired([[maybe_unused]] const void* at) {
#ifdef PLATFORM_TSAN
    __tsan_acquire(const_cast<void*>(at));
#endif
}

const QEvent::Type kMessageEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

std::mutex gRegistryMutex;
std::unordered_map<HWND, MessageTarget*>& Registry() {
    static std::unordered_map<HWND, MessageTarget*> registry;
    return registry;
}
HWND gNextHandle = 0x1000;

// A message in the window's queue. A sent one carries the sender's promise, which is kept
// when the message is handled, or with 0 when the event is dropped because the window died.
class MessageEvent : public QEvent {
public:
    MessageEvent(uint32_t message, WPARAM w, LPARAM l, std::shared_ptr<std::promise<LRESULT>> reply)
        : QEvent(kMessageEvent), message_(message), w_(w), l_(l), reply_(std::move(reply)) {}
    ~MessageEvent() override {
        if (reply_ && !answered_) {
            Released(reply_.get());
            reply_->set_value(0);
        }
    }
    MessageEvent(const MessageEvent&) = delete;
    MessageEvent& operator=(const MessageEvent&) = delete;

    void Deliver(MessageTarget& target) {
        const LRESULT result = target.Dispatch(message_, w_, l_);
        if (reply_) {
            answered_ = true;
            Released(reply_.get());
            reply_->set_value(result);
        }
    }

private:
    uint32_t message_;
    WPARAM w_;
    LPARAM l_;
    std::shared_ptr<std::promise<LRESULT>> reply_;
    bool answered_ = false;
};

// Looks the window up and, under the registry lock (so it cannot die in between), either
// reports that it runs on this thread or queues the event for it.
enum class Route { Gone, SameThread, Queued };
Route RouteTo(HWND window, MessageTarget** sameThread, std::unique_ptr<MessageEvent> event) {
    std::lock_guard lock(gRegistryMutex);
    auto it = Registry().find(window);
    if (it == Registry().end()) {
        return Route::Gone;  // the event dies here, answering 0
    }
    if (it->second->thread() == QThread::currentThread()) {
        *sameThread = it->second;
        event.reset();
        return Route::SameThread;
    }
    Released(event.get());
    QCoreApplication::postEvent(it->second, event.release());
    return Route::Queued;
}

}  // namespace

MessageTarget::MessageTarget(QObject* owner) : QObject(owner) {
    std::lock_guard lock(gRegistryMutex);
    handle_ = gNextHandle++;
    Registry()[handle_] = this;
}

MessageTarget::~MessageTarget() {
    std::lock_guard lock(gRegistryMutex);
    Registry().erase(handle_);
}

void MessageTarget::On(uint32_t message, Handler handler) {
    handlers_[message] = std::move(handler);
}

LRESULT MessageTarget::Dispatch(uint32_t message, WPARAM wParam, LPARAM lParam) {
    auto it = handlers_.find(message);
    return it == handlers_.end() ? 0 : it->second(wParam, lParam);
}

bool MessageTarget::event(QEvent* e) {
    Acquired(e);  // before the event's first byte is read: it was made on the sender's thread
    if (e->type() == kMessageEvent) {
        static_cast<MessageEvent*>(e)->Deliver(*this);
        return true;
    }
    return QObject::event(e);
}

LRESULT SendMessage(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
    auto reply = std::make_shared<std::promise<LRESULT>>();
    std::future<LRESULT> answer = reply->get_future();
    MessageTarget* local = nullptr;
    const Route route =
        RouteTo(window, &local, std::make_unique<MessageEvent>(message, wParam, lParam, reply));
    if (route == Route::Gone) {
        return 0;
    }
    if (route == Route::SameThread) {
        return local->Dispatch(message, wParam, lParam);
    }
    const LRESULT result = answer.get();
    Acquired(reply.get());
    return result;
}

bool PostMessage(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
    std::lock_guard lock(gRegistryMutex);
    auto it = Registry().find(window);
    if (it == Registry().end()) {
        return false;
    }
    auto event = std::make_unique<MessageEvent>(message, wParam, lParam, nullptr);
    Released(event.get());
    QCoreApplication::postEvent(it->second, event.release());
    return true;
}

bool SendNotifyMessage(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
    MessageTarget* local = nullptr;
    const Route route =
        RouteTo(window, &local, std::make_unique<MessageEvent>(message, wParam, lParam, nullptr));
    if (route == Route::SameThread) {
        local->Dispatch(message, wParam, lParam);
    }
    return route != Route::Gone;
}

bool IsWindow(HWND window) {
    std::lock_guard lock(gRegistryMutex);
    return Registry().count(window) != 0;
}

}  // namespace platform
