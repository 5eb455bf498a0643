// Where virtual drives live: one folder per drive holding drive.json and the disc's files.
#pragma once

#include <filesystem>
#include <set>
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

// The folders of the drive's folder that the description's extents name.
std::set<std::string> FoldersInUse(const Drive& drive);

// A track being recorded lives in a working folder of the drive, disc-<pid>-w<N>/track.bin,
// locked (flock) by the writing process for as long as it writes: a lock dies with its process,
// where a pid may be taken again by another. The folder is made, and its file opened and
// locked, while the drive's folder itself is locked, and stale folders are removed under that
// lock too, so nobody sees a working folder whose writer has not locked it yet.
constexpr const char* kTrackFile = "track.bin";
bool IsWorkingFolder(std::string_view name);
// Locks the drive's folder (flock, exclusive): the descriptor to close, or -1 with errno set.
int LockDriveFolder(const std::filesystem::path& dir);
// Whether a live process holds the working folder's track locked: it is still writing there.
bool HeldByWriter(const std::filesystem::path& folder);
// Removes the working folders that the description does not name and no live process holds:
// what a writing process that was killed left behind. Nothing goes when the description
// cannot be read.
void RemoveAbandonedWorkingFolders(const std::filesystem::path& dir);

}  // namespace disclib::vdrive
