// The programs' pictures, painted in code: one family, each program in its own colour.
#pragma once
#include <QColor>
#include <QCursor>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <vector>

namespace artwork {

enum class Program { Vantrel, Korvane };

// The images are Format_ARGB32_Premultiplied and need no application object; WindowIcon and
// HandCursor need a QGuiApplication.

QColor Accent(Program p);                   // the program's own colour
QImage Watermark(Program p);                // 164 x 314, opaque, left of welcome/finish pages
QImage Header(Program p);                   // 59 x 59, opaque, banner of interior pages
QImage Icon(Program p, int size);           // size x size, transparent around; null if size < 1
QIcon WindowIcon(Program p);                // 16, 32 and 48
std::vector<QImage> WaitFrames(Program p);  // 4 frames of 72 x 96 that loop
QCursor HandCursor();                       // 32 x 32 pointing hand, hot spot (6, 0)

}  // namespace artwork
