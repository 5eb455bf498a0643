// The wizard: a sheet of pages with Back, Next (or Finish), Cancel and Help. Exterior pages
// (welcome, finish) show the watermark at the left and no header; interior pages show a header
// with title, subtitle and picture. The buttons follow exactly the flags pages send with
// PSM_SETWIZBUTTONS.
#pragma once

#include <QDialog>
#include <QImage>
#include <QPointer>
#include <QString>
#include <vector>

#include "platform/window.h"

class QPushButton;

namespace platform {

class CPropertySheet;

class CPropertyPage : public QWidget, public WindowBase {
public:
    enum Flags : uint32_t {
        kHideHeader = 0x1,  // an exterior page: watermark, no header
        kHasHelp = 0x2,
    };

    explicit CPropertyPage(const DialogTemplate& dialog, uint32_t flags = kHasHelp);

    const DialogTemplate& Template() const { return dialog_; }
    bool HidesHeader() const { return (flags_ & kHideHeader) != 0; }
    void SetHeader(const QString& title, const QString& subtitle);
    const QString& HeaderTitle() const { return title_; }
    const QString& HeaderSubtitle() const { return subtitle_; }
    CPropertySheet* GetSheet() const { return sheet_; }
    bool IsCreated() const { return created_; }

    // Built and initialised once, when first shown.
    virtual bool OnInitDialog() { return true; }
    // Every activation, also by Back. False skips the page.
    virtual bool OnSetActive() { return true; }
    // 0: the next page in order; -1: stay; otherwise the dialog id of the page to go to.
    virtual LRESULT OnWizardNext() { return 0; }
    virtual LRESULT OnWizardBack() { return 0; }
    // False keeps the wizard open.
    virtual bool OnWizardFinish() { return true; }
    // False refuses to cancel.
    virtual bool OnQueryCancel() { return true; }
    // The Help command (ID_HELP): the sheet's help.
    virtual void OnHelp();

    // PSM_SETWIZBUTTONS to the sheet: applied at once on the GUI thread, queued from others.
    void SetWizardButtons(int flags);

protected:
    // Controls of the page's template that need a class of their own.
    virtual QWidget* CreateControl(const ControlSpec& /*control*/, QWidget* /*parent*/) {
        return nullptr;
    }

private:
    friend class CPropertySheet;
    void Create(CPropertySheet* sheet);

    const DialogTemplate& dialog_;
    uint32_t flags_;
    QString title_, subtitle_;
    CPropertySheet* sheet_ = nullptr;
    bool created_ = false;
};

class CPropertySheet : public QDialog, public WindowBase {
public:
    explicit CPropertySheet(const QString& caption, QWidget* parent = nullptr);
    ~CPropertySheet() override;

    void AddPage(CPropertyPage* page);
    void SetWatermark(const QImage& image) { watermark_ = image; }
    void SetHeaderImage(const QImage& image);
    const QImage& Watermark() const { return watermark_; }

    // Runs the wizard; returns ID_WIZFINISH or IDCANCEL.
    int DoModal();
    void EndDialog(int result) { done(result); }

    int GetPageCount() const { return static_cast<int>(pages_.size()); }
    CPropertyPage* GetPage(int index) const { return pages_.at(static_cast<size_t>(index)); }
    CPropertyPage* GetActivePage() const;
    int GetActiveIndex() const { return active_; }
    bool SetActivePage(int index);

    // The sheet's buttons by id: ID_WIZBACK, ID_WIZNEXT, ID_WIZFINISH, IDCANCEL, IDHELP.
    QWidget* GetDlgItem(int id) const override;
    QPushButton* Button(int id) const;
    // As if the user clicked the button (when it is enabled and shown).
    void PressButton(int id);
    int WizardButtons() const { return buttons_; }

    // The entries that the window's system menu carries beyond the window manager's own; on
    // Linux they are offered by the context menu and by Alt+Space.
    void AppendSystemMenu(int commandId, const QString& text);
    void ShowSystemMenu(const QPoint& globalPos);
    // WM_SYSCOMMAND: the close command is handled like Cancel unless a subclass says no.
    virtual void OnSysCommand(uint32_t command);
    virtual void ShowHelp() {}

protected:
    // Once, when the window is first shown, before the first page is activated.
    virtual void OnInitDialog() {}

    void showEvent(QShowEvent* e) override;
    void closeEvent(QCloseEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void contextMenuEvent(QContextMenuEvent* e) override;
    void reject() override;

private:
    class PageArea;
    class Header;
    void Build();
    void ApplyButtons(int flags);
    void Next();
    void Back();
    void Finish();
    void Cancel();
    void Layout(CPropertyPage* page);
    int IndexOfDialog(LRESULT dialogId) const;

    std::vector<CPropertyPage*> pages_;
    std::vector<std::pair<int, QString>> systemMenu_;
    int active_ = -1;
    int buttons_ = 0;
    bool initialised_ = false;
    QImage watermark_;
    PageArea* area_ = nullptr;
    Header* header_ = nullptr;
    QWidget* rule_ = nullptr;
    QPushButton* back_ = nullptr;
    QPushButton* next_ = nullptr;
    QPushButton* finish_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* help_ = nullptr;
};

}  // namespace platform
