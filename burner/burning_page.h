// The burning page: starts the engine, turns its reports into log lines, shows the written
// percentage once a second, lets the user cancel the write, and hands the outcome to the finish
// page.
#pragma once

#include "platform/property_sheet.h"
#include "wizard/operation_log.h"

class CPSKorvane;
class CWaitThread;
class QLabel;
class QProgressBar;

class CWBurning : public platform::CPropertyPage {
public:
    CWBurning();

    bool OnInitDialog() override;
    bool OnSetActive() override;
    // Refused while the run is under way, whatever the buttons show: clicks queued before
    // they changed still arrive.
    platform::LRESULT OnWizardNext() override;
    platform::LRESULT OnWizardBack() override;
    bool OnQueryCancel() override;
    void OnTimer(int id) override;

    // Writing (after the preparation) until the run ends.
    bool Running() const { return m_running != 0; }
    // From the engine's start until the run ends, preparation included.
    bool UnderWay() const { return m_underWay; }
    bool CancelBoxShown() const { return m_waitThread != nullptr; }
    OperationLog& Log() { return m_log; }

private:
    platform::LRESULT OnStarting();
    platform::LRESULT OnLog(int kind);
    platform::LRESULT OnSucceeded();
    void EndDisplay();
    void CloseCancelBox();

    CPSKorvane* m_sheet = nullptr;
    OperationLog m_log;
    QProgressBar* m_progress = nullptr;
    QLabel* m_percent = nullptr;
    int32_t m_running = 0;
    bool m_underWay = false;
    CWaitThread* m_waitThread = nullptr;
};
