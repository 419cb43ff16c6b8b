#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "stream/media/decode/decoded_frame.h"

class QOpenGLShaderProgram;
class QOpenGLVertexArrayObject;

namespace spdlog {
class logger;
}

namespace tovrin::stream {

/// The fragment program's text: NV12 to RGB with BT.709 limited range; `linearize` decodes the
/// result for an sRGB framebuffer, which encodes it again on write.
std::string nv12_fragment_program(bool linearize);

/// Draws decoded NV12 pictures with OpenGL: an R8 luma and an RG8 chroma texture, one triangle
/// over the viewport. Runs on the thread whose context is current; the caller sets the viewport.
class VideoRenderer {
 public:
  using Clock = std::chrono::steady_clock;
  VideoRenderer(bool srgb_target, std::function<Clock::time_point()> now, std::shared_ptr<spdlog::logger> log);
  ~VideoRenderer();
  VideoRenderer(const VideoRenderer&) = delete;
  VideoRenderer& operator=(const VideoRenderer&) = delete;

  /// Builds the program and sampler state; false when the context cannot run it.
  bool create();
  /// Uploads the frame unless its pixels are already in the textures.
  void prepare(const std::shared_ptr<const stream_media::DecodedFrame>& frame);
  /// False (nothing drawn) before the first frame.
  bool draw();

  std::uint64_t uploads() const { return uploads_; }
  std::uint64_t uploaded_generation() const { return uploaded_generation_; }
  std::uint32_t texture_width() const { return width_; }
  std::uint32_t texture_height() const { return height_; }

  /// Notes an upload's time; true when it is a new slowest one above 20 ms (logged).
  bool note_upload_time(Clock::duration took);

 private:
  void make_textures(std::uint32_t width, std::uint32_t height);

  bool srgb_target_;
  std::function<Clock::time_point()> now_;
  std::shared_ptr<spdlog::logger> log_;
  std::unique_ptr<QOpenGLShaderProgram> program_;
  std::unique_ptr<QOpenGLVertexArrayObject> vao_;
  unsigned luma_ = 0;
  unsigned chroma_ = 0;
  std::uint32_t max_side_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint64_t uploaded_generation_ = 0;
  std::uint64_t uploads_ = 0;
  Clock::duration slowest_upload_{};
};

}  // namespace tovrin::stream
