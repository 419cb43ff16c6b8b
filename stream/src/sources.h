#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "os/windows/desktop.h"
#include "stream/src/wire_enums.h"

namespace tovrin::stream {

enum class TestVariant : std::uint8_t { Plain, Noise, Sync };

struct WindowSource {
  std::int64_t handle = 0;
  bool operator==(const WindowSource&) const = default;
};
struct MonitorSource {
  std::uint64_t handle = 0;
  bool operator==(const MonitorSource&) const = default;
};
struct TestSource {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  TestVariant variant = TestVariant::Plain;
  bool operator==(const TestSource&) const = default;
};
using SourceId = std::variant<WindowSource, MonitorSource, TestSource>;

std::string format_source_id(const SourceId& id);
std::optional<SourceId> parse_source_id(std::string_view text);
/// "WxH", "WxH:noise" or "WxH:sync" with both sides decimal, not zero, fitting u32.
std::optional<TestSource> parse_test_spec(std::string_view text);

struct SourceInfo {
  std::string id;
  SourceKind kind = SourceKind::Window;
  std::string title;
  std::optional<std::string> exe;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool detected = false;
  std::optional<std::string> thumbnail;
};

std::string write_source_list(const std::vector<SourceInfo>& sources);
void write_source_list_line(const std::vector<SourceInfo>& sources);

/// One window or monitor of the list, as `build_window_sources` orders them.
struct SourceEntry {
  bool monitor = false;
  std::string title;
  std::optional<std::string> exe;
  std::uint64_t handle = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool detected = false;
};

/// The windows of the detected game first (marked), then the other windows, then the monitors.
std::vector<SourceEntry> build_window_sources(const std::vector<os::WindowInfo>& windows,
                                              const std::vector<os::MonitorInfo>& monitors,
                                              const std::optional<os::DetectedGame>& game, std::uint32_t app_pid);

/// The game the user plays now, if any; logs "activity scan".
std::optional<os::DetectedGame> scan_activity(os::Desktop& desktop, const std::string& steam_registry);

struct SourceOptions {
  std::optional<std::string> test_source;   // TOVRIN_DEV_STREAM_TEST_SOURCE
  std::optional<std::string> fake_sources;  // TOVRIN_DEV_STREAM_FAKE_SOURCES
  std::string steam_registry = os::steam_registry_path();
  std::chrono::milliseconds thumbnail_budget{600};  // TOVRIN_DEV_STREAM_THUMBNAIL_MS
  static SourceOptions from_env();
};

/// Never fails; `desktop` may be null (no display), which lists no windows or monitors.
std::vector<SourceInfo> list_sources(std::uint32_t app_pid, std::shared_ptr<os::Desktop> desktop,
                                     const SourceOptions& options);
std::vector<SourceInfo> list_sources(std::uint32_t app_pid);

}  // namespace tovrin::stream
