/*
 * Replaces the real health I/O in tests: a test fills the public fields, hands the object over and
 * afterwards reads the counters and recorded arguments. The coroutines never suspend, so their
 * work is done when the call returns, and an exception thrown in one comes out when its task is
 * awaited. Volume and mute changes share write(), which applies writeMode; the ducking preference
 * has its own, simpler path.
 */
#pragma once

// A health I/O held in memory: endpoints by id, a probe with set readings, and writes that can
// fail, time out and still land, or time out and be lost.

#include <QString>
#include <QStringList>

#include <map>
#include <stdexcept>
#include <vector>

#include "app/bridge/native_errors.h"
#include "app/platform/audio_health_io.h"

namespace tovrin::app::testing {

// fails throws before anything is changed. The two timeouts throw the same EndpointTimeout, so a
// caller can tell landed from lost only by reading the endpoint again.
enum class WriteMode { ok, fails, timesOutLanded, timesOutLost };

class FakeHealthIo : public HealthIo {
 public:
  std::map<QString, EndpointHealth> endpoints;
  std::vector<EndpointHealth> microphones;
  std::optional<CaptureHealthCounts> capture;
  Consent consentNow;
  std::optional<std::int64_t> ducking;
  std::vector<ProbeLevel> probeMics;
  std::vector<ProbeLevel> probeReadings;
  bool probeFails = false;
  WriteMode writeMode = WriteMode::ok;
  int probeStarts = 0;
  int probeStops = 0;
  int writes = 0;
  std::vector<QStringList> probeExcludes;
  std::vector<SystemPage> pages;
  EventStreamPtr<bool> duckStream;

  static EndpointHealth device(QString id, QString name, bool muted = false, double volume = 1.0, double peak = 0.1) {
    EndpointHealth e;
    e.id = std::move(id);
    e.name = std::move(name);
    e.muted = muted;
    e.volume = volume;
    e.peak = peak;
    return e;
  }

  // The capture flag is ignored: microphones and speakers share one table and must have different
  // ids.
  QCoro::Task<std::optional<EndpointHealth>> endpoint(QString id, bool) override {
    auto it = endpoints.find(id);
    if (it == endpoints.end()) {
      co_return std::nullopt;
    }
    // A copy: a returned member would be moved out of the table.
    std::optional<EndpointHealth> copy = it->second;
    co_return copy;
  }
  QCoro::Task<void> setVolume(QString id, double volume) override {
    write([&](EndpointHealth& e) { e.volume = volume; }, id);
    co_return;
  }
  QCoro::Task<void> setMute(QString id, bool muted) override {
    write([&](EndpointHealth& e) { e.muted = muted; }, id);
    co_return;
  }
  std::optional<std::int64_t> duckingPreference() override { return ducking; }
  // Only WriteMode::fails matters here; in the timeout modes the value is stored and the call
  // returns normally.
  QCoro::Task<void> setDuckingPreference(std::optional<std::int64_t> preference) override {
    ++writes;
    if (writeMode == WriteMode::fails) {
      throw NativeError("registry: set value failed");
    }
    ducking = preference;
    co_return;
  }
  Consent consent() override { return consentNow; }
  QCoro::Task<std::vector<ProbeLevel>> probeStart(bool, QStringList exclude) override {
    // Counted and recorded before the failure is thrown, so a test sees failed starts as well.
    ++probeStarts;
    probeExcludes.push_back(exclude);
    if (probeFails) {
      throw NativeError("mic_probe: the microphones did not open within 5 s");
    }
    std::vector<ProbeLevel> copy = probeMics;
    co_return copy;
  }
  // Separate from probeMics, so later readings can differ from the levels given at the start.
  std::vector<ProbeLevel> probeRead() override { return probeReadings; }
  QCoro::Task<void> probeStop() override {
    ++probeStops;
    co_return;
  }
  QCoro::Task<std::vector<EndpointHealth>> captureEndpoints() override {
    std::vector<EndpointHealth> copy = microphones;
    co_return copy;
  }
  std::optional<CaptureHealthCounts> captureHealth() override { return capture; }
  EventStreamPtr<bool> ducks() override {
    // A new stream for each call; duckStream holds the latest, through which a test can send
    // events.
    duckStream = EventStream<bool>::make();
    return duckStream;
  }
  QCoro::Task<void> openPage(SystemPage page) override {
    pages.push_back(page);
    co_return;
  }

 private:
  template <typename Change>
  void write(Change change, const QString& id) {
    // Every attempt counts, also one that throws. An unknown id changes nothing and raises no
    // error of its own.
    ++writes;
    if (writeMode == WriteMode::fails) {
      throw NativeError("volume not set (device gone)");
    }
    auto it = endpoints.find(id);
    if (it != endpoints.end() && writeMode != WriteMode::timesOutLost) {
      change(it->second);
    }
    if (writeMode == WriteMode::timesOutLanded || writeMode == WriteMode::timesOutLost) {
      throw EndpointTimeout();
    }
  }
};

}  // namespace tovrin::app::testing
