/*
 * Creates a pair of connected channel ends the first time either side asks for a name. Pairs are
 * held by pointer and stay until the engine goes, so the returned ends keep their addresses.
 */
#include "host/src/host_engine.h"

namespace tovrin::host {

HostEngine::HostEngine(QWidget* root) : root_(root) {}

HostEngine::~HostEngine() {
  // Handlers and their captures are released while every pair still exists.
  for (auto& [name, pair] : channels_) {
    pair->host.setHandler({});
    pair->module.setHandler({});
  }
}

HostEngine::Pair& HostEngine::PairFor(const QString& name) {
  auto it = channels_.find(name);
  if (it == channels_.end()) {
    it = channels_.emplace(name, std::make_unique<Pair>(name)).first;
  }
  return *it->second;
}

engine::CallChannel* HostEngine::channel(const QString& name) {
  return &PairFor(name).module;
}

ChannelEnd* HostEngine::hostEnd(const QString& name) {
  return &PairFor(name).host;
}

}  // namespace tovrin::host
