#pragma once

#include <QList>
#include <QObject>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

#include "app/controller/session_drop.h"
#include "app/copy/user_line.h"
#include "app/proto/rest_bodies.h"
#include "base/clock.h"

namespace tovrin::app {

class TovrinApi;

/// The member's open invite links for the settings. One load or create at a time. Event-loop thread only.
class InviteBook : public QObject {
  Q_OBJECT

 public:
  struct Ops {
    std::function<QCoro::Task<InvitesResponse>()> list;
    std::function<QCoro::Task<InviteCode>()> create;
  };
  static constexpr int kLimit = 5;

  /// An answer that arrives after `session` moved on is dropped, so it never shows for the next account.
  InviteBook(Ops ops, const SessionGeneration& session, const base::Clock& clock, QObject* parent = nullptr)
      : QObject(parent), ops_(std::move(ops)), session_(session), clock_(clock) {}

  QCoro::Task<void> load();
  QCoro::Task<void> mint();
  void clear();

  const QList<OpenInvite>& invites() const { return invites_; }
  bool busy() const { return busy_; }
  const std::optional<UserLine>& error() const { return error_; }

 signals:
  void changed();

 private:
  QCoro::Task<void> run(bool create);

  Ops ops_;
  const SessionGeneration& session_;
  const base::Clock& clock_;
  QList<OpenInvite> invites_;
  bool busy_ = false;
  std::optional<UserLine> error_;
};

/// The book's operations on whichever REST client `api` gives now; none: logged out.
InviteBook::Ops inviteOps(std::function<const TovrinApi*()> api);

}  // namespace tovrin::app
