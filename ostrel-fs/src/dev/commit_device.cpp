#include "ostrel-fs/src/dev/commit_device.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ostrel_fs::dev {

namespace {

std::error_code host_error() { return std::error_code(errno, std::system_category()); }

// Makes the journal's name in its folder durable, so that a crash cannot lose
// the file while a commit relies on it.
void sync_folder_of(const std::string& path) {
  const std::string folder = path.substr(0, path.rfind('/') + 1);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::expected<std::shared_ptr<CommitDevice>, std::error_code> CommitDevice::open(
    std::shared_ptr<HostFileDevice> image, const std::string& image_path) {
  struct stat status{};
  if (::fstat(image->fd(), &status) != 0) return std::unexpected(host_error());
  const auto id = image_file_id(image->fd());
  if (!id) return std::unexpected(host_error());
  const std::string journal = journal_path_for(image_path);
  const int fd = ::open(journal.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(host_error());
  if (::ftruncate(fd, 0) != 0) {
    const auto error = host_error();
    ::close(fd);
    return std::unexpected(error);
  }
  sync_folder_of(journal);
  return std::make_shared<CommitDevice>(Key{}, std::move(image), fd, journal, *id,
                                        static_cast<uint64_t>(status.st_size));
}

CommitDevice::CommitDevice(Key, std::shared_ptr<HostFileDevice> image, int journal_fd,
                           std::string journal, ImageFileId id, uint64_t length)
    : image_(std::move(image)),
      journal_fd_(journal_fd),
      journal_(std::move(journal)),
      id_(id),
      length_(length),
      file_length_(length) {}

CommitDevice::~CommitDevice() {
  if (journal_clean_) (void)::unlink(journal_.c_str());
  ::close(journal_fd_);
}

uint64_t CommitDevice::held_bytes() {
  std::lock_guard lock(mutex_);
  return held_.size() * BLOCK_SIZE;
}

uint64_t CommitDevice::commits() {
  std::lock_guard lock(mutex_);
  return commits_;
}

bool CommitDevice::all_held(uint64_t offset, uint64_t length) const {
  for (uint64_t block = offset / BLOCK_SIZE; block * BLOCK_SIZE < offset + length; ++block) {
    if (!held_.contains(block)) return false;
  }
  return true;
}

void CommitDevice::overlay(uint64_t offset, std::span<uint8_t> buf) const {
  const uint64_t end = offset + buf.size();
  for (auto it = held_.lower_bound(offset / BLOCK_SIZE);
       it != held_.end() && it->first * BLOCK_SIZE < end; ++it) {
    const uint64_t start = it->first * BLOCK_SIZE;
    const uint64_t from = std::max(start, offset);
    const uint64_t to = std::min(start + BLOCK_SIZE, end);
    std::memcpy(buf.data() + (from - offset), it->second.get() + (from - start), to - from);
  }
}

DevResult<uint64_t> CommitDevice::read_at(uint64_t offset, std::span<uint8_t> buf) {
  std::lock_guard lock(mutex_);
  if (offset >= length_) return 0;
  const auto wanted = buf.first(std::min<uint64_t>(buf.size(), length_ - offset));
  if (!all_held(offset, wanted.size())) {
    // The image file's bytes first; past its end, zeros up to the held end.
    const auto got = image_->read_at(offset, wanted);
    if (!got) return std::unexpected(got.error());
    std::fill(wanted.begin() + static_cast<ptrdiff_t>(*got), wanted.end(), uint8_t{0});
  }
  overlay(offset, wanted);
  return wanted.size();
}

DevResult<uint8_t*> CommitDevice::held_block(uint64_t block, bool whole) {
  auto& slot = held_[block];
  if (slot) return slot.get();
  slot = std::make_unique<uint8_t[]>(BLOCK_SIZE);
  std::memset(slot.get(), 0, BLOCK_SIZE);
  if (!whole && block * BLOCK_SIZE < file_length_) {
    const auto got = image_->read_at(block * BLOCK_SIZE, std::span(slot.get(), BLOCK_SIZE));
    if (!got) {
      held_.erase(block);
      return std::unexpected(got.error());
    }
  }
  return slot.get();
}

DevResult<uint64_t> CommitDevice::write_at(uint64_t offset, std::span<const uint8_t> data) {
  std::lock_guard lock(mutex_);
  const uint64_t end = offset + data.size();
  for (uint64_t at = offset; at < end;) {
    const uint64_t block = at / BLOCK_SIZE;
    const uint64_t inside = at % BLOCK_SIZE;
    const uint64_t take = std::min(BLOCK_SIZE - inside, end - at);
    const auto bytes = held_block(block, inside == 0 && take == BLOCK_SIZE);
    if (!bytes) return std::unexpected(bytes.error());
    std::memcpy(*bytes + inside, data.data() + (at - offset), take);
    at += take;
  }
  length_ = std::max(length_, end);
  return data.size();
}

// Reserves room in the image file for every held block, so that writing the
// batch into it cannot run out of space half way (a full disk is then refused
// before anything of the commit is written). A host that cannot reserve says
// nothing either way.
bool CommitDevice::reserve_room() {
  uint64_t start = 0;
  uint64_t end = 0;
  const auto reserve = [&] {
    if (end <= start) return true;
    return ::fallocate(image_->fd(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(start),
                       static_cast<off_t>(end - start)) == 0 ||
           errno == EOPNOTSUPP;
  };
  for (const auto& [block, bytes] : held_) {
    const uint64_t offset = block * BLOCK_SIZE;
    if (offset != end) {
      if (!reserve()) return false;
      start = offset;
    }
    end = std::min(offset + BLOCK_SIZE, length_);
  }
  return reserve();
}

DevResult<void> CommitDevice::sync() {
  std::lock_guard lock(mutex_);
  if (held_.empty()) return {};
  if (!reserve_room()) return std::unexpected(DevError{});
  // An incomplete journal is dropped by whoever finds it, so only a complete
  // one has to stay when the image is not brought up to it.
  if (auto logged = write_journal(journal_fd_, id_, held_, length_); !logged) return logged;
  journal_clean_ = false;
  if (auto written = write_batch(*image_, held_, length_); !written) return written;
  if (auto synced = image_->sync(); !synced) return synced;
  (void)::ftruncate(journal_fd_, 0);
  journal_clean_ = true;
  held_.clear();
  file_length_ = length_;
  ++commits_;
  return {};
}

}  // namespace ostrel_fs::dev
