// Vantrel's texts and dialogs.
#include "grabber/vantrel_resources.h"

#include "wizard/shell_templates.h"

using platform::ControlKind;
using platform::DialogTemplate;
namespace st = platform::style;

namespace {

const platform::StringTable kStrings = {
    {101, "&About Vantrel..."},
    {102, "Device"},
    {103, "CD/DVD/Blu-Ray/HD-DVD device to use for grabbing."},
    {108, "Sorry, cannot close application now. Please wait for grabbing completion"},
    {127, "Time"},
    {128, "Information"},
    {145, "Vantrel Wizard is scanning your system for CD/DVD/Blu-Ray/HD-DVD devices."},
    {146, "Vantrel Wizard is reading track infromation from the device."},
    {157, "Please wait"},
    {163, "Vantrel Version %s"},
    {168, "Help"},
    {1035, "SCSI Transport"},
    {1036, "The SCSI transport determine how Vantrel access devices."},
    {vantrel::kSelectDevice, "Please select device for grabbing CD/DVD/Blu-Ray/HD-DVD"},
    {vantrel::kNoDisc, "No disc in device"},
    {vantrel::kBlankDisc, "Disc is blank"},
    {vantrel::kTocUnreadable,
     "Vantrel Wizard cannot read the track list of the disc in this device."},
    {vantrel::kTracksTitle, "Tracks"},
    {vantrel::kTracksSubtitle, "Tracks to grab from CD/DVD/Blu-Ray/HD-DVD disc."},
    {vantrel::kSummaryTitle, "Options Summary"},
    {vantrel::kSummarySubtitle,
     "Review the grabbing options you have chosen before proceed with grabbing process."},
    {vantrel::kGrabbingTitle, "Grabbing"},
    {vantrel::kGrabbingSubtitle, "Grabbing tracks..."},
    {vantrel::kPathEmpty, "File path for track #%d is empty"},
    {vantrel::kNoTrack, "You must select at least one track"},
    {vantrel::kCreateError, "Creating file '%s ' error!"},
    {vantrel::kSameFile,
     "Tracks #%d and #%d would be saved into the same file '%s'. Choose another file for one of "
     "them."},
    {vantrel::kReplaceFiles, "These files already exist:\n\n%s\n\nDo you want to replace them?"},
    {vantrel::kMoreFiles, "and %d more"},
    {vantrel::kDataTrack, "Data Track"},
    {vantrel::kAudioTrack, "Audio Track"},
    {vantrel::kOtherTrack, "Track type error"},
    {vantrel::kSummaryDrive, "Drive: %s %s (%s)"},
    {vantrel::kSummaryTransport, "Transport: %s"},
    {vantrel::kSummaryTracks, "Selected %d track(s) for grabbing"},
    {vantrel::kLogStarted, "Started"},
    {vantrel::kLogCannotCreate, "CANNOT CREATE CDVDBURNERGRABBER"},
    {vantrel::kLogSettingSpeeds, "Setting maximum supported CD/DVD/Blu-Ray/HD-DVD speeds..."},
    {vantrel::kLogSpeedsError, "SETTING SPEEDS ERROR"},
    {vantrel::kLogSpeedSet, "Speed successfully set"},
    {vantrel::kLogFastToc, "Try to enable fast TOC reading..."},
    {vantrel::kLogFastTocIs, "Fast read TOC is currently %s"},
    {vantrel::kLogGrabbingTrack, "Grabbing track %d..."},
    {vantrel::kLogTrackError, "GRABBING TRACK ERROR"},
    {vantrel::kLogCompleted, "Grabbing successfully completed"},
    {vantrel::kLogHeader, "Grabbing CD/DVD/Blu-Ray/HD-DVD"},
    {vantrel::kLogTracks, "Tracks"},
    {vantrel::kLogTrackLine, "Track #%d - %s"},
    {vantrel::kLogDestination, "Destination device: %s %s"},
    {vantrel::kLogCanceled, "Grabbing canceled"},
    {vantrel::kLogCanceling, "Canceling"},
    {vantrel::kAskCancel, "Grabbing is not completed. Do you want to cancel it?"},
    {vantrel::kFinishSuccess, "You have successfully completed the Vantrel Wizard."},
    {vantrel::kFinishCanceled, "Grabbing was canceled by user!"},
    {vantrel::kFinishError, "Vantrel Wizard has finished with error."},
};

const DialogTemplate kWelcome = {
    129,
    317,
    193,
    "Vantrel Wizard",
    {
        {1011, ControlKind::Static, "Welcome to Vantrel Wizard", 115, 8, 195, 24},
        {-1, ControlKind::Static, "The wizard will guide you through data disc grabbing process",
         115, 40, 196, 33},
        {-1, ControlKind::Static, "Click Next to continue or Cancel to exit.", 115, 169, 177, 8},
    }};

const DialogTemplate kTransport = shell_templates::Transport("Vantrel Wizard", 1020, 1021, 20);

const DialogTemplate kDevice =
    shell_templates::Device("Vantrel Wizard", "Select CD/DVD/Blu-Ray/HD-DVD device from the list:");

const DialogTemplate kFinish = {
    186,
    317,
    193,
    "Vantrel Wizard",
    {
        {1016, ControlKind::Static, "Completing the Vantrel Wizard", 115, 8, 195, 23},
        {1052, ControlKind::Static, "You have successfully completed the Vantrel Wizard.", 115, 40,
         195, 17},
    }};

const DialogTemplate kWaitBox = shell_templates::WaitBox(109, 1012, 61, 56);

const DialogTemplate kAbout = {
    16,
    195,
    99,
    "About Vantrel Wizard",
    {
        {IDC_ABOUT_ICON, ControlKind::Icon, "", 7, 7, 20, 20},
        {-1, ControlKind::Static, "Tessiline\nVantrel", 35, 7, 153, 16},
        {1017, ControlKind::Static, "Vantrel Version", 35, 30, 144, 11},
        {-1, ControlKind::Static, "Copyright (C) 2026 Tessiline", 35, 44, 142, 8},
        {1019, ControlKind::Static, "http://tessiline.example", 35, 53, 98, 8, st::kSingleLine},
        {1018, ControlKind::Static, "support@tessiline.example", 35, 61, 89, 10, st::kSingleLine},
        {1, ControlKind::DefPushButton, "OK", 72, 76, 50, 16},
    }};

const DialogTemplate kTrackList = {
    132,
    317,
    143,
    "Vantrel Wizard",
    {
        {-1, ControlKind::Static, "Set directory to save grabbed files:", 7, 0, 303, 8},
        {1007, ControlKind::Edit, "", 7, 10, 281, 12, st::kReadOnly},
        {1002, ControlKind::PushButton, "...", 291, 9, 19, 14},
        {-1, ControlKind::Static, "Check the tracks you want to grab:", 7, 27, 303, 8},
        {1000, ControlKind::ListView, "", 7, 37, 303, 74, st::kBorder | st::kGridLines},
        {-1, ControlKind::Static,
         "If you have changed disc in a device, click Refresh to update track list.", 7, 114, 303,
         10},
        {1001, ControlKind::PushButton, "Refresh...", 7, 127, 50, 14},
    }};

const DialogTemplate kSummary = shell_templates::Summary(
    136, "Vantrel Wizard", 1015, "Data tracks will be grabbed with the following options chosen:",
    "Click Next to start grabbing.");

const DialogTemplate kGrabbing =
    shell_templates::Progress(133, "Vantrel Wizard", {1006, 1003, 1001, 1004}, "Grabbing Log:",
                              "Click Save Log to save Grabbing Log text to a file.");

}  // namespace

const DialogTemplate& TrackListTemplate() {
    return kTrackList;
}
const DialogTemplate& SummaryTemplate() {
    return kSummary;
}
const DialogTemplate& GrabbingTemplate() {
    return kGrabbing;
}

const WizardProgram& VantrelProgram() {
    static const WizardProgram program = {
        artwork::Program::Vantrel,
        "Vantrel",
        false,
        kStrings,
        ShellStrings{
            .aboutMenu = 101,
            .help = 168,
            .closeRefused = 108,
            .version = 163,
            .deviceTitle = 102,
            .deviceSubtitle = 103,
            .transportTitle = 1035,
            .transportSubtitle = 1036,
            .scanCaption = 157,
            .scanText = 145,
            .selectDevice = vantrel::kSelectDevice,
            .noDisc = vantrel::kNoDisc,
            .blankDisc = vantrel::kBlankDisc,
            .noMedia = 0,
            .notWritable = 0,
            .unsupported = 0,
            .notBlank = 0,
            .refreshCaption = 0,
            .refreshText = 0,
            .logTime = 127,
            .logInformation = 128,
        },
        "vantrelhelp.html",
        "1.1.00",
        kWelcome,
        kTransport,
        kDevice,
        kFinish,
        kWaitBox,
        kAbout,
        1011,
        1020,
        1021,
        1016,
        1052,
        1012,
        1017,
        1019,
        1018,
    };
    return program;
}
