/*
 * Describes the server's JSON objects as plain structs whose fields() tuples pair a JSON key with
 * a member pointer. The codec declared by TOVRIN_PROTO_RECORD relies on that tuple, so a struct
 * and its tuple have to change together. An entry made with req names a key the object must have,
 * one made with opt a key it may lack. Small records nest by value in larger ones, so Attachment,
 * Pin, Reaction and Quote stand before Message. VoiceBackend differs: it wraps a variant and
 * chooses the alternative from a key inside the object.
 */
#pragma once

// Records the server nests in its frames and REST replies, and that the world keeps.

#include "app/proto/json_codec.h"

#include <QList>
#include <QString>

#include <optional>
#include <tuple>
#include <variant>

namespace tovrin::app {

using proto_detail::opt;
using proto_detail::req;
using proto_detail::Show;

// A kind string outside the wire list reads as ChannelKind::unknown, so code that switches on it
// must handle three cases, not two. The default of text is merely what a freshly constructed
// Channel holds.
struct Channel {
  qint64 id = 0;
  QString name;
  ChannelKind kind = ChannelKind::text;
  qint64 position = 0;
  TOVRIN_PROTO_RECORD(Channel)
  static constexpr auto fields() {
    return std::tuple{req("id", "id", &Channel::id), req("name", "name", &Channel::name),
                      req("kind", "kind", &Channel::kind), req("position", "position", &Channel::position)};
  }
};

struct User {
  qint64 id = 0;
  QString username;
  TOVRIN_PROTO_RECORD(User)
  static constexpr auto fields() {
    return std::tuple{req("id", "id", &User::id), req("username", "username", &User::username)};
  }
};

// Status is tied to a user id instead of being part of User, so it can travel without the
// username.
struct UserStatusEntry {
  qint64 user = 0;
  UserStatus status = UserStatus::online;
  TOVRIN_PROTO_RECORD(UserStatusEntry)
  static constexpr auto fields() {
    return std::tuple{req("user", "user", &UserStatusEntry::user), req("status", "status", &UserStatusEntry::status)};
  }
};

struct UserActivity {
  qint64 user = 0;
  QString name;
  TOVRIN_PROTO_RECORD(UserActivity)
  static constexpr auto fields() {
    return std::tuple{req("user", "user", &UserActivity::user), req("name", "name", &UserActivity::name)};
  }
};

// accent and avatar can tell an absent key from an empty string, because std::optional has its own
// empty state; status cannot, as both cases give the same QString.
struct Profile {
  qint64 user = 0;
  std::optional<QString> accent;
  std::optional<QString> avatar;
  QString status;  // the empty string when absent, and not written then
  TOVRIN_PROTO_RECORD(Profile)
  static constexpr auto fields() {
    return std::tuple{req("user", "user", &Profile::user), opt("accent", "accent", &Profile::accent),
                      opt("avatar", "avatar", &Profile::avatar), opt("status", "status", &Profile::status)};
  }
};

struct Attachment {
  QString id;
  QString name;
  QString mime;
  qint64 size = 0;
  qint64 width = 0;
  qint64 height = 0;
  // Kept apart from a duration of 0 by the optional; width and height are req and have no such
  // empty state.
  std::optional<qint64> durationMs;
  TOVRIN_PROTO_RECORD(Attachment)
  static constexpr auto fields() {
    return std::tuple{req("id", "id", &Attachment::id),
                      req("name", "name", &Attachment::name),
                      req("mime", "mime", &Attachment::mime),
                      req("size", "size", &Attachment::size),
                      req("width", "width", &Attachment::width),
                      req("height", "height", &Attachment::height),
                      opt("duration_ms", "durationMs", &Attachment::durationMs)};
  }
};

// A flat extract of the message being answered. author and excerpt stay req even when deleted is
// true, and a deleted of false covers both a key sent as false and a key left out.
struct Quote {
  qint64 id = 0;
  QString author;
  QString excerpt;
  bool deleted = false;
  TOVRIN_PROTO_RECORD(Quote)
  static constexpr auto fields() {
    return std::tuple{req("id", "id", &Quote::id), req("author", "author", &Quote::author),
                      req("excerpt", "excerpt", &Quote::excerpt), opt("deleted", "deleted", &Quote::deleted)};
  }
};

// There is no separate count: the number of people behind an emoji is the length of users.
struct Reaction {
  QString emoji;
  QList<qint64> users;
  TOVRIN_PROTO_RECORD(Reaction)
  static constexpr auto fields() {
    return std::tuple{req("emoji", "emoji", &Reaction::emoji), req("users", "users", &Reaction::users)};
  }
};

struct Pin {
  QString by;
  qint64 at = 0;
  TOVRIN_PROTO_RECORD(Pin)
  static constexpr auto fields() { return std::tuple{req("by", "by", &Pin::by), req("at", "at", &Pin::at)}; }
};

// reply holds a Quote and not another Message, which keeps replies one level deep and avoids a
// type that contains itself.
struct Message {
  qint64 id = 0;
  qint64 channelId = 0;
  qint64 authorId = 0;
  QString author;
  QString content;
  qint64 createdAt = 0;
  // attachments and reactions are plain lists with opt entries, so here a missing key looks the
  // same as an empty list. editedAt, pin and reply use std::optional, and need a has_value() check
  // before use.
  QList<Attachment> attachments;
  std::optional<qint64> editedAt;
  std::optional<Pin> pin;
  QList<Reaction> reactions;
  std::optional<Quote> reply;
  TOVRIN_PROTO_RECORD(Message)
  static constexpr auto fields() {
    // The first name of an entry is the JSON key, the second follows the C++ member, for example
    // channel_id and channelId. Swapping them would change the wire format, and for one-word names
    // the two are equal.
    return std::tuple{req("id", "id", &Message::id),
                      req("channel_id", "channelId", &Message::channelId),
                      req("author_id", "authorId", &Message::authorId),
                      req("author", "author", &Message::author),
                      req("content", "content", &Message::content),
                      req("created_at", "createdAt", &Message::createdAt),
                      opt("attachments", "attachments", &Message::attachments),
                      opt("edited_at", "editedAt", &Message::editedAt),
                      opt("pin", "pin", &Message::pin),
                      opt("reactions", "reactions", &Message::reactions),
                      opt("reply", "reply", &Message::reply)};
  }
};

struct LiveStream {
  qint64 user = 0;
  qint64 channelId = 0;
  QString title;
  // Empty when the key is absent, which keeps that case apart from a value of 0; the same holds
  // for fps.
  std::optional<qint64> controller;
  std::optional<qint64> fps;
  bool recording = false;
  QList<qint64> viewers;
  TOVRIN_PROTO_RECORD(LiveStream)
  static constexpr auto fields() {
    return std::tuple{req("user", "user", &LiveStream::user),
                      req("channel_id", "channelId", &LiveStream::channelId),
                      req("title", "title", &LiveStream::title),
                      opt("controller", "controller", &LiveStream::controller),
                      opt("fps", "fps", &LiveStream::fps),
                      opt("recording", "recording", &LiveStream::recording),
                      opt("viewers", "viewers", &LiveStream::viewers)};
  }
};

// camera and unreachable are opt but plain bool, so false covers both a false that was sent and a
// key that was left out. levelled keeps the two cases apart.
struct VoiceMemberState {
  qint64 user = 0;
  bool muted = false;
  bool deafened = false;
  bool camera = false;
  std::optional<qint64> levelled;
  bool unreachable = false;
  TOVRIN_PROTO_RECORD(VoiceMemberState)
  static constexpr auto fields() {
    return std::tuple{req("user", "user", &VoiceMemberState::user),
                      req("muted", "muted", &VoiceMemberState::muted),
                      req("deafened", "deafened", &VoiceMemberState::deafened),
                      opt("camera", "camera", &VoiceMemberState::camera),
                      opt("levelled", "levelled", &VoiceMemberState::levelled),
                      opt("unreachable", "unreachable", &VoiceMemberState::unreachable)};
  }
};

// members and states are separate lists, and states is opt, so a room can name members without any
// state for them. Match the two through VoiceMemberState::user, not by position.
struct VoiceRoom {
  qint64 channelId = 0;
  QList<qint64> members;
  QList<VoiceMemberState> states;
  TOVRIN_PROTO_RECORD(VoiceRoom)
  static constexpr auto fields() {
    return std::tuple{req("channel_id", "channelId", &VoiceRoom::channelId),
                      req("members", "members", &VoiceRoom::members), opt("states", "states", &VoiceRoom::states)};
  }
};

struct IceServer {
  QList<QString> urls;
  std::optional<QString> credential;  // never printed
  std::optional<QString> username;
  TOVRIN_PROTO_RECORD(IceServer)
  static constexpr auto fields() {
    // Show::redacted concerns the text form; the credential keeps its key in the JSON mapping.
    return std::tuple{req("urls", "urls", &IceServer::urls),
                      opt("credential", "credential", &IceServer::credential, Show::redacted),
                      opt("username", "username", &IceServer::username)};
  }
};

// The request has its own string id, separate from the integer id of its user, so the two are not
// interchangeable.
struct PasswordResetInfo {
  QString id;
  qint64 user = 0;
  QString username;
  QString code;
  qint64 askedAt = 0;
  qint64 expiresAt = 0;
  TOVRIN_PROTO_RECORD(PasswordResetInfo)
  static constexpr auto fields() {
    return std::tuple{req("id", "id", &PasswordResetInfo::id),
                      req("user", "user", &PasswordResetInfo::user),
                      req("username", "username", &PasswordResetInfo::username),
                      req("code", "code", &PasswordResetInfo::code),
                      req("asked_at", "askedAt", &PasswordResetInfo::askedAt),
                      req("expires_at", "expiresAt", &PasswordResetInfo::expiresAt)};
  }
};

struct PushInfo {
  QString publicKey;
  TOVRIN_PROTO_RECORD(PushInfo)
  static constexpr auto fields() { return std::tuple{req("public_key", "publicKey", &PushInfo::publicKey)}; }
};

// The server's voice backend. Unlike the framed families, the kind is a key of the same object.
struct VoiceBackendLivekit {
  // The kind key is not listed in this record's fields(), because VoiceBackend deals with it.
  QString url;
  TOVRIN_PROTO_RECORD(VoiceBackendLivekit)
  static constexpr auto fields() { return std::tuple{req("url", "url", &VoiceBackendLivekit::url)}; }
};

// Has no data and no fields(), so equality, text and hash are spelled out. Any two values are
// equal, and the hash rests on the type name and the seed alone.
struct VoiceBackendMesh {
  bool operator==(const VoiceBackendMesh&) const = default;
  QString toString() const { return QStringLiteral("VoiceBackendMesh()"); }
  friend size_t qHash(const VoiceBackendMesh&, size_t seed = 0) {
    return qHash(QLatin1String("VoiceBackendMesh"), seed);
  }
};

// Keeps the kind string that was not recognised, so it can still be shown: a kind of "sfu" prints
// as VoiceBackendUnknown(sfu).
struct VoiceBackendUnknown {
  QString kind;
  bool operator==(const VoiceBackendUnknown&) const = default;
  QString toString() const { return QStringLiteral("VoiceBackendUnknown(") + kind + QLatin1Char(')'); }
  // Mixes in kind because equality compares it; equal values get equal hashes, and different kinds
  // are spread apart.
  friend size_t qHash(const VoiceBackendUnknown& r, size_t seed = 0) {
    return proto_detail::combine(qHash(QLatin1String("VoiceBackendUnknown"), seed), qHash(r.kind));
  }
};

class VoiceBackend {
 public:
  using Value = std::variant<VoiceBackendLivekit, VoiceBackendMesh, VoiceBackendUnknown>;

  // A default-constructed backend is the mesh one, not an empty or unknown state.
  VoiceBackend() : value_(VoiceBackendMesh{}) {}
  // Lets an alternative convert implicitly to VoiceBackend. The constraint keeps the template away
  // from types the variant cannot hold; without it, copying a non-const VoiceBackend would pick
  // this constructor over the copy constructor and fail to compile.
  template <typename T>
  requires std::is_constructible_v<Value, T&&> VoiceBackend(T&& v)
      : value_(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)

  /// Dispatches on "kind"; a kind it does not know gives VoiceBackendUnknown.
  static ProtoResult<VoiceBackend> fromJson(const Json& obj);
  ProtoResult<Json> toJson() const;
  QString toString() const;

  // Gives null when another alternative is held. The pointer reaches into this object, so it must
  // not be used after the VoiceBackend is assigned to or destroyed.
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&value_);
  }
  const Value& value() const { return value_; }

  bool operator==(const VoiceBackend&) const = default;
  // Forwards the seed to the qHash of the alternative held, so a new alternative in Value needs a
  // qHash of its own.
  friend size_t qHash(const VoiceBackend& b, size_t seed = 0) {
    return std::visit([seed](const auto& r) { return qHash(r, seed); }, b.value_);
  }

  static VoiceBackend readJsonValue(const Json& obj);
  Json writeJsonValue() const;

 private:
  Value value_;
};

}  // namespace tovrin::app
