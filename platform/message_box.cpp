#include "platform/message_box.h"

#include <QMessageBox>

namespace platform {

namespace {
QString& Name() {
    static QString name;
    return name;
}
MessageBoxHook& Hook() {
    static MessageBoxHook hook;
    return hook;
}
}  // namespace

void SetApplicationName(const QString& name) {
    Name() = name;
}
const QString& ApplicationName() {
    return Name();
}
void SetMessageBoxHook(MessageBoxHook hook) {
    Hook() = std::move(hook);
}

int MessageBox(QWidget* owner, const QString& text, uint32_t flags) {
    return MessageBox(owner, text, Name(), flags);
}

int MessageBox(QWidget* owner, const QString& text, const QString& title, uint32_t flags) {
    if (Hook()) {
        return Hook()(MessageBoxCall{owner, text, title, flags});
    }
    QMessageBox box(owner);
    box.setWindowTitle(title);
    // Texts carry file names, which are never markup.
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    switch (flags & MB_ICONMASK) {
        case MB_ICONSTOP:
            box.setIcon(QMessageBox::Critical);
            break;
        case MB_ICONQUESTION:
            box.setIcon(QMessageBox::Question);
            break;
        case MB_ICONWARNING:
            box.setIcon(QMessageBox::Warning);
            break;
        case MB_ICONINFORMATION:
            box.setIcon(QMessageBox::Information);
            break;
        default:
            box.setIcon(QMessageBox::NoIcon);
            break;
    }
    switch (flags & MB_TYPEMASK) {
        case MB_OKCANCEL:
            box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
            break;
        case MB_YESNO:
            box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
            break;
        default:
            box.setStandardButtons(QMessageBox::Ok);
            break;
    }
    switch (box.exec()) {
        case QMessageBox::Cancel:
            return IDCANCEL;
        case QMessageBox::Yes:
            return IDYES;
        case QMessageBox::No:
            return IDNO;
        default:
            return IDOK;
    }
}

}  // namespace platform
