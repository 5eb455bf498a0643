// The About box and its links: static texts taken over to draw themselves as links, with a
// hand cursor over the text, opening their target through the desktop when clicked.
#pragma once

#include <QCursor>
#include <QDialog>
#include <QFont>
#include <QObject>
#include <QRect>

#include "platform/window.h"
#include "wizard/program.h"

class QLabel;

class CHyperLink : public QObject {
public:
    CHyperLink() = default;
    // Takes over a static text: its text becomes the link target.
    void SubclassDlgItem(QLabel* label);
    void SetURL(const QString& target) { target_ = target; }
    const QString& URL() const { return target_; }
    // 0 draws in the default colour.
    void SetColour(uint32_t bgr) { colour_ = bgr; }
    // Where the text is drawn: as wide and high as the text, ending at the control's right edge.
    QRect TextRect() const;
    QLabel* Control() const { return label_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Paint();
    QLabel* label_ = nullptr;
    QFont font_;
    uint32_t colour_ = 0;
    QString target_;
    QCursor hand_;
};

class CAboutDlg : public QDialog, public platform::WindowBase {
public:
    CAboutDlg(const WizardProgram& program, QWidget* parent);
    CHyperLink& WebLink() { return web_; }
    CHyperLink& MailLink() { return mail_; }

private:
    CHyperLink mail_;
    CHyperLink web_;
};
