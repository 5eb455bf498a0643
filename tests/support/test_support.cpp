/*
 * Implements the shared test helpers: a temporary folder removed with its object, a named pipe
 * whose watchdog thread unblocks stuck opens, file and command helpers, builders for ISO images
 * and mixed-mode cue sheets, and the VirtualDrivesTest fixture. SetUp points DISCLIB_DRIVES at a
 * fresh TempDir before starting the library. MakeDrive and EditDrive both save through
 * SaveWithLinks. Open keeps every handle it gets so that TearDown can destroy them before the
 * folder goes away.
 */
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "disclib/virtual/manage.h"
#include "disclib/virtual/store.h"
#include "disclib/wav.h"

namespace fs = std::filesystem;

namespace testing_support {

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "disclib-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so pattern becomes the created folder's path; on
    // failure path_ keeps the unfilled template.
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    fs::remove_all(path_, ec);
}

GuardedFifo::GuardedFifo(fs::path path, int seconds) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) {
        ADD_FAILURE() << "mkfifo " << path_ << ": " << std::strerror(errno);
    }
    // The thread captures this, so the destructor must stop and join it before any member it uses
    // is destroyed.
    watchdog_ = std::thread([this, seconds] {
        std::unique_lock lock(mutex_);
        std::chrono::milliseconds wait = std::chrono::seconds(seconds);
        // Until released, and again for each later open that waits.
        while (!released_.wait_for(lock, wait, [this] { return done_; })) {
            // Set before the open so that Tripped reports the intervention even if the open fails.
            tripped_ = true;
            // Both ends at once: releases an open for reading as well as one for writing.
            const int fd = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
            }
            // After the first timeout, retries come every 100 ms for any later open that waits.
            wait = std::chrono::milliseconds(100);
        }
    });
}

GuardedFifo::~GuardedFifo() {
    {
        std::lock_guard lock(mutex_);
        // Setting done_ under the mutex keeps the watchdog from checking the predicate and then
        // missing the notify.
        done_ = true;
    }
    released_.notify_all();
    watchdog_.join();
}

// Example with seed 0 and bytes 3000: block 1 has byte i = (i + 7) & 0xFF, then its first 8 bytes
// are overwritten by the block number in host byte order; the second write is cut to 952 bytes. A
// count of 0 leaves an empty file.
void WritePatternFile(const fs::path& file, uint64_t bytes, uint8_t seed) {
    std::ofstream out(file, std::ios::binary);
    std::vector<char> block(2048);
    for (uint64_t pos = 0; pos < bytes; pos += block.size()) {
        const uint64_t number = pos / block.size();
        for (size_t i = 0; i < block.size(); ++i) {
            block[i] = static_cast<char>((i + number * 7 + seed) & 0xFF);
        }
        std::memcpy(block.data(), &number, sizeof number);
        out.write(block.data(),
                  static_cast<std::streamsize>(std::min<uint64_t>(block.size(), bytes - pos)));
    }
}

std::vector<uint8_t> ReadFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    // istreambuf_iterator copies raw bytes, whitespace included; a file that cannot be opened
    // yields an empty vector.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteText(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary);
    out << text;
}

bool WriteBytes(const fs::path& file, const std::vector<uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Closing flushes, so the stream state then covers a failed open, a failed write and a failed
    // flush.
    out.close();
    return static_cast<bool>(out);
}

disclib::Cdb CdbBytes(std::initializer_list<uint8_t> bytes) {
    disclib::Cdb c;
    std::copy(bytes.begin(), bytes.end(), c.bytes.begin());
    c.length = static_cast<uint8_t>(bytes.size());
    return c;
}

int RunCommand(const std::string& command, std::string* output) {
    // Appending 2>&1 sends stderr into the same pipe, so output holds both streams interleaved.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    char buffer[4096];
    std::string text;
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        text.append(buffer, n);
    }
    // pclose waits for the shell and returns its wait status.
    const int status = ::pclose(pipe);
    if (output != nullptr) {
        *output = text;
    }
    // A command ended by a signal returns -1, the same as a failed popen.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void RecordProgress(int32_t code, void* context, void* p1, void* p2) {
    auto* log = static_cast<ProgressLog*>(context);
    // Reports with a different event code, or with no context, are dropped.
    if (log == nullptr || code != log->code) {
        return;
    }
    std::lock_guard lock(log->mutex);
    // p1 and p2 are read as pointers to int64_t, stored as (total, done); count is atomic, so
    // tests can poll it without the mutex.
    log->reports.emplace_back(*static_cast<int64_t*>(p1), *static_cast<int64_t*>(p2));
    ++log->count;
}

fs::path MakeIsoImage(const fs::path& folder, const std::string& label, uint64_t payloadBytes) {
    const fs::path content = folder / (label + "-content");
    fs::create_directories(content);
    WriteText(content / "readme.txt", "hello from " + label + "\n");
    if (payloadBytes > 0) {
        WritePatternFile(content / "payload.bin", payloadBytes);
    }
    const fs::path iso = folder / (label + ".iso");
    std::string out;
    // The command must exit with 0; its output is shown when it does not.
    EXPECT_EQ(RunCommand("xorriso -as mkisofs -quiet -V " + label + " -J -o '" + iso.string() +
                             "' '" + content.string() + "'",
                         &out),
              0)
        << out;
    // Only the image is left in folder afterwards.
    fs::remove_all(content);
    return iso;
}

::testing::AssertionResult InsertMixedModeDisc(const fs::path& root, const std::string& drive,
                                               const fs::path& iso,
                                               const std::vector<double>& toneSeconds) {
    std::string error;
    // The data track reads the image by its full path as 2048-byte Mode 1 sectors.
    std::string cue =
        "FILE \"" + iso.string() + "\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n";
    for (size_t i = 0; i < toneSeconds.size(); ++i) {
        const std::string name = "tone" + std::to_string(i + 1) + ".wav";
        // Tone i is 440 × (i + 1) Hz at amplitude 0.5. The WAV names are relative, so they resolve
        // beside mixed.cue in root.
        if (!disclib::WriteToneWav(root / name, 440.0 * static_cast<double>(i + 1), toneSeconds[i],
                                   0.5, error)) {
            return ::testing::AssertionFailure() << error;
        }
        char track[8];
        // Audio tracks start at 02 because track 01 is the data track: i = 0 gives "02".
        std::snprintf(track, sizeof track, "%02zu", i + 2);
        cue += "FILE \"" + name + "\" WAVE\n  TRACK " + track + " AUDIO\n" +
               (i == 0 ? "    PREGAP 00:02:00\n" : "") + "    INDEX 01 00:00:00\n";
    }
    WriteText(root / "mixed.cue", cue);
    if (!disclib::vdrive::InsertCue(root, drive, root / "mixed.cue", error)) {
        return ::testing::AssertionFailure() << error;
    }
    return ::testing::AssertionSuccess();
}

void VirtualDrivesTest::SetUp() {
    dir_ = std::make_unique<TempDir>();
    ::setenv("DISCLIB_DRIVES", dir_->path().c_str(), 1);
    // The library starts after the variable is set, so it finds this test's drives in the fresh
    // folder.
    ASSERT_EQ(DiscLib_UpStartEx(), kDiscOk);
}

void VirtualDrivesTest::TearDown() {
    // Handles are destroyed before dir_ is reset, while the drive folders still exist.
    for (DiscHandle& h : handles_) {
        DiscLib_Destroy(&h);
    }
    handles_.clear();
    dir_.reset();
}

void VirtualDrivesTest::MakeDrive(const std::string& name, const std::string& model,
                                  const std::function<void(disclib::vdrive::Drive&)>& edit) {
    disclib::vdrive::Drive drive;
    std::string error;
    ASSERT_TRUE(disclib::vdrive::MakeDrive(model, drive, error)) << error;
    drive.name = name;
    // Device names and addresses follow the order in which the test makes its drives.
    const int index = static_cast<int>(disclib::vdrive::ListDrives(root(), true).size());
    drive.deviceName = "CdRom" + std::to_string(index);
    drive.port = 9;
    drive.target = static_cast<uint8_t>(index);
    // edit runs after the defaults are set, so it can override the name, device name or address.
    if (edit) {
        edit(drive);
    }
    fs::create_directories(root() / name);
    SaveWithLinks(name, drive);
}

void VirtualDrivesTest::EditDrive(const std::string& name,
                                  const std::function<void(disclib::vdrive::Drive&)>& edit) {
    disclib::vdrive::Drive drive;
    std::string error;
    // The drive must already have been saved under root()/name.
    ASSERT_TRUE(disclib::vdrive::LoadDrive(root() / name, drive, error)) << error;
    edit(drive);
    SaveWithLinks(name, drive);
}

void VirtualDrivesTest::SaveWithLinks(const std::string& name,
                                      const disclib::vdrive::Drive& drive) {
    std::string error;
    ASSERT_TRUE(disclib::vdrive::SaveDrive(root() / name, drive, error)) << error;
    // Files named by absolute paths are linked, as `vdrive insert --link` links them.
    if (drive.disc) {
        for (const disclib::vdrive::Session& s : drive.disc->sessions) {
            for (const disclib::vdrive::Track& t : s.tracks) {
                for (const disclib::vdrive::Extent& e : t.extents) {
                    // Relative extent paths are saved as they are, with no link recorded.
                    if (!e.file.empty() && e.file.front() == '/') {
                        // A failed assertion here returns from SaveWithLinks, leaving the
                        // remaining extents unlinked.
                        ASSERT_TRUE(disclib::vdrive::RecordLink(root() / name, e.file, error))
                            << error;
                    }
                }
            }
        }
    }
}

std::shared_ptr<disclib::vdrive::VirtualRecorder> VirtualDrivesTest::Recorder(
    const std::string& name) {
    std::string error;
    auto r = disclib::vdrive::VirtualRecorder::Open(root() / name, error);
    // On failure the caller gets nullptr, and the test is marked failed.
    EXPECT_NE(r, nullptr) << error;
    return r;
}

DiscHandle VirtualDrivesTest::Open(const std::string& deviceName) {
    DiscHandle h = nullptr;
    // The error text, system error and failure details land in the fixture's fields, so a test can
    // inspect them after a failed open.
    const DiscStatus s =
        DiscLib_CdvdBurnerGrabber_CreateEx(&h, errorText_, kDiscErrorTextSize, &systemError_,
                                            &failure_, nullptr, nullptr, deviceName.c_str(), 1);
    EXPECT_EQ(s, kDiscOk) << errorText_;
    // Only non-null handles are kept for TearDown to destroy.
    if (h != nullptr) {
        handles_.push_back(h);
    }
    return h;
}

}  // namespace testing_support
