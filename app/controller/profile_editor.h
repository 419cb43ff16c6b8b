#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

#include "app/controller/session_drop.h"
#include "app/copy/user_line.h"
#include "app/proto/rest_bodies.h"
#include "app/proto/server_records.h"
#include "base/clock.h"

namespace tovrin::app {

class TovrinApi;

/// Changes the signed-in member's own profile, one change at a time. Event-loop thread only.
class ProfileEditor : public QObject {
  Q_OBJECT

 public:
  struct Deps {
    std::function<QCoro::Task<Profile>(ProfileUpdate)> put;
    std::function<QCoro::Task<Attachment>(QByteArray)> upload;  // as "avatar.png", "image/png"
    std::function<std::optional<Profile>()> current;            // none: nobody signed in
    std::function<void(const Profile&)> saved;                  // into the world model
  };
  static constexpr std::int64_t kRetryMs = 2100;
  static constexpr int kPictureSize = 128;

  /// A change that completes after `session` moved on is not handed to the world of the next account.
  ProfileEditor(Deps deps, const SessionGeneration& session, base::Timers& timers, QObject* parent = nullptr)
      : QObject(parent), deps_(std::move(deps)), session_(session), timers_(timers) {}

  QCoro::Task<void> setAccent(std::optional<QString> accent);
  QCoro::Task<void> setStatus(QString text);
  QCoro::Task<void> setPicture(QByteArray bytes);
  QCoro::Task<void> removePicture();
  /// The session ended: idle and no error, without a notification.
  void reset();

  bool busy() const { return busy_; }
  const std::optional<UserLine>& error() const { return error_; }

 signals:
  void changed();

 private:
  enum class Change { accent, status, picture, noPicture };
  QCoro::Task<void> run(Change change, std::optional<QString> text, QByteArray bytes);

  Deps deps_;
  const SessionGeneration& session_;
  base::Timers& timers_;
  bool busy_ = false;
  std::optional<UserLine> error_;
};

/// The put and upload on whichever REST client `api` gives now; none: logged out.
void bindProfileRest(ProfileEditor::Deps& deps, std::function<const TovrinApi*()> api);

}  // namespace tovrin::app
