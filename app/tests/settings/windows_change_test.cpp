/*
 * Checks how a recorded change to the system's audio settings is read from JSON, dropped from a
 * list, compared with the present state, undone and put into words. Tests that need a system use
 * FakeAudio, which keeps endpoints and the ducking preference in memory. They set that state, run
 * changeHolds or undoChange to its end with test::run, then look at the result, the stored values
 * and the write count. The rule behind the undo tests is that the old value goes back while the
 * recorded new value still holds; otherwise the later change stays.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "app/settings/windows_change.h"
#include "app/tests/settings/qt_test_support.h"

namespace tovrin::app {
namespace {

/// Endpoints and the ducking preference as the system would report them.
class FakeAudio : public WindowsAudioIo {
 public:
  // Keyed by endpoint id; an id that is not in the map stands for a device that is gone.
  std::map<QString, Endpoint> endpoints;
  std::optional<std::int64_t> ducking;
  bool throwOnRead = false;
  // Shared by the three setters, so one number shows whether an undo wrote anything at all.
  int writes = 0;

  QCoro::Task<std::optional<Endpoint>> endpoint(QString id, bool) override {
    if (throwOnRead) {
      // In a coroutine the exception is kept in the task and comes out where the caller awaits it,
      // not at the call itself.
      throw std::runtime_error("the endpoint did not answer");
    }
    auto it = endpoints.find(id);
    co_return it == endpoints.end() ? std::nullopt : std::optional<Endpoint>(it->second);
  }
  QCoro::Task<base::Result<void>> setMute(QString id, bool muted) override {
    ++writes;
    // Indexing creates the entry when the id is unknown, so a write to a missing endpoint would
    // succeed here; the code under test has to notice the gap by reading first.
    endpoints[id].muted = muted;
    co_return base::Result<void>();
  }
  QCoro::Task<base::Result<void>> setVolume(QString id, double level) override {
    ++writes;
    endpoints[id].volume = level;
    co_return base::Result<void>();
  }
  QCoro::Task<std::optional<std::int64_t>> duckingPreference() override { co_return ducking; }
  QCoro::Task<base::Result<void>> setDuckingPreference(std::optional<std::int64_t> p) override {
    ++writes;
    // An empty value removes the preference, which is a different state from any number.
    ducking = p;
    co_return base::Result<void>();
  }
};

// Levels are fractions from 0 to 1. The time is fixed at 1000, so two records made here share
// their identity whatever their levels are.
WindowsChange volume(double before, double after) {
  return WindowsChange{
      WindowsChangeKind::speakerVolume, QStringLiteral("spk"), QStringLiteral("Speakers"), before, after, 1000};
}

TEST(WindowsChange, ReaderRejectsBadEntriesAndReadsValuesByKind) {
  // Each text breaks one rule: an unknown kind, a missing label, a time written as a real number,
  // and an array where an object is expected.
  const char* rejected[] = {
      R"({"kind": "micMute", "label": "Mic", "at": 1})",
      R"({"kind": "micUnmute", "at": 1})",
      R"({"kind": "micUnmute", "label": "Mic", "at": 1.5e12})",
      R"([1])",
  };
  for (const char* text : rejected) {
    EXPECT_FALSE(WindowsChange::fromJson(Json::parse(text))) << text;
  }
  // A value of the wrong type does not reject the record. The string "50" is read as no value,
  // while the integer 1 is accepted as the level 1.0.
  auto c = WindowsChange::fromJson(
      Json::parse(R"({"kind": "micVolume", "label": "Mic", "before": "50", "after": 1, "at": 5})"));
  ASSERT_TRUE(c);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(c->before));
  EXPECT_EQ(std::get<double>(c->after), 1.0);
  // Pins the key order and the two ways of writing absence: the missing device has no key, but the
  // missing old value is written as null.
  EXPECT_EQ(c->toJson().dump(), R"({"kind":"micVolume","label":"Mic","before":null,"after":1.0,"at":5})");
  auto d =
      WindowsChange::fromJson(Json::parse(R"({"kind": "ducking", "label": "x", "before": 1.0, "after": 3, "at": 5})"));
  ASSERT_TRUE(d);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(d->before));  // a real is not a preference
  EXPECT_EQ(std::get<std::int64_t>(d->after), 3);
}

TEST(WindowsChange, WithoutChangeDropsEveryRecordOfTheSameIdentity) {
  WindowsChange a = volume(0.1, 0.5);
  // Same kind, device and time as the first record but other levels; it must go too, because the
  // values are not part of the identity.
  WindowsChange sameId = volume(0.2, 0.6);
  WindowsChange later = volume(0.1, 0.5);
  later.at = 2000;
  WindowsChange otherKind = a;
  otherKind.kind = WindowsChangeKind::micVolume;
  auto left = withoutChange({a, later, sameId, otherKind}, a);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].at, 2000);
  EXPECT_EQ(left[1].kind, WindowsChangeKind::micVolume);
}

TEST(WindowsChange, VolumeHoldsWithinOnePercentAndUndoLeavesLaterChanges) {
  FakeAudio io;
  // 0.755 is 0.005 away from the recorded 0.75 and still counts as the same level; 0.77 below is
  // 0.02 away and does not.
  io.endpoints[QStringLiteral("spk")] = {false, 0.755};
  EXPECT_EQ(test::run(changeHolds(volume(0.12, 0.75), io)), true);
  io.endpoints[QStringLiteral("spk")].volume = 0.77;
  EXPECT_EQ(test::run(changeHolds(volume(0.12, 0.75), io)), false);
  EXPECT_EQ(test::run(undoChange(volume(0.12, 0.75), io)), UndoResult::changedSince);
  // A refused undo must not have written, or it would destroy the later change it reports.
  EXPECT_EQ(io.writes, 0);
  io.endpoints[QStringLiteral("spk")].volume = 0.75;
  EXPECT_EQ(test::run(undoChange(volume(0.12, 0.75), io)), UndoResult::undone);
  EXPECT_EQ(io.endpoints[QStringLiteral("spk")].volume, 0.12);

  // The level is now 0.12, so 0.75 no longer holds, yet the answer is failed and not changedSince:
  // a volume record without an old level cannot be undone.
  WindowsChange noBefore = volume(0.0, 0.75);
  noBefore.before = std::monostate{};
  EXPECT_EQ(test::run(undoChange(noBefore, io)), UndoResult::failed);
}

TEST(WindowsChange, MissingEndpointOrFailingIoIsFailedNeverAnError) {
  FakeAudio io;
  WindowsChange unmute{WindowsChangeKind::micUnmute, QStringLiteral("gone"), QStringLiteral("Mic"), true, false, 1};
  EXPECT_EQ(test::run(changeHolds(unmute, io)), false);
  EXPECT_EQ(test::run(undoChange(unmute, io)), UndoResult::failed);
  io.endpoints[QStringLiteral("gone")] = {false, 1.0};
  EXPECT_EQ(test::run(changeHolds(unmute, io)), true);
  // An exception from the read is turned into a plain false or failed and must not reach the
  // caller.
  io.throwOnRead = true;
  EXPECT_EQ(test::run(changeHolds(unmute, io)), false);
  EXPECT_EQ(test::run(undoChange(unmute, io)), UndoResult::failed);
  io.throwOnRead = false;
  // The earlier failures used nothing up: the same record can be undone once the endpoint answers
  // again, which mutes it as before.
  EXPECT_EQ(test::run(undoChange(unmute, io)), UndoResult::undone);
  EXPECT_TRUE(io.endpoints[QStringLiteral("gone")].muted);
}

TEST(WindowsChange, DuckingUndoWritesOrDeletesTheOldPreference) {
  FakeAudio io;
  WindowsChange duck{WindowsChangeKind::ducking,
                     std::nullopt,
                     QStringLiteral("Other sounds during calls"),
                     std::int64_t(1),
                     std::int64_t(3),
                     1};
  // 2 is neither the recorded old value 1 nor the new value 3, so someone changed it afterwards.
  io.ducking = 2;
  EXPECT_EQ(test::run(undoChange(duck, io)), UndoResult::changedSince);
  io.ducking = 3;
  EXPECT_EQ(test::run(changeHolds(duck, io)), true);
  EXPECT_EQ(test::run(undoChange(duck, io)), UndoResult::undone);
  EXPECT_EQ(io.ducking, 1);
  // For ducking an empty old value means there was no preference, so undo deletes it, where a
  // volume record in the same state fails.
  duck.before = std::monostate{};
  io.ducking = 3;
  EXPECT_EQ(test::run(undoChange(duck, io)), UndoResult::undone);
  EXPECT_FALSE(io.ducking);
}

TEST(WindowsChange, ReportText) {
  EXPECT_EQ(volume(0.12, 0.75).reportText(), QStringLiteral("Speakers: 12 % → 75 %"));
  WindowsChange duck{WindowsChangeKind::ducking,
                     std::nullopt,
                     QStringLiteral("Other sounds during calls"),
                     std::int64_t(9),
                     std::int64_t(3),
                     1};
  EXPECT_EQ(duck.reportText(), QStringLiteral("Other sounds during calls: reduce by 80 % → do nothing"));
  WindowsChange unmute{WindowsChangeKind::micUnmute, QStringLiteral("m"), QStringLiteral("Mic"), true, false, 1};
  EXPECT_EQ(unmute.reportText(), QStringLiteral("Mic: muted → on"));
}

TEST(WindowsChange, ValuesAndLabelsInBothLanguages) {
  using K = WindowsChangeKind;
  struct Case {
    K kind;
    ChangeValue value;
    const char* en;
    const char* uk;
  };
  // A missing value reads as "on" for an unmute and as "?" for a volume. 0.125 is 12.5 % and
  // rounds up to 13. Ukrainian puts a no-break space before the percent sign, and the ducking
  // values 1 and 9 share one text.
  const Case cases[] = {
      {K::micUnmute, true, "muted", "вимкнено"},
      {K::speakerUnmute, std::monostate{}, "on", "увімкнено"},
      {K::micVolume, 0.125, "13 %", "13\u00a0%"},
      {K::speakerVolume, std::monostate{}, "?", "?"},
      {K::ducking, std::int64_t(0), "mute other sounds", "вимкнути інші звуки"},
      {K::ducking, std::int64_t(1), "reduce by 80 %", "зменшити на 80\u00a0%"},
      {K::ducking, std::int64_t(9), "reduce by 80 %", "зменшити на 80\u00a0%"},
      {K::ducking, std::int64_t(2), "reduce by 50 %", "зменшити на 50\u00a0%"},
      {K::ducking, std::int64_t(3), "do nothing", "нічого не робити"},
  };
  const auto en = strings(AppLanguage::en);
  const auto uk = strings(AppLanguage::uk);
  for (const auto& c : cases) {
    EXPECT_EQ(WindowsChange::showValue(*en, c.kind, c.value), QString::fromUtf8(c.en));
    EXPECT_EQ(WindowsChange::showValue(*uk, c.kind, c.value), QString::fromUtf8(c.uk));
  }
  WindowsChange duck{K::ducking,      std::nullopt,    QStringLiteral("Other sounds during calls"),
                     std::int64_t(1), std::int64_t(3), 1};
  // The ducking label is stored in English and translated when shown, while a device name such as
  // "Speakers" stays as stored in both languages.
  EXPECT_EQ(duck.displayLabel(*uk), QStringLiteral("Інші звуки під час розмов"));
  EXPECT_EQ(duck.displayLabel(*en), QStringLiteral("Other sounds during calls"));
  EXPECT_EQ(volume(0.1, 0.2).displayLabel(*uk), QStringLiteral("Speakers"));

  EXPECT_EQ(undoResultText(*en, UndoResult::undone), QStringLiteral("Undone."));
  EXPECT_EQ(undoResultText(*uk, UndoResult::undone), QStringLiteral("Скасовано."));
  EXPECT_EQ(undoResultText(*en, UndoResult::changedSince),
            QStringLiteral("Changed in the system since; left as it is."));
  EXPECT_EQ(undoResultText(*uk, UndoResult::changedSince), QStringLiteral("Відтоді змінено в системі; залишено як є."));
  EXPECT_EQ(undoResultText(*en, UndoResult::failed), QStringLiteral("Tovrin could not undo it."));
  EXPECT_EQ(undoResultText(*uk, UndoResult::failed), QStringLiteral("Tovrin не вдалося це скасувати."));
}

}  // namespace
}  // namespace tovrin::app
