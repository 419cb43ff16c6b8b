/*
 * Wraps FFmpeg's raw pointers in unique_ptr types with stateless deleters, so an early return
 * releases whatever was built so far. An empty handle never calls its deleter. The alloc helpers
 * hand back an empty handle when FFmpeg cannot allocate, so test the result before use.
 */
#pragma once

// Owners of FFmpeg's handles, each freed with the library's own call. Header-only: whoever
// includes it links the FFmpeg libraries it uses.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <memory>

namespace tovrin::media {

struct InputFormatClose {
  // FFmpeg nulls the pointer it is given by address; here that is only the deleter's own copy.
  void operator()(AVFormatContext* context) const noexcept { avformat_close_input(&context); }
};
/// A demuxer opened with `avformat_open_input`.
using InputFormat = std::unique_ptr<AVFormatContext, InputFormatClose>;

struct CodecContextFree {
  void operator()(AVCodecContext* context) const noexcept { avcodec_free_context(&context); }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextFree>;

struct FrameFree {
  void operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
};
using Frame = std::unique_ptr<AVFrame, FrameFree>;

struct PacketFree {
  void operator()(AVPacket* packet) const noexcept { av_packet_free(&packet); }
};
using Packet = std::unique_ptr<AVPacket, PacketFree>;

struct ResamplerFree {
  void operator()(SwrContext* context) const noexcept { swr_free(&context); }
};
using Resampler = std::unique_ptr<SwrContext, ResamplerFree>;

struct ScalerFree {
  // Unlike the others, this call takes the pointer itself.
  void operator()(SwsContext* context) const noexcept { sws_freeContext(context); }
};
using Scaler = std::unique_ptr<SwsContext, ScalerFree>;

// The context is allocated but not opened; avcodec_open2 must still run before decoding or
// encoding.
inline CodecContext alloc_codec_context(const AVCodec* codec) {
  return CodecContext(avcodec_alloc_context3(codec));
}
inline Frame alloc_frame() {
  return Frame(av_frame_alloc());
}
inline Packet alloc_packet() {
  return Packet(av_packet_alloc());
}

}  // namespace tovrin::media
