#include "DriverWorld.h"

#include <VexloPublic.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct Parsed {
    DEVICE_INFO_RECORD info{};
    CHANNEL_TABLE_RECORD table{};
};

Parsed ParseThroughTheDriver(const std::string &text)
{
    hardware::DeviceDescription description = hardware::DefaultDeviceDescription();
    description.informationText = text;
    DriverWorld world(description);
    EXPECT_EQ(world.Start(), STATUS_SUCCESS);
    auto file = world.Open();
    Parsed parsed;
    EXPECT_EQ(world.Ioctl(*file, IOCTL_GET_DEVICE_INFO, nullptr, 0, &parsed.info, sizeof(parsed.info)).status,
              STATUS_SUCCESS);
    EXPECT_EQ(world.Ioctl(*file, IOCTL_GET_CHANNEL_TABLE, nullptr, 0, &parsed.table, sizeof(parsed.table)).status,
              STATUS_SUCCESS);
    return parsed;
}

std::string Field(const CHAR (&field)[32])
{
    return std::string(field, strnlen(field, sizeof(field)));
}

TEST(InformationText, NamesSerialAndRatesOfAShortText)
{
    Parsed parsed = ParseThroughTheDriver("NAME:Box\rSN:X1\r48:64\r96:32\r");
    EXPECT_EQ(Field(parsed.info.name), "Box");
    EXPECT_EQ(Field(parsed.info.serialNumber), "X1");
    EXPECT_EQ(Field(parsed.info.type), "");
    ASSERT_EQ(parsed.table.count, 2);
    EXPECT_EQ(parsed.table.entries[0].rateCode, 1u);
    EXPECT_EQ(parsed.table.entries[0].maxChannels, 64);
    EXPECT_EQ(parsed.table.entries[1].rateCode, 3u);
    EXPECT_EQ(parsed.table.entries[1].maxChannels, 32);
}

TEST(InformationText, LinesEndedByCrLfMatchNoKeyAfterTheFirst)
{
    Parsed parsed = ParseThroughTheDriver("NAME:Box\r\nSN:X1\r\n48:64\r\n");
    EXPECT_EQ(Field(parsed.info.name), "Box");
    EXPECT_EQ(Field(parsed.info.serialNumber), "");
    EXPECT_EQ(parsed.table.count, 0);
}

TEST(InformationText, LongValuesKeepTheirFirst32CharactersWithoutATerminator)
{
    std::string serial(40, 'S');
    serial.replace(0, 3, "ABC");
    Parsed parsed = ParseThroughTheDriver("SN:" + serial + "\rNAME:N\r");
    EXPECT_EQ(std::memcmp(parsed.info.serialNumber, serial.data(), 32), 0);
    EXPECT_EQ(Field(parsed.info.name), "N") << "the next field is not disturbed";
}

TEST(InformationText, NumbersAndEveryRateKey)
{
    Parsed parsed = ParseThroughTheDriver(
        "ID:77\rDVER:5\r441:1\r48:70000\r882:3\r96:4\r1764:5\r192:6\r3528:7\r384:8\rDSD64:9\rDSD128:10\rXYZ:1\r");
    EXPECT_EQ(parsed.info.id, 77u);
    EXPECT_EQ(parsed.info.deviceVersion, 5u);
    ASSERT_EQ(parsed.table.count, 10);
    const ULONG codes[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10};
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(parsed.table.entries[i].rateCode, codes[i]);
    }
    EXPECT_EQ(parsed.table.entries[1].maxChannels, 4464) << "70000 truncated to 16 bits";
}

TEST(InformationText, TheThirtySecondRateLineIsIgnored)
{
    std::string text;
    for (int i = 1; i <= 32; ++i) {
        text += "48:" + std::to_string(i) + "\r";
    }
    Parsed parsed = ParseThroughTheDriver(text);
    ASSERT_EQ(parsed.table.count, 31);
    EXPECT_EQ(parsed.table.entries[30].maxChannels, 31);
    EXPECT_EQ(parsed.table.entries[31].maxChannels, 0);
}

TEST(InformationText, ALengthBeyondTheBufferIsCutTo2045Bytes)
{
    // The serial line starts so that its value crosses byte 2045 of the text.
    std::string filler = "PAD:" + std::string(2030, 'p') + "\r";
    std::string text = filler + "SN:0123456789AB\r";
    ASSERT_GT(text.size(), 2045u);
    Parsed parsed = ParseThroughTheDriver(text);
    size_t kept = 2045 - filler.size() - 3;
    EXPECT_EQ(Field(parsed.info.serialNumber), std::string("0123456789AB").substr(0, kept));
}

} // namespace
