// Korvane's texts and dialogs.
#include "burner/korvane_resources.h"

#include "wizard/shell_templates.h"

using platform::ControlKind;
using platform::DialogTemplate;
namespace st = platform::style;

namespace {

const platform::StringTable kStrings = {
    {101, "&About Korvane..."},
    {102, "Burning Device"},
    {103, "Device to use for file system image burning."},
    {107, "Sorry, cannot close application now. Please wait for burning completion"},
    {114, "Korvane Wizard is scanning your system for CD and DVD devices."},
    {154, "Information"},
    {155, "Time"},
    {183, "Please wait"},
    {201, "Korvane  Version %s"},
    {209, "Refreshing device info"},
    {210, "Korvane is refreshing info for selected device."},
    {211, "Help"},
    {1035, "SCSI Transport"},
    {1036, "The SCSI transport is a method to access devices."},
    {104, "Burning Options"},
    {105, "You can choose various burning options."},
    {106, "Burning"},
    {112, "Image file don't specified"},
    {115, "Cancelling"},
    {116, "Burning cancelled"},
    {119, "File size: %.2f Mb      Disc size: %.2f Mb"},
    {120, "Started"},
    {121, "CANNOT CREATE CDVDBURNERGRABBER"},
    {131, "Getting BUP (Buffer Underrun Protection) support..."},
    {132, "GETTING BUP FAILED"},
    {133, "BUP successfully got"},
    {134, "Enabling BUP (Buffer Underrun Protection)..."},
    {135, "ENABLING BUP FAILED"},
    {136, "BUP enabled successfully"},
    {137, "Try to set choosed CD/DVD/Blu-Ray/HD-DVD speeds..."},
    {138, "SETTING SPEEDS ERROR"},
    {139, "Speed successfully set"},
    {143, "Burning file system image..."},
    {147, "Sending OPC (Optimum Power Calibration)..."},
    {148, "Sending OPC bError"},
    {149, "Writing data to the CD/DVD disc"},
    {150, "SETTING CD-TEXT INFORMATION FOR THE DISC ERROR"},
    {151, "BURNING ERROR"},
    {152, "Burning Completed"},
    {156, "Creating CD/DVD/Blu-Ray/HD-DVD from image"},
    {157, "Source File:"},
    {158, "Destination device: %s %s"},
    {159, "Requested burning speed: %s"},
    {160, "Write Method: Disc-At-Once"},
    {161, "Write Method: Track-At-Once"},
    {162, "Write Method: Session-At-Once"},
    {173, "Eject"},
    {175, "Burning is not completed. Do you want to cancel it?"},
    {176, "Incorrect image file path"},
    {177, "Could not close session"},
    {178, "Session closed"},
    {179, "Closing session..."},
    {184, "Image File"},
    {185, "Source image file to burn."},
    {186, "Burning Mode"},
    {187, "You can choose burning mode."},
    {188,
     "Review the data CD/DVD/Blu-Ray/HD-DVD options you have chosen before proceed with "
     "burning."},
    {189, "Options Summary"},
    {190, "Drive: %s %s (%s)"},
    {191, "Selected image file name: %s"},
    {192, "Disc Type: %s"},
    {193, "Send OPC: %s"},
    {194, "Burning Speed: %s"},
    {195, "Test Write: %s"},
    {196, "Transport: %s"},
    {197, "Burning Mode: %s"},
    {199, "Korvane Wizard has successfully finished!"},
    {200, "Korvane Wizard has finished with error."},
    {203, "%s (%d KB/sec)"},
    {204, "Korvane Wizard cancels burning. "},
    {205, "Burning  was cancelled by user."},
    {206, "Cancel burning"},
    {korvane::kSelectDevice, "Please select burning device to use!"},
    {korvane::kNoMedia, "No media in drive"},
    {korvane::kNotWritable, "Media is not writable"},
    {korvane::kUnsupported, "Unsupported media type"},
    {korvane::kNotBlank, "Disc is not blank, burning is impossible!"},
    {korvane::kPathTooLong, "The image file path is too long: at most 259 bytes are allowed."},
    {korvane::kNoBurnMode,
     "The drive reports no burning mode for this disc, so it cannot be burned here."},
    {korvane::kNoBurnSpeed,
     "The drive reports no burning speed for this disc, so it cannot be burned here."},
};

const DialogTemplate kWelcome = {
    129,
    317,
    193,
    "Korvane Wizard",
    {
        {1018, ControlKind::Static, "Welcome to Korvane Wizard", 115, 8, 195, 24},
        {-1, ControlKind::Static,
         "The wizard will guide you through file system image burning process using Korvane.", 115,
         40, 195, 28},
        {-1, ControlKind::Static, "Click Next to continue or Cancel to exit.", 115, 169, 130, 8},
    }};

const DialogTemplate kTransport = shell_templates::Transport("Korvane Wizard", 1028, 1029, 21);

const DialogTemplate kDevice =
    shell_templates::Device("Korvane Wizard", "Select CD or DVD burning device from the list:");

const DialogTemplate kFinish = {
    181,
    317,
    193,
    "Korvane Wizard",
    {
        {1024, ControlKind::Static, "Completing the Korvane Wizard", 115, 8, 202, 21},
        {1025, ControlKind::Static, "Burning has successfully finished!", 115, 40, 195, 28},
    }};

const DialogTemplate kImageSelection = {
    185,
    317,
    143,
    "Korvane Wizard",
    {
        {-1, ControlKind::Static, "Select file system image to burn.", 7, 0, 303, 8},
        {-1, ControlKind::Static, "Image file path:", 7, 16, 303, 8},
        {1008, ControlKind::Edit, "", 7, 27, 281, 12, st::kReadOnly},
        {1000, ControlKind::PushButton, "...", 291, 26, 19, 14},
        {1022, ControlKind::Static, "", 7, 47, 303, 8, st::kSingleLine},
    }};

const DialogTemplate kBurningMode = {
    208,
    317,
    143,
    "Korvane Wizard",
    {
        {-1, ControlKind::Static, "Burning mode is the way of burning data to CD/DVD media.", 7,
         0, 303, 8},
        {-1, ControlKind::Static, "Burning mode:", 7, 16, 303, 8},
        {209, ControlKind::ComboDropList, "", 7, 27, 140, 60},
        {-1, ControlKind::Static,
         "Test mode does everything as in normal burning process, but with the device laser "
         "turned off. It allows to test the Audio CD compilation for errors.",
         7, 50, 303, 20},
        {210, ControlKind::CheckBox, "Test mode (simulate burning)", 7, 74, 200, 10},
    }};

const DialogTemplate kBurnerOptions = {
    142,
    317,
    143,
    "Korvane Wizard",
    {
        {-1, ControlKind::Static,
         "Sending Optimum Power Calibration (OPC) calibrates the device laser power at the "
         "beginning of burning session to adjust for the properties of each recordable disc.",
         7, 0, 303, 20},
        {1010, ControlKind::CheckBox, "Send optimum power calibration (OPC)", 7, 24, 200, 10},
        {-1, ControlKind::Static,
         "Optimal burning speed depends on the disc used and burning device capabilities. "
         "Poorly chosen burning speed may result in coaster disc. To determine the best "
         "burning speed you can make test burns or consult your device and disc "
         "manufacturers.",
         7, 44, 303, 28},
        {-1, ControlKind::Static, "Burning speed:", 7, 78, 303, 8},
        {1009, ControlKind::ComboDropList, "", 7, 89, 140, 80},
    }};

const DialogTemplate kBurningSummary = shell_templates::Summary(
    180, "Korvane Wizard", 1023,
    "Data CD/DVD/Blu-Ray/HD-DVD will be created with the following options chosen:",
    "Click Next to start burning.");

const DialogTemplate kBurning =
    shell_templates::Progress(143, "Korvane Wizard", {1017, 1012, 1014, 1018}, "Burning Log:",
                              "Click Save Log to save Burning Log text to a file.");

const DialogTemplate kWaitBox = shell_templates::WaitBox(144, 1020, 62, 55);

const DialogTemplate kAbout = {
    16,
    195,
    99,
    "About Korvane Wizard",
    {
        {IDC_ABOUT_ICON, ControlKind::Icon, "", 6, 7, 20, 20},
        {-1, ControlKind::Static, "Tessiline\nKorvane", 35, 7, 153, 16},
        {1028, ControlKind::Static, "Version 1.1.0.0", 35, 30, 153, 8},
        {-1, ControlKind::Static, "Copyright (C) 2026 Tessiline", 35, 44, 149, 9},
        {1027, ControlKind::Static, "http://tessiline.example", 35, 53, 98, 8, st::kSingleLine},
        {1026, ControlKind::Static, "support@tessiline.example", 35, 61, 89, 8, st::kSingleLine},
        {1, ControlKind::DefPushButton, "OK", 72, 76, 50, 14},
    }};

}  // namespace

const DialogTemplate& ImageSelectionTemplate() {
    return kImageSelection;
}
const DialogTemplate& BurningModeTemplate() {
    return kBurningMode;
}
const DialogTemplate& BurnerOptionsTemplate() {
    return kBurnerOptions;
}
const DialogTemplate& BurningSummaryTemplate() {
    return kBurningSummary;
}
const DialogTemplate& BurningTemplate() {
    return kBurning;
}

const WizardProgram& KorvaneProgram() {
    static const WizardProgram program = {
        artwork::Program::Korvane,
        "Korvane",
        true,
        kStrings,
        ShellStrings{
            .aboutMenu = 101,
            .help = 211,
            .closeRefused = 107,
            .version = 201,
            .deviceTitle = 102,
            .deviceSubtitle = 103,
            .transportTitle = 1035,
            .transportSubtitle = 1036,
            .scanCaption = 183,
            .scanText = 114,
            .selectDevice = korvane::kSelectDevice,
            .noDisc = 0,
            .blankDisc = 0,
            .noMedia = korvane::kNoMedia,
            .notWritable = korvane::kNotWritable,
            .unsupported = korvane::kUnsupported,
            .notBlank = korvane::kNotBlank,
            .refreshCaption = 209,
            .refreshText = 210,
            .logTime = 155,
            .logInformation = 154,
        },
        "help.html",
        "1.1.00",
        kWelcome,
        kTransport,
        kDevice,
        kFinish,
        kWaitBox,
        kAbout,
        1018,
        1028,
        1029,
        1024,
        1025,
        1020,
        1028,
        1027,
        1026,
    };
    return program;
}
