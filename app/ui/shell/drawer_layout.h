#pragma once

// The seam to the one-column layout of phone builds, where the sidebar folds into a drawer under
// a top bar. The desktop module has none: a shell without one always lays out its columns.

#include <functional>
#include <memory>
#include <optional>

#include <QSizeF>

#include "app/l10n/app_localizations.h"
#include "app/proto/server_records.h"

class QHBoxLayout;
class QVBoxLayout;
class QWidget;

namespace tovrin::app {

class UnreadModel;

/// The shell's widgets the layout moves: the sidebar and its divider out of `row` into the
/// drawer, and the top bar first into `centre`.
struct DrawerPieces {
  QWidget* shell = nullptr;
  QHBoxLayout* row = nullptr;
  QWidget* sidebar = nullptr;
  QWidget* sidebarDivider = nullptr;
  QVBoxLayout* centre = nullptr;
};

/// What the top bar shows of the shell at a build.
struct DrawerPage {
  std::shared_ptr<const AppLocalizations> texts;
  bool settings = false;
  bool feedback = false;
  bool profile = false;
  /// The text channel on screen, or under the open page.
  std::optional<Channel> channel;
  const UnreadModel* unread = nullptr;
  std::function<void()> close;
};

class DrawerLayout {
 public:
  virtual ~DrawerLayout() = default;

  virtual void attach(const DrawerPieces& pieces) = 0;
  /// Whether a shell of this logical width, in a view of this size, takes the drawer layout.
  virtual bool wanted(bool allowed, double logicalWidth, QSizeF view) const = 0;
  /// Into the drawer layout or back out; true when the widgets moved.
  virtual bool place(bool on) = 0;
  virtual bool isOpen() const = 0;
  virtual void open() = 0;
  virtual void close() = 0;
  /// At the end of each build of the shell, in the drawer layout only.
  virtual void update(DrawerPage page) = 0;
};

}  // namespace tovrin::app
