// Vantrel's wizard: its pages in order and the state they hand on.
#pragma once

#include <QString>
#include <QStringList>
#include <vector>

#include "grabber/grabbing_page.h"
#include "grabber/summary_page.h"
#include "grabber/track_list_page.h"
#include "wizard/device_page.h"
#include "wizard/transport_page.h"
#include "wizard/welcome_finish.h"
#include "wizard/wizard_app.h"
#include "wizard/wizard_sheet.h"

class CPSVantrel : public CWizardSheet {
public:
    explicit CPSVantrel(const QString& caption);

    CWWelcome m_welcomePage;
    CWTransportSelect m_transportPage;
    CWInfoTable m_devicePage;
    CWTrackList m_trackListPage;
    CPPSummary m_summaryPage;
    CWGrabbing m_grabbingPage;
    CPPFinish m_finishPage;

    // Shared state beyond the device and transport.
    int32_t m_trackCount = 0;
    std::vector<int32_t> m_trackNumbers;
    QStringList m_trackFiles;
    QString m_finishText;

protected:
    bool OperationRunning() const override;
};

class CVantrelApp : public CWizardApp {
public:
    CVantrelApp();

protected:
    std::unique_ptr<CWizardSheet> CreateSheet() override;
};
