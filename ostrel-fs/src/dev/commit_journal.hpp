#pragma once
// The commit journal: a side file that makes one batch of block writes reach
// an image all together or not at all, whenever the writer stops (killed,
// or the machine going down).
//
// A commit first writes the whole batch into the journal and flushes it to
// stable storage, then writes the blocks into the image and flushes the
// image, then empties the journal. A journal that holds a complete batch is
// therefore a commit that may have reached the image only in part: writing
// the batch again finishes it, and doing so twice changes nothing. A journal
// that holds less (the writer stopped while writing it) is a commit that never
// touched the image, and is dropped.
//
// The journal of the image file /dir/name is /dir/.name.journal. Its layout,
// all integers little-endian:
//   header  "TBLJRNL1", u64 host device, inode number and birth time of
//           the image file, u64 block count n, u64 image length after the
//           commit
//   n times u64 block number, then the block's 4096 bytes
//   trailer u64 FNV-1a hash of everything before it, "TBLJDONE"
// Blocks are written to the image clipped to the image length, so a commit
// leaves the image file exactly as long as the writes it holds made it.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "ostrel-fs/src/dev.hpp"

namespace ostrel_fs::dev {

// Block number -> the block's BLOCK_SIZE bytes.
using BlockBatch = std::map<uint64_t, std::unique_ptr<uint8_t[]>>;

// Which host file a journal belongs to, so that a journal left beside an
// image that was since replaced by another file of that name is not written
// into the new one.
struct ImageFileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  // The file's birth time in nanoseconds (0 where the host keeps none): a
  // new file may get the inode number of one removed just before.
  uint64_t born = 0;
  bool operator==(const ImageFileId&) const = default;
};
// The id of the open file `fd`; nothing when the host cannot say.
std::optional<ImageFileId> image_file_id(int fd);

// The journal's path for the image at `image_path` (made absolute first,
// following symbolic links, so every name of one image finds one journal).
std::string journal_path_for(const std::string& image_path);

// Writes `blocks` and the image length `length` for the image file `image`
// into the journal `fd` (which is emptied first) and flushes it. DevError
// when the host refuses.
DevResult<void> write_journal(int fd, const ImageFileId& image, const BlockBatch& blocks,
                              uint64_t length);

// Writes `blocks` into `image`, each clipped to `length`, runs of
// consecutive blocks in one call each. Does not flush.
DevResult<void> write_batch(Device& image, const BlockBatch& blocks, uint64_t length);

// The complete batch the journal `fd` holds, or nothing (empty, incomplete or
// not a journal).
struct JournalBatch {
  ImageFileId image;
  BlockBatch blocks;
  uint64_t length = 0;
};
std::optional<JournalBatch> read_journal(int fd);

// Finishes a commit that the journal of the image at `image_path` holds, on
// `image` (the device over `image_fd`, open on that file for writing, under
// its exclusive lock): writes
// the batch, flushes the image, empties the journal and removes it. An
// incomplete journal, or one of another file, is removed unused. Nothing when
// there is no journal.
// False when the batch could not be written (the journal is kept, so a later
// writer finishes it).
bool finish_pending_commit(Device& image, int image_fd, const std::string& image_path);

}  // namespace ostrel_fs::dev
