#include "burner/image_page.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <cstring>

#include "burner/korvane_resources.h"
#include "burner/korvane_sheet.h"
#include "platform/message_box.h"

using namespace platform;

namespace {
constexpr int IDC_PATH = 1008;
constexpr int IDC_BROWSE = 1000;
constexpr int IDC_INFO = 1022;

QString Text(int id) {
    return KorvaneProgram().Text(id);
}

CPPImageSelection::OpenFileHook& Hook() {
    static CPPImageSelection::OpenFileHook hook;
    return hook;
}

// Whole megabytes, the fraction dropped.
QString Megabytes(int64_t bytes) {
    return QString::number(static_cast<double>(bytes / 1024 / 1024), 'f', 2);
}

// An image is a regular file that we may read; -1 when it is not. Opening never creates it,
// and never waits: a named pipe or a device is refused without waiting for its other end.
int OpenImage(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}
}  // namespace

void CPPImageSelection::SetOpenFileHook(OpenFileHook hook) {
    Hook() = std::move(hook);
}

QString CPPImageSelection::SizesText(int64_t fileBytes, int64_t discBytes) {
    return Fill(Text(korvane::kSizes), {Megabytes(fileBytes), Megabytes(discBytes)});
}

CPPImageSelection::CPPImageSelection() : CPropertyPage(ImageSelectionTemplate()) {
    SetHeader(Text(korvane::kImageTitle), Text(korvane::kImageSubtitle));
}

bool CPPImageSelection::OnInitDialog() {
    m_pathBox = Item<QLineEdit>(IDC_PATH);
    m_info = Item<QLabel>(IDC_INFO);
    connect(m_pathBox, &QLineEdit::textChanged, this, [this] { OnPathChanged(); });
    connect(Item<QPushButton>(IDC_BROWSE), &QPushButton::clicked, this, [this] { OnBrowse(); });
    m_info->setText(SizesText(0, SheetOf(this)->m_device.freeBytes));
    return true;
}

void CPPImageSelection::PostButtons() {
    SetWizardButtons(m_strPath.isEmpty() ? PSWIZB_BACK : PSWIZB_BACK | PSWIZB_NEXT);
}

bool CPPImageSelection::OnSetActive() {
    if (m_pathBox->text() != m_strPath) {
        m_pathBox->setText(m_strPath);
    }
    PostButtons();
    return true;
}

void CPPImageSelection::OnPathChanged() {
    // Exactly as typed or chosen: on Linux "a.iso " and "a.iso" are two files.
    m_strPath = m_pathBox->text();
    PostButtons();
}

void CPPImageSelection::OnBrowse() {
    QString chosen;
    if (Hook()) {
        chosen = Hook()(this);
    } else {
        chosen = QFileDialog::getOpenFileName(this, QString(), QStringLiteral("*.iso"),
                                              QStringLiteral("ISO image (*.iso)"));
    }
    if (chosen.isEmpty()) {
        return;
    }
    m_pathBox->setText(chosen);
    const int fd = OpenImage(chosen);
    if (fd < 0) {
        MessageBox(this, Text(korvane::kBadPath), MB_ICONERROR | MB_OK);
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        m_info->setText(
            SizesText(static_cast<int64_t>(st.st_size), SheetOf(this)->m_device.freeBytes));
    }
    ::close(fd);
}

LRESULT CPPImageSelection::OnWizardNext() {
    m_strPath = m_pathBox->text();
    if (m_strPath.isEmpty()) {
        MessageBox(this, Text(korvane::kPathEmpty), MB_ICONERROR | MB_OK);
        return -1;
    }
    const QByteArray local = QFile::encodeName(m_strPath);
    auto* sheet = static_cast<CPSKorvane*>(GetSheet());
    // The wizard state holds 259 bytes and the terminating zero; a longer path would name
    // another file once cut, so it is refused instead.
    if (static_cast<size_t>(local.size()) >= sizeof sheet->m_imagePath) {
        MessageBox(this, Text(korvane::kPathTooLong), MB_ICONERROR | MB_OK);
        return -1;
    }
    const int fd = OpenImage(m_strPath);
    if (fd < 0) {
        MessageBox(this, Text(korvane::kBadPath), MB_ICONERROR | MB_OK);
        return -1;
    }
    ::close(fd);
    std::memset(sheet->m_imagePath, 0, sizeof sheet->m_imagePath);
    std::memcpy(sheet->m_imagePath, local.constData(), static_cast<size_t>(local.size()));
    return 0;
}
