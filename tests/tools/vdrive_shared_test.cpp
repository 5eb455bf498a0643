// One virtual drive is one device for every process: burns of two processes do not overwrite
// each other, a process holding an old view of the drive does not undo another's burn, an
// exclusive open holds across processes and node names, and drives made at once or copied keep
// names and addresses of their own. Every party is a process of its own; every wait is bounded
// (timeout, or the probe's own minute).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "disclib/virtual/store.h"
#include "tests/support/test_support.h"
#include "tests/tools/vdrive_fixture.h"

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::RunCommand;
using testing_support::WritePatternFile;

namespace {

class SharedDrive : public VdriveFolderTest {
protected:
    SharedDrive() : VdriveFolderTest(120, 180) {}
    void SetUp() override {
        WritePatternFile(Path("one.iso"), 600 * 2048, 1);
        WritePatternFile(Path("two.iso"), 500 * 2048, 2);
        ASSERT_EQ(Vdrive("create cdw --model cd-writer"), 0);
        ASSERT_EQ(Vdrive("insert cdw --blank cd-r"), 0);
    }
    // The speed model on: single speed writing makes a burn take seconds.
    void Slow(const std::string& drive) {
        disclib::vdrive::Drive d;
        std::string error;
        ASSERT_TRUE(disclib::vdrive::LoadDrive(Path("drives") / drive, d, error)) << error;
        d.realTime = true;
        d.cd.write = {176};
        ASSERT_TRUE(disclib::vdrive::SaveDrive(Path("drives") / drive, d, error)) << error;
    }
    nlohmann::json Show(const std::string& drive) {
        std::string out;
        EXPECT_EQ(Vdrive("load " + drive, &out), 0) << out;
        EXPECT_EQ(Vdrive("show " + drive + " --json", &out), 0) << out;
        return nlohmann::json::parse(out, nullptr, false);
    }
    // The disc holds exactly one track, and it reads back as `image`.
    void HoldsOnly(const std::string& drive, const std::string& image) {
        const nlohmann::json j = Show(drive);
        ASSERT_TRUE(j["disc"].is_object()) << j.dump();
        ASSERT_EQ(j["disc"]["sessions"].size(), 1u) << j.dump();
        ASSERT_EQ(j["disc"]["sessions"][0]["tracks"].size(), 1u) << j.dump();
        std::string out;
        ASSERT_EQ(Vdrive("read " + drive + " --track 1 " + Quoted("back.iso"), &out), 0) << out;
        EXPECT_EQ(ReadFile(Path("back.iso")), ReadFile(Path(image)));
    }
};

// A burn under way, and a second burner of the same drive started a moment later (a program
// under another `vdrive exec`, or `vdrive burn`): the second is refused as busy, the first
// finishes, and the disc holds its image. Before, both said they had burned and the disc held
// only the second image.
TEST_F(SharedDrive, ASecondBurnerOfOneDriveIsRefusedAndTheFirstBurnStands) {
    if (RunCommand("command -v cdrskin >/dev/null") != 0) {
        GTEST_SKIP() << "cdrskin is not installed";
    }
    struct Case {
        const char* second;
    };
    const Case cases[] = {
        {"$V burn cdw \"$D/two.iso\" --mode tao"},
        {"$V exec cdw -- cdrskin dev=/dev/sr0 -tao \"$D/two.iso\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second);
        ASSERT_EQ(Vdrive("insert cdw --blank cd-r"), 0);
        Slow("cdw");
        std::string out;
        const int status =
            Script("$V exec cdw -- cdrskin dev=/dev/sr0 -tao \"$D/one.iso\" >\"$D/first.out\" 2>&1 &\n"
                   "first=$!\n"
                   "sleep 0.3\n"
                   "if " + std::string(c.second) + " >\"$D/second.out\" 2>&1; then echo second-ok; "
                   "else echo second-failed; fi\n"
                   "wait $first && echo first-ok\n"
                   "cat \"$D/second.out\"\n",
                   &out);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find("second-failed"), std::string::npos) << out;
        EXPECT_NE(out.find("first-ok"), std::string::npos) << out;
        HoldsOnly("cdw", "one.iso");
    }
}

// A program that opened the drive before a burn of another process ejects it afterwards: the
// eject opens the tray over the burned disc. Before, it saved the drive as it had loaded it (a
// blank disc) and the burn's track went.
TEST_F(SharedDrive, AnEjectFromAProcessThatOpenedTheDriveBeforeABurnKeepsTheBurn) {
    std::string out;
    const int status = Script(
        "$V exec cdw -- $P hold \"$D/ready\" \"$D/go\" s:/dev/sr0 wait eject >\"$D/held.out\" 2>&1 &\n"
        "held=$!\n"
        "i=0; while [ ! -e \"$D/ready\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
        "$V burn cdw \"$D/one.iso\" --mode tao >/dev/null 2>&1 || echo burn-failed\n"
        "touch \"$D/go\"\n"
        "wait $held\n"
        "cat \"$D/held.out\"\n",
        &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "/dev/sr0 shared: ok\neject: ok\n");
    HoldsOnly("cdw", "one.iso");
}

// The block device reads a disc's blocks straight from its files where the drive says they lie
// there: what it reads is the disc's, even after the program made the adapter's descriptors
// files of its own, and a disc another process put in is what it reads a moment later (as the
// kernel notices a changed disc at its next look), not the files of the one before.
TEST_F(SharedDrive, TheBlockDeviceReadsTheDiscInTheDriveNow) {
    WritePatternFile(Path("decoy"), 8 * 2048, 7);
    ASSERT_EQ(Vdrive("create rom --model cd-rom"), 0);
    ASSERT_EQ(Vdrive("insert rom --image " + Quoted("one.iso")), 0);
    const auto block3 = [&](const std::string& file) {
        const std::vector<uint8_t> bytes = ReadFile(Path(file));
        std::string hex;
        for (size_t i = 3 * 2048 + 8; i < 3 * 2048 + 16; ++i) {
            char two[3];
            std::snprintf(two, sizeof two, "%02x", bytes[i]);
            hex += two;
        }
        return hex;
    };
    std::string out;
    const int status = Script(
        "$V exec rom -- $P reread /dev/sr0 \"$D/decoy\" \"$D/ready\" \"$D/go\" "
        ">\"$D/reread.out\" 2>&1 &\n"
        "reader=$!\n"
        "i=0; while [ ! -e \"$D/ready\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
        "$V insert rom --image \"$D/two.iso\" >/dev/null 2>&1 || echo insert-failed\n"
        "touch \"$D/go\"\n"
        "wait $reader\n"
        "cat \"$D/reread.out\"\n",
        &out);
    EXPECT_EQ(status, 0) << out;
    const std::string one = block3("one.iso");
    EXPECT_EQ(out, "before: " + one + "\nnumbers reused: " + one + "\nclosed from: " + one +
                       "\nclosed unseen: " + one + "\nafter change: " + block3("two.iso") +
                       "\n");
    EXPECT_NE(block3("one.iso"), block3("decoy"));
    EXPECT_NE(block3("one.iso"), block3("two.iso"));
}

// O_EXCL claims the drive's device for every process and under every name of it, as the
// kernel's claim does: `vdrive burn` and another run's exclusive open of /dev/sr0 or /dev/scd0
// are refused while a program holds /dev/sr0, and in one run /dev/scd0 is the device /dev/sr0
// is. /dev/sg0 is a device of its own, claimed on its own, as in the kernel. Once the holder
// has gone, the drive is free again.
TEST_F(SharedDrive, AnExclusiveOpenHoldsAcrossProcessesAndNodeNames) {
    struct Case {
        const char* other;
        const char* says;
    };
    const Case cases[] = {
        {"$V burn cdw \"$D/one.iso\" --mode tao", "Device or resource busy"},
        {"$V exec cdw -- $P hold x x x:/dev/sr0", "/dev/sr0 exclusive: EBUSY"},
        {"$V exec cdw -- $P hold x x x:/dev/scd0", "/dev/scd0 exclusive: EBUSY"},
        {"$V exec cdw -- $P hold x x x:/dev/sg0 x:/dev/sg0",
         "/dev/sg0 exclusive: ok\n/dev/sg0 exclusive: EBUSY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.other);
        std::string out;
        const int status = Script(
            "rm -f \"$D/ready\" \"$D/go\"\n"
            "$V exec cdw -- $P hold \"$D/ready\" \"$D/go\" x:/dev/sr0 wait >\"$D/held.out\" 2>&1 &\n"
            "held=$!\n"
            "i=0; while [ ! -e \"$D/ready\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
            "" + std::string(c.other) + " 2>&1\n"
            "touch \"$D/go\"\n"
            "wait $held\n"
            "cat \"$D/held.out\"\n",
            &out);
        EXPECT_EQ(status, 0) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << out;
        EXPECT_NE(out.find("/dev/sr0 exclusive: ok"), std::string::npos) << out;
    }
    // One run, the drive's three names.
    std::string out;
    ASSERT_EQ(Vdrive("exec cdw -- " EXEC_PROBE_PATH " hold x x x:/dev/sr0 x:/dev/scd0 x:/dev/sg0 "
                     "s:/dev/scd0",
                     &out),
              0)
        << out;
    EXPECT_EQ(out,
              "/dev/sr0 exclusive: ok\n/dev/scd0 exclusive: EBUSY\n/dev/sg0 exclusive: ok\n"
              "/dev/scd0 shared: ok\n");
    // Nobody holds it now: a burn goes through.
    ASSERT_EQ(Vdrive("burn cdw " + Quoted("one.iso") + " --mode tao", &out), 0) << out;
    HoldsOnly("cdw", "one.iso");
}

// While another process writes a track, the commands that would spoil the write (a blank, a
// WRITE, an eject) are refused as a drive refuses them while it is busy: NOT READY, LOGICAL
// UNIT NOT READY, OPERATION IN PROGRESS. The burn goes on and stands. Before, the blank wiped
// the disc under the burn.
TEST_F(SharedDrive, CommandsThatWouldSpoilAnotherProcesssWriteFindTheDriveBusy) {
    ASSERT_EQ(Vdrive("insert cdw --blank cd-rw"), 0);
    Slow("cdw");
    std::string out;
    const int status = Script(
        "$V burn cdw \"$D/one.iso\" --mode tao >\"$D/burn.out\" 2>&1 & burn=$!\n"
        "i=0; while ! ls -d \"$D\"/drives/cdw/disc-*-w* >/dev/null 2>&1 && [ $i -lt 400 ]; do\n"
        "  sleep 0.05; i=$((i+1)); done\n"
        "$V exec cdw -- $P hold x x s:/dev/sg0 sg:a11100000000000000000000 "
        "sg:2a000000000000000100 sg:1b0000000200\n"
        "wait $burn && echo burn-ok\n",
        &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out,
              "/dev/sg0 shared: ok\n"
              "sg:a11100000000000000000000: check 2/04/07\n"
              "sg:2a000000000000000100: check 2/04/07\n"
              "sg:1b0000000200: check 2/04/07\n"
              "burn-ok\n");
    HoldsOnly("cdw", "one.iso");
}

// A blank started with the immediate bit keeps the drive busy for every process, not only the
// one that started it: another run's TEST UNIT READY finds it NOT READY, OPERATION IN PROGRESS
// until the blank's time is over. Before, the other process found the drive idle.
TEST_F(SharedDrive, ALongOperationKeepsTheDriveBusyForEveryProcess) {
    ASSERT_EQ(Vdrive("insert cdw --blank cd-rw"), 0);
    {
        disclib::vdrive::Drive d;
        std::string error;
        ASSERT_TRUE(disclib::vdrive::LoadDrive(Path("drives") / "cdw", d, error)) << error;
        d.realTime = true;
        d.operationMs.blankMs = 4000;
        ASSERT_TRUE(disclib::vdrive::SaveDrive(Path("drives") / "cdw", d, error)) << error;
    }
    std::string out;
    const int status = Script(
        "$V exec cdw -- $P hold x x s:/dev/sg0 sg:a11100000000000000000000\n"
        "$V exec cdw -- $P hold x x s:/dev/sg0 sg:000000000000\n"
        "sleep 4.5\n"
        "$V exec cdw -- $P hold x x s:/dev/sg0 sg:000000000000\n",
        &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out,
              "/dev/sg0 shared: ok\nsg:a11100000000000000000000: good\n"
              "/dev/sg0 shared: ok\nsg:000000000000: check 2/04/07\n"
              "/dev/sg0 shared: ok\nsg:000000000000: good\n");
}

// Six drives made at once get six device names and six addresses. A copied drive folder does
// not answer to the name of the drive it was copied from: a burn of the original burns the
// original, and the copy gets a name of its own once it is named by its folder.
TEST_F(SharedDrive, DrivesMadeAtOnceOrCopiedHaveNamesAndAddressesOfTheirOwn) {
    std::string out;
    ASSERT_EQ(Script("for n in 1 2 3 4 5 6; do $V create d$n --model cd-writer & done\nwait\n",
                     &out),
              0)
        << out;
    ASSERT_EQ(Vdrive("list --json", &out), 0) << out;
    nlohmann::json list = nlohmann::json::parse(out, nullptr, false);
    ASSERT_EQ(list.size(), 7u) << out;
    std::set<std::string> names, addresses;
    for (const nlohmann::json& d : list) {
        names.insert(d["deviceName"].get<std::string>());
        addresses.insert(d["address"].get<std::string>());
    }
    EXPECT_EQ(names.size(), 7u) << out;
    EXPECT_EQ(addresses.size(), 7u) << out;

    ASSERT_EQ(RunCommand("cp -a " + Quoted("drives/cdw") + " " + Quoted("drives/backup")), 0);
    ASSERT_EQ(Vdrive("list", &out), 0) << out;
    EXPECT_NE(out.find("a copied folder"), std::string::npos) << out;
    const std::string cdwName = Show("cdw")["deviceName"].get<std::string>();
    ASSERT_EQ(Vdrive("burn " + cdwName + " " + Quoted("one.iso") + " --mode tao", &out), 0) << out;
    EXPECT_EQ(Show("cdw")["disc"]["sessions"].size(), 1u);
    const nlohmann::json backup = Show("backup");
    EXPECT_EQ(backup["disc"]["state"], "blank") << backup.dump();
    EXPECT_NE(backup["deviceName"], cdwName) << backup.dump();
    ASSERT_EQ(Vdrive("list", &out), 0) << out;
    EXPECT_EQ(out.find("a copied folder"), std::string::npos) << out;
}

}  // namespace
