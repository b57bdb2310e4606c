/*
 * Turns a batch of blocks into a journal file and back, and replays it into an image. Writing
 * streams header, records and trailer through one hashing buffer, then flushes the file. Reading
 * accepts a journal only if its size, both markers and the hash agree, so a partly written one
 * yields no batch. The replay compares the stored file id with that of the open image, writes the
 * blocks, syncs the image and only then empties the journal. Writer and reader share the size
 * constants and must hash the same bytes in the same order.
 */
#include "ostrel-fs/src/dev/commit_journal.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

namespace ostrel_fs::dev {

namespace {

constexpr std::string_view HEADER_MAGIC = "TBLJRNL1";
constexpr std::string_view TRAILER_MAGIC = "TBLJDONE";
// These sizes fix the offsets read_journal uses: marker at 0, file id at 8, 16 and 24, block count
// at 32, image length at 40. A journal of two blocks takes 48 + 2 * 4104 + 16 = 8272 bytes.
constexpr uint64_t HEADER_BYTES = 8 + 3 * 8 + 8 + 8;
constexpr uint64_t RECORD_BYTES = 8 + BLOCK_SIZE;
constexpr uint64_t TRAILER_BYTES = 8 + 8;
// Journal bytes gathered before each pwrite.
constexpr size_t WRITE_PIECE = size_t{1} << 20;

// The running value depends on byte order but not on how the bytes are split between calls, so
// reader and writer may feed it in different pieces.
class Fnv1a {
 public:
  void add(const uint8_t* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) {
      hash_ ^= bytes[i];
      hash_ *= 0x100000001b3ULL;
    }
  }
  uint64_t value() const { return hash_; }

 private:
  uint64_t hash_ = 0xcbf29ce484222325ULL;
};

void put_u64(std::vector<uint8_t>& out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint64_t get_u64(const uint8_t* bytes) {
  uint64_t value = 0;
  // Starts from the last byte, the highest one in little-endian order, so 02 01 followed by six
  // zeros gives 0x0102.
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

void put_text(std::vector<uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

bool write_all(int fd, const std::vector<uint8_t>& bytes, uint64_t offset) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    // A count of 0 would make no progress, so it fails instead of looping forever.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool read_all(int fd, uint8_t* bytes, uint64_t length, uint64_t offset) {
  uint64_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, bytes + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

// Gathers journal bytes, hashing them, and writes them in pieces.
class JournalWriter {
 public:
  explicit JournalWriter(int fd) : fd_(fd) {}
  // True may only mean that the bytes are buffered; finish writes the rest. A write happens once
  // the buffer reaches 1 MiB: after the 48-byte header, the 256th record brings it to 1050672
  // bytes and triggers the first one.
  bool add(const uint8_t* bytes, size_t length) {
    hash_.add(bytes, length);
    pending_.insert(pending_.end(), bytes, bytes + length);
    return pending_.size() < WRITE_PIECE || flush();
  }
  bool add(const std::vector<uint8_t>& bytes) { return add(bytes.data(), bytes.size()); }
  bool finish() {
    std::vector<uint8_t> trailer;
    put_u64(trailer, hash_.value());
    put_text(trailer, TRAILER_MAGIC);
    // The trailer bypasses add, because the stored hash covers only what precedes it.
    pending_.insert(pending_.end(), trailer.begin(), trailer.end());
    return flush();
  }

 private:
  bool flush() {
    if (!write_all(fd_, pending_, offset_)) return false;
    offset_ += pending_.size();
    pending_.clear();
    return true;
  }
  int fd_;
  uint64_t offset_ = 0;
  Fnv1a hash_;
  std::vector<uint8_t> pending_;
};

}  // namespace

std::string journal_path_for(const std::string& image_path) {
  char resolved[PATH_MAX];
  std::string path = ::realpath(image_path.c_str(), resolved) ? resolved : image_path;
  // Gives a bare name a folder part: an unresolvable "disk.img" becomes "./.disk.img.journal".
  if (path.find('/') == std::string::npos) path = "./" + path;
  const size_t name = path.rfind('/') + 1;
  return path.substr(0, name) + "." + path.substr(name) + ".journal";
}

DevResult<void> write_journal(int fd, const ImageFileId& image, const BlockBatch& blocks,
                              uint64_t length) {
  // Leftover bytes of a longer, older journal would break the exact size check in read_journal.
  if (::ftruncate(fd, 0) != 0) return std::unexpected(DevError{});
  JournalWriter writer(fd);
  std::vector<uint8_t> header;
  put_text(header, HEADER_MAGIC);
  put_u64(header, image.device);
  put_u64(header, image.inode);
  put_u64(header, image.born);
  put_u64(header, blocks.size());
  put_u64(header, length);
  bool ok = writer.add(header);
  for (auto it = blocks.begin(); ok && it != blocks.end(); ++it) {
    std::vector<uint8_t> number;
    put_u64(number, it->first);
    ok = writer.add(number) && writer.add(it->second.get(), BLOCK_SIZE);
  }
  if (!ok || !writer.finish() || ::fdatasync(fd) != 0) return std::unexpected(DevError{});
  return {};
}

DevResult<void> write_batch(Device& image, const BlockBatch& blocks, uint64_t length) {
  std::vector<uint8_t> run;
  uint64_t run_start = 0;
  const auto flush = [&]() -> DevResult<void> {
    if (run.empty()) return {};
    const auto written = image.write_at(run_start, run);
    if (!written || *written != run.size()) return std::unexpected(DevError{});
    run.clear();
    return {};
  };
  for (const auto& [block, bytes] : blocks) {
    const uint64_t offset = block * BLOCK_SIZE;
    if (offset >= length) continue;
    // The map is ordered by block number, so neighbours arrive one after the other. Blocks 3, 4
    // and 7 give one write of 8192 bytes at 12288 and one of 4096 at 28672. A run also ends at 1
    // MiB, which is 256 blocks.
    if (run.empty() || run_start + run.size() != offset || run.size() >= WRITE_PIECE) {
      if (auto flushed = flush(); !flushed) return flushed;
      run_start = offset;
    }
    // With length 10000, block 2 starts at 8192 and gives 1808 bytes. Only the last block written
    // can be cut short, since later ones start past the length.
    const uint64_t take = std::min(BLOCK_SIZE, length - offset);
    run.insert(run.end(), bytes.get(), bytes.get() + take);
  }
  return flush();
}

std::optional<JournalBatch> read_journal(int fd) {
  struct stat status{};
  if (::fstat(fd, &status) != 0) return std::nullopt;
  const uint64_t size = static_cast<uint64_t>(status.st_size);
  uint8_t header[HEADER_BYTES];
  if (size < HEADER_BYTES + TRAILER_BYTES || !read_all(fd, header, HEADER_BYTES, 0) ||
      std::memcmp(header, HEADER_MAGIC.data(), 8) != 0) {
    return std::nullopt;
  }
  const uint64_t count = get_u64(header + 32);
  // The count comes from the file, so it is bounded by division before it is multiplied, which
  // could otherwise overflow. The minimum size checked above keeps the subtraction from wrapping.
  if (count > (size - HEADER_BYTES - TRAILER_BYTES) / RECORD_BYTES ||
      size != HEADER_BYTES + count * RECORD_BYTES + TRAILER_BYTES) {
    return std::nullopt;
  }
  JournalBatch batch;
  batch.image = ImageFileId{get_u64(header + 8), get_u64(header + 16), get_u64(header + 24)};
  batch.length = get_u64(header + 40);
  Fnv1a hash;
  hash.add(header, HEADER_BYTES);
  uint8_t number[8];
  for (uint64_t i = 0; i < count; ++i) {
    auto bytes = std::make_unique<uint8_t[]>(BLOCK_SIZE);
    const uint64_t at = HEADER_BYTES + i * RECORD_BYTES;
    if (!read_all(fd, number, 8, at) || !read_all(fd, bytes.get(), BLOCK_SIZE, at + 8)) {
      return std::nullopt;
    }
    hash.add(number, 8);
    hash.add(bytes.get(), BLOCK_SIZE);
    batch.blocks[get_u64(number)] = std::move(bytes);
  }
  uint8_t trailer[TRAILER_BYTES];
  // The blocks gathered so far are handed out only if this check passes.
  if (!read_all(fd, trailer, TRAILER_BYTES, size - TRAILER_BYTES) ||
      get_u64(trailer) != hash.value() ||
      std::memcmp(trailer + 8, TRAILER_MAGIC.data(), 8) != 0) {
    return std::nullopt;
  }
  return batch;
}

std::optional<ImageFileId> image_file_id(int fd) {
  struct statx status{};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &status) != 0) return std::nullopt;
  // A host that keeps no birth time gives 0: the device and inode alone.
  const uint64_t born = (status.stx_mask & STATX_BTIME) != 0
                            ? static_cast<uint64_t>(status.stx_btime.tv_sec) * 1000000000u +
                                  status.stx_btime.tv_nsec
                            : 0;
  return ImageFileId{makedev(status.stx_dev_major, status.stx_dev_minor), status.stx_ino, born};
}

bool finish_pending_commit(Device& image, int image_fd, const std::string& image_path) {
  const std::string journal = journal_path_for(image_path);
  const int fd = ::open(journal.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return true;
  const auto batch = read_journal(fd);
  bool finished = true;
  // A journal of another file by that name (one replaced since) is dropped.
  if (batch && batch->image == image_file_id(image_fd)) {
    finished = write_batch(image, batch->blocks, batch->length) && image.sync();
  }
  // Emptying comes before removal, so if the unlink fails, the file left behind holds no batch to
  // replay.
  if (finished) {
    (void)::ftruncate(fd, 0);
    (void)::unlink(journal.c_str());
  }
  ::close(fd);
  return finished;
}

}  // namespace ostrel_fs::dev
