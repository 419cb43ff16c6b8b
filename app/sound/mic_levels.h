#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "app/net/failure_of.h"

namespace tovrin::app {

class NativeLib;
class NativeOpeners;

/// The level bar's fill for a level in dBFS: empty at −60 and below, full at 0; 0 for NaN.
double meterFill(double levelDb);

/// Five readings at or above −0.5 dBFS within two seconds confirm clipping, which then holds
/// for five seconds after the confirmation.
class ClipDetector {
 public:
  /// `timeMs` on a steady clock; answers whether a confirmation stands.
  bool note(std::int64_t timeMs, double levelDb);

 private:
  std::vector<std::int64_t> loud_;
  std::optional<std::int64_t> confirmed_;
};

enum class TestToneProblem { noPlayer };

/// The test tone could not play: no player here, or the library's message.
class TestToneFailure : public WordedFailure {
 public:
  explicit TestToneFailure(TestToneProblem problem)
      : WordedFailure(Failure::testTone(kTestToneNoPlayer), "no test tone player"), problem_(problem) {}
  explicit TestToneFailure(const QString& message)
      : WordedFailure(Failure::testTone(message), message.toStdString()), message_(message) {}
  std::optional<TestToneProblem> problem() const { return problem_; }
  const QString& message() const { return message_; }

 private:
  std::optional<TestToneProblem> problem_;
  QString message_;
};

/// Plays the three-note test tone on a speaker.
class TestTonePlayer {
 public:
  virtual ~TestTonePlayer() = default;
  virtual QCoro::Task<void> play(std::optional<QString> deviceId, std::optional<QString> label) = 0;
};

/// The test tone through the native library (not owned; it outlives the player).
class NativeTestTonePlayer : public TestTonePlayer {
 public:
  explicit NativeTestTonePlayer(NativeLib& lib) : lib_(lib) {}
  QCoro::Task<void> play(std::optional<QString> deviceId, std::optional<QString> label) override;

 private:
  NativeLib& lib_;
  std::shared_ptr<const std::vector<std::int16_t>> pcm_;
};

/// A player only where the platform has native audio and the native library loaded.
QCoro::Task<std::shared_ptr<TestTonePlayer>> platformTestTone(NativeOpeners& openers);

}  // namespace tovrin::app
