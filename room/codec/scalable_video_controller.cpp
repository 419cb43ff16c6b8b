/*
 * Describes a single-layer stream to its receivers, frame by frame: ask for the next
 * configuration, encode, then pass that configuration to `OnEncodeDone`.
 */
#include "room/codec/scalable_video_controller.h"

namespace tovrin::room {

FrameDependencyStructure ScalableVideoControllerNoLayering::DependencyStructure() const {
  return {1, 1, {{0, 0, {}}, {0, 0, {1}}}};
}

std::vector<LayerFrameConfig> ScalableVideoControllerNoLayering::NextFrameConfig(bool restart) {
  // The first frame is a key frame even without `restart`, having nothing to reference.
  const bool key = restart || !started_;
  started_ = true;
  return {LayerFrameConfig{0, 0, key}};
}

GenericFrameInfo ScalableVideoControllerNoLayering::OnEncodeDone(const LayerFrameConfig& config) const {
  GenericFrameInfo info;
  info.spatial_id = config.spatial_id;
  info.temporal_id = config.temporal_id;
  if (!config.is_keyframe) {
    info.frame_diffs = {1};
  }
  info.part_of_chain = {true};
  return info;
}

}  // namespace tovrin::room
