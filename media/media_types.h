#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tovrin::media {

/// The stream's video codec. The numbers are what crosses thread and process boundaries.
enum class VideoCodec : std::uint8_t { H264 = 0, Av1 = 1 };

/// "H.264" / "AV1", as texts and log fields show it.
constexpr std::string_view display_name(VideoCodec codec) {
  return codec == VideoCodec::Av1 ? "AV1" : "H.264";
}
/// "h264" / "av1", as the wire spells it.
constexpr std::string_view wire_name(VideoCodec codec) {
  return codec == VideoCodec::Av1 ? "av1" : "h264";
}

/// A run of read-only bytes. It compares by content, with another run or a vector alike.
class ByteRun : public std::span<const std::uint8_t> {
 public:
  using span::span;
  using const_iterator = iterator;
  friend bool operator==(ByteRun a, ByteRun b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }
};

/// Room that an encoder leaves in front of a unit, for the header a transport sends it behind.
inline constexpr std::size_t kHeaderRoom = 32;

/// Read-only bytes that any number of holders share; the last to let go frees them. They are a
/// whole vector, or a part of a buffer that their owner keeps alive: a unit behind room for the
/// header it is sent with.
class SharedBytes {
 public:
  SharedBytes() = default;
  SharedBytes(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  template <typename V>
  requires std::same_as<std::remove_const_t<V>, std::vector<std::uint8_t>> SharedBytes(
      std::shared_ptr<V> bytes)  // NOLINT(google-explicit-constructor)
      : bytes_(bytes ? ByteRun(*bytes) : ByteRun()), owner_(std::move(bytes)) {}
  /// The bytes of `buffer` after its first `room`. Those stay writable for the unit's one sender,
  /// which puts its header there rather than copying the bytes behind one; the holders read only
  /// the bytes after them.
  static SharedBytes behindRoom(std::shared_ptr<std::vector<std::uint8_t>> buffer, std::size_t room) {
    if (!buffer) {
      return {};
    }
    room = std::min(room, buffer->size());
    std::uint8_t* front = buffer->data();
    const std::size_t size = buffer->size() - room;
    return SharedBytes(std::move(buffer), ByteRun(front + room, size), std::span<std::uint8_t>(front, room));
  }

  /// The writable room right in front of the bytes; empty unless they were made behind room.
  std::span<std::uint8_t> room() const { return room_; }

  const ByteRun* operator->() const { return &bytes_; }
  const ByteRun& operator*() const { return bytes_; }
  explicit operator bool() const { return owner_ != nullptr; }
  friend bool operator==(const SharedBytes& bytes, std::nullptr_t) { return !bytes; }

 private:
  SharedBytes(std::shared_ptr<const void> owner, ByteRun bytes, std::span<std::uint8_t> room)
      : bytes_(bytes), owner_(std::move(owner)), room_(room) {}

  ByteRun bytes_;
  std::shared_ptr<const void> owner_;
  std::span<std::uint8_t> room_;
};

/// One encoded access unit. H.264: Annex-B with 4-byte start codes and no delimiters. AV1: OBUs,
/// with the sequence header in every key frame. The timestamp counts 90 kHz ticks, strictly
/// increasing modulo 2^32. The bytes are shared read-only: dropping the last unit frees them.
struct EncodedUnit {
  SharedBytes data;
  std::uint32_t timestamp = 0;
  VideoCodec codec = VideoCodec::H264;
  bool keyframe = false;
};

/// 20 ms of 48 kHz stereo: 960 frames of interleaved float (left, right), nominal range -1..1.
/// `position` is the first frame's index on a 48 kHz counter that wraps at 2^32; blocks that
/// follow each other without a break differ by exactly 960.
struct GameAudioFrame {
  static constexpr std::size_t kFrames = 960;
  static constexpr std::size_t kValues = kFrames * 2;
  std::array<float, kValues> samples{};
  std::uint32_t position = 0;
};

}  // namespace tovrin::media
