#include "wizard/about_dialog.h"

#include <QEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>

#include "platform/system.h"

using namespace platform;

namespace {
constexpr uint32_t kLinkColour = 0x00A00000;  // dark blue, as 0x00BBGGRR
}  // namespace

void CHyperLink::SubclassDlgItem(QLabel* label) {
    label_ = label;
    font_ = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font_.setPointSizeF(DialogFont().pointSizeF());
    target_ = label->text();
    hand_ = artwork::HandCursor();
    label->setMouseTracking(true);
    label->installEventFilter(this);
}

QRect CHyperLink::TextRect() const {
    const QRect client = label_->rect();
    const QFontMetrics m(font_);
    const QRect text =
        m.boundingRect(client, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, label_->text());
    return QRect(client.right() - text.width() + 1, client.top(), text.width(), text.height());
}

void CHyperLink::Paint() {
    QPainter p(label_);
    p.setFont(font_);
    const QRect r = TextRect();
    if (colour_ != 0) {
        const QColor c(static_cast<int>(colour_ & 0xFF), static_cast<int>((colour_ >> 8) & 0xFF),
                       static_cast<int>((colour_ >> 16) & 0xFF));
        p.setPen(QPen(c, 0));
    } else {
        p.setPen(QPen(Qt::black, 0));
    }
    p.drawText(r, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, label_->text());
    p.drawLine(r.bottomLeft(), r.bottomRight());
}

bool CHyperLink::eventFilter(QObject* watched, QEvent* event) {
    if (watched != label_) {
        return false;
    }
    switch (event->type()) {
        case QEvent::Paint:
            Paint();
            return true;
        case QEvent::MouseButtonPress: {
            const auto* m = static_cast<QMouseEvent*>(event);
            if (m->button() == Qt::LeftButton && TextRect().contains(m->position().toPoint()) &&
                !target_.isEmpty()) {
                ShellOpen(target_);
            }
            return true;
        }
        case QEvent::MouseMove: {
            const auto* m = static_cast<QMouseEvent*>(event);
            if (TextRect().contains(m->position().toPoint())) {
                label_->setCursor(hand_);
            } else {
                label_->unsetCursor();
            }
            return false;
        }
        default:
            return false;
    }
}

CAboutDlg::CAboutDlg(const WizardProgram& program, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      WindowBase(this) {
    controls_ = BuildDialog(this, program.about);
    setWindowTitle(QString::fromUtf8(program.about.caption));
    Item<QLabel>(IDC_ABOUT_ICON)->setPixmap(QPixmap::fromImage(artwork::Icon(program.art, 32)));
    connect(Item<QPushButton>(IDOK), &QPushButton::clicked, this, &QDialog::accept);
    mail_.SetColour(kLinkColour);
    web_.SetColour(kLinkColour);
    web_.SubclassDlgItem(Item<QLabel>(program.aboutWebId));
    mail_.SubclassDlgItem(Item<QLabel>(program.aboutMailId));
    // The version line: the version goes where the text has its placeholder.
    Item<QLabel>(program.aboutVersionId)
        ->setText(program.Text(program.ids.version)
                      .replace(QStringLiteral("%s"), QString::fromUtf8(program.version)));
    web_.SetURL(web_.Control()->text());
    mail_.SetURL(QStringLiteral("mailto:") + mail_.Control()->text());
}
