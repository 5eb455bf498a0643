// What `vdrive exec` costs a program: one TEST UNIT READY through the adapter against the same
// command in-process, and unmodified disc programs through exec against the same program with
// no drive at all.
//
//   build/bench/bench_exec [--tur N] [--cd-mb N] [--dvd-mb N] [--only tur|cdrskin|growisofs|dd]
//                          [rounds]
//
// Rows, each over `rounds` runs (default 3) with min/median/max:
// - TEST UNIT READY: the round trip through the adapter and the drive server (a program under
//   exec sending it by SG_IO N times), and the recorder's own time for it in-process. Goal: at
//   most 10 µs through exec.
// - cdrskin -sao of a CD image: onto a blank CD-R through exec, over the same cdrskin writing to
//   dev=stdio:/dev/null. growisofs -Z of a DVD image: onto a blank DVD+R through exec, over the
//   same growisofs writing to /dev/null. dd bs=64k of the disc through exec, over dd of the image
//   file. Goal: at most 1.2 each. The drives have no speed model: the figures are the adapter's
//   and the recorder's own cost. Programs that are not installed are skipped.
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/copy_timing.h"
#include "disclib/scsi.h"
#include "disclib/virtual/manage.h"
#include "disclib/virtual/recorder.h"
#include "preload/exec_protocol.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

struct Spread {
    double min = 0, median = 0, max = 0;
};

Spread SpreadOf(std::vector<double> v) {
    if (v.empty()) {
        return {};
    }
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2], v.back()};
}

// Under exec: N TEST UNIT READYs by SG_IO on `path`; prints the median round trip in ns.
int Probe(const char* path, int count) {
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::perror(path);
        return 1;
    }
    std::vector<double> ns;
    ns.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        unsigned char cdb[6] = {};
        unsigned char sense[32] = {};
        sg_io_hdr_t h{};
        h.interface_id = 'S';
        h.dxfer_direction = SG_DXFER_NONE;
        h.cmd_len = sizeof cdb;
        h.cmdp = cdb;
        h.mx_sb_len = sizeof sense;
        h.sbp = sense;
        h.timeout = 10000;
        const Clock::time_point start = Clock::now();
        if (::ioctl(fd, SG_IO, &h) != 0 || h.status != 0) {
            std::fprintf(stderr, "TEST UNIT READY failed\n");
            return 1;
        }
        ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    ::close(fd);
    std::printf("%.0f\n", SpreadOf(ns).median);
    return 0;
}

// Runs a command line through the shell, its output thrown away; its wall time in seconds, or
// a negative number when it failed.
double Timed(const std::string& command) {
    const Clock::time_point start = Clock::now();
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    const double s = Seconds(start);
    return status == 0 ? s : -1;
}

std::string Capture(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, p) != nullptr) {
        out += chunk;
    }
    ::pclose(p);
    return out;
}

bool Installed(const char* program) {
    return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

struct Setup {
    fs::path self;
    fs::path vdrive;
    fs::path root;
    std::string Exec(const std::string& drive) const {
        return vdrive.string() + " exec " + drive + " -- ";
    }
};

bool Run(const Setup& s, const std::string& args) {
    return std::system((s.vdrive.string() + " " + args + " >/dev/null").c_str()) == 0;
}

void Row(const char* name, const Spread& s, const char* unit, double goal, bool atMost) {
    const bool met = atMost ? s.max <= goal : s.min >= goal;
    std::printf("%-44s %10.2f %10.2f %10.2f %s  goal %s %.1f%s\n", name, s.min, s.median, s.max,
                unit, atMost ? "<=" : ">=", goal, met ? "" : "  (not met)");
}

// The floor of any round trip between two processes here: a small message over a unix socket
// and back, in µs (median of `count`).
double SocketRoundTrip(int count) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return 0;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        char message[80];
        for (int i = 0; i < count; ++i) {
            if (::read(pair[1], message, sizeof message) <= 0 ||
                ::write(pair[1], message, 48) != 48) {
                break;
            }
        }
        ::_exit(0);
    }
    std::vector<double> us;
    char message[80] = {};
    for (int i = 0; i < count; ++i) {
        const Clock::time_point start = Clock::now();
        if (::write(pair[0], message, 64) != 64 || ::read(pair[0], message, sizeof message) <= 0) {
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    ::close(pair[0]);
    ::close(pair[1]);
    ::waitpid(child, nullptr, 0);
    return SpreadOf(us).median;
}

// The same between two processes by a futex each way on a shared page, as the program and
// the drive server exchange commands (the floor of the command channel).
double FutexRoundTrip(int count) {
    void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        return 0;
    }
    auto* words = static_cast<std::atomic<uint32_t>*>(page);
    std::atomic<uint32_t>& posted = words[0];
    std::atomic<uint32_t>& answered = words[16];
    const pid_t child = ::fork();
    if (child == 0) {
        for (uint32_t seen = 0; seen < static_cast<uint32_t>(count);) {
            const uint32_t p = posted.load(std::memory_order_acquire);
            if (p == seen) {
                vdrive_exec::WaitWord(posted, seen, 0);
                continue;
            }
            seen = p;
            answered.store(p, std::memory_order_release);
            vdrive_exec::WakeWord(answered, 1);
        }
        ::_exit(0);
    }
    std::vector<double> us;
    for (uint32_t i = 1; i <= static_cast<uint32_t>(count); ++i) {
        const Clock::time_point start = Clock::now();
        posted.store(i, std::memory_order_release);
        vdrive_exec::WakeWord(posted, 1);
        for (uint32_t a; (a = answered.load(std::memory_order_acquire)) != i;) {
            vdrive_exec::WaitWord(answered, a, 0);
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    ::waitpid(child, nullptr, 0);
    ::munmap(page, 4096);
    return SpreadOf(us).median;
}

void TurRow(const Setup& s, int count, int rounds) {
    if (!Run(s, "create tur --model cd-writer") || !Run(s, "insert tur --blank cd-r")) {
        std::fprintf(stderr, "bench: cannot make the drive\n");
        return;
    }
    std::vector<double> through;
    for (int r = 0; r < rounds; ++r) {
        const std::string out = Capture(s.Exec("tur") + s.self.string() + " --probe /dev/sg0 " +
                                        std::to_string(count));
        if (out.empty()) {
            std::fprintf(stderr, "bench: the probe under exec failed\n");
            return;
        }
        through.push_back(std::strtod(out.c_str(), nullptr) / 1000.0);
    }
    std::string error;
    auto recorder = disclib::vdrive::VirtualRecorder::Open(s.root / "drives" / "tur", error);
    std::vector<double> inProcess;
    if (recorder) {
        for (int r = 0; r < rounds; ++r) {
            std::vector<double> ns;
            for (int i = 0; i < count; ++i) {
                disclib::Cdb cdb;
                cdb.length = 6;
                const Clock::time_point start = Clock::now();
                recorder->Execute(cdb, disclib::DataDirection::None, {});
                ns.push_back(
                    std::chrono::duration<double, std::nano>(Clock::now() - start).count());
            }
            inProcess.push_back(SpreadOf(ns).median / 1000.0);
        }
    }
    Row("TEST UNIT READY through exec (median)", SpreadOf(through), "us", 10, true);
    // A floor measured `rounds` times, printed beside the figure it bounds.
    const auto floorRow = [&](const char* name, double (*roundTrip)(int)) {
        std::vector<double> us;
        for (int r = 0; r < rounds; ++r) {
            us.push_back(roundTrip(count));
        }
        const Spread f = SpreadOf(us);
        std::printf("%-44s %10.2f %10.2f %10.2f us\n", name, f.min, f.median, f.max);
    };
    floorRow("  a socket round trip between two processes", SocketRoundTrip);
    floorRow("  a futex round trip between two processes", FutexRoundTrip);
    if (!inProcess.empty()) {
        const Spread p = SpreadOf(inProcess);
        std::printf("%-44s %10.2f %10.2f %10.2f us\n", "TEST UNIT READY in-process (median)", p.min,
                    p.median, p.max);
    }
}

// How one program is run: alone (no drive) and through exec, each on an image; what makes the
// drive ready before a run through exec.
struct ProgramRun {
    std::function<std::string(const fs::path&)> alone;
    std::function<std::string(const fs::path&)> through;
    std::string before;
};

// One program's time through exec over its time with no drive, `rounds` times: whole, and for
// the image's bytes alone (the runs of a 2 MiB image taken off both), since programs wait on a
// drive where they do not on a file (cdrskin's half-second pauses around loading and closing,
// growisofs's seconds while the disc closes), which no adapter can take away.
void ProgramRow(const char* name, int rounds, const ProgramRun& run, const fs::path& image,
                const fs::path& small) {
    std::vector<double> whole;
    std::vector<double> marginal;
    std::vector<double> alone;
    std::vector<double> exec;
    for (int r = 0; r < rounds; ++r) {
        double t[2][2] = {};  // [small, image][alone, exec]
        for (int big = 0; big < 2; ++big) {
            const fs::path& file = big != 0 ? image : small;
            for (int e = 0; e < 2; ++e) {
                if (e == 1 && !run.before.empty() && std::system(run.before.c_str()) != 0) {
                    std::fprintf(stderr, "bench: %s: setting up failed\n", name);
                    return;
                }
                t[big][e] = Timed(e == 0 ? run.alone(file) : run.through(file));
                if (t[big][e] <= 0) {
                    std::fprintf(stderr, "bench: %s failed (%s)\n", name, e == 0 ? "alone" : "exec");
                    return;
                }
            }
        }
        alone.push_back(t[1][0]);
        exec.push_back(t[1][1]);
        whole.push_back(t[1][1] / t[1][0]);
        marginal.push_back((t[1][1] - t[0][1]) / std::max(1e-3, t[1][0] - t[0][0]));
    }
    std::printf("%-44s alone %.2f s, through exec %.2f s (medians)\n", name,
                SpreadOf(alone).median, SpreadOf(exec).median);
    Row("  through exec / alone", SpreadOf(whole), "", 1.2, true);
    Row("  the same for the image's bytes", SpreadOf(marginal), "", 1.2, true);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "--probe") == 0) {
        return Probe(argv[2], std::atoi(argv[3]));
    }
    int turCount = 20000;
    uint64_t cdMb = 650;
    uint64_t dvdMb = 1024;
    int rounds = 3;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--tur" && i + 1 < argc) {
            turCount = std::atoi(argv[++i]);
        } else if (a == "--cd-mb" && i + 1 < argc) {
            cdMb = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--dvd-mb" && i + 1 < argc) {
            dvdMb = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else {
            rounds = std::max(1, std::atoi(a.c_str()));
        }
    }
    Setup s;
    s.self = fs::canonical("/proc/self/exe");
    s.vdrive = s.self.parent_path().parent_path() / "tools" / "vdrive";
    if (!fs::exists(s.vdrive)) {
        std::fprintf(stderr, "bench: no %s\n", s.vdrive.c_str());
        return 1;
    }
    s.root = bench::MakeScratchRoot("bench-exec");
    if (s.root.empty()) {
        return 1;
    }
    std::printf("%-44s %10s %10s %10s\n", "", "min", "median", "max");
    const auto wanted = [&](const char* key) { return only.empty() || only == key; };
    if (wanted("tur")) {
        TurRow(s, turCount, rounds);
    }
    const fs::path cdImage = s.root / "cd.iso";
    const fs::path dvdImage = s.root / "dvd.iso";
    const fs::path small = s.root / "small.iso";
    if (!bench::MakeImage(small, uint64_t{2} << 20)) {
        return 1;
    }
    if (wanted("cdrskin") && Installed("cdrskin") && bench::MakeImage(cdImage, cdMb << 20) &&
        Run(s, "create cdw --model cd-writer")) {
        ProgramRun run;
        run.alone = [](const fs::path& f) {
            return "cdrskin --allow_emulated_drives dev=stdio:/dev/null -sao " + f.string();
        };
        run.through = [&](const fs::path& f) {
            return s.Exec("cdw") + "cdrskin dev=/dev/sr0 -sao " + f.string();
        };
        run.before = s.vdrive.string() + " insert cdw --blank cd-r >/dev/null";
        ProgramRow("cdrskin -sao (CD-R)", rounds, run, cdImage, small);
    }
    if (wanted("growisofs") && Installed("growisofs") && bench::MakeImage(dvdImage, dvdMb << 20) &&
        Run(s, "create dvdw --model dvd-writer")) {
        ProgramRun run;
        run.alone = [](const fs::path& f) {
            return "growisofs -dvd-compat -Z /dev/null=" + f.string() + " </dev/null";
        };
        run.through = [&](const fs::path& f) {
            return s.Exec("dvdw") + "growisofs -dvd-compat -Z /dev/sr0=" + f.string() + " </dev/null";
        };
        run.before = s.vdrive.string() + " insert dvdw --blank dvd+r >/dev/null";
        ProgramRow("growisofs -Z (DVD+R)", rounds, run, dvdImage, small);
    }
    if (wanted("dd") && (fs::exists(dvdImage) || bench::MakeImage(dvdImage, dvdMb << 20)) &&
        Run(s, "create rom --model dvd-writer") && Run(s, "create rom2 --model dvd-writer") &&
        Run(s, "insert rom --link --image " + dvdImage.string()) &&
        Run(s, "insert rom2 --link --image " + small.string())) {
        // Linked, the disc is the image file itself: both sides read the same pages of the
        // page cache (a copy would be a second file the machine may have paged out).
        ProgramRun run;
        run.alone = [](const fs::path& f) {
            return "dd if=" + f.string() + " of=/dev/null bs=64k";
        };
        run.through = [&, dvdImage](const fs::path& f) {
            return s.Exec(f == dvdImage ? "rom" : "rom2") + "dd if=/dev/sr0 of=/dev/null bs=64k";
        };
        ProgramRow("dd bs=64k (DVD-ROM)", rounds, run, dvdImage, small);
    }
    std::error_code ec;
    fs::remove_all(s.root, ec);
    return 0;
}
