#include "platform/dialog_template.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetricsF>
#include <QFrame>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <cmath>

namespace platform {

DialogUnits DialogUnits::For(const QFont& font) {
    const QFontMetricsF m(font);
    DialogUnits u;
    const double average = m.horizontalAdvance(QStringLiteral(
                               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) /
                           52.0;
    u.x = std::round(average) / 4.0;
    u.y = std::round(m.height()) / 8.0;
    return u;
}

int DialogUnits::X(int du) const {
    return static_cast<int>(std::lround(du * x));
}
int DialogUnits::Y(int du) const {
    return static_cast<int>(std::lround(du * y));
}
QRect DialogUnits::Rect(int l, int t, int w, int h) const {
    // Each edge is rounded on its own: rounding the size apart from the position can carry a
    // control a pixel past its dialog's edge, or into its neighbour.
    const int left = X(l), top = Y(t);
    return QRect(left, top, X(l + w) - left, Y(t + h) - top);
}

QString GridLineStyleSheet() {
    // A styled item draws its own selection, so that is spelled out too.
    return QStringLiteral(
        "QTreeView::item { border-right: 1px solid #d8d8d8; border-bottom: 1px solid #d8d8d8; }"
        "QTreeView::item:selected { background: palette(highlight); "
        "color: palette(highlighted-text); }");
}

QFont DialogFont() {
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSizeF(8.0);
    return font;
}

void DialogControls::Add(int id, QWidget* w) {
    if (id >= 0) {
        byId_[id] = w;
    }
}

QWidget* DialogControls::Find(int id) const {
    auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : it->second;
}

namespace {

QWidget* Make(QWidget* parent, const ControlSpec& c) {
    const QString text = QString::fromUtf8(c.text != nullptr ? c.text : "");
    switch (c.kind) {
        case ControlKind::Static:
        case ControlKind::StaticCenter:
        case ControlKind::StaticRight: {
            auto* l = new QLabel(text, parent);
            l->setWordWrap((c.style & style::kSingleLine) == 0);
            l->setTextFormat(Qt::PlainText);
            const Qt::Alignment h = c.kind == ControlKind::StaticCenter  ? Qt::AlignHCenter
                                    : c.kind == ControlKind::StaticRight ? Qt::AlignRight
                                                                         : Qt::AlignLeft;
            l->setAlignment(h | Qt::AlignTop);
            return l;
        }
        case ControlKind::Edit: {
            auto* e = new QLineEdit(text, parent);
            e->setReadOnly((c.style & style::kReadOnly) != 0);
            return e;
        }
        case ControlKind::EditMultiLine: {
            auto* e = new QPlainTextEdit(text, parent);
            e->setReadOnly(true);
            e->setFrameShape(QFrame::StyledPanel);
            return e;
        }
        case ControlKind::PushButton:
        case ControlKind::DefPushButton: {
            auto* b = new QPushButton(text, parent);
            b->setAutoDefault(false);
            b->setDefault(c.kind == ControlKind::DefPushButton);
            return b;
        }
        case ControlKind::Radio:
            return new QRadioButton(text, parent);
        case ControlKind::CheckBox:
            return new QCheckBox(text, parent);
        case ControlKind::GroupBox:
            return new QGroupBox(text, parent);
        case ControlKind::ListView: {
            auto* t = new QTreeWidget(parent);
            t->setRootIsDecorated(false);
            t->setUniformRowHeights(true);
            t->setSortingEnabled(false);
            t->setAllColumnsShowFocus(true);
            t->setSelectionMode(QAbstractItemView::SingleSelection);
            t->setSelectionBehavior(QAbstractItemView::SelectRows);
            t->header()->setSectionsClickable(false);
            t->header()->setSectionsMovable(false);
            t->header()->setStretchLastSection(false);
            t->setFrameShape((c.style & style::kBorder) != 0 ? QFrame::StyledPanel
                                                             : QFrame::NoFrame);
            if ((c.style & style::kGridLines) != 0) {
                t->setStyleSheet(GridLineStyleSheet());
            }
            return t;
        }
        case ControlKind::Progress: {
            auto* p = new QProgressBar(parent);
            p->setRange(0, 100);
            p->setValue(0);
            p->setTextVisible(false);
            return p;
        }
        case ControlKind::Animation:
        case ControlKind::Icon: {
            auto* l = new QLabel(parent);
            l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            return l;
        }
        case ControlKind::ComboDropList:
            return new QComboBox(parent);
        case ControlKind::EtchedLine: {
            auto* f = new QFrame(parent);
            f->setFrameShape(QFrame::HLine);
            f->setFrameShadow(QFrame::Sunken);
            return f;
        }
    }
    return new QWidget(parent);
}

}  // namespace

DialogControls BuildDialog(QWidget* parent, const DialogTemplate& dialog,
                           const ControlFactory& factory) {
    const QFont font = DialogFont();
    parent->setFont(font);
    const DialogUnits u = DialogUnits::For(font);
    parent->setFixedSize(u.X(dialog.width), u.Y(dialog.height));
    DialogControls controls;
    for (const ControlSpec& c : dialog.controls) {
        QWidget* w = factory ? factory(c, parent) : nullptr;
        if (w == nullptr) {
            w = Make(parent, c);
        }
        QRect r = u.Rect(c.x, c.y, c.w, c.h);
        if (c.kind == ControlKind::ComboDropList) {
            // The template's height is that of the open list; closed, the box is one line.
            r.setHeight(w->sizeHint().height());
        }
        w->setGeometry(r);
        w->setObjectName(QStringLiteral("control%1").arg(c.id));
        w->setVisible((c.style & style::kHidden) == 0);
        w->setEnabled((c.style & style::kDisabled) == 0);
        if ((c.style & style::kNoTabStop) != 0) {
            w->setFocusPolicy(Qt::NoFocus);
        }
        controls.Add(c.id, w);
    }
    return controls;
}

}  // namespace platform
