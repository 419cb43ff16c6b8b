#pragma once

#include <vector>

#include "room/codec/video_codec_types.h"

namespace tovrin::room {

/// Frame dependencies of a stream with one spatial and one temporal layer: a key frame starts the
/// structure, every other frame references the one before it.
class ScalableVideoControllerNoLayering {
 public:
  FrameDependencyStructure DependencyStructure() const;
  /// The layer configurations of the next frame; `restart` makes it a key frame.
  std::vector<LayerFrameConfig> NextFrameConfig(bool restart);
  GenericFrameInfo OnEncodeDone(const LayerFrameConfig& config) const;

 private:
  bool started_ = false;
};

}  // namespace tovrin::room
