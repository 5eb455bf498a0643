// The drive description loader: the input is drive.json's text. Whatever loads must save to
// text that loads again and means the same: the second save equals the first.
#include <cstdint>
#include <string>
#include <string_view>

#include "disclib/virtual/model.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    disclib::vdrive::Drive drive;
    std::string error;
    if (!disclib::vdrive::DriveFromJson(text, drive, error)) {
        if (error.empty()) {
            fuzz::Fail("a refused description says why");
        }
        return 0;
    }
    const std::string saved = disclib::vdrive::DriveToJson(drive);
    disclib::vdrive::Drive again;
    if (!disclib::vdrive::DriveFromJson(saved, again, error)) {
        std::fprintf(stderr, "%s\n%s\n", saved.c_str(), error.c_str());
        fuzz::Fail("a loaded description saves to one that loads");
    }
    if (disclib::vdrive::DriveToJson(again) != saved) {
        fuzz::Fail("a saved description loads as the same drive");
    }
    return 0;
}
