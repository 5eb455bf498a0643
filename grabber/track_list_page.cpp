#include "grabber/track_list_page.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "disclib/part_name.h"
#include "grabber/files_list.h"
#include "grabber/grab_engine.h"
#include "grabber/vantrel_resources.h"
#include "grabber/vantrel_sheet.h"
#include "platform/message_box.h"
#include "wizard/wait_dialog.h"

using namespace platform;

TrackTable gTrackTable;
TocReadJob gTocReadJob;

namespace {

// Whether a grab can write `path`: the name is a regular file or not there yet (a folder, a
// pipe or a device is never opened, so nothing can block), and the temporary file the grab
// writes beside it can be created there. Never touches a file that is there.
bool CanGrabInto(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    if (name.isEmpty()) {
        return false;
    }
    struct stat st {};
    if (::stat(name.constData(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            return false;
        }
    } else if (errno != ENOENT) {
        return false;
    }
    std::string temp;
    const int fd = disclib::CreatePartFile(name.toStdString(), temp);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    ::unlink(temp.c_str());
    return true;
}

constexpr int IDC_TRACKS = 1000;
constexpr int IDC_TRACKS_REFRESH = 1001;
constexpr int IDC_BROWSE = 1002;
constexpr int IDC_DIRECTORY = 1007;

const WizardProgram& Program() {
    return VantrelProgram();
}
QString Text(int id) {
    return Program().Text(id);
}

void IgnoreEvents(int32_t, void*, void*, void*) {}

CWTrackList::FolderHook& Hook() {
    static CWTrackList::FolderHook hook;
    return hook;
}

}  // namespace

uint32_t TrackReader(TocReadJob* job) {
    char errorText[kDiscErrorTextSize] = {};
    uint32_t systemError = 0;
    DiscFailureInfo failure{};
    DiscHandle h = nullptr;
    const DiscStatus opened =
        job->accessMode != 0
            ? DiscLib_CdvdBurnerGrabber_CreateEx(&h, errorText, sizeof errorText, &systemError,
                                                  &failure, IgnoreEvents, nullptr, job->deviceName,
                                                  1)
            : DiscLib_CdvdBurnerGrabber_Create(
                  &h, errorText, sizeof errorText, &systemError, &failure, IgnoreEvents, nullptr,
                  job->address.port, job->address.bus, job->address.target, job->address.lun, 1);
    if (opened != kDiscOk) {
        job->table->sizes.clear();
        job->table->types.clear();
        job->table->numbers.clear();
        SendNotifyMessage(job->pageWindow, WM_TRACKS_READ, kReadCannotOpen, 0);
        return 0;
    }
    auto toc = std::make_unique<DiscTocInformation>();  // zero-filled
    DiscLib_SetFastReadTOC(true);
    const DiscStatus read = DiscLib_CdvdBurnerGrabber_GetTOCInformation(
        h, errorText, sizeof errorText, &systemError, &failure, toc.get());
    const size_t count = read == kDiscOk ? toc->trackCount : 0;
    TrackTable& t = *job->table;
    t.sizes.resize(count);
    t.types.resize(count);
    t.numbers.resize(count);
    for (size_t i = 0; i < count; ++i) {
        const DiscTocEntry e = toc->entries[i];
        t.types[i] = e.isAudio != 0 ? AudioTrack : e.isData != 0 ? DataTrack : OtherTrack;
        // What the grab will read, with the settings the engine passes; the table of
        // contents' length where the library cannot tell.
        int64_t bytes = 0;
        if (DiscLib_GetGrabSize(h, errorText, sizeof errorText, &systemError, &failure, e.number, 1,
                                0, &bytes) != kDiscOk) {
            bytes = (int64_t{e.endBlock} - e.firstBlock) * int64_t{e.blockSize};
        }
        t.sizes[i] = bytes;
        t.numbers[i] = e.number;
    }
    DiscLib_Destroy(&h);
    SendNotifyMessage(job->pageWindow, WM_TRACKS_READ, read == kDiscOk ? kReadOk : kReadNoToc, 0);
    return read == kDiscOk ? 1 : 0;
}

void CWTrackList::SetFolderHook(FolderHook hook) {
    Hook() = std::move(hook);
}

CWTrackList::CWTrackList() : CPropertyPage(TrackListTemplate()) {
    SetHeader(Text(vantrel::kTracksTitle), Text(vantrel::kTracksSubtitle));
    Messages().On(WM_TRACKS_READ,
                  [this](WPARAM result, LPARAM) { return OnTracksRead(static_cast<int>(result)); });
}

QWidget* CWTrackList::CreateControl(const ControlSpec& control, QWidget* parent) {
    if (control.id != IDC_TRACKS) {
        return nullptr;
    }
    auto* list = new CFilesListCtrl(parent);
    list->setFrameShape(QFrame::StyledPanel);
    return list;
}

bool CWTrackList::OnInitDialog() {
    m_sheet = static_cast<CPSVantrel*>(GetSheet());
    m_list = static_cast<CFilesListCtrl*>(Item<QTreeWidget>(IDC_TRACKS));
    m_directory = Item<QLineEdit>(IDC_DIRECTORY);
    m_refresh = Item<QPushButton>(IDC_TRACKS_REFRESH);
    m_list->isDataTrack = [this](int row) { return IsDataTrack(row); };
    m_list->isAudioTrack = [this](int row) { return IsAudioTrack(row); };
    m_list->setHeaderLabels({QStringLiteral("Track #"), QStringLiteral("Info"),
                             QStringLiteral("Size MB"), QStringLiteral("Output File")});
    const int w = m_list->width() - 2 * m_list->frameWidth();
    m_list->setColumnWidth(0, w / 8);
    m_list->setColumnWidth(1, 3 * w / 8);
    m_list->setColumnWidth(2, w / 8);
    m_list->setColumnWidth(3, 3 * w / 8);
    m_list->setStyleSheet(GridLineStyleSheet());
    m_directory->setText(QDir::currentPath());
    connect(m_refresh, &QPushButton::clicked, this, [this] { ReadTracks(); });
    connect(Item<QPushButton>(IDC_BROWSE), &QPushButton::clicked, this,
            [this] { ChooseDirectory(); });
    return true;
}

bool CWTrackList::OnSetActive() {
    ReadTracks();
    return true;
}

bool CWTrackList::IsDataTrack(int row) const {
    return gTrackTable.types.at(static_cast<size_t>(row)) == DataTrack;
}

bool CWTrackList::IsAudioTrack(int row) const {
    return gTrackTable.types.at(static_cast<size_t>(row)) == AudioTrack;
}

void CWTrackList::SetWaiting(bool on) {
    m_sheet->Button(IDCANCEL)->setEnabled(!on);
    m_refresh->setEnabled(!on);
    if (on) {
        m_waitThread =
            new CWaitThread(Program(), Program().ids.scanCaption, 146, true, GetSafeHwnd(), this);
        m_waitThread->CreateThread();
        SetWizardButtons(0);
    } else {
        if (m_waitThread != nullptr) {
            m_waitThread->Close();
            m_waitThread = nullptr;
        }
        SetWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
    }
    update();
}

void CWTrackList::ReadTracks() {
    SetWaiting(true);
    m_list->clear();
    gTocReadJob.pageWindow = GetSafeHwnd();
    gTocReadJob.accessMode = m_sheet->m_device.accessMode;
    gTocReadJob.address = m_sheet->m_device.address;
    std::memcpy(gTocReadJob.deviceName, m_sheet->m_device.deviceName,
                sizeof gTocReadJob.deviceName);
    gTocReadJob.table = &gTrackTable;
    BeginThread([] { return TrackReader(&gTocReadJob); });
}

QString CWTrackList::InDirectory(const QString& name) const {
    const QString dir = m_directory->text();
    // A folder that already ends with the separator (the root) takes no other.
    return dir.endsWith('/') ? dir + name : dir + '/' + name;
}

LRESULT CWTrackList::OnTracksRead(int result) {
    m_list->clear();
    const size_t rows = result == kReadOk ? gTrackTable.sizes.size() : 0;
    for (size_t i = 0; i < rows; ++i) {
        auto* row = new QTreeWidgetItem(m_list);
        row->setText(0, QString::number(gTrackTable.numbers[i]));
        const int32_t type = gTrackTable.types[i];
        const QString number = QString::number(i + 1);  // the row's place, not the track number
        if (type == DataTrack) {
            row->setText(1, Text(vantrel::kDataTrack));
            row->setText(3, InDirectory("track" + number + ".iso"));
        } else if (type == AudioTrack) {
            row->setText(1, Text(vantrel::kAudioTrack));
            row->setText(3, InDirectory("track" + number + ".wav"));
        } else {
            row->setText(1, Text(vantrel::kOtherTrack));
            row->setText(3, InDirectory("track" + number));
        }
        row->setText(
            2, QString::asprintf("%.2f", static_cast<double>(gTrackTable.sizes[i]) / 1048576.0));
        row->setCheckState(0, Qt::Checked);
    }
    SetWaiting(false);
    if (result != kReadOk) {
        MessageBox(this, Text(vantrel::kTocUnreadable), MB_OK | MB_ICONERROR);
    }
    return 1;
}

void CWTrackList::ChooseDirectory() {
    const QString chosen =
        Hook() ? Hook()(this) : QFileDialog::getExistingDirectory(this, QString(), QString());
    if (chosen.isEmpty()) {
        return;
    }
    m_directory->setText(chosen);
    for (int i = 0; i < m_list->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = m_list->topLevelItem(i);
        const QString text = row->text(3);
        const QString name = text.mid(text.lastIndexOf('/') + 1).trimmed();
        if (!name.isEmpty()) {
            row->setText(3, InDirectory(name));
        }
    }
}

LRESULT CWTrackList::OnWizardNext() {
    const int rows = m_list->topLevelItemCount();
    bool any = false;
    for (int i = 0; i < rows; ++i) {
        QTreeWidgetItem* row = m_list->topLevelItem(i);
        if (row->checkState(0) == Qt::Unchecked) {
            continue;
        }
        any = true;
        if (row->text(3).trimmed().isEmpty()) {
            MessageBox(this, Fill(Text(vantrel::kPathEmpty), {QString::number(i + 1)}), MB_OK);
            return -1;
        }
    }
    if (!any) {
        MessageBox(this, Text(vantrel::kNoTrack), MB_OK);
        return -1;
    }
    m_sheet->m_trackCount = 0;
    m_sheet->m_trackNumbers.clear();
    m_sheet->m_trackFiles.clear();
    for (int i = 0; i < rows; ++i) {
        QTreeWidgetItem* row = m_list->topLevelItem(i);
        if (row->checkState(0) == Qt::Unchecked) {
            continue;
        }
        const QString path = row->text(3);
        if (!CanGrabInto(path)) {
            MessageBox(this, Fill(Text(vantrel::kCreateError), {path}), m_sheet->windowTitle(),
                       MB_OK | MB_ICONERROR);
            return -1;
        }
        m_sheet->m_trackNumbers.push_back(gTrackTable.numbers.at(static_cast<size_t>(i)));
        m_sheet->m_trackFiles.push_back(path);
        ++m_sheet->m_trackCount;
    }
    return 0;
}
