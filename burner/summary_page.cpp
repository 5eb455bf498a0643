#include "burner/summary_page.h"

#include <QPlainTextEdit>

#include "burner/korvane_resources.h"
#include "burner/korvane_sheet.h"

using namespace platform;

namespace {
constexpr int IDC_SUMMARY = 1023;

QString Text(int id) {
    return KorvaneProgram().Text(id);
}
QString YesNo(bool on) {
    return on ? QStringLiteral("Yes") : QStringLiteral("No");
}
}  // namespace

CPPBurningSummary::CPPBurningSummary() : CPropertyPage(BurningSummaryTemplate()) {
    SetHeader(Text(korvane::kSummaryTitle), Text(korvane::kSummarySubtitle));
}

QString CPPBurningSummary::ModeName(int32_t mode) {
    switch (mode) {
        case TrackAtOnce:
            return QStringLiteral("Track-At-Once");
        case SessionAtOnce:
            return QStringLiteral("Session-At-Once");
        case DiscAtOncePq:
            return QStringLiteral("Disc-At-Once PQ");
        case DiscAtOnceRawPw:
            return QStringLiteral("Disc-At-Once raw PW");
        default:
            return {};
    }
}

bool CPPBurningSummary::OnSetActive() {
    const auto* s = static_cast<CPSKorvane*>(GetSheet());
    const DeviceRecord& d = s->m_device;
    const QString lines[] = {
        Fill(Text(korvane::kSummaryDrive),
             {QString::fromLocal8Bit(d.productId), QString::fromLocal8Bit(d.vendorId),
              QString::fromLocal8Bit(d.revision)}),
        Fill(Text(korvane::kSummaryTransport),
             {s->m_transport == 1 ? QStringLiteral("SPTI") : QStringLiteral("ASPI")}),
        Fill(Text(korvane::kSummaryDiscType), {QString::fromLocal8Bit(d.mediaName)}),
        Fill(Text(korvane::kSummaryImage), {QString::fromLocal8Bit(s->m_imagePath)}),
        Fill(Text(korvane::kSummarySpeed), {s->m_speedText}),
        Fill(Text(korvane::kSummaryOpc), {YesNo(s->m_sendOpc)}),
        Fill(Text(korvane::kSummaryMode), {ModeName(s->m_burnMode)}),
        Fill(Text(korvane::kSummaryTest), {YesNo(s->m_testMode)}),
    };
    // Rebuilt on every activation, never added to.
    m_summary.clear();
    for (const QString& line : lines) {
        m_summary += line + "\r\n";
    }
    Item<QPlainTextEdit>(IDC_SUMMARY)->setPlainText(m_summary);
    return true;
}
