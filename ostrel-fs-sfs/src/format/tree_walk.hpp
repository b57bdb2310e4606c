#pragma once
// The one walk of a directory tree: depth first, without recursion, each
// directory entered at most once. Entries are judged by the client; the walk
// keeps the path (one frame per directory being walked, holding what the
// client still has to do there) and which directories it has met, so that a
// walk over a damaged tree ends on every cycle and on every directory named
// twice. Memory is one frame per level of the path plus one state per
// directory met.

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ostrel_fs_sfs::format {

// How a directory stood when an entry met it.
enum class Met : uint8_t {
  First,   // never met before: now reached, the client may push it
  OnPath,  // on the path of the walk: the entry makes a cycle
  Before,  // met before and not on the path: a second name of a directory
};

// `Frame` is what the client keeps for each directory on the path.
template <class Frame>
class TreeWalk {
 public:
  // An entry names directory `dir`: how it stood. Only after First may the
  // client push it (at once or later, while its parent is still on the path).
  Met meet(uint64_t dir) {
    const auto [it, fresh] = states_.try_emplace(dir, State::Reached);
    if (fresh) return Met::First;
    return it->second == State::OnPath ? Met::OnPath : Met::Before;
  }

  // Puts `dir` on the path with its frame; `dir` counts as met.
  void push(uint64_t dir, Frame frame) {
    states_[dir] = State::OnPath;
    frames_.push_back({dir, std::move(frame)});
  }

  // Runs until the path is empty: `step(frame)` on the top frame, which may
  // push (the reference is then no longer valid) and returns false once its
  // directory is done; the directory then leaves the path.
  template <class Step>
  void run(Step step) {
    while (!frames_.empty()) {
      if (step(frames_.back().frame)) continue;
      states_[frames_.back().dir] = State::Done;
      frames_.pop_back();
    }
  }

  bool empty() const noexcept { return frames_.empty(); }
  // Directories on the path; the frame of the one `depth` below the first.
  size_t size() const noexcept { return frames_.size(); }
  Frame& at(size_t depth) { return frames_[depth].frame; }
  // The frame of the first directory pushed; the walk must not be empty.
  const Frame& bottom() const { return frames_.front().frame; }
  // The frame on top; the walk must not be empty.
  Frame& top() { return frames_.back().frame; }
  // Takes the top frame off without running it further.
  void pop() {
    states_[frames_.back().dir] = State::Done;
    frames_.pop_back();
  }

 private:
  enum class State : uint8_t { Reached, OnPath, Done };
  struct Entry {
    uint64_t dir;
    Frame frame;
  };
  std::vector<Entry> frames_;
  std::unordered_map<uint64_t, State> states_;
};

}  // namespace ostrel_fs_sfs::format
