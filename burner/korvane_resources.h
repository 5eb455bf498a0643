#pragma once

#include "wizard/program.h"

namespace korvane {
// Texts of our own beyond the numbered ones the program was designed with.
constexpr int kSelectDevice = 2001;
constexpr int kNoMedia = 2004;
constexpr int kNotWritable = 2005;
constexpr int kUnsupported = 2006;
constexpr int kNotBlank = 2007;
}  // namespace korvane

const WizardProgram& KorvaneProgram();
