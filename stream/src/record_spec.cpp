/*
 * Reads a recording request from a JSON object, giving nothing when the value is no object or a
 * field read fails.
 */
#include "stream/src/record_spec.h"

namespace tovrin::stream {

std::optional<RecordSpec> read_record_spec(const Json& value, const RepeatedKeys& repeated) {
  if (!value.is_object()) {
    return std::nullopt;
  }
  Fields f(value, repeated);
  RecordSpec spec;
  std::optional<std::uint32_t> seq;
  // Reading stops at the first failure, and the half-filled spec is then dropped.
  const bool ok = f.req_string("folder", spec.folder) && f.req_bool("default_folder", spec.default_folder) &&
                  f.req_string("title", spec.title) && f.req_u64("cap_mb", spec.cap_mb) &&
                  f.req_bool("voices", spec.voices) && f.req_bool("mic", spec.mic) &&
                  f.opt_string("mic_device", spec.mic_device) && f.req_bool("friends_open", spec.friends_open) &&
                  f.req_bool("mic_open", spec.mic_open) && f.opt_u32("seq", seq);
  if (!ok) {
    return std::nullopt;
  }
  // A missing seq and a sent 0 both become 0.
  spec.seq = seq.value_or(0);
  return spec;
}

}  // namespace tovrin::stream
