/*
 * Implements the whole vfs::INode interface so that a test double compiles without writing out
 * every operation. The operations that return an FsResult share one protected helper, `no()`, for
 * their error, and a derived double can return it too.
 */
#pragma once
// An inode of some other implementation: every operation reports
// NotSupported, `fs()` is empty. Test doubles derive from it and override only
// what their test looks at.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel-fs/src/vfs.hpp"

namespace tamblet_test {

class StubINode : public ostrel_fs::vfs::INode {
 public:
  // The same type as the base's FsResult, so the signatures below still match as overrides.
  template <class T>
  using R = ostrel_fs::vfs::FsResult<T>;
  using Metadata = ostrel_fs::vfs::Metadata;
  using FileType = ostrel_fs::vfs::FileType;

  R<uint64_t> read_at(uint64_t, std::span<uint8_t>) override { return no(); }
  R<uint64_t> write_at(uint64_t, std::span<const uint8_t>) override { return no(); }
  R<ostrel_fs::vfs::PollStatus> poll() override { return no(); }
  R<Metadata> metadata() override { return no(); }
  R<void> set_metadata(const Metadata&) override { return no(); }
  R<void> sync_all() override { return no(); }
  R<void> sync_data() override { return no(); }
  R<void> resize(uint64_t) override { return no(); }
  R<std::shared_ptr<INode>> create2(std::string_view, FileType, uint32_t, uint64_t) override {
    return no();
  }
  R<void> link(std::string_view, const std::shared_ptr<INode>&) override { return no(); }
  R<void> unlink(std::string_view) override { return no(); }
  R<void> move_(std::string_view, const std::shared_ptr<INode>&, std::string_view) override {
    return no();
  }
  R<std::shared_ptr<INode>> find(std::string_view) override { return no(); }
  R<std::string> get_entry(uint64_t) override { return no(); }
  R<std::pair<Metadata, std::string>> get_entry_with_metadata(uint64_t) override { return no(); }
  R<uint64_t> io_control(uint32_t, uint64_t) override { return no(); }
  R<void> mmap(const ostrel_fs::vfs::MMapArea&) override { return no(); }
  // There is no error side here: the caller gets a null pointer and must check it.
  std::shared_ptr<ostrel_fs::vfs::FileSystem> fs() override { return nullptr; }
  // `this` is a StubINode* here even inside a derived double, so a test that needs the double's
  // own type seen must override this as well.
  ostrel_fs::vfs::AnyRef as_any_ref() override { return ostrel_fs::vfs::AnyRef(this); }

 protected:
  // An unexpected FsError converts to an FsResult of any value type, so one helper without a
  // template serves them all.
  static std::unexpected<ostrel_fs::vfs::FsError> no() {
    return std::unexpected(ostrel_fs::vfs::FsError::NotSupported);
  }
};

}  // namespace tamblet_test
