// The burner options page: the optimum power calibration and the write speed.
#pragma once

#include "platform/property_sheet.h"

class CPSKorvane;
class QCheckBox;
class QComboBox;

class CWBurnerProp : public platform::CPropertyPage {
public:
    CWBurnerProp();

    bool OnInitDialog() override;
    bool OnSetActive() override;
    platform::LRESULT OnWizardNext() override;
    platform::LRESULT OnWizardBack() override;

    QCheckBox* OpcBox() const { return m_opcBox; }
    QComboBox* Speeds() const { return m_speedCombo; }
    int32_t SpeedCount() const { return m_speedCount; }

private:
    CPSKorvane* m_sheet = nullptr;
    int32_t m_speeds[32] = {};
    int32_t m_speedCount = 0;
    int32_t m_opcCheck = 1;
    QCheckBox* m_opcBox = nullptr;
    QComboBox* m_speedCombo = nullptr;
};
