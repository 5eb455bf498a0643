#include "grabber/summary_page.h"

#include <QPlainTextEdit>

#include "grabber/vantrel_resources.h"
#include "grabber/vantrel_sheet.h"

using namespace platform;

namespace {
constexpr int IDC_SUMMARY = 1015;
QString Text(int id) {
    return VantrelProgram().Text(id);
}
}  // namespace

CPPSummary::CPPSummary() : CPropertyPage(SummaryTemplate()) {
    SetHeader(Text(vantrel::kSummaryTitle), Text(vantrel::kSummarySubtitle));
}

bool CPPSummary::OnSetActive() {
    const auto* sheet = static_cast<CPSVantrel*>(GetSheet());
    const DeviceRecord& d = sheet->m_device;
    // Rebuilt on every activation, never added to.
    m_summary.clear();
    m_summary += Fill(Text(vantrel::kSummaryDrive),
                      {QString::fromLocal8Bit(d.productId), QString::fromLocal8Bit(d.vendorId),
                       QString::fromLocal8Bit(d.revision)}) +
                 "\r\n";
    m_summary += Fill(Text(vantrel::kSummaryTransport),
                      {sheet->m_transport == 1 ? QStringLiteral("SPTI") : QStringLiteral("ASPI")}) +
                 "\r\n";
    m_summary +=
        Fill(Text(vantrel::kSummaryTracks), {QString::number(sheet->m_trackCount)}) + "\r\n";
    Item<QPlainTextEdit>(IDC_SUMMARY)->setPlainText(m_summary);
    return true;
}
