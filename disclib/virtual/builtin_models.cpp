// The built-in models: each a description as drive.json holds one, read by the same loader.
// A new model is a new entry here.
#include "disclib/virtual/builtin_models.h"

#include <nlohmann/json.hpp>

namespace disclib::vdrive {

namespace {

constexpr BuiltinModel kModels[] = {
    {"cd-rom", R"({
  "format": 1, "name": "",
  "vendor": "VIRTUAL", "product": "CD-ROM 52X", "revision": "1.00",
  "bufferKiB": 512,
  "reads": ["cd-rom", "cd-r", "cd-rw"],
  "writes": [],
  "speeds": {"cd": {"read": [1764, 3528, 5292, 7056, 9173], "write": []}}
})"},
    {"cd-writer", R"({
  "format": 1, "name": "",
  "vendor": "VIRTUAL", "product": "CD-RW 48X", "revision": "1.00",
  "bufferKiB": 2048,
  "reads": ["cd-rom", "cd-r", "cd-rw"],
  "writes": ["cd-r", "cd-rw"],
  "writeModes": {"tao": true, "sao": true, "raw": true},
  "speeds": {"cd": {"read": [1764, 3528, 5292, 7056, 8467],
                    "write": [706, 1411, 2822, 4234, 5645, 7056, 8467]}}
})"},
    {"dvd-writer", R"({
  "format": 1, "name": "",
  "vendor": "VIRTUAL", "product": "DVD-RW 16X", "revision": "1.00",
  "bufferKiB": 2048,
  "reads": ["cd-rom", "cd-r", "cd-rw", "dvd-rom", "dvd-r", "dvd-ram", "dvd-rw-ro", "dvd-rw",
            "dvd-r-dl", "dvd+rw", "dvd+r", "dvd+r-dl"],
  "writes": ["cd-r", "cd-rw", "dvd-r", "dvd-ram", "dvd-rw-ro", "dvd-rw", "dvd-r-dl", "dvd+rw",
             "dvd+r", "dvd+r-dl"],
  "writeModes": {"tao": true, "sao": true, "raw": true},
  "speeds": {"cd": {"read": [1764, 3528, 5292, 7056, 8467],
                    "write": [706, 1411, 2822, 4234, 5645, 7056, 8467]},
             "dvd": {"read": [2770, 5540, 8310, 11080, 16620, 22160],
                     "write": [2770, 5540, 11080, 22160]}}
})"},
    {"bd-writer", R"({
  "format": 1, "name": "",
  "vendor": "VIRTUAL", "product": "BD-RE 8X", "revision": "1.00",
  "bufferKiB": 4096,
  "reads": ["cd-rom", "cd-r", "cd-rw", "dvd-rom", "dvd-r", "dvd-ram", "dvd-rw-ro", "dvd-rw",
            "dvd-r-dl", "dvd+rw", "dvd+r", "dvd+r-dl", "bd-rom", "bd-r", "bd-re"],
  "writes": ["cd-r", "cd-rw", "dvd-r", "dvd-ram", "dvd-rw-ro", "dvd-rw", "dvd-r-dl", "dvd+rw",
             "dvd+r", "dvd+r-dl", "bd-r", "bd-re"],
  "writeModes": {"tao": true, "sao": true, "raw": true},
  "speeds": {"cd": {"read": [1764, 3528, 5292, 7056, 8467],
                    "write": [706, 1411, 2822, 4234, 5645, 7056, 8467]},
             "dvd": {"read": [2770, 5540, 8310, 11080, 16620, 22160],
                     "write": [2770, 5540, 11080, 22160]},
             "bd": {"read": [4496, 8992, 17984, 35968], "write": [8992, 17984, 26976, 35968]}}
})"},
    // Real drives, each as its published outputs show it (dvd+rw-mediainfo, wodim -prcap and
    // -atip, cd-info, xorriso, cdrskin -minfo; kept with the twin tests in tests/twins/): what
    // it answers otherwise than the generic model it is laid over.
    {"gsa-4040b", R"({
  "base": "dvd-writer",
  "vendor": "HL-DT-ST",
  "product": "DVDRAM GSA-4040B",
  "revision": "A304",
  "quirks": {"exactSpeeds": true},
  "speeds": {"dvd-r": {"read": [4584], "write": [2770, 5540], "writeRead": [4584, 4584]}}
})"},
    {"wh16ns40", R"({
  "base": "bd-writer",
  "vendor": "HL-DT-ST",
  "product": "BD-RE  WH16NS40",
  "revision": "1.00",
  "quirks": {"noCurrentPerformance": true},
  "speeds": {"bd-r": {"read": [26976],
                      "write": [17984, 26976, 35968, 44960, 53952],
                      "writeRead": [26976, 26976, 26976, 26976, 26976],
                      "writeCav": [26976, 35968, 44960, 53952]}}
})"},
    {"drw-2014l1t", R"({
  "base": "dvd-writer",
  "vendor": "ASUS",
  "product": "DRW-2014L1T",
  "revision": "1.02",
  "quirks": {"performanceToCapacity": true, "noCurrentPerformance": true},
  "speeds": {"dvd-r": {"read": [5540], "write": [5540], "writeRead": [5540]}}
})"},
    {"gsa-h31n", R"({
  "base": "dvd-writer",
  "vendor": "HL-DT-ST",
  "product": "DVD+-RW GSA-H31N",
  "revision": "B109",
  "quirks": {"noCurrentPerformance": true, "blankPerformanceUnbounded": true},
  "speeds": {"dvd-r": {"read": [11080],
                       "write": [5540, 11080, 16620, 22160],
                       "writeRead": [11080, 11080, 11080, 11080]}}
})"},
    {"guc0n", R"({
  "base": "dvd-writer",
  "vendor": "HL-DT-ST",
  "product": "DVDRAM GUC0N",
  "revision": "AS01",
  "speeds": {"dvd-r": {"read": [5540], "write": [5540], "writeRead": [5540]}}
})"},
    {"bt20n", R"({
  "base": "bd-writer",
  "vendor": "HL-DT-ST",
  "product": "BD-RE BT20N",
  "revision": "KV01",
  "quirks": {"exactSpeeds": true},
  "speeds": {"dvd+r-dl": {"read": [11079],
                          "write": [3324, 5540],
                          "writeRead": [11079, 11079],
                          "writeRamps": [{"speed": 5540,
                                          "zones": [[0, 3324, 219903, 3324],
                                                    [219904, 5540, 3953919, 5540],
                                                    [3953920, 3324, 4173823, 3324]]}]}}
})"},
    {"gsa-4083n", R"({
  "base": "dvd-writer",
  "vendor": "HL-DT-ST",
  "product": "DVDRAM GSA-4083N",
  "revision": "1.00",
  "quirks": {"performanceToCapacity": true, "exactSpeeds": true},
  "speeds": {"dvd-rw": {"read": [4584], "write": [2770], "writeRead": [4584]}}
})"},
    {"sh-s182m", R"({
  "base": "dvd-writer",
  "vendor": "TSSTcorp",
  "product": "CD/DVDW SH-S182M",
  "revision": "SB00",
  "quirks": {"performanceToCapacity": true},
  "speeds": {"dvd-ram": {"read": [4155], "write": [2770, 4155], "writeRead": [4155, 4155]}}
})"},
    {"drw-24b1st", R"({
  "base": "dvd-writer",
  "vendor": "ASUS",
  "product": "DRW-24B1ST   i",
  "revision": "1.00",
  "quirks": {"noCurrentPerformance": true},
  "speeds": {"dvd+rw": {"read": [11080], "write": [5540], "writeRead": [11080]}}
})"},
    {"drw-1608p2", R"({
  "base": "dvd-writer",
  "vendor": "ASUS",
  "product": "DRW-1608P2",
  "revision": "1.41",
  "quirks": {"noCurrentPerformance": true},
  "speeds": {"dvd+rw": {"read": [3324, 5540], "write": [3324, 5540], "writeRead": [3324, 5540]}}
})"},
    {"dw1640", R"({
  "base": "dvd-writer",
  "vendor": "BENQ",
  "product": "DVD DD DW1640",
  "revision": "BSRB",
  "speeds": {"dvd+rw": {"read": [7181], "write": [3324, 5540], "writeRead": [7181, 7181]}}
})"},
    {"nd-3540a", R"({
  "base": "dvd-writer",
  "vendor": "_NEC",
  "product": "DVD_RW ND-3540A",
  "revision": "1.04",
  "speeds": {"dvd+rw": {"read": [6925],
                        "write": [3324, 5540],
                        "writeRead": [6925, 6925],
                        "page2A": {"maxRead": 6925,
                                   "maxWrite": 8467,
                                   "write": [8467, 7056, 5645, 4234, 2822, 1411]}}}
})"},
    {"cdrw241040b", R"({
  "base": "cd-writer",
  "inquiry": [5, 128, 0, 2, 91, 0, 0, 0, 84, 68, 75, 32, 32, 32, 32, 32, 67, 68, 82, 87, 50, 52,
              49, 48, 52, 48, 66, 32, 32, 32, 32, 32, 53, 55, 83, 50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
              0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
              0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0],
  "vendor": "TDK",
  "product": "CDRW241040B",
  "revision": "57S2",
  "bufferBytes": 1966272,
  "writeModes": {"tao": true,
                 "sao": true,
                 "raw": true,
                 "packet": true,
                 "rawR16": true,
                 "rawR96p": true},
  "profiles": [10, 9, 8, 2]
})"},
    {"gce-8526b", R"({
  "base": "cd-writer",
  "inquiry": [5, 128, 2, 2, 91, 0, 0, 0, 72, 76, 45, 68, 84, 45, 83, 84, 67, 68, 45, 82, 87, 32,
              71, 67, 69, 45, 56, 53, 50, 54, 66, 32, 49, 46, 48, 51, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
              0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
              0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0],
  "vendor": "HL-DT-ST",
  "product": "CD-RW GCE-8526B",
  "revision": "1.03",
  "quirks": {"page2ALength": 24},
  "bufferBytes": 1951488,
  "writeModes": {"tao": true,
                 "sao": true,
                 "raw": true,
                 "packet": true,
                 "rawR16": true,
                 "rawR96p": true},
  "profiles": [10, 9, 8, 2]
})"},
    {"ihas424", R"({
  "base": "dvd-writer",
  "vendor": "ATAPI",
  "product": "iHAS424   B",
  "revision": "GL1A"
})"},
    {"gu10n", R"({
  "base": "dvd-writer",
  "vendor": "HL-DT-ST",
  "product": "DVDRAM GU10N",
  "revision": "MX05",
  "bufferKiB": 1024,
  "reads": ["cd-rom", "cd-r", "cd-rw", "dvd-rom", "dvd-r", "dvd-ram", "dvd-rw-ro", "dvd-rw",
            "dvd+rw", "dvd+r"],
  "writes": ["cd-r", "cd-rw", "dvd-r", "dvd-ram", "dvd-rw-ro", "dvd-rw", "dvd+rw", "dvd+r"],
  "speeds": {"cd": {"read": [4234], "write": [706, 1764, 2822, 4234]}},
  "features": [{"code": 55,
                "version": 0,
                "persistent": false,
                "current": true,
                "data": [0, 7, 0, 0]}]
})"},
    {"gh24nsd1", R"({
  "base": "dvd-writer",
  "vendor": "HL-DT-ST",
  "product": "DVDRAM GH24NSD1",
  "revision": "LG00"
})"},
    {"dvr-221l", R"({
  "base": "dvd-writer",
  "vendor": "PIONEER",
  "product": "DVD-RW DVR-221L",
  "revision": "1.00",
  "writeModes": {"tao": true, "sao": true, "raw": false},
  "profiles": [21, 22, 43, 27, 26, 20, 19, 18, 17, 16, 10, 9, 8, 2],
  "speeds": {"dvd+r": {"read": [16620], "write": [5540, 11080, 16620, 22160, 27700]}}
})"},
    {"gt50n", R"({
  "base": "dvd-writer",
  "vendor": "HL-DT-ST",
  "product": "DVDRAM GT50N",
  "revision": "LC02",
  "writeModes": {"tao": true, "sao": true, "raw": false},
  "profiles": [18, 43, 27, 26, 22, 21, 20, 19, 17, 16, 10, 9, 8, 2],
  "speeds": {"dvd+rw": {"read": [8310], "write": [5540]}}
})"},
};

}  // namespace

std::span<const BuiltinModel> BuiltinModels() {
    return kModels;
}

namespace {

// Depth keeps a base that names itself, directly or round about, from recursing for ever.
nlohmann::json Resolved(std::string_view name, int depth) {
    for (const BuiltinModel& m : kModels) {
        if (name != m.name)
            continue;
        nlohmann::json j = nlohmann::json::parse(m.description);
        const auto base = j.find("base");
        if (base == j.end() || !base->is_string())
            return j;
        const std::string baseName = *base;
        j.erase("base");
        nlohmann::json under = depth < 4 ? Resolved(baseName, depth + 1) : nlohmann::json();
        if (!under.is_object())
            return nlohmann::json();
        under.merge_patch(j);
        return under;
    }
    return nlohmann::json();
}

}  // namespace

std::string BuiltinModelDescription(std::string_view name) {
    const nlohmann::json j = Resolved(name, 0);
    return j.is_object() ? j.dump() : std::string();
}

}  // namespace disclib::vdrive
