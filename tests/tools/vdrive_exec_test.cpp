// vdrive exec: a program sees the virtual drives as device nodes, its exit status comes back,
// and the descriptors behave as a drive's do (types, reads, exclusive opens, ioctls, exec).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::TempDir;
using testing_support::WritePatternFile;

namespace {

class VdriveExec : public ::testing::Test {
protected:
    void SetUp() override {
        WritePatternFile(Path("data.iso"), 40 * 2048);
        ASSERT_EQ(Vdrive("create rom --model cd-rom"), 0);
        ASSERT_EQ(Vdrive("insert rom --image '" + Path("data.iso").string() + "'"), 0);
        ASSERT_EQ(Vdrive("create cdw --model cd-writer"), 0);
        ASSERT_EQ(Vdrive("insert cdw --blank cd-r"), 0);
    }
    int Vdrive(const std::string& args, std::string* output = nullptr) {
        return RunCommand("DISCLIB_DRIVES='" + (dir_.path() / "drives").string() + "' TMPDIR='" +
                              dir_.path().string() + "' " VDRIVE_PATH " " + args,
                          output);
    }
    fs::path Path(const std::string& name) const { return dir_.path() / name; }
    // A DVD writer `ram` with a blank DVD-RAM formatted through the adapter.
    void MakeFormattedDvdRam() {
        ASSERT_EQ(Vdrive("create ram --model dvd-writer"), 0);
        ASSERT_EQ(Vdrive("insert ram --blank dvd-ram"), 0);
        std::string out;
        ASSERT_EQ(Vdrive("exec ram -- " EXEC_PROBE_PATH " format /dev/sr0", &out), 0) << out;
        ASSERT_EQ(out, "format: ok\n");
    }
    // A CD-ROM drive `bad` (made afresh) holding data.iso, its description with `patch` (a JSON
    // object, or empty) merged over it.
    void MakeDriveWith(const char* patch) {
        fs::remove_all(Path("drives") / "bad");
        ASSERT_EQ(Vdrive("create bad --model cd-rom"), 0);
        ASSERT_EQ(Vdrive("insert bad --image '" + Path("data.iso").string() + "'"), 0);
        if (*patch != '\0') {
            const fs::path description = Path("drives") / "bad" / "drive.json";
            const std::vector<uint8_t> text = ReadFile(description);
            nlohmann::json j = nlohmann::json::parse(text.begin(), text.end());
            j.merge_patch(nlohmann::json::parse(patch));
            testing_support::WriteText(description, j.dump());
        }
    }

    TempDir dir_;
};

TEST_F(VdriveExec, ReturnsTheProgramsStatusAndRefusesWhatItCannotServe) {
    struct Case {
        std::string args;
        int status;
        std::string says;
    };
    const Case cases[] = {
        {"exec rom -- sh -c 'exit 3'", 3, ""},
        {"exec rom -- sh -c 'kill -TERM $$'", 128 + 15, ""},
        {"exec nosuch -- true", 1, "no virtual drive nosuch"},
        {"exec rom,rom -- true", 1, "named twice"},
        {"exec rom --as /dev/sr1 -- true", 0, ""},
        {"exec rom,cdw --as /dev/sr1,/dev/scd1 -- true", 1, "two drives would answer as /dev/scd1"},
        {"exec rom --as /dev/sr1,/dev/sr2 -- true", 2, "one path for each drive"},
        {"exec rom true", 2, "the program follows --"},
        {"exec rom -- /nonexistent/program", 127, "cannot run /nonexistent/program"},
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(Vdrive(c.args, &out), c.status) << c.args << " said: " << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.args << " said: " << out;
    }
    // The run's folder (socket, device stand-ins) goes with it.
    for (const fs::directory_entry& e : fs::directory_iterator(dir_.path())) {
        EXPECT_EQ(e.path().filename().string().rfind("vdrive-exec-", 0), std::string::npos)
            << e.path();
    }
}

TEST_F(VdriveExec, TheDrivesAreDeviceNodesThatReadAsTheirDiscs) {
    std::string out;
    ASSERT_EQ(Vdrive("exec rom,cdw -- stat -L -c '%n %F %t:%T' /dev/sr0 /dev/scd0 /dev/sg0 "
                     "/dev/sr1 /dev/sg1",
                     &out),
              0)
        << out;
    EXPECT_EQ(out,
              "/dev/sr0 block special file b:0\n"
              "/dev/scd0 block special file b:0\n"
              "/dev/sg0 character special file 15:0\n"
              "/dev/sr1 block special file b:1\n"
              "/dev/sg1 character special file 15:1\n");
    // read() of the block device is the disc, to its end; a part from an offset too.
    ASSERT_EQ(
        Vdrive("exec rom -- sh -c 'cat /dev/sr0 > \"$0\"' '" + Path("all.bin").string() + "'"), 0);
    EXPECT_EQ(ReadFile(Path("all.bin")), ReadFile(Path("data.iso")));
    ASSERT_EQ(Vdrive("exec rom -- dd if=/dev/sr0 of='" + Path("part.bin").string() +
                     "' bs=1000 skip=3 count=5 status=none"),
              0);
    const std::vector<uint8_t> image = ReadFile(Path("data.iso"));
    EXPECT_EQ(ReadFile(Path("part.bin")),
              std::vector<uint8_t>(image.begin() + 3000, image.begin() + 8000));
    // The CD-ROM driver's list names the drives.
    ASSERT_EQ(Vdrive("exec rom,cdw -- cat /proc/sys/dev/cdrom/info", &out), 0);
    EXPECT_NE(out.find("drive name:\t\tsr1\tsr0"), std::string::npos) << out;
    EXPECT_NE(out.find("Can write CD-R:\t\t1\t0"), std::string::npos) << out;
}

// Reads of the block device fail where the drive's READ fails, whether the blocks come by
// commands or straight from the disc's files: the blocks before a bad one read, the bad one
// gives EIO; a disc the drive cannot read fails at once.
TEST_F(VdriveExec, BlockDeviceReadsStopWhereTheDrivesReadsFail) {
    struct Case {
        const char* fault;
        size_t blocksRead;
    };
    const Case cases[] = {
        {"", 10},
        {R"({"faults": {"readErrors": [5]}})", 5},
        {R"({"faults": {"readErrors": [0]}})", 0},
        {R"({"disc": {"readSense": [3, 17, 0]}})", 0},
    };
    const std::vector<uint8_t> image = ReadFile(Path("data.iso"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        MakeDriveWith(c.fault);
        if (HasFatalFailure()) {
            return;
        }
        fs::remove(Path("out.bin"));
        std::string out;
        const int status = Vdrive("exec bad -- dd if=/dev/sr0 of='" + Path("out.bin").string() +
                                      "' bs=2048 count=10 status=none",
                                  &out);
        EXPECT_EQ(status == 0, c.blocksRead == 10) << out;
        if (c.blocksRead < 10) {
            EXPECT_NE(out.find("Input/output error"), std::string::npos) << out;
        }
        EXPECT_EQ(ReadFile(Path("out.bin")),
                  std::vector<uint8_t>(image.begin(), image.begin() + c.blocksRead * 2048));
    }
}

// read() moves the device's offset by what it gave: to the disc's end on a read across it, not
// at all on a failed one, as the kernel's block device does.
TEST_F(VdriveExec, BlockDeviceReadsMoveTheOffsetByWhatTheyGave) {
    struct Case {
        const char* fault;
        const char* says;
    };
    const Case cases[] = {
        {"", "read 65536 at 65536\nread 16384 at 81920\nread 0 at 81920\nread 3000 at 23485\n"},
        {R"({"faults": {"readErrors": [5]}})",
         "read 10240 at 10240\nread Input/output error at 10240\nread Input/output error at 10240\nread 3000 at 23485\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        MakeDriveWith(c.fault);
        if (HasFatalFailure()) {
            return;
        }
        std::string out;
        ASSERT_EQ(Vdrive("exec bad -- " EXEC_PROBE_PATH " offsets /dev/sr0", &out), 0) << out;
        EXPECT_EQ(out, c.says);
    }
}

// Where no namespace can be made (unshare refused, as some containers do), the program does not
// run unprotected: vdrive says why and fails.
TEST_F(VdriveExec, RefusesToRunWithoutAPrivateMountNamespace) {
    std::string out;
    const fs::path marker = Path("ran");
    const int status = RunCommand(
        "DISCLIB_DRIVES='" + Path("drives").string() + "' TMPDIR='" + dir_.path().string() +
            "' " EXEC_PROBE_PATH " without-namespaces " VDRIVE_PATH " exec rom -- touch '" +
            marker.string() + "'",
        &out);
    EXPECT_NE(status, 0) << out;
    EXPECT_NE(out.find("cannot make a private mount namespace (Operation not permitted; as an "
                       "unprivileged user: Operation not permitted); refusing to run touch "
                       "without a private mount namespace"),
              std::string::npos)
        << out;
    EXPECT_FALSE(fs::exists(marker));
    // The same drive serves a run where namespaces can be made.
    EXPECT_EQ(Vdrive("exec rom -- touch '" + marker.string() + "'", &out), 0) << out;
    EXPECT_TRUE(fs::exists(marker));
}

TEST_F(VdriveExec, DescriptorsBehaveAsADrivesDo) {
    std::string out;
    ASSERT_EQ(Vdrive("exec cdw -- " EXEC_PROBE_PATH " exclusive /dev/sr0", &out), 0) << out;
    EXPECT_EQ(out,
              "first exclusive: ok\n"
              "second exclusive: EBUSY\n"
              "shared: ok\n"
              "after close: ok\n");
    ASSERT_EQ(Vdrive("exec cdw -- " EXEC_PROBE_PATH " ioctl /dev/sg0", &out), 0) << out;
    EXPECT_EQ(out,
              "version: ok 30536\n"
              "unknown: -1 ENOTTY\n"
              "drive status: -1 ENOTTY\n"
              "scsi id: 0 ok\n"
              "short command: -1 EMSGSIZE\n"
              "vendor: VIRTUAL\n"
              "scattered vendor: VIRTUAL\n"
              "blocking write open: ok\n");  // sg nodes are no CD-ROM driver's
    ASSERT_EQ(Vdrive("exec cdw -- " EXEC_PROBE_PATH " ioctl /dev/sr0", &out), 0) << out;
    EXPECT_NE(out.find("blocking write open: EROFS"), std::string::npos) << out;
    EXPECT_NE(out.find("drive status: 4 ok"), std::string::npos) << out;  // CDS_DISC_OK
    EXPECT_NE(out.find("scsi id: -1 ENOTTY"), std::string::npos) << out;
    EXPECT_NE(out.find("short command: -1 EMSGSIZE"), std::string::npos) << out;
    ASSERT_EQ(Vdrive("exec cdw -- " EXEC_PROBE_PATH " inherit /dev/sr0", &out), 0) << out;
    EXPECT_EQ(out, "inherited vendor: VIRTUAL\nreopened vendor: VIRTUAL\n");
}

// The CD-ROM driver lets a disc be written through the block device where the drive says it is
// randomly writable (a formatted DVD-RAM, as growisofs and dd write one); elsewhere a write open
// is refused (EROFS) and the disc is written by commands only.
TEST_F(VdriveExec, AFormattedDvdRamIsWrittenThroughTheBlockDevice) {
    ASSERT_NO_FATAL_FAILURE(MakeFormattedDvdRam());
    std::string out;
    ASSERT_EQ(Vdrive("exec ram -- " EXEC_PROBE_PATH " blockwrite /dev/sr0", &out), 0) << out;
    EXPECT_EQ(out,
              "write open: ok\n"
              "size: whole blocks\n"
              "whole blocks: ok\n"
              "part of a block: ok\n"
              "across the end: 1000\n"
              "past the end: -1 ENOSPC\n");
    // What was written is on the disc for the next program, read through the block device.
    ASSERT_EQ(Vdrive("exec ram -- dd if=/dev/sr0 of='" + Path("back.bin").string() +
                     "' bs=2048 skip=5 count=1 status=none"),
              0);
    std::vector<uint8_t> expect(2048);
    for (size_t i = 0; i < expect.size(); ++i) {
        expect[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    EXPECT_EQ(ReadFile(Path("back.bin")), expect);
    // Blocks a program wrote and never read back are there for the next one: dd writes and
    // exits, as growisofs does.
    WritePatternFile(Path("four.bin"), 4 * 2048);
    ASSERT_EQ(Vdrive("exec ram -- dd if='" + Path("four.bin").string() +
                     "' of=/dev/sr0 bs=2048 seek=20 conv=notrunc status=none"),
              0);
    ASSERT_EQ(Vdrive("exec ram -- dd if=/dev/sr0 of='" + Path("four-back.bin").string() +
                     "' bs=2048 skip=20 count=4 status=none"),
              0);
    EXPECT_EQ(ReadFile(Path("four-back.bin")), ReadFile(Path("four.bin")));
    // A CD-R or a pressed disc is no disc to write as a block device.
    for (const char* drive : {"cdw", "rom"}) {
        SCOPED_TRACE(drive);
        ASSERT_EQ(Vdrive(std::string("exec ") + drive + " -- " EXEC_PROBE_PATH " blockwrite /dev/sr0",
                         &out),
                  0);
        EXPECT_EQ(out, "write open: EROFS\n");
    }
}

// The channel between the program and the drive carries what the socket did: the largest
// command either way with its data whole, the sense of a refused one, commands of several
// threads and of a parent and its child at once, each answered with its own data; a child
// killed while its commands are out leaves the drive serving the rest.
TEST_F(VdriveExec, CommandsOfThreadsAndProcessesAtOnceGetTheirOwnAnswers) {
    ASSERT_NO_FATAL_FAILURE(MakeFormattedDvdRam());
    std::string out;
    ASSERT_EQ(Vdrive("exec ram -- timeout 120 " EXEC_PROBE_PATH " channel /dev/sg0", &out), 0)
        << out;
    EXPECT_EQ(out,
              "largest out and in: ok\n"
              "one block more: Invalid argument\n"
              "past the end: 5/21\n"
              "threads at once: ok\n"
              "parent and child at once: ok\n"
              "after children killed: ok\n");
}

}  // namespace
