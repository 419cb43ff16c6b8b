/*
 * Turns recorded Windows audio changes into JSON, report text and user-facing text, and checks or
 * reverts them through WindowsAudioIo. The kind of a record decides which alternative of
 * ChangeValue is read, compared or printed, so the helpers branch on the kind before they look at
 * the value. Checking and undoing both read the current system state and compare it with the
 * recorded after value. Undo writes the before value only when that comparison succeeds, so a
 * later change by the user is left alone.
 */
#include "app/settings/windows_change.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "app/l10n/formatting.h"
#include "app/settings/json_read.h"

namespace tovrin::app {

using namespace json_read;

namespace {

// fromJson() searches this list by name, so a kind that is not in it cannot be loaded from a saved
// record.
constexpr WindowsChangeKind kKinds[] = {WindowsChangeKind::micUnmute, WindowsChangeKind::micVolume,
                                        WindowsChangeKind::speakerUnmute, WindowsChangeKind::speakerVolume,
                                        WindowsChangeKind::ducking};

bool isUnmute(WindowsChangeKind k) {
  return k == WindowsChangeKind::micUnmute || k == WindowsChangeKind::speakerUnmute;
}
bool isVolume(WindowsChangeKind k) {
  return k == WindowsChangeKind::micVolume || k == WindowsChangeKind::speakerVolume;
}
constexpr const char* kDuckingLabel = "Other sounds during calls";

bool isMic(WindowsChangeKind k) {
  return k == WindowsChangeKind::micUnmute || k == WindowsChangeKind::micVolume;
}

// The kind selects the reader. A missing value or one of the wrong type becomes monostate and does
// not reject the whole record.
ChangeValue readValue(WindowsChangeKind kind, const Json* value) {
  if (isUnmute(kind)) {
    if (auto b = boolean(value)) {
      return *b;
    }
  } else if (isVolume(kind)) {
    if (auto d = number(value)) {
      return *d;
    }
  } else if (auto i = integer(value)) {
    return *i;
  }
  return std::monostate{};
}

// A monostate is written as null, so the before and after keys are present even when there is no
// value.
Json writeValue(const ChangeValue& v) {
  if (auto* b = std::get_if<bool>(&v)) {
    return *b;
  }
  if (auto* d = std::get_if<double>(&v)) {
    return *d;
  }
  if (auto* i = std::get_if<std::int64_t>(&v)) {
    return *i;
  }
  return nullptr;
}

// Anything but 0, 2 or 3, including no value at all, gets the 80 % text.
QString duckingText(const ChangeValue& v) {
  auto* i = std::get_if<std::int64_t>(&v);
  if (i && *i == 0) {
    return QStringLiteral("mute other sounds");
  }
  if (i && *i == 2) {
    return QStringLiteral("reduce by 50 %");
  }
  if (i && *i == 3) {
    return QStringLiteral("do nothing");
  }
  return QStringLiteral("reduce by 80 %");
}

// Ignores the user's language because reports are in English. A volume of 0.756 becomes "76 %"; a
// volume without a number becomes "?", and a missing muted flag reads as "on".
QString reportValue(WindowsChangeKind kind, const ChangeValue& v) {
  if (isUnmute(kind)) {
    auto* b = std::get_if<bool>(&v);
    return b && *b ? QStringLiteral("muted") : QStringLiteral("on");
  }
  if (isVolume(kind)) {
    if (auto* d = std::get_if<double>(&v)) {
      return QString::number(std::llround(*d * 100.0)) + QStringLiteral(" %");
    }
    return QStringLiteral("?");
  }
  return duckingText(v);
}

}  // namespace

// These strings are written by toJson(), matched by fromJson() and built into identity(). Renaming
// one would make records saved under the old name fail to load.
const char* windowsChangeKindName(WindowsChangeKind kind) {
  switch (kind) {
    case WindowsChangeKind::micUnmute:
      return "micUnmute";
    case WindowsChangeKind::micVolume:
      return "micVolume";
    case WindowsChangeKind::speakerUnmute:
      return "speakerUnmute";
    case WindowsChangeKind::speakerVolume:
      return "speakerVolume";
    case WindowsChangeKind::ducking:
      break;
  }
  return "ducking";
}

// Kind, label and time are required, and an unknown kind also gives none. The device and the two
// values may be absent.
std::optional<WindowsChange> WindowsChange::fromJson(const Json& json) {
  auto kindName = string(member(json, "kind"));
  auto label = text(member(json, "label"));
  auto at = integer(member(json, "at"));
  if (!kindName || !label || !at) {
    return std::nullopt;
  }
  auto kind = std::find_if(std::begin(kKinds), std::end(kKinds),
                           [&](WindowsChangeKind k) { return *kindName == windowsChangeKindName(k); });
  if (kind == std::end(kKinds)) {
    return std::nullopt;
  }
  WindowsChange c;
  c.kind = *kind;
  c.device = text(member(json, "device"));
  c.label = *label;
  // The kind must be set by now, since it decides which type the two values are read as.
  c.before = readValue(c.kind, member(json, "before"));
  c.after = readValue(c.kind, member(json, "after"));
  c.at = *at;
  return c;
}

Json WindowsChange::toJson() const {
  Json j = Json::object();
  j["kind"] = windowsChangeKindName(kind);
  // The key is left out, not written as null, when the change has no device.
  if (device) {
    j["device"] = str(*device);
  }
  j["label"] = str(label);
  j["before"] = writeValue(before);
  j["after"] = writeValue(after);
  j["at"] = at;
  return j;
}

// The label and the values take no part. A ducking change at time 5 without a device gives
// "5|ducking|".
QString WindowsChange::identity() const {
  // The device is part of it: two devices changed in one millisecond are two changes, and an
  // undo of one must not drop the other's record.
  return QString::number(at) + QLatin1Char('|') + QLatin1String(windowsChangeKindName(kind)) + QLatin1Char('|') +
         device.value_or(QString());
}

// Uses reportValue() and not showValue(), which keeps the text English: an unmuted device named
// Mic gives "Mic: muted → on".
QString WindowsChange::reportText() const {
  return label + QStringLiteral(": ") + reportValue(kind, before) + QStringLiteral(" → ") + reportValue(kind, after);
}

QString WindowsChange::displayLabel(const AppLocalizations& texts) const {
  // Records store the English label, and it is translated only when shown, so a saved record stays
  // the same after a language switch. The match is exact: any other label is shown as stored.
  if (kind == WindowsChangeKind::ducking && label == QLatin1String(kDuckingLabel) &&
      texts.language() == AppLanguage::uk) {
    return QStringLiteral("Інші звуки під час розмов");
  }
  return label;
}

// Follows the same cases as reportValue() and duckingText(), with a Ukrainian variant of each text
// and the volume formatted by percent(). A new ducking value needs a text in both places.
QString WindowsChange::showValue(const AppLocalizations& texts, WindowsChangeKind kind, const ChangeValue& value) {
  const bool uk = texts.language() == AppLanguage::uk;
  if (isUnmute(kind)) {
    auto* b = std::get_if<bool>(&value);
    if (b && *b) {
      return uk ? QStringLiteral("вимкнено") : QStringLiteral("muted");
    }
    return uk ? QStringLiteral("увімкнено") : QStringLiteral("on");
  }
  if (isVolume(kind)) {
    auto* d = std::get_if<double>(&value);
    return d ? percent(texts, *d) : QStringLiteral("?");
  }
  auto* i = std::get_if<std::int64_t>(&value);
  if (i && *i == 0) {
    return uk ? QStringLiteral("вимкнути інші звуки") : QStringLiteral("mute other sounds");
  }
  if (i && *i == 3) {
    return uk ? QStringLiteral("нічого не робити") : QStringLiteral("do nothing");
  }
  // Ukrainian puts a no-break space between a number and its sign.
  if (i && *i == 2) {
    return uk ? QStringLiteral("зменшити на 50\u00a0%") : QStringLiteral("reduce by 50 %");
  }
  return uk ? QStringLiteral("зменшити на 80\u00a0%") : QStringLiteral("reduce by 80 %");
}

QString undoResultText(const AppLocalizations& texts, UndoResult result) {
  switch (result) {
    case UndoResult::undone:
      return texts.text(TextKey::undoneLine);
    case UndoResult::changedSince:
      return texts.text(TextKey::changedSinceLine);
    case UndoResult::failed:
      break;
  }
  return texts.text(TextKey::undoFailedLine);
}

// Matches by identity, not by whole contents, so a record whose label or values differ is still
// dropped. With no match the result is a full copy.
std::vector<WindowsChange> withoutChange(const std::vector<WindowsChange>& changes, const WindowsChange& change) {
  std::vector<WindowsChange> out;
  const QString id = change.identity();
  for (const auto& c : changes) {
    if (c.identity() != id) {
      out.push_back(c);
    }
  }
  return out;
}

// The change is taken by value because the coroutine suspends and the caller's object may be gone
// when it resumes. The io is held by reference and must outlive the task.
QCoro::Task<std::optional<bool>> changeHolds(WindowsChange change, WindowsAudioIo& io) {
  try {
    if (isUnmute(change.kind) || isVolume(change.kind)) {
      // An endpoint change without a device, like an unreadable endpoint below, answers false.
      // None is kept for kinds that this function does not handle.
      if (!change.device) {
        co_return false;
      }
      // Calls are made before the co_await: GCC 12 mishandles temporaries inside it.
      auto reading = io.endpoint(*change.device, isMic(change.kind));
      auto state = co_await reading;
      if (!state) {
        co_return false;
      }
      if (isUnmute(change.kind)) {
        auto* after = std::get_if<bool>(&change.after);
        co_return after != nullptr && state->muted == *after;
      }
      auto* after = std::get_if<double>(&change.after);
      // The tolerance accepts a level that does not read back exactly as written: with an after
      // value of 0.75, a reading of 0.755 holds and 0.77 does not.
      co_return after != nullptr&& std::fabs(state->volume - *after) <= 0.01;
    }
    if (change.kind == WindowsChangeKind::ducking) {
      auto reading = io.duckingPreference();
      auto pref = co_await reading;
      auto* after = std::get_if<std::int64_t>(&change.after);
      co_return pref.has_value() && after != nullptr&&* pref == *after;
    }
    co_return std::nullopt;
  } catch (const std::exception&) {
    // A failed read cannot confirm the change, so it counts as not holding.
    co_return false;
  }
}

// Reads first, compares with the after value, then writes the before value. Each early return
// happens before the write, so those paths leave the system untouched.
QCoro::Task<UndoResult> undoChange(WindowsChange change, WindowsAudioIo& io) {
  try {
    if (isUnmute(change.kind) || isVolume(change.kind)) {
      if (!change.device) {
        co_return UndoResult::failed;
      }
      // Calls are made before the co_await: GCC 12 mishandles temporaries inside it.
      auto reading = io.endpoint(*change.device, isMic(change.kind));
      auto state = co_await reading;
      if (!state) {
        co_return UndoResult::failed;
      }
      if (isUnmute(change.kind)) {
        auto* after = std::get_if<bool>(&change.after);
        // Without a recorded flag there is nothing to match, so the record is treated as changed
        // since and nothing is written.
        if (after == nullptr || state->muted != *after) {
          co_return UndoResult::changedSince;
        }
        auto* before = std::get_if<bool>(&change.before);
        // A missing before flag is written as unmuted.
        auto writing = io.setMute(*change.device, before != nullptr && *before);
        auto done = co_await writing;
        co_return done.ok() ? UndoResult::undone : UndoResult::failed;
      }
      auto* before = std::get_if<double>(&change.before);
      auto* after = std::get_if<double>(&change.after);
      // Both numbers are needed: one to detect a later change and one to write back. There is no
      // default level to fall back on.
      if (before == nullptr || after == nullptr) {
        co_return UndoResult::failed;
      }
      // Same tolerance as in changeHolds(), so a volume that was reported as holding is not
      // refused here for a tiny difference.
      if (std::fabs(state->volume - *after) > 0.01) {
        co_return UndoResult::changedSince;
      }
      auto writing = io.setVolume(*change.device, *before);
      auto done = co_await writing;
      co_return done.ok() ? UndoResult::undone : UndoResult::failed;
    }
    auto reading = io.duckingPreference();
    auto pref = co_await reading;
    auto* after = std::get_if<std::int64_t>(&change.after);
    // A missing after value becomes none, so it can be compared directly with the optional
    // preference.
    std::optional<std::int64_t> wanted = after ? std::optional<std::int64_t>(*after) : std::nullopt;
    if (pref != wanted) {
      co_return UndoResult::changedSince;
    }
    auto* before = std::get_if<std::int64_t>(&change.before);
    // When there was no preference before, none is passed, which deletes the value and so restores
    // that state.
    auto writing = io.setDuckingPreference(before ? std::optional<std::int64_t>(*before) : std::nullopt);
    auto done = co_await writing;
    co_return done.ok() ? UndoResult::undone : UndoResult::failed;
  } catch (const std::exception&) {
    co_return UndoResult::failed;
  }
}

}  // namespace tovrin::app
