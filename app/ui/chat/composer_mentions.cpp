/*
 * Keeps a list of people in step with the mention query at the caret. follow() derives query_,
 * users_ and index_ from the composer's value and the world; key(), pick() and close() act on that
 * result, and pick() writes the name back through the host and follows again. dismissed_ holds the
 * word for which the list stays shut. A delayed check closes the list after focus is lost, and
 * typingFollow() separately turns text changes into typing notices.
 */
#include "app/ui/chat/composer_mentions.h"

#include <QPointer>

#include "app/ui/chat/composer_state.h"

namespace tovrin::app {
namespace {

QList<User> usersOf(const World& world) {
  QList<User> out;
  world.users.forEach([&out](qint64, const User& user) { out.append(user); });
  return out;
}

}  // namespace

ComposerMentions::ComposerMentions(ComposerState& composer, base::Timers& timers, QObject* parent)
    : QObject(parent), composer_(composer), timers_(timers) {}

ComposerMentions::~ComposerMentions() {
  if (focusTimer_ != 0) {
    timers_.cancel(focusTimer_);
  }
}

bool ComposerMentions::sameUsers(const QList<User>& a, const QList<User>& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (qsizetype i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id) {
      return false;
    }
  }
  return true;
}

void ComposerMentions::follow() {
  const std::optional<MentionQuery> q = mentionQueryAt(composer_.host().composerValue());
  // A dismissal lasts while the query keeps its start and word: after closing at "an", typing "d"
  // makes the word "and" and the list may open again.
  if (dismissed_ && (!q || q->start != dismissed_->first || q->word != dismissed_->second)) {
    dismissed_.reset();
  }
  QList<User> candidates;
  const WorldPtr world = composer_.host().world();
  if (q && !dismissed_ && world) {
    QSet<qint64> online;
    for (const qint64 id : world->online.values()) {
      online.insert(id);
    }
    const std::optional<qint64> me = world->me ? std::optional<qint64>(world->me->id) : std::nullopt;
    candidates = mentionCandidates(q->word, usersOf(*world), me, online);
  }
  // The highlight stays on the same person when the candidates change: someone who moves from
  // place 2 to 0 is still selected, and someone who drops out hands the selection to the first.
  int next = 0;
  if (index_ >= 0 && index_ < users_.size()) {
    for (qsizetype i = 0; i < candidates.size(); ++i) {
      if (candidates[i].id == users_[index_].id) {
        next = static_cast<int>(i);
      }
    }
  }
  // Caret moves also lead here, so an unchanged result must not rebuild the pane.
  if (q == query_ && next == index_ && sameUsers(candidates, users_)) {
    return;
  }
  query_ = q;
  users_ = candidates;
  index_ = next;
  composer_.host().rebuild();
  composer_.host().syncBack();
}

void ComposerMentions::pick(const User& user) {
  if (!query_) {
    return;
  }
  // Set before the value changes, because listeners of the value run follow(), which would
  // otherwise offer the list again for the name just inserted.
  dismissed_ = std::make_pair(query_->start, user.username);
  const MentionQuery q = *query_;
  composer_.host().setComposerValue(applyMention(composer_.host().composerValue(), q, user.username));
  composer_.host().focusComposer();
  follow();
}

bool ComposerMentions::close() {
  if (users_.isEmpty() || !query_) {
    return false;
  }
  dismissed_ = std::make_pair(query_->start, query_->word);
  users_.clear();
  composer_.host().rebuild();
  composer_.host().syncBack();
  return true;
}

bool ComposerMentions::key(const ComposerKey& key) {
  if (users_.isEmpty()) {
    return false;
  }
  const int n = static_cast<int>(users_.size());
  if ((key.key == Qt::Key_Down || key.key == Qt::Key_Up) && key.plain()) {
    // Adding n keeps Up from going negative: with 5 people, Up from 0 gives (0 + 5 - 1) % 5 = 4.
    index_ = key.key == Qt::Key_Down ? (index_ + 1) % n : (index_ + n - 1) % n;
    composer_.host().rebuild();
    return true;
  }
  const bool enter = key.key == Qt::Key_Return || key.key == Qt::Key_Enter || key.key == Qt::Key_Tab;
  const bool modified = (key.modifiers & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier)) != 0;
  if (enter && !modified && !key.composing) {
    // A repeated Enter or Tab is used up without picking, so a key held down from before the list
    // opened chooses nobody.
    if (!key.repeat) {
      pick(users_[std::clamp(index_, 0, n - 1)]);
    }
    return true;
  }
  return false;
}

void ComposerMentions::onComposerFocus(bool hasFocus, const std::function<bool()>& foreground) {
  if (focusTimer_ != 0) {
    timers_.cancel(focusTimer_);
    focusTimer_ = 0;
  }
  if (hasFocus || users_.isEmpty()) {
    return;
  }
  QPointer<ComposerMentions> self(this);
  // Focus that returns within the delay cancels the timer at the top of this method, and the
  // callback checks again before closing. With the application in the background the list stays
  // open.
  focusTimer_ = timers_.start(kFocusLossMs, [self, foreground] {
    if (!self) {
      return;
    }
    self->focusTimer_ = 0;
    if (self->composer_.host().mounted() && !self->composer_.host().composerHasFocus() &&
        (!foreground || foreground())) {
      self->close();
    }
  });
}

void ComposerMentions::openMention(const User& user) {
  if (composer_.deps().openProfile) {
    composer_.deps().openProfile(user.id);
  }
}

void ComposerMentions::typingFollow() {
  const QString text = composer_.host().composerValue().text;
  // The listener also hears caret moves; only changed text counts as typing.
  if (text == lastText_) {
    return;
  }
  lastText_ = text;
  if (!text.trimmed().isEmpty() && !composer_.editing() && composer_.deps().typingIn) {
    composer_.deps().typingIn(composer_.host().channelId());
  }
}

}  // namespace tovrin::app
