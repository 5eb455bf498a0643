#include "platform/system.h"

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

SingleInstance::SingleInstance(const QString& name) {
    const QByteArray path = QFile::encodeName(LockPath(name));
    // No following of links: a link or another kind of file under the name refuses start-up.
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() ||
        ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return;
    }
    fd_ = fd;
}

SingleInstance::~SingleInstance() {
    if (fd_ >= 0) {
        ::close(fd_);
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
