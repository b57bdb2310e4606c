#pragma once
// A one-line progress display of `pack`, redrawn in place on a terminal: a
// bar, the entries and bytes done of the totals, the rate and the time left.
//
//   packing [#########-------]  58% 11600/20000 entries, 12M of 20M, 3.1M/s, 0:03 left

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tamblet {

class ProgressBar {
 public:
  // `total_bytes` of content and `total_entries` entries (files, folders,
  // links) make 100%; nothing is drawn before the first `add`.
  ProgressBar(std::FILE* out, uint64_t total_bytes, uint64_t total_entries) noexcept;

  // Counts `bytes` more content; redraws at most ten times a second.
  void add(uint64_t bytes);
  // Counts one more entry begun; redraws at most ten times a second.
  void add_entry();
  // Draws the final state and ends the line.
  void finish();
  // Ends the line as it stands, for a message that follows a failure.
  void end_line();

  // The line for `bytes` and `entries` done after `elapsed`, as drawn.
  std::string line(uint64_t bytes, uint64_t entries, std::chrono::duration<double> elapsed) const;

 private:
  void redraw();
  void draw();

  std::FILE* out_;
  uint64_t total_bytes_;
  uint64_t total_entries_;
  uint64_t bytes_ = 0;
  uint64_t entries_ = 0;
  bool drawn_ = false;
  size_t last_width_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace tamblet
