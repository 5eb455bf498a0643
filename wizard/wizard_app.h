// Start-up of both programs: the skin, the program's folder, one running copy at most, then
// the wizard run modally.
#pragma once

#include <QString>
#include <memory>

#include "platform/system.h"
#include "wizard/program.h"

class CWizardSheet;

class CWizardApp {
public:
    explicit CWizardApp(const WizardProgram& program) : program_(program) {}
    virtual ~CWizardApp() = default;
    CWizardApp(const CWizardApp&) = delete;
    CWizardApp& operator=(const CWizardApp&) = delete;

    // Runs the whole program and returns false, as the wizard is all there is to it.
    bool InitInstance();

    const QString& ProgramDirectory() const { return m_programDirectory; }
    // The sheet of the running wizard, while it runs.
    CWizardSheet* Sheet() const { return sheet_; }

protected:
    virtual std::unique_ptr<CWizardSheet> CreateSheet() = 0;

private:
    const WizardProgram& program_;
    QString m_programDirectory;
    std::unique_ptr<platform::SingleInstance> m_instance;
    CWizardSheet* sheet_ = nullptr;
};
