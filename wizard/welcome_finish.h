// The exterior pages: the welcome page that greets the user, and the finish page that says how
// the disc operation ended.
#pragma once

#include <QFont>

#include "platform/property_sheet.h"
#include "wizard/program.h"

class CWWelcome : public platform::CPropertyPage {
public:
    explicit CWWelcome(const WizardProgram& program);
    bool OnInitDialog() override;
    bool OnSetActive() override;

private:
    const WizardProgram& program_;
    QFont m_titleFont;
};

// Vantrel's finish page reads its text from a string the sheet owns; Korvane's holds its own
// (SetFinishText). Both are this class: `source` is the sheet's string, or null for the page's.
class CPPFinish : public platform::CPropertyPage {
public:
    CPPFinish(const WizardProgram& program, const QString* source);
    bool OnInitDialog() override;
    bool OnSetActive() override;
    void SetFinishText(const QString& text) { m_finishText = text; }
    const QString& FinishText() const { return source_ != nullptr ? *source_ : m_finishText; }

private:
    const WizardProgram& program_;
    const QString* source_;
    QFont m_titleFont;
    QString m_finishText;
};
