/*
 * Finds out which codecs and hardware this machine offers for streaming and writes the answer as
 * one JSON object. probe_encoders() gathers the encoder list, the decoder checks and the x264
 * check into a Probe; write_probe() turns that into text, and write_probe_line() hands it to the
 * output channel. The outcome of loading the x264 library is kept for the rest of the process.
 */
#include "stream/src/probe.h"

#include <mutex>
#include <optional>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "stream/media/decode/decoder_availability.h"
#include "stream/src/ipc.h"
#include "stream/src/json_io.h"
#include "stream/src/log.h"

namespace tovrin::stream {

namespace {

constexpr const char* kX264FileName = "libtovrin-x264.so";

// The outcome of the one load of the library: nothing on success, else the error.
std::optional<std::string> load_x264(const std::string& path) {
  // RTLD_NOW resolves the library's symbols at load, so an unmet dependency fails here and not in
  // the middle of encoding. RTLD_LOCAL keeps its names out of other libraries' lookups.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* error = ::dlerror();
    return path + ": " + (error ? error : "cannot load");
  }
  // Callers build the error text as the argument, before dlclose() runs and can replace what
  // dlerror() returned.
  auto fail = [&](std::string text) {
    ::dlclose(handle);
    return std::optional<std::string>(std::move(text));
  };
  ::dlerror();
  auto* build = reinterpret_cast<int (*)()>(::dlsym(handle, "tx_build"));
  if (!build) {
    const char* error = ::dlerror();
    return fail(std::string("tx_build: ") + (error ? error : "missing"));
  }
  // With kX264Build at 165, a library reporting 164 is unloaded and refused.
  const int number = build();
  if (number != kX264Build) {
    return fail(path + " is x264 build " + std::to_string(number) + ", this helper wants " +
                std::to_string(kX264Build));
  }
  // Only the presence of these exports matters here; the addresses found are dropped.
  for (const char* name : {"tx_open", "tx_set_bitrate", "tx_encode", "tx_close"}) {
    if (!::dlsym(handle, name)) {
      const char* error = ::dlerror();
      return fail(std::string(name) + ": " + (error ? error : "missing"));
    }
  }
  return std::nullopt;  // stays loaded for the rest of the process
}

}  // namespace

std::string x264_dll_path() {
  char buffer[4096];
  // readlink() adds no terminator, so the string is built from the returned length.
  // "/opt/a/helper" gives "/opt/a/libtovrin-x264.so".
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) {
    return kX264FileName;
  }
  std::string exe(buffer, static_cast<std::size_t>(n));
  const auto slash = exe.rfind('/');
  if (slash == std::string::npos) {
    return kX264FileName;
  }
  return exe.substr(0, slash + 1) + kX264FileName;
}

bool x264_installed(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return false;
  }
  // The first path to pass the file check decides the result for the whole process. A missing file
  // does not use up that one try, so a later call can still load the library.
  static std::once_flag once;
  static std::optional<std::string> error;
  std::call_once(once, [&] { error = load_x264(path); });
  if (error) {
    logger(target::kProbe)->info("x264 not available error={}", *error);
    return false;
  }
  return true;
}

Probe probe_encoders() {
  Probe probe;
  const EncoderFinding found = find_encoders();
  probe.hardware = found.hardware;
  // H.264 always, at worst on the CPU; AV1 only on a hardware encoder that takes the frames as they are.
  probe.encoders.push_back(VideoCodec::H264);
  if (found.av1) {
    probe.encoders.push_back(VideoCodec::Av1);
  }
  probe.decoders.push_back(VideoCodec::H264);
  // The graphics card is asked about only when the decoder exists.
  probe.hardware_decoder = stream_media::h264_mf_decoder_available() && stream_media::mf_decoder_on_gpu();
  if (stream_media::av1_decoder_available()) {
    probe.decoders.push_back(VideoCodec::Av1);
  }
  probe.x264 = x264_installed(x264_dll_path());
  return probe;
}

std::string write_probe(const Probe& probe) {
  JsonWriter w;
  w.begin_object().key("encoders").begin_array();
  for (auto codec : probe.encoders) {
    w.string(to_wire(codec));
  }
  w.end_array().key("decoders").begin_array();
  for (auto codec : probe.decoders) {
    w.string(to_wire(codec));
  }
  w.end_array();
  if (probe.x264) {
    w.key("x264").boolean(true);
  }
  if (probe.hardware) {
    w.key("hardware").boolean(true);
  }
  if (probe.hardware_decoder) {
    w.key("hardware_decoder").boolean(true);
  }
  w.end_object();
  return w.take();
}

// The callback refers to the caller's probe, which must still exist when it runs.
void write_probe_line(const Probe& probe) {
  ipc_out().send([&] { return write_probe(probe); });
}

}  // namespace tovrin::stream
