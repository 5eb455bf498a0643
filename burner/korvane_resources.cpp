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
    {korvane::kSelectDevice, "Please select burning device to use!"},
    {korvane::kNoMedia, "No media in drive"},
    {korvane::kNotWritable, "Media is not writable"},
    {korvane::kUnsupported, "Unsupported media type"},
    {korvane::kNotBlank, "Disc is not blank, burning is impossible!"},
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
