#include "wizard/transport_page.h"

#include <QRadioButton>

#include "wizard/wizard_sheet.h"

using namespace platform;

uint32_t GetVersion() {
    return 0x00000A06;
}

CWTransportSelect::CWTransportSelect(const WizardProgram& program)
    : CPropertyPage(program.transport), program_(program) {
    SetHeader(program.Text(program.ids.transportTitle),
              program.Text(program.ids.transportSubtitle));
}

bool CWTransportSelect::OnInitDialog() {
    auto* spti = Item<QRadioButton>(program_.sptiId);
    auto* aspi = Item<QRadioButton>(program_.aspiId);
    if (GetVersion() < 0x80000000u) {
        spti->setEnabled(true);
        spti->setChecked(true);
    } else {
        spti->setEnabled(false);
        aspi->setChecked(true);
    }
    return true;
}

bool CWTransportSelect::OnSetActive() {
    SetWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
    return true;
}

LRESULT CWTransportSelect::OnWizardNext() {
    SetWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
    SheetOf(this)->m_transport = Item<QRadioButton>(program_.sptiId)->isChecked() ? 1 : 0;
    return 0;
}
