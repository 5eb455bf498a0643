#include "disclib/virtual/model.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "disclib/mmc.h"
#include "disclib/virtual/builtin_models.h"

namespace disclib::vdrive {

namespace {

namespace p = mmc::profile;

// Blank capacities in 2048-byte blocks: an 80-minute CD, single- and dual-layer DVD, 25 GB BD,
// 15 GB HD DVD.
constexpr int32_t kCd80 = 359'849;
// A blank DVD-R or DVD-RW gives 2297888 free blocks (LG GSA-4040B and GSA-H31N with DVD-R,
// GSA-4083N with DVD-RW), DVD+R and DVD+RW 2295104.
constexpr int32_t kDvd = 2'295'104;
constexpr int32_t kDvdDash = 2'297'888;
constexpr int32_t kDvdRam = 2'236'704;
constexpr int32_t kDvdPlusDl = 4'173'824;
constexpr int32_t kDvdMinusDl = 4'171'712;
constexpr int32_t kBd = 12'219'392;
constexpr int32_t kHdDvd = 7'307'264;

constexpr MediumInfo kMedia[] = {
    {"cd-rom", p::kCdRom, Family::Cd, false, false, 0},
    {"cd-r", p::kCdR, Family::Cd, true, false, kCd80},
    {"cd-rw", p::kCdRw, Family::Cd, true, true, kCd80},
    {"ddcd-rom", p::kDdCdRom, Family::Cd, false, false, 0},
    {"ddcd-r", p::kDdCdR, Family::Cd, true, false, 2 * kCd80},
    {"ddcd-rw", p::kDdCdRw, Family::Cd, true, true, 2 * kCd80},
    {"dvd-rom", p::kDvdRom, Family::Dvd, false, false, 0},
    {"dvd-r", p::kDvdR, Family::Dvd, true, false, kDvdDash},
    {"dvd-ram", p::kDvdRam, Family::Dvd, true, true, kDvdRam},
    {"dvd-rw-ro", p::kDvdRwRestricted, Family::Dvd, true, true, kDvdDash},
    {"dvd-rw", p::kDvdRwSequential, Family::Dvd, true, true, kDvdDash},
    {"dvd-r-dl", p::kDvdRDlSequential, Family::Dvd, true, false, kDvdMinusDl},
    {"dvd+rw", p::kDvdPlusRw, Family::Dvd, true, true, kDvd},
    {"dvd+r", p::kDvdPlusR, Family::Dvd, true, false, kDvd},
    {"dvd+r-dl", p::kDvdPlusRDl, Family::Dvd, true, false, kDvdPlusDl},
    {"bd-rom", p::kBdRom, Family::Bd, false, false, 0},
    {"bd-r", p::kBdRSrm, Family::Bd, true, false, kBd},
    {"bd-re", p::kBdRe, Family::Bd, true, true, kBd},
    {"hd-dvd-rom", p::kHdDvdRom, Family::HdDvd, false, false, 0},
    {"hd-dvd-r", p::kHdDvdR, Family::HdDvd, true, false, kHdDvd},
    {"hd-dvd-rw", p::kHdDvdRw, Family::HdDvd, true, true, kHdDvd},
};

using nlohmann::json;

json MediaJson(const std::vector<const MediumInfo*>& media) {
    json a = json::array();
    for (const MediumInfo* m : media) {
        a.push_back(m->key);
    }
    return a;
}

// Reads fields with their types checked; the first problem is kept with the field's path.
class Reader {
public:
    explicit Reader(std::string& error) : error_(error) {}
    bool ok() const { return error_.empty(); }

    const json* Field(const json& obj, const char* key, const std::string& where, bool required) {
        if (!ok()) {
            return nullptr;
        }
        auto it = obj.find(key);
        if (it == obj.end() || it->is_null()) {
            if (required) {
                Fail(where + key + " is missing");
            }
            return nullptr;
        }
        return &*it;
    }
    void String(const json& obj, const char* key, const std::string& where, std::string& out,
                bool required = false) {
        if (const json* v = Field(obj, key, where, required)) {
            if (!v->is_string()) {
                Fail(where + key + " must be a string");
            } else {
                out = v->get<std::string>();
            }
        }
    }
    void Bool(const json& obj, const char* key, const std::string& where, bool& out) {
        if (const json* v = Field(obj, key, where, false)) {
            if (!v->is_boolean()) {
                Fail(where + key + " must be true or false");
            } else {
                out = v->get<bool>();
            }
        }
    }
    template <class T>
    void Int(const json& obj, const char* key, const std::string& where, T& out, int64_t lo,
             int64_t hi, bool required = false) {
        if (const json* v = Field(obj, key, where, required)) {
            if (!v->is_number_integer() || v->get<int64_t>() < lo || v->get<int64_t>() > hi) {
                Fail(where + key + " must be a whole number from " + std::to_string(lo) + " to " +
                     std::to_string(hi));
            } else {
                out = static_cast<T>(v->get<int64_t>());
            }
        }
    }
    template <class T>
    void IntList(const json& obj, const char* key, const std::string& where, std::vector<T>& out,
                 int64_t lo, int64_t hi) {
        const json* v = Field(obj, key, where, false);
        if (v == nullptr) {
            return;
        }
        if (!v->is_array()) {
            Fail(where + key + " must be a list");
            return;
        }
        out.clear();
        for (const json& e : *v) {
            if (!e.is_number_integer() || e.get<int64_t>() < lo || e.get<int64_t>() > hi) {
                Fail(where + key + " holds a value out of range");
                return;
            }
            out.push_back(static_cast<T>(e.get<int64_t>()));
        }
    }
    void MediaList(const json& obj, const char* key, const std::string& where,
                   std::vector<const MediumInfo*>& out) {
        const json* v = Field(obj, key, where, false);
        if (v == nullptr) {
            return;
        }
        if (!v->is_array()) {
            Fail(where + key + " must be a list");
            return;
        }
        out.clear();
        for (const json& e : *v) {
            const MediumInfo* m = e.is_string() ? FindMedium(e.get<std::string>()) : nullptr;
            if (m == nullptr) {
                Fail(where + key + " names an unknown medium " + e.dump());
                return;
            }
            out.push_back(m);
        }
    }
    void Fail(const std::string& message) {
        if (ok()) {
            error_ = message;
        }
    }

private:
    std::string& error_;
};

constexpr int64_t kMaxBlock = 0x7FFFFFFF;

bool Contains(const std::vector<uint32_t>& list, uint32_t v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

// A speed that is one of `list`, at `where`.
void SpeedIn(Reader& r, const json& obj, const char* key, const std::string& where,
             const std::vector<uint32_t>& list, std::optional<uint32_t>& out) {
    if (r.Field(obj, key, where, false) == nullptr) {
        return;
    }
    uint32_t v = 0;
    r.Int(obj, key, where, v, 1, 0xFFFE);
    if (r.ok() && !Contains(list, v)) {
        r.Fail(where + key + " must be one of the speeds listed");
    }
    if (r.ok()) {
        out = v;
    }
}

void ReadRamps(Reader& r, const json& obj, const char* key, const std::string& where,
               const std::vector<uint32_t>& speeds, std::vector<SpeedRamp>& out) {
    const json* v = r.Field(obj, key, where, false);
    if (v == nullptr) {
        return;
    }
    const std::string at = where + key;
    if (!v->is_array()) {
        r.Fail(at + " must be a list");
        return;
    }
    out.clear();
    for (const json& e : *v) {
        SpeedRamp ramp;
        if (!e.is_object()) {
            r.Fail(at + " holds an entry that is not an object");
            return;
        }
        r.Int(e, "speed", at + ".", ramp.speed, 1, 0xFFFE, true);
        if (r.ok() && !Contains(speeds, ramp.speed)) {
            r.Fail(at + ".speed " + std::to_string(ramp.speed) +
                   " must be one of the speeds listed");
        }
        const json* zones = r.Field(e, "zones", at + ".", true);
        if (zones == nullptr) {
            return;
        }
        if (!zones->is_array() || zones->empty()) {
            r.Fail(at +
                   ".zones must be a list of [start block, start speed, end block, end "
                   "speed]");
            return;
        }
        for (const json& z : *zones) {
            std::vector<int64_t> n;
            if (z.is_array()) {
                for (const json& x : z) {
                    n.push_back(x.is_number_integer() ? x.get<int64_t>() : -1);
                }
            }
            if (n.size() != 4 ||
                std::any_of(n.begin(), n.end(), [](int64_t x) { return x < 0 || x > kMaxBlock; }) ||
                n[1] < 1 || n[1] > 0xFFFE || n[3] < 1 || n[3] > 0xFFFE || n[2] < n[0]) {
                r.Fail(at +
                       ".zones holds a zone that is not [start block, start speed, end "
                       "block, end speed] with speeds from 1 to 65534 and the end not "
                       "before the start");
                return;
            }
            ramp.zones.push_back({static_cast<int32_t>(n[0]), static_cast<uint32_t>(n[1]),
                                  static_cast<int32_t>(n[2]), static_cast<uint32_t>(n[3])});
        }
        out.push_back(std::move(ramp));
    }
}

void ReadSpeedTable(Reader& r, const json& v, const std::string& where, SpeedTable& t) {
    if (!v.is_object()) {
        r.Fail(where.substr(0, where.size() - 1) + " must be an object");
        return;
    }
    r.IntList(v, "read", where, t.read, 1, 0xFFFE);
    r.IntList(v, "write", where, t.write, 1, 0xFFFE);
    // Paired read speeds follow the write speeds as listed: sort the pairs together.
    std::vector<uint32_t> pairedRead;
    r.IntList(v, "writeRead", where, pairedRead, 1, 0xFFFE);
    if (r.ok() && !pairedRead.empty() && pairedRead.size() != t.write.size()) {
        r.Fail(where + "writeRead must give one read speed for each write speed");
        return;
    }
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    for (size_t i = 0; i < t.write.size(); ++i) {
        pairs.push_back({t.write[i], pairedRead.empty() ? 0 : pairedRead[i]});
    }
    std::sort(pairs.begin(), pairs.end());
    std::sort(t.read.begin(), t.read.end());
    t.write.clear();
    t.writeRead.clear();
    for (const auto& [w, rd] : pairs) {
        t.write.push_back(w);
        if (!pairedRead.empty()) {
            t.writeRead.push_back(rd);
        }
    }
    r.IntList(v, "writeCav", where, t.writeCav, 1, 0xFFFE);
    for (uint32_t s : t.writeCav) {
        if (r.ok() && !Contains(t.write, s)) {
            r.Fail(where + "writeCav must name write speeds listed");
        }
    }
    if (const json* c = r.Field(v, "page2A", where, false)) {
        if (!c->is_object()) {
            r.Fail(where + "page2A must be an object");
            return;
        }
        const std::string at = where + "page2A.";
        uint32_t n = 0;
        if (r.Field(*c, "maxRead", at, false) != nullptr) {
            r.Int(*c, "maxRead", at, n, 0, 0xFFFF);
            t.page2A.maxRead = n;
        }
        if (r.Field(*c, "maxWrite", at, false) != nullptr) {
            r.Int(*c, "maxWrite", at, n, 0, 0xFFFF);
            t.page2A.maxWrite = n;
        }
        if (r.Field(*c, "write", at, false) != nullptr) {
            std::vector<uint32_t> list;
            r.IntList(*c, "write", at, list, 0, 0xFFFF);
            t.page2A.write = std::move(list);
        }
    }
    if (const json* c = r.Field(v, "current", where, false)) {
        if (!c->is_object()) {
            r.Fail(where + "current must be an object");
            return;
        }
        SpeedIn(r, *c, "read", where + "current.", t.read, t.currentRead);
        // The write speed set may be one only page 2Ah lists (a drive set to 1x where its
        // performance descriptors start at 2.4x): it then writes at the slowest it can.
        std::vector<uint32_t> writable = t.write;
        if (t.page2A.write) {
            writable.insert(writable.end(), t.page2A.write->begin(), t.page2A.write->end());
        }
        SpeedIn(r, *c, "write", where + "current.", writable, t.currentWrite);
    }
    r.Bool(v, "writeListed", where, t.writeListed);
    ReadRamps(r, v, "readRamps", where, t.read, t.readRamps);
    ReadRamps(r, v, "writeRamps", where, t.write, t.writeRamps);
}

// `speeds`: by family ("cd", "dvd", "bd", "hd-dvd") or by medium ("dvd+r", ...), a medium's
// own in place of its family's.
void ReadSpeeds(Reader& r, const json& s, Drive& d) {
    if (!s.is_object()) {
        r.Fail("speeds must be an object");
        return;
    }
    for (const auto& [key, value] : s.items()) {
        const std::string where = "speeds." + key + ".";
        SpeedTable* family = key == "cd"       ? &d.cd
                             : key == "dvd"    ? &d.dvd
                             : key == "bd"     ? &d.bd
                             : key == "hd-dvd" ? &d.hdDvd
                                               : nullptr;
        if (family != nullptr) {
            SpeedTable t;
            ReadSpeedTable(r, value, where, t);
            *family = std::move(t);
        } else if (const MediumInfo* m = FindMedium(key)) {
            SpeedTable t;
            ReadSpeedTable(r, value, where, t);
            d.mediumSpeeds.push_back({m, std::move(t)});
        } else {
            r.Fail("speeds." + key +
                   " is neither a medium family (cd, dvd, bd, hd-dvd) nor a "
                   "medium");
        }
        if (!r.ok()) {
            return;
        }
    }
}

json SpeedJson(const SpeedTable& t) {
    json j{{"read", t.read}, {"write", t.write}};
    if (!t.writeRead.empty()) {
        j["writeRead"] = t.writeRead;
    }
    if (!t.writeCav.empty()) {
        j["writeCav"] = t.writeCav;
    }
    if (!t.writeListed) {
        j["writeListed"] = false;
    }
    if (t.currentRead || t.currentWrite) {
        json c = json::object();
        if (t.currentRead) {
            c["read"] = *t.currentRead;
        }
        if (t.currentWrite) {
            c["write"] = *t.currentWrite;
        }
        j["current"] = c;
    }
    if (t.page2A.maxRead || t.page2A.maxWrite || t.page2A.write) {
        json c = json::object();
        if (t.page2A.maxRead) {
            c["maxRead"] = *t.page2A.maxRead;
        }
        if (t.page2A.maxWrite) {
            c["maxWrite"] = *t.page2A.maxWrite;
        }
        if (t.page2A.write) {
            c["write"] = *t.page2A.write;
        }
        j["page2A"] = c;
    }
    const auto ramps = [](const std::vector<SpeedRamp>& list) {
        json a = json::array();
        for (const SpeedRamp& ramp : list) {
            json zones = json::array();
            for (const SpeedZone& z : ramp.zones) {
                zones.push_back({z.startLba, z.startKbps, z.endLba, z.endKbps});
            }
            a.push_back({{"speed", ramp.speed}, {"zones", zones}});
        }
        return a;
    };
    if (!t.readRamps.empty()) {
        j["readRamps"] = ramps(t.readRamps);
    }
    if (!t.writeRamps.empty()) {
        j["writeRamps"] = ramps(t.writeRamps);
    }
    return j;
}

// Three bytes, or absent.
void ReadTriple(Reader& r, const json& obj, const char* key, const std::string& where,
                std::optional<std::array<uint8_t, 3>>& out) {
    if (r.Field(obj, key, where, false) == nullptr) {
        return;
    }
    std::vector<uint8_t> bytes;
    r.IntList(obj, key, where, bytes, 0, 255);
    if (r.ok() && bytes.size() != 3) {
        r.Fail(where + key + " must list three bytes");
    }
    if (r.ok()) {
        out = std::array<uint8_t, 3>{bytes[0], bytes[1], bytes[2]};
    }
}

void ReadDiscExtras(Reader& r, const json& d, Disc& disc) {
    if (const json* a = r.Field(d, "atip", "disc.", false)) {
        if (!a->is_object()) {
            r.Fail("disc.atip must be an object");
            return;
        }
        if (disc.medium->family != Family::Cd || !disc.medium->recordable) {
            r.Fail("disc.atip is for a recordable CD only");
            return;
        }
        Atip atip;
        r.Int(*a, "writingPower", "disc.atip.", atip.writingPower, 0, 7);
        r.Bool(*a, "uru", "disc.atip.", atip.uru);
        r.Int(*a, "subType", "disc.atip.", atip.subType, 0, 7);
        r.Int(*a, "referenceSpeed", "disc.atip.", atip.referenceSpeed, 0, 7);
        ReadTriple(r, *a, "a1", "disc.atip.", atip.a1);
        ReadTriple(r, *a, "a2", "disc.atip.", atip.a2);
        ReadTriple(r, *a, "a3", "disc.atip.", atip.a3);
        disc.atip = atip;
    }
    if (const json* f = r.Field(d, "formats", "disc.", false)) {
        if (!f->is_array()) {
            r.Fail("disc.formats must be a list");
            return;
        }
        std::vector<FormatDescriptor> formats;
        for (const json& e : *f) {
            FormatDescriptor fd;
            if (!e.is_object()) {
                r.Fail("disc.formats holds an entry that is not an object");
                return;
            }
            r.Int(e, "blocks", "disc.formats.", fd.blocks, 0, kMaxBlock, true);
            r.Int(e, "type", "disc.formats.", fd.type, 0, 0x3F, true);
            r.Int(e, "parameter", "disc.formats.", fd.parameter, 0, 0xFFFFFF);
            formats.push_back(fd);
        }
        disc.formats = std::move(formats);
    }
    if (r.Field(d, "dataAreaEnd", "disc.", false) != nullptr) {
        if (disc.medium->family != Family::Dvd) {
            r.Fail("disc.dataAreaEnd is for a DVD only");
            return;
        }
        uint32_t end = 0;
        r.Int(d, "dataAreaEnd", "disc.", end, 0x30000, 0xFFFFFF);
        disc.dataAreaEnd = end;
    }
    if (r.Field(d, "structureList", "disc.", false) != nullptr) {
        r.IntList(d, "structureList", "disc.", disc.structureList, 0, 255);
        if (r.ok() && disc.structureList.size() % 4 != 0) {
            r.Fail("disc.structureList must be whole descriptors of four bytes");
        }
    }
    if (const json* list = r.Field(d, "structures", "disc.", false)) {
        if (!list->is_array()) {
            r.Fail("disc.structures must be a list");
        }
        for (size_t i = 0; r.ok() && i < list->size(); ++i) {
            const json& e = (*list)[i];
            const std::string at = "disc.structures[" + std::to_string(i) + "].";
            std::pair<uint8_t, std::vector<uint8_t>> s;
            r.Int(e, "format", at, s.first, 0, 0xFE, true);
            r.IntList(e, "data", at, s.second, 0, 255);
            if (r.ok() && s.second.size() > 0xFFF0) {
                r.Fail(at + "data is longer than an answer can be");
            }
            disc.structures.push_back(std::move(s));
        }
    }
    r.IntList(d, "refusedStructures", "disc.", disc.refusedStructures, 0, 0xFE);
    r.Bool(d, "pseudoOverwrite", "disc.", disc.pseudoOverwrite);
    if (r.ok() && disc.pseudoOverwrite &&
        (disc.medium != FindMedium("bd-r") || disc.capacity >= disc.medium->capacity)) {
        r.Fail("disc.pseudoOverwrite is for a BD-R formatted with spare areas");
        return;
    }
    if (r.Field(d, "romCompatibilityLba", "disc.", false) != nullptr) {
        if (disc.medium != FindMedium("dvd+r-dl")) {
            r.Fail("disc.romCompatibilityLba is for a DVD+R DL only");
            return;
        }
        r.Int(d, "romCompatibilityLba", "disc.", disc.romCompatibilityLba, 0, kMaxBlock);
    }
    if (r.Field(d, "formattedTo", "disc.", false) != nullptr) {
        if (disc.medium != FindMedium("dvd+rw") || disc.format != FormatState::Partial) {
            r.Fail("disc.formattedTo is for a DVD+RW whose format is partial");
            return;
        }
        int32_t to = 0;
        r.Int(d, "formattedTo", "disc.", to, 1, disc.capacity);
        disc.formattedTo = to;
    }
    if (r.Field(d, "readSense", "disc.", false) != nullptr) {
        ReadTriple(r, d, "readSense", "disc.", disc.readSense);
        if (r.ok() && ((*disc.readSense)[0] == 0 || (*disc.readSense)[0] > 0x0E)) {
            r.Fail("disc.readSense must give a sense key from 1 to 14, ASC and ASCQ");
        }
    }
}

void WriteDiscExtras(const Disc& disc, json& dj) {
    const auto triple = [](const std::array<uint8_t, 3>& t) {
        return json::array({t[0], t[1], t[2]});
    };
    if (disc.atip) {
        const Atip& a = *disc.atip;
        json j{{"writingPower", a.writingPower},
               {"uru", a.uru},
               {"subType", a.subType},
               {"referenceSpeed", a.referenceSpeed}};
        if (a.a1) {
            j["a1"] = triple(*a.a1);
        }
        if (a.a2) {
            j["a2"] = triple(*a.a2);
        }
        if (a.a3) {
            j["a3"] = triple(*a.a3);
        }
        dj["atip"] = j;
    }
    if (disc.formats) {
        json a = json::array();
        for (const FormatDescriptor& f : *disc.formats) {
            a.push_back({{"blocks", f.blocks}, {"type", f.type}, {"parameter", f.parameter}});
        }
        dj["formats"] = a;
    }
    if (!disc.structureList.empty()) {
        dj["structureList"] = disc.structureList;
    }
    if (!disc.structures.empty()) {
        json list = json::array();
        for (const auto& [format, data] : disc.structures) {
            list.push_back({{"format", format}, {"data", data}});
        }
        dj["structures"] = list;
    }
    if (!disc.refusedStructures.empty()) {
        dj["refusedStructures"] = disc.refusedStructures;
    }
    if (disc.pseudoOverwrite) {
        dj["pseudoOverwrite"] = true;
    }
    if (disc.romCompatibilityLba != 0) {
        dj["romCompatibilityLba"] = disc.romCompatibilityLba;
    }
    if (disc.dataAreaEnd) {
        dj["dataAreaEnd"] = *disc.dataAreaEnd;
    }
    if (disc.formattedTo) {
        dj["formattedTo"] = *disc.formattedTo;
    }
    if (disc.readSense) {
        dj["readSense"] = triple(*disc.readSense);
    }
}

// The drive's own tables: profiles, features and mode pages as GET CONFIGURATION and MODE
// SENSE give them.
void ReadTables(Reader& r, const json& j, Drive& d) {
    if (r.Field(j, "profiles", "", false) != nullptr) {
        std::vector<uint16_t> profiles;
        r.IntList(j, "profiles", "", profiles, 1, 0xFFFF);
        d.profiles = std::move(profiles);
    }
    if (const json* f = r.Field(j, "features", "", false)) {
        if (!f->is_array()) {
            r.Fail("features must be a list");
            return;
        }
        for (const json& e : *f) {
            if (!e.is_object()) {
                r.Fail("features holds an entry that is not an object");
                return;
            }
            FeatureEntry fe;
            r.Int(e, "code", "features.", fe.code, 0, 0xFFFE, true);
            const std::string at = "features[" + std::to_string(fe.code) + "].";
            r.Bool(e, "remove", at, fe.remove);
            r.Int(e, "version", at, fe.version, 0, 0x0F);
            r.Bool(e, "persistent", at, fe.persistent);
            if (const json* c = r.Field(e, "current", at, false)) {
                if (c->is_boolean()) {
                    fe.current = c->get<bool>();
                } else {
                    r.MediaList(e, "current", at, fe.currentFor);
                    fe.current = true;
                    if (r.ok() && fe.currentFor.empty()) {
                        r.Fail(at + "current must be true, false or a list of media");
                    }
                }
            }
            r.IntList(e, "data", at, fe.data, 0, 255);
            if (r.ok() && (fe.data.size() % 4 != 0 || fe.data.size() > 252)) {
                r.Fail(at + "data must be whole groups of four bytes, at most 252");
            }
            if (r.ok() && fe.remove && (e.contains("data") || e.contains("current"))) {
                r.Fail(at + "remove takes no data and no current");
            }
            if (!r.ok()) {
                return;
            }
            d.features.push_back(std::move(fe));
        }
    }
    if (const json* pages = r.Field(j, "modePages", "", false)) {
        if (!pages->is_array()) {
            r.Fail("modePages must be a list");
            return;
        }
        for (const json& page : *pages) {
            std::vector<uint8_t> bytes;
            r.IntList(json{{"page", page}}, "page", "modePages.", bytes, 0, 255);
            if (!r.ok()) {
                return;
            }
            const uint8_t code = bytes.empty() ? 0 : bytes[0] & 0x3F;
            const std::string at = "modePages[" + std::to_string(code) + "]";
            if (bytes.size() < 2 || bytes[1] + 2u != bytes.size()) {
                r.Fail(at + " must be the page's code, its length and that many bytes");
                return;
            }
            if (code == 0x05 || code == 0x00 || code == 0x3F) {
                r.Fail(at +
                       " cannot be given: page 05h is set by MODE SELECT, 00h and 3Fh are no "
                       "pages");
                return;
            }
            bytes[0] = code;  // PS, SPF: as MODE SENSE answers them
            d.modePages.push_back(std::move(bytes));
        }
    }
}

// The quirks a captured drive showed (see Drive::tocFormats and after).
void ReadCapturedQuirks(Reader& r, const json& q, Drive& d) {
    r.IntList(q, "tocFormats", "quirks.", d.tocFormats, 0, 15);
    if (r.Field(q, "leadOutControl", "quirks.", false) != nullptr) {
        uint8_t control = 0;
        r.Int(q, "leadOutControl", "quirks.", control, 0, 15);
        d.leadOutControl = control;
    }
    r.Bool(q, "bareSessionInfo", "quirks.", d.bareSessionInfo);
    r.Bool(q, "closedLeadInZero", "quirks.", d.closedLeadInZero);
    r.IntList(q, "needDisc", "quirks.", d.needDisc, 0, 255);
    if (r.Field(q, "page2ALength", "quirks.", false) != nullptr) {
        uint8_t length = 0;
        r.Int(q, "page2ALength", "quirks.", length, 20, 28);
        d.page2ALength = length;
    }
}

void WriteCapturedQuirks(const Drive& d, json& q) {
    if (!d.tocFormats.empty()) {
        q["tocFormats"] = d.tocFormats;
    }
    if (d.leadOutControl) {
        q["leadOutControl"] = *d.leadOutControl;
    }
    if (d.bareSessionInfo) {
        q["bareSessionInfo"] = true;
    }
    if (d.closedLeadInZero) {
        q["closedLeadInZero"] = true;
    }
    if (!d.needDisc.empty()) {
        q["needDisc"] = d.needDisc;
    }
    if (d.page2ALength) {
        q["page2ALength"] = *d.page2ALength;
    }
}

// INQUIRY's standard data and vital product data pages, as a captured drive answered them.
void ReadInquiry(Reader& r, const json& j, Drive& d) {
    if (r.Field(j, "inquiry", "", false) != nullptr) {
        r.IntList(j, "inquiry", "", d.inquiry, 0, 255);
        if (r.ok() && (d.inquiry.size() < 36 || d.inquiry.size() != d.inquiry[4] + 5u)) {
            r.Fail("inquiry must be the standard data whole: at least 36 bytes, byte 4 giving "
                   "the length after it");
            return;
        }
    }
    if (const json* pages = r.Field(j, "vpdPages", "", false)) {
        if (!pages->is_array()) {
            r.Fail("vpdPages must be a list");
            return;
        }
        for (const json& page : *pages) {
            std::vector<uint8_t> bytes;
            r.IntList(json{{"page", page}}, "page", "vpdPages.", bytes, 0, 255);
            if (!r.ok()) {
                return;
            }
            if (bytes.size() < 4 || (bytes[2] << 8 | bytes[3]) + 4u != bytes.size()) {
                r.Fail("vpdPages[" + std::to_string(bytes.size() > 1 ? bytes[1] : 0) +
                       "] must be the page's header (type, code, length) and that many bytes");
                return;
            }
            d.vpdPages.push_back(std::move(bytes));
        }
    }
}

void WriteInquiry(const Drive& d, json& j) {
    if (!d.inquiry.empty()) {
        j["inquiry"] = d.inquiry;
    }
    if (!d.vpdPages.empty()) {
        j["vpdPages"] = d.vpdPages;
    }
}

void WriteTables(const Drive& d, json& j) {
    if (d.profiles) {
        j["profiles"] = *d.profiles;
    }
    if (!d.features.empty()) {
        json a = json::array();
        for (const FeatureEntry& f : d.features) {
            json e{{"code", f.code}};
            if (f.remove) {
                e["remove"] = true;
            } else {
                e["version"] = f.version;
                e["persistent"] = f.persistent;
                if (f.currentFor.empty()) {
                    e["current"] = f.current;
                } else {
                    e["current"] = MediaJson(f.currentFor);
                }
                e["data"] = f.data;
            }
            a.push_back(e);
        }
        j["features"] = a;
    }
    if (!d.modePages.empty()) {
        j["modePages"] = d.modePages;
    }
}

// Hexadecimal text of whole CD-Text packs (18 bytes each, at most what READ TOC can carry).
bool HexBytes(const std::string& hex, std::vector<uint8_t>& out) {
    constexpr size_t kPack = 18;
    if (hex.size() % (2 * kPack) != 0 || hex.size() / 2 > 0xFFFF - 2) {
        return false;
    }
    const auto nibble = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

// An ISRC as Q carries it: country and owner in five letters or digits, year and serial in
// seven digits.
bool IsrcFits(const std::string& isrc) {
    if (isrc.size() != 12) {
        return false;
    }
    for (size_t i = 0; i < isrc.size(); ++i) {
        const char c = isrc[i];
        const bool digit = c >= '0' && c <= '9';
        if (!(digit || (i < 5 && c >= 'A' && c <= 'Z'))) {
            return false;
        }
    }
    return true;
}

void ReadDisc(Reader& r, const json& d, Disc& disc) {
    std::string medium, state;
    r.String(d, "medium", "disc.", medium, true);
    r.String(d, "state", "disc.", state, true);
    if (!r.ok()) {
        return;
    }
    disc.medium = FindMedium(medium);
    if (disc.medium == nullptr) {
        r.Fail("disc.medium names an unknown medium \"" + medium + "\"");
        return;
    }
    if (state == "blank") {
        disc.state = DiscState::Blank;
    } else if (state == "appendable") {
        disc.state = DiscState::Appendable;
    } else if (state == "closed") {
        disc.state = DiscState::Closed;
    } else {
        r.Fail("disc.state must be blank, appendable or closed");
        return;
    }
    disc.capacity = disc.medium->capacity;
    r.Int(d, "capacity", "disc.", disc.capacity, 0, kMaxBlock);
    // A description older than the field: a recorded disc was formatted to be recorded.
    disc.format = disc.medium == FindMedium("dvd-rw-ro") || disc.state != DiscState::Blank
                      ? FormatState::Full
                      : FormatState::None;
    std::string format;
    r.String(d, "format", "disc.", format);
    if (format == "none") {
        disc.format = FormatState::None;
    } else if (format == "partial") {
        disc.format = FormatState::Partial;
    } else if (format == "full") {
        disc.format = FormatState::Full;
    } else if (!format.empty()) {
        r.Fail("disc.format must be none, partial or full");
        return;
    }
    if (const json* text = r.Field(d, "cdText", "disc.", false); text != nullptr && !text->is_null()) {
        if (!text->is_object()) {
            r.Fail("disc.cdText must be an object or null");
            return;
        }
        DiscCdText t;
        r.String(*text, "title", "disc.cdText.", t.title, true);
        r.String(*text, "performer", "disc.cdText.", t.performer, true);
        std::string hex;
        r.String(*text, "packs", "disc.cdText.", hex);
        if (r.ok() && !HexBytes(hex, t.packs)) {
            r.Fail("disc.cdText.packs must be whole 18-byte packs in hexadecimal");
            return;
        }
        disc.cdText = std::move(t);
    }
    ReadDiscExtras(r, d, disc);
    if (!r.ok()) {
        return;
    }
    // No list is an empty list: the checks below apply all the same.
    static const json kNoSessions = json::array();
    const json* sessions = r.Field(d, "sessions", "disc.", false);
    if (sessions == nullptr) {
        sessions = &kNoSessions;
    }
    if (!sessions->is_array()) {
        r.Fail("disc.sessions must be a list");
        return;
    }
    int32_t previousEnd = -kMaxBlock;
    int previousNumber = 0;
    for (size_t si = 0; si < sessions->size() && r.ok(); ++si) {
        const json& sj = (*sessions)[si];
        const std::string sw = "disc.sessions[" + std::to_string(si) + "].";
        Session s;
        r.Int(sj, "leadOut", sw, s.leadOut, 0, kMaxBlock, true);
        const json* tracks = r.Field(sj, "tracks", sw, true);
        if (tracks == nullptr || !tracks->is_array() || tracks->empty()) {
            r.Fail(sw + "tracks must be a list of at least one track");
            return;
        }
        for (size_t ti = 0; ti < tracks->size() && r.ok(); ++ti) {
            const json& tj = (*tracks)[ti];
            const std::string tw = sw + "tracks[" + std::to_string(ti) + "].";
            Track t;
            std::string mode;
            r.Int(tj, "number", tw, t.number, 1, 99, true);
            r.String(tj, "mode", tw, mode, true);
            r.Int(tj, "start", tw, t.start, -150, kMaxBlock, true);
            t.pregapStart = t.start;
            r.Int(tj, "pregapStart", tw, t.pregapStart, -150, kMaxBlock);
            r.Int(tj, "end", tw, t.end, 0, kMaxBlock, true);
            r.Int(tj, "flags", tw, t.flags, 0, 0x0B);
            if (r.Field(tj, "nextWritable", tw, false) != nullptr) {
                int32_t nwa = 0;
                r.Int(tj, "nextWritable", tw, nwa, 0, kMaxBlock);
                if (r.ok() && (nwa < t.start || nwa >= t.end || !disc.medium->recordable)) {
                    r.Fail(tw + "nextWritable must lie within the track, on a recordable disc");
                }
                t.nextWritable = nwa;
            }
            if (r.Field(tj, "recordedTo", tw, false) != nullptr) {
                int32_t to = 0;
                r.Int(tj, "recordedTo", tw, to, 1, kMaxBlock);
                if (r.ok() && (to <= t.start || to > t.end || t.nextWritable ||
                               !disc.medium->recordable || disc.medium->family == Family::Cd)) {
                    r.Fail(tw +
                           "recordedTo must lie within a closed track of a recordable DVD or BD");
                }
                t.recordedTo = to;
            }
            r.Bool(tj, "damaged", tw, t.damaged);
            r.Int(tj, "fixedPacket", tw, t.fixedPacket, 0, 0xFFFF);
            if (!r.ok()) {
                return;
            }
            if (mode == "audio") {
                t.mode = TrackMode::Audio;
            } else if (mode == "mode1") {
                t.mode = TrackMode::Mode1;
            } else if (mode == "mode2") {
                t.mode = TrackMode::Mode2;
            } else {
                r.Fail(tw + "mode must be audio, mode1 or mode2");
                return;
            }
            // The first track may carry any number (a disc can start at track 2); the rest
            // follow on by one.
            const bool numberFits = previousNumber == 0 || t.number == previousNumber + 1;
            if (!numberFits || t.pregapStart > t.start || t.start >= t.end ||
                t.pregapStart < previousEnd || t.end > s.leadOut) {
                r.Fail(tw + "number or addresses out of order");
                return;
            }
            const json* extents = r.Field(tj, "extents", tw, false);
            int32_t next = t.pregapStart;
            if (extents != nullptr) {
                if (!extents->is_array()) {
                    r.Fail(tw + "extents must be a list");
                    return;
                }
                for (size_t ei = 0; ei < extents->size() && r.ok(); ++ei) {
                    const json& ej = (*extents)[ei];
                    const std::string ew = tw + "extents[" + std::to_string(ei) + "].";
                    Extent e;
                    r.Int(ej, "lba", ew, e.lba, -150, kMaxBlock, true);
                    r.Int(ej, "count", ew, e.count, 1, kMaxBlock, true);
                    r.String(ej, "file", ew, e.file);
                    r.Int(ej, "offset", ew, e.offset, 0, INT64_MAX);
                    r.Int(ej, "stride", ew, e.stride, 0, 2352);
                    if (!r.ok()) {
                        return;
                    }
                    if (e.lba != next || int64_t{e.lba} + e.count > t.end ||
                        (!e.file.empty() && e.stride != 2048 && e.stride != 2336 &&
                         e.stride != 2352)) {
                        r.Fail(ew + "does not continue the track, or has a bad stride");
                        return;
                    }
                    next = e.lba + e.count;
                    t.extents.push_back(std::move(e));
                }
            }
            // The ISRC: five letters or digits, then seven digits; the indexes past 1 ascending
            // within the track.
            r.String(tj, "isrc", tw, t.isrc);
            if (r.ok() && !t.isrc.empty() && !IsrcFits(t.isrc)) {
                r.Fail(tw + "isrc must be 5 letters or digits and 7 digits");
                return;
            }
            if (const json* marks = r.Field(tj, "indexes", tw, false); marks != nullptr) {
                int32_t after = t.start;
                if (!marks->is_array() || marks->size() > 98) {
                    r.Fail(tw + "indexes must be a list of at most 98 blocks");
                    return;
                }
                for (const json& m : *marks) {
                    if (!m.is_number_integer() || m.get<int64_t>() <= after ||
                        m.get<int64_t>() >= t.end) {
                        r.Fail(tw + "indexes must rise within the track, after its start");
                        return;
                    }
                    after = m.get<int32_t>();
                    t.indexes.push_back(after);
                }
            }
            previousNumber = t.number;
            previousEnd = t.end;
            s.tracks.push_back(std::move(t));
        }
        disc.sessions.push_back(std::move(s));
        previousEnd = disc.sessions.back().leadOut;
    }
    if (r.ok()) {
        r.String(d, "catalog", "disc.", disc.catalog);
        if (r.ok() && !disc.catalog.empty() &&
            (disc.catalog.size() != 13 ||
             !std::all_of(disc.catalog.begin(), disc.catalog.end(),
                          [](char c) { return c >= '0' && c <= '9'; }))) {
            r.Fail("disc.catalog must be 13 digits");
        }
    }
    if (r.ok() && r.Field(d, "unfinishedTrack", "disc.", false) != nullptr) {
        int32_t start = 0;
        r.Int(d, "unfinishedTrack", "disc.", start, 0, kMaxBlock);
        if (r.ok() && (!disc.medium->recordable || disc.state != DiscState::Appendable ||
                       start < disc.RecordedEnd() || start >= disc.capacity)) {
            r.Fail(
                "disc.unfinishedTrack must be a block after the recorded sessions of an "
                "appendable recordable disc");
        }
        disc.unfinishedTrack = start;
    }
    if (r.ok() && r.Field(d, "unfinishedNext", "disc.", false) != nullptr) {
        int32_t next = 0;
        r.Int(d, "unfinishedNext", "disc.", next, 0, kMaxBlock);
        if (r.ok() && (!disc.unfinishedTrack || next <= *disc.unfinishedTrack ||
                       next > disc.capacity || disc.medium->family == Family::Cd ||
                       (disc.medium->rewritable && disc.medium != FindMedium("dvd-rw")))) {
            r.Fail(
                "disc.unfinishedNext must lie after disc.unfinishedTrack, within the disc, on a "
                "DVD or BD written in sequence");
        }
        disc.unfinishedNext = next;
    }
    if (r.ok() && r.Field(d, "sessionOpen", "disc.", false) != nullptr) {
        r.Bool(d, "sessionOpen", "disc.", disc.sessionOpen);
        if (r.ok() && disc.sessionOpen &&
            (!disc.medium->recordable || disc.state != DiscState::Appendable ||
             disc.sessions.empty())) {
            r.Fail("disc.sessionOpen needs an appendable recordable disc with a session");
        }
    }
    if (r.ok() && disc.state == DiscState::Blank && !disc.sessions.empty()) {
        r.Fail("disc.state is blank but the disc has sessions");
    }
    if (r.ok() && disc.state != DiscState::Blank && disc.sessions.empty() &&
        !disc.unfinishedTrack) {
        r.Fail("disc.sessions is empty but the disc is not blank");
    }
}

}  // namespace

std::span<const MediumInfo> AllMedia() {
    return kMedia;
}

const MediumInfo* FindMedium(std::string_view key) {
    for (const MediumInfo& m : kMedia) {
        if (key == m.key) {
            return &m;
        }
    }
    return nullptr;
}

const char* FamilyKey(Family f) {
    switch (f) {
        case Family::Cd:
            return "cd";
        case Family::Dvd:
            return "dvd";
        case Family::Bd:
            return "bd";
        case Family::HdDvd:
            return "hd-dvd";
    }
    return "cd";
}

const char* TrackModeKey(TrackMode m) {
    switch (m) {
        case TrackMode::Audio:
            return "audio";
        case TrackMode::Mode1:
            return "mode1";
        case TrackMode::Mode2:
            return "mode2";
    }
    return "mode1";
}

const char* DiscStateKey(DiscState s) {
    switch (s) {
        case DiscState::Blank:
            return "blank";
        case DiscState::Appendable:
            return "appendable";
        case DiscState::Closed:
            return "closed";
    }
    return "closed";
}

int32_t Disc::RecordedEnd() const {
    return sessions.empty() ? 0 : sessions.back().leadOut;
}

int32_t Disc::DataEnd() const {
    if (!sessions.empty() && sessions.back().tracks.back().recordedTo) {
        return *sessions.back().tracks.back().recordedTo;
    }
    return RecordedEnd();
}

int32_t Disc::NextWritable() const {
    if (unfinishedNext) {
        return *unfinishedNext;  // writing goes on in the open track
    }
    if (sessions.empty()) {
        return 0;
    }
    if (medium->family != Family::Cd) {
        // DVD-R and DVD-RW link a new track in the open session after one ECC block of link
        // loss, and leave the border (border-out, next border-in) after a closed session: 28688
        // blocks after the first, as DVD-R and DVD-RW writers report the second session's start.
        // DVD+R leaves the session's lead-out and the next lead-in, 2048 blocks after every
        // session. BD-R follows on.
        const bool dash = medium->profile == mmc::profile::kDvdR ||
                          medium->profile == mmc::profile::kDvdRwSequential ||
                          medium->profile == mmc::profile::kDvdRDlSequential;
        const bool plus = medium->profile == mmc::profile::kDvdPlusR ||
                          medium->profile == mmc::profile::kDvdPlusRDl;
        if (dash) {
            return RecordedEnd() + (sessionOpen ? 16 : 28688);
        }
        return RecordedEnd() + (plus && !sessionOpen ? 2048 : 0);
    }
    if (sessionOpen) {
        // The next track of the open session, after the 2-second pregap the drive writes.
        return RecordedEnd() + 150;
    }
    // A CD session is followed by its lead-out (90 s after the first session, 30 s after later
    // ones), the next lead-in (60 s) and the next track's pregap (2 s).
    const int32_t leadOut = sessions.size() == 1 ? 6750 : 2250;
    return RecordedEnd() + leadOut + 4500 + 150;
}

const Track* Disc::TrackAt(int32_t lba) const {
    for (const Session& s : sessions) {
        for (const Track& t : s.tracks) {
            if (lba >= t.pregapStart && lba < t.end) {
                return &t;
            }
        }
    }
    return nullptr;
}

const Track* Disc::FindTrack(int number) const {
    for (const Session& s : sessions) {
        for (const Track& t : s.tracks) {
            if (t.number == number) {
                return &t;
            }
        }
    }
    return nullptr;
}

int Disc::FirstTrackNumber() const {
    return sessions.empty() ? 0 : sessions.front().tracks.front().number;
}

int Disc::LastTrackNumber() const {
    return sessions.empty() ? 0 : sessions.back().tracks.back().number;
}

int Disc::TrackCount() const {
    int n = 0;
    for (const Session& s : sessions) {
        n += static_cast<int>(s.tracks.size());
    }
    return n;
}

const SpeedTable& Drive::Speeds(Family f) const {
    switch (f) {
        case Family::Cd:
            return cd;
        case Family::Dvd:
            return dvd;
        case Family::Bd:
            return bd;
        case Family::HdDvd:
            return hdDvd;
    }
    return cd;
}

const SpeedTable& Drive::SpeedsFor(const MediumInfo* m) const {
    for (const auto& [medium, table] : mediumSpeeds) {
        if (medium == m) {
            return table;
        }
    }
    return Speeds(m != nullptr ? m->family : Family::Cd);
}

uint32_t SpeedTable::ReadFor(uint32_t speed) const {
    for (size_t i = 0; i < write.size() && i < writeRead.size(); ++i) {
        if (write[i] == speed) {
            return writeRead[i];
        }
    }
    return read.empty() ? 0 : read.back();
}

const SpeedRamp* SpeedTable::Ramp(bool forWrite, uint32_t speed) const {
    for (const SpeedRamp& r : forWrite ? writeRamps : readRamps) {
        if (r.speed == speed) {
            return &r;
        }
    }
    return nullptr;
}

uint32_t SpeedTable::At(bool forWrite, uint32_t speed, int64_t lba) const {
    const SpeedRamp* ramp = Ramp(forWrite, speed);
    if (ramp == nullptr) {
        return speed;
    }
    // Within a zone, the speed runs linearly from its start to its end; before the first zone
    // the first's start speed holds, after the last the last's end speed.
    const SpeedZone* last = &ramp->zones.back();
    for (const SpeedZone& z : ramp->zones) {
        if (lba < z.startLba) {
            return z.startKbps;
        }
        if (lba <= z.endLba) {
            if (z.endLba == z.startLba) {
                return z.endKbps;
            }
            const double f = static_cast<double>(lba - z.startLba) / (z.endLba - z.startLba);
            return static_cast<uint32_t>(z.startKbps + f * (double(z.endKbps) - z.startKbps));
        }
    }
    return last->endKbps;
}

bool Drive::Reads(const MediumInfo* m) const {
    return std::find(reads.begin(), reads.end(), m) != reads.end();
}

bool Drive::Writes(const MediumInfo* m) const {
    return std::find(writes.begin(), writes.end(), m) != writes.end();
}

bool Drive::WritesFamily(Family f) const {
    return std::any_of(writes.begin(), writes.end(),
                       [f](const MediumInfo* m) { return m->family == f; });
}

std::span<const char* const> ModelNames() {
    static const std::vector<const char*> names = [] {
        std::vector<const char*> out;
        for (const BuiltinModel& m : BuiltinModels()) {
            out.push_back(m.name);
        }
        return out;
    }();
    return names;
}

bool MakeDrive(std::string_view model, Drive& d, std::string& error) {
    for (const BuiltinModel& m : BuiltinModels()) {
        if (model == m.name) {
            const std::string description = BuiltinModelDescription(m.name);
            if (description.empty()) {
                error = "model " + std::string(model) + ": its base is no model";
                return false;
            }
            if (!DriveFromJson(description, d, error)) {
                error = "model " + std::string(model) + ": " + error;
                return false;
            }
            d.model = m.name;
            return true;
        }
    }
    std::string names;
    for (const BuiltinModel& m : BuiltinModels()) {
        names += (names.empty() ? "" : ", ") + std::string(m.name);
    }
    error = "unknown model \"" + std::string(model) + "\" (" + names + ")";
    return false;
}

std::string DriveToJson(const Drive& d) {
    json j;
    j["format"] = 1;
    j["name"] = d.name;
    j["model"] = d.model;
    j["vendor"] = d.vendor;
    j["product"] = d.product;
    j["revision"] = d.revision;
    j["deviceName"] = d.deviceName;
    j["address"] = {d.port, d.bus, d.target, d.lun};
    j["bufferKiB"] = d.bufferKiB;
    if (d.bufferBytes) {
        j["bufferBytes"] = *d.bufferBytes;
    }
    j["reads"] = MediaJson(d.reads);
    j["writes"] = MediaJson(d.writes);
    j["writeModes"] = {{"tao", d.writeModes.tao},
                       {"sao", d.writeModes.sao},
                       {"raw", d.writeModes.raw},
                       {"rw", d.writeModes.rw}};
    if (d.writeModes.packet || d.writeModes.rawR16 || d.writeModes.rawR96p) {
        j["writeModes"]["packet"] = d.writeModes.packet;
        j["writeModes"]["rawR16"] = d.writeModes.rawR16;
        j["writeModes"]["rawR96p"] = d.writeModes.rawR96p;
    }
    j["speeds"] = {{"cd", SpeedJson(d.cd)},
                   {"dvd", SpeedJson(d.dvd)},
                   {"bd", SpeedJson(d.bd)},
                   {"hd-dvd", SpeedJson(d.hdDvd)}};
    for (const auto& [m, t] : d.mediumSpeeds) {
        j["speeds"][m->key] = SpeedJson(t);
    }
    WriteTables(d, j);
    WriteInquiry(d, j);
    j["realTime"] = d.realTime;
    j["operationMs"] = {{"leadIn", d.operationMs.leadInMs},
                        {"closeTrack", d.operationMs.closeTrackMs},
                        {"closeSession", d.operationMs.closeSessionMs},
                        {"finalize", d.operationMs.finalizeMs},
                        {"format", d.operationMs.formatMs},
                        {"blank", d.operationMs.blankMs}};
    j["maxTransferBytes"] = d.maxTransferBytes;
    j["latencyMs"] = d.latencyMs;
    j["memoryTransfers"] = d.memoryTransfers;
    j["quirks"] = {{"lastTrackFor255", d.lastTrackFor255},
                   {"exactSpeeds", d.exactSpeeds},
                   {"performanceToCapacity", d.performanceToCapacity},
                   {"noCurrentPerformance", d.noCurrentPerformance},
                   {"blankPerformanceUnbounded", d.blankPerformanceUnbounded}};
    WriteCapturedQuirks(d, j["quirks"]);
    j["trayOpen"] = d.trayOpen;
    json f;
    f["notReady"] = d.faults.notReady;
    f["becomingReady"] = d.faults.becomingReady;
    f["readErrors"] = d.faults.readErrors;
    f["openFails"] = d.faults.openFails;
    f["gone"] = d.faults.gone;
    f["goneAfter"] = d.faults.goneAfter;
    f["refuseCommands"] = d.faults.refuseCommands;
    f["refusePages"] = d.faults.refusePages;
    f["writeErrors"] = d.faults.writeErrors;
    f["refuseOpc"] = d.faults.refuseOpc;
    f["refuseBup"] = d.faults.refuseBup;
    f["closeFails"] = d.faults.closeFails;
    f["refuseWriteTypes"] = d.faults.refuseWriteTypes;
    j["faults"] = f;
    if (!d.disc) {
        j["disc"] = nullptr;
    } else {
        const Disc& disc = *d.disc;
        json dj;
        dj["medium"] = disc.medium->key;
        dj["state"] = DiscStateKey(disc.state);
        dj["capacity"] = disc.capacity;
        dj["format"] = FormatStateKey(disc.format);
        json sessions = json::array();
        for (const Session& s : disc.sessions) {
            json tracks = json::array();
            for (const Track& t : s.tracks) {
                json extents = json::array();
                for (const Extent& e : t.extents) {
                    extents.push_back({{"lba", e.lba},
                                       {"count", e.count},
                                       {"file", e.file},
                                       {"offset", e.offset},
                                       {"stride", e.stride}});
                }
                json tj{{"number", t.number},
                        {"mode", TrackModeKey(t.mode)},
                        {"pregapStart", t.pregapStart},
                        {"start", t.start},
                        {"end", t.end},
                        {"flags", t.flags},
                        {"extents", extents}};
                if (t.nextWritable) {
                    tj["nextWritable"] = *t.nextWritable;
                }
                if (t.damaged) {
                    tj["damaged"] = true;
                }
                if (t.fixedPacket != 0) {
                    tj["fixedPacket"] = t.fixedPacket;
                }
                if (t.recordedTo) {
                    tj["recordedTo"] = *t.recordedTo;
                }
                if (!t.isrc.empty()) {
                    tj["isrc"] = t.isrc;
                }
                if (!t.indexes.empty()) {
                    tj["indexes"] = t.indexes;
                }
                tracks.push_back(std::move(tj));
            }
            sessions.push_back({{"tracks", tracks}, {"leadOut", s.leadOut}});
        }
        dj["sessions"] = sessions;
        if (disc.cdText) {
            dj["cdText"] = {{"title", disc.cdText->title}, {"performer", disc.cdText->performer}};
            if (!disc.cdText->packs.empty()) {
                std::string hex;
                for (uint8_t b : disc.cdText->packs) {
                    hex += "0123456789abcdef"[b >> 4];
                    hex += "0123456789abcdef"[b & 0x0F];
                }
                dj["cdText"]["packs"] = hex;
            }
        }
        if (!disc.catalog.empty()) {
            dj["catalog"] = disc.catalog;
        }
        if (disc.unfinishedTrack) {
            dj["unfinishedTrack"] = *disc.unfinishedTrack;
        }
        if (disc.unfinishedNext) {
            dj["unfinishedNext"] = *disc.unfinishedNext;
        }
        if (disc.sessionOpen) {
            dj["sessionOpen"] = true;
        }
        WriteDiscExtras(disc, dj);
        j["disc"] = dj;
    }
    return j.dump(2) + "\n";
}

bool DriveFromJson(std::string_view text, Drive& d, std::string& error) {
    error.clear();
    const json j = json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        error = "not a JSON object";
        return false;
    }
    Reader r(error);
    d = Drive{};
    int format = 0;
    r.Int(j, "format", "", format, 1, 1, true);
    r.String(j, "name", "", d.name, true);
    r.String(j, "model", "", d.model);
    r.String(j, "vendor", "", d.vendor);
    r.String(j, "product", "", d.product);
    r.String(j, "revision", "", d.revision);
    r.String(j, "deviceName", "", d.deviceName);
    std::vector<uint8_t> address;
    r.IntList(j, "address", "", address, 0, 255);
    if (r.ok() && j.contains("address") && address.size() != 4) {
        r.Fail("address must list port, bus, target and LUN");
    }
    if (address.size() == 4) {
        d.port = address[0];
        d.bus = address[1];
        d.target = address[2];
        d.lun = address[3];
    }
    r.Int(j, "bufferKiB", "", d.bufferKiB, 0, 0xFFFF);
    if (r.Field(j, "bufferBytes", "", false) != nullptr) {
        uint32_t bytes = 0;
        r.Int(j, "bufferBytes", "", bytes, 0, 0xFFFF * 1024);
        d.bufferBytes = bytes;
    }
    r.MediaList(j, "reads", "", d.reads);
    r.MediaList(j, "writes", "", d.writes);
    if (const json* m = r.Field(j, "writeModes", "", false)) {
        r.Bool(*m, "tao", "writeModes.", d.writeModes.tao);
        r.Bool(*m, "sao", "writeModes.", d.writeModes.sao);
        r.Bool(*m, "raw", "writeModes.", d.writeModes.raw);
        r.Bool(*m, "rw", "writeModes.", d.writeModes.rw);
        r.Bool(*m, "packet", "writeModes.", d.writeModes.packet);
        r.Bool(*m, "rawR16", "writeModes.", d.writeModes.rawR16);
        r.Bool(*m, "rawR96p", "writeModes.", d.writeModes.rawR96p);
    }
    if (const json* s = r.Field(j, "speeds", "", false)) {
        ReadSpeeds(r, *s, d);
    }
    ReadTables(r, j, d);
    ReadInquiry(r, j, d);
    r.Bool(j, "realTime", "", d.realTime);
    if (const json* o = r.Field(j, "operationMs", "", false)) {
        constexpr uint32_t kHour = 3'600'000;
        r.Int(*o, "leadIn", "operationMs.", d.operationMs.leadInMs, 0, kHour);
        r.Int(*o, "closeTrack", "operationMs.", d.operationMs.closeTrackMs, 0, kHour);
        r.Int(*o, "closeSession", "operationMs.", d.operationMs.closeSessionMs, 0, kHour);
        r.Int(*o, "finalize", "operationMs.", d.operationMs.finalizeMs, 0, kHour);
        r.Int(*o, "format", "operationMs.", d.operationMs.formatMs, 0, kHour);
        r.Int(*o, "blank", "operationMs.", d.operationMs.blankMs, 0, kHour);
    }
    // At least one raw CD sector; at most what a WRITE (10) of 2048-byte blocks can carry.
    r.Int(j, "maxTransferBytes", "", d.maxTransferBytes, 2448, 0xFFFF * 2048);
    r.Int(j, "latencyMs", "", d.latencyMs, 0, 10'000);
    r.Bool(j, "memoryTransfers", "", d.memoryTransfers);
    if (const json* q = r.Field(j, "quirks", "", false)) {
        r.Bool(*q, "lastTrackFor255", "quirks.", d.lastTrackFor255);
        r.Bool(*q, "exactSpeeds", "quirks.", d.exactSpeeds);
        r.Bool(*q, "performanceToCapacity", "quirks.", d.performanceToCapacity);
        r.Bool(*q, "noCurrentPerformance", "quirks.", d.noCurrentPerformance);
        r.Bool(*q, "blankPerformanceUnbounded", "quirks.", d.blankPerformanceUnbounded);
        ReadCapturedQuirks(r, *q, d);
    }
    r.Bool(j, "trayOpen", "", d.trayOpen);
    if (const json* f = r.Field(j, "faults", "", false)) {
        r.Bool(*f, "notReady", "faults.", d.faults.notReady);
        r.Int(*f, "becomingReady", "faults.", d.faults.becomingReady, 0, 1000);
        r.IntList(*f, "readErrors", "faults.", d.faults.readErrors, 0, kMaxBlock);
        r.Bool(*f, "openFails", "faults.", d.faults.openFails);
        r.Bool(*f, "gone", "faults.", d.faults.gone);
        r.Int(*f, "goneAfter", "faults.", d.faults.goneAfter, -1, 1'000'000);
        r.IntList(*f, "refuseCommands", "faults.", d.faults.refuseCommands, 0, 255);
        r.IntList(*f, "refusePages", "faults.", d.faults.refusePages, 0, 0x3F);
        r.IntList(*f, "writeErrors", "faults.", d.faults.writeErrors, 0, kMaxBlock);
        r.Bool(*f, "refuseOpc", "faults.", d.faults.refuseOpc);
        r.Bool(*f, "refuseBup", "faults.", d.faults.refuseBup);
        r.Bool(*f, "closeFails", "faults.", d.faults.closeFails);
        r.IntList(*f, "refuseWriteTypes", "faults.", d.faults.refuseWriteTypes, 0, 0x0F);
    }
    if (const json* dj = r.Field(j, "disc", "", false)) {
        if (!dj->is_object()) {
            r.Fail("disc must be an object or null");
        } else {
            Disc disc;
            ReadDisc(r, *dj, disc);
            if (r.ok()) {
                d.disc = std::move(disc);
            }
        }
    }
    return r.ok();
}

Disc DiscFromImage(const MediumInfo* medium, const std::string& file, uint64_t bytes) {
    Disc disc;
    disc.medium = medium;
    disc.state = DiscState::Closed;
    const int32_t blocks = static_cast<int32_t>((bytes + 2047) / 2048);
    Track t;
    t.number = 1;
    t.mode = TrackMode::Mode1;
    t.start = 0;
    t.pregapStart = 0;
    t.end = blocks;
    t.extents.push_back(Extent{0, blocks, file, 0, 2048});
    Session s;
    s.tracks.push_back(std::move(t));
    s.leadOut = blocks;
    disc.sessions.push_back(std::move(s));
    return disc;
}

const char* FormatStateKey(FormatState state) {
    switch (state) {
        case FormatState::None:
            return "none";
        case FormatState::Partial:
            return "partial";
        case FormatState::Full:
            break;
    }
    return "full";
}

Disc BlankDisc(const MediumInfo* medium) {
    Disc disc;
    disc.medium = medium;
    disc.state = DiscState::Blank;
    disc.format = medium == FindMedium("dvd-rw-ro") ? FormatState::Full : FormatState::None;
    disc.capacity = medium->capacity;
    return disc;
}

void KeepMediumFacts(const Disc& from, Disc& to) {
    to.atip = from.atip;
    to.formats = from.formats;
    to.dataAreaEnd = from.dataAreaEnd;
    to.structureList = from.structureList;
    to.refusedStructures = from.refusedStructures;
    to.romCompatibilityLba = from.romCompatibilityLba;
    to.structures = from.structures;
    to.readSense = from.readSense;
}

}  // namespace disclib::vdrive
