// The burning mode page: the modes the drive can write the inserted disc in, and the test
// write.
#pragma once

#include "platform/property_sheet.h"

class QCheckBox;
class QComboBox;

// How the image goes onto the disc; the values are stored in the wizard state.
enum BurnMode : int32_t {
    TrackAtOnce = 0,
    SessionAtOnce = 1,
    DiscAtOncePq = 2,
    DiscAtOnceRawPw = 3,
};

class CPPBurningMode : public platform::CPropertyPage {
public:
    CPPBurningMode();

    bool OnInitDialog() override;
    bool OnSetActive() override;
    platform::LRESULT OnWizardNext() override;
    platform::LRESULT OnWizardBack() override;

    QComboBox* Modes() const { return m_modeCombo; }
    QCheckBox* TestBox() const { return m_testBox; }

private:
    int32_t m_testCheck = 0;
    QComboBox* m_modeCombo = nullptr;
    QCheckBox* m_testBox = nullptr;
};
