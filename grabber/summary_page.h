// The summary before grabbing: the drive, the transport and how many tracks were chosen.
#pragma once

#include <QString>

#include "platform/property_sheet.h"

class CPPSummary : public platform::CPropertyPage {
public:
    CPPSummary();
    bool OnSetActive() override;
    const QString& Summary() const { return m_summary; }

private:
    QString m_summary;
};
