#pragma once

#include "wizard/program.h"

namespace korvane {
// Texts of our own beyond the numbered ones the program was designed with.
constexpr int kSelectDevice = 2001;
constexpr int kNoMedia = 2004;
constexpr int kNotWritable = 2005;
constexpr int kUnsupported = 2006;
constexpr int kNotBlank = 2007;
constexpr int kPathTooLong = 2010;
constexpr int kNoBurnMode = 2011;
constexpr int kNoBurnSpeed = 2012;

// The numbered texts of the burning pages and the engine.
constexpr int kOptionsTitle = 104;
constexpr int kOptionsSubtitle = 105;
constexpr int kBurningTitle = 106;
constexpr int kPathEmpty = 112;
constexpr int kLogCancelling = 115;
constexpr int kLogCancelled = 116;
constexpr int kSizes = 119;
constexpr int kLogStarted = 120;
constexpr int kLogCannotCreate = 121;
constexpr int kLogGettingBup = 131;
constexpr int kLogGetBupFailed = 132;
constexpr int kLogBupGot = 133;
constexpr int kLogEnablingBup = 134;
constexpr int kLogEnableBupFailed = 135;
constexpr int kLogBupEnabled = 136;
constexpr int kLogSettingSpeeds = 137;
constexpr int kLogSpeedsError = 138;
constexpr int kLogSpeedSet = 139;
constexpr int kBurningSubtitle = 143;
constexpr int kLogSendingOpc = 147;
constexpr int kLogOpcFailed = 148;
constexpr int kLogWriting = 149;
constexpr int kLogCdTextError = 150;
constexpr int kLogBurningError = 151;
constexpr int kLogCompleted = 152;
constexpr int kLogHeader = 156;
constexpr int kLogSource = 157;
constexpr int kLogDestination = 158;
constexpr int kLogSpeed = 159;
constexpr int kLogDiscAtOnce = 160;
constexpr int kLogTrackAtOnce = 161;
constexpr int kLogSessionAtOnce = 162;
constexpr int kLogEject = 173;
constexpr int kAskCancel = 175;
constexpr int kBadPath = 176;
constexpr int kLogCloseFailed = 177;
constexpr int kLogSessionClosed = 178;
constexpr int kLogClosingSession = 179;
constexpr int kImageTitle = 184;
constexpr int kImageSubtitle = 185;
constexpr int kModeTitle = 186;
constexpr int kModeSubtitle = 187;
constexpr int kSummarySubtitle = 188;
constexpr int kSummaryTitle = 189;
constexpr int kSummaryDrive = 190;
constexpr int kSummaryImage = 191;
constexpr int kSummaryDiscType = 192;
constexpr int kSummaryOpc = 193;
constexpr int kSummarySpeed = 194;
constexpr int kSummaryTest = 195;
constexpr int kSummaryTransport = 196;
constexpr int kSummaryMode = 197;
constexpr int kFinishSuccess = 199;
constexpr int kFinishError = 200;
constexpr int kSpeedItem = 203;
constexpr int kCancelText = 204;
constexpr int kFinishCancelled = 205;
constexpr int kCancelCaption = 206;
}  // namespace korvane

const WizardProgram& KorvaneProgram();

// Korvane's own pages.
const platform::DialogTemplate& ImageSelectionTemplate();
const platform::DialogTemplate& BurningModeTemplate();
const platform::DialogTemplate& BurnerOptionsTemplate();
const platform::DialogTemplate& BurningSummaryTemplate();
const platform::DialogTemplate& BurningTemplate();
