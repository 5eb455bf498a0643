#pragma once

#include "wizard/program.h"

namespace vantrel {
// Texts of our own beyond the numbered ones the program was designed with.
constexpr int kSelectDevice = 2001;
constexpr int kNoDisc = 2002;
constexpr int kBlankDisc = 2003;
}  // namespace vantrel

const WizardProgram& VantrelProgram();
