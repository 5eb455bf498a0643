#include "wizard/shell_templates.h"

#include "wizard/program.h"

using platform::ControlKind;
using platform::DialogTemplate;
namespace st = platform::style;

namespace shell_templates {

DialogTemplate Transport(const char* caption, int sptiId, int aspiId, int sptiX) {
    return {
        184,
        317,
        143,
        caption,
        {
            {-1, ControlKind::Static,
             "Select SCSI transport you want to use for device access:", 21, 0, 275, 8},
            {sptiId, ControlKind::Radio, "SPTI - SCSI Pass Through Interface", sptiX, 17, 130, 10},
            {-1, ControlKind::Static,
             "This transport is preferrable for Windows NT-based systems (NT4/2000/XP/2003). "
             "It can't be used for Windows 9x systems (95/98/Me).",
             31, 27, 265, 22},
            {aspiId, ControlKind::Radio, "ASPI - Advanced SCSI Programming Interface", 21, 51, 163,
             10},
            {-1, ControlKind::Static,
             "This transport is primarily intended for Windows 9x systems, but can be used in "
             "Windows NT-based systems.\n\nNOTE: To use this transport in Windows NT-based "
             "systems WNASPI32.DLL should be present in the application executable directory.",
             31, 61, 265, 42},
        }};
}

DialogTemplate Device(const char* caption, const char* prompt) {
    return {135,
            317,
            143,
            caption,
            {
                {-1, ControlKind::Static, prompt, 7, 0, 303, 10},
                {IDC_DEVICE_LIST, ControlKind::ListView, "", 7, 10, 303, 86, st::kBorder},
                {-1, ControlKind::Static,
                 "If you have plugged in new devices or changed disc in a device, click Refresh "
                 "to update devices list.",
                 7, 106, 303, 23},
                {IDC_REFRESH, ControlKind::PushButton, "Refresh...", 7, 129, 50, 14},
            }};
}

DialogTemplate WaitBox(int id, int textId, int cancelingX, int cancelingY) {
    return {id,
            227,
            73,
            "Caption",
            {
                {IDC_ANIMATION, ControlKind::Animation, "", 7, 7, 48, 41},
                {textId, ControlKind::Static, "Action", 62, 7, 158, 33},
                {IDC_CANCELING, ControlKind::Static, "Canceling...", cancelingX, cancelingY, 47, 12,
                 st::kHidden},
                {2, ControlKind::PushButton, "Cancel", 170, 52, 50, 14},
            }};
}

DialogTemplate Summary(int id, const char* caption, int summaryId, const char* explanation,
                       const char* hint) {
    return {id,
            317,
            143,
            caption,
            {
                {-1, ControlKind::Static, explanation, 7, 0, 303, 8},
                {summaryId, ControlKind::EditMultiLine, "", 7, 11, 303, 108},
                {-1, ControlKind::Static, hint, 7, 127, 303, 8},
            }};
}

DialogTemplate Progress(int id, const char* caption, const ProgressIds& ids,
                        const char* logLabel, const char* saveHint) {
    return {id,
            317,
            143,
            caption,
            {
                {ids.percent, ControlKind::StaticRight, "100%", 260, 0, 50, 8, st::kHidden},
                {ids.progress, ControlKind::Progress, "", 7, 10, 303, 12},
                {-1, ControlKind::Static, logLabel, 7, 27, 303, 8},
                {ids.log, ControlKind::ListView, "", 7, 37, 303, 84, st::kBorder},
                {-1, ControlKind::Static, saveHint, 7, 128, 240, 8},
                {ids.saveLog, ControlKind::PushButton, "Save Log...", 253, 125, 57, 14},
            }};
}

}  // namespace shell_templates
