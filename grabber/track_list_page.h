// The track list: reads the disc's table of contents behind the wait box, lists the tracks with
// their kind, size and proposed output file, and on Next checks that every chosen file can be
// created before handing the choice to the wizard.
#pragma once

#include <QString>
#include <vector>

#include "device/device_record.h"
#include "platform/property_sheet.h"

class CFilesListCtrl;
class CPSVantrel;
class CWaitThread;
class QLineEdit;
class QPushButton;

// The tracks of the last read, one entry per track in table-of-contents order.
struct TrackTable {
    std::vector<int64_t> sizes;    // bytes
    std::vector<int32_t> types;    // DataTrack, AudioTrack or OtherTrack
    std::vector<int32_t> numbers;  // the disc's track numbers
};
constexpr int32_t DataTrack = 0;
constexpr int32_t AudioTrack = 1;
constexpr int32_t OtherTrack = 10000;

// What the track reader needs; filled before it starts.
struct TocReadJob {
    platform::HWND pageWindow = 0;
    int32_t accessMode = 0;
    DeviceAddress address{};
    char deviceName[260] = {};
    TrackTable* table = nullptr;
};

// Why a read gave no tracks (WM_TRACKS_READ's wParam).
constexpr int kReadOk = 0;
constexpr int kReadCannotOpen = 1;
constexpr int kReadNoToc = 2;

extern TrackTable gTrackTable;
extern TocReadJob gTocReadJob;

uint32_t TrackReader(TocReadJob* job);

class CWTrackList : public platform::CPropertyPage {
public:
    CWTrackList();

    bool OnInitDialog() override;
    bool OnSetActive() override;
    platform::LRESULT OnWizardNext() override;

    bool IsDataTrack(int row) const;
    bool IsAudioTrack(int row) const;

    CFilesListCtrl* List() const { return m_list; }
    QLineEdit* Directory() const { return m_directory; }
    bool Waiting() const { return m_waitThread != nullptr; }
    // The folder chooser; tests answer instead of a dialog.
    using FolderHook = std::function<QString(QWidget* owner)>;
    static void SetFolderHook(FolderHook hook);

protected:
    QWidget* CreateControl(const platform::ControlSpec& control, QWidget* parent) override;

private:
    void SetWaiting(bool on);
    void ReadTracks();
    platform::LRESULT OnTracksRead(int result);
    void ChooseDirectory();
    // The proposed path of a file in the output folder.
    QString InDirectory(const QString& name) const;

    CFilesListCtrl* m_list = nullptr;
    CPSVantrel* m_sheet = nullptr;
    QLineEdit* m_directory = nullptr;
    QPushButton* m_refresh = nullptr;
    CWaitThread* m_waitThread = nullptr;
};
