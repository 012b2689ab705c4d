// The parsers of resource sections, version resources and icon images against every cut of the
// test module's real data and against random damage, each input in a buffer of exactly its
// size: the sanitizer build fails any read beyond one. Seeds are fixed, so a failure repeats.
#include "TestModuleFiles.h"

#include <win32/Icons.h>
#include <win32/ResourceSection.h>
#include <win32/VersionInfo.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

using Bytes = std::vector<std::byte>;

const char16_t *const kVersionPaths[] = {u"\\", u"\\VarFileInfo\\Translation",
                                         u"\\StringFileInfo\\040904b0\\FileVersion",
                                         u"\\StringFileInfo\\040904b0\\ProductName", u"\\StringFileInfo"};

const win32::ResourceKey kVersion = WORD{16};
const win32::ResourceKey kGroupIcon = WORD{14};
const win32::ResourceKey kIcon = WORD{3};

// Everything a reader does with a section, each value checked to lie within what it came from.
void ReadEverything(std::span<const std::byte> section)
{
    std::optional<win32::ResourceSection> parsed = win32::ResourceSection::Parse(section);
    if (!parsed) {
        return;
    }
    for (const win32::ResourceEntry &entry : parsed->Entries()) {
        ASSERT_GE(entry.data.data(), section.data());
        ASSERT_LE(entry.data.data() + entry.data.size(), section.data() + section.size());
        (void)parsed->Find(entry.type, entry.name, 0);
        const Bytes data(entry.data.begin(), entry.data.end());
        if (entry.type == kVersion) {
            for (const char16_t *path : kVersionPaths) {
                auto value = win32::QueryVersionValue(data, path);
                if (auto *found = std::get_if<win32::VersionValue>(&value); found && !found->bytes.empty()) {
                    ASSERT_GE(found->bytes.data(), data.data());
                    ASSERT_LE(found->bytes.data() + found->bytes.size(), data.data() + data.size());
                }
            }
        } else if (entry.type == kGroupIcon) {
            (void)win32::ChooseIconImage(data, 32, 32, 32);
        } else if (entry.type == kIcon) {
            if (std::optional<win32::IconBitmap> bitmap = win32::DecodeIconImage(data)) {
                ASSERT_EQ(bitmap->pixels.size(),
                          static_cast<size_t>(bitmap->width) * static_cast<size_t>(bitmap->height));
            }
        }
    }
}

class Parsers : public testing::Test {
protected:
    Bytes res_ = testmodule::ReadFile(testmodule::kResFile);
};

TEST_F(Parsers, EveryCutOfTheSectionParsesAsAPrefixOrNotAtAll)
{
    std::optional<win32::ResourceSection> whole = win32::ResourceSection::Parse(res_);
    ASSERT_TRUE(whole);
    std::vector<size_t> offsets;
    for (const win32::ResourceEntry &entry : whole->Entries()) {
        offsets.push_back(static_cast<size_t>(entry.header - res_.data()));
    }
    for (size_t length = 0; length < res_.size(); ++length) {
        const Bytes cut(res_.begin(), res_.begin() + static_cast<std::ptrdiff_t>(length));
        std::optional<win32::ResourceSection> parsed = win32::ResourceSection::Parse(cut);
        if (!parsed) {
            continue;
        }
        // What parses is the entries that fit whole, and nothing made up.
        ASSERT_LE(parsed->Entries().size(), offsets.size()) << length;
        for (size_t i = 0; i < parsed->Entries().size(); ++i) {
            ASSERT_EQ(static_cast<size_t>(parsed->Entries()[i].header - cut.data()), offsets[i]) << length;
            ASSERT_EQ(parsed->Entries()[i].data.size(), whole->Entries()[i].data.size()) << length;
        }
        ReadEverything(cut);
    }
}

TEST_F(Parsers, EveryCutOfTheVersionResourceFailsOrStaysInside)
{
    std::optional<win32::ResourceSection> whole = win32::ResourceSection::Parse(res_);
    ASSERT_TRUE(whole);
    auto found = whole->Find(kVersion, WORD{1}, 0);
    ASSERT_TRUE(std::holds_alternative<const win32::ResourceEntry *>(found));
    const std::span<const std::byte> version = std::get<const win32::ResourceEntry *>(found)->data;
    for (const char16_t *path : kVersionPaths) {
        EXPECT_TRUE(std::holds_alternative<win32::VersionValue>(win32::QueryVersionValue(version, path))) << "whole";
    }
    for (size_t length = 0; length < version.size(); ++length) {
        const Bytes cut(version.begin(), version.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_EQ(win32::VersionInfoLength(cut), 0u) << "a cut root is no version resource: " << length;
        for (const char16_t *path : kVersionPaths) {
            EXPECT_TRUE(std::holds_alternative<DWORD>(win32::QueryVersionValue(cut, path))) << length;
        }
    }
}

TEST_F(Parsers, EveryCutOfAnIconImageIsRefusedOrLacksOnlyWhatMayBeLeftOut)
{
    std::optional<win32::ResourceSection> whole = win32::ResourceSection::Parse(res_);
    ASSERT_TRUE(whole);
    for (const win32::ResourceEntry &entry : whole->Entries()) {
        if (entry.type != kIcon) {
            continue;
        }
        std::optional<win32::IconBitmap> bitmap = win32::DecodeIconImage(entry.data);
        ASSERT_TRUE(bitmap);
        const bool png = entry.data[1] == std::byte{'P'};
        // A 32-bit DIB is whole without its mask: header, then 4 bytes a pixel.
        const size_t withoutMask = 40 + bitmap->pixels.size() * 4;
        // Each length short of the whole, in steps that reach every part of the larger images.
        const size_t step = std::max<size_t>(1, entry.data.size() / 400);
        for (size_t length = 0; length < entry.data.size(); length += step) {
            SCOPED_TRACE("image " + std::to_string(std::get<WORD>(entry.name)) + " cut to " + std::to_string(length));
            const Bytes cut(entry.data.begin(), entry.data.begin() + static_cast<std::ptrdiff_t>(length));
            std::optional<win32::IconBitmap> decoded = win32::DecodeIconImage(cut);
            if (!decoded) {
                continue;
            }
            // Only what may be left out is missing: a 32-bit DIB's mask, or a PNG image's end
            // chunk after all of its pixels.
            if (png) {
                EXPECT_EQ(decoded->pixels, bitmap->pixels);
            } else {
                EXPECT_TRUE(length == withoutMask && entry.data[14] == std::byte{32});
            }
        }
    }
}

TEST_F(Parsers, RandomDamageIsReadWithinItsBytes)
{
    std::mt19937 random(1813);
    for (int round = 0; round < 600; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Bytes damaged = res_;
        const int changes = 1 + round % 16;
        for (int i = 0; i < changes; ++i) {
            const size_t at = random() % damaged.size();
            if (round % 3 == 0 && at + 4 <= damaged.size()) {
                // Lengths and counts are where damage matters: small and huge words.
                const uint32_t value = round % 2 == 0 ? random() % 64 : 0xFFFF0000u | random();
                std::memcpy(damaged.data() + at, &value, sizeof(value));
            } else {
                damaged[at] = static_cast<std::byte>(random());
            }
        }
        ReadEverything(damaged);
    }
}

TEST_F(Parsers, RandomBytesAreRefusedOrReadWithinThem)
{
    std::mt19937 random(1814);
    for (int round = 0; round < 2000; ++round) {
        Bytes bytes(random() % 512);
        for (std::byte &byte : bytes) {
            byte = static_cast<std::byte>(random());
        }
        ReadEverything(bytes);
        (void)win32::QueryVersionValue(bytes, u"\\StringFileInfo\\040904b0\\FileVersion");
        (void)win32::ChooseIconImage(bytes, 16, 16, 32);
        (void)win32::DecodeIconImage(bytes);
    }
}

} // namespace
