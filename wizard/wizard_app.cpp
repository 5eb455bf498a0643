#include "wizard/wizard_app.h"

#include "platform/message_box.h"
#include "platform/sync.h"
#include "wizard/wizard_sheet.h"

using namespace platform;

bool CWizardApp::InitInstance() {
    const QString name = QString::fromUtf8(program_.name);
    SetApplicationName(name);
    m_programDirectory = platform::ProgramDirectory();
    ApplySkin(m_programDirectory + QStringLiteral("skin.skf"));
    m_instance = std::make_unique<SingleInstance>(name);
    if (!m_instance->Acquired()) {
        MessageBox(nullptr,
                   QStringLiteral("There's an instance running of the program so you can't run "
                                  "another instance."),
                   name, MB_OK | MB_ICONINFORMATION);
        return false;
    }
    std::unique_ptr<CWizardSheet> sheet = CreateSheet();
    sheet_ = sheet.get();
    sheet->DoModal();
    sheet_ = nullptr;
    sheet.reset();
    WaitForWorkers();
    return false;
}
