// The image page: the user picks the ISO image to burn; the page shows its size beside the
// disc's free space and checks on Next that the file can be opened.
#pragma once

#include <QString>
#include <functional>

#include "platform/property_sheet.h"

class QLabel;
class QLineEdit;

class CPPImageSelection : public platform::CPropertyPage {
public:
    CPPImageSelection();

    bool OnInitDialog() override;
    bool OnSetActive() override;
    platform::LRESULT OnWizardNext() override;

    void OnBrowse();
    const QString& Path() const { return m_strPath; }
    QLineEdit* PathBox() const { return m_pathBox; }
    QLabel* InfoLine() const { return m_info; }

    // The information line for a file and a disc of these sizes in bytes.
    static QString SizesText(int64_t fileBytes, int64_t discBytes);

    // Where Browse asks for the file (empty: cancelled); tests answer instead of a dialog.
    using OpenFileHook = std::function<QString(QWidget* owner)>;
    static void SetOpenFileHook(OpenFileHook hook);

private:
    void OnPathChanged();
    void PostButtons();

    QString m_strPath;
    QLineEdit* m_pathBox = nullptr;
    QLabel* m_info = nullptr;
};
