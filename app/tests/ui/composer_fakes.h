/*
 * Gives the composing pieces a pane without widgets. Its answers come from public fields that a
 * test sets directly, and the requests it receives are counted, listed or stored in those same
 * fields. The builders below make matching attachments and messages for channel 7.
 */
#pragma once

#include <coroutine>
#include <vector>

#include <QStringList>

#include "app/state/world.h"
#include "app/ui/chat/composer_host.h"
#include "tests/support/gate.h"

namespace tovrin::app::testing {

/// A pane as the composing pieces see it.
class FakeHost : public ComposerHost {
 public:
  FakeHost() {
    // The shared empty world is copied first, so the changes here stay with this host.
    auto w = World::empty()->_copy();
    w->me = User{1, QStringLiteral("me")};
    w->messageEdits = true;
    w->pinsSupported = true;
    world_ = w;
  }
  bool mounted() const override { return isMounted; }
  void rebuild() override { ++rebuilds; }
  qint64 channelId() const override { return 7; }
  QString channelName() const override { return QStringLiteral("general"); }
  WorldPtr world() const override { return world_; }
  QList<Message> loadedMessages() const override { return messages; }
  TextValue composerValue() const override { return value; }
  void setComposerValue(const TextValue& v) override { value = v; }
  bool composerHasFocus() const override { return focused; }
  void focusComposer() override { focused = true; }
  void focusPane() override { paneFocused = true; }
  // Recorded as "12" or, when the end is asked for, "12 end".
  void revealLater(qint64 id, bool end) override { revealed << QStringLiteral("%1%2").arg(id).arg(end ? " end" : ""); }
  void scrollToBottom() override { ++scrolledToBottom; }
  void syncBack() override { ++syncs; }
  bool underDialog() const override { return dialog; }
  void load(std::optional<qint64> before) override {
    loads << (before ? QString::number(*before) : QStringLiteral("newest"));
  }

  // Changes a copy and then swaps it in, so a piece still holding the earlier pointer keeps an
  // unchanged snapshot.
  void edit(const std::function<void(World&)>& change) {
    auto w = world_->_copy();
    change(*w);
    world_ = w;
  }
  // Puts the caret at the end and notifies nobody. A test that needs the mention list or typing
  // reports to react has to call follow() or typingFollow() itself.
  void type(const QString& text) { value = TextValue::collapsed(text, text.size()); }

  WorldPtr world_;
  QList<Message> messages;
  TextValue value;
  bool isMounted = true;
  bool focused = false;
  bool paneFocused = false;
  bool dialog = false;
  int rebuilds = 0;
  int syncs = 0;
  int scrolledToBottom = 0;
  QStringList revealed;
  QStringList loads;
};

using tovrin::testing::Gate;

inline Attachment attachment(const QString& id, const QString& name, const QString& mime) {
  Attachment a;
  a.id = id;
  a.name = name;
  a.mime = mime;
  return a;
}

// Author 1 is the host's own user; other ids are named "ann". Attachments get the ids att0, att1
// and so on.
inline Message message(qint64 id, qint64 author, const QString& content, int attachments = 0) {
  Message m;
  m.id = id;
  m.channelId = 7;
  m.authorId = author;
  m.author = author == 1 ? QStringLiteral("me") : QStringLiteral("ann");
  m.content = content;
  for (int i = 0; i < attachments; ++i) {
    m.attachments.append(
        attachment(QStringLiteral("att%1").arg(i), QStringLiteral("a.png"), QStringLiteral("image/png")));
  }
  return m;
}

}  // namespace tovrin::app::testing
