// Shared test helpers: a temporary folder, and virtual drives made to order in it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device/disc_library.h"
#include "disclib/virtual/model.h"
#include "disclib/virtual/recorder.h"

namespace testing_support {

// A folder that lives as long as the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Writes `bytes` bytes of a recognisable pattern (each 2048-byte block starts with its number).
void WritePatternFile(const std::filesystem::path& file, uint64_t bytes, uint8_t seed = 0);
std::vector<uint8_t> ReadFile(const std::filesystem::path& file);
void WriteText(const std::filesystem::path& file, const std::string& text);
// Writes `bytes` as the whole file: whether all of them were written.
bool WriteBytes(const std::filesystem::path& file, const std::vector<uint8_t>& bytes);
// A command descriptor block of these bytes.
disclib::Cdb CdbBytes(std::initializer_list<uint8_t> bytes);
// Runs a command line; returns its exit status and what it printed on stdout and stderr.
int RunCommand(const std::string& command, std::string* output = nullptr);

// Progress reports of one event code, recorded from the library's callback (any thread).
struct ProgressLog {
    explicit ProgressLog(int32_t eventCode) : code(eventCode) {}
    const int32_t code;
    std::mutex mutex;
    std::vector<std::pair<int64_t, int64_t>> reports;  // total, done
    std::atomic<int> count{0};
};
// The callback to register, with the ProgressLog as its context.
void RecordProgress(int32_t code, void* context, void* p1, void* p2);

// An ISO 9660 image (with Joliet) made by a real authoring tool from a small folder holding a
// text file and `payloadBytes` of pattern data; written as <folder>/<label>.iso.
std::filesystem::path MakeIsoImage(const std::filesystem::path& folder, const std::string& label,
                                   uint64_t payloadBytes = 0);
// Puts a mixed-mode CD into a virtual drive: the image as its data track, then one audio track
// of a tone per entry of `toneSeconds` (440 Hz, 880 Hz, ...), the first after a 2-second
// pregap. The tones are <root>/tone1.wav, tone2.wav, ...
::testing::AssertionResult InsertMixedModeDisc(const std::filesystem::path& root,
                                               const std::string& drive,
                                               const std::filesystem::path& iso,
                                               const std::vector<double>& toneSeconds);

// A named pipe with a watchdog: if nobody has released it within `seconds`, the watchdog opens
// its other end, so that code that wrongly waits in open() returns and the test fails (Tripped)
// instead of hanging.
class GuardedFifo {
public:
    GuardedFifo(std::filesystem::path path, int seconds = 5);
    ~GuardedFifo();
    GuardedFifo(const GuardedFifo&) = delete;
    GuardedFifo& operator=(const GuardedFifo&) = delete;
    const std::filesystem::path& path() const { return path_; }
    // Whether the watchdog had to step in.
    bool Tripped() const { return tripped_.load(); }

private:
    std::filesystem::path path_;
    std::mutex mutex_;
    std::condition_variable released_;
    bool done_ = false;
    std::atomic<bool> tripped_{false};
    std::thread watchdog_;
};

// A test fixture whose virtual drives live in a fresh folder ($DISCLIB_DRIVES) and whose
// library is started.
class VirtualDrivesTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    const std::filesystem::path& root() const { return dir_->path(); }
    // Creates a drive of a model; `edit` may change it (speeds, faults, disc) before it is saved.
    void MakeDrive(const std::string& name, const std::string& model,
                   const std::function<void(disclib::vdrive::Drive&)>& edit = {});
    void EditDrive(const std::string& name,
                   const std::function<void(disclib::vdrive::Drive&)>& edit);
    // Saves the drive's description; files named by absolute paths are linked, as
    // `vdrive insert --link` links them.
    void SaveWithLinks(const std::string& name, const disclib::vdrive::Drive& drive);
    // Opens a drive by its device name; fails the test when it cannot.
    DiscHandle Open(const std::string& deviceName);
    // The recorder of a drive of this test's folder; fails the test when it cannot be opened.
    std::shared_ptr<disclib::vdrive::VirtualRecorder> Recorder(const std::string& name);

    std::unique_ptr<TempDir> dir_;
    std::vector<DiscHandle> handles_;
    char errorText_[kDiscErrorTextSize] = {};
    uint32_t systemError_ = 0;
    DiscFailureInfo failure_{};
};

}  // namespace testing_support
