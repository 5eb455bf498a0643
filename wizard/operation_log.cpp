#include "wizard/operation_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileDialog>
#include <QTime>
#include <QTreeWidget>
#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/message_box.h"

namespace {

OperationLog::Clock& ClockHook() {
    static OperationLog::Clock clock;
    return clock;
}

OperationLog::SavePathHook& Hook() {
    static OperationLog::SavePathHook hook;
    return hook;
}

// The reasons a file could not be written, worded for users.
QString Reason(int error, const QString& path) {
    const char* text = nullptr;
    switch (error) {
        case EACCES:
        case EPERM:
        case EROFS:
            text = "Access to %1 was denied.";
            break;
        case ENOENT:
            text = "%1 was not found.";
            break;
        case ENOTDIR:
        case ENAMETOOLONG:
        case EISDIR:
            text = "%1 contains an invalid path.";
            break;
        case EMFILE:
        case ENFILE:
            text = "%1 could not be opened because there are too many open files.";
            break;
        case ENOSPC:
        case EDQUOT:
            text = "Disk full while accessing %1.";
            break;
        case EIO:
            text = "A hardware I/O error was reported while accessing %1.";
            break;
        default:
            text = "An unexpected error occurred while accessing %1.";
            break;
    }
    return QString::fromUtf8(text).arg(path);
}

}  // namespace

void OperationLog::SetSavePathHook(SavePathHook hook) {
    Hook() = std::move(hook);
}

void OperationLog::SetClock(Clock clock) { ClockHook() = std::move(clock); }

void OperationLog::Attach(QTreeWidget* list, const QString& timeHeader, const QString& infoHeader) {
    list_ = list;
    list->setColumnCount(2);
    list->setHeaderLabels({timeHeader, infoHeader});
    const int w = list->width() - 2 * list->frameWidth();
    list->setColumnWidth(0, w / 6);
    list->setColumnWidth(1, (w * 5) / 6 - 30);
}

void OperationLog::AddLine(const QString& text, int kind) {
    QString time;
    if (kind == LogTimed) {
        const QTime now = ClockHook() ? ClockHook()() : QTime::currentTime();
        char stamp[16];
        std::snprintf(stamp, sizeof stamp, "%.2d:%.2d:%.2d", now.hour(), now.minute(),
                      now.second());
        time = QString::fromLatin1(stamp);
    }
    auto* line = new QTreeWidgetItem({time, text});
    // Appended without scrolling to it or touching the selection.
    list_->addTopLevelItem(line);
}

void OperationLog::Clear() {
    list_->clear();
}

int OperationLog::Count() const {
    return list_->topLevelItemCount();
}
QString OperationLog::Time(int line) const {
    return list_->topLevelItem(line)->text(0);
}
QString OperationLog::Text(int line) const {
    return list_->topLevelItem(line)->text(1);
}

bool OperationLog::WriteTo(const QString& path, QString* error) const {
    const QByteArray name = QFile::encodeName(path);
    // Only a regular file, or a new one, takes the log: a pipe or a device is refused before it
    // is opened, and the open cannot wait for a pipe's reader should one appear meanwhile.
    const QString notAFile = QStringLiteral("%1 is not a regular file.").arg(path);
    struct stat st {};
    if (::stat(name.constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
        *error = S_ISDIR(st.st_mode) ? Reason(EISDIR, path) : notAFile;
        return false;
    }
    const int fd =
        ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        *error = errno == ENXIO ? notAFile : Reason(errno, path);
        return false;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        *error = notAFile;
        return false;
    }
    bool ok = true;
    // The count is read again after every line, as lines may still be arriving.
    for (int i = 0; ok && i < Count(); ++i) {
        const std::string time = Time(i).toStdString();
        const std::string text = Text(i).toStdString();
        const int n = std::snprintf(nullptr, 0, "%8s : %s\n", time.c_str(), text.c_str());
        std::string line(static_cast<size_t>(n) + 1, '\0');
        std::snprintf(line.data(), line.size(), "%8s : %s\n", time.c_str(), text.c_str());
        line.resize(static_cast<size_t>(n));
        size_t done = 0;
        while (done < line.size()) {
            const ssize_t w = ::write(fd, line.data() + done, line.size() - done);
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                *error = Reason(errno, path);
                ok = false;
                break;
            }
            done += static_cast<size_t>(w);
        }
    }
    if (::close(fd) != 0 && ok) {
        *error = Reason(errno, path);
        ok = false;
    }
    return ok;
}

void OperationLog::SaveLog(QWidget* owner) {
    QString path;
    if (Hook()) {
        path = Hook()(owner);
    } else {
        path =
            QFileDialog::getSaveFileName(owner, QString(), QString(), QStringLiteral("(*.*) (*)"));
    }
    if (path.isEmpty()) {
        return;
    }
    QString error;
    if (!WriteTo(path, &error)) {
        platform::MessageBox(owner, error, platform::MB_OK | platform::MB_ICONSTOP);
    }
}
