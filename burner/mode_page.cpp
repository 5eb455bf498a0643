#include "burner/mode_page.h"

#include <QCheckBox>
#include <QComboBox>

#include "burner/korvane_resources.h"
#include "burner/korvane_sheet.h"
#include "platform/message_box.h"

using namespace platform;

namespace {
constexpr int IDC_MODE = 209;
constexpr int IDC_TEST = 210;

QString Text(int id) {
    return KorvaneProgram().Text(id);
}
}  // namespace

CPPBurningMode::CPPBurningMode() : CPropertyPage(BurningModeTemplate()) {
    SetHeader(Text(korvane::kModeTitle), Text(korvane::kModeSubtitle));
}

bool CPPBurningMode::OnInitDialog() {
    m_modeCombo = Item<QComboBox>(IDC_MODE);
    m_testBox = Item<QCheckBox>(IDC_TEST);
    return true;
}

bool CPPBurningMode::OnSetActive() {
    m_testBox->setChecked(m_testCheck != 0);
    m_modeCombo->clear();
    const DeviceRecord& d = SheetOf(this)->m_device;
    struct Offer {
        const char* text;
        BurnMode mode;
        bool offered;
    };
    const Offer offers[] = {
        {"Disc-At-Once raw P-W", DiscAtOnceRawPw, !d.isDvdMedia && d.canDaoRawPw},
        {"Disc-At-Once PQ", DiscAtOncePq, !d.isDvdMedia && d.canDaoPq},
        {"Session-At-Once", SessionAtOnce, !d.isDvdMedia && d.canSao},
        {"Track-At-Once", TrackAtOnce, d.isDvdMedia || d.canTao},
    };
    for (const Offer& o : offers) {
        if (o.offered) {
            m_modeCombo->addItem(QString::fromLatin1(o.text), static_cast<int>(o.mode));
        }
    }
    if (m_modeCombo->count() > 0) {
        m_modeCombo->setCurrentIndex(0);
    }
    return true;
}

LRESULT CPPBurningMode::OnWizardNext() {
    // Without a mode the engine would be handed a value it does not know.
    if (m_modeCombo->currentIndex() < 0) {
        MessageBox(this, Text(korvane::kNoBurnMode), MB_ICONERROR | MB_OK);
        return -1;
    }
    m_testCheck = m_testBox->isChecked() ? 1 : 0;
    auto* sheet = static_cast<CPSKorvane*>(GetSheet());
    sheet->m_testMode = m_testCheck != 0;
    sheet->m_burnMode = m_modeCombo->currentData().toInt();
    return 0;
}

LRESULT CPPBurningMode::OnWizardBack() {
    m_testCheck = m_testBox->isChecked() ? 1 : 0;
    return 0;
}
