#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/copy/user_line.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/voice/voice_status.h"

class QVBoxLayout;

namespace tovrin::app {

class UiMetrics;

/// One stream the user watches, as the panel's row shows it.
struct VoiceWatchRow {
  enum class Control { none, granted, controlling };
  QString streamer;   // the name, also in the keys
  bool open = false;  // false while pending: "Show" is disabled
  Control control = Control::none;
  bool operator==(const VoiceWatchRow&) const = default;
};

/// What the voice panel shows. Its owner fills it from the voice session, the world and the
/// stream controllers and builds the panel again when any of them changes; parts whose source
/// is absent stay hidden.
struct VoicePanelModel {
  VoiceStatusInput status;  // its phase tells in a call or out of it
  /// The session's notice (out of a call and in one).
  std::optional<UserLine> notice;
  /// The rejoin offer's channel name, only when the world has that channel and it is a voice one.
  std::optional<QString> rejoinChannel;
  /// The world's name of the call's channel; none shows "Voice".
  std::optional<QString> channelName;
  bool cameraOn = false;
  int cameraCount = 0;
  bool videoShown = false;
  bool touch = false;
  /// The go-live button: a live controller that is available and idle.
  bool goLiveAvailable = false;
  /// The live controller is starting or live: the live strip shows.
  bool liveActive = false;
  std::optional<QString> liveError;
  /// Where the stream's last recording went, once the stream has ended.
  std::optional<QString> recordSaved;
  std::optional<QString> watchNotice;
  /// None without a stream session.
  std::optional<std::vector<VoiceWatchRow>> watching;
  /// What the health line shows, so that a change of it alone builds the panel again.
  QString healthShown;

  bool operator==(const VoicePanelModel&) const = default;
};

struct VoicePanelActions {
  std::function<void()> dismissNotice;
  std::function<void()> rejoin;
  std::function<void()> dismissRejoin;
  std::function<void()> toggleCamera;
  std::function<void()> toggleMute;
  std::function<void()> toggleDeafen;
  std::function<void()> leave;
  std::function<void()> onVideo;
  std::function<void()> goLive;
  std::function<void()> dismissLiveError;
  std::function<void()> dismissRecordSaved;
  std::function<void()> dismissWatchNotice;
  std::function<void(const QString& streamer)> showWatch;
  std::function<void(const QString& streamer)> stopWatch;
  /// The audio health line and the live strip, built by their owners; none: hidden.
  std::function<QWidget*(QWidget* parent)> healthLine;
  std::function<QWidget*(QWidget* parent)> liveStrip;
};

/// The notice strip out of a call: the text in amber and a dismiss mark; a tap dismisses.
class VoicePanelNotice : public QWidget {
  Q_OBJECT
 public:
  VoicePanelNotice(UiMetrics& metrics, const AppLocalizations& texts, const QString& text,
                   std::function<void()> dismiss, bool touch, const QString& key, QWidget* parent = nullptr);

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  std::function<void()> dismiss_;
};

/// The offer to rejoin the last call.
class VoiceRejoin : public QWidget {
  Q_OBJECT
 public:
  VoiceRejoin(UiMetrics& metrics, const AppLocalizations& texts, const QString& channel, std::function<void()> rejoin,
              std::function<void()> dismiss, bool touch, QWidget* parent = nullptr);
};

/// The strip at the foot of the sidebar for the user's own call. Holds no state: built again
/// for every change of its model.
class VoicePanel : public QWidget {
  Q_OBJECT
 public:
  VoicePanel(UiMetrics& metrics, std::shared_ptr<const AppLocalizations> texts, QWidget* parent = nullptr);

  void setModel(VoicePanelModel model, VoicePanelActions actions);
  /// The language for the next model.
  void setTexts(std::shared_ptr<const AppLocalizations> texts) { texts_ = std::move(texts); }

 private:
  void rebuild();
  QWidget* controlsRow();
  QWidget* insetLeft(QWidget* button);
  QWidget* noticeLine(const QString& text, std::function<void()> dismiss, const QString& key);
  QWidget* watchRow(const VoiceWatchRow& row);

  UiMetrics& metrics_;
  std::shared_ptr<const AppLocalizations> texts_;
  VoicePanelModel model_;
  bool built_ = false;
  QString builtLanguage_;
  VoicePanelActions actions_;
  QVBoxLayout* column_ = nullptr;
};

}  // namespace tovrin::app
