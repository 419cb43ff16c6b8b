#pragma once

// The one-column layout of phone builds: the sidebar in a drawer opened from the top bar.

#include <QObject>

#include <functional>
#include <optional>

#include "app/ui/shell/drawer_layout.h"
#include "app/ui/shell/phone_top_bar.h"

namespace tovrin::app {

class UiMetrics;

class PhoneLayout final : public QObject, public DrawerLayout {
 public:
  /// `call` gives the top bar's call; empty without a voice session.
  explicit PhoneLayout(UiMetrics& metrics, std::function<std::optional<BarCall>()> call = {});

  void attach(const DrawerPieces& pieces) override;
  bool wanted(bool allowed, double logicalWidth, QSizeF view) const override;
  bool place(bool on) override;
  bool isOpen() const override { return open_; }
  void open() override;
  void close() override;
  void update(DrawerPage page) override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void fit();

  UiMetrics& metrics_;
  std::function<std::optional<BarCall>()> call_;
  DrawerPieces pieces_;
  QWidget* drawer_ = nullptr;
  PhoneTopBar* topBar_ = nullptr;
  bool on_ = false;
  bool open_ = false;
};

}  // namespace tovrin::app
