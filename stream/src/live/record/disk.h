#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "base/result.h"
#include "stream/src/live/record/byte_sink.h"
#include "stream/src/live/record/record_stop.h"

namespace tovrin::stream {

constexpr std::uint64_t kRecordMinFreeBytes = 2147483648ull;   // to start a recording
constexpr std::uint64_t kRecordKeepFreeBytes = 1073741824ull;  // while it runs
constexpr std::uint64_t kFat32PartLimit = 4187593113ull;

/// Questions about the volume that holds a path, behind an interface so tests can fake a nearly
/// full disk or a FAT32 volume. Stateless; safe from any thread.
class VolumeQueries {
 public:
  virtual ~VolumeQueries() = default;
  /// Bytes available to this user, or none when the query fails.
  virtual std::optional<std::uint64_t> free_bytes(const std::string& path) const = 0;
  /// Whether the volume is FAT (msdos/vfat), or none when the query fails.
  virtual std::optional<bool> is_fat32(const std::string& path) const = 0;
};

/// statvfs and statfs.
const VolumeQueries& system_volume_queries();

struct RecordFolder {
  std::optional<std::uint64_t> part_limit;
  bool fat32 = false;
};

/// Makes sure the folder exists (created only when it is the default one), has room, and tells
/// whether parts must stay under the FAT32 limit.
std::variant<RecordFolder, RecordStop> check_record_folder(const std::string& folder, bool default_folder,
                                                           const VolumeQueries& queries);

/// Local date and time of the recording's start, shared by all its parts.
struct RecordingStamp {
  std::uint16_t year = 0;
  std::uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
RecordingStamp local_stamp_now();

/// "Tovrin YYYY-MM-DD HH-MM-SS[ title][ (n)].mp4" with the title cleaned of anything a file
/// name must not hold.
std::string recording_file_name(const RecordingStamp& stamp, const std::string& title, std::uint32_t part);

/// Development fault switch of a recording.
enum class RecTestHook { Open, Write, Slow };

/// One part's file: every call that reaches the file is counted, so the fault switch can pick it.
class PartWriter final : public ByteSink {
 public:
  PartWriter(int fd, std::optional<RecTestHook> hook) : file_(fd), hook_(hook) {}
  IoResult write_all(std::span<const std::uint8_t> bytes) override;
  IoResult flush() override { return std::nullopt; }

 private:
  FileSink file_;
  std::optional<RecTestHook> hook_;
  std::uint32_t calls_ = 0;
};

struct CapResult {
  std::uint64_t removed_bytes = 0;
  std::uint64_t removed_files = 0;
  bool over = false;
};

/// Removes the oldest recordings in `folder` until it holds at most `cap` bytes. Only regular
/// files named like a recording are touched, and never one of `running` (file names of the parts
/// of the recording under way). An error is the failure to list the folder.
base::Result<CapResult> enforce_record_cap(const std::string& folder, std::uint64_t cap,
                                           const std::set<std::string>& running);

struct SpaceCheck {
  std::uint32_t removed_files = 0;
  std::uint64_t removed_bytes = 0;
};

/// The files of one recording: names, claims, the space check and the cap. Used by the recorder
/// thread only.
class PartSink {
 public:
  PartSink(std::string folder, std::string title, RecordingStamp stamp, std::uint64_t cap,
           std::optional<RecTestHook> hook, std::optional<std::uint64_t> part_limit, const VolumeQueries& queries)
      : folder_(std::move(folder)),
        title_(std::move(title)),
        stamp_(stamp),
        cap_(cap),
        hook_(hook),
        part_limit_(part_limit),
        queries_(queries) {}

  /// Claims the first free name from the wanted number on (never below the last one used).
  std::variant<std::unique_ptr<PartWriter>, RecordStop> open_part(std::uint32_t wanted);
  std::variant<SpaceCheck, RecordStop> check_space();

  std::optional<std::uint64_t> part_limit() const { return part_limit_; }
  const std::optional<std::string>& current_part() const { return current_; }
  std::uint64_t cap() const { return cap_; }
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  std::string title_;
  RecordingStamp stamp_;
  std::uint64_t cap_;
  std::optional<RecTestHook> hook_;
  std::optional<std::uint64_t> part_limit_;
  const VolumeQueries& queries_;
  std::uint32_t last_part_ = 0;
  std::optional<std::string> current_;
  std::set<std::string> parts_;  // file names of every part of this recording
};

}  // namespace tovrin::stream
