/*
 * Checks how recordings are named, where they may be written and how old ones make way for new
 * ones. The tests work on sparse files in a fresh temporary folder, while FakeVolumes supplies the
 * free space and the kind of file system, so a full or FAT32 disk needs no real one. PartSink
 * claims a file name in open_part, and its check_space weighs the folder against the cap, which
 * other tests do through enforce_record_cap directly. The folder check and PartSink answer with
 * either the wanted value or a RecordStop reason.
 */
#include "stream/src/live/record/disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "stream/src/live/record/tests/test_media.h"

namespace tovrin::stream {
namespace {

namespace fs = std::filesystem;
// Appears in names as 2025-03-07 21-04-09; the one-digit month, day, minute and second show the
// zero padding.
constexpr RecordingStamp kStamp{2025, 3, 7, 21, 4, 9};
constexpr std::uint64_t kGiB = 1ull << 30;

// Takes a string, not a char, because the Cyrillic letter it repeats is more than one byte in
// UTF-8.
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) {
    out += piece;
  }
  return out;
}

using testing::FakeVolumes;

TEST(RecordingNames, TitlesAreCleanedAndBounded) {
  struct Case {
    std::string title;
    std::uint32_t part;
    std::string name;
  };
  // Parts 0 and 1 get no number, the later ones shown do. In the path case the separators go
  // before the dots are merged: "../../etc" becomes "....etc" and then ".etc", where the other
  // order would leave two dots.
  const Case cases[] = {
      {"  Night raid: level 2?  ", 1, "Tovrin 2025-03-07 21-04-09 Night raid level 2.mp4"},
      {"  Night raid: level 2?  ", 3, "Tovrin 2025-03-07 21-04-09 Night raid level 2 (3).mp4"},
      {"", 0, "Tovrin 2025-03-07 21-04-09.mp4"},
      {"", 2, "Tovrin 2025-03-07 21-04-09 (2).mp4"},
      {" <>:\"/\\|?* \t", 1, "Tovrin 2025-03-07 21-04-09.mp4"},
      // 60 characters keep 40; the cut leaves a blank at the end, which goes.
      {"abcdefghijklmnopqrstuvwxyz0123456789abc defghijklmnopqrstuvw", 1,
       "Tovrin 2025-03-07 21-04-09 abcdefghijklmnopqrstuvwxyz0123456789abc.mp4"},
      // Characters, not bytes: 41 Cyrillic letters keep 40.
      {repeat("ж", 41), 1, "Tovrin 2025-03-07 21-04-09 " + repeat("ж", 40) + ".mp4"},
      // No path can be smuggled in: separators and controls go, dot runs shrink to one.
      {"../../etc/passwd\x01\n", 1, "Tovrin 2025-03-07 21-04-09 .etcpasswd.mp4"},
      {"a..b\xff\xfe c", 1, "Tovrin 2025-03-07 21-04-09 a.b c.mp4"},
      {"\xC2\x85 x \xE3\x80\x80", 1, "Tovrin 2025-03-07 21-04-09 x.mp4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(recording_file_name(kStamp, c.title, c.part), c.name) << c.title;
  }
}

// Each test gets its own folder and its own volume answers, so a change to volumes_ does not reach
// the next test.
class RecordFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::temp_dir(); }
  void TearDown() override { fs::remove_all(dir_); }
  void make(const std::string& name, std::uint64_t size, int age_s = 0) {
    const std::string path = dir_ + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);  // sparse: sizes cost no disk
    ::close(fd);
    // A larger age_s means a later write time: 20 is 980 s ago, 10 is 990 s ago.
    const auto when = fs::file_time_type::clock::now() - std::chrono::seconds(1000 - age_s);
    fs::last_write_time(path, when);
  }
  bool exists(const std::string& name) const { return fs::exists(dir_ + "/" + name); }
  std::string dir_;
  FakeVolumes volumes_;
};

TEST_F(RecordFolderTest, FolderCheckCreatesOnlyTheDefaultAndReadsTheVolume) {
  const std::string missing = dir_ + "/a/b";
  EXPECT_EQ(std::get<RecordStop>(check_record_folder(missing, false, volumes_)), RecordStop::Folder);
  EXPECT_FALSE(fs::exists(missing));
  // With the second argument true, missing folders are created, parents included; a plain file in
  // the way still gives Folder.
  ASSERT_TRUE(std::holds_alternative<RecordFolder>(check_record_folder(missing, true, volumes_)));
  EXPECT_TRUE(fs::is_directory(missing));
  make("file", 1);
  EXPECT_EQ(std::get<RecordStop>(check_record_folder(dir_ + "/file", true, volumes_)), RecordStop::Folder);

  // The limit itself is enough, one byte less is DiskFull. Unknown free space refuses the folder,
  // whereas an unknown file system further down counts as not FAT32.
  volumes_.free = kRecordMinFreeBytes;
  EXPECT_FALSE(std::get<RecordFolder>(check_record_folder(dir_, false, volumes_)).part_limit);
  volumes_.free = kRecordMinFreeBytes - 1;
  EXPECT_EQ(std::get<RecordStop>(check_record_folder(dir_, false, volumes_)), RecordStop::DiskFull);
  volumes_.free = std::nullopt;
  EXPECT_EQ(std::get<RecordStop>(check_record_folder(dir_, false, volumes_)), RecordStop::Folder);
  volumes_.free = 10 * kGiB;
  volumes_.fat = true;
  const auto fat = std::get<RecordFolder>(check_record_folder(dir_, false, volumes_));
  EXPECT_TRUE(fat.fat32);
  EXPECT_EQ(fat.part_limit, kFat32PartLimit);
  volumes_.fat = std::nullopt;
  EXPECT_FALSE(std::get<RecordFolder>(check_record_folder(dir_, false, volumes_)).fat32);
}

TEST_F(RecordFolderTest, PartsClaimTheNextFreeNameAndNeverGoBack) {
  PartSink sink(dir_, "t", kStamp, 0, std::nullopt, std::nullopt, volumes_);
  make("Tovrin 2025-03-07 21-04-09 t.mp4", 1);
  make("Tovrin 2025-03-07 21-04-09 t (2).mp4", 1);
  make("Tovrin 2025-03-07 21-04-09 t (3).mp4", 1);
  // The first three names are taken, so part 1 lands on (4). Part 2 has to go on from there to
  // (5), although its own number is lower.
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<PartWriter>>(sink.open_part(1)));
  EXPECT_EQ(sink.current_part(), dir_ + "/Tovrin 2025-03-07 21-04-09 t (4).mp4");
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<PartWriter>>(sink.open_part(2)));
  EXPECT_EQ(sink.current_part(), dir_ + "/Tovrin 2025-03-07 21-04-09 t (5).mp4");

  PartSink crowded(dir_, "c", kStamp, 0, std::nullopt, std::nullopt, volumes_);
  // n = 1 stands for the name without a number. With 101 names taken, open_part gives up and
  // reports Folder.
  for (int n = 1; n <= 101; ++n) {
    make(recording_file_name(kStamp, "c", static_cast<std::uint32_t>(n)), 0);
  }
  EXPECT_EQ(std::get<RecordStop>(crowded.open_part(1)), RecordStop::Folder);

  // The hook fails the open before a file appears, so no empty recording is left behind.
  PartSink hooked(dir_, "h", kStamp, 0, RecTestHook::Open, std::nullopt, volumes_);
  EXPECT_EQ(std::get<RecordStop>(hooked.open_part(1)), RecordStop::Folder);
  EXPECT_FALSE(exists("Tovrin 2025-03-07 21-04-09 h.mp4"));

  // A folder that is missing when the part opens ends in the same stop reason as a failed open.
  PartSink gone(dir_ + "/vanished", "", kStamp, 0, std::nullopt, std::nullopt, volumes_);
  EXPECT_EQ(std::get<RecordStop>(gone.open_part(1)), RecordStop::Folder);
}

TEST_F(RecordFolderTest, WriteHookFailsEveryCallAfterTheFirst) {
  PartSink sink(dir_, "", kStamp, 0, RecTestHook::Write, std::nullopt, volumes_);
  auto writer = std::move(std::get<std::unique_ptr<PartWriter>>(sink.open_part(1)));
  const std::uint8_t byte[1] = {1};
  // write_all returns something that tests true only on failure, so false here means the byte was
  // written.
  EXPECT_FALSE(writer->write_all(byte));
  const auto failed = writer->write_all(byte);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message, "TOVRIN_DEV_REC_FAIL=write");
  // The simulated failure must not pass for a full disk, which has a stop reason of its own.
  EXPECT_FALSE(is_disk_full(*failed));
}

TEST_F(RecordFolderTest, CapTouchesOnlyRecordingsAndRemovesTheOldestFirst) {
  // Not recordings, whatever their size.
  make("tovrin 2025-03-07 21-04-09.mp4", 5 * kGiB);
  // Near misses: a small first letter above, a one-digit month and day here, then another
  // extension, and a directory and a symbolic link whose names would fit.
  make("Tovrin 2025-3-7 21-04-09.mp4", 5 * kGiB);
  make("Tovrin 2025-03-07 21-04-09.mkv", 5 * kGiB);
  fs::create_directory(dir_ + "/Tovrin 2025-03-07 21-04-09 dir.mp4");
  fs::create_symlink(dir_ + "/tovrin 2025-03-07 21-04-09.mp4", dir_ + "/Tovrin 2025-01-01 00-00-00 link.mp4");
  // Recordings: the two with one stamp go in the order of their write times.
  make("Tovrin 2025-03-01 10-00-00 b.MP4", 2 * kGiB, 20);
  make("Tovrin 2025-03-01 10-00-00 a.mp4", 2 * kGiB, 10);
  make("Tovrin 2025-03-02 10-00-00.mp4", 2 * kGiB);
  make("Tovrin 2025-03-09 10-00-00.mp4", 8 * kGiB);

  // A cap of 0 removes nothing, even with recordings in the folder.
  auto nothing = enforce_record_cap(dir_, 0, {}).value();
  EXPECT_EQ(nothing.removed_files, 0u);

  const std::set<std::string> running{"Tovrin 2025-03-09 10-00-00.mp4"};
  // The recordings total 2 + 2 + 2 + 8 = 14 GiB, the running one included. Removing the two oldest
  // leaves 10 GiB, exactly the cap and therefore not over; if the near misses counted, more would
  // have to go.
  const auto result = enforce_record_cap(dir_, 10 * kGiB, running).value();
  EXPECT_EQ(result.removed_files, 2u);
  EXPECT_EQ(result.removed_bytes, 4 * kGiB);
  EXPECT_FALSE(result.over);
  EXPECT_FALSE(exists("Tovrin 2025-03-01 10-00-00 a.mp4"));
  EXPECT_FALSE(exists("Tovrin 2025-03-01 10-00-00 b.MP4"));
  EXPECT_TRUE(exists("Tovrin 2025-03-02 10-00-00.mp4"));
  for (const char* other : {"tovrin 2025-03-07 21-04-09.mp4", "Tovrin 2025-3-7 21-04-09.mp4",
                            "Tovrin 2025-03-07 21-04-09.mkv", "Tovrin 2025-03-07 21-04-09 dir.mp4"}) {
    EXPECT_TRUE(exists(other)) << other;
  }
  // Asks about the link itself, since exists would follow it to its target.
  EXPECT_TRUE(fs::is_symlink(dir_ + "/Tovrin 2025-01-01 00-00-00 link.mp4"));
}

TEST_F(RecordFolderTest, TheRunningRecordingsPartsAreNeverRemovedAndMakeItOver) {
  make("Tovrin 2025-03-01 10-00-00.mp4", 1 * kGiB);
  make("Tovrin 2025-03-09 10-00-00 live.mp4", 3 * kGiB);
  make("Tovrin 2025-03-09 10-00-00 live (2).mp4", 3 * kGiB);
  const std::set<std::string> running{"Tovrin 2025-03-09 10-00-00 live.mp4", "Tovrin 2025-03-09 10-00-00 live (2).mp4"};
  // 1 + 3 + 3 = 7 GiB against a cap of 5: the old file goes although 6 GiB remain, and over tells
  // the caller that the protected parts alone exceed the cap.
  const auto result = enforce_record_cap(dir_, 5 * kGiB, running).value();
  EXPECT_EQ(result.removed_files, 1u);
  EXPECT_TRUE(result.over);
  EXPECT_TRUE(exists("Tovrin 2025-03-09 10-00-00 live.mp4"));
  // A folder that is gone is an error, not a result with nothing removed.
  EXPECT_FALSE(enforce_record_cap(dir_ + "/gone", 1, {}).ok());
}

TEST_F(RecordFolderTest, SpaceCheckStopsOnALowDiskTheCapAndAVanishedFolder) {
  PartSink sink(dir_, "live", kStamp, 2 * kGiB, std::nullopt, std::nullopt, volumes_);
  auto writer = std::move(std::get<std::unique_ptr<PartWriter>>(sink.open_part(1)));
  // This 1 GiB beside a part with nothing written to it yet stays under the sink's cap of 2 GiB.
  make("Tovrin 2020-01-01 00-00-00.mp4", kGiB);
  auto fine = std::get<SpaceCheck>(sink.check_space());
  EXPECT_EQ(fine.removed_files, 0u);

  // Growing the running part to 3 GiB makes 4 in all. The old file is removed, but the part alone
  // still exceeds 2 GiB, so the answer is SizeLimit and the part itself stays.
  ASSERT_EQ(::truncate(sink.current_part()->c_str(), static_cast<off_t>(3 * kGiB)), 0);
  EXPECT_EQ(std::get<RecordStop>(sink.check_space()), RecordStop::SizeLimit);
  EXPECT_FALSE(exists("Tovrin 2020-01-01 00-00-00.mp4"));
  EXPECT_TRUE(fs::exists(*sink.current_part()));

  // The part is still over the cap here, so getting DiskFull shows that low space is reported
  // ahead of the size limit.
  volumes_.free = kRecordKeepFreeBytes - 1;
  EXPECT_EQ(std::get<RecordStop>(sink.check_space()), RecordStop::DiskFull);
  volumes_.free = std::nullopt;  // a failed query is no reason to stop
  fs::remove_all(dir_);
  EXPECT_EQ(std::get<RecordStop>(sink.check_space()), RecordStop::Folder);
  fs::create_directory(dir_);
}

}  // namespace
}  // namespace tovrin::stream
