// The outbox against a fake link, REST client and clock.
#include <gtest/gtest.h>

#include "app/tests/outbox/outbox_test_support.h"

namespace tovrin::app {
namespace {

using testing::OutboxRig;
using testing::Page;
using testing::UploadStep;
// Each written frame takes the next ping id, so on a fresh rig the frame with index n is receipted
// by `kP0 + n`.
constexpr std::int64_t kP0 = SendOutbox::kFirstPingId;

// Reads the state at the time of the call. The outbox changes the same item the test holds, so one
// pointer shows each later state.
QString stateOf(const std::shared_ptr<const OutboxItem>& item) {
  return outboxStateName(item->state);
}

TEST(SendOutbox, QueuesWhileDownAndWritesInOrderAfterReady) {
  OutboxRig rig;
  const auto a = rig.submit(1, "a");
  const auto b = rig.submit(2, "b");
  EXPECT_EQ(stateOf(a), "queued");
  EXPECT_EQ(stateOf(b), "queued");
  // The last word is what the rig's linkState gives while the link is down.
  EXPECT_EQ(rig.log.count("INFO #1 message ch 1: waiting, link waiting"), 1);
  EXPECT_TRUE(rig.wire().isEmpty());

  rig.ready();
  // The ping directly behind each message is what brings its receipt: the pong for it tells that
  // the server got past the message.
  EXPECT_EQ(rig.wire(),
            (QStringList{"msg_send:a", QString("ping:%1").arg(kP0), "msg_send:b", QString("ping:%1").arg(kP0 + 1)}));
  EXPECT_EQ(stateOf(a), "sending");
  EXPECT_EQ(stateOf(b), "sending");
  // Made on this link: nothing to reconcile, no summary line.
  EXPECT_EQ(rig.log.containing("after the reconnect"), 0);
}

TEST(SendOutbox, AQueuedMessageOfAnyChannelHoldsBackLaterOnes) {
  OutboxRig rig;
  rig.ready();
  rig.drop();
  const auto a = rig.submit(1, "a");
  rig.linkUp = true;  // the link took frames again, but no ready came yet
  // This message is for another channel and the link would take it, but it would overtake `a`.
  const auto b = rig.submit(2, "b");
  EXPECT_EQ(stateOf(b), "queued");
  EXPECT_TRUE(rig.wire().isEmpty());
  rig.ready();
  EXPECT_EQ(rig.wire().filter("msg_send"), (QStringList{"msg_send:a", "msg_send:b"}));
}

TEST(SendOutbox, PongSettlesEveryEarlierReceiptAndEchoRemoves) {
  OutboxRig rig;
  rig.ready();
  const auto a = rig.submit(1, "a");
  const auto b = rig.submit(1, "b");
  const auto c = rig.submit(1, "c");
  rig.time.advance(300);
  // Answers the third ping only. Pongs come in the order of the frames, so it settles `a` and `b`
  // as well.
  rig.pong(kP0 + 2);
  for (const auto& item : {a, b, c}) {
    EXPECT_TRUE(item->receipted);
    // A receipt does not end an item. It stays in view as sending until its echo brings the stored
    // message.
    EXPECT_EQ(stateOf(item), "sending");
  }
  EXPECT_EQ(rig.log.count("FINE #1 message ch 1: confirmed in 300 ms"), 1);
  EXPECT_EQ(rig.outbox->pendingReceipts(), 0u);
  // A receipted message is never held by time.
  rig.time.advance(SendOutbox::kGiveUpMs);
  EXPECT_EQ(stateOf(a), "sending");

  rig.echo(101, 1, "a");
  EXPECT_EQ(rig.outbox->itemsIn(1).size(), 2);
  EXPECT_EQ(rig.log.containing("confirmed"), 3);  // no second line at the echo
}

TEST(SendOutbox, SlowMarkAndSlowConfirmation) {
  OutboxRig rig;
  rig.ready();
  const auto a = rig.submit(1, "  a  ");
  // The slow mark falls at exactly 1000 ms, so the two steps check both sides of the limit.
  rig.time.advance(999);
  EXPECT_FALSE(a->slow);
  rig.time.advance(1);
  EXPECT_TRUE(a->slow);
  rig.time.advance(500);
  rig.echo(101, 1, "a");  // the echo holds the trimmed text
  EXPECT_TRUE(rig.outbox->itemsIn(1).isEmpty());
  // 999 + 1 + 500 gives the 1500 ms. A slow confirmation is logged at INFO, a normal one at FINE.
  EXPECT_EQ(rig.log.count("INFO #1 message ch 1: confirmed in 1500 ms (slow)"), 1);
}

TEST(SendOutbox, ErrorFramesRefuseOnlyWhatTheyCanAnswer) {
  struct Case {
    const char* name;
    std::function<void(OutboxRig&)> before;  // what is outstanding ahead of the message
    QString code;
    // Speaks of the first message only; the second must stay untouched in every case.
    bool messageRefused;
  };
  const std::vector<Case> cases = {
      {"plain refusal of the oldest", [](OutboxRig&) {}, "message_too_long", true},
      {"unknown code still pairs", [](OutboxRig&) {}, "odd_new_code", true},
      {"edit noted ahead takes it", [](OutboxRig& r) { r.outbox->noteOther(); }, "message_too_long", false},
      {"voice refusal is not a chat refusal", [](OutboxRig&) {}, "not_in_voice", false},
      {"admin refusal is not a chat refusal", [](OutboxRig&) {}, "not_admin", false},
      {"a message cannot be refused as a reaction", [](OutboxRig&) {}, "too_many_reactions", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutboxRig rig;
    rig.ready();
    // Runs before the submits, so whatever it notes stands ahead of both messages and is first in
    // line for the error.
    c.before(rig);
    const auto a = rig.submit(1, "a");
    const auto b = rig.submit(1, "b");
    // An error frame does not name what it refuses. It is paired with the oldest outstanding
    // entry, and only if its code can be an answer to a chat frame of that kind.
    rig.error(c.code);
    EXPECT_EQ(stateOf(a), c.messageRefused ? "refused" : "sending");
    EXPECT_EQ(stateOf(b), "sending");
    if (c.messageRefused) {
      EXPECT_EQ(a->code, c.code);
      EXPECT_EQ(rig.log.count("WARNING #1 message: refused: server " + c.code + ": no"), 1);
    }
  }
}

TEST(SendOutbox, RefusedReactionIsRemovedAndAMessageRefusalLeavesItForTheUser) {
  OutboxRig rig;
  rig.ready();
  EXPECT_TRUE(rig.outbox->react(ClientReact{5, "👍", true}));
  // The code fits the only outstanding entry, a reaction, which is removed without a notice to the
  // user.
  rig.error("too_many_reactions");
  EXPECT_EQ(rig.outbox->pendingReceipts(), 0u);
  EXPECT_TRUE(rig.notices.empty());

  const auto a = rig.submit(1, "a");
  rig.error("empty_message");
  ASSERT_EQ(stateOf(a), "refused");
  // A refusal is a definite answer, so nothing is outstanding for the message and the user may
  // take it back.
  EXPECT_TRUE(rig.outbox->canGiveUp(*a));
  // edit() hands the content back and removes the item in one step. The log below says #2 because
  // the reaction took number 1.
  const auto back = rig.outbox->edit(a->n);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->content, "a");
  EXPECT_TRUE(rig.outbox->itemsIn(1).isEmpty());
  EXPECT_EQ(rig.log.count("INFO #2 message: edit by the user"), 1);
}

TEST(SendOutbox, SilentLinkIsSuspectedOncePerEpoch) {
  OutboxRig rig;
  rig.ready();
  const auto a = rig.submit(1, "a");
  const auto b = rig.submit(1, "b");
  const auto c = rig.submit(2, "c");
  rig.time.advance(SendOutbox::kReceiptMs);
  for (const auto& item : {a, b, c}) {
    EXPECT_EQ(stateOf(item), "unsure");
    // The slow mark is cleared once the item turns unsure.
    EXPECT_FALSE(item->slow);
  }
  // Three messages run out at the same moment, but the reconnect is asked for once.
  EXPECT_EQ(rig.reconnects, (std::vector<QString>{"a chat frame got no receipt in 6 s"}));
  EXPECT_EQ(rig.log.count("WARNING #1 message: no receipt in 6 s, nothing heard: link suspected"), 1);
  // No ready has come since, so this timeout belongs to the same link and asks for nothing more.
  const auto d = rig.submit(1, "d");
  rig.time.advance(SendOutbox::kReceiptMs);
  EXPECT_EQ(stateOf(d), "unsure");
  EXPECT_EQ(rig.reconnects.size(), 1u);
}

// The figures are written out: a test that advanced by the code's own constant would pass
// whatever that constant says.
TEST(SendOutbox, ReceiptWaitIsSixSeconds) {
  OutboxRig rig;
  rig.ready();
  const auto a = rig.submit(1, "a");
  rig.time.advance(5999);
  EXPECT_EQ(stateOf(a), "sending");
  EXPECT_TRUE(rig.reconnects.empty());
  rig.time.advance(1);
  EXPECT_EQ(stateOf(a), "unsure");
  EXPECT_EQ(rig.reconnects, (std::vector<QString>{"a chat frame got no receipt in 6 s"}));
}

TEST(SendOutbox, PingIdsRunFromTwoToTheThirtyFirstAndWrap) {
  OutboxRig rig;
  rig.ready();
  rig.submit(1, "a");
  EXPECT_EQ(rig.wire(), (QStringList{"msg_send:a", "ping:2147483648"}));
  // The range ends at 2^32 - 1 = 4294967295, and the id after that is 2^31 = 2147483648 again.
  EXPECT_EQ(SendOutbox::pingAfter(2147483648LL), 2147483649LL);
  EXPECT_EQ(SendOutbox::pingAfter(4294967294LL), 4294967295LL);
  EXPECT_EQ(SendOutbox::pingAfter(4294967295LL), 2147483648LL);
  // Ids below 2^31 are not the outbox's: such a pong settles nothing.
  rig.pong(2147483647LL);
  EXPECT_EQ(rig.outbox->pendingReceipts(), 1u);
  rig.pong(2147483648LL);
  EXPECT_EQ(rig.outbox->pendingReceipts(), 0u);
}

TEST(SendOutbox, WithoutReceiptsAnUnechoedMessageStaysInViewUntilHeld) {
  OutboxRig rig;
  // On version 3 the outbox writes no pings, so only an echo can confirm a message.
  rig.ready(3);
  EXPECT_TRUE(rig.outbox->react(ClientReact{5, "x", true}));
  EXPECT_EQ(rig.wire(), QStringList{"react"});  // straight to the link, no ping, no item
  const auto a = rig.submit(1, "a");
  // The reaction and the message, with no ping behind either.
  EXPECT_EQ(rig.wire().size(), 2);
  rig.echo(300, 1, "someone else", 99);  // the link lives
  rig.time.advance(SendOutbox::kReceiptMs);
  ASSERT_EQ(rig.outbox->itemsIn(1).size(), 1);
  EXPECT_EQ(stateOf(a), "unsure");
  // Something was heard on the link, so the missing echo makes the message unsure but does not
  // cast doubt on the link.
  EXPECT_TRUE(rig.reconnects.empty());
  // Together with the 6 s above this makes 126 s, past the 120 s limit.
  rig.time.advance(SendOutbox::kGiveUpMs);
  EXPECT_EQ(stateOf(a), "held");
  EXPECT_EQ(rig.outbox->itemsIn(1).size(), 1);
}

TEST(SendOutbox, LightItemsAreGivenUpWithANoticeAndMessagesHeld) {
  OutboxRig rig;
  // The rig's own handler runs directly inside the emit. It is replaced by a queued one, which
  // gets its notices only when events are processed.
  QObject::disconnect(rig.outbox.get(), &SendOutbox::notice, nullptr, nullptr);
  std::vector<OutboxNotice> queued;
  QObject::connect(
      rig.outbox.get(), &SendOutbox::notice, rig.outbox.get(), [&](OutboxNotice n) { queued.push_back(n); },
      Qt::QueuedConnection);
  rig.ready();
  rig.outbox->react(ClientReact{5, "x", true});
  rig.outbox->pin(ClientPin{5, true});
  const auto a = rig.submit(1, "a");
  rig.echo(300, 1, "other", 99);
  rig.time.advance(SendOutbox::kGiveUpMs);
  EXPECT_TRUE(queued.empty());  // delivered after the current handler
  QCoreApplication::processEvents();
  EXPECT_EQ(queued, (std::vector<OutboxNotice>{OutboxNotice::reactionNotSent, OutboxNotice::pinNotSaved}));
  EXPECT_EQ(rig.log.count("WARNING #1 react: not sent: no answer in 120 s"), 1);
  EXPECT_EQ(stateOf(a), "held");
  // The reaction and the pin are given up, but their entries still count until their pongs come,
  // next to that of the held message.
  EXPECT_EQ(rig.outbox->pendingReceipts(), 3u);  // placeholders keep the pong order
}

TEST(SendOutbox, HeldButOutstandingIsNotGivenUpAndRetryDoesNotWriteTwice) {
  OutboxRig rig;
  rig.ready();
  const auto a = rig.submit(1, "a");
  rig.echo(300, 1, "other", 99);
  rig.time.advance(SendOutbox::kGiveUpMs);
  ASSERT_EQ(stateOf(a), "held");
  // The first write has had no answer yet and may still arrive, so discard() and edit() leave the
  // message alone.
  EXPECT_FALSE(rig.outbox->canGiveUp(*a));
  rig.outbox->discard(a->n);
  EXPECT_FALSE(rig.outbox->edit(a->n).has_value());
  EXPECT_EQ(rig.outbox->itemsIn(1).size(), 1);
  const int writes = static_cast<int>(rig.written.size());
  // Takes up waiting for the first write again. Writing a second time could store the message
  // twice.
  rig.outbox->retry(a->n);
  EXPECT_EQ(stateOf(a), "sending");
  EXPECT_EQ(static_cast<int>(rig.written.size()), writes);
  // The pong of the original write still counts after the retry.
  rig.pong(rig.lastPing());
  EXPECT_TRUE(a->receipted);
}

TEST(SendOutbox, RetryOfARefusedMessageWritesItAgain) {
  OutboxRig rig;
  rig.ready();
  const auto a = rig.submit(1, "a");
  rig.error("internal");
  ASSERT_EQ(stateOf(a), "refused");
  rig.time.advance(SendOutbox::kGiveUpMs + 1);  // a refused item is not held by time
  EXPECT_EQ(stateOf(a), "refused");
  // Unlike a held message with an open answer, a refused one has nothing outstanding, so retry()
  // writes it again and clears the old code.
  rig.outbox->retry(a->n);
  EXPECT_EQ(stateOf(a), "sending");
  EXPECT_FALSE(a->code.has_value());
  EXPECT_EQ(rig.wire().filter("msg_send").size(), 2);
  rig.outbox->discard(a->n);  // not held or refused any more
  EXPECT_EQ(rig.outbox->itemsIn(1).size(), 1);
}

TEST(SendOutbox, EndLogsWhatWasNotSentAndStopsEverything) {
  OutboxRig rig;
  rig.ready();
  rig.submit(1, "a");
  rig.submit(1, "b");
  rig.outbox->react(ClientReact{5, "x", true});
  int changes = 0;
  QObject::connect(rig.outbox.get(), &SendOutbox::changed, [&] { ++changes; });
  rig.outbox->end("logout");
  rig.outbox->end("exit");
  // Three things were outstanding, but the reaction is not counted among the unsent items.
  EXPECT_EQ(rig.log.count("WARNING 2 item(s) not sent at logout"), 1);
  // The second end() finds the outbox already ended and logs nothing.
  EXPECT_EQ(rig.log.containing("not sent at exit"), 0);
  EXPECT_EQ(rig.outbox->submit(ClientMsgSend{1, "c", {}, {}}, 1), nullptr);
  EXPECT_FALSE(rig.outbox->react(ClientReact{5, "y", true}));
  // Runs well past each wait: no timer may change an item or raise a notice after the end.
  rig.time.advance(SendOutbox::kGiveUpMs * 2);
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(rig.notices.empty());
}

// ---- voice notes ----

Attachment voiceAttachment() {
  Attachment a;
  a.id = "att-1";
  a.mime = "audio/ogg";
  return a;
}

TEST(SendOutbox, VoiceUploadIsRetriedEveryFiveSecondsThenHeld) {
  OutboxRig rig;
  rig.ready();
  // A round takes 13 s, so ten failures are enough to pass the limit; the rest are spare.
  for (int i = 0; i < 40; ++i) {
    rig.uploads.push_back(UploadStep{8000, ApiException(503, "http_503", "busy")});
  }
  const auto v = rig.outbox->submitVoiceNote(1, "ogg", 100, 1500);
  // For a voice note, sending covers the upload too, when nothing has gone to the link yet.
  EXPECT_EQ(stateOf(v), "sending");
  rig.time.advance(1000);
  EXPECT_TRUE(v->slow);
  rig.time.advance(7000);
  EXPECT_EQ(stateOf(v), "queued");
  EXPECT_FALSE(v->slow);
  rig.time.advance(4999);
  EXPECT_EQ(stateOf(v), "queued");
  rig.time.advance(1);
  EXPECT_EQ(stateOf(v), "sending");  // uploading again
  // 8 s + 5 s per round: the upload running at 120 s ends after the limit and holds it.
  rig.time.advance(106999);
  // Uploads start at 0, 13, 26 and so on up to 117 s. The clock stands at 119999 ms, with the
  // tenth upload running.
  EXPECT_EQ(stateOf(v), "sending");
  // Brings the clock to 125000 ms, when the tenth upload fails. The limit passed during it without
  // holding the note.
  rig.time.advance(5001);
  EXPECT_EQ(stateOf(v), "held");
  // The reason given is the failed upload and not the limit, since the outcome of the upload
  // decided it.
  EXPECT_EQ(rig.log.containing("no answer in 120 s"), 0);
  EXPECT_EQ(rig.log.count("WARNING #1 voice: not sent: upload failed (http_503)"), 1);
  EXPECT_TRUE(rig.wire().filter("msg_send").isEmpty());
}

TEST(SendOutbox, VoiceUploadOutcomes) {
  struct Case {
    const char* name;
    std::variant<Attachment, ApiException> result;
    QString state;  // empty: removed
    int rejected;
  };
  const std::vector<Case> cases = {
      {"uploaded and written", voiceAttachment(), "sending", 0},
      {"refused 413", ApiException(413, "too_large", "big"), "refused", 0},
      {"unauthorized ends the session", ApiException(401, "unauthorized", "no"), "", 1},
      {"network failure waits for a retry", ApiException(0, "network", "down"), "queued", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutboxRig rig;
    rig.ready();
    rig.uploads.push_back(UploadStep{200, c.result});
    const auto v = rig.outbox->submitVoiceNote(3, "ogg", 100, 1500);
    rig.time.advance(200);
    EXPECT_EQ(rig.rejected, c.rejected);
    const auto items = rig.outbox->itemsIn(3);
    // An unauthorized upload removes the note and reports the rejected session, so there is no
    // item left to check.
    if (c.state.isEmpty()) {
      EXPECT_TRUE(items.isEmpty());
      continue;
    }
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(stateOf(v), c.state);
    if (std::holds_alternative<Attachment>(c.result)) {
      // The message and the ping for its receipt.
      ASSERT_EQ(rig.written.size(), 2u);
      const auto* frame = rig.written[0].as<ClientMsgSend>();
      ASSERT_NE(frame, nullptr);
      EXPECT_EQ(frame->attachments, QList<QString>{"att-1"});
      EXPECT_EQ(frame->channelId, 3);
      // The recording is let go once it is uploaded; the frame needs only the attachment id.
      EXPECT_FALSE(v->bytes.has_value());
    } else if (c.state == "refused") {
      EXPECT_EQ(v->code, "too_large");
    }
  }
}

TEST(SendOutbox, VoiceHeldByTheLimitWhileWaitingForItsRetry) {
  OutboxRig rig;
  rig.ready();
  // Fails at 118 s, which puts the next try at 123 s. The limit at 120 s therefore falls between
  // the two, with no upload running.
  rig.uploads.push_back(UploadStep{118000, ApiException(0, "network", "down")});
  const auto v = rig.outbox->submitVoiceNote(1, "ogg", 100, 1500);
  rig.time.advance(118000);
  EXPECT_EQ(stateOf(v), "queued");
  rig.time.advance(2000);
  EXPECT_EQ(stateOf(v), "held");
  EXPECT_EQ(rig.log.count("WARNING #1 voice: not sent: no answer in 120 s"), 1);
  // Passes the 123 s at which the retry was due; a held note must not start uploading by itself.
  rig.time.advance(10000);
  EXPECT_EQ(stateOf(v), "held");  // the retry timer finds it no longer queued
  rig.uploads.push_back(UploadStep{100, voiceAttachment()});
  // The earlier upload failed, so the retry uploads the recording again before the message can be
  // written. The script for it has to be in place first.
  rig.outbox->retry(v->n);
  rig.time.advance(100);
  EXPECT_EQ(stateOf(v), "sending");
  EXPECT_EQ(rig.wire().filter("msg_send").size(), 1);
}

}  // namespace
}  // namespace tovrin::app
