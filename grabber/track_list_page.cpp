#include "grabber/track_list_page.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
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

// Where a grab's file would land, as far as telling two targets apart needs: the folder (the
// kernel's own walk of the path resolves its symlinks and dots) and the name in it. The grab
// renames its finished file onto that name, so two targets are the same file exactly when they
// name the same entry of the same folder; a symlink as the last part is replaced, not followed.
struct GrabTarget {
    dev_t folderDevice = 0;
    ino_t folderInode = 0;
    QByteArray name;
    bool folderIgnoresCase = false;  // the folder's file system takes "A" for "a"
    bool exists = false;             // a file is there that the grab would replace
};

// Whether `folder` holds the file `made` also under the name with every letter's case swapped:
// then its file system does not tell names apart by case (FAT, exFAT, SMB shares, case-folding
// folders of ext4 and f2fs).
bool FolderIgnoresCase(const std::string& folder, const std::string& made, int madeFd) {
    std::string swapped = made;
    bool changed = false;
    for (char& c : swapped) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
            changed = true;
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
            changed = true;
        }
    }
    struct stat mine {};
    struct stat other {};
    return changed && ::fstat(madeFd, &mine) == 0 &&
           ::stat((folder + '/' + swapped).c_str(), &other) == 0 && other.st_dev == mine.st_dev &&
           other.st_ino == mine.st_ino;
}

// Whether a grab can write `path`, and where it would: the name is a regular file or not there
// yet (a folder, a pipe or a device is never opened, so nothing can block), and the temporary
// file the grab writes beside it can be created there. Never touches a file that is there.
std::optional<GrabTarget> InspectTarget(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    if (name.isEmpty() || name.endsWith('/')) {
        return std::nullopt;
    }
    GrabTarget target;
    struct stat st {};
    if (::stat(name.constData(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            return std::nullopt;
        }
        target.exists = true;
    } else if (errno != ENOENT) {
        return std::nullopt;
    }
    const qsizetype slash = name.lastIndexOf('/');
    const std::string folder =
        slash < 0 ? std::string(".") : slash == 0 ? std::string("/") : name.left(slash).toStdString();
    target.name = name.mid(slash + 1);
    std::string temp;
    const int fd = disclib::CreatePartFile(name.toStdString(), temp);
    if (fd < 0) {
        return std::nullopt;
    }
    const bool known = ::stat(folder.c_str(), &st) == 0;
    target.folderDevice = st.st_dev;
    target.folderInode = st.st_ino;
    target.folderIgnoresCase =
        known && FolderIgnoresCase(folder, temp.substr(temp.rfind('/') + 1), fd);
    ::close(fd);
    ::unlink(temp.c_str());
    if (!known) {
        return std::nullopt;
    }
    return target;
}

bool SameFile(const GrabTarget& a, const GrabTarget& b) {
    if (a.folderDevice != b.folderDevice || a.folderInode != b.folderInode) {
        return false;
    }
    if (a.folderIgnoresCase || b.folderIgnoresCase) {
        return QString::fromUtf8(a.name).toCaseFolded() == QString::fromUtf8(b.name).toCaseFolded();
    }
    return a.name == b.name;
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
            row->setData(3, CFilesListCtrl::kReplaceConfirmedRole, QString());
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
    struct Chosen {
        int row;
        QString path;
        GrabTarget target;
    };
    std::vector<Chosen> chosen;
    for (int i = 0; i < rows; ++i) {
        QTreeWidgetItem* row = m_list->topLevelItem(i);
        if (row->checkState(0) == Qt::Unchecked) {
            continue;
        }
        const QString path = row->text(3);
        const std::optional<GrabTarget> target = InspectTarget(path);
        if (!target) {
            MessageBox(this, Fill(Text(vantrel::kCreateError), {path}), m_sheet->windowTitle(),
                       MB_OK | MB_ICONERROR);
            return -1;
        }
        chosen.push_back({i, path, *target});
        m_sheet->m_trackNumbers.push_back(gTrackTable.numbers.at(static_cast<size_t>(i)));
        m_sheet->m_trackFiles.push_back(path);
        ++m_sheet->m_trackCount;
    }
    // Two tracks grabbed into one file would leave only the last of them.
    for (size_t b = 1; b < chosen.size(); ++b) {
        for (size_t a = 0; a < b; ++a) {
            if (SameFile(chosen[a].target, chosen[b].target)) {
                MessageBox(this,
                           Fill(Text(vantrel::kSameFile), {QString::number(chosen[a].row + 1),
                                                           QString::number(chosen[b].row + 1),
                                                           chosen[b].path}),
                           MB_OK | MB_ICONWARNING);
                return -1;
            }
        }
    }
    // Files that are there go only when the user says so, all of them in one question; a file
    // picked with "..." was asked about by the dialog already.
    QStringList replaced;
    for (const Chosen& c : chosen) {
        const QTreeWidgetItem* row = m_list->topLevelItem(c.row);
        if (c.target.exists &&
            row->data(3, CFilesListCtrl::kReplaceConfirmedRole).toString() != c.path) {
            replaced << c.path;
        }
    }
    if (!replaced.isEmpty()) {
        // A box taller than the screen would hide its buttons: the first few names say enough.
        constexpr qsizetype kNamesShown = 10;
        if (replaced.size() > kNamesShown) {
            const qsizetype more = replaced.size() - kNamesShown;
            replaced.resize(kNamesShown);
            replaced << Fill(Text(vantrel::kMoreFiles), {QString::number(more)});
        }
        if (MessageBox(this, Fill(Text(vantrel::kReplaceFiles), {replaced.join('\n')}),
                       MB_YESNO | MB_ICONWARNING) != IDYES) {
            return -1;
        }
    }
    return 0;
}
