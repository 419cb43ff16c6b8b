/*
 * Converts the shared server records to and from JSON. The plain records get their functions from
 * the macro lines at the end, while VoiceBackend is written by hand because its "kind" key decides
 * which alternative it holds.
 */
#include "app/proto/server_records.h"

#include "app/proto/record_codec.h"

namespace tovrin::app {

using proto_detail::FormatFailure;
using proto_detail::TypeFailure;

// Throws on bad input; fromJson is the entry that returns a result instead. An unknown kind is not
// an error, but only its name is kept: {"kind": "x", "url": "y"} is written back as {"kind": "x"}.
VoiceBackend VoiceBackend::readJsonValue(const Json& obj) {
  const auto kind = obj.is_object() ? obj.find("kind") : obj.end();
  // The order matters: kind may be dereferenced only once it is known not to be the end.
  if (!obj.is_object() || kind == obj.end() || !kind->is_string()) {
    throw FormatFailure("VoiceBackend frame without a string tag", obj);
  }
  const auto& k = kind->get_ref<const std::string&>();
  if (k == "mesh") {
    return VoiceBackendMesh{};
  }
  if (k == "livekit") {
    try {
      return VoiceBackendLivekit::readJsonValue(obj);
    } catch (const TypeFailure& e) {
      // Adds the kind to the error and attaches the whole object.
      throw FormatFailure("bad livekit frame: " + e.description(), obj);
    }
  }
  return VoiceBackendUnknown{QString::fromStdString(k)};
}

Json VoiceBackend::writeJsonValue() const {
  Json out = Json::object();
  if (const auto* lk = as<VoiceBackendLivekit>()) {
    out["kind"] = "livekit";
    out["url"] = lk->url.toStdString();
  } else if (const auto* unknown = as<VoiceBackendUnknown>()) {
    out["kind"] = unknown->kind.toStdString();
  } else {
    // Also catches any alternative added later without its own branch.
    out["kind"] = "mesh";
  }
  return out;
}

ProtoResult<VoiceBackend> VoiceBackend::fromJson(const Json& obj) {
  return proto_detail::guarded([&] { return readJsonValue(obj); });
}

ProtoResult<Json> VoiceBackend::toJson() const {
  return writeJsonValue();
}

QString VoiceBackend::toString() const {
  return std::visit([](const auto& r) { return r.toString(); }, value_);
}

TOVRIN_PROTO_DEFINE_RECORD(Channel)
TOVRIN_PROTO_DEFINE_RECORD(User)
TOVRIN_PROTO_DEFINE_RECORD(UserStatusEntry)
TOVRIN_PROTO_DEFINE_RECORD(UserActivity)
TOVRIN_PROTO_DEFINE_RECORD(Profile)
TOVRIN_PROTO_DEFINE_RECORD(Attachment)
TOVRIN_PROTO_DEFINE_RECORD(Quote)
TOVRIN_PROTO_DEFINE_RECORD(Reaction)
TOVRIN_PROTO_DEFINE_RECORD(Pin)
TOVRIN_PROTO_DEFINE_RECORD(Message)
TOVRIN_PROTO_DEFINE_RECORD(LiveStream)
TOVRIN_PROTO_DEFINE_RECORD(VoiceMemberState)
TOVRIN_PROTO_DEFINE_RECORD(VoiceRoom)
TOVRIN_PROTO_DEFINE_RECORD(IceServer)
TOVRIN_PROTO_DEFINE_RECORD(PasswordResetInfo)
TOVRIN_PROTO_DEFINE_RECORD(PushInfo)
TOVRIN_PROTO_DEFINE_RECORD(VoiceBackendLivekit)

}  // namespace tovrin::app
