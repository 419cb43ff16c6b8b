/*
 * Keeps a list of invite links in step with the server through two injected operations. load() and
 * mint() share run(), which lets one request through at a time by busy_. An answer is used only if
 * the book still exists and the ticket taken at the start is still current.
 */
#include "app/controller/invite_book.h"

#include <QPointer>

#include "app/copy/error_detail.h"
#include "app/copy/error_lines.h"
#include "app/diag/logger.h"
#include "app/net/api_exception.h"
#include "app/net/error_detail.h"
#include "app/net/failure_of.h"
#include "app/net/tovrin_api.h"

namespace tovrin::app {

namespace {

const QString kTooMany = QStringLiteral("too_many_invites");

// The client is looked up on each call, so after a logout the call fails with status 0 instead of
// using a stale client.
const TovrinApi& apiOrThrow(const std::function<const TovrinApi*()>& api) {
  const TovrinApi* current = api();
  if (!current)
    throw ApiException(0, QStringLiteral("network"), QStringLiteral("Logged out."));
  return *current;
}

QCoro::Task<InvitesResponse> listOn(std::function<const TovrinApi*()> api) {
  co_return co_await apiOrThrow(api).invites();
}
QCoro::Task<InviteCode> createOn(std::function<const TovrinApi*()> api) {
  co_return co_await apiOrThrow(api).createInvite();
}

}  // namespace

InviteBook::Ops inviteOps(std::function<const TovrinApi*()> api) {
  return InviteBook::Ops{[api] { return listOn(api); }, [api] { return createOn(api); }};
}

QCoro::Task<void> InviteBook::load() {
  co_await run(false);
}

QCoro::Task<void> InviteBook::mint() {
  // With five links held the refusal is made here, worded like the server's own, and no request
  // goes out.
  if (invites_.size() >= kLimit) {
    error_ = errorLine(Failure::api(400, kTooMany), ErrorContext::inviteMake);
    emit changed();
    co_return;
  }
  co_await run(true);
}

QCoro::Task<void> InviteBook::run(bool create) {
  if (busy_)
    co_return;
  const SessionGeneration::Ticket ticket = session_.ticket();
  // The book may go while an answer is awaited (logout tears the session down).
  const QPointer<InviteBook> self(this);
  busy_ = true;
  error_.reset();
  emit changed();
  // co_await is not allowed inside a catch handler, so the refusal only sets this flag and the
  // list is fetched further down.
  bool refetch = false;
  try {
    if (create) {
      const InviteCode made = co_await ops_.create();
      if (!self)
        co_return;
      if (ticket.current()) {
        // The new link goes first and an entry with the same code is dropped: creating B while [A,
        // B] is held gives [B, A].
        QList<OpenInvite> next{OpenInvite{made.code, clock_.now_ms()}};
        for (const OpenInvite& i : invites_)
          if (i.code != made.code)
            next.append(i);
        invites_ = std::move(next);
      }
    } else {
      InvitesResponse list = co_await ops_.list();
      if (!self)
        co_return;
      if (ticket.current())
        invites_ = std::move(list.invites);
    }
  } catch (const ApiException& e) {
    if (!self)
      co_return;
    if (ticket.current()) {
      const Failure f = failureOf(std::current_exception());
      Logger("invites").warning("invites: " + errorDetail(f, cleanDetail));
      error_ = errorLine(f, create ? ErrorContext::inviteMake : ErrorContext::invitesLoad);
      refetch = e.code() == kTooMany;
    }
  } catch (...) {
    if (self) {
      busy_ = false;
      emit changed();
    }
    throw;
  }
  if (refetch) {
    // Show the links that fill the limit.
    try {
      // An ApiException from this fetch is swallowed, so the error line of the failed create
      // stays.
      InvitesResponse list = co_await ops_.list();
      if (!self)
        co_return;
      if (ticket.current())
        invites_ = std::move(list.invites);
    } catch (const ApiException&) {
      if (!self)
        co_return;
    } catch (...) {
      if (self) {
        busy_ = false;
        emit changed();
      }
      throw;
    }
  }
  // Also reached with a stale ticket; otherwise busy_ would block the next session's requests.
  busy_ = false;
  emit changed();
}

void InviteBook::clear() {
  invites_.clear();
  error_.reset();
  emit changed();
}

}  // namespace tovrin::app
