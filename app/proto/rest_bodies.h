/*
 * Holds each REST body as a plain struct whose fields() returns a tuple of rows, one row for each
 * member. A row gives the JSON key, the C++ member name and a pointer to the member, so generic
 * codec code can reach the data without per-struct code. Choosing req or opt says whether the key
 * is required, and the record macro sets the direction. When you add or rename a member, change
 * its row too, because the key is a string that the compiler cannot check against the member.
 */
#pragma once

// REST request and reply bodies. Request bodies are only written; replies are read, and have a
// writer that gives back what their reader takes.

#include "app/proto/server_records.h"

#include <QList>
#include <QString>

#include <optional>
#include <tuple>

namespace tovrin::app {

// The password row carries Show::redacted. That mark concerns how the value is displayed; the
// password itself still belongs in the body.
struct LoginRequest {
  QString username;
  QString password;
  TOVRIN_PROTO_SENT_RECORD(LoginRequest)
  static constexpr auto fields() {
    return std::tuple{req("username", "username", &LoginRequest::username),
                      req("password", "password", &LoginRequest::password, Show::redacted)};
  }
};

struct RegisterRequest {
  QString inviteCode;
  QString username;
  QString password;
  TOVRIN_PROTO_SENT_RECORD(RegisterRequest)
  static constexpr auto fields() {
    // This row shows why there are two names: the JSON key is invite_code while the member is
    // inviteCode. Changing the first changes the protocol, changing the second does not.
    return std::tuple{req("invite_code", "inviteCode", &RegisterRequest::inviteCode),
                      req("username", "username", &RegisterRequest::username),
                      req("password", "password", &RegisterRequest::password, Show::redacted)};
  }
};

// The token row is redacted because whoever reads the token in a log could use it. The user member
// is a whole User record, so its keys are set by that record's own rows.
struct AuthResponse {
  QString token;
  User user;
  TOVRIN_PROTO_RECORD(AuthResponse)
  static constexpr auto fields() {
    return std::tuple{req("token", "token", &AuthResponse::token, Show::redacted),
                      req("user", "user", &AuthResponse::user)};
  }
};

struct PasswordResetRequest {
  QString username;
  TOVRIN_PROTO_SENT_RECORD(PasswordResetRequest)
  static constexpr auto fields() { return std::tuple{req("username", "username", &PasswordResetRequest::username)}; }
};

struct PasswordResetAsked {
  QString id;
  QString code;
  // By its key this is a length of time in seconds, not a point in time: 600 stands for ten
  // minutes.
  qint64 expiresInSecs = 0;
  TOVRIN_PROTO_RECORD(PasswordResetAsked)
  static constexpr auto fields() {
    return std::tuple{req("id", "id", &PasswordResetAsked::id), req("code", "code", &PasswordResetAsked::code),
                      req("expires_in_secs", "expiresInSecs", &PasswordResetAsked::expiresInSecs)};
  }
};

// Nothing here ties decidedBy to state, so test decidedBy before reading it even when state is no
// longer pending.
struct PasswordResetState {
  PasswordResetStatus state = PasswordResetStatus::pending;
  std::optional<QString> decidedBy;
  TOVRIN_PROTO_RECORD(PasswordResetState)
  static constexpr auto fields() {
    return std::tuple{req("state", "state", &PasswordResetState::state),
                      opt("decided_by", "decidedBy", &PasswordResetState::decidedBy)};
  }
};

struct PasswordResetComplete {
  QString password;
  TOVRIN_PROTO_SENT_RECORD(PasswordResetComplete)
  static constexpr auto fields() {
    return std::tuple{req("password", "password", &PasswordResetComplete::password, Show::redacted)};
  }
};

struct ProfileUpdate {
  // For accent and avatar, nullopt and an empty string are two different values, so a caller must
  // choose between leaving the field unset and setting it to empty text.
  std::optional<QString> accent;
  std::optional<QString> avatar;
  // Listed with opt like the two above, but a plain QString has no unset state of its own, so the
  // member cannot tell "not given" from "empty".
  QString status;
  TOVRIN_PROTO_SENT_RECORD(ProfileUpdate)
  static constexpr auto fields() {
    return std::tuple{opt("accent", "accent", &ProfileUpdate::accent), opt("avatar", "avatar", &ProfileUpdate::avatar),
                      opt("status", "status", &ProfileUpdate::status)};
  }
};

struct InviteCode {
  QString code;
  TOVRIN_PROTO_RECORD(InviteCode)
  static constexpr auto fields() { return std::tuple{req("code", "code", &InviteCode::code)}; }
};

struct OpenInvite {
  QString code;
  qint64 createdAt = 0;
  TOVRIN_PROTO_RECORD(OpenInvite)
  static constexpr auto fields() {
    return std::tuple{req("code", "code", &OpenInvite::code), req("created_at", "createdAt", &OpenInvite::createdAt)};
  }
};

// The list sits under a key, so the body is an object and not a bare array; with no open invites
// it reads {"invites": []}.
struct InvitesResponse {
  QList<OpenInvite> invites;
  TOVRIN_PROTO_RECORD(InvitesResponse)
  static constexpr auto fields() { return std::tuple{req("invites", "invites", &InvitesResponse::invites)}; }
};

struct Diagnostics {
  // Optional so that "no value" stays apart from the number 0.
  std::optional<qint64> debugLogsUntil;
  TOVRIN_PROTO_RECORD(Diagnostics)
  static constexpr auto fields() {
    return std::tuple{opt("debug_logs_until", "debugLogsUntil", &Diagnostics::debugLogsUntil)};
  }
};

struct NewChannel {
  QString name;
  // A new channel is a text channel unless the caller sets kind.
  ChannelKind kind = ChannelKind::text;
  TOVRIN_PROTO_SENT_RECORD(NewChannel)
  static constexpr auto fields() {
    return std::tuple{req("name", "name", &NewChannel::name), req("kind", "kind", &NewChannel::kind)};
  }
};

struct RenameChannel {
  QString name;
  TOVRIN_PROTO_SENT_RECORD(RenameChannel)
  static constexpr auto fields() { return std::tuple{req("name", "name", &RenameChannel::name)}; }
};

// Both values are optional instead of defaulting to 0, because 0 would look like a real position
// or a real page size.
struct HistoryQuery {
  std::optional<qint64> before;
  std::optional<qint64> limit;
  TOVRIN_PROTO_SENT_RECORD(HistoryQuery)
  static constexpr auto fields() {
    return std::tuple{opt("before", "before", &HistoryQuery::before), opt("limit", "limit", &HistoryQuery::limit)};
  }
};

struct HistoryResponse {
  QList<Message> messages;
  // Kept beside the list because the page length cannot answer it: with a limit of 50 and exactly
  // 50 messages left, the page is full and yet nothing follows.
  bool hasMore = false;
  TOVRIN_PROTO_RECORD(HistoryResponse)
  static constexpr auto fields() {
    return std::tuple{req("messages", "messages", &HistoryResponse::messages),
                      req("has_more", "hasMore", &HistoryResponse::hasMore)};
  }
};

struct UploadQuery {
  std::optional<QString> name;
  TOVRIN_PROTO_SENT_RECORD(UploadQuery)
  static constexpr auto fields() { return std::tuple{opt("name", "name", &UploadQuery::name)}; }
};

// Every row is req, so a reply has to bring all twelve keys; the initialisers just give a freshly
// made object definite values.
struct Feedback {
  qint64 id = 0;
  qint64 authorId = 0;
  QString author;
  FeedbackKind kind = FeedbackKind::bug;
  QString title;
  QString body;
  QString clientVersion;
  FeedbackStatus status = FeedbackStatus::open;
  qint64 votes = 0;
  // Stored apart from votes, since a count cannot tell whose votes it holds.
  bool voted = false;
  qint64 createdAt = 0;
  qint64 updatedAt = 0;
  TOVRIN_PROTO_RECORD(Feedback)
  static constexpr auto fields() {
    return std::tuple{req("id", "id", &Feedback::id),
                      req("author_id", "authorId", &Feedback::authorId),
                      req("author", "author", &Feedback::author),
                      req("kind", "kind", &Feedback::kind),
                      req("title", "title", &Feedback::title),
                      req("body", "body", &Feedback::body),
                      req("client_version", "clientVersion", &Feedback::clientVersion),
                      req("status", "status", &Feedback::status),
                      req("votes", "votes", &Feedback::votes),
                      req("voted", "voted", &Feedback::voted),
                      req("created_at", "createdAt", &Feedback::createdAt),
                      req("updated_at", "updatedAt", &Feedback::updatedAt)};
  }
};

struct FeedbackListResponse {
  QList<Feedback> items;
  TOVRIN_PROTO_RECORD(FeedbackListResponse)
  static constexpr auto fields() { return std::tuple{req("items", "items", &FeedbackListResponse::items)}; }
};

// Carries the part of Feedback that the sender supplies; ids, votes, status and times are absent.
// The body row is opt here but req in Feedback.
struct NewFeedback {
  FeedbackKind kind = FeedbackKind::bug;
  QString title;
  QString body;
  QString clientVersion;
  TOVRIN_PROTO_SENT_RECORD(NewFeedback)
  static constexpr auto fields() {
    return std::tuple{req("kind", "kind", &NewFeedback::kind), req("title", "title", &NewFeedback::title),
                      opt("body", "body", &NewFeedback::body),
                      req("client_version", "clientVersion", &NewFeedback::clientVersion)};
  }
};

struct NewReport {
  ReportKind kind = ReportKind::error;
  QString clientVersion;
  QString os;
  QString gpu;
  QString context;
  QString message;
  // One string per list entry, written as a JSON array, so line breaks need not be used to
  // separate entries.
  QList<QString> log;
  TOVRIN_PROTO_SENT_RECORD(NewReport)
  static constexpr auto fields() {
    return std::tuple{req("kind", "kind", &NewReport::kind),
                      req("client_version", "clientVersion", &NewReport::clientVersion),
                      req("os", "os", &NewReport::os),
                      req("gpu", "gpu", &NewReport::gpu),
                      req("context", "context", &NewReport::context),
                      req("message", "message", &NewReport::message),
                      req("log", "log", &NewReport::log)};
  }
};

struct ReportCreated {
  qint64 id = 0;
  TOVRIN_PROTO_RECORD(ReportCreated)
  static constexpr auto fields() { return std::tuple{req("id", "id", &ReportCreated::id)}; }
};

struct NewLogUpload {
  // The trailing underscore is needed because auto is a C++ keyword.
  LogUploadKind kind = LogUploadKind::auto_;
  QString clientVersion;
  QString os;
  // Both times are required and start at 0, so set both before sending; a forgotten one would
  // still be a valid number.
  qint64 startedAt = 0;
  qint64 endedAt = 0;
  // JSON has no byte type, so binary data must travel as text. The struct does no encoding itself:
  // the caller fills this with finished base64, which takes 4 characters for each 3 bytes, so 300
  // bytes become 400 characters.
  QString gzBase64;
  QString note;
  TOVRIN_PROTO_SENT_RECORD(NewLogUpload)
  static constexpr auto fields() {
    return std::tuple{req("kind", "kind", &NewLogUpload::kind),
                      req("client_version", "clientVersion", &NewLogUpload::clientVersion),
                      req("os", "os", &NewLogUpload::os),
                      req("started_at", "startedAt", &NewLogUpload::startedAt),
                      req("ended_at", "endedAt", &NewLogUpload::endedAt),
                      req("gz_base64", "gzBase64", &NewLogUpload::gzBase64),
                      opt("note", "note", &NewLogUpload::note)};
  }
};

// Has the same shape as ReportCreated but is a type of its own, so the compiler keeps the two
// replies from being mixed up.
struct LogUploadCreated {
  qint64 id = 0;
  TOVRIN_PROTO_RECORD(LogUploadCreated)
  static constexpr auto fields() { return std::tuple{req("id", "id", &LogUploadCreated::id)}; }
};

}  // namespace tovrin::app
