#include "wizard/wizard_sheet.h"

#include <QPushButton>

#include "device/disc_library.h"
#include "platform/message_box.h"
#include "platform/system.h"
#include "wizard/about_dialog.h"

using namespace platform;

CWizardSheet::CWizardSheet(const WizardProgram& program, const QString& caption)
    : CPropertySheet(caption), program_(program) {
    SetApplicationName(QString::fromUtf8(program.name));
    SetWatermark(artwork::Watermark(program.art));
    SetHeaderImage(artwork::Header(program.art));
    setWindowIcon(artwork::WindowIcon(program.art));
}

void CWizardSheet::OnInitDialog() {
    DiscLib_UpStartEx();
    const QString about = program_.Text(program_.ids.aboutMenu);
    if (!about.isEmpty()) {
        AppendSystemMenu(kAboutCommand, about);
    }
    Button(IDHELP)->setText(program_.Text(program_.ids.help));
    raise();
    activateWindow();
}

void CWizardSheet::OnSysCommand(uint32_t command) {
    if ((command & 0xFFF0u) == kAboutCommand) {
        ShowAbout();
        return;
    }
    if (command == SC_CLOSE && OperationRunning()) {
        MessageBox(this, program_.Text(program_.ids.closeRefused), MB_OK);
        return;
    }
    CPropertySheet::OnSysCommand(command);
}

void CWizardSheet::ShowHelp() {
    ShellOpen(ProgramDirectory() + QString::fromUtf8(program_.helpFile));
}

void CWizardSheet::ShowAbout() {
    CAboutDlg about(program_, this);
    about.exec();
}
