// The summary before burning: every choice the burn will use.
#pragma once

#include <QString>

#include "platform/property_sheet.h"

class CPPBurningSummary : public platform::CPropertyPage {
public:
    CPPBurningSummary();
    bool OnSetActive() override;
    const QString& Summary() const { return m_summary; }
    // The name the summary gives a burning mode; empty for a value that is none.
    static QString ModeName(int32_t mode);

private:
    QString m_summary;
};
