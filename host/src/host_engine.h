#pragma once

#include <QPointer>
#include <QWidget>

#include <map>
#include <memory>

#include "host/api/tovrin_engine.h"
#include "host/src/channel_end.h"

namespace tovrin::host {

/// What the module is handed: the window's content area and the named channels. Each channel has
/// a module end (given out by channel()) and a host end (hostEnd()).
class HostEngine final : public engine::TovrinEngine {
 public:
  explicit HostEngine(QWidget* root);
  ~HostEngine() override;

  QWidget* rootContainer() override { return root_.data(); }
  engine::CallChannel* channel(const QString& name) override;
  ChannelEnd* hostEnd(const QString& name);

 private:
  struct Pair {
    explicit Pair(const QString& name) : module(name), host(name) { ChannelEnd::Pair(module, host); }
    ChannelEnd module;
    ChannelEnd host;
  };
  Pair& PairFor(const QString& name);

  QPointer<QWidget> root_;
  std::map<QString, std::unique_ptr<Pair>> channels_;
};

}  // namespace tovrin::host
