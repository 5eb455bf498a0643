// What the benchmarks that compare the library's throughput with a plain copy of the same bytes
// share: a scratch folder for their drives, a filled image, running a measured step in a child
// process of its own (so that its peak memory is its own), and cp of an image timed the same
// way.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

// A fresh folder under the temporary directory, its drives folder made the library's: the
// folder, or an empty path (with the reason on stderr).
inline std::filesystem::path MakeScratchRoot(const char* name) {
    std::string pattern = (std::filesystem::temp_directory_path() / name).string() + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "bench: mkdtemp: %s\n", std::strerror(errno));
        return {};
    }
    const std::filesystem::path root = pattern;
    ::setenv("DISCLIB_DRIVES", (root / "drives").c_str(), 1);
    return root;
}

// An image of `bytes` bytes, no two megabytes alike; `sparse` leaves it all holes instead (it
// costs nothing to make, but cp does not read holes where a drive must).
inline bool MakeImage(const std::filesystem::path& file, uint64_t bytes, bool sparse = false) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    bool ok = ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
    std::vector<uint8_t> chunk(1 << 20);
    for (size_t i = 0; i < chunk.size(); ++i) {
        chunk[i] = static_cast<uint8_t>(i * 13 + 5);
    }
    for (uint64_t at = 0; ok && !sparse && at < bytes; at += chunk.size()) {
        chunk[0] = static_cast<uint8_t>(at >> 20);
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - at));
        ok = ::pwrite(fd, chunk.data(), n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
    }
    return ::close(fd) == 0 && ok;
}

// Runs `step` in a forked child and brings back what it returns (a trivially copyable record).
template <typename Result, typename Step>
bool RunInChild(Step step, Result& result) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        return false;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        ::close(pipeFds[0]);
        const Result r = step();
        const bool sent = ::write(pipeFds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
        ::_exit(sent ? 0 : 1);
    }
    ::close(pipeFds[1]);
    const bool got =
        ::read(pipeFds[0], &result, sizeof result) == static_cast<ssize_t>(sizeof result);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return got && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Copy {
    double seconds = 0;      // cp alone
    double syncSeconds = 0;  // the fsync of its copy after it
    long maxRssKiB = 0;
};

// cp in a child of its own; wait4 gives that child's usage alone, where RUSAGE_CHILDREN would
// take the largest of every child so far, grabs included.
inline bool CopyWithCp(const std::filesystem::path& from, const std::filesystem::path& to,
                       Copy& copy) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    const pid_t child = ::fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        const char* const argv[] = {"cp", "--sparse=never", from.c_str(), to.c_str(), nullptr};
        ::execvp("cp", const_cast<char* const*>(argv));
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return false;
    }
    const Clock::time_point copied = Clock::now();
    copy.seconds = std::chrono::duration<double>(copied - start).count();
    copy.maxRssKiB = usage.ru_maxrss;
    const int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        return false;
    }
    ::close(fd);
    copy.syncSeconds = std::chrono::duration<double>(Clock::now() - copied).count();
    return true;
}

}  // namespace bench
