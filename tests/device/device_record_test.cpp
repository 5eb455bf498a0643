// The device record's rules: media names, the DVD family, size text, free seconds, copies.
#include <gtest/gtest.h>

#include <cstring>

#include "device/device_record.h"

namespace {

// Each disc type code from 0 to 22 has a fixed media name, and some names repeat: 7 and 8 both
// give "DVD-RW", 1 and 10 both "CD-ROM", 2 and 11 both "CD-R", 3 and 12 both "CD-RW".
TEST(DeviceRecord, MediaNamesByDiscType) {
    const std::pair<int32_t, const char*> names[] = {
        {0, "Unknown"},     {1, "CD-ROM"},    {2, "CD-R"},       {3, "CD-RW"},  {4, "DVD-ROM"},
        {5, "DVD-R"},       {6, "DVD-RAM"},   {7, "DVD-RW"},     {8, "DVD-RW"}, {9, "DVD+RW"},
        {10, "CD-ROM"},     {11, "CD-R"},     {12, "CD-RW"},     {13, "DVD+R"}, {14, "Empty"},
        {15, "DVD+R DL"},   {16, "DVD-R DL"}, {17, "BD-ROM"},    {18, "BD-R"},  {19, "BD-RE"},
        {20, "HD-DVD-ROM"}, {21, "HD-DVD-R"}, {22, "HD-DVD-RW"},
    };
    for (const auto& [type, name] : names) {
        // A fresh record for each code, so no name from an earlier case can pass the check.
        DeviceRecord r;
        r.discType = type;
        SetMediaName(r);
        EXPECT_STREQ(r.mediaName, name) << type;
    }
    // Codes outside the table leave the name as it was.
    for (int32_t type : {23, -1, 1000}) {
        DeviceRecord r;
        r.discType = type;
        SetMediaName(r);
        // A new record starts with an empty media name, and an unknown code leaves it empty.
        EXPECT_STREQ(r.mediaName, "") << type;
        // A name set beforehand must survive SetMediaName when the code is unknown.
        SetText(r.mediaName, "DVD-R");
        SetMediaName(r);
        EXPECT_STREQ(r.mediaName, "DVD-R") << type;
    }
}

TEST(DeviceRecord, DvdFamily) {
    // The range runs one past each end of the table, so -1 and 23 are checked as non-DVD too.
    for (int32_t type = -1; type <= 23; ++type) {
        // The family is 4 to 9, 13, 15 and 16: DVD-ROM counts, while 14 ("Empty") and the HD-DVD
        // codes 20 to 22 do not.
        const bool dvd = type == 4 || type == 5 || type == 6 || type == 7 || type == 8 ||
                         type == 9 || type == 13 || type == 15 || type == 16;
        EXPECT_EQ(IsDvdDiscType(type), dvd) << type;
    }
}

TEST(DeviceRecord, SizeTextAndFreeSeconds) {
    struct Case {
        bool blank;
        int64_t used;
        const char* text;
    };
    // Used bytes are shown in units of 1,048,576 with two decimals: 681,574,400 / 1,048,576 =
    // 650.00, and 4,700,000,256 gives 4482.27.
    const Case cases[] = {
        {false, 681'574'400, "650.00 MB"},
        {false, 0, "0.00 MB"},
        {true, 681'574'400, "Blank"},  // blank wins whatever is counted as used
        {false, 4'700'000'256LL, "4482.27 MB"},
    };
    for (const Case& c : cases) {
        DeviceRecord r;
        r.isBlank = c.blank;
        r.usedBytes = c.used;
        SetSizeText(r);
        EXPECT_STREQ(r.sizeText, c.text) << c.used;
    }
    // 737,280,000 / 4800 = 153,600 bytes per second, and 153,599 bytes is under one second, so it
    // rounds down to 0.
    EXPECT_EQ(FreeSecondsOf(737'280'000), 4800u);
    EXPECT_EQ(FreeSecondsOf(153'599), 0u);
    // Only the low 32 bits count: 4 GiB + 153600 bytes is one second.
    EXPECT_EQ(FreeSecondsOf((int64_t{1} << 32) + 153'600), 1u);
}

TEST(DeviceRecord, CopiesOwnTheirSpeedListsAndShareLabels) {
    static const char* const kLabel = "8.0x";
    DeviceRecord original;
    SetText(original.productId, "DRIVE");
    original.writeSpeeds = {{1400, kLabel}, {2800, "16.0x"}};
    original.readSpeeds = {{7056, "40.0x"}};
    DeviceList list;
    list.Append(original);
    // The copy is taken from the list, and then both the list and the original's speed list are
    // emptied, so the copy must hold entries of its own.
    DeviceRecord copy = list.At(0);
    list.Clear();
    original.writeSpeeds.clear();
    ASSERT_EQ(copy.writeSpeeds.size(), 2u);
    EXPECT_EQ(copy.writeSpeeds[0].speed, 1400u);
    EXPECT_EQ(copy.writeSpeeds[0].label, kLabel);  // the same constant text, not a copy of it
    EXPECT_STREQ(copy.productId, "DRIVE");
    DeviceRecord assigned;
    assigned.readSpeeds = {{1, "x"}, {2, "y"}, {3, "z"}};
    // Assigning a record with one read speed over one with three must leave exactly one.
    assigned = copy;
    EXPECT_EQ(assigned.readSpeeds.size(), 1u);  // replaced, not added to
}

TEST(DeviceRecord, ListKeepsOrderWhenRemoving) {
    DeviceList list;
    for (const char* name : {"a", "b", "c"}) {
        DeviceRecord r;
        SetText(r.deviceName, name);
        list.Append(r);
    }
    // Removing the middle entry moves "c" down to index 1 and keeps "a" first.
    list.RemoveAt(1);
    ASSERT_EQ(list.Count(), 2);
    EXPECT_STREQ(list.At(0).deviceName, "a");
    EXPECT_STREQ(list.At(1).deviceName, "c");
}

TEST(DeviceRecordDeath, IndexOutsideTheListIsAProgrammingError) {
    DeviceList list;
    // An index outside the list ends the process with a message naming the index, for both 0 on an
    // empty list and -1.
    EXPECT_DEATH(list.At(0), "index 0");
    EXPECT_DEATH(list.At(-1), "index -1");
}

TEST(DeviceRecord, LongTextIsCutToTheField) {
    DeviceRecord r;
    const std::string longText(300, 'x');
    SetText(r.volumeLabel, longText.c_str());
    // 300 characters are cut to 259, which leaves room for the terminator.
    EXPECT_EQ(std::strlen(r.volumeLabel), 259u);
    SetText(r.driveRoot, "vdrive:a-very-long-drive-name");
    // The drive root is cut to 15 characters: "vdrive:a-very-l".
    EXPECT_STREQ(r.driveRoot, "vdrive:a-very-l");
}

}  // namespace
