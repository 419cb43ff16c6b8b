#pragma once

#include <functional>
#include <memory>

#include "room/codec/video_codec_factory.h"

namespace tovrin::room {

/// Makes the video decoder factory of the process's media engine.
using VideoDecoderFactoryMaker = std::function<std::unique_ptr<VideoDecoderFactory>()>;

/// The process's media engine is made once, by the first room: from then on every room of the
/// process hands received video to decoders of the same factory. `set_video_decoder_factory`
/// must come before that; it answers false once the engine exists (the factory is not changed).
bool set_video_decoder_factory(VideoDecoderFactoryMaker maker);

/// The engine's decoder factory, made on the first call (which fixes the engine); null when none
/// was set, and the rooms then hand received units up as they came.
std::shared_ptr<VideoDecoderFactory> media_engine_video_decoders();

}  // namespace tovrin::room
