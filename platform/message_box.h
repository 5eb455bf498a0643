// Message boxes with the program's name as title and the icon the caller names. Tests can take
// the boxes over and answer them.
#pragma once

#include <QString>
#include <functional>

#include "platform/win_types.h"

class QWidget;

namespace platform {

struct MessageBoxCall {
    QWidget* owner;
    QString text;
    QString title;
    uint32_t flags;  // MB_ICON* | MB_OK, MB_YESNO, ...
};

// The title of boxes that have none of their own: the program's name.
void SetApplicationName(const QString& name);
const QString& ApplicationName();

// Shows a modal box; returns IDOK, IDCANCEL, IDYES or IDNO.
int MessageBox(QWidget* owner, const QString& text, const QString& title, uint32_t flags);
// The same, titled with the program's name.
int MessageBox(QWidget* owner, const QString& text, uint32_t flags = MB_OK);

// While set, boxes go to the hook instead of the screen and it gives the answer.
using MessageBoxHook = std::function<int(const MessageBoxCall&)>;
void SetMessageBoxHook(MessageBoxHook hook);

}  // namespace platform
