/*
 * Tests the composer and its helpers for mentions, recording, images and message actions without
 * widgets or a server. The fixture wires them to a FakeHost, a fake clock and callbacks that
 * record what goes out. A test puts text in the host, calls a piece and then reads the frames,
 * uploads, drafts and notice. Time moves only when a test advances it, so notices and recordings
 * end at exact milliseconds.
 */
#include <gtest/gtest.h>

#include <QCoro/QCoroTask>

#include "app/copy/lines.h"
#include "app/net/api_exception.h"
#include "app/tests/controller/log_lines.h"
#include "app/tests/ui/composer_fakes.h"
#include "app/ui/chat/composer_mentions.h"
#include "app/ui/chat/composer_state.h"
#include "app/ui/chat/image_attach_state.h"
#include "app/ui/chat/message_actions.h"
#include "app/ui/chat/voice_recording_state.h"
#include "base/fake_time.h"

namespace tovrin::app {
namespace {

using testing::FakeHost;
using testing::Gate;
using testing::message;

// The PNG signature followed by filler. It is no decodable picture, but its first bytes are enough
// for the image checks these tests go through.
QByteArray png(int size = 16) {
  QByteArray bytes("\x89PNG\r\n\x1a\n", 8);
  return bytes + QByteArray(size, 'p');
}

// Records no sound. A test plays the recorder's part by calling events with a Level, Done or
// Failed value.
class Recorder : public VoiceNoteRecorder {
 public:
  Subscription record(const std::optional<QString>&, std::function<void(const Event&)> onEvent,
                      std::function<void()>) override {
    events = std::move(onEvent);
    return ++last;
  }
  // Empties the callback, so a test can play events again only after the next record(). Calling an
  // empty std::function throws.
  void cancelSubscription(Subscription) override { events = nullptr; }
  void finish() override { ++finished; }
  void cancel() override { ++cancelled; }
  std::function<void(const Event&)> events;
  Subscription last = 0;
  int finished = 0;
  int cancelled = 0;
};

// Owns the pieces and everything they depend on. The callbacks capture the fixture, so changing a
// field such as linkUp or generation takes effect at the next call.
class Composing : public ::testing::Test {
 protected:
  Composing() {
    ComposerDeps deps;
    deps.send = [this](const ClientMsg& frame) {
      sent << frame.toString();
      return true;
    };
    // The frame is recorded even when the link is down, so a queued entry alone does not mean it
    // was accepted. The return value tells the composer that.
    deps.trySend = [this](const ClientMsg& frame, const QVariant& extra) {
      queued << frame;
      extras << extra;
      return linkUp;
    };
    deps.upload = [this](const QByteArray&, const QString& mime, const QString& name) -> QCoro::Task<Attachment> {
      // Noted before the gate and the failure, so uploads lists attempts and not successes.
      uploads << name;
      if (holdUploads) {
        co_await uploadGate.wait();
      }
      if (failUpload.contains(name)) {
        // Takes the name off the list before throwing, so an upload fails once and a retry of the
        // same file succeeds.
        failUpload.removeAll(name);
        throw ApiException(500, QStringLiteral("internal"), QString());
      }
      co_return testing::attachment(QStringLiteral("id-") + name, name, mime);
    };
    deps.sessionRejected = [this](const std::optional<QString>&) { ++rejected; };
    deps.drafts = &drafts;
    deps.connecting = [this] { return connecting; };
    deps.sessionGeneration = [this] { return generation; };
    deps.sendVoiceNote = [this](qint64, const QByteArray&, qint64 ms) {
      voiceNotes << ms;
      return true;
    };
    deps.voiceNotes = &recorder;
    deps.typingIn = [this](qint64) { ++typing; };
    // The composer comes first because the other pieces take a reference to it. It learns of the
    // mentions and the recording afterwards through the setters.
    composer = std::make_unique<ComposerState>(host, deps, time);
    mentions = std::make_unique<ComposerMentions>(*composer, time);
    recording = std::make_unique<VoiceRecordingState>(*composer, time, time);
    attach = std::make_unique<ImageAttachState>(*composer);
    actions = std::make_unique<MessageActions>(*composer);
    composer->setMentions(mentions.get());
    composer->setRecording(recording.get());
    composer->restoreDraft();
    // Three names begin with "an", which gives the mention tests a list of three; "me" stays out
    // of it.
    host.edit([](World& w) {
      w.users.insert(1, User{1, QStringLiteral("me")});
      w.users.insert(2, User{2, QStringLiteral("ann")});
      w.users.insert(3, User{3, QStringLiteral("anna")});
      w.users.insert(4, User{4, QStringLiteral("andy")});
    });
  }
  // Blocks until the submit has ended. With holdUploads set it would wait for a gate that nobody
  // opens, so such a test calls composer->submit() itself and keeps the task.
  void submit() { QCoro::waitFor(composer->submit()); }
  void addPng(const QString& name) { attach->addImages({PickedImage{name, png(), false}}); }
  // Null while nothing has been queued, so assert it before reading a field where the send is in
  // doubt.
  const ClientMsgSend* lastSend() const { return queued.isEmpty() ? nullptr : queued.last().as<ClientMsgSend>(); }

  base::FakeTime time;
  FakeHost host;
  PaneDrafts drafts;
  PaneDrafts nextDrafts;  // a store the pane is handed later
  Recorder recorder;
  Gate uploadGate;
  bool holdUploads = false;
  bool linkUp = true;
  bool connecting = false;
  qint64 generation = 1;
  int rejected = 0;
  int typing = 0;
  // Frames passed to deps.send, which edits and deletions use. New messages, reactions and pins go
  // through trySend into queued.
  QStringList sent;
  QList<ClientMsg> queued;
  QList<QVariant> extras;
  QStringList uploads;
  QStringList failUpload;
  QList<qint64> voiceNotes;
  // Members are destroyed in reverse order, so the pieces go before the composer they refer to,
  // and the composer before the host, the clock and the draft store.
  std::unique_ptr<ComposerState> composer;
  std::unique_ptr<ComposerMentions> mentions;
  std::unique_ptr<VoiceRecordingState> recording;
  std::unique_ptr<ImageAttachState> attach;
  std::unique_ptr<MessageActions> actions;
};

TEST_F(Composing, SubmitTrimsAndHoldsTheLengthLimit) {
  const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");  // one code point, two UTF-16 units
  struct Case {
    const char* what;
    QString text;
    bool sends;
    std::optional<UserLine> notice;
  };
  // The limit is 2000 code points after trimming. 1999 letters and the emoji are 2001 UTF-16 units
  // but 2000 code points, so they are sent. Blank text is neither sent nor answered with a notice.
  const Case cases[] = {
      {"only spaces", QStringLiteral("   \n "), false, std::nullopt},
      {"2000 code points", QString(2000, QLatin1Char('a')), true, std::nullopt},
      {"2000 after trimming", QStringLiteral("  ") + QString(2000, QLatin1Char('a')) + QStringLiteral(" "), true,
       std::nullopt},
      {"2001 code points", QString(2001, QLatin1Char('a')), false, messageTooLongLine()},
      {"1999 and an emoji", QString(1999, QLatin1Char('a')) + emoji, true, std::nullopt},
      {"2000 and an emoji", QString(2000, QLatin1Char('a')) + emoji, false, messageTooLongLine()},
  };
  for (const Case& c : cases) {
    // The cases share one composer, so the last case's frame and notice have to go first.
    queued.clear();
    composer->clearNotice();
    host.type(c.text);
    submit();
    EXPECT_EQ(!queued.isEmpty(), c.sends) << c.what;
    EXPECT_EQ(composer->notice(), c.notice) << c.what;
    if (c.sends) {
      EXPECT_EQ(lastSend()->content, c.text.trimmed()) << c.what;
      EXPECT_TRUE(host.value.text.isEmpty()) << c.what;
    } else {
      EXPECT_EQ(host.value.text, c.text) << c.what;  // the text stays for another try
    }
  }
}

TEST_F(Composing, AFailedUploadKeepsEverythingAndTheRetryUploadsOnlyWhatIsLeft) {
  for (const char* name : {"1.png", "2.png", "3.png"}) {
    addPng(QString::fromUtf8(name));
  }
  host.type(QStringLiteral("look"));
  failUpload << QStringLiteral("2.png");
  testing::LogLines log;
  submit();
  EXPECT_TRUE(queued.isEmpty());
  // Uploads run one after the other and stop at the first failure, so 3.png was not tried.
  EXPECT_EQ(uploads, (QStringList{"1.png", "2.png"}));
  EXPECT_EQ(composer->pending().size(), 3);
  EXPECT_EQ(host.value.text, QStringLiteral("look"));
  EXPECT_FALSE(composer->sending());
  EXPECT_EQ(composer->notice(), serverProblemLine());
  EXPECT_EQ(log.lines().filter(QStringLiteral("chat: upload refused: ")).size(), 1);
  // The draft keeps the three images as well, so they are not lost if the pane goes away before
  // the retry.
  ASSERT_TRUE(drafts.of(7));
  EXPECT_EQ(drafts.of(7)->images.size(), 3);

  uploads.clear();
  submit();
  // 1.png was uploaded in the first attempt and is not sent up again. The message below still
  // lists its id first, in the order the images were added.
  EXPECT_EQ(uploads, (QStringList{"2.png", "3.png"}));
  ASSERT_TRUE(lastSend());
  EXPECT_EQ(lastSend()->attachments, (QList<QString>{"id-1.png", "id-2.png", "id-3.png"}));
  // The pending images travel along with the frame as its extra value.
  EXPECT_EQ(extras.last().value<PendingImages>().size(), 3);
  EXPECT_TRUE(composer->pending().isEmpty());
  EXPECT_FALSE(drafts.of(7));
}

TEST_F(Composing, AnUploadOutlivingItsSessionSendsNothing) {
  addPng(QStringLiteral("1.png"));
  holdUploads = true;
  // Runs up to the closed upload gate and returns there, with the composer marked as sending.
  auto task = composer->submit();
  EXPECT_TRUE(composer->sending());
  ++generation;  // the session was dropped meanwhile
  testing::LogLines log;
  // The upload itself now succeeds, but the generation has gone from 1 to 2 since the submit
  // began. The message is dropped with a log line, so it cannot go out under another session.
  uploadGate.open();
  QCoro::waitFor(std::move(task));
  EXPECT_TRUE(queued.isEmpty());
  EXPECT_FALSE(composer->sending());
  EXPECT_EQ(log.count(QStringLiteral("chat: message dropped: its session ended during the upload")), 1);
}

TEST_F(Composing, ASendWhileConnectingGoesToTheOutboxAndSaysSo) {
  connecting = true;
  host.type(QStringLiteral("hi"));
  submit();
  // The frame is handed over although the connection is not up yet; the notice tells the user that
  // it will be sent later.
  EXPECT_EQ(lastSend()->content, QStringLiteral("hi"));
  EXPECT_EQ(composer->notice(), willSendLine());
  time.advance(ComposerState::kNoticeMs);
  EXPECT_FALSE(composer->notice());
}

TEST_F(Composing, EditingEndsWithOneFrameOrNoneAndGivesTheSetAsideDraftBack) {
  // One own message with text, one own with just an attachment and one by somebody else, so Up has
  // to pass over two of them to find its message.
  host.messages = {message(10, 1, QStringLiteral("first")), message(11, 1, QString(), 1), message(12, 2, "x")};
  host.type(QStringLiteral("unfinished"));
  addPng(QStringLiteral("a.png"));
  // Up with text or an image pending starts nothing.
  EXPECT_FALSE(composer->composerKey(ComposerKey{Qt::Key_Up}));
  host.type(QString());
  composer->removePending(0);
  // A single space already counts as text here, although submit() would trim it away.
  host.type(QStringLiteral(" "));
  EXPECT_FALSE(composer->composerKey(ComposerKey{Qt::Key_Up}));
  host.type(QStringLiteral("unfinished"));
  // Starting an edit sets the unfinished text aside and puts the message's text in the field.
  composer->startEdit(host.messages[0]);
  EXPECT_EQ(host.value.text, QStringLiteral("first"));
  // Unchanged text: no frame, and the set-aside text comes back.
  submit();
  EXPECT_TRUE(sent.isEmpty());
  EXPECT_FALSE(composer->editing());
  EXPECT_EQ(host.value.text, QStringLiteral("unfinished"));

  // Up in an empty composer takes the newest own message with text, skipping attachment-only ones.
  host.type(QString());
  EXPECT_TRUE(composer->composerKey(ComposerKey{Qt::Key_Up}));
  ASSERT_TRUE(composer->editing());
  // Message 12 belongs to another user and 11 has no text, so 10 is the newest that qualifies.
  EXPECT_EQ(composer->editing()->id, 10);
  host.type(QStringLiteral("second"));
  connecting = true;
  submit();
  // Unlike a new message, an edit is not queued while connecting. It stays open with its text, and
  // the next submit sends it.
  EXPECT_EQ(composer->notice(), notSentWaitingLine());
  EXPECT_TRUE(composer->editing());
  connecting = false;
  submit();
  ASSERT_EQ(sent.size(), 1);
  EXPECT_TRUE(sent[0].contains(QStringLiteral("second")));
  EXPECT_FALSE(composer->editing());

  // An emptied edit of a text-only message asks to delete it and stays open.
  composer->startEdit(host.messages[0]);
  host.type(QString());
  submit();
  // Submitting the emptied text sends nothing yet: the count of frames rises to 2 only with
  // deleteMessage() below, which also ends the edit and the question.
  EXPECT_EQ(composer->confirmDelete(), 10);
  EXPECT_TRUE(composer->editing());
  composer->deleteMessage(host.messages[0]);
  EXPECT_EQ(sent.size(), 2);
  EXPECT_FALSE(composer->editing());
  EXPECT_FALSE(composer->confirmDelete());
}

// The mention list closes first, then the question about deleting, then the reply. One key press
// must not close two of them, so the reply is checked to be still there after the first.
TEST_F(Composing, TheEscapeChainClosesOneThingAtATime) {
  host.messages = {message(10, 2, QStringLiteral("hello")), message(11, 1, QStringLiteral("mine"))};
  composer->startReply(host.messages[0]);
  host.type(QStringLiteral("@an"));
  mentions->follow();
  ASSERT_TRUE(mentions->open());
  EXPECT_TRUE(composer->escapable());
  EXPECT_TRUE(composer->escape());
  EXPECT_FALSE(mentions->open());
  EXPECT_EQ(composer->replyTo(), 10);
  composer->askDelete(host.messages[1]);
  EXPECT_TRUE(composer->onPaneKey(ComposerKey{Qt::Key_Escape}));
  EXPECT_FALSE(composer->confirmDelete());
  EXPECT_TRUE(composer->escape());
  EXPECT_FALSE(composer->replyTo());
  // With nothing left to close it returns false, which tells the caller that the key was not used.
  EXPECT_FALSE(composer->escape());
  EXPECT_FALSE(composer->escapable());
}

TEST_F(Composing, AMessageDeletedWhileEditedEndsTheEdit) {
  host.messages = {message(10, 1, QStringLiteral("mine"))};
  host.type(QStringLiteral("aside"));
  composer->startEdit(host.messages[0]);
  host.messages.clear();
  // The edited message is no longer among the loaded ones, so the edit ends, the text set aside
  // returns and a notice says why.
  composer->dropGone();
  EXPECT_FALSE(composer->editing());
  EXPECT_EQ(host.value.text, QStringLiteral("aside"));
  EXPECT_EQ(composer->notice(), messageDeletedNoticeLine());
  // The notice is still there one millisecond before its time is up and gone exactly at kNoticeMs.
  time.advance(ComposerState::kNoticeMs - 1);
  EXPECT_TRUE(composer->notice());
  time.advance(1);
  EXPECT_FALSE(composer->notice());
}

TEST_F(Composing, DraftsFollowTheComposerAndComeBackCapped) {
  host.messages = {message(10, 2, QStringLiteral("hello"))};
  host.type(QStringLiteral("draft"));
  // type() changes the host without telling the composer. Starting the reply is what stores the
  // draft, with the text as it stands by then.
  composer->startReply(host.messages[0]);
  ASSERT_TRUE(drafts.of(7));
  EXPECT_EQ(drafts.of(7)->text.text, QStringLiteral("draft"));
  EXPECT_EQ(drafts.of(7)->replyTo, 10);

  PaneDraft given;
  given.text = TextValue::collapsed(QStringLiteral("back"), 4);
  // Twelve images are two more than a message may carry. Ten are taken, and the notice reports the
  // rest.
  for (int i = 0; i < 12; ++i) {
    given.images.append(std::make_shared<PendingImage>(PendingImage{QString::number(i), png(), "image/png", {}}));
  }
  drafts.giveBack(7, given);  // reaches the open pane
  // The returned text goes in front of what was typed since, on a line of its own, so neither is
  // lost.
  EXPECT_EQ(host.value.text, QStringLiteral("back\ndraft"));
  EXPECT_EQ(composer->pending().size(), 10);
  EXPECT_EQ(composer->notice(), tooManyText());
}

TEST_F(Composing, AnotherStoreTakesOverTheGiveBacks) {
  host.type(QStringLiteral("mine"));
  // From here the pane listens to the new store alone. A give-back to the old one is kept there
  // but no longer changes the field.
  composer->moveDrafts(&nextDrafts);
  const auto back = [](const QString& text) {
    PaneDraft d;
    d.text = TextValue::collapsed(text, text.size());
    return d;
  };
  drafts.giveBack(7, back(QStringLiteral("old")));
  EXPECT_EQ(host.value.text, QStringLiteral("mine")) << "the old store no longer reaches the pane";
  ASSERT_TRUE(drafts.of(7));
  EXPECT_EQ(drafts.of(7)->text.text, QStringLiteral("old")) << "it keeps what it was given";
  nextDrafts.giveBack(7, back(QStringLiteral("new")));
  EXPECT_EQ(host.value.text, QStringLiteral("new\nmine"));
}

TEST_F(Composing, AddingImagesChecksEachAndShowsTheFirstProblem) {
  host.edit([](World& w) { w.uploadTypes = {QStringLiteral("image/png"), QStringLiteral("image/jpeg")}; });
  // The type is judged by the bytes: photo.png begins like a BMP and is refused despite its name.
  // The GIF comes first among the bad ones, so its problem is the one reported, and c.png after
  // them is still added.
  const QList<PickedImage> picked = {
      {QStringLiteral("a.png"), png(), false}, {QStringLiteral("b.gif"), QByteArray("GIF89a...."), false},
      {QStringLiteral("big.png"), {}, true},   {QStringLiteral("photo.png"), QByteArray("BM\x36\0\0\0", 6), false},
      {QStringLiteral("c.png"), png(), false},
  };
  EXPECT_EQ(attach->addImages(picked), wrongTypeText());
  ASSERT_EQ(composer->pending().size(), 2);
  EXPECT_EQ(composer->pending()[1]->name, QStringLiteral("c.png"));

  for (int i = 0; i < 7; ++i) {
    addPng(QString::number(i));
  }
  EXPECT_EQ(composer->pending().size(), 9);
  // Nine are pending, so x.png takes the tenth place and the other two are refused.
  EXPECT_EQ(attach->addImages({{"x.png", png(), false}, {"y.png", png(), false}, {"z.png", png(), false}}),
            tooManyText());
  EXPECT_EQ(composer->pending().size(), 10);
}

TEST_F(Composing, DropsAreRefusedWhileEditingAndUnderADialog) {
  host.messages = {message(10, 1, QStringLiteral("mine"))};
  composer->startEdit(host.messages[0]);
  EXPECT_EQ(attach->dropBlocked(), dropEditLabel());
  // While editing, the hover still shows, so that the label can explain the refusal. Under a
  // dialog, further down, it does not show at all.
  attach->dropHover(true);
  EXPECT_TRUE(attach->dropHovering());
  // No such file exists, and the notice checked below is the one about editing and not one about
  // reading a file.
  QCoro::waitFor(attach->onDrop({{QStringLiteral("/nonexistent/a.png")}}));
  EXPECT_FALSE(attach->dropHovering());
  EXPECT_EQ(composer->notice(), UserLine::fixed(TextKey::dropEditNoticeLine));
  composer->cancelEdit();
  composer->clearNotice();
  host.dialog = true;
  attach->dropHover(true);
  EXPECT_FALSE(attach->dropHovering());
  QCoro::waitFor(attach->onDrop({{QStringLiteral("/nonexistent/a.png")}}));
  // Under a dialog the drop is ignored without a notice.
  EXPECT_FALSE(composer->notice());
}

TEST_F(Composing, ARecordingOf499MsIsTooShortAnd500IsSent) {
  host.edit([](World& w) { w.uploadTypes = {QStringLiteral("audio/ogg")}; });
  ASSERT_TRUE(recording->canRecord());
  recording->startRecording();
  ASSERT_TRUE(recording->running());
  // Enter while recording finishes it, once.
  host.type(QStringLiteral("kept"));
  // The recorder is asked to finish once; the second call finds the recording already finishing
  // and does nothing.
  recording->finishRecording();
  recording->finishRecording();
  EXPECT_EQ(recorder.finished, 1);
  // The length comes from the recorder's Done event. 499 ms is one short of the least length that
  // is sent.
  recorder.events(VoiceNoteRecorder::Done{QByteArray("ogg"), 499});
  EXPECT_FALSE(recording->running());
  EXPECT_EQ(composer->notice(), tooShortToSendLine());
  EXPECT_TRUE(voiceNotes.isEmpty());
  recording->startRecording();
  time.advance(65'000);
  EXPECT_EQ(recording->elapsedMs(), 65'000);
  // The clock has run for 65,000 ms, yet the note is sent as 500: the recorder's length counts,
  // not the elapsed time shown to the user.
  recorder.events(VoiceNoteRecorder::Done{QByteArray("ogg"), 500});
  EXPECT_EQ(voiceNotes, QList<qint64>{500});
  EXPECT_EQ(host.value.text, QStringLiteral("kept"));
}

TEST_F(Composing, RecordingTimeIgnoresTheWallClockAndTheMeterSpansSixtyDecibels) {
  host.edit([](World& w) { w.uploadTypes = {QStringLiteral("audio/ogg")}; });
  recording->startRecording();
  // Moves the wall clock alone. The elapsed time is still 1000 ms after the advance, so it cannot
  // be a difference of wall times.
  time.set_wall_ms(time.now_ms() - 3'600'000);  // the user sets the clock back an hour
  time.advance(1000);
  EXPECT_EQ(recording->elapsedMs(), 1000);
  EXPECT_EQ(recording->meterFill(), 0.0);
  // The fill is (level + 60) / 60, held between 0 and 1: -30 gives 0.5, while 6 and -75 stop at
  // the ends.
  for (const auto& [level, fill] : {std::pair{-30.0, 0.5}, {0.0, 1.0}, {6.0, 1.0}, {-75.0, 0.0}}) {
    recorder.events(VoiceNoteRecorder::Level{level});
    EXPECT_DOUBLE_EQ(recording->meterFill(), fill) << level;
  }
  recorder.events(VoiceNoteRecorder::Failed{QStringLiteral("no microphone")});
  EXPECT_FALSE(recording->running());
  EXPECT_EQ(composer->notice(), micNoneLine());
}

TEST_F(Composing, ReactionsTogglePinsAndRefusalsShowTheirLines) {
  Message m = message(10, 2, QStringLiteral("hi"));
  // User 1 is the host's own user. That id is in the first reaction, so toggling takes it back,
  // and missing from the second, so toggling adds it.
  m.reactions = {Reaction{QStringLiteral("👍"), {1, 2}}, Reaction{QStringLiteral("🎉"), {2}}};
  actions->toggleReaction(m, QStringLiteral("👍"));
  EXPECT_FALSE(queued.last().as<ClientReact>()->on_);
  actions->toggleReaction(m, QStringLiteral("🎉"));
  EXPECT_TRUE(queued.last().as<ClientReact>()->on_);
  // trySend now returns false, and the failed pin is reported through the composer's notice.
  linkUp = false;
  actions->setPin(m, true);
  EXPECT_EQ(composer->notice(), notSentWaitingLine());

  composer->clearNotice();
  // These two codes leave the notice empty here; the two codes after them set a line of their own.
  actions->onServerError(QStringLiteral("too_large"), QString());
  actions->onServerError(QStringLiteral("unauthorized"), QString());
  EXPECT_FALSE(composer->notice());
  actions->onServerError(QStringLiteral("reply_not_found"), QString());
  EXPECT_EQ(composer->notice(), replyGoneNoticeLine());
  actions->onServerError(QStringLiteral("too_many_pins"), QString());
  EXPECT_EQ(composer->notice(), tooManyPinsLine());
}

TEST_F(Composing, MentionKeysMoveWrapAndPickWithoutSending) {
  host.type(QStringLiteral("hey @an"));
  mentions->follow();
  ASSERT_EQ(mentions->users().size(), 3);
  const ComposerKey down{Qt::Key_Down};
  const ComposerKey up{Qt::Key_Up};
  EXPECT_TRUE(composer->composerKey(down));
  EXPECT_TRUE(composer->composerKey(down));
  // Two steps down go from 0 to 2. Three steps up then pass 1 and 0 and wrap round to 2.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(composer->composerKey(up));
  }
  EXPECT_EQ(mentions->index(), 2);
  // Taken before the pick, which closes the list.
  const qint64 chosen = mentions->users()[2].id;
  // Shift with Enter is not taken by the list, which stays open; plain Enter picks the selected
  // name and does not send the message.
  EXPECT_FALSE(composer->composerKey(ComposerKey{Qt::Key_Return, Qt::ShiftModifier}));
  EXPECT_TRUE(composer->composerKey(ComposerKey{Qt::Key_Return}));
  EXPECT_FALSE(mentions->open());
  const QString name = host.world()->users.value(chosen)->username;
  // The typed "@an" is replaced by the whole name and a space, and the text before it stays.
  EXPECT_EQ(host.value.text, QStringLiteral("hey @") + name + QStringLiteral(" "));
  EXPECT_TRUE(queued.isEmpty());
}

TEST_F(Composing, TypingIsReportedOnlyForTextChangesOutsideAnEdit) {
  host.type(QStringLiteral("h"));
  mentions->typingFollow();
  // The value differs from the last one seen but its text does not, so no second report goes out.
  host.value.selectionBase = 0;  // a caret move alone
  mentions->typingFollow();
  EXPECT_EQ(typing, 1);
  host.messages = {message(10, 1, QStringLiteral("mine"))};
  composer->startEdit(host.messages[0]);
  host.type(QStringLiteral("mine!"));
  mentions->typingFollow();
  // The count is still 1: text changed inside an edit is not reported as typing.
  EXPECT_EQ(typing, 1);
}

}  // namespace
}  // namespace tovrin::app
