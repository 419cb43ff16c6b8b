/*
 * Manages a recording's files on disk: it vets the folder, builds file names, creates part files
 * and deletes older recordings to stay under a size cap. check_record_folder decides whether the
 * folder can be used and whether parts need a size limit. PartSink then opens the parts and
 * remembers their names, and its check_space hands those names to enforce_record_cap so that they
 * are spared. The name format ties both ends together: is_recording_name must accept what
 * recording_file_name builds, or the cap would no longer count those files.
 */
#include "stream/src/live/record/disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>
#include <vector>

#include "stream/src/live/record/record_log.h"

namespace tovrin::stream {

namespace {

class SystemVolumes final : public VolumeQueries {
 public:
  std::optional<std::uint64_t> free_bytes(const std::string& path) const override {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) {
      return std::nullopt;
    }
    // The cast widens the block count before the multiplication, so a large volume cannot overflow
    // a narrower type.
    return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  }
  std::optional<bool> is_fat32(const std::string& path) const override {
    struct statfs info {};
    if (::statfs(path.c_str(), &info) != 0) {
      return std::nullopt;
    }
    return info.f_type == MSDOS_SUPER_MAGIC;
  }
};

// Decodes UTF-8, dropping invalid bytes. Gives code points.
std::vector<char32_t> decode(const std::string& text, bool* valid = nullptr) {
  std::vector<char32_t> out;
  if (valid != nullptr) {
    *valid = true;
  }
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte gives the number of continuation bytes, 0 to 3; -1 marks a byte that cannot
    // start a sequence.
    int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
    char32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    // A sequence cut off by the end of the text is refused here, before the loop reads past it.
    bool ok = extra >= 0 && i + static_cast<std::size_t>(extra) < text.size() + (extra == 0 ? 1 : 0);
    for (int k = 1; ok && k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      ok = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, surrogates and values above 0x10FFFF. The pair C0 AF, for instance,
    // would decode to 0x2F, which is below the two-byte minimum of 0x80.
    ok = ok && cp >= kMin[extra < 0 ? 0 : extra] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    if (!ok) {
      if (valid != nullptr) {
        *valid = false;
      }
      // Skips one byte, not the whole expected sequence, so a good character after a broken lead
      // byte survives: C3 41 loses C3 and keeps "A".
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_dropped(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
    return true;
  }
  constexpr std::u32string_view kForbidden = U"<>:\"/\\|?*";
  return kForbidden.find(c) != std::u32string_view::npos;
}

void trim_end(std::vector<char32_t>& s) {
  while (!s.empty() && is_white_space(s.back())) {
    s.pop_back();
  }
}

// Filters first, then trims the front, cuts and trims the end. The result may be empty, and
// recording_file_name then leaves the title out.
std::string clean_title(const std::string& title) {
  std::vector<char32_t> kept;
  for (char32_t c : decode(title)) {
    // A run of dots becomes one, so no ".." ever reaches a file name.
    if (is_dropped(c) || (c == U'.' && !kept.empty() && kept.back() == U'.')) {
      continue;
    }
    kept.push_back(c);
  }
  const auto first = std::find_if_not(kept.begin(), kept.end(), is_white_space);
  kept.erase(kept.begin(), first);
  // Counts code points, so the cut never splits a character. 40 of them take at most 160 bytes in
  // UTF-8, which keeps the full name under the usual 255-byte limit. The cut can leave a space at
  // the end, hence trim_end comes after it.
  if (kept.size() > 40) {
    kept.resize(40);
  }
  trim_end(kept);
  std::string out;
  for (char32_t c : kept) {
    encode(c, out);
  }
  return out;
}

std::string stamp_text(const RecordingStamp& s) {
  char text[32];
  // Fixed widths and zero padding make the text sort in time order, which enforce_record_cap
  // relies on. Even the largest field values need 25 characters plus the terminator, so 32 bytes
  // are enough.
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u-%02u-%02u", unsigned{s.year}, unsigned{s.month},
                unsigned{s.day}, unsigned{s.hour}, unsigned{s.minute}, unsigned{s.second});
  return text;
}

// Decides which files the cap may count and delete, so it is strict about the start: 7 characters
// of prefix, then 19 of stamp. Digits are checked for being digits, not for a valid date. Whatever
// stands between the stamp and the extension is accepted, and the extension may be in either case.
bool is_recording_name(const std::string& name) {
  constexpr std::string_view kPrefix = "Tovrin ";
  constexpr std::string_view kPattern = "DDDD-DD-DD DD-DD-DD";
  bool valid = true;
  decode(name, &valid);
  if (!valid || name.size() < kPrefix.size() + kPattern.size() + 4 || name.compare(0, kPrefix.size(), kPrefix) != 0) {
    return false;
  }
  for (std::size_t i = 0; i < kPattern.size(); ++i) {
    const char c = name[kPrefix.size() + i];
    if (kPattern[i] == 'D' ? (c < '0' || c > '9') : c != kPattern[i]) {
      return false;
    }
  }
  std::string ext = name.substr(name.size() - 4);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  return ext == ".mp4";
}

}  // namespace

const VolumeQueries& system_volume_queries() {
  static const SystemVolumes volumes;
  return volumes;
}

std::variant<RecordFolder, RecordStop> check_record_folder(const std::string& folder, bool default_folder,
                                                           const VolumeQueries& queries) {
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) {
    // A folder that is not the default one is not created: if it is gone, the recording stops with
    // Folder.
    if (!default_folder) {
      return RecordStop::Folder;
    }
    std::filesystem::create_directories(folder, error);
    if (error || !std::filesystem::is_directory(folder, error)) {
      return RecordStop::Folder;
    }
  }
  const auto free = queries.free_bytes(folder);
  if (!free) {
    return RecordStop::Folder;
  }
  if (*free < kRecordMinFreeBytes) {
    return RecordStop::DiskFull;
  }
  RecordFolder result;
  // A failed query counts as not FAT32, so the recording goes on without a part limit.
  result.fat32 = queries.is_fat32(folder).value_or(false);
  if (result.fat32) {
    result.part_limit = kFat32PartLimit;
  }
  return result;
}

RecordingStamp local_stamp_now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return {static_cast<std::uint16_t>(local.tm_year + 1900), static_cast<std::uint8_t>(local.tm_mon + 1),
          static_cast<std::uint8_t>(local.tm_mday),         static_cast<std::uint8_t>(local.tm_hour),
          static_cast<std::uint8_t>(local.tm_min),          static_cast<std::uint8_t>(local.tm_sec)};
}

std::string recording_file_name(const RecordingStamp& stamp, const std::string& title, std::uint32_t part) {
  std::string name = "Tovrin " + stamp_text(stamp);
  const std::string cleaned = clean_title(title);
  if (!cleaned.empty()) {
    name += " " + cleaned;
  }
  // The first part carries no number; the second ends in " (2)".
  if (part >= 2) {
    name += " (" + std::to_string(part) + ")";
  }
  return name + ".mp4";
}

IoResult PartWriter::write_all(std::span<const std::uint8_t> bytes) {
  const std::uint32_t call = ++calls_;
  // The first call goes through, so the single write of Fmp4Writer::write_init succeeds and the
  // fault hits the first fragment instead.
  if (hook_ == RecTestHook::Write && call > 1) {
    return IoError{0, "TOVRIN_DEV_REC_FAIL=write"};
  }
  if (hook_ == RecTestHook::Slow && call == 2) {
    std::this_thread::sleep_for(std::chrono::seconds(11));
  }
  return file_.write_all(bytes);
}

std::variant<std::unique_ptr<PartWriter>, RecordStop> PartSink::open_part(std::uint32_t wanted) {
  if (hook_ == RecTestHook::Open) {
    return RecordStop::Folder;
  }
  // Numbers only rise within a recording. If part 1 had to take number 2 because its name was in
  // use, a request for part 2 gets 3.
  const std::uint32_t first = std::max(wanted, last_part_ + 1);
  for (std::uint32_t n = first; n <= first + 100; ++n) {
    const std::string name = recording_file_name(stamp_, title_, n);
    const std::string path = folder_ + "/" + name;
    // O_EXCL makes the check for an existing file and its creation one step, so a file already
    // there is never overwritten. O_NOFOLLOW refuses a symbolic link at that name.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      last_part_ = n;
      current_ = path;
      parts_.insert(name);
      // The descriptor now belongs to the writer, whose FileSink closes it.
      return std::make_unique<PartWriter>(fd, hook_);
    }
    if (errno == EEXIST) {
      continue;
    }
    return errno == ENOSPC || errno == EDQUOT ? RecordStop::DiskFull : RecordStop::Folder;
  }
  return RecordStop::Folder;
}

std::variant<SpaceCheck, RecordStop> PartSink::check_space() {
  // A failed free-space query does not stop the recording; only a known low value does.
  if (const auto free = queries_.free_bytes(folder_); free && *free < kRecordKeepFreeBytes) {
    return RecordStop::DiskFull;
  }
  const auto capped = enforce_record_cap(folder_, cap_, parts_);
  if (!capped) {
    return RecordStop::Folder;
  }
  const CapResult& result = capped.value();
  if (result.over) {
    // The stop value has no room for the removal counts, so they are logged here or lost.
    if (result.removed_files > 0) {
      record_log().info("recording: cap removed {} files ({} MB)", result.removed_files,
                        result.removed_bytes / 1048576);
    }
    return RecordStop::SizeLimit;
  }
  return SpaceCheck{static_cast<std::uint32_t>(std::min<std::uint64_t>(result.removed_files, UINT32_MAX)),
                    result.removed_bytes};
}

base::Result<CapResult> enforce_record_cap(const std::string& folder, std::uint64_t cap,
                                           const std::set<std::string>& running) {
  CapResult result;
  if (cap == 0) {
    return result;
  }
  const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = dir_fd >= 0 ? ::fdopendir(dir_fd) : nullptr;
  if (dir == nullptr) {
    // errno is saved first, because close may change it.
    const int code = errno;
    if (dir_fd >= 0) {
      ::close(dir_fd);
    }
    return base::make_error("record_cap", std::string("list: ") + std::strerror(code));
  }
  struct Candidate {
    std::string name;
    std::string key;
    std::timespec modified;
    std::uint64_t size;
    bool current;
  };
  std::vector<Candidate> candidates;
  std::uint64_t skipped = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (!is_recording_name(name)) {
      continue;
    }
    struct stat info {};
    // Not following links: a link named like a recording is not one of ours.
    if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      ++skipped;
      continue;
    }
    if (!S_ISREG(info.st_mode)) {
      continue;
    }
    // Characters 7 to 25 are the stamp that is_recording_name has just checked.
    candidates.push_back(
        {name, name.substr(7, 19), info.st_mtim, static_cast<std::uint64_t>(info.st_size), running.count(name) > 0});
  }
  // Oldest first by the stamp in the name. Parts of one recording share a stamp, so the
  // modification time orders them.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.key != b.key) {
      return a.key < b.key;
    }
    return a.modified.tv_sec != b.modified.tv_sec ? a.modified.tv_sec < b.modified.tv_sec
                                                  : a.modified.tv_nsec < b.modified.tv_nsec;
  });
  std::uint64_t total = 0;
  std::uint64_t running_total = 0;
  for (const Candidate& c : candidates) {
    total += c.size;
    running_total += c.current ? c.size : 0;
  }
  bool walked_all = true;
  // Deletes from the oldest until the total fits. With a cap of 100 and files of 40, 50 and a
  // running 30, the total of 120 drops to 80 after the first, and the second stays.
  for (const Candidate& c : candidates) {
    if (total <= cap) {
      walked_all = false;
      break;
    }
    if (c.current) {
      continue;
    }
    if (::unlinkat(dir_fd, c.name.c_str(), 0) == 0) {
      ++result.removed_files;
      result.removed_bytes += c.size;
      total -= c.size;
    } else {
      // The size stays in the total, so the loop makes up for this file by going on to newer ones.
      ++skipped;
    }
  }
  ::closedir(dir);
  // The running recording's own parts together decide "over", not one part alone: earlier parts
  // of it are never removed either.
  result.over = walked_all && total > cap && running_total > cap;
  if (skipped > 0) {
    record_log().warn("recording: the cap skipped recordings it could not remove files={}", skipped);
  }
  return result;
}

}  // namespace tovrin::stream
