#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>

#include "app/controller/session_drop.h"
#include "app/copy/error_context.h"
#include "app/copy/user_line.h"
#include "app/proto/rest_bodies.h"
#include "tovrin/version.h"

namespace tovrin::app {

class ApiException;
class TovrinApi;

/// The feedback page's entries: loads them, sends a new one, records votes. Event-loop thread only.
class FeedbackBook : public QObject {
  Q_OBJECT

 public:
  struct Ops {
    std::function<QCoro::Task<FeedbackListResponse>()> list;
    std::function<QCoro::Task<Feedback>(NewFeedback)> post;
    std::function<QCoro::Task<Feedback>(std::int64_t)> vote;
  };
  static inline const QString kClientVersion = QString::fromLatin1(kProductVersion);

  /// `session` moves on at every drop; a vote answer from an ended session is dropped.
  FeedbackBook(Ops ops, const SessionGeneration& session, QObject* parent = nullptr)
      : QObject(parent), ops_(std::move(ops)), session_(session) {}

  QCoro::Task<void> load();
  QCoro::Task<bool> send(FeedbackKind kind, QString text);
  QCoro::Task<void> vote(std::int64_t id);
  void clear();

  const QList<Feedback>& items() const { return items_; }
  bool loading() const { return loading_; }
  bool sending() const { return sending_; }
  const std::set<std::int64_t>& voting() const { return voting_; }
  const std::optional<UserLine>& error() const { return error_; }

 signals:
  void changed();

 private:
  void replace(const Feedback& entry);

  Ops ops_;
  const SessionGeneration& session_;
  QList<Feedback> items_;
  bool loading_ = false;
  bool sending_ = false;
  std::set<std::int64_t> voting_;
  std::optional<UserLine> error_;
  std::uint64_t generation_ = 0;
  std::uint64_t sendTurn_ = 0;
};

/// Logs "feedback: " and the detail on "feedback"; the line for the context.
UserLine feedbackErrorLine(const ApiException& failure, ErrorContext context);

/// The book's operations on whichever REST client `api` gives now; none: logged out.
FeedbackBook::Ops feedbackOps(std::function<const TovrinApi*()> api);

}  // namespace tovrin::app
