/*
 * Supplies the printed names of error kinds and the default behaviour of `INode`, built on the
 * operations each implementation provides. `write_from` combines `metadata`, `resize` and
 * `write_at`; `list` pages through `get_entries`, which by default calls `get_entry` per index.
 * These defaults take no lock, so other threads may change the inode between the calls.
 */
#include "ostrel-fs/src/vfs.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <vector>

#include "ostrel-fs/src/util/fatal.hpp"

namespace ostrel_fs::vfs {

namespace {
// Indexed by the kind's code.
constexpr auto ERROR_NAMES = std::to_array<std::string_view>({
    "NotSupported", "NotFile",      "IsDir",       "NotDir",      "EntryNotFound",
    "EntryExist",   "NotSameFs",    "InvalidParam", "NoDeviceSpace", "DirRemoved",
    "DirNotEmpty",  "WrongFs",      "DeviceError", "IOCTLError",  "NoDevice",
    "Again",        "SymLoop",      "Busy",        "Interrupted",
});
static_assert(ERROR_NAMES.size() == FS_ERROR_KINDS, "one name per error kind, in enum order");
// The count alone would miss two swapped names; these spot checks tie a middle and the last name
// to their codes.
static_assert(ERROR_NAMES[static_cast<size_t>(FsError::Interrupted)] == "Interrupted");
static_assert(ERROR_NAMES[static_cast<size_t>(FsError::NoDeviceSpace)] == "NoDeviceSpace");
}  // namespace

std::string_view to_string(FsError error) noexcept {
  const auto code = static_cast<size_t>(error);
  return code < ERROR_NAMES.size() ? ERROR_NAMES[code] : std::string_view("UnknownFsError");
}

std::ostream& operator<<(std::ostream& out, FsError error) { return out << to_string(error); }

FsResult<PollStatus> PollOperation::drive() {
  if (completed_) util::fatal("PollOperation driven again after it completed");
  // Set before polling, so a `poll` that returns an error also uses up the operation.
  completed_ = true;
  return inode_->poll();
}

std::unique_ptr<PollOperation> INode::async_poll() { return std::make_unique<PollOperation>(*this); }

FsResult<std::shared_ptr<INode>> INode::create(std::string_view name, FileType type,
                                               uint32_t mode) {
  return create2(name, type, mode, 0);
}

FsResult<uint64_t> INode::write_from(uint64_t offset, uint64_t length,
                                     const ContentSource& source) {
  // Tested by subtraction because the sum itself could wrap: at offset UINT64_MAX - 1, length 1
  // passes and length 2 is refused.
  if (length > UINT64_MAX - offset) return std::unexpected(FsError::InvalidParam);
  const auto info = metadata();
  if (!info) return std::unexpected(info.error());
  const uint64_t old_size = info->size;
  const uint64_t end = offset + length;
  if (end > old_size) {
    if (auto grown = resize(end); !grown) return std::unexpected(grown.error());
  }
  std::vector<uint8_t> piece(std::min(length, WRITE_FROM_CHUNK));
  uint64_t done = 0;
  while (done < length) {
    const auto want = std::min<uint64_t>(piece.size(), length - done);
    const auto got = source(std::span<uint8_t>(piece.data(), want));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    // Clamped so that a source claiming more than it was offered cannot make the span run past
    // `piece`.
    const auto filled = std::min<uint64_t>(*got, want);
    const auto written = write_at(offset + done, std::span<const uint8_t>(piece.data(), filled));
    if (!written) return std::unexpected(written.error());
    done += filled;
  }
  // With old size 100, offset 50 and length 100 the file grew to 150; a source ending after 20
  // bytes cuts it back to max(100, 70) = 100.
  if (done < length && end > old_size) {
    if (auto cut = resize(std::max(old_size, offset + done)); !cut) {
      return std::unexpected(cut.error());
    }
  }
  return done;
}

FsResult<std::vector<std::string>> INode::list() {
  const auto info = metadata();
  if (!info) return std::unexpected(info.error());
  if (info->file_type != FileType::Dir) return std::unexpected(FsError::NotDir);
  std::vector<std::string> names;
  for (;;) {
    // The names gathered so far double as the next index. 5000 entries take runs of 4096 and 904;
    // exactly 4096 take a second call, whose error ends the loop.
    auto run = get_entries(names.size(), LIST_RUN);
    if (!run) break;
    const bool whole = run->size() == LIST_RUN;
    names.insert(names.end(), std::make_move_iterator(run->begin()),
                 std::make_move_iterator(run->end()));
    // A short run ended before an entry that was refused.
    if (!whole) break;
  }
  return names;
}

FsResult<std::vector<std::string>> INode::get_entries(uint64_t first, uint64_t count) {
  std::vector<std::string> names;
  for (uint64_t k = 0; k < count; ++k) {
    auto name = get_entry(first + k);
    if (!name) {
      // An error surfaces only when the first entry is refused; later it just shortens the run,
      // and a caller meets it by asking from that index.
      if (names.empty()) return std::unexpected(name.error());
      break;
    }
    names.push_back(std::move(*name));
  }
  return names;
}

}  // namespace ostrel_fs::vfs
