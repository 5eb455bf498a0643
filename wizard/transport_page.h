// The choice of SCSI transport: SPTI (drives by device name) or ASPI (drives by address).
#pragma once

#include "platform/property_sheet.h"
#include "wizard/program.h"

class CWTransportSelect : public platform::CPropertyPage {
public:
    explicit CWTransportSelect(const WizardProgram& program);
    bool OnInitDialog() override;
    bool OnSetActive() override;
    platform::LRESULT OnWizardNext() override;

private:
    const WizardProgram& program_;
};

// The system's version as programs used to ask for it: below 0x80000000 for the NT family,
// which is what Linux is taken for, so SPTI is the default.
uint32_t GetVersion();
