#include "burner/options_page.h"

#include <QCheckBox>
#include <QComboBox>

#include "burner/korvane_resources.h"
#include "burner/korvane_sheet.h"
#include "platform/message_box.h"

using namespace platform;

namespace {
constexpr int IDC_OPC = 1010;
constexpr int IDC_SPEED = 1009;

QString Text(int id) {
    return KorvaneProgram().Text(id);
}
}  // namespace

CWBurnerProp::CWBurnerProp() : CPropertyPage(BurnerOptionsTemplate()) {
    SetHeader(Text(korvane::kOptionsTitle), Text(korvane::kOptionsSubtitle));
}

bool CWBurnerProp::OnInitDialog() {
    m_sheet = static_cast<CPSKorvane*>(GetSheet());
    m_opcBox = Item<QCheckBox>(IDC_OPC);
    m_speedCombo = Item<QComboBox>(IDC_SPEED);
    return true;
}

bool CWBurnerProp::OnSetActive() {
    // A test write has the laser off: there is nothing to calibrate.
    if (m_sheet->m_testMode) {
        m_opcCheck = 0;
        m_opcBox->setEnabled(false);
    } else {
        m_opcBox->setEnabled(true);
    }
    m_opcBox->setChecked(m_opcCheck != 0);
    m_speedCombo->clear();
    m_speedCount = 0;
    for (const SpeedEntry& e : m_sheet->m_device.writeSpeeds) {
        if (m_speedCount == static_cast<int32_t>(std::size(m_speeds))) {
            break;
        }
        m_speedCombo->addItem(Fill(Text(korvane::kSpeedItem),
                                   {QString::fromLatin1(e.label), QString::number(e.speed)}));
        m_speeds[m_speedCount++] = static_cast<int32_t>(e.speed);
    }
    m_speedCombo->setCurrentIndex(m_speedCount - 1);
    return true;
}

LRESULT CWBurnerProp::OnWizardNext() {
    const int index = m_speedCombo->currentIndex();
    // Without a speed the engine would be handed a value the drive never offered.
    if (index < 0 || index >= m_speedCount) {
        MessageBox(this, Text(korvane::kNoBurnSpeed), MB_ICONERROR | MB_OK);
        return -1;
    }
    m_opcCheck = m_opcBox->isChecked() ? 1 : 0;
    m_sheet->m_sendOpc = m_opcCheck != 0;
    m_sheet->m_speed = m_speeds[index];
    m_sheet->m_speedText = m_speedCombo->itemText(index);
    return 0;
}

LRESULT CWBurnerProp::OnWizardBack() {
    m_opcCheck = m_opcBox->isChecked() ? 1 : 0;
    return 0;
}
