// Small helpers the fuzz targets share: a private scratch folder and whole-file writes.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace fuzz {

inline constexpr char kPrefix[] = "disclib-fuzz-";

// A folder of this process's own, removed at exit: in /dev/shm where there is one, since every
// input is written to a file and a disk filesystem (ext4 flushes a file rewritten after a
// truncation) makes that a hundred times slower.
inline const std::filesystem::path& ScratchDir() {
    static const std::filesystem::path dir = [] {
        std::error_code ec;
        const std::filesystem::path base = ::access("/dev/shm", W_OK) == 0
                                               ? std::filesystem::path("/dev/shm")
                                               : std::filesystem::temp_directory_path(ec);
        // Folders that killed runs left behind go first.
        for (const auto& e : std::filesystem::directory_iterator(base, ec)) {
            const std::string name = e.path().filename().string();
            if (name.rfind(kPrefix, 0) == 0) {
                const long pid = std::strtol(name.c_str() + std::strlen(kPrefix), nullptr, 10);
                if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
                    std::filesystem::remove_all(e.path(), ec);
                }
            }
        }
        const std::filesystem::path made = base / (kPrefix + std::to_string(::getpid()));
        std::filesystem::remove_all(made, ec);
        if (!std::filesystem::create_directory(made, ec)) {
            std::fprintf(stderr, "cannot make %s\n", made.c_str());
            std::abort();
        }
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(ScratchDir(), ignored);
        });
        return made;
    }();
    return dir;
}

inline void WriteFile(const std::filesystem::path& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::abort();
    }
}

// Stops the run as a finding, with what was expected.
[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "fuzz oracle failed: %s\n", what);
    std::abort();
}

}  // namespace fuzz
