/*
 * Keeps the feedback list in step with the server: it loads entries, posts new ones and votes, and
 * holds one error line for the user. After its await, each operation first checks that the book
 * still exists and then whether its result still counts. load() and send() compare generation_,
 * which a load, a clear and a stored post move on; vote() uses the session ticket, so a reload
 * does not void its answer. API failures become the error line, while other exceptions are
 * rethrown once the flags are settled.
 */
#include "app/controller/feedback_book.h"

#include <QPointer>

#include <algorithm>

#include "app/controller/split_feedback.h"
#include "app/copy/error_detail.h"
#include "app/copy/error_lines.h"
#include "app/copy/lines.h"
#include "app/diag/logger.h"
#include "app/net/api_exception.h"
#include "app/net/error_detail.h"
#include "app/net/failure_of.h"
#include "app/net/tovrin_api.h"

namespace tovrin::app {

namespace {

ApiException loggedOut() {
  return ApiException(0, QStringLiteral("network"), QStringLiteral("Logged out."));
}

// Asks for the client when an operation runs, not when the ops are built. A null client throws an
// ApiException, so being logged out takes the same path as a failed request.
const TovrinApi& apiOrThrow(const std::function<const TovrinApi*()>& api) {
  const TovrinApi* current = api();
  if (!current)
    throw loggedOut();
  return *current;
}

// Free coroutines: the bound lambdas only forward, so nothing of theirs must outlive the call.
QCoro::Task<FeedbackListResponse> listOn(std::function<const TovrinApi*()> api) {
  co_return co_await apiOrThrow(api).feedback();
}
QCoro::Task<Feedback> postOn(std::function<const TovrinApi*()> api, NewFeedback item) {
  co_return co_await apiOrThrow(api).postFeedback(item);
}
QCoro::Task<Feedback> voteOn(std::function<const TovrinApi*()> api, std::int64_t id) {
  co_return co_await apiOrThrow(api).voteFeedback(id);
}

}  // namespace

UserLine feedbackErrorLine(const ApiException& failure, ErrorContext context) {
  const Failure f = failureOf(std::make_exception_ptr(failure));
  // Callers come here only for failures that still count, so outdated ones leave no warning in the
  // log.
  Logger("feedback").warning("feedback: " + errorDetail(f, cleanDetail));
  return errorLine(f, context);
}

FeedbackBook::Ops feedbackOps(std::function<const TovrinApi*()> api) {
  return FeedbackBook::Ops{
      [api] { return listOn(api); },
      [api](NewFeedback item) { return postOn(api, std::move(item)); },
      [api](std::int64_t id) { return voteOn(api, id); },
  };
}

QCoro::Task<void> FeedbackBook::load() {
  if (loading_)
    co_return;
  const std::uint64_t at = ++generation_;
  // The book may go while the answer is awaited (logout tears the session down).
  const QPointer<FeedbackBook> self(this);
  loading_ = true;
  error_.reset();
  emit changed();
  std::optional<UserLine> failed;
  try {
    FeedbackListResponse list = co_await ops_.list();
    if (!self)
      co_return;
    // A clear or a stored post during the wait has moved the generation, and this older list must
    // not overwrite the newer state.
    if (generation_ == at)
      items_ = std::move(list.items);
  } catch (const ApiException& e) {
    if (!self)
      co_return;
    if (generation_ == at)
      failed = feedbackErrorLine(e, ErrorContext::feedbackLoad);
  } catch (...) {
    if (self && generation_ == at) {
      loading_ = false;
      emit changed();
    }
    throw;
  }
  if (generation_ == at) {
    if (failed)
      error_ = failed;
    loading_ = false;
    emit changed();
  }
}

QCoro::Task<bool> FeedbackBook::send(FeedbackKind kind, QString text) {
  if (sending_)
    co_return false;
  const FeedbackParts parts = splitFeedback(text);
  // toUcs4() counts code points, so an emoji outside the basic plane counts as 1, where QString's
  // own size would give 2.
  if (parts.title.toUcs4().size() < kFeedbackTitleMinCharacters) {
    error_ = feedbackTitleShortLine();
    emit changed();
    co_return false;
  }
  if (parts.body.toUcs4().size() > kFeedbackBodyMaxCharacters) {
    error_ = feedbackBodyLongLine();
    emit changed();
    co_return false;
  }
  const std::uint64_t at = generation_;
  const QPointer<FeedbackBook> self(this);
  const std::uint64_t mine = ++sendTurn_;
  sending_ = true;
  error_.reset();
  emit changed();
  // Loads move the generation any number of times; only a send started after a clear owns the flag then.
  const auto settle = [this, mine] {
    if (sendTurn_ == mine)
      sending_ = false;
    emit changed();
  };
  std::optional<UserLine> refused;
  try {
    // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
    NewFeedback item{kind, parts.title, parts.body, kClientVersion};
    const Feedback stored = co_await ops_.post(std::move(item));
    if (!self)
      co_return true;
    // The post was stored, so the result is still true, but the list now belongs to a newer load
    // or a clear and is left alone.
    if (generation_ != at) {
      settle();
      co_return true;
    }
    QList<Feedback> next{stored};
    // Skips an entry with the same id, so the stored one appears once, at the front.
    for (const Feedback& f : items_)
      if (f.id != stored.id)
        next.append(f);
    items_ = std::move(next);
    // Voids a load still under way, whose list may lack the new entry. That load will then not
    // reset its flag, so it is reset here.
    ++generation_;
    loading_ = false;
    sending_ = false;
    emit changed();
    co_return true;
  } catch (const ApiException& e) {
    if (!self)
      co_return false;
    if (generation_ == at)
      refused = feedbackErrorLine(e, ErrorContext::feedbackSend);
  } catch (...) {
    if (self)
      settle();
    throw;
  }
  if (refused)
    error_ = refused;
  settle();
  co_return false;
}

QCoro::Task<void> FeedbackBook::vote(std::int64_t id) {
  if (voting_.count(id))
    co_return;
  const auto found = std::find_if(items_.cbegin(), items_.cend(), [id](const Feedback& f) { return f.id == id; });
  if (found == items_.cend())
    co_return;
  // The vote shows at once and this copy is put back if the server refuses: 4 votes become 5 on
  // voting, then 4 again after a refusal.
  const Feedback before = *found;
  const SessionGeneration::Ticket ticket = session_.ticket();
  const QPointer<FeedbackBook> self(this);
  voting_.insert(id);
  error_.reset();
  Feedback flipped = before;
  flipped.voted = !before.voted;
  flipped.votes += flipped.voted ? 1 : -1;
  replace(flipped);
  emit changed();
  std::optional<UserLine> refused;
  try {
    const Feedback answer = co_await ops_.vote(id);
    if (!self)
      co_return;
    if (ticket.current())
      replace(answer);
  } catch (const ApiException& e) {
    if (!self)
      co_return;
    if (ticket.current()) {
      replace(before);
      refused = feedbackErrorLine(e, ErrorContext::feedbackVote);
    }
  } catch (...) {
    if (self) {
      if (ticket.current())
        voting_.erase(id);
      emit changed();
    }
    throw;
  }
  if (refused)
    error_ = refused;
  // After a drop the set was emptied, and the id may be voting again in the next session.
  if (ticket.current())
    voting_.erase(id);
  emit changed();
}

void FeedbackBook::clear() {
  // Makes pending loads and posts outdated. Pending votes go by the session ticket instead.
  ++generation_;
  items_.clear();
  error_.reset();
  loading_ = false;
  sending_ = false;
  voting_.clear();
  emit changed();
}

// An id no longer listed changes nothing, so a late vote answer cannot bring back an entry that a
// reload dropped.
void FeedbackBook::replace(const Feedback& entry) {
  for (Feedback& f : items_)
    if (f.id == entry.id) {
      f = entry;
      return;
    }
}

}  // namespace tovrin::app
