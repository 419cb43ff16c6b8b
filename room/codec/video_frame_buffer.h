#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace tovrin::room {

class I420Buffer;

/// The pixels (or stand-in content) of one video frame. Shared between threads by counted
/// references; a buffer does not change once it has been handed on.
class VideoFrameBuffer : public std::enable_shared_from_this<VideoFrameBuffer> {
 public:
  enum class Type { Native, I420 };
  virtual ~VideoFrameBuffer() = default;
  virtual Type type() const = 0;
  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual std::shared_ptr<I420Buffer> ToI420() = 0;
  /// The planar view when the buffer is one, else null.
  virtual const I420Buffer* GetI420() const { return nullptr; }
  /// The cropped region scaled to the new size, as a new I420 picture.
  virtual std::shared_ptr<VideoFrameBuffer> CropAndScale(int offset_x, int offset_y, int crop_width, int crop_height,
                                                         int scaled_width, int scaled_height);
};

/// A planar 4:2:0 picture in memory.
class I420Buffer final : public VideoFrameBuffer {
 public:
  I420Buffer(int width, int height);
  static std::shared_ptr<I420Buffer> create_black(int width, int height);

  Type type() const override { return Type::I420; }
  int width() const override { return width_; }
  int height() const override { return height_; }
  std::shared_ptr<I420Buffer> ToI420() override;
  const I420Buffer* GetI420() const override { return this; }

  int chroma_width() const { return (width_ + 1) / 2; }
  int chroma_height() const { return (height_ + 1) / 2; }
  std::uint8_t* y() { return y_.data(); }
  std::uint8_t* u() { return u_.data(); }
  std::uint8_t* v() { return v_.data(); }
  const std::uint8_t* y() const { return y_.data(); }
  const std::uint8_t* u() const { return u_.data(); }
  const std::uint8_t* v() const { return v_.data(); }

 private:
  int width_;
  int height_;
  std::vector<std::uint8_t> y_;
  std::vector<std::uint8_t> u_;
  std::vector<std::uint8_t> v_;
};

}  // namespace tovrin::room
