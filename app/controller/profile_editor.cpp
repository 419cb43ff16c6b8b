/*
 * Runs each profile change through one shared path, `run`: take a ticket for the session, build
 * the update from the current profile, prepare and upload a picture if there is one, put the
 * update, and hand the answer to the world model. After each wait the code checks that the editor
 * still exists, and it uses the ticket to keep a late answer out of another session. API failures
 * end as an error line for the user, while other exceptions go on to the caller.
 */
#include "app/controller/profile_editor.h"

#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include "app/controller/square_png.h"
#include "app/copy/error_detail.h"
#include "app/copy/error_lines.h"
#include "app/copy/lines.h"
#include "app/diag/logger.h"
#include "app/net/api_exception.h"
#include "app/net/error_detail.h"
#include "app/net/failure_of.h"
#include "app/net/tovrin_api.h"
#include "base/timer_await.h"

namespace tovrin::app {

namespace {

// The client is looked up at the moment of the call. Logged out, the exception surfaces at the
// `co_await` in `run` and becomes an error line like any other API failure.
const TovrinApi& apiOrThrow(const std::function<const TovrinApi*()>& api) {
  const TovrinApi* current = api();
  if (!current)
    throw ApiException(0, QStringLiteral("network"), QStringLiteral("Logged out."));
  return *current;
}

// A free coroutine taking its arguments by value: they live in its frame until the answer comes,
// whereas the captures of a coroutine lambda would die with the lambda.
QCoro::Task<Profile> putOn(std::function<const TovrinApi*()> api, ProfileUpdate update) {
  co_return co_await apiOrThrow(api).putProfile(update);
}
QCoro::Task<Attachment> uploadOn(std::function<const TovrinApi*()> api, QByteArray png) {
  co_return co_await apiOrThrow(api).upload(png, QStringLiteral("image/png"), QStringLiteral("avatar.png"));
}

}  // namespace

void bindProfileRest(ProfileEditor::Deps& deps, std::function<const TovrinApi*()> api) {
  deps.put = [api](ProfileUpdate update) { return putOn(api, std::move(update)); };
  deps.upload = [api](QByteArray png) { return uploadOn(api, std::move(png)); };
}

QCoro::Task<void> ProfileEditor::setAccent(std::optional<QString> accent) {
  co_await run(Change::accent, std::move(accent), {});
}

QCoro::Task<void> ProfileEditor::setStatus(QString text) {
  const QString trimmed = text.trimmed();
  // Counted in code points after trimming, so an emoji that takes two QString units counts as one
  // character and outer spaces count for nothing.
  if (trimmed.toUcs4().size() > kStatusCharacters) {
    error_ = profileStatusLongLine();
    emit changed();
    co_return;
  }
  co_await run(Change::status, trimmed, {});
}

QCoro::Task<void> ProfileEditor::setPicture(QByteArray bytes) {
  co_await run(Change::picture, std::nullopt, std::move(bytes));
}

QCoro::Task<void> ProfileEditor::removePicture() {
  co_await run(Change::noPicture, std::nullopt, {});
}

void ProfileEditor::reset() {
  error_.reset();
  busy_ = false;
}

QCoro::Task<void> ProfileEditor::run(Change change, std::optional<QString> text, QByteArray bytes) {
  const std::optional<Profile> current = deps_.current();
  // A change that arrives while another runs is dropped, not queued. No wait lies between this
  // test and setting `busy_`, so two changes cannot both pass.
  if (busy_ || !current)
    co_return;
  const SessionGeneration::Ticket ticket = session_.ticket();
  // The editor may go while an answer is awaited (logout tears the session down).
  const QPointer<ProfileEditor> self(this);
  busy_ = true;
  error_.reset();
  emit changed();
  const Logger log("profile");
  std::optional<UserLine> failed;
  try {
    ProfileUpdate update;
    // Status and avatar are carried over by the changes that do not touch them. Removing the
    // picture is the one case that leaves the avatar unset.
    update.status = current->status;
    switch (change) {
      case Change::accent:
        update.accent = text.value_or(QString());
        update.avatar = current->avatar;
        break;
      case Change::status:
        update.avatar = current->avatar;
        update.status = text.value_or(QString());
        break;
      case Change::picture: {
        // A picture may be tens of megapixels: decoded and scaled on a worker, not the UI thread.
        QFuture<std::optional<QByteArray>> scaling = QtConcurrent::run([bytes]() -> std::optional<QByteArray> {
          // Caught on the worker and turned into an empty result, because an exception crossing
          // the future would reach the catch-all below and be rethrown instead of giving the user
          // a line.
          try {
            return squarePng(bytes, kPictureSize);
          } catch (const PictureFailure&) {
            return std::nullopt;
          }
        });
        const std::optional<QByteArray> png = co_await scaling;
        if (!self)
          co_return;
        if (!png) {
          log.warning(QStringLiteral("picture not readable: PictureFailure"));
          failed = profileNotPictureLine();
        }
        if (!failed) {
          const Attachment uploaded = co_await deps_.upload(*png);
          if (!self)
            co_return;
          update.avatar = uploaded.id;
        }
        break;
      }
      case Change::noPicture:
        break;
    }
    // If the session ended during scaling or upload, the put is skipped.
    if (!failed && ticket.current()) {
      bool again = false;
      try {
        const Profile answer = co_await deps_.put(update);
        if (!self)
          co_return;
        if (ticket.current())
          deps_.saved(answer);
      } catch (const ApiException& e) {
        if (!self)
          co_return;
        if (e.code() != QStringLiteral("too_many_updates"))
          throw;
        // A handler cannot contain `co_await`, so it only sets a flag and the wait and second put
        // follow outside.
        again = true;
      }
      if (again) {
        // One retry only: if the put after these 2100 ms is refused too, even with the same code,
        // the outer handler reports it.
        co_await base::delay(timers_, kRetryMs);
        if (!self)
          co_return;
        if (ticket.current()) {
          const Profile answer = co_await deps_.put(update);
          if (!self)
            co_return;
          if (ticket.current())
            deps_.saved(answer);
        }
      }
    }
  } catch (const ApiException&) {
    if (!self)
      co_return;
    const Failure f = failureOf(std::current_exception());
    log.warning("profile change refused: " + errorDetail(f, cleanDetail));
    failed = errorLine(f, ErrorContext::profile);
  } catch (...) {
    if (self) {
      // Frees the editor for the next change before the exception leaves; without this it would
      // stay busy.
      if (ticket.current())
        busy_ = false;
      emit changed();
    }
    throw;
  }
  // After a drop the editor was reset and may already run a change of the next session.
  if (ticket.current()) {
    if (failed)
      error_ = failed;
    busy_ = false;
  }
  emit changed();
}

}  // namespace tovrin::app
