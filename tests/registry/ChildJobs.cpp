#include "ChildJobs.h"

#include "TestSupport.h"

#include <registry/Path.h>
#include <registry/Store.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

namespace registry::test {
namespace {

std::optional<std::string> Setting(const char *name)
{
    const char *value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

std::optional<long long> NumberSetting(const char *name)
{
    const std::optional<std::string> text = Setting(name);
    if (!text || text->empty()) {
        return std::nullopt;
    }
    char *end = nullptr;
    const long long number = std::strtoll(text->c_str(), &end, 10);
    if (*end != '\0') {
        return std::nullopt;
    }
    return number;
}

std::u16string Widen(std::string_view ascii)
{
    return {ascii.begin(), ascii.end()};
}

int OverwriteBlobs()
{
    const std::optional<std::string> root = Setting(kRootVariable);
    const std::optional<long long> fd = NumberSetting(kFdVariable);
    const std::optional<long long> first = NumberSetting(kFirstSequenceVariable);
    if (!root || !fd || !first) {
        return kJobBadSettings;
    }
    Store store(*root);
    const Result<CreatedKey> key = store.CreateKey(Store::RootKey(Hive::LocalMachine), kBlobKeyPath);
    if (!key.ok()) {
        return kJobFailed;
    }
    for (auto sequence = static_cast<std::uint64_t>(*first);; ++sequence) {
        if (store.SetValue(key->key, BlobValueName(sequence), ValueType::Binary, BlobPattern(sequence)) != Status::Ok ||
            write(static_cast<int>(*fd), &sequence, sizeof sequence) != sizeof sequence) {
            return kJobFailed;
        }
    }
}

int WriteValues()
{
    const std::optional<std::string> root = Setting(kRootVariable);
    const std::optional<long long> fd = NumberSetting(kFdVariable);
    const std::optional<std::string> tag = Setting(kTagVariable);
    const std::optional<long long> count = NumberSetting(kCountVariable);
    if (!root || !fd || !tag || !count) {
        return kJobBadSettings;
    }
    char ignored = 0;
    ssize_t got = 0;
    while ((got = read(static_cast<int>(*fd), &ignored, 1)) != 0) {
        if (got < 0 && errno != EINTR) {
            return kJobFailed;
        }
    }
    Store store(*root);
    const KeyId machine = Store::RootKey(Hive::LocalMachine);
    for (int i = 0; i < *count; ++i) {
        const Result<CreatedKey> shared = store.CreateKey(machine, kSharedKeyPath);
        if (!shared.ok() ||
            store.SetValue(shared->key, WrittenValueName(*tag, i), ValueType::Binary, WrittenValueData(*tag, i)) !=
                Status::Ok ||
            !store.CreateKey(machine, JoinKeyPath(kSharedParentPath, Widen(*tag) + u"\\" + Widen(std::to_string(i))))
                 .ok()) {
            return kJobFailed;
        }
    }
    return 0;
}

int RunJob(std::string_view job)
{
    if (job == kOverwriteBlobsJob) {
        return OverwriteBlobs();
    }
    if (job == kWriteValuesJob) {
        return WriteValues();
    }
    return kJobBadSettings;
}

// A child does its job while the binary's globals are being set up and exits there, before the
// test runner starts.
[[maybe_unused]] const bool kRanAsChild = [] {
    const char *job = std::getenv(kJobVariable);
    if (job == nullptr) {
        return false;
    }
    int code = kJobFailed;
    try {
        code = RunJob(job);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s: %s\n", job, error.what());
    }
    std::_Exit(code);
}();

} // namespace

std::u16string BlobValueName(std::uint64_t sequence)
{
    return u"Blob" + std::u16string(1, static_cast<char16_t>(u'0' + sequence % kBlobValueCount));
}

std::u16string WrittenValueName(std::string_view tag, int index)
{
    return Widen(tag) + u"-" + Widen(std::to_string(index));
}

std::vector<std::byte> WrittenValueData(std::string_view tag, int index)
{
    return Bytes("written by " + std::string(tag) + " as number " + std::to_string(index));
}

} // namespace registry::test
