// Writes a sine tone as a CD-format WAV file, handy for test discs.

#include "disclib/wav.h"

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr double kDefaultAmplitude = 0.5;

constexpr const char* kUsage = "usage: mktone OUT.wav --freq HZ --seconds S [--amplitude 0..1]";

int Fail(const std::string& message) {
    std::fprintf(stderr, "mktone: %s\n", message.c_str());
    return 1;
}

std::optional<double> ParseDouble(std::string_view text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> out;
    std::optional<double> freq;
    std::optional<double> seconds;
    double amplitude = kDefaultAmplitude;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::puts(kUsage);
            return 0;
        }
        if (arg == "--freq" || arg == "--seconds" || arg == "--amplitude") {
            if (i + 1 >= argc) {
                return Fail(std::string(arg) + " needs a value");
            }
            const std::string_view text = argv[++i];
            const std::optional<double> value = ParseDouble(text);
            if (!value) {
                return Fail(std::string(arg) + ": not a number: " + std::string(text));
            }
            if (arg == "--freq") {
                freq = value;
            } else if (arg == "--seconds") {
                seconds = value;
            } else {
                amplitude = *value;
            }
        } else if (arg.starts_with("-") && arg.size() > 1) {
            return Fail("unknown option " + std::string(arg));
        } else if (out) {
            return Fail("more than one output file given");
        } else {
            out = std::string(arg);
        }
    }
    if (!out || !freq || !seconds) {
        const char* missing = !out    ? "no output file given"
                              : !freq ? "--freq is required"
                                      : "--seconds is required";
        return Fail(std::string(missing) + " (" + kUsage + ")");
    }
    std::string error;
    if (!disclib::WriteToneWav(*out, *freq, *seconds, amplitude, error)) {
        return Fail(error);
    }
    return 0;
}
