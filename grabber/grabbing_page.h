// The grabbing progress page: starts the engine, turns its reports into log lines, shows the
// overall percentage once a second, lets the user cancel, and hands the outcome to the finish
// page.
#pragma once

#include "platform/property_sheet.h"
#include "wizard/operation_log.h"

class CPSVantrel;
class QLabel;
class QProgressBar;

class CWGrabbing : public platform::CPropertyPage {
public:
    CWGrabbing();

    bool OnInitDialog() override;
    bool OnSetActive() override;
    // Refused while the run is under way, whatever the buttons show: clicks queued before
    // they changed still arrive.
    platform::LRESULT OnWizardNext() override;
    platform::LRESULT OnWizardBack() override;
    bool OnQueryCancel() override;
    void OnTimer(int id) override;

    // Grabbing (after the preparation) until the run ends.
    bool Running() const { return m_running != 0; }
    // From the engine's start until the run ends, preparation included.
    bool UnderWay() const { return m_underWay; }
    OperationLog& Log() { return m_log; }
    int TracksDone() const { return m_tracksDone; }
    // The overall percentage from the tracks done and the current track's percent.
    static int Overall(int tracksDone, int trackCount, int trackPercent);

private:
    platform::LRESULT OnStarting();
    platform::LRESULT OnTrackDone();
    platform::LRESULT OnLog(int kind);
    platform::LRESULT OnSucceeded();
    void EndOfRun();
    void ReleaseGrabber();

    CPSVantrel* m_sheet = nullptr;
    OperationLog m_log;
    QProgressBar* m_progress = nullptr;
    QLabel* m_percent = nullptr;
    int m_tracksDone = 0;
    int m_running = 0;
    bool m_underWay = false;
};
