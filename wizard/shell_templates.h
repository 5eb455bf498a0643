// The dialogs of the shell pages, which both programs lay out alike and tell apart only by
// caption, texts and control ids.
#pragma once

#include "platform/dialog_template.h"

namespace shell_templates {

platform::DialogTemplate Transport(const char* caption, int sptiId, int aspiId, int sptiX);
platform::DialogTemplate Device(const char* caption, const char* prompt);
platform::DialogTemplate WaitBox(int id, int textId, int cancelingX, int cancelingY);

// A summary page: the explanation, the read-only summary box and the hint.
platform::DialogTemplate Summary(int id, const char* caption, int summaryId,
                                 const char* explanation, const char* hint);

// A progress page: the hidden percentage, the bar, the log with its label and Save Log.
struct ProgressIds {
    int percent, progress, log, saveLog;
};
platform::DialogTemplate Progress(int id, const char* caption, const ProgressIds& ids,
                                  const char* logLabel, const char* saveHint);

}  // namespace shell_templates
