#include "wizard/welcome_finish.h"

#include <QLabel>

using namespace platform;

namespace {

// Bold Verdana, larger than the dialog font (Linux machines substitute a lookalike).
QFont TitleFont() {
    QFont f(QStringLiteral("Verdana"));
    f.setStyleHint(QFont::SansSerif);
    f.setPointSize(12);
    f.setBold(true);
    return f;
}

}  // namespace

CWWelcome::CWWelcome(const WizardProgram& program)
    : CPropertyPage(program.welcome, kHideHeader | kHasHelp), program_(program) {}

bool CWWelcome::OnInitDialog() {
    m_titleFont = TitleFont();
    Item<QLabel>(program_.welcomeTitleId)->setFont(m_titleFont);
    return true;
}

bool CWWelcome::OnSetActive() {
    SetWizardButtons(PSWIZB_NEXT);
    return true;
}

CPPFinish::CPPFinish(const WizardProgram& program, const QString* source)
    : CPropertyPage(program.finish, kHideHeader | kHasHelp), program_(program), source_(source) {}

bool CPPFinish::OnInitDialog() {
    m_titleFont = TitleFont();
    Item<QLabel>(program_.finishTitleId)->setFont(m_titleFont);
    return true;
}

bool CPPFinish::OnSetActive() {
    SetWizardButtons(PSWIZB_FINISH);
    Item<QLabel>(program_.finishTextId)->setText(FinishText());
    return true;
}
