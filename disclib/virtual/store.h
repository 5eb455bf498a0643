// Where virtual drives live: one folder per drive holding drive.json and the disc's files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "disclib/virtual/model.h"

namespace disclib::vdrive {

// $DISCLIB_DRIVES, else $XDG_DATA_HOME/disclib/drives, else ~/.local/share/disclib/drives.
std::filesystem::path DrivesRoot();

// Drive names become folder names: letters, digits, '.', '_' and '-', not starting with '.',
// at most 64 characters.
bool ValidDriveName(std::string_view name);

constexpr const char* kDescriptionFile = "drive.json";

struct StoredDrive {
    std::filesystem::path dir;
    Drive drive;
};

// Every well-formed drive under the root, by name. A malformed description is skipped with a
// one-line message on stderr (unless `quiet`).
std::vector<StoredDrive> ListDrives(const std::filesystem::path& root, bool quiet = false);

bool LoadDrive(const std::filesystem::path& dir, Drive& drive, std::string& error);
// How far a save of the description goes.
enum class SaveTo {
    Disk,    // the temporary file is flushed to the disk before the rename
    Kernel,  // atomic for every process, but left to the kernel to write out
};

// Writes the description atomically: a temporary file, then renamed over the old one.
bool SaveDrive(const std::filesystem::path& dir, const Drive& drive, std::string& error,
               SaveTo to = SaveTo::Disk);

// A file named by an extent, relative to the drive's folder unless absolute.
std::filesystem::path ResolveFile(const std::filesystem::path& dir, const std::string& file);

}  // namespace disclib::vdrive
