/*
 * Turns a video stream into BGR images. Opening builds a demuxer, a decoder and their buffers;
 * each read then pulls packets through the decoder until one picture comes out, and converts it.
 * The FFmpeg handles live together in one State, and a null pointer to it is what marks the
 * decoder as closed. Reaching the end of the stream does not close it: later reads simply return
 * false until it is released or opened again.
 */
#include "vision/stream_decoder.h"

#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

namespace vision::tablet {

namespace {

std::string av_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace

struct StreamDecoder::State {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* picture = nullptr;
  SwsContext* scale = nullptr;
  int stream = -1;
  bool draining = false;  // the stream has ended; what the decoder still holds comes out

  // Also runs on a half-built State when opening fails midway; each of these calls accepts a
  // handle that is still null.
  ~State() {
    sws_freeContext(scale);
    av_frame_free(&picture);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
  }
};

// Defined here because unique_ptr can destroy a State only where the type is complete.
StreamDecoder::StreamDecoder() = default;
StreamDecoder::~StreamDecoder() = default;
StreamDecoder::StreamDecoder(StreamDecoder&&) noexcept = default;
StreamDecoder& StreamDecoder::operator=(StreamDecoder&&) noexcept = default;

bool StreamDecoder::open(const std::string& path) {
  // Only errors on the terminal, as the OpenCV backend in the same process has it.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });

  // The former stream is closed first, and the new State reaches the member only after the last
  // step, so a failed opening leaves the decoder closed.
  release();
  auto s = std::make_unique<State>();
  if (int rc = avformat_open_input(&s->format, path.c_str(), nullptr, nullptr); rc < 0) {
    error_ = "aliran tidak bisa dibuka: " + av_text(rc);
    return false;
  }
  if (int rc = avformat_find_stream_info(s->format, nullptr); rc < 0) {
    error_ = "isi aliran tidak dikenali: " + av_text(rc);
    return false;
  }
  const AVCodec* decoder = nullptr;
  s->stream = av_find_best_stream(s->format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
  if (s->stream < 0 || !decoder) {
    error_ = "aliran tidak berisi video yang bisa dibaca";
    return false;
  }
  s->codec = avcodec_alloc_context3(decoder);
  if (!s->codec ||
      avcodec_parameters_to_context(s->codec, s->format->streams[s->stream]->codecpar) < 0) {
    error_ = "dekoder video tidak bisa disiapkan";
    return false;
  }
  // Slice threads only: frame threads hand every frame over one frame per extra thread late.
  // (The low-delay flag would also rule them out, but would give B-frames out of order.)
  s->codec->thread_count = 0;
  s->codec->thread_type = FF_THREAD_SLICE;
  if (int rc = avcodec_open2(s->codec, decoder, nullptr); rc < 0) {
    error_ = "dekoder video tidak bisa dibuka: " + av_text(rc);
    return false;
  }
  s->packet = av_packet_alloc();
  s->picture = av_frame_alloc();
  if (!s->packet || !s->picture) {
    error_ = "memori habis";
    return false;
  }
  s_ = std::move(s);
  error_.clear();
  return true;
}

bool StreamDecoder::is_open() const { return s_ != nullptr; }

bool StreamDecoder::read(cv::Mat& frame, std::optional<double>& stream_time) {
  if (!s_) return false;
  State& s = *s_;
  for (;;) {
    const int got = avcodec_receive_frame(s.codec, s.picture);
    if (got == 0) break;
    // EAGAIN asks for more input. Once draining there is none to give, so it ends the read instead
    // of looping forever.
    if (got != AVERROR(EAGAIN) || s.draining) return false;
    const int rc = av_read_frame(s.format, s.packet);
    if (rc < 0) {
      // Any read error counts as the end. The null packet makes the decoder release the pictures
      // it still holds.
      s.draining = true;
      avcodec_send_packet(s.codec, nullptr);
      continue;
    }
    // A damaged packet is dropped; the next key frame brings the picture back.
    if (s.packet->stream_index == s.stream) avcodec_send_packet(s.codec, s.packet);
    av_packet_unref(s.packet);
  }

  const int w = s.picture->width, h = s.picture->height;
  // Reused while size and pixel format stay the same, rebuilt when either changes mid-stream.
  s.scale = sws_getCachedContext(s.scale, w, h, static_cast<AVPixelFormat>(s.picture->format), w, h,
                                 AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!s.scale || w <= 0 || h <= 0) {
    av_frame_unref(s.picture);
    return false;
  }
  // Keeps the caller's buffer when it already fits, so an image sharing that buffer is overwritten
  // too.
  frame.create(h, w, CV_8UC3);
  uint8_t* planes[1] = {frame.data};
  const int strides[1] = {static_cast<int>(frame.step[0])};
  sws_scale(s.scale, s.picture->data, s.picture->linesize, 0, h, planes, strides);
  stream_time.reset();
  // Timestamps count time_base units: 2500 at 1/1000 gives 2.5 seconds.
  if (const int64_t pts = s.picture->best_effort_timestamp; pts != AV_NOPTS_VALUE)
    stream_time = static_cast<double>(pts) * av_q2d(s.format->streams[s.stream]->time_base);
  av_frame_unref(s.picture);
  return true;
}

void StreamDecoder::release() { s_.reset(); }

}  // namespace vision::tablet
