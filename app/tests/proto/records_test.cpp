/*
 * Pins down how single records and request bodies turn into JSON and text, and which errors they
 * give. Table rows name a record type, an input and the expected output; a shared helper reads the
 * input, writes it, and reads the result again to compare records. Request bodies are only
 * written, and their exact compact text is compared, so key order and omitted fields count. The
 * remaining tests cover enum values that can be read but not written, secrets hidden from text
 * forms, and the path in type errors.
 */
#include "app/proto/rest_bodies.h"
#include "app/proto/server_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tovrin::app {
namespace {

// Reads a bare object as T and writes it back as compact text; "" and the error on failure.
template <typename T>
std::string reread(const std::string& text, ProtoError* error = nullptr) {
  // The input must be well-formed JSON, since parsing happens before the record's reader and its
  // failure is not turned into a ProtoError.
  auto r = T::fromJson(Json::parse(text));
  if (!r.ok()) {
    if (error) {
      *error = r.error();
    }
    // An empty string cannot be mistaken for a result, because even an empty object is written as
    // two characters.
    return {};
  }
  // A write failure also gives the empty string; only the error's kind tells it apart from a
  // failed read.
  auto w = r.value().toJson();
  if (!w.ok()) {
    if (error) {
      *error = w.error();
    }
    return {};
  }
  // The writer's output reads back as an equal record.
  EXPECT_EQ(T::fromJson(w.value()).value(), r.value()) << text;
  // The dump is compact and keeps the writer's key order, so the expected texts must list keys in
  // that order.
  return w.value().dump();
}

// One row of the table. The reader and writer are held behind one function signature so that rows
// for different record types can share an array.
struct RereadCase {
  // Used only in failure messages, to tell which record a row was about.
  const char* type;
  // The default for the error pointer is lost in this wrapper, so callers must pass both
  // arguments.
  std::function<std::string(const std::string&, ProtoError*)> reread;
  const char* in;
  const char* out;  // nullptr: fails with a type error
};

// Takes the type once and uses it both as the printed name and as the template argument, so the
// two cannot drift apart.
#define CASE(T, in, out) \
  { #T, reread < T>, in, out }

// The rows also fix which values are left out when written. An empty or null profile status
// vanishes, as do a false "camera" and an empty "viewers" list, while a false "muted" and an empty
// "users" list stay. Unknown keys such as "extra" are ignored and not written back. A missing
// required field or an item of the wrong type refuses the whole record.
TEST(RecordsTest, PlainRecordsReadAndWrite) {
  const RereadCase cases[] = {
      CASE(Profile, R"({"user":5})", R"({"user":5})"),
      CASE(Profile, R"({"user":5,"status":"","accent":"#AABBCC"})", R"({"user":5,"accent":"#AABBCC"})"),
      CASE(Profile, R"({"user":5,"status":null})", R"({"user":5})"),
      CASE(Profile, R"({"user":"5"})", nullptr),
      CASE(Channel, R"({"id":-1,"name":"","kind":"voice","position":3,"extra":true})",
           R"({"id":-1,"name":"","kind":"voice","position":3})"),
      CASE(Channel, R"({"id":1,"name":"x","kind":"text"})", nullptr),
      CASE(Reaction, R"({"emoji":"x","users":[]})", R"({"emoji":"x","users":[]})"),
      CASE(Reaction, R"({"emoji":"x","users":[1,2.5]})", nullptr),
      CASE(VoiceRoom, R"({"channel_id":3,"members":[]})", R"({"channel_id":3,"members":[]})"),
      CASE(VoiceMemberState, R"({"user":1,"muted":false,"deafened":false,"camera":false})",
           R"({"user":1,"muted":false,"deafened":false})"),
      CASE(Attachment, R"({"id":7,"name":"x","mime":"m","size":1,"width":1,"height":1})", nullptr),
      CASE(Attachment,
           R"({"id":"7","name":"v.ogg","mime":"audio/ogg","size":1,"width":0,"height":0,"duration_ms":1500})",
           R"({"id":"7","name":"v.ogg","mime":"audio/ogg","size":1,"width":0,"height":0,"duration_ms":1500})"),
      CASE(Quote, R"({"id":1,"author":"a","excerpt":"e","deleted":false})", R"({"id":1,"author":"a","excerpt":"e"})"),
      CASE(LiveStream, R"({"user":1,"channel_id":2,"title":"t","recording":false,"viewers":[]})",
           R"({"user":1,"channel_id":2,"title":"t"})"),
      CASE(IceServer, R"({"urls":[]})", R"({"urls":[]})"),
      CASE(IceServer, R"({"urls":"stun:x"})", nullptr),
      CASE(PasswordResetInfo, R"({"id":"r","user":1,"username":"u","code":"c","asked_at":1,"expires_at":2})",
           R"({"id":"r","user":1,"username":"u","code":"c","asked_at":1,"expires_at":2})"),
      CASE(PushInfo, R"({})", nullptr),
      CASE(Message, R"({"id":1,"channel_id":2,"author_id":3,"author":"a","content":"c","created_at":4,"reply":[]})",
           nullptr),
      CASE(AuthResponse, R"({"token":"t","user":{"id":1,"username":"a"}})",
           R"({"token":"t","user":{"id":1,"username":"a"}})"),
      CASE(AuthResponse, R"({"token":"t","user":"a"})", nullptr),
      CASE(AuthResponse, R"({"token":"t"})", nullptr),
      CASE(PasswordResetAsked, R"({"id":"r","code":"1234","expires_in_secs":600})",
           R"({"id":"r","code":"1234","expires_in_secs":600})"),
      CASE(PasswordResetState, R"({"state":"approved","decided_by":null})", R"({"state":"approved"})"),
      CASE(InvitesResponse, R"({"invites":[]})", R"({"invites":[]})"),
      CASE(InvitesResponse, R"({"invites":[{"code":"c","created_at":1},2]})", nullptr),
      CASE(Diagnostics, R"({})", R"({})"),
      CASE(Diagnostics, R"({"debug_logs_until":1700000000000})", R"({"debug_logs_until":1700000000000})"),
      CASE(HistoryResponse, R"({"messages":[],"has_more":false})", R"({"messages":[],"has_more":false})"),
      CASE(HistoryResponse, R"({"messages":[]})", nullptr),
      CASE(
          Feedback,
          R"({"id":1,"author_id":2,"author":"a","kind":"feature","title":"t","body":"","client_version":"0.205.0","status":"planned","votes":0,"voted":false,"created_at":1,"updated_at":2})",
          R"({"id":1,"author_id":2,"author":"a","kind":"feature","title":"t","body":"","client_version":"0.205.0","status":"planned","votes":0,"voted":false,"created_at":1,"updated_at":2})"),
      CASE(FeedbackListResponse, R"({"items":[]})", R"({"items":[]})"),
      CASE(ReportCreated, R"({"id":3})", R"({"id":3})"),
      CASE(LogUploadCreated, R"({"id":3.5})", nullptr),
  };
  for (const auto& c : cases) {
    // Fresh for each row, so an error left by an earlier row cannot satisfy this one.
    ProtoError error;
    const std::string out = c.reread(c.in, &error);
    if (c.out) {
      // The error message is printed too, since an unexpected failure otherwise shows up only as
      // an empty string.
      EXPECT_EQ(out, c.out) << c.type << " " << c.in << " -> " << error.message;
    } else {
      EXPECT_EQ(out, "") << c.type << " " << c.in;
      // Checking the kind keeps a record that was read but could not be written from passing as a
      // refused input.
      EXPECT_EQ(error.kind, ProtoError::Kind::type) << c.type << " " << c.in;
      EXPECT_FALSE(error.message.empty());
    }
  }
}

// An enum word the client does not know must not cost the whole record, so it reads as the unknown
// member. The word itself is not kept in the text form, and writing is refused rather than sending
// a made-up value.
TEST(RecordsTest, UnknownEnumMembersReadButCannotBeWritten) {
  const auto channel = Channel::fromJson(Json::parse(R"({"id":1,"name":"x","kind":"stage","position":0})")).value();
  EXPECT_EQ(channel.kind, ChannelKind::unknown);
  EXPECT_EQ(channel.toJson().error().message, "ChannelKind.unknown is never sent");
  // Unlike the JSON writer, the text form has to cope with the unknown member, so such records can
  // still be printed.
  EXPECT_EQ(channel.toString(), QStringLiteral("Channel(id: 1, name: x, kind: ChannelKind.unknown, position: 0)"));
  const auto state = PasswordResetState::fromJson(Json::parse(R"({"state":"withdrawn"})")).value();
  EXPECT_EQ(state.state, PasswordResetStatus::unknown);
  EXPECT_EQ(state.toJson().error().message, "PasswordResetStatus.unknown is never sent");
  // Calls the enum writer directly, with no record around it, to show that the refusal comes from
  // the enum itself.
  EXPECT_EQ(enumToJson(PushMessages::unknown).error().message, "PushMessages.unknown is never sent");
  EXPECT_EQ(enumToJson(PushMessages::mentions).value(), "mentions");
}

// Bodies are built in place and written while the table is initialised; the loop only looks at the
// results. Optional fields follow different rules: an unset accent is left out, but an empty one
// is written as "", so a request can tell "leave as is" from "clear". An empty feedback body is
// dropped, whereas a report keeps its empty "gpu" and "log".
TEST(RecordsTest, RequestBodiesWriteExactly) {
  struct Case {
    // Holds the result rather than the JSON, so a refused write is reported by the loop against
    // its expected text.
    ProtoResult<Json> json;
    const char* out;
  };
  const Case cases[] = {
      {LoginRequest{QStringLiteral("ann"), QStringLiteral("pw")}.toJson(), R"({"username":"ann","password":"pw"})"},
      {RegisterRequest{QStringLiteral("inv"), QStringLiteral("ann"), QStringLiteral("pw")}.toJson(),
       R"({"invite_code":"inv","username":"ann","password":"pw"})"},
      {PasswordResetRequest{QStringLiteral("ann")}.toJson(), R"({"username":"ann"})"},
      {PasswordResetComplete{QStringLiteral("pw")}.toJson(), R"({"password":"pw"})"},
      {ProfileUpdate{std::nullopt, std::nullopt, QString()}.toJson(), R"({})"},
      {ProfileUpdate{QStringLiteral("#ff0000"), std::nullopt, QString()}.toJson(), R"({"accent":"#ff0000"})"},
      {ProfileUpdate{QString(), QStringLiteral("f1"), QStringLiteral("hi")}.toJson(),
       R"({"accent":"","avatar":"f1","status":"hi"})"},
      {NewChannel{QStringLiteral("den"), ChannelKind::voice}.toJson(), R"({"name":"den","kind":"voice"})"},
      {RenameChannel{QStringLiteral("den")}.toJson(), R"({"name":"den"})"},
      {HistoryQuery{std::nullopt, std::nullopt}.toJson(), R"({})"},
      {HistoryQuery{100, 50}.toJson(), R"({"before":100,"limit":50})"},
      {UploadQuery{QStringLiteral("a b.png")}.toJson(), R"({"name":"a b.png"})"},
      {NewFeedback{FeedbackKind::bug, QStringLiteral("t"), QString(), QStringLiteral("0.205.0")}.toJson(),
       R"({"kind":"bug","title":"t","client_version":"0.205.0"})"},
      {NewReport{ReportKind::error,
                 QStringLiteral("0.205.0"),
                 QStringLiteral("Linux"),
                 QString(),
                 QStringLiteral("setup-check"),
                 QStringLiteral("m"),
                 {}}
           .toJson(),
       R"({"kind":"error","client_version":"0.205.0","os":"Linux","gpu":"","context":"setup-check","message":"m","log":[]})"},
      {NewLogUpload{LogUploadKind::auto_, QStringLiteral("0.205.0"), QStringLiteral("Linux"), 1, 2,
                    QStringLiteral("H4sI"), QString()}
           .toJson(),
       R"({"kind":"auto","client_version":"0.205.0","os":"Linux","started_at":1,"ended_at":2,"gz_base64":"H4sI"})"},
  };
  for (const auto& c : cases) {
    // Has to come before the value is taken, which is there only when the write succeeded.
    ASSERT_TRUE(c.json.ok()) << c.out;
    EXPECT_EQ(c.json.value().dump(), c.out);
  }
  // A request holding an unknown kind fails as a whole instead of being written without the field.
  const NewChannel unknownKind{QStringLiteral("x"), ChannelKind::unknown};
  EXPECT_EQ(unknownKind.toJson().error().message, "ChannelKind.unknown is never sent");
}

// Secrets are replaced by a fixed mark. An ICE server with no credential shows the same mark, so
// the text does not even reveal whether one is set, while an unset username is shown as null.
TEST(RecordsTest, TextFormsNeverShowSecrets) {
  struct Case {
    QString text;
    const char* expected;
  };
  const Case cases[] = {
      {LoginRequest{QStringLiteral("ann"), QStringLiteral("SECRET")}.toString(),
       "LoginRequest(username: ann, password: <redacted>)"},
      {RegisterRequest{QStringLiteral("inv"), QStringLiteral("ann"), QStringLiteral("SECRET")}.toString(),
       "RegisterRequest(inviteCode: inv, username: ann, password: <redacted>)"},
      {PasswordResetComplete{QStringLiteral("SECRET")}.toString(), "PasswordResetComplete(password: <redacted>)"},
      {AuthResponse{QStringLiteral("SECRET"), User{1, QStringLiteral("ann")}}.toString(),
       "AuthResponse(token: <redacted>, user: User(id: 1, username: ann))"},
      {IceServer{{QStringLiteral("turn:a")}, QStringLiteral("SECRET"), QStringLiteral("u")}.toString(),
       "IceServer(urls: [turn:a], credential: <redacted>, username: u)"},
      {IceServer{{}, std::nullopt, std::nullopt}.toString(),
       "IceServer(urls: [], credential: <redacted>, username: null)"},
      {Diagnostics{std::nullopt}.toString(), "Diagnostics(debugLogsUntil: null)"},
      {PasswordResetAsked{QStringLiteral("r"), QStringLiteral("1234"), 600}.toString(),
       "PasswordResetAsked(id: r, code: 1234, expiresInSecs: 600)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, QString::fromUtf8(c.expected));
    // Looks redundant beside the exact comparison, but it still fails if someone pastes leaking
    // output into the expected text.
    EXPECT_FALSE(c.text.contains(QStringLiteral("SECRET")));
  }
  // Hidden, but still part of equality.
  const LoginRequest one{QStringLiteral("a"), QStringLiteral("1")};
  // Differs from the first request in the password alone, so only a comparison that includes the
  // password can tell them apart.
  const LoginRequest two{QStringLiteral("a"), QStringLiteral("2")};
  EXPECT_NE(one, two);
  const IceServer ice1{{}, QStringLiteral("1"), std::nullopt};
  const IceServer ice2{{}, QStringLiteral("2"), std::nullopt};
  // The two servers differ only in the credential, so unequal hashes show that it goes into the
  // hash.
  EXPECT_NE(qHash(ice1), qHash(ice2));
}

// The path lets a reader of the error find the bad value inside a large message. Indexes count
// from zero: the string "2" is the second user of the first reaction, giving
// reactions[0].users[1].
TEST(RecordsTest, TypeErrorsNameThePath) {
  auto r = Message::fromJson(Json::parse(
      R"({"id":1,"channel_id":2,"author_id":3,"author":"a","content":"c","created_at":4,"reactions":[{"emoji":"x","users":[1,"2"]}]})"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ProtoError::Kind::type);
  EXPECT_EQ(r.error().message, "reactions[0].users[1]: expected an integer");
  // At the top level there is no path yet, so the message stands alone without a prefix or colon.
  EXPECT_EQ(User::fromJson(Json::parse("[]")).error().message, "expected an object");
}

}  // namespace
}  // namespace tovrin::app
