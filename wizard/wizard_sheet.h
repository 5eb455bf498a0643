// The wizard sheet both programs build on: the shared wizard state, the disc library started
// with the window, the About entry, the close guard and the help file.
#pragma once

#include "device/device_record.h"
#include "platform/property_sheet.h"
#include "wizard/program.h"

class CWizardSheet : public platform::CPropertySheet {
public:
    CWizardSheet(const WizardProgram& program, const QString& caption);

    const WizardProgram& Program() const { return program_; }

    // Shared wizard state.
    DeviceRecord m_device;
    int32_t m_transport = 1;  // 1 SPTI, 0 ASPI

    void OnSysCommand(uint32_t command) override;
    void ShowHelp() override;
    // The About box, modal over the wizard.
    virtual void ShowAbout();

    static constexpr int kAboutCommand = 16;

protected:
    void OnInitDialog() override;
    // True while the grab or burn runs, whichever page is active: closing is refused then.
    virtual bool OperationRunning() const { return false; }

private:
    const WizardProgram& program_;
};

// The sheet of a page.
inline CWizardSheet* SheetOf(const platform::CPropertyPage* page) {
    return static_cast<CWizardSheet*>(page->GetSheet());
}
