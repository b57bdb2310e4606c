/*
 * Turns a tar stream into a Tree in two passes. MemberReader goes through the archive once with
 * libarchive and builds a tree of shared Nodes, noting where each file's content can be read
 * again. TreeBuilder then walks the Nodes and fills in the Tree's entries, counts and hard links;
 * it waits for the end of the archive because a later member may still replace a path. A node's
 * serial ties the passes together: it indexes ArchiveTree::offsets and becomes the inode number in
 * the entry's id. scan_archive runs both passes, and the first refusal ends the run.
 */
#include "src/pack/tar_tree.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <map>
#include <set>
#include <memory>

#include "ostrel-fs-sfs/src/structs.hpp"
#include "ostrel-fs/src/util/utf8.hpp"
#include "src/pack/tar_member_path.hpp"

namespace tamblet {

namespace {

using ostrel_fs::vfs::Timestamp;
using ostrel_fs_sfs::structs::DIR_ENTRY_SIZE;
using ostrel_fs_sfs::structs::MAX_FILE_SIZE;

// The longest name a directory entry holds.
constexpr size_t MAX_NAME_LENGTH = ostrel_fs_sfs::structs::Str256::MAX_LEN;
// The most entries besides "." and ".." a directory's content can hold.
constexpr uint64_t MAX_DIR_ENTRIES = MAX_FILE_SIZE / DIR_ENTRY_SIZE - 2;
// What libarchive reads from the descriptor at a time.
constexpr size_t READ_BLOCK = size_t{64} << 10;

// An inode the archive makes; several paths share one after a hard link.
struct Node {
  // A new Node is a folder: parent_of and the directory branch of add create one without setting
  // the kind.
  TreeEntryKind kind = TreeEntryKind::Dir;
  // File and SymLink: their identity, and a File's index into the offsets.
  uint64_t serial = 0;
  // For a SymLink this is the length of its target; a Dir keeps 0.
  uint64_t size = 0;
  std::string target;
  Timestamp mtime;
  // std::string compares bytes as unsigned values, so iterating this map already gives the
  // bytewise order TreeBuilder needs.
  std::map<std::string, std::shared_ptr<Node>> children;
};
using NodeRef = std::shared_ptr<Node>;

struct ArchiveCloser {
  void operator()(archive* handle) const noexcept { archive_read_free(handle); }
};
using ArchiveHandle = std::unique_ptr<archive, ArchiveCloser>;

// Joins the first `count` names, which must not exceed names.size(): {"a", "b", "c"} with count 2
// gives "a/b".
std::string join_names(const std::vector<std::string>& names, size_t count) {
  std::string path;
  for (size_t i = 0; i < count; ++i) path += (i == 0 ? "" : "/") + names[i];
  return path;
}

// Applies the members in archive order to the Nodes under root_. It holds references to the scan
// and the output, so both must outlive it.
class MemberReader {
 public:
  MemberReader(const ArchiveScan& scan, ArchiveTree& out) : scan_(scan), out_(out) {}

  HostResult<NodeRef> read_all() {
    auto opened = open();
    if (!opened) return std::unexpected(opened.error());
    for (;;) {
      archive_entry* entry = nullptr;
      const int status = archive_read_next_header(handle_.get(), &entry);
      if (status == ARCHIVE_EOF) break;
      // ARCHIVE_WARN (-20) still comes with a usable entry, so it passes; ARCHIVE_FAILED (-25) and
      // ARCHIVE_FATAL (-30) lie below it and end the run.
      if (status < ARCHIVE_WARN) return std::unexpected(archive_failure());
      if (first_) decide_where_content_lies();
      if (auto added = add(entry); !added) return std::unexpected(added.error());
    }
    return root_;
  }

 private:
  HostResult<void> open() {
    const bool stdin_archive = scan_.archive == "-";
    // Standard input is duplicated, so that closing the descriptor kept in out_.archive leaves
    // descriptor 0 open.
    out_.archive = HostFd(stdin_archive ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                                        : ::open(scan_.archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!out_.archive.valid()) return std::unexpected(host_error("cannot open", name(), errno));
    struct stat status{};
    if (::fstat(out_.archive.get(), &status) != 0) {
      return std::unexpected(host_error("cannot read", name(), errno));
    }
    regular_ = S_ISREG(status.st_mode);
    // Means something for a regular file only; place_content uses it just when in_place_ is set,
    // which requires regular_.
    length_ = static_cast<uint64_t>(status.st_size);
    handle_.reset(archive_read_new());
    if (!handle_) return std::unexpected(HostError{"cannot read archives: out of memory"});
    // Only tar formats are enabled, so another kind of archive fails at the first header, while
    // any compression filter is accepted.
    archive_read_support_format_tar(handle_.get());
    archive_read_support_format_gnutar(handle_.get());
    archive_read_support_filter_all(handle_.get());
    if (archive_read_open_fd(handle_.get(), out_.archive.get(), READ_BLOCK) != ARCHIVE_OK) {
      return std::unexpected(archive_failure());
    }
    return {};
  }

  std::string name() const { return scan_.archive == "-" ? "standard input" : scan_.archive; }

  HostError archive_failure() const {
    const char* why = archive_error_string(handle_.get());
    return {fmt::format("cannot pack {}: {}", name(), why ? why : "cannot read the archive")};
  }

  HostError refusal(const std::string& member, std::string_view why) const {
    return {fmt::format("cannot pack {}: member {}: {}", name(), member, why)};
  }

  // Once the first header is read the filters are known: content of a plain
  // archive in a regular file is read again in place, any other is spooled.
  void decide_where_content_lies() {
    first_ = false;
    // libarchive counts its own pass-through layer as a filter: a plain archive has count 1 with
    // code ARCHIVE_FILTER_NONE, a gzip one has count 2.
    in_place_ = regular_ && archive_filter_count(handle_.get()) == 1 &&
                archive_filter_code(handle_.get(), 0) == ARCHIVE_FILTER_NONE;
    // The content borrows this descriptor, so out_.archive must stay open for as long as files are
    // copied from it.
    if (in_place_) out_.content = ArchiveContent::in_place(out_.archive.get(), name());
  }

  // A name as UTF-8 (pax headers carry it so), else its bytes as stored
  // (ustar and GNU headers carry no charset), whatever the host's locale.
  static const char* text_of(const char* utf8, const char* stored) {
    return utf8 != nullptr ? utf8 : stored;
  }

  // A missing name becomes the empty string, which member_path then refuses.
  static std::string member_name(archive_entry* entry) {
    const char* text = text_of(archive_entry_pathname_utf8(entry), archive_entry_pathname(entry));
    return text ? text : "";
  }

  // Applies one member to the tree. The entry belongs to libarchive and is reused for the next
  // header, so whatever is kept from it is copied here.
  HostResult<void> add(archive_entry* entry) {
    const std::string member = member_name(entry);
    auto names = member_path(member);
    if (!names) return std::unexpected(refusal(member, names.error()));
    Timestamp mtime;
    if (archive_entry_mtime_is_set(entry)) {
      mtime = {static_cast<int64_t>(archive_entry_mtime(entry)),
               static_cast<int32_t>(archive_entry_mtime_nsec(entry))};
    }
    const char* link = text_of(archive_entry_hardlink_utf8(entry), archive_entry_hardlink(entry));
    const mode_t type = archive_entry_filetype(entry);
    // A member such as "./" names the root, which always exists, so only its time is taken.
    if (names->empty()) {
      if (link != nullptr || type != AE_IFDIR) return std::unexpected(refusal(member, "the root is not a directory"));
      root_->mtime = mtime;
      return {};
    }
    // This makes missing parent folders even when the member itself is then skipped, so a skipped
    // device "dev/null" still leaves the folder "dev".
    auto parent = parent_of(*names, member);
    if (!parent) return std::unexpected(parent.error());
    const std::string& leaf = names->back();
    // A hard link is recognised by its link name, so this test must come before the type picks a
    // branch.
    if (link != nullptr) return add_hard_link(**parent, leaf, member, link);
    if (type == AE_IFDIR) {
      NodeRef& slot = (*parent)->children[leaf];
      // An existing folder keeps its children and only gets the new time. A file or link in its
      // place is dropped from this path, but its node lives on if another path shares it.
      if (!slot || slot->kind != TreeEntryKind::Dir) slot = std::make_shared<Node>();
      slot->mtime = mtime;
      return {};
    }
    if (type != AE_IFREG && type != AE_IFLNK) return skip(**parent, leaf, *names, member, type);
    auto node = std::make_shared<Node>();
    node->mtime = mtime;
    // The serial is the index of the slot pushed next, so the two lines belong together. Symbolic
    // links take a slot too, and a replaced member's slot stays behind unused; serials are
    // therefore unique but not dense among the packed files.
    node->serial = out_.offsets.size();
    out_.offsets.push_back(0);
    if (type == AE_IFLNK) {
      const char* target = text_of(archive_entry_symlink_utf8(entry), archive_entry_symlink(entry));
      node->kind = TreeEntryKind::SymLink;
      node->target = target ? target : "";
      node->size = node->target.size();
    } else {
      node->kind = TreeEntryKind::File;
      node->size = archive_entry_size_is_set(entry) ? static_cast<uint64_t>(archive_entry_size(entry)) : 0;
      // Checked before place_content, so that an oversized member is not first copied into the
      // spool.
      if (node->size > MAX_FILE_SIZE) return std::unexpected(refusal(member, "a file of 4 GiB or more"));
      // Has to happen before the next header is read, since libarchive then moves past this
      // member's data.
      auto offset = place_content(node->size, member);
      if (!offset) return std::unexpected(offset.error());
      out_.offsets[node->serial] = *offset;
    }
    (*parent)->children[leaf] = std::move(node);
    return {};
  }

  // Returns the offset at which the member's content can be read later, in the archive itself or
  // in the spool, depending on in_place_.
  HostResult<uint64_t> place_content(uint64_t size, const std::string& member) {
    if (in_place_) {
      // The header has just been consumed, so the count of archive bytes read so far marks the
      // start of the content.
      const auto offset = static_cast<uint64_t>(archive_filter_bytes(handle_.get(), 0));
      // Testing the offset first keeps the subtraction from wrapping. With length_ 10240 and
      // offset 512, 9728 bytes remain, so a size of 10000 is refused.
      if (offset > length_ || size > length_ - offset) {
        return std::unexpected(refusal(member, "truncated archive: the content ends early"));
      }
      return offset;
    }
    // The spool is made for the first regular file, so an archive without one creates no spool
    // file.
    if (!out_.content.spooled()) {
      auto spool = ArchiveContent::spool_beside(scan_.image);
      if (!spool) return std::unexpected(spool.error());
      out_.content = std::move(*spool);
    }
    // archive_read_data returns 0 at the end of the current member, not of the archive, which
    // matches what StreamPiece promises for its end.
    const StreamPiece stream = [this](std::span<uint8_t> into) -> std::expected<size_t, std::string> {
      const la_ssize_t n = archive_read_data(handle_.get(), into.data(), into.size());
      if (n < 0) {
        const char* why = archive_error_string(handle_.get());
        return std::unexpected(std::string(why ? why : "cannot read the archive"));
      }
      return static_cast<size_t>(n);
    };
    auto spooled = out_.content.spool(stream, size, member);
    if (!spooled) return std::unexpected(HostError{fmt::format("cannot pack {}: {}", name(), spooled.error().message)});
    return spooled;
  }

  // Makes `leaf` another reference to the node that `link` names at this moment. If a later member
  // replaces the target path, this name keeps the old node.
  HostResult<void> add_hard_link(Node& parent, const std::string& leaf, const std::string& member,
                                 const char* link) {
    auto target_names = member_path(link);
    if (!target_names) return std::unexpected(refusal(member, "hard link: " + target_names.error()));
    const Node* dir = root_.get();
    NodeRef target;
    // For "a/b" the first step moves into a and the second sets target. A missing name, or a file
    // in the middle of the path, ends the loop with target still null, and so does a link to the
    // root, which has no names.
    for (size_t i = 0; i < target_names->size() && dir != nullptr; ++i) {
      const auto found = dir->children.find((*target_names)[i]);
      if (found == dir->children.end()) break;
      if (i + 1 == target_names->size()) target = found->second;
      dir = found->second->kind == TreeEntryKind::Dir ? found->second.get() : nullptr;
    }
    if (!target) {
      return std::unexpected(refusal(member, fmt::format("hard link to missing member {}", link)));
    }
    if (target->kind == TreeEntryKind::Dir) {
      return std::unexpected(refusal(member, fmt::format("hard link to directory {}", link)));
    }
    // target holds its own reference, so the node survives even if the link replaces the folder it
    // was in: "d" linked to "d/f" drops the folder d and leaves d as the file.
    parent.children[leaf] = std::move(target);
    return {};
  }

  HostResult<void> skip(Node& parent, const std::string& leaf, const std::vector<std::string>& names,
                        const std::string& member, mode_t type) {
    // Extracting it would replace what the path held.
    parent.children.erase(leaf);
    // A path the device table makes is left out without a warning and is not counted as skipped.
    if (scan_.devices && scan_.devices(join_names(names, names.size()))) return {};
    std::string_view kind = "not a file, directory or symbolic link";
    if (type == AE_IFCHR) kind = "a character device";
    if (type == AE_IFBLK) kind = "a block device";
    if (type == AE_IFIFO) kind = "a FIFO";
    if (type == AE_IFSOCK) kind = "a socket";
    out_.tree.counts.skipped += 1;
    if (scan_.warn) scan_.warn(fmt::format("warning: skipping {}: {}", member, kind));
    return {};
  }

  // The folder that holds the last of `names`, made with its parents when
  // the archive has not listed them.
  HostResult<Node*> parent_of(const std::vector<std::string>& names, const std::string& member) {
    Node* dir = root_.get();
    // Stops before the last name, so a single name yields the root.
    for (size_t i = 0; i + 1 < names.size(); ++i) {
      NodeRef& slot = dir->children[names[i]];
      if (!slot) slot = std::make_shared<Node>();
      // Symbolic links are not followed here: if "a" is a link or a file, the member "a/b" is
      // refused with "a is not a directory".
      if (slot->kind != TreeEntryKind::Dir) {
        return std::unexpected(refusal(member, fmt::format("{} is not a directory", join_names(names, i + 1))));
      }
      dir = slot.get();
    }
    return dir;
  }

  const ArchiveScan& scan_;
  ArchiveTree& out_;
  ArchiveHandle handle_;
  NodeRef root_ = std::make_shared<Node>();
  bool first_ = true;
  bool regular_ = false;
  bool in_place_ = false;
  uint64_t length_ = 0;
};

// Turns the member tree into a Tree, depth first in bytewise name order as
// the writer meets it: the first name of a shared node packs it, later names
// are hard links to it. Without recursion, so that any depth is fine.
class TreeBuilder {
 public:
  TreeBuilder(const std::string& archive, Tree& tree) : archive_(archive), tree_(tree) {}

  HostResult<void> build(const Node& root) {
    tree_.root.kind = TreeEntryKind::Dir;
    tree_.root.mtime = root.mtime;
    // One folder being walked: its next child, the entry being filled and its path for messages.
    struct Frame {
      const Node* node;
      std::map<std::string, NodeRef>::const_iterator next;
      TreeEntry* entry;
      std::string path;
    };
    std::vector<Frame> stack;
    auto enter = [&](const Node& node, TreeEntry& entry, std::string path) -> HostResult<void> {
      if (node.children.size() > MAX_DIR_ENTRIES) {
        return std::unexpected(refusal(path, "too many entries for one directory"));
      }
      // Reserving room for every child keeps the entries from moving; the frames and firsts_ hold
      // pointers to them.
      entry.children.reserve(node.children.size());
      stack.push_back({&node, node.children.begin(), &entry, std::move(path)});
      return {};
    };
    if (auto entered = enter(root, tree_.root, ""); !entered) return entered;
    while (!stack.empty()) {
      Frame& frame = stack.back();
      if (frame.next == frame.node->children.end()) {
        stack.pop_back();
        continue;
      }
      // The iterator advances before any descent, so the walk resumes at the next sibling. name
      // and child refer into the map, not the frame.
      const auto& [name, child] = *frame.next++;
      const std::string path = frame.path.empty() ? name : frame.path + "/" + name;
      auto entry = add_entry(*frame.entry, name, *child, path);
      if (!entry) return std::unexpected(entry.error());
      if (child->kind == TreeEntryKind::Dir) {
        // enter pushes onto the stack and may move the frames, so `frame` must not be used after
        // this call.
        if (auto entered = enter(*child, **entry, path); !entered) return entered;
      }
    }
    // Runs after the whole walk, because a later name of a node can turn up in any folder.
    mark_linked();
    return {};
  }

 private:
  HostError refusal(const std::string& path, std::string_view why) const {
    return {fmt::format("cannot pack {}: member {}: {}", archive_, path, why)};
  }

  HostResult<TreeEntry*> add_entry(TreeEntry& dir, const std::string& name, const Node& node,
                                   const std::string& path) {
    if (name.size() > MAX_NAME_LENGTH) return std::unexpected(refusal(path, "name longer than 255 bytes"));
    if (!ostrel_fs::util::is_valid_utf8(name)) return std::unexpected(refusal(path, "name is not valid UTF-8"));
    TreeEntry& entry = dir.children.emplace_back();
    entry.name = name;
    entry.kind = node.kind;
    entry.mtime = node.mtime;
    TreeCounts& counts = tree_.counts;
    if (node.kind == TreeEntryKind::Dir) {
      counts.directories += 1;
      return &entry;
    }
    // Device 0 with the serial is unique within one archive, which is all that telling shared
    // nodes apart requires.
    entry.id = HostFileId{0, static_cast<ino_t>(node.serial)};
    // If a, b and c share a node, a is packed with its content, b and c become HardLink entries
    // without size or target, and extra_names for the id ends at 2.
    if (!packed_.insert(node.serial).second) {
      entry.kind = TreeEntryKind::HardLink;
      counts.hard_links += 1;
      tree_.extra_names[entry.id] += 1;
      return &entry;
    }
    entry.size = node.size;
    entry.target = node.target;
    (node.kind == TreeEntryKind::File ? counts.files : counts.symlinks) += 1;
    tree_.content_bytes += entry.size;
    firsts_.push_back(&entry);
    return &entry;
  }

  void mark_linked() {
    for (TreeEntry* entry : firsts_) entry->linked = tree_.extra_names.contains(entry->id);
  }

  const std::string& archive_;
  Tree& tree_;
  std::set<uint64_t> packed_;
  // The entries that pack a node, in a vector reserved in full before any
  // was taken, so these stay valid.
  std::vector<TreeEntry*> firsts_;
};

}  // namespace

// Nodes are needed only until build returns; the result keeps the tree, the offsets and the
// descriptor or spool that hold the content.
HostResult<ArchiveTree> scan_archive(const ArchiveScan& scan) {
  ArchiveTree out{Tree{}, ArchiveContent::in_place(-1, scan.archive), {}, HostFd()};
  MemberReader reader(scan, out);
  auto root = reader.read_all();
  if (!root) return std::unexpected(root.error());
  const std::string name = scan.archive == "-" ? "standard input" : scan.archive;
  if (auto built = TreeBuilder(name, out.tree).build(**root); !built) {
    return std::unexpected(built.error());
  }
  return out;
}

}  // namespace tamblet
