// vdrive: virtual drives on the command line. See docs/virtual-drives.md.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "device/disc_library.h"
#include "disclib/virtual/manage.h"
#include "disclib/virtual/store.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace disclib::vdrive;

namespace {

constexpr int kExitError = 1;
constexpr int kExitUsage = 2;

const char* const kUsage =
    "usage:\n"
    "  vdrive list [--json]\n"
    "  vdrive create NAME --model cd-rom|cd-writer|dvd-writer|bd-writer\n"
    "                [--device-name CdRomN] [--address H:B:T:L]\n"
    "  vdrive insert NAME --blank cd-r|cd-rw|dvd-r|dvd-rw|dvd+r|dvd+rw|dvd-ram|dvd+r-dl|\n"
    "                             dvd-r-dl|bd-r|bd-re\n"
    "  vdrive insert NAME --image FILE [--as cd-rom|dvd-rom|bd-rom] [--link]\n"
    "  vdrive insert NAME --cue FILE.cue\n"
    "  vdrive eject NAME\n"
    "  vdrive remove NAME\n"
    "  vdrive show NAME [--json]\n"
    "  vdrive read NAME --track N OUT\n"
    "  vdrive scan [--aspi | --spti] [--json]\n"
    "Drives live in $DISCLIB_DRIVES, else $XDG_DATA_HOME/disclib/drives.\n";

int Usage(const std::string& problem) {
    std::fprintf(stderr, "vdrive: %s\n%s", problem.c_str(), kUsage);
    return kExitUsage;
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "vdrive: %s\n", message.c_str());
    return kExitError;
}

// Arguments after the command: positionals and --options, each option with at most one value.
struct Args {
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> options;

    bool Has(const std::string& key) const {
        for (const auto& [k, v] : options) {
            if (k == key)
                return true;
        }
        return false;
    }
    std::string Get(const std::string& key) const {
        for (const auto& [k, v] : options) {
            if (k == key)
                return v;
        }
        return {};
    }
};

// Options that take a value; the rest are flags.
bool TakesValue(const std::string& key) {
    static const char* const kValued[] = {"--model", "--device-name", "--address", "--blank",
                                          "--image", "--as",          "--cue",     "--track"};
    for (const char* k : kValued) {
        if (key == k)
            return true;
    }
    return false;
}

bool ParseArgs(int argc, char** argv, int first, const std::vector<std::string>& allowed,
               Args& args, std::string& problem) {
    for (int i = first; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--", 0) != 0) {
            args.positional.push_back(a);
            continue;
        }
        if (std::find(allowed.begin(), allowed.end(), a) == allowed.end()) {
            problem = "unknown option " + a;
            return false;
        }
        if (TakesValue(a)) {
            if (i + 1 >= argc) {
                problem = a + " needs a value";
                return false;
            }
            args.options.emplace_back(a, argv[++i]);
        } else {
            args.options.emplace_back(a, "");
        }
    }
    return true;
}

std::string AddressText(const Drive& d) {
    return std::to_string(d.port) + ":" + std::to_string(d.bus) + ":" + std::to_string(d.target) +
           ":" + std::to_string(d.lun);
}

// The library's error outputs for one call.
struct Errors {
    char text[kDiscErrorTextSize] = {};
    uint32_t system = 0;
    DiscFailureInfo failure{};
};

struct Handle {
    DiscHandle h = nullptr;
    ~Handle() { StarBurn_Destroy(&h); }
};

DiscStatus OpenByName(const std::string& deviceName, Handle& handle, Errors& e) {
    return StarBurn_CdvdBurnerGrabber_CreateEx(&handle.h, e.text, kDiscErrorTextSize, &e.system,
                                               &e.failure, nullptr, nullptr, deviceName.c_str(), 1);
}

std::string VolumeLabel(const Drive& d) {
    Handle handle;
    Errors e;
    char label[kDiscIdentityTextSize] = {};
    if (OpenByName(d.deviceName, handle, e) != kDiscOk ||
        DiscLib_GetVolumeLabel(handle.h, e.text, kDiscErrorTextSize, &e.system, &e.failure,
                               label) != kDiscOk) {
        return {};
    }
    return label;
}

json DriveJson(const Drive& d, bool withDisc) {
    json j{{"name", d.name},           {"model", d.model},       {"vendor", d.vendor},
           {"product", d.product},     {"revision", d.revision}, {"deviceName", d.deviceName},
           {"address", AddressText(d)}};
    if (!withDisc) {
        j["disc"] = d.disc ? json(d.disc->medium->key) : json(nullptr);
        if (d.disc)
            j["state"] = DiscStateKey(d.disc->state);
        return j;
    }
    if (!d.disc || d.trayOpen) {
        j["disc"] = nullptr;
        return j;
    }
    const Disc& disc = *d.disc;
    char profile[8];
    std::snprintf(profile, sizeof profile, "%04Xh", disc.medium->profile);
    json sessions = json::array();
    for (size_t i = 0; i < disc.sessions.size(); ++i) {
        json tracks = json::array();
        for (const Track& t : disc.sessions[i].tracks) {
            tracks.push_back({{"number", t.number},
                              {"kind", t.mode == TrackMode::Audio ? "audio" : "data"},
                              {"mode", TrackModeKey(t.mode)},
                              {"start", t.start},
                              {"length", t.end - t.start},
                              {"pregap", t.start - t.pregapStart},
                              {"blockSize", t.mode == TrackMode::Audio ? 2352 : 2048}});
        }
        sessions.push_back(
            {{"number", i + 1}, {"leadOut", disc.sessions[i].leadOut}, {"tracks", tracks}});
    }
    const bool writable = disc.state != DiscState::Closed && disc.medium->recordable;
    j["disc"] = {{"medium", disc.medium->key},
                 {"profile", profile},
                 {"state", DiscStateKey(disc.state)},
                 {"sessions", sessions},
                 {"freeBlocks", writable ? std::max(disc.capacity - disc.NextWritable(), 0) : 0},
                 {"volumeLabel", VolumeLabel(d)}};
    return j;
}

int List(const Args& args) {
    const std::vector<StoredDrive> drives = ListDrives(DrivesRoot());
    if (args.Has("--json")) {
        json a = json::array();
        for (const StoredDrive& s : drives)
            a.push_back(DriveJson(s.drive, false));
        std::printf("%s\n", a.dump(2).c_str());
        return 0;
    }
    if (drives.empty()) {
        std::printf("no virtual drives in %s\n", DrivesRoot().c_str());
    }
    for (const StoredDrive& s : drives) {
        const Drive& d = s.drive;
        std::string disc = "no disc";
        if (d.disc)
            disc = std::string(d.disc->medium->key) + ", " + DiscStateKey(d.disc->state);
        std::printf("%-16s %-10s %-8s %-9s %s\n", d.name.c_str(), d.model.c_str(),
                    d.deviceName.c_str(), AddressText(d).c_str(), disc.c_str());
    }
    return 0;
}

int Show(const Args& args) {
    StoredDrive s;
    std::string error;
    if (!FindDrive(DrivesRoot(), args.positional[0], s, error))
        return Fail(error);
    const json j = DriveJson(s.drive, true);
    if (args.Has("--json")) {
        std::printf("%s\n", j.dump(2).c_str());
        return 0;
    }
    const Drive& d = s.drive;
    std::printf("%s: %s %s %s (%s), %s, address %s\n", d.name.c_str(), d.vendor.c_str(),
                d.product.c_str(), d.revision.c_str(), d.model.c_str(), d.deviceName.c_str(),
                AddressText(d).c_str());
    if (j["disc"].is_null()) {
        std::printf("no disc\n");
        return 0;
    }
    const json& disc = j["disc"];
    std::printf("disc: %s (profile %s), %s, %zu session(s)\n",
                disc["medium"].get<std::string>().c_str(),
                disc["profile"].get<std::string>().c_str(),
                disc["state"].get<std::string>().c_str(), disc["sessions"].size());
    for (const json& session : disc["sessions"]) {
        std::printf("  session %d, lead-out at %d\n", session["number"].get<int>(),
                    session["leadOut"].get<int>());
        for (const json& t : session["tracks"]) {
            std::printf("    track %2d  %-5s  start %8d  length %8d  block %d\n",
                        t["number"].get<int>(), t["kind"].get<std::string>().c_str(),
                        t["start"].get<int>(), t["length"].get<int>(), t["blockSize"].get<int>());
        }
    }
    std::printf("free blocks: %d\n", disc["freeBlocks"].get<int>());
    const std::string label = disc["volumeLabel"].get<std::string>();
    std::printf("volume label: %s\n", label.empty() ? "(none)" : label.c_str());
    return 0;
}

void PrintProgress(int32_t code, void*, void* p1, void* p2) {
    if (code != kDiscEventReadProgress)
        return;
    const int64_t total = *static_cast<int64_t*>(p1);
    const int64_t done = *static_cast<int64_t*>(p2);
    std::fprintf(stderr, "\r%" PRId64 " of %" PRId64 " bytes (%" PRId64 "%%)", done, total,
                 total > 0 ? done * 100 / total : 0);
}

int Read(const Args& args) {
    if (args.positional.size() != 2 || !args.Has("--track")) {
        return Usage("read needs NAME, --track N and OUT");
    }
    const std::string trackText = args.Get("--track");
    char* end = nullptr;
    const long track = std::strtol(trackText.c_str(), &end, 10);
    if (trackText.empty() || *end != '\0' || track < 1 || track > 99) {
        return Fail("track \"" + trackText + "\" is not a number from 1 to 99");
    }
    StoredDrive s;
    std::string error;
    if (!FindDrive(DrivesRoot(), args.positional[0], s, error))
        return Fail(error);
    Handle handle;
    Errors e;
    DiscStatus status = StarBurn_CdvdBurnerGrabber_CreateEx(&handle.h, e.text, kDiscErrorTextSize,
                                                            &e.system, &e.failure, PrintProgress,
                                                            nullptr, s.drive.deviceName.c_str(), 1);
    if (status == kDiscOk) {
        status = DiscLib_ReadTrackData(handle.h, e.text, kDiscErrorTextSize, &e.system, &e.failure,
                                       static_cast<uint8_t>(track), args.positional[1].c_str());
        std::fprintf(stderr, "\n");
    }
    if (status != kDiscOk) {
        return Fail("reading track " + trackText + " of " + s.drive.name + " failed: " + e.text);
    }
    return 0;
}

// A drive as the library sees it, opened one way or the other.
json Probe(Handle& handle) {
    json j;
    Errors e;
    char vendor[kDiscIdentityTextSize] = {}, product[kDiscIdentityTextSize] = {},
         revision[kDiscIdentityTextSize] = {}, path[256] = {};
    uint32_t buffer = 0;
    StarBurn_CdvdBurnerGrabber_GetDeviceInformation(handle.h, vendor, product, revision, &buffer);
    DiscLib_GetDevicePath(handle.h, path, sizeof path);
    j["path"] = path;
    j["vendor"] = vendor;
    j["product"] = product;
    j["revision"] = revision;
    j["bufferBytes"] = buffer;
    const bool ready = StarBurn_CdvdBurnerGrabber_TestUnitReady(
                           handle.h, e.text, kDiscErrorTextSize, &e.system, &e.failure) == kDiscOk;
    j["discType"] =
        ready ? StarBurn_CdvdBurnerGrabber_GetInsertedDiscType(handle.h) : kDiscTypeNoDisc;
    if (ready) {
        StarBurn_SetFastReadTOC(true);
        auto toc = std::make_unique<DiscTocInformation>();
        if (StarBurn_CdvdBurnerGrabber_GetTOCInformation(handle.h, e.text, kDiscErrorTextSize,
                                                         &e.system, &e.failure,
                                                         toc.get()) == kDiscOk) {
            json tracks = json::array();
            for (int i = 0; i < toc->trackCount; ++i) {
                const DiscTocEntry& t = toc->entries[i];
                tracks.push_back({{"number", t.number},
                                  {"kind", t.isAudio ? "audio" : "data"},
                                  {"firstBlock", t.firstBlock},
                                  {"endBlock", t.endBlock},
                                  {"blockSize", t.blockSize}});
            }
            j["tracks"] = tracks;
        }
        DiscTrackInformation info{};
        if (StarBurn_CdvdBurnerGrabber_GetTrackInformation(handle.h, e.text, kDiscErrorTextSize,
                                                           &e.system, &e.failure, 255,
                                                           &info) == kDiscOk) {
            j["nextWritable"] = info.nextWritable;
            j["freeBlocks"] = info.freeBlocks;
            j["trackInfoFlag"] = info.nextWritableValid;
        }
        char label[kDiscIdentityTextSize] = {};
        DiscLib_GetVolumeLabel(handle.h, e.text, kDiscErrorTextSize, &e.system, &e.failure, label);
        j["volumeLabel"] = label;
    }
    uint32_t rc = 0, rm = 0, wc = 0, wm = 0;
    if (StarBurn_CdvdBurnerGrabber_GetSpeeds(handle.h, e.text, kDiscErrorTextSize, &e.system,
                                             &e.failure, &rc, &rm, &wc, &wm) == kDiscOk) {
        j["speeds"] = {
            {"readCurrent", rc}, {"readMax", rm}, {"writeCurrent", wc}, {"writeMax", wm}};
    }
    DiscMediaFormats formats{};
    formats.size = kDiscMediaFormatsSize;
    if (StarBurn_CdvdBurnerGrabber_GetAdvancedSupportedMediaFormats(handle.h, &formats) ==
        kDiscOk) {
        json writes = json::array();
        static const std::pair<uint8_t, const char*> kWriteFlags[] = {
            {kMediaWriteCdR, "cd-r"},
            {kMediaWriteCdRw, "cd-rw"},
            {kMediaWriteDvdR, "dvd-r"},
            {kMediaWriteDvdRDl, "dvd-r-dl"},
            {kMediaWriteDvdRw, "dvd-rw"},
            {kMediaWriteDvdRam, "dvd-ram"},
            {kMediaWriteDvdPlusRw, "dvd+rw"},
            {kMediaWriteDvdPlusR, "dvd+r"},
            {kMediaWriteDvdPlusRDl, "dvd+r-dl"},
            {kMediaWriteBdR, "bd-r"},
            {kMediaWriteBdRe, "bd-re"}};
        for (const auto& [flag, name] : kWriteFlags) {
            if (formats.flags[flag - 4] != 0)
                writes.push_back(name);
        }
        j["writes"] = writes;
    }
    bool tao = false, sao = false, pq = false, raw = false;
    StarBurn_CdvdBurnerGrabber_ProbeSupportedWriteModes(
        handle.h, e.text, kDiscErrorTextSize, &e.system, &e.failure, &tao, &sao, &pq, &raw);
    j["writeModes"] = {{"tao", tao}, {"sao", sao}, {"daoPq", pq}, {"daoRawPw", raw}};
    return j;
}

void FoundDevice(int32_t code, void* context, void* p1, void*) {
    if (code == kDiscEventDeviceFound && context != nullptr && p1 != nullptr) {
        static_cast<std::vector<DiscDeviceAddress>*>(context)->push_back(
            *static_cast<DiscDeviceAddress*>(p1));
    }
}

json ScanAspi() {
    json out = json::array();
    std::vector<DiscDeviceAddress> found;
    StarBurn_FindDevice(kScsiTypeCdDvd, 0, FoundDevice, &found);
    for (const DiscDeviceAddress& a : found) {
        Handle handle;
        Errors e;
        if (StarBurn_CdvdBurnerGrabber_Create(&handle.h, e.text, kDiscErrorTextSize, &e.system,
                                              &e.failure, nullptr, nullptr, a.port, a.bus, a.target,
                                              a.lun, 1) != kDiscOk) {
            continue;
        }
        json j = Probe(handle);
        j["address"] = std::to_string(a.port) + ":" + std::to_string(a.bus) + ":" +
                       std::to_string(a.target) + ":" + std::to_string(a.lun);
        out.push_back(j);
    }
    return out;
}

json ScanSpti() {
    json out = json::array();
    for (int n = 0; n < 20; ++n) {
        const std::string name = "CdRom" + std::to_string(n);
        Handle handle;
        Errors e;
        if (OpenByName(name, handle, e) != kDiscOk)
            continue;
        json j = Probe(handle);
        j["deviceName"] = name;
        out.push_back(j);
    }
    return out;
}

void PrintScan(const char* transport, const json& drives) {
    std::printf("%s: %zu drive(s)\n", transport, drives.size());
    for (const json& d : drives) {
        const std::string how = d.contains("deviceName") ? d["deviceName"].get<std::string>()
                                                         : d["address"].get<std::string>();
        std::printf("  %-8s %-20s %s %s %s, disc type %d", how.c_str(),
                    d["path"].get<std::string>().c_str(), d["vendor"].get<std::string>().c_str(),
                    d["product"].get<std::string>().c_str(),
                    d["revision"].get<std::string>().c_str(), d["discType"].get<int>());
        if (d.contains("tracks"))
            std::printf(", %zu track(s)", d["tracks"].size());
        if (d.contains("freeBlocks"))
            std::printf(", %d free blocks", d["freeBlocks"].get<int>());
        if (d.contains("volumeLabel") && !d["volumeLabel"].get<std::string>().empty()) {
            std::printf(", label %s", d["volumeLabel"].get<std::string>().c_str());
        }
        std::printf("\n");
    }
}

int Scan(const Args& args) {
    StarBurn_UpStartEx();
    const bool aspi = !args.Has("--spti");
    const bool spti = !args.Has("--aspi");
    json result;
    if (spti)
        result["spti"] = ScanSpti();
    if (aspi)
        result["aspi"] = ScanAspi();
    if (args.Has("--json")) {
        std::printf("%s\n", result.dump(2).c_str());
    } else {
        if (spti)
            PrintScan("SPTI", result["spti"]);
        if (aspi)
            PrintScan("ASPI", result["aspi"]);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return Usage("no command");
    }
    const std::string command = argv[1];
    const fs::path root = DrivesRoot();
    std::string problem;
    Args args;
    std::string error;
    auto parse = [&](std::vector<std::string> allowed, size_t positionals) {
        if (!ParseArgs(argc, argv, 2, allowed, args, problem))
            return false;
        if (args.positional.size() < positionals) {
            problem = command + " needs a drive name";
            return false;
        }
        return true;
    };
    if (command == "list") {
        if (!parse({"--json"}, 0))
            return Usage(problem);
        return List(args);
    }
    if (command == "create") {
        if (!parse({"--model", "--device-name", "--address"}, 1))
            return Usage(problem);
        if (args.positional.size() != 1 || !args.Has("--model")) {
            return Usage("create needs NAME and --model");
        }
        CreateOptions o;
        o.name = args.positional[0];
        o.model = args.Get("--model");
        o.deviceName = args.Get("--device-name");
        if (args.Has("--address")) {
            std::array<uint8_t, 4> a{};
            if (!ParseAddress(args.Get("--address"), a)) {
                return Fail("address \"" + args.Get("--address") +
                            "\" is not of the form H:B:T:L with parts 0-255");
            }
            o.address = a;
        }
        if (!CreateDrive(root, o, error))
            return Fail(error);
        return 0;
    }
    if (command == "insert") {
        if (!parse({"--blank", "--image", "--as", "--cue", "--link"}, 1))
            return Usage(problem);
        const int sources =
            int{args.Has("--blank")} + int{args.Has("--image")} + int{args.Has("--cue")};
        if (args.positional.size() != 1 || sources != 1) {
            return Usage("insert needs NAME and one of --blank, --image, --cue");
        }
        bool ok = false;
        const std::string& name = args.positional[0];
        if (args.Has("--blank")) {
            ok = InsertBlank(root, name, args.Get("--blank"), error);
        } else if (args.Has("--image")) {
            ok = InsertImage(root, name, args.Get("--image"), args.Get("--as"), args.Has("--link"),
                             error);
        } else {
            ok = InsertCue(root, name, args.Get("--cue"), error);
        }
        return ok ? 0 : Fail(error);
    }
    if (command == "eject" || command == "remove") {
        if (!parse({}, 1) || args.positional.size() != 1)
            return Usage(command + " needs NAME");
        const bool ok = command == "eject" ? EjectDisc(root, args.positional[0], error)
                                           : RemoveDrive(root, args.positional[0], error);
        return ok ? 0 : Fail(error);
    }
    if (command == "show") {
        if (!parse({"--json"}, 1) || args.positional.size() != 1)
            return Usage("show needs NAME");
        StarBurn_UpStartEx();
        return Show(args);
    }
    if (command == "read") {
        if (!parse({"--track"}, 1))
            return Usage(problem);
        StarBurn_UpStartEx();
        return Read(args);
    }
    if (command == "scan") {
        if (!parse({"--aspi", "--spti", "--json"}, 0))
            return Usage(problem);
        return Scan(args);
    }
    if (command == "--help" || command == "help") {
        std::printf("%s", kUsage);
        return 0;
    }
    return Usage("unknown command \"" + command + "\"");
}
