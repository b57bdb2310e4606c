#include "src/pack/progress.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace tamblet {

namespace {
constexpr int BAR_WIDTH = 30;
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(100);

double mebibytes(uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }
}  // namespace

void ProgressBar::add(uint64_t bytes) {
  done_ += bytes;
  const auto now = std::chrono::steady_clock::now();
  if (drawn_ && now - last_draw_ < REDRAW_INTERVAL) return;
  last_draw_ = now;
  draw();
}

void ProgressBar::finish() {
  done_ = std::max(done_, total_);
  draw();
  std::fputc('\n', out_);
  std::fflush(out_);
}

void ProgressBar::end_line() {
  if (!drawn_) return;
  std::fputc('\n', out_);
  std::fflush(out_);
}

void ProgressBar::draw() {
  const uint64_t shown = std::min(done_, total_);
  const double fraction = total_ == 0 ? 1.0 : static_cast<double>(shown) / static_cast<double>(total_);
  const int filled = static_cast<int>(fraction * BAR_WIDTH);
  const std::string bar = std::string(filled, '#') + std::string(BAR_WIDTH - filled, '-');
  fmt::print(out_, "\rpacking [{}] {:3d}% {:.1f} of {:.1f} MiB", bar,
             static_cast<int>(fraction * 100), mebibytes(shown), mebibytes(total_));
  std::fflush(out_);
  drawn_ = true;
}

}  // namespace tamblet
