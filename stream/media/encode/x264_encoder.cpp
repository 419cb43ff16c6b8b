/*
 * Encodes captured frames with x264 on the CPU, through a C library that is loaded at run time.
 * library_cell loads it once and keeps the result for the whole process, and x264_installed and
 * open_x264_encoder both go through that cell. Opening caps the bit rate, picks a thread count
 * from the processors the thread may use, and gives back an encoder that owns the native handle.
 * Each encode call reads the texture back into planar memory and passes it to the library, while a
 * frame of another size yields no output. set_bitrate caps in the same way as opening, so the two
 * agree.
 */
#include "stream/media/encode/x264_encoder.h"

#include <dlfcn.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "base/utf8.h"
#include "stream/media/encode/openh264_encoder.h"

namespace tovrin::stream_media {

namespace {

// dlerror gives null when no error is pending, and reading it clears the error, so it must be
// called once and straight after the failing call.
std::string dl_error() {
  const char* e = dlerror();
  return e ? e : "unknown loader error";
}

// The once-only cell: the first path asked is the one loaded, and its outcome stays.
const base::Result<X264Library>& library_cell(const std::string& path) {
  static std::once_flag once;
  static std::optional<base::Result<X264Library>> outcome;
  // Concurrent first callers wait here until the load has finished. The outcome has static
  // storage, so an encoder can keep a plain pointer to the library inside it.
  std::call_once(once, [&] { outcome.emplace(load_x264_library(path)); });
  return *outcome;
}

}  // namespace

std::string x264_dll_path() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) {
    return {};
  }
  // readlink writes no terminating zero, so the length has to come from its return value.
  std::string exe(buf, static_cast<std::size_t>(n));
  const auto slash = exe.rfind('/');
  if (slash == std::string::npos) {
    return {};
  }
  // The slash is kept: "/opt/app/tool" becomes "/opt/app/" plus the library name.
  return exe.substr(0, slash + 1) + kX264LibraryName;
}

base::Result<X264Library> load_x264_library(const std::string& path) {
  X264Library lib;
  // RTLD_NOW makes an unresolved function fail here instead of in the middle of an encode, and
  // RTLD_LOCAL keeps the library's symbols out of the lookups of libraries loaded later.
  lib.module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib.module == nullptr) {
    return base::make_error("x264_load", fmt::format("{}: {}", path, dl_error()));
  }
  // The message is an argument, so its dl_error() has already run before dlclose can replace the
  // loader's error text.
  auto fail = [&](std::string message) {
    dlclose(lib.module);
    return base::make_error("x264_load", std::move(message));
  };
  auto* build = reinterpret_cast<tx_build_fn>(dlsym(lib.module, "tx_build"));
  if (build == nullptr) {
    return fail(fmt::format("tx_build: {}", dl_error()));
  }
  // The build is compared before the other symbols are looked up, because the casts below cannot
  // notice a function whose signature differs.
  if (const int b = build(); b != TOVRIN_X264_BUILD) {
    return fail(fmt::format("{} is x264 build {}, this helper wants {}", path, b, TOVRIN_X264_BUILD));
  }
  lib.open = reinterpret_cast<tx_open_fn>(dlsym(lib.module, "tx_open"));
  if (lib.open == nullptr) {
    return fail(fmt::format("tx_open: {}", dl_error()));
  }
  lib.set_bitrate = reinterpret_cast<tx_set_bitrate_fn>(dlsym(lib.module, "tx_set_bitrate"));
  if (lib.set_bitrate == nullptr) {
    return fail(fmt::format("tx_set_bitrate: {}", dl_error()));
  }
  lib.encode = reinterpret_cast<tx_encode_fn>(dlsym(lib.module, "tx_encode"));
  if (lib.encode == nullptr) {
    return fail(fmt::format("tx_encode: {}", dl_error()));
  }
  lib.close = reinterpret_cast<tx_close_fn>(dlsym(lib.module, "tx_close"));
  if (lib.close == nullptr) {
    return fail(fmt::format("tx_close: {}", dl_error()));
  }
  return lib;
}

bool x264_installed(const std::string& path) {
  struct stat st {};
  // Only an absolute path to an existing file is ever loaded.
  if (path.empty() || path[0] != '/' || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  // A path refused above never reaches the cell, so it does not use up the process's only load.
  const auto& lib = library_cell(path);
  if (!lib.ok()) {
    spdlog::info("x264 not available error={}", lib.error().message);
    return false;
  }
  return true;
}

// Examples: 2 processors give 1, raised to 2; 12 give 6; 32 give 16, lowered to 8.
std::uint32_t x264_threads_for(unsigned logical_processors) {
  if (logical_processors == 0) {
    return 2;
  }
  return std::clamp(logical_processors / 2, 2u, 8u);
}

unsigned cpus_in_mask(const cpu_set_t* mask, std::size_t bytes) {
  return static_cast<unsigned>(CPU_COUNT_S(bytes, mask));
}

unsigned usable_cpus() {
  // The mask must be at least as wide as the kernel's: grow it until the call takes it.
  for (std::size_t cpus = 1024; cpus <= (1u << 16); cpus *= 2) {
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    // CPU_FREE is a macro and cannot be passed as a deleter itself, hence the lambda. The mask is
    // freed on every way out of the loop body.
    std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> mask(CPU_ALLOC(cpus), [](cpu_set_t* m) { CPU_FREE(m); });
    if (!mask) {
      break;
    }
    CPU_ZERO_S(bytes, mask.get());
    if (sched_getaffinity(0, bytes, mask.get()) == 0) {
      return cpus_in_mask(mask.get(), bytes);
    }
    // EINVAL is the error for a mask that is too narrow, so only that one is worth another round
    // at double the width. Anything else goes to the fallback below.
    if (errno != EINVAL) {
      break;
    }
  }
  // This may be 0 when the count is unknown, which x264_threads_for turns into 2 threads.
  return std::thread::hardware_concurrency();
}

X264Settings x264_preset(std::uint32_t fps) {
  X264Settings s;
  s.threads = x264_threads_for(usable_cpus());
  const char* env = std::getenv("TOVRIN_X264_PRESET");
  // Preset names are not checked against a list here; one that the library does not accept shows
  // up as a null handle in open_x264_encoder.
  s.preset = (env != nullptr && base::is_valid_utf8(env)) ? std::string(env) : std::string("veryfast");
  // Two seconds of frames: 60 fps gives 120. A rate of 0 counts as 1 and gives 2.
  s.keyint = 2 * std::max(fps, 1u);
  return s;
}

base::Result<std::unique_ptr<VideoEncoder>> open_x264_encoder(const std::string& path, const EncoderRequest& request) {
  const auto& lib = library_cell(path);
  if (!lib.ok()) {
    return lib.error();
  }
  // The constructor is private, so std::make_unique cannot be used. On the early returns below
  // handle_ is still null and the destructor closes nothing.
  std::unique_ptr<X264Encoder> enc(new X264Encoder());
  enc->settings_ = x264_preset(request.fps);
  // The cap is applied in bits per second and the division then rounds down: 2,500,900 under the
  // ceiling becomes 2500 kbps.
  const std::uint32_t kbps =
      std::min(request.bitrate, bps_ceiling(request.height, request.fps, VideoCodec::H264)) / 1000;
  const X264Settings& s = enc->settings_;
  // The library receives a C string, which would end silently at an embedded zero.
  if (s.preset.find('\0') != std::string::npos) {
    return base::make_error("x264", "preset");
  }
  void* handle = lib.value().open(request.width, request.height, std::max(request.fps, 1u), 1, kbps, s.preset.c_str(),
                                  s.threads, s.keyint, 1);
  if (handle == nullptr) {
    return base::make_error("x264", fmt::format("x264 refused {}x{} at {} fps, {} kbps, preset {}", request.width,
                                                request.height, request.fps, kbps, s.preset));
  }
  spdlog::info("x264 opened width={} height={} fps={} kbps={} preset={} threads={} keyint={}", request.width,
               request.height, request.fps, kbps, s.preset, s.threads, s.keyint);
  // From here the encoder owns the handle. library_ must be set along with it, because the
  // destructor closes the handle through library_.
  enc->library_ = &lib.value();
  enc->handle_ = handle;
  enc->width_ = request.width;
  enc->height_ = request.height;
  // The requested rate is stored unchanged, even 0, so that set_bitrate computes the same ceiling
  // as the one used above.
  enc->fps_ = request.fps;
  enc->kbps_ = kbps;
  return std::unique_ptr<VideoEncoder>(std::move(enc));
}

X264Encoder::~X264Encoder() {
  if (handle_ != nullptr) {
    library_->close(handle_);
  }
}

base::Result<std::optional<EncoderOutput>> X264Encoder::encode(const CapturedFrame& frame) {
  if (!frame.texture) {
    return base::make_error("no_texture", "x264 needs a GPU texture to read back");
  }
  const auto [w, h] = encode_size(frame);
  if (w != width_ || h != height_) {
    if (!size_mismatch_logged_) {
      size_mismatch_logged_ = true;
      spdlog::info("x264: a frame of another size skipped until the reopen frame={}x{} opened={}x{}", w, h, width_,
                   height_);
    }
    // An empty result is no error. A pending keyframe request stays raised for the next frame that
    // is really encoded.
    return std::optional<EncoderOutput>();
  }
  auto picture = read_back_frame(read_back_, frame, frame.texture->width, frame.texture->height, w, h);
  if (!picture) {
    return picture.error();
  }
  const std::uint8_t* y = picture.value().data();
  // The planes lie one after another, with the chroma planes at half width and half height. For
  // 1280x720, u starts at byte 921,600 and v at 1,152,000.
  const std::uint8_t* u = y + static_cast<std::size_t>(w) * h;
  const std::uint8_t* v = u + static_cast<std::size_t>(w) * h / 4;
  const std::uint8_t* out = nullptr;
  std::int32_t frame_type = 0;
  const std::int32_t n =
      library_->encode(handle_, y, u, v, w, w / 2, frame.time_100ns, force_keyframe_ ? 1 : 0, &out, &frame_type);
  // The request covers a single call; left raised, it would force every later frame to be a
  // keyframe too.
  force_keyframe_ = false;
  if (n < 0) {
    return base::make_error("x264", fmt::format("x264 encode failed ({})", n));
  }
  if (n == 0 || out == nullptr) {
    return std::optional<EncoderOutput>();
  }
  // The bytes are copied, so the unit does not depend on the library's buffer after this call.
  return std::optional<EncoderOutput>(EncoderOutput{frame.time_100ns, Bytes(out, out + n)});
}

base::Result<void> X264Encoder::set_bitrate(std::uint32_t bps) {
  const std::uint32_t kbps = std::min(bps, bps_ceiling(height_, fps_, VideoCodec::H264)) / 1000;
  // Compared after capping and rounding, so 2,500,000 and 2,500,999 count as the same rate and the
  // library is not called again.
  if (kbps == kbps_) {
    return {};
  }
  if (const std::int32_t rc = library_->set_bitrate(handle_, kbps); rc < 0) {
    return base::make_error("x264", fmt::format("x264 refused {} kbps ({})", kbps, rc));
  }
  // Stored only after the library accepted it, so a refused rate can be tried again.
  kbps_ = kbps;
  return {};
}

std::string X264Encoder::describe() const {
  return fmt::format("x264 {}, CPU ({} threads)", settings_.preset, settings_.threads);
}

}  // namespace tovrin::stream_media
