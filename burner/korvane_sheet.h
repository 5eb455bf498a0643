// Korvane's wizard: its pages in order and the state they hand on.
#pragma once

#include <QString>

#include "burner/burning_page.h"
#include "burner/image_page.h"
#include "burner/mode_page.h"
#include "burner/options_page.h"
#include "burner/summary_page.h"
#include "wizard/device_page.h"
#include "wizard/transport_page.h"
#include "wizard/welcome_finish.h"
#include "wizard/wizard_app.h"
#include "wizard/wizard_sheet.h"

class CPSKorvane : public CWizardSheet {
public:
    explicit CPSKorvane(const QString& caption);

    CWWelcome m_welcomePage;
    CWTransportSelect m_transportPage;
    CWInfoTable m_devicePage;
    CPPImageSelection m_imagePage;
    CPPBurningMode m_modePage;
    CWBurnerProp m_optionsPage;
    CPPBurningSummary m_summaryPage;
    CWBurning m_burningPage;
    CPPFinish m_finishPage;

    // Shared state beyond the device and transport.
    int32_t m_burnMode = 0;
    char m_imagePath[260] = {};
    int32_t m_speed = 0;
    bool m_sendOpc = false;
    bool m_testMode = false;
    QString m_speedText;

protected:
    bool OperationRunning() const override;
};

class CKorvaneApp : public CWizardApp {
public:
    CKorvaneApp();

protected:
    std::unique_ptr<CWizardSheet> CreateSheet() override;
};
