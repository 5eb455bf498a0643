// Operating-system services the programs expect: the single-instance lock, the program's
// folder, opening files and links, and the skin.
#pragma once

#include <QString>

namespace platform {

// Holds the program's lock for the life of the process, and a second one, the window lock,
// while its window is up. A second copy, or a lock name taken by something that is not a lock
// file, fails to acquire it, and can tell a copy with its window up from one that is finishing
// its work after its window closed; a lock left by a copy that died does not stand in the way
// (the kernel drops it with the process).
class SingleInstance {
public:
    explicit SingleInstance(const QString& name);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;
    bool Acquired() const { return fd_ >= 0; }
    // Not acquired because the copy that holds the lock has closed its window.
    bool OtherFinishing() const { return otherFinishing_; }
    // The window has closed: from now on a second copy hears that this one is finishing.
    void WindowClosed();
    // The lock file's path: $XDG_RUNTIME_DIR, else /tmp/<program>-<uid>.
    static QString LockPath(const QString& name);
    // The window lock's, beside it.
    static QString WindowLockPath(const QString& name);

private:
    int fd_ = -1;
    int windowFd_ = -1;
    bool otherFinishing_ = false;
};

// The folder of the running executable, with its trailing '/'.
QString ProgramDirectory();

// Opens a file or a link with the desktop's handler (never through a shell command line).
bool ShellOpen(const QString& fileOrUrl);

// Applies the style sheet in `file` to the whole program; a missing or unreadable file leaves
// the system's look, without a message.
bool ApplySkin(const QString& file);

}  // namespace platform
