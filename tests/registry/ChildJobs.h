// The jobs a child process of the multi-process tests can do, and what the tests and the jobs
// agree on: settings, names and data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace registry::test {

// The environment variables through which a child learns its job and that job's settings.
inline constexpr char kJobVariable[] = "VEXLO_REGISTRY_TEST_JOB";
inline constexpr char kRootVariable[] = "VEXLO_REGISTRY_TEST_ROOT";
inline constexpr char kFdVariable[] = "VEXLO_REGISTRY_TEST_FD";
inline constexpr char kFirstSequenceVariable[] = "VEXLO_REGISTRY_TEST_FIRST_SEQUENCE";
inline constexpr char kTagVariable[] = "VEXLO_REGISTRY_TEST_TAG";
inline constexpr char kCountVariable[] = "VEXLO_REGISTRY_TEST_COUNT";

// Overwrites the values BlobValueName(sequence) of HKLM\kBlobKeyPath with BlobPattern(sequence),
// sequence counting up from the first one given, and writes each sequence number (8 bytes) to the
// descriptor given once its write has returned. Runs until killed.
inline constexpr char kOverwriteBlobsJob[] = "overwrite-blobs";
inline constexpr std::u16string_view kBlobKeyPath = u"Overwritten";
inline constexpr std::uint64_t kBlobValueCount = 4;
std::u16string BlobValueName(std::uint64_t sequence);

// Reads the descriptor given until its other end closes, then opens the store and, for each i
// below the count, writes WrittenValueName(tag, i) into HKLM\kSharedKeyPath and creates
// HKLM\kSharedParentPath\tag\i, one call each.
inline constexpr char kWriteValuesJob[] = "write-values";
inline constexpr std::u16string_view kSharedParentPath = u"Shared";
inline constexpr std::u16string_view kSharedKeyPath = u"Shared\\Common";
std::u16string WrittenValueName(std::string_view tag, int index);
std::vector<std::byte> WrittenValueData(std::string_view tag, int index);

// Exit codes of a job that could not finish.
inline constexpr int kJobBadSettings = 2;
inline constexpr int kJobFailed = 3;

} // namespace registry::test
