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
        const QString text =
            m_instance->OtherFinishing()
                ? QStringLiteral(
                      "The previous copy of %1 is still finishing. Try again in a "
                      "moment.")
                      .arg(name)
                : QStringLiteral(
                      "There's an instance running of the program so you can't run "
                      "another instance.");
        MessageBox(nullptr, text, name, MB_OK | MB_ICONINFORMATION);
        return false;
    }
    std::unique_ptr<CWizardSheet> sheet = CreateSheet();
    sheet_ = sheet.get();
    sheet->DoModal();
    sheet_ = nullptr;
    sheet.reset();
    // No window from here on: a copy started now is told that this one is finishing, not
    // that it runs, while the workers come to their end.
    m_instance->WindowClosed();
    WaitForWorkers();
    return false;
}
