#pragma once

// The home route: the connecting screen until the session's first ready frame, then the shell
// under the update banner and the password-reset strip, with the link banner over it.

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/copy/user_line.h"
#include "app/platform/record_folders.h"
#include "app/state/emoji_catalog.h"
#include "app/ui/chat/emoji_picker.h"
#include "app/ui/settings/settings_section.h"
#include "app/ui/widgets/avatar.h"
#include "app/ui/widgets/ui_bits.h"
#include "base/clock.h"

class QVBoxLayout;

namespace tovrin::app {

class AppController;
class ChatPane;
class ConnectingView;
class DetailedLogsStrip;
class GlobalKeys;
class HttpImages;
class LinkBanner;
class PasswordResetStrip;
class SetupCheckLayer;
class Shell;
class SystemImageSource;
class TovrinConnection;
class UiMetrics;
class UpdateBanner;
class UpdateController;

struct ChatPaneEnv;
struct ShellInputs;

class HomeView : public QWidget {
  Q_OBJECT

 public:
  HomeView(AppController& controller, UiMetrics& metrics, GlobalKeys* keys, base::Clock& clock, base::Timers& timers,
           UpdateController* updates, QString assetsDir, QWidget* parent = nullptr);

  ~HomeView() override;

  /// Rebuilds from the controller, its world, unread counts and link.
  void refresh();
  /// Rebuilds once at the next turn of the event loop, however often it is asked before.
  void refreshSoon();
  /// How many rebuilds ran (tests and benchmarks).
  std::int64_t refreshes() const { return refreshes_; }
  Shell* shell() const { return shell_; }
  /// The emoji catalogue's store, none before the first chat pane (tests and benchmarks).
  const EmojiStore* emojiStore() const { return emojiStore_.get(); }

 private:
  void followLink();
  void showAdminProblem(const UserLine& line);
  ShellInputs shellInputs();
  void callInputs(ShellInputs& in);
  std::optional<EmojiData> emojiData();
  /// The voice player, pictures and the image source every chat pane gets.
  void givePaneMedia(ChatPaneEnv& env);
  AvatarFiles avatarFiles();
  SettingsVoice* settingsVoice();
  void addShortcutsHelpKey();
  SettingsPageInputs settingsInputs(std::function<void()> onClose, bool showHeader);
  QWidget* withSetupCheck(QWidget* shell);

  AppController& controller_;
  UiMetrics& metrics_;
  QPointer<GlobalKeys> keys_;
  base::Clock& clock_;
  base::Timers& timers_;
  QPointer<UpdateController> updates_;
  QPointer<TovrinConnection> link_;
  QMetaObject::Connection linkChanged_;
  QVBoxLayout* column_ = nullptr;
  ConnectingView* connecting_ = nullptr;
  DetailedLogsStrip* detailedStrip_ = nullptr;
  UpdateBanner* banner_ = nullptr;
  PasswordResetStrip* resets_ = nullptr;
  Shell* shell_ = nullptr;
  QPointer<ChatPane> chatPane_;  // the last one the shell was given
  QPointer<SetupCheckLayer> setupLayer_;
  LinkBanner* linkBanner_ = nullptr;
  TimedNotice problem_{timers_};
  IoRecordFolders recordFolders_;
  QPointer<SettingsVoice> voiceSettings_;
  bool refreshPending_ = false;
  std::int64_t refreshes_ = 0;
  QString assetsDir_;
  std::unique_ptr<EmojiStore> emojiStore_;
  std::unique_ptr<HttpImages> images_;
  std::unique_ptr<SystemImageSource> imageSource_;
};

}  // namespace tovrin::app
