#include "platform/property_sheet.h"

#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

namespace platform {

namespace {
constexpr int kPageTop = 5;  // dialog units between the header and an interior page
}  // namespace

// --- page ---------------------------------------------------------------------------------

CPropertyPage::CPropertyPage(const DialogTemplate& dialog, uint32_t flags)
    : WindowBase(this), dialog_(dialog), flags_(flags) {
    hide();
}

void CPropertyPage::SetHeader(const QString& title, const QString& subtitle) {
    title_ = title;
    subtitle_ = subtitle;
}

void CPropertyPage::OnHelp() {
    if (sheet_ != nullptr) {
        sheet_->ShowHelp();
    }
}

void CPropertyPage::SetWizardButtons(int flags) {
    // On the sheet's own thread the buttons change before the next input is handled: a click
    // queued behind this one must find them as the page has just set them.
    if (sheet_ != nullptr) {
        SendNotifyMessage(sheet_->GetSafeHwnd(), PSM_SETWIZBUTTONS, 0, flags);
    }
}

void CPropertyPage::Create(CPropertySheet* sheet) {
    sheet_ = sheet;
    controls_ = BuildDialog(this, dialog_, [this](const ControlSpec& c, QWidget* parent) {
        return CreateControl(c, parent);
    });
    created_ = true;
    OnInitDialog();
}

// --- the sheet's parts ---------------------------------------------------------------------

// Behind the pages: white with the watermark for exterior pages, the dialog face otherwise.
class CPropertySheet::PageArea : public QWidget {
public:
    explicit PageArea(CPropertySheet* sheet) : QWidget(sheet), sheet_(sheet) {}
    bool exterior = false;

protected:
    void paintEvent(QPaintEvent*) override {
        if (!exterior) {
            return;
        }
        QPainter p(this);
        p.fillRect(rect(), Qt::white);
        p.drawImage(QPoint(0, 0), sheet_->Watermark());
    }

private:
    CPropertySheet* sheet_;
};

// The banner of interior pages: title, subtitle and the header picture on white.
class CPropertySheet::Header : public QWidget {
public:
    explicit Header(QWidget* parent) : QWidget(parent) {}
    QString title, subtitle;
    QImage image;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), Qt::white);
        const int margin = 8;
        if (!image.isNull()) {
            p.drawImage(QPoint(width() - image.width() - margin, (height() - image.height()) / 2),
                        image);
        }
        const int textRight = width() - (image.isNull() ? 0 : image.width()) - 3 * margin;
        QFont bold = font();
        bold.setBold(true);
        p.setFont(bold);
        p.setPen(Qt::black);
        const QRect titleRect(3 * margin, margin + 2, textRight - 3 * margin, 18);
        p.drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, title);
        p.setFont(font());
        const QRect subRect(6 * margin, titleRect.bottom() + 4, textRight - 6 * margin,
                            height() - titleRect.bottom() - 8);
        p.drawText(subRect, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, subtitle);
    }
};

// --- sheet ----------------------------------------------------------------------------------

CPropertySheet::CPropertySheet(const QString& caption, QWidget* parent)
    : QDialog(parent), WindowBase(this) {
    setWindowTitle(caption);
    setFont(DialogFont());
    Messages().On(PSM_SETWIZBUTTONS, [this](WPARAM, LPARAM flags) {
        ApplyButtons(static_cast<int>(flags));
        return LRESULT{0};
    });
    Build();
    auto* menuKey = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Space), this);
    connect(menuKey, &QShortcut::activated, this,
            [this] { ShowSystemMenu(mapToGlobal(QPoint(8, 8))); });
}

CPropertySheet::~CPropertySheet() = default;

void CPropertySheet::Build() {
    const DialogUnits u = DialogUnits::For(DialogFont());
    const int areaWidth = u.X(317 + 14);
    const int headerHeight = 59 + 16;
    const int areaHeight = std::max(u.Y(193), headerHeight + 2 + u.Y(kPageTop) + u.Y(143) + u.Y(2));

    area_ = new PageArea(this);
    area_->setFixedSize(areaWidth, areaHeight);
    header_ = new Header(area_);
    header_->setGeometry(0, 0, areaWidth, headerHeight);
    auto* headerRule = new QFrame(area_);
    headerRule->setFrameShape(QFrame::HLine);
    headerRule->setFrameShadow(QFrame::Sunken);
    headerRule->setGeometry(0, headerHeight, areaWidth, 2);
    rule_ = headerRule;

    auto* bottomRule = new QFrame(this);
    bottomRule->setFrameShape(QFrame::HLine);
    bottomRule->setFrameShadow(QFrame::Sunken);

    auto makeButton = [&](const QString& text) {
        auto* b = new QPushButton(text, this);
        b->setAutoDefault(false);
        b->setMinimumSize(u.X(50), u.Y(14));
        return b;
    };
    back_ = makeButton(QStringLiteral("< &Back"));
    next_ = makeButton(QStringLiteral("&Next >"));
    finish_ = makeButton(QStringLiteral("Finish"));
    cancel_ = makeButton(QStringLiteral("Cancel"));
    help_ = makeButton(QStringLiteral("Help"));
    next_->setDefault(true);
    finish_->hide();
    connect(back_, &QPushButton::clicked, this, [this] { Back(); });
    connect(next_, &QPushButton::clicked, this, [this] { Next(); });
    connect(finish_, &QPushButton::clicked, this, [this] { Finish(); });
    connect(cancel_, &QPushButton::clicked, this, [this] { Cancel(); });
    connect(help_, &QPushButton::clicked, this, [this] {
        if (CPropertyPage* page = GetActivePage()) {
            page->OnHelp();
        }
    });

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(u.X(7), u.Y(4), u.X(7), u.Y(7));
    buttons->addStretch(1);
    buttons->setSpacing(0);
    buttons->addWidget(back_);
    buttons->addWidget(next_);
    buttons->addWidget(finish_);
    buttons->addSpacing(u.X(7));
    buttons->addWidget(cancel_);
    buttons->addSpacing(u.X(7));
    buttons->addWidget(help_);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(area_);
    column->addWidget(bottomRule);
    column->addLayout(buttons);
    column->setSizeConstraint(QLayout::SetFixedSize);
    ApplyButtons(0);
}

void CPropertySheet::AddPage(CPropertyPage* page) {
    page->setParent(area_);
    page->hide();
    pages_.push_back(page);
}

void CPropertySheet::SetHeaderImage(const QImage& image) {
    header_->image = image;
}

int CPropertySheet::DoModal() {
    return exec();
}

CPropertyPage* CPropertySheet::GetActivePage() const {
    return active_ >= 0 ? pages_[static_cast<size_t>(active_)] : nullptr;
}

void CPropertySheet::Layout(CPropertyPage* page) {
    const DialogUnits u = DialogUnits::For(DialogFont());
    if (page->HidesHeader()) {
        page->move(0, 0);
    } else {
        page->move(u.X(7), header_->height() + 2 + u.Y(kPageTop));
    }
}

bool CPropertySheet::SetActivePage(int index) {
    if (index < 0 || index >= GetPageCount()) {
        return false;
    }
    CPropertyPage* page = pages_[static_cast<size_t>(index)];
    if (!page->IsCreated()) {
        page->Create(this);
    }
    if (CPropertyPage* old = GetActivePage(); old != nullptr && old != page) {
        old->hide();
    }
    active_ = index;
    Layout(page);
    const bool exterior = page->HidesHeader();
    area_->exterior = exterior;
    header_->setVisible(!exterior);
    rule_->setVisible(!exterior);
    header_->title = page->HeaderTitle();
    header_->subtitle = page->HeaderSubtitle();
    page->setAutoFillBackground(false);
    page->show();
    page->raise();
    area_->update();
    header_->update();
    help_->setEnabled(true);
    return page->OnSetActive();
}

QWidget* CPropertySheet::GetDlgItem(int id) const {
    return Button(id);
}

QPushButton* CPropertySheet::Button(int id) const {
    switch (id) {
        case ID_WIZBACK:
            return back_;
        case ID_WIZNEXT:
            return next_;
        case ID_WIZFINISH:
            return finish_;
        case IDCANCEL:
            return cancel_;
        case IDHELP:
            return help_;
        default:
            return nullptr;
    }
}

void CPropertySheet::PressButton(int id) {
    QPushButton* b = Button(id);
    if (b != nullptr && b->isEnabled() && b->isVisible()) {
        b->click();
    }
}

void CPropertySheet::ApplyButtons(int flags) {
    buttons_ = flags;
    back_->setEnabled((flags & PSWIZB_BACK) != 0);
    const bool finish = (flags & PSWIZB_FINISH) != 0;
    next_->setVisible(!finish);
    finish_->setVisible(finish);
    next_->setEnabled((flags & PSWIZB_NEXT) != 0);
    finish_->setEnabled(finish);
    (finish ? finish_ : next_)->setDefault(true);
}

int CPropertySheet::IndexOfDialog(LRESULT dialogId) const {
    for (size_t i = 0; i < pages_.size(); ++i) {
        if (pages_[i]->Template().id == dialogId) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void CPropertySheet::Next() {
    CPropertyPage* page = GetActivePage();
    if (page == nullptr) {
        return;
    }
    const LRESULT r = page->OnWizardNext();
    if (r == -1) {
        return;
    }
    int target = r == 0 ? active_ + 1 : IndexOfDialog(r);
    // A page that refuses activation is passed over in the same direction.
    while (target >= 0 && target < GetPageCount() && !SetActivePage(target)) {
        ++target;
    }
}

void CPropertySheet::Back() {
    CPropertyPage* page = GetActivePage();
    if (page == nullptr) {
        return;
    }
    const LRESULT r = page->OnWizardBack();
    if (r == -1) {
        return;
    }
    int target = r == 0 ? active_ - 1 : IndexOfDialog(r);
    while (target >= 0 && target < GetPageCount() && !SetActivePage(target)) {
        --target;
    }
}

void CPropertySheet::Finish() {
    CPropertyPage* page = GetActivePage();
    if (page == nullptr || page->OnWizardFinish()) {
        done(ID_WIZFINISH);
    }
}

void CPropertySheet::Cancel() {
    CPropertyPage* page = GetActivePage();
    if (page == nullptr || page->OnQueryCancel()) {
        done(IDCANCEL);
    }
}

void CPropertySheet::AppendSystemMenu(int commandId, const QString& text) {
    systemMenu_.emplace_back(commandId, text);
}

void CPropertySheet::ShowSystemMenu(const QPoint& globalPos) {
    if (systemMenu_.empty()) {
        return;
    }
    QMenu menu(this);
    for (const auto& [id, text] : systemMenu_) {
        QAction* action = menu.addAction(text);
        const int command = id;
        connect(action, &QAction::triggered, this,
                [this, command] { OnSysCommand(static_cast<uint32_t>(command)); });
    }
    menu.exec(globalPos);
}

void CPropertySheet::OnSysCommand(uint32_t command) {
    if (command == SC_CLOSE) {
        Cancel();
    }
}

void CPropertySheet::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    if (!initialised_) {
        initialised_ = true;
        OnInitDialog();
        SetActivePage(0);
    }
}

void CPropertySheet::closeEvent(QCloseEvent* e) {
    // Whether the window goes is the sheet's decision, made through the close command.
    e->ignore();
    OnSysCommand(SC_CLOSE);
}

void CPropertySheet::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape) {
        PressButton(IDCANCEL);
        return;
    }
    QDialog::keyPressEvent(e);
}

void CPropertySheet::contextMenuEvent(QContextMenuEvent* e) {
    ShowSystemMenu(e->globalPos());
}

void CPropertySheet::reject() {
    PressButton(IDCANCEL);
}

}  // namespace platform
