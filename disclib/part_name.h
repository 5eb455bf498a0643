// The name of a grab's temporary file beside its target: mkstemp's template, so that the grab
// and those who check a target beforehand (can this name be created there?) use the same one.
#pragma once

#include <string>

namespace disclib {

inline std::string PartNameTemplate(const std::string& target) {
    return target + ".part-XXXXXX";
}

}  // namespace disclib
