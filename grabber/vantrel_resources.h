#pragma once

#include "wizard/program.h"

namespace vantrel {
// Texts of our own beyond the numbered ones the program was designed with.
constexpr int kSelectDevice = 2001;
constexpr int kNoDisc = 2002;
constexpr int kBlankDisc = 2003;
constexpr int kTocUnreadable = 2010;

// Grabbing texts: header titles and the lines of the log.
constexpr int kTracksTitle = 2020;
constexpr int kTracksSubtitle = 2021;
constexpr int kSummaryTitle = 2022;
constexpr int kSummarySubtitle = 2023;
constexpr int kGrabbingTitle = 2024;
constexpr int kGrabbingSubtitle = 2025;
constexpr int kPathEmpty = 2030;
constexpr int kNoTrack = 2031;
constexpr int kCreateError = 2032;
constexpr int kSameFile = 2036;
constexpr int kReplaceFiles = 2037;
constexpr int kMoreFiles = 2038;
constexpr int kDataTrack = 2033;
constexpr int kAudioTrack = 2034;
constexpr int kOtherTrack = 2035;
constexpr int kSummaryDrive = 2040;
constexpr int kSummaryTransport = 2041;
constexpr int kSummaryTracks = 2042;
constexpr int kLogStarted = 2050;
constexpr int kLogCannotCreate = 2051;
constexpr int kLogSettingSpeeds = 2052;
constexpr int kLogSpeedsError = 2053;
constexpr int kLogSpeedSet = 2054;
constexpr int kLogFastToc = 2055;
constexpr int kLogFastTocIs = 2056;
constexpr int kLogGrabbingTrack = 2057;
constexpr int kLogTrackError = 2058;
constexpr int kLogCompleted = 2059;
constexpr int kLogHeader = 2060;
constexpr int kLogTracks = 2061;
constexpr int kLogTrackLine = 2062;
constexpr int kLogDestination = 2063;
constexpr int kLogCanceled = 2064;
constexpr int kLogCanceling = 2065;
constexpr int kAskCancel = 2066;
constexpr int kFinishSuccess = 2070;
constexpr int kFinishCanceled = 2071;
constexpr int kFinishError = 2072;
}  // namespace vantrel

const WizardProgram& VantrelProgram();

// Vantrel's own pages.
const platform::DialogTemplate& TrackListTemplate();
const platform::DialogTemplate& SummaryTemplate();
const platform::DialogTemplate& GrabbingTemplate();
