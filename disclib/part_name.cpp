/*
 * Creates uniquely named part files beside a target and clears away the ones no running grab still
 * holds. CreatePartFile draws six random letters, creates that name exclusively and keeps an flock
 * on it for as long as its descriptor is open. RemoveStalePartFiles matches the same name shape
 * and unlinks a file only when it can take that lock itself, so the lock is what tells a live file
 * from a stale one.
 */
#include "disclib/part_name.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>

namespace disclib {

namespace {
// Both functions depend on this length: the sweep only accepts names that are exactly the prefix
// plus this many letters.
constexpr size_t kSuffixLetters = 6;
}  // namespace

int CreatePartFile(const std::string& target, std::string& name) {
    static constexpr char kLetters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr int kAttempts = 100;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        uint8_t random[kSuffixLetters];
        // Anything short of all six bytes ends the call with -1, except an interrupted call, which
        // tries again and uses up one attempt.
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        std::string candidate = target + ".part-";
        for (uint8_t r : random) {
            // Each byte picks one of 62 letters; for example, byte 200 gives 200 % 62 = 14, which
            // is 'O'.
            candidate += kLetters[r % (sizeof kLetters - 1)];
        }
        // O_EXCL fails with EEXIST when the name already exists, so two callers never share a
        // file; the loop then draws a new name.
        const int fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
                // Taken for a stale file in the moment between: that grab removes it.
                ::close(fd);
                continue;
            }
            // (A file system without locks goes on unlocked: its stale files stay.)
            name = std::move(candidate);
            return fd;
        }
        // Any error other than a taken name returns at once, with errno as open left it.
        if (errno != EEXIST) {
            return -1;
        }
    }
    // After 100 names that were all taken or grabbed, the failure is reported as EEXIST.
    errno = EEXIST;
    return -1;
}

void RemoveStalePartFiles(const std::string& target) {
    const std::filesystem::path path(target);
    const std::string prefix = path.filename().string() + ".part-";
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() != prefix.size() + kSuffixLetters || name.rfind(prefix, 0) != 0) {
            continue;
        }
        // Never follows a link and never waits on a pipe: only a regular file is looked at.
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            ::unlink(it->path().c_str());
        }
        ::close(fd);
    }
}

}  // namespace disclib
