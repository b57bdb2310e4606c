#pragma once
// A one-line progress bar of bytes done, redrawn in place on a terminal.

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace tamblet {

class ProgressBar {
 public:
  // `total` bytes make 100%; nothing is drawn before the first `add`.
  ProgressBar(std::FILE* out, uint64_t total) noexcept : out_(out), total_(total) {}

  // Counts `bytes` more; redraws at most ten times a second.
  void add(uint64_t bytes);
  // Draws the final state and ends the line.
  void finish();
  // Ends the line as it stands, for a message that follows a failure.
  void end_line();

 private:
  void draw();

  std::FILE* out_;
  uint64_t total_;
  uint64_t done_ = 0;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace tamblet
