// What the benchmarks that compare the library's throughput with a plain copy of the same bytes
// share: running a measured step in a child process of its own (so that its peak memory is its
// own), and cp of an image timed the same way.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

namespace bench {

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
