#include "grabber/vantrel_sheet.h"

#include "grabber/vantrel_resources.h"

CPSVantrel::CPSVantrel(const QString& caption)
    : CWizardSheet(VantrelProgram(), caption),
      m_welcomePage(VantrelProgram()),
      m_transportPage(VantrelProgram()),
      m_devicePage(VantrelProgram()),
      m_finishPage(VantrelProgram(), &m_finishText) {
    AddPage(&m_welcomePage);
    AddPage(&m_transportPage);
    AddPage(&m_devicePage);
    AddPage(&m_trackListPage);
    AddPage(&m_summaryPage);
    AddPage(&m_grabbingPage);
    AddPage(&m_finishPage);
}

bool CPSVantrel::OperationRunning() const {
    return m_grabbingPage.Running();
}

CVantrelApp::CVantrelApp() : CWizardApp(VantrelProgram()) {}

std::unique_ptr<CWizardSheet> CVantrelApp::CreateSheet() {
    return std::make_unique<CPSVantrel>(QStringLiteral("Vantrel Wizard"));
}
