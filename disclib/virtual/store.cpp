#include "disclib/virtual/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace disclib::vdrive {

namespace fs = std::filesystem;

fs::path DrivesRoot() {
    if (const char* d = std::getenv("DISCLIB_DRIVES"); d != nullptr && *d != '\0') {
        return d;
    }
    if (const char* x = std::getenv("XDG_DATA_HOME"); x != nullptr && *x == '/') {
        return fs::path(x) / "disclib" / "drives";
    }
    const char* home = std::getenv("HOME");
    return fs::path(home != nullptr ? home : "/") / ".local" / "share" / "disclib" / "drives";
}

bool ValidDriveName(std::string_view name) {
    if (name.empty() || name.size() > 64 || name.front() == '.') {
        return false;
    }
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    });
}

bool LoadDrive(const fs::path& dir, Drive& drive, std::string& error) {
    const fs::path file = dir / kDescriptionFile;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = file.string() + ": cannot be read";
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (!DriveFromJson(text.str(), drive, error)) {
        error = file.string() + ": " + error;
        return false;
    }
    return true;
}

namespace {

constexpr std::string_view kSavePrefix = ".drive.json.";

// Opens a new file of its own for one save, locked (flock) until the save is over. It is made
// and locked while the drive's folder is locked, so a cleanup never finds it unlocked.
int OpenSaveFile(const fs::path& dir, fs::path& temp) {
    static std::atomic<uint64_t> counter{0};
    const int folder = LockDriveFolder(dir);
    if (folder < 0) {
        temp = dir;
        return -1;
    }
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = dir / (std::string(kSavePrefix) + std::to_string(::getpid()) + "-" +
                      std::to_string(counter.fetch_add(1)));
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd >= 0) {
        ::flock(fd, LOCK_EX);  // a file nobody else has opened yet: taken at once
    }
    const int saved = errno;
    ::close(folder);
    errno = saved;
    return fd;
}

}  // namespace

bool SaveDrive(const fs::path& dir, const Drive& drive, std::string& error, SaveTo to) {
    const std::string text = DriveToJson(drive);
    const fs::path target = dir / kDescriptionFile;
    // Every save writes a file of its own, so that processes saving one drive at once never mix
    // their texts; a killed one leaves its file unlocked for the drive's next opening to remove.
    fs::path temp;
    const int fd = OpenSaveFile(dir, temp);
    if (fd < 0) {
        error = temp.string() + ": " + std::strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = temp.string() + ": " + std::strerror(errno);
            ::unlink(temp.c_str());
            ::close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    const bool synced = to == SaveTo::Kernel || ::fsync(fd) == 0;
    const bool renamed = synced && ::rename(temp.c_str(), target.c_str()) == 0;
    if (!renamed) {
        error = target.string() + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
    }
    ::close(fd);  // the lock goes only once the file has its final name, or none
    return renamed;
}

std::vector<StoredDrive> ListDrives(const fs::path& root, bool quiet) {
    std::vector<StoredDrive> out;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(root, ec)) {
        const std::string name = e.path().filename().string();
        if (!ValidDriveName(name) || !e.is_directory(ec) ||
            !fs::exists(e.path() / kDescriptionFile, ec)) {
            continue;
        }
        StoredDrive s;
        s.dir = e.path();
        std::string error;
        if (!LoadDrive(s.dir, s.drive, error)) {
            if (!quiet) {
                std::fprintf(stderr, "disclib: skipping virtual drive: %s\n", error.c_str());
            }
            continue;
        }
        s.drive.name = name;  // the folder is the drive's name
        out.push_back(std::move(s));
    }
    std::sort(out.begin(), out.end(), [](const StoredDrive& a, const StoredDrive& b) {
        return a.drive.name < b.drive.name;
    });
    return out;
}

fs::path ResolveFile(const fs::path& dir, const std::string& file) {
    const fs::path p(file);
    return p.is_absolute() ? p : dir / p;
}

std::set<std::string> FoldersInUse(const Drive& drive) {
    std::set<std::string> used;
    if (!drive.disc) {
        return used;
    }
    for (const Session& s : drive.disc->sessions) {
        for (const Track& t : s.tracks) {
            for (const Extent& e : t.extents) {
                const fs::path p(e.file);
                if (!p.is_absolute() && p.begin() != p.end()) {
                    used.insert(p.begin()->string());
                }
            }
        }
    }
    return used;
}

bool IsWorkingFolder(std::string_view name) {
    const auto digits = [](std::string_view s) {
        return !s.empty() &&
               std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    constexpr std::string_view kPrefix = "disc-";
    if (name.substr(0, kPrefix.size()) != kPrefix) {
        return false;
    }
    name.remove_prefix(kPrefix.size());
    const size_t dash = name.find("-w");
    return dash != std::string_view::npos && digits(name.substr(0, dash)) &&
           digits(name.substr(dash + 2));
}

int LockDriveFolder(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            const int saved = errno;
            ::close(fd);
            errno = saved;
            return -1;
        }
    }
    return fd;
}

namespace {

// Opens the working folder's track and takes its lock: the descriptor holding it, -1 when
// there is no track, or -2 when a live process holds it.
int TakeWorkingTrack(const fs::path& folder) {
    const int fd = ::open((folder / kTrackFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -2;
    }
    return fd;
}

}  // namespace

bool HeldByWriter(const fs::path& folder) {
    const int fd = TakeWorkingTrack(folder);
    if (fd >= 0) {
        ::close(fd);
    }
    return fd == -2;
}

void RemoveAbandonedWorkingFolders(const fs::path& dir) {
    const int lock = LockDriveFolder(dir);
    if (lock < 0) {
        return;
    }
    // The working tracks nobody writes any more are locked here first and only then is the
    // description read: a writer unlocks its track only after the save that makes it part of
    // the disc, so a track taken here is either named by what is read next or abandoned.
    std::vector<std::pair<fs::path, int>> abandoned;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(kSavePrefix)) {
            // A save's file that nobody holds: its process died before the rename.
            const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                ::unlink(e.path().c_str());
            }
            if (fd >= 0) {
                ::close(fd);
            }
            continue;
        }
        if (!IsWorkingFolder(name) || !e.is_directory(ec)) {
            continue;
        }
        const int fd = TakeWorkingTrack(e.path());
        if (fd != -2) {
            abandoned.emplace_back(e.path(), fd);
        }
    }
    Drive drive;
    std::string error;
    if (!abandoned.empty() && LoadDrive(dir, drive, error)) {
        const std::set<std::string> used = FoldersInUse(drive);
        for (const auto& [folder, fd] : abandoned) {
            if (used.count(folder.filename().string()) == 0) {
                fs::remove_all(folder, ec);
            }
        }
    }
    for (const auto& [folder, fd] : abandoned) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    ::close(lock);
}

}  // namespace disclib::vdrive
