#pragma once
// A device over an image file that holds every write in memory until the
// next `sync` and then brings all of them to the image at once, through the
// commit journal (commit_journal.hpp). Whenever the writer stops, the image
// holds exactly what one `sync` left, never a part of what came after: block
// numbers written into a map never reach the image before the blocks they
// name, and new bytes never before the length that covers them.
//
// Reads see the writes at once. Memory grows with the blocks written since
// the last `sync` (`held_bytes`); the owner syncs often enough.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <system_error>

#include "ostrel-fs/src/dev.hpp"
#include "ostrel-fs/src/dev/commit_journal.hpp"
#include "ostrel-fs/src/dev/std_impl.hpp"

namespace ostrel_fs::dev {

class CommitDevice final : public Device {
 public:
  // Over `image`, the device of the image file at `image_path` (open for
  // writing, under its exclusive lock, with no commit pending: see
  // `finish_pending_commit`). Creates the journal beside the image; the host's
  // error when it cannot.
  static std::expected<std::shared_ptr<CommitDevice>, std::error_code> open(
      std::shared_ptr<HostFileDevice> image, const std::string& image_path);
  // Removes the journal once no commit is left in it (a failed commit stays,
  // for the next writer to finish). What was written since the last `sync`
  // is dropped.
  ~CommitDevice() override;
  CommitDevice(const CommitDevice&) = delete;
  CommitDevice& operator=(const CommitDevice&) = delete;

  // The image's bytes as the writes so far left them (those of the image
  // file, the held blocks over them, zeros between the file's end and the
  // held blocks' end), up to the end of the last write or of the file.
  DevResult<uint64_t> read_at(uint64_t offset, std::span<uint8_t> buf) override;
  // Holds `data`; nothing reaches the image file yet.
  DevResult<uint64_t> write_at(uint64_t offset, std::span<const uint8_t> data) override;
  // Commits: the held blocks go into the journal, which is flushed, then into
  // the image file, which is flushed, then the journal is emptied. Nothing
  // when nothing is held. DevError when the host refuses a step; the blocks
  // stay held (a later `sync` tries again), and the image holds the last
  // commit or, once the journal was complete, a commit the journal finishes.
  // Room for the blocks is reserved in the image file first, so a full disk
  // refuses the commit before anything of it is written.
  DevResult<void> sync() override;

  // Bytes held for the next commit.
  uint64_t held_bytes();
  // How many commits reached the image.
  uint64_t commits();

  struct Key {
   private:
    friend class CommitDevice;
    Key() = default;
  };
  CommitDevice(Key, std::shared_ptr<HostFileDevice> image, int journal_fd, std::string journal,
               ImageFileId id, uint64_t length);

 private:
  // Copies the held blocks over `buf`, which holds the image's bytes at
  // `offset` (under mutex_).
  void overlay(uint64_t offset, std::span<uint8_t> buf) const;
  // Whether every block of [offset, offset + length) is held (under mutex_).
  bool all_held(uint64_t offset, uint64_t length) const;
  // Room in the image file for the held blocks (under mutex_).
  bool reserve_room();
  // The held copy of `block`, made from the image's bytes when new.
  DevResult<uint8_t*> held_block(uint64_t block, bool whole);

  std::mutex mutex_;
  const std::shared_ptr<HostFileDevice> image_;
  const int journal_fd_;
  const std::string journal_;
  const ImageFileId id_;
  BlockBatch held_;
  // The image's length as the writes so far make it, and as the image file
  // has it.
  uint64_t length_;
  uint64_t file_length_;
  uint64_t commits_ = 0;
  bool journal_clean_ = true;
};

}  // namespace ostrel_fs::dev
