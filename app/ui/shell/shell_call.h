#pragma once

// The shell's side of the call: the voice panel at the foot of the sidebar, the video pane in the
// centre with its hand-over when cameras come on, and the strip back to the video over the chat.

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "app/l10n/app_localizations.h"
#include "app/platform/capabilities.h"
#include "app/ui/shell/shell_voice.h"

class QVBoxLayout;
class QWidget;

namespace tovrin::app {

class UiMetrics;
class VideoPane;
class VoicePanel;

class ShellCall : public QObject {
  Q_OBJECT

 public:
  /// `host` parents the voice panel; the video pane and the return strip go into `centre`, laid
  /// out by `centreLayout`. `rebuild` builds the whole shell again; `shownPane` gives the centre's
  /// pane of the moment.
  ShellCall(UiMetrics& metrics, QWidget* host, QWidget* centre, QVBoxLayout* centreLayout,
            std::function<void()> rebuild, std::function<QWidget*()> shownPane);
  ~ShellCall() override;

  /// The call of the shell's new inputs; a new voice source moves the listeners.
  void setInputs(const std::optional<ShellVoice>& voice, std::shared_ptr<const AppLocalizations> texts,
                 const Capabilities& capabilities);

  /// The video is wanted and the call is not idle.
  bool videoShown() const;
  void showVideo();
  void hideVideo();
  /// Forgets the wish for the video without a rebuild: the caller rebuilds.
  void dropVideo() { video_ = false; }
  /// True while a change of the call alone rebuilds the shell.
  bool callOnly() const { return callOnly_; }

  /// The voice panel with the model of now; null without a panel in the voice session.
  VoicePanel* panel();
  /// A new video pane; `header` false where a top bar carries the title.
  QWidget* makeVideoPane(bool header);
  /// The model of now for the video pane last made.
  void updateVideoPane();
  /// The video pane was made in another language than the texts of now.
  bool videoPaneStale() const;
  /// The strip back to the video over a shown chat, put before `pane` in the centre.
  void placeReturn(bool chatShown, QWidget* pane);
  /// Tells the call, after the frame, whether its video pane is on screen.
  void syncPaneShown();

 private:
  void changed();

  UiMetrics& metrics_;
  QWidget* host_;
  QWidget* centre_;
  QVBoxLayout* centreLayout_;
  std::function<void()> rebuild_;
  std::function<QWidget*()> shownPane_;
  std::optional<ShellVoice> voice_;
  std::shared_ptr<const AppLocalizations> texts_;
  Capabilities capabilities_;

  // The panel lives across rebuilds; the listeners follow the voice session.
  VoicePanel* panel_ = nullptr;
  QPointer<QObject> source_;
  QObject* listeners_ = nullptr;
  QPointer<VideoPane> videoPane_;
  QWidget* videoReturn_ = nullptr;
  QString videoReturnText_;
  QString videoLanguage_;
  bool paneSyncQueued_ = false;
  bool callOnly_ = false;
  bool video_ = false;
  int cameras_ = 0;
};

}  // namespace tovrin::app
