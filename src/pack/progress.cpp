/*
 * Counts content bytes and entries and shows them as one terminal line that is overwritten in
 * place. Each addition passes through redraw, which limits how often draw runs, while finish draws
 * regardless of that limit. The text depends only on the totals and the arguments given to line;
 * draw supplies the running counts and remembers the width it printed.
 */
#include "src/pack/progress.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "src/cli/human_size.hpp"

namespace tamblet {

namespace {
constexpr int BAR_WIDTH = 20;
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(100);
// What one entry weighs against content bytes in the share done: about the
// block its inode takes.
constexpr double ENTRY_WEIGHT = 4096;

// "0:07", "1:02:03".
std::string clock_text(double seconds) {
  // Rounds to the nearest second before splitting, so 59.6 gives "1:00" and not "0:60".
  const auto total = static_cast<uint64_t>(seconds + 0.5);
  if (total >= 3600) return fmt::format("{}:{:02}:{:02}", total / 3600, total / 60 % 60, total % 60);
  return fmt::format("{}:{:02}", total / 60, total % 60);
}
}  // namespace

ProgressBar::ProgressBar(std::FILE* out, uint64_t total_bytes, uint64_t total_entries) noexcept
    : out_(out),
      total_bytes_(total_bytes),
      total_entries_(total_entries),
      start_(std::chrono::steady_clock::now()) {}

void ProgressBar::add(uint64_t bytes) {
  bytes_ += bytes;
  redraw();
}

void ProgressBar::add_entry() {
  ++entries_;
  redraw();
}

void ProgressBar::redraw() {
  const auto now = std::chrono::steady_clock::now();
  // The first count draws at once. A skipped draw loses nothing, since the counts are already
  // updated and the next draw shows them.
  if (drawn_ && now - last_draw_ < REDRAW_INTERVAL) return;
  last_draw_ = now;
  draw();
}

void ProgressBar::finish() {
  bytes_ = std::max(bytes_, total_bytes_);
  entries_ = std::max(entries_, total_entries_);
  draw();
  std::fputc('\n', out_);
  std::fflush(out_);
}

void ProgressBar::end_line() {
  if (!drawn_) return;
  std::fputc('\n', out_);
  std::fflush(out_);
}

std::string ProgressBar::line(uint64_t bytes, uint64_t entries,
                              std::chrono::duration<double> elapsed) const {
  // Without these caps a count above its total would push the fraction past 1 and make the number
  // of '-' cells negative.
  bytes = std::min(bytes, total_bytes_);
  entries = std::min(entries, total_entries_);
  // With 4096 bytes and 3 entries in total, the whole is 16384; one entry done and no bytes gives
  // 0.25, so 5 of 20 cells. An empty tree counts as complete, which avoids 0/0.
  const double whole = static_cast<double>(total_bytes_) + ENTRY_WEIGHT * static_cast<double>(total_entries_);
  const double done = static_cast<double>(bytes) + ENTRY_WEIGHT * static_cast<double>(entries);
  const double fraction = whole == 0 ? 1.0 : done / whole;
  const int filled = static_cast<int>(fraction * BAR_WIDTH);
  const double seconds = elapsed.count();
  // A rate of content when there is content, of entries otherwise.
  std::string rate = "--";
  if (seconds > 0) {
    rate = total_bytes_ > 0
               ? human_size(static_cast<uint64_t>(static_cast<double>(bytes) / seconds)) + "/s"
               : fmt::format("{} entries/s", static_cast<uint64_t>(static_cast<double>(entries) / seconds));
  }
  // Assumes the rest goes at the average pace so far: 10 seconds at 25% leaves 10 * 0.75 / 0.25 =
  // 30 seconds.
  const std::string left =
      fraction >= 1.0 ? "done"
      : fraction > 0 && seconds >= 0.5 ? clock_text(seconds * (1 - fraction) / fraction) + " left"
                                       : "--:-- left";
  return fmt::format("packing [{}{}] {:3d}% {}/{} entries, {} of {}, {}, {}",
                     std::string(filled, '#'), std::string(BAR_WIDTH - filled, '-'),
                     static_cast<int>(fraction * 100), entries, total_entries_, human_size(bytes),
                     human_size(total_bytes_), rate, left);
}

void ProgressBar::draw() {
  const std::string text = line(bytes_, entries_, std::chrono::steady_clock::now() - start_);
  // Blanks over the end of a longer line drawn before.
  const size_t pad = last_width_ > text.size() ? last_width_ - text.size() : 0;
  fmt::print(out_, "\r{}{:{}}", text, "", pad);
  std::fflush(out_);
  last_width_ = text.size();
  drawn_ = true;
}

}  // namespace tamblet
