#include "platform/system.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

namespace platform {

QString SingleInstance::LockPath(const QString& name) {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty()) {
        return QString::fromLocal8Bit(runtime) + "/" + name + ".lock";
    }
    return QStringLiteral("/tmp/%1-%2.lock").arg(name).arg(::getuid());
}

QString SingleInstance::WindowLockPath(const QString& name) {
    QString path = LockPath(name);
    path.insert(path.size() - 5, QStringLiteral(".window"));  // before ".lock"
    return path;
}

namespace {

// The lock file at `path`, locked at once, or -1; `held` tells a lock that someone holds from a
// file that is no lock. No following of links: a link or another kind of file under the name
// is never taken for a lock.
int TakeLock(const QString& path, bool* held = nullptr) {
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
        ::close(fd);
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (held != nullptr) {
            *held = errno == EWOULDBLOCK;
        }
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

SingleInstance::SingleInstance(const QString& name) {
    // The window lock first: whoever holds the program's lock without it has closed its
    // window. A copy whose window is up refuses here already.
    const int window = TakeLock(WindowLockPath(name));
    if (window < 0) {
        return;
    }
    fd_ = TakeLock(LockPath(name), &otherFinishing_);
    if (fd_ < 0) {
        ::close(window);
        return;
    }
    windowFd_ = window;
}

SingleInstance::~SingleInstance() {
    WindowClosed();
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void SingleInstance::WindowClosed() {
    if (windowFd_ >= 0) {
        ::close(windowFd_);
        windowFd_ = -1;
    }
}

QString ProgramDirectory() {
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    const qsizetype slash = exe.lastIndexOf('/');
    return slash < 0 ? QString() : exe.left(slash + 1);
}

bool ShellOpen(const QString& fileOrUrl) {
    const QUrl url = fileOrUrl.startsWith('/') ? QUrl::fromLocalFile(fileOrUrl)
                                               : QUrl(fileOrUrl, QUrl::StrictMode);
    if (!url.isValid()) {
        return false;
    }
    return QDesktopServices::openUrl(url);
}

bool ApplySkin(const QString& file) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) {
        return false;
    }
    qApp->setStyleSheet(QString::fromUtf8(f.readAll()));
    return true;
}

}  // namespace platform
