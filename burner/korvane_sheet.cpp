#include "burner/korvane_sheet.h"

#include "burner/korvane_resources.h"

CPSKorvane::CPSKorvane(const QString& caption)
    : CWizardSheet(KorvaneProgram(), caption),
      m_welcomePage(KorvaneProgram()),
      m_transportPage(KorvaneProgram()),
      m_devicePage(KorvaneProgram()),
      m_finishPage(KorvaneProgram(), nullptr) {
    AddPage(&m_welcomePage);
    AddPage(&m_transportPage);
    AddPage(&m_devicePage);
    AddPage(&m_imagePage);
    AddPage(&m_modePage);
    AddPage(&m_optionsPage);
    AddPage(&m_summaryPage);
    AddPage(&m_burningPage);
    AddPage(&m_finishPage);
}

bool CPSKorvane::OperationRunning() const {
    return m_burningPage.Running();
}

CKorvaneApp::CKorvaneApp() : CWizardApp(KorvaneProgram()) {}

std::unique_ptr<CWizardSheet> CKorvaneApp::CreateSheet() {
    return std::make_unique<CPSKorvane>(QStringLiteral("Korvane Wizard"));
}
