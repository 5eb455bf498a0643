// The WAV reader: the input is the file.
#include <cstdint>
#include <string>

#include "disclib/wav.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto file = fuzz::ScratchDir() / "input.wav";
    fuzz::WriteFile(file, data, size);
    disclib::WavInfo info;
    std::string error;
    if (disclib::ReadWavInfo(file, info, error)) {
        if (info.dataOffset > size || info.dataSize > size - info.dataOffset) {
            fuzz::Fail("the data chunk lies within the file");
        }
        if (!error.empty()) {
            fuzz::Fail("success leaves no error");
        }
        (void)disclib::IsCdAudio(info);
    } else if (error.empty()) {
        fuzz::Fail("a failure says why");
    }
    return 0;
}
