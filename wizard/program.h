// What the shared wizard pages need to know of the program they run in: its name, texts,
// dialog templates, control ids and pictures.
#pragma once

#include "platform/dialog_template.h"
#include "platform/string_table.h"
#include "wizard/artwork.h"

// Messages of the wizard shell.
constexpr uint32_t WM_DEVICES_SCANNED = 0x405;  // WM_USER + 5, from the scan's worker
constexpr uint32_t WM_WAIT_CANCEL = 0x40C;      // WM_USER + 12, from the wait box
constexpr uint32_t WM_WAIT_CLOSE = 0x40E;       // WM_USER + 14, to the wait box

// Texts of the shell that both programs keep under their own ids.
struct ShellStrings {
    int aboutMenu;     // "&About Vantrel..."
    int help;          // "Help", the sheet's Help button
    int closeRefused;  // "Sorry, cannot close application now. ..."
    int version;       // "Vantrel Version %s"
    int deviceTitle;   // device page header
    int deviceSubtitle;
    int transportTitle;
    int transportSubtitle;
    int scanCaption;  // wait box during a scan
    int scanText;
    int selectDevice;  // device page: nothing selected
    // Vantrel's device checks.
    int noDisc;     // "No disc in device"
    int blankDisc;  // "Disc is blank"
    // Korvane's device checks and the refresh of the chosen drive.
    int noMedia;         // "No media in drive"
    int notWritable;     // "Media is not writable"
    int unsupported;     // "Unsupported media type"
    int notBlank;        // "Disc is not blank, burning is impossible!"
    int refreshCaption;  // "Refreshing device info"
    int refreshText;
    int logTime;  // log column headers
    int logInformation;
};

struct WizardProgram {
    artwork::Program art;
    const char* name;  // "Vantrel" or "Korvane": also the single-instance lock's name
    bool burner;       // Korvane: writers only, stricter device check
    const platform::StringTable& strings;
    ShellStrings ids;
    const char* helpFile;  // beside the executable
    const char* version;   // "1.1.00"

    const platform::DialogTemplate& welcome;
    const platform::DialogTemplate& transport;
    const platform::DialogTemplate& device;
    const platform::DialogTemplate& finish;
    const platform::DialogTemplate& waitBox;
    const platform::DialogTemplate& about;

    int welcomeTitleId;
    int sptiId, aspiId;
    int finishTitleId, finishTextId;
    int waitTextId;
    int aboutVersionId, aboutWebId, aboutMailId;

    QString Text(int id) const { return strings.Q(id); }
};

// Controls every program's templates share.
constexpr int IDC_ANIMATION = 1050;
constexpr int IDC_CANCELING = 1051;
constexpr int IDC_DEVICE_LIST = 1001;
constexpr int IDC_REFRESH = 1000;
constexpr int IDC_ABOUT_ICON = 1100;
