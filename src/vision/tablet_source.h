// The capture side of the tablet camera: opening the capture pipe with the stream decoder
// on a thread of its own (an open blocks until scrcpy starts writing, which a stuck tablet never
// does), and the frame source that reads the open pipe. The source owns everything the stream
// needs — the scrcpy process, the keepalive, the capture — so destroying it ends them all.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/owned_thread.h"
#include "vision/frame_source.h"
#include "vision/stream_clock.h"
#include "vision/stream_decoder.h"
#include "vision/tablet_streamer.h"

namespace vision::tablet {

// One attempt's opening of the capture pipe.
class CaptureOpener {
 public:
  explicit CaptureOpener(std::string pipe);
  // Releases the pipe until the opening thread has ended, then joins it. The thread ends once
  // the pipe has no writer left, so the streamer must have been ended before.
  ~CaptureOpener();
  CaptureOpener(const CaptureOpener&) = delete;
  CaptureOpener& operator=(const CaptureOpener&) = delete;

  // Waits up to `seconds` for the opening to end; false on time-out or when the run stops first.
  bool wait(double seconds, common::StopSignal& run);
  bool finished() const;
  // The capture, when the opening ended with one that is open.
  std::optional<StreamDecoder> take();
  // Nobody takes the result any more: a capture that opens late is released by the thread itself.
  void abandon();

 private:
  struct Shared {
    std::mutex m;  // guards the fields below
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    std::optional<StreamDecoder> cap;
  };
  const std::string pipe_;
  std::shared_ptr<Shared> shared_;
  common::OwnedThread thread_;
};

// Frames from the capture pipe, stamped with steady-clock time as far apart as they were filmed
// (see StreamClock). A failed read is "not yet"; a stream that has delivered no frame for
// LOST_AFTER seconds — scrcpy ended, the tablet dropped off the network, the pipe carries
// garbage — is lost. A guard thread ends the streamer when the run stops or the stream goes
// silent, so a read blocked on the pipe returns.
class TabletSource : public FrameSource {
 public:
  static constexpr double LOST_AFTER = 3.0;

  TabletSource(std::shared_ptr<Streamer> streamer, std::unique_ptr<Keepalive> keepalive, StreamDecoder cap,
               common::StopSignal& run, std::vector<std::unique_ptr<CaptureOpener>> stuck_openers);
  ~TabletSource() override;
  ReadStatus read(cv::Mat& frame, double& t) override;

 private:
  void guard(common::StopSignal& own);

  std::shared_ptr<Streamer> streamer_;
  std::unique_ptr<Keepalive> keepalive_;
  StreamDecoder cap_;
  StreamClock clock_;  // only the reading thread uses it
  common::StopSignal& run_;
  std::vector<std::unique_ptr<CaptureOpener>> stuck_openers_;
  std::atomic<double> last_frame_at_;  // steady-clock seconds
  common::OwnedThread guard_;          // last: it uses the members above
};

}  // namespace vision::tablet
