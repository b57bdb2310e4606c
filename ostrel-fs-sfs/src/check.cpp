#include "ostrel-fs-sfs/src/check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <functional>
#include <map>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "ostrel-fs-sfs/src/format/block_map_walk.hpp"
#include "ostrel-fs-sfs/src/format/geometry.hpp"
#include "ostrel-fs-sfs/src/format/records.hpp"
#include "ostrel-fs-sfs/src/format/rules.hpp"
#include "ostrel-fs-sfs/src/format/tree_walk.hpp"

namespace ostrel_fs_sfs::check {

namespace {

using ostrel_fs::dev::Device;
using format::FaultCode;
using structs::BLOCK_SIZE;
using structs::DiskDirEntry;
using structs::DiskFileType;
using structs::DiskInode;
using structs::SuperBlock;

constexpr uint64_t DIRECT_COUNT = structs::DIRECT_COUNT;
constexpr uint64_t INDIRECT_END = structs::INDIRECT_END;
constexpr uint64_t DB_INDIRECT_END = structs::DB_INDIRECT_END;
constexpr uint64_t ENTRY_SIZE = structs::DIR_ENTRY_SIZE;
constexpr uint64_t ROOT = structs::ROOT_INODE_ID;

using format::ceil_div;

// ---------------------------------------------------------------------------
// Reading.

enum class ReadStatus { Ok, Short, Error };

struct ReadOutcome {
  ReadStatus status;
  // Bytes placed at the front of the buffer.
  uint64_t got;
};

// Fills `buf` from `offset`, asking again after a partial transfer; stops at
// the first failure or at the device's end.
ReadOutcome read_exact(Device& device, uint64_t offset, std::span<uint8_t> buf) {
  uint64_t got = 0;
  while (got < buf.size()) {
    const auto n = device.read_at(offset + got, buf.subspan(got));
    if (!n) return {ReadStatus::Error, got};
    if (*n == 0) return {ReadStatus::Short, got};
    got += std::min<uint64_t>(*n, buf.size() - got);
  }
  return {ReadStatus::Ok, got};
}

// Whether the device has a byte at `offset`. A failing read counts as present:
// the device reaches there, and the reads that need the byte report the error.
bool byte_present(Device& device, uint64_t offset) {
  uint8_t byte = 0;
  return read_exact(device, offset, std::span<uint8_t>(&byte, 1)).status != ReadStatus::Short;
}

// The offset of the device's end, or `limit` when the device reaches at least
// that far: a binary search with one-byte reads, given that the first `known`
// bytes are readable.
uint64_t device_end(Device& device, uint64_t known, uint64_t limit) {
  if (limit <= known || byte_present(device, limit - 1)) return std::max(known, limit);
  uint64_t lo = known, hi = limit - 1;  // [0, lo) readable, byte hi not
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (byte_present(device, mid)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// ---------------------------------------------------------------------------
// Texts.

// A name from the image in double quotes, with quotes, backslashes, control
// characters (C0, DEL and the C1 range U+0080 to U+009F) and, when the name is
// not UTF-8, every byte above 0x7f escaped, so that it stays on one line,
// cannot drive a terminal and shows what is stored.
std::string quoted(std::string_view name, bool valid_utf8) {
  std::string out = "\"";
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const bool c1 = valid_utf8 && c == 0xC2 && i + 1 < name.size() &&
                    static_cast<unsigned char>(name[i + 1]) < 0xA0;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += name[i];
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c1) {
      out += fmt::format("\\x{:02x}\\x{:02x}", c, static_cast<unsigned char>(name[++i]));
    } else if (c < 0x20 || c == 0x7f || (c >= 0x80 && !valid_utf8)) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += name[i];
    }
  }
  out += '"';
  return out;
}

// A read that failed: the device reported an error, or it ended first.
FaultCode read_code(const ReadOutcome& outcome) {
  return outcome.status == ReadStatus::Error ? FaultCode::BlockUnreadable
                                             : FaultCode::BlockBeyondDevice;
}

std::string read_failure(const ReadOutcome& outcome, uint64_t device_end) {
  if (outcome.status == ReadStatus::Error) return "device error";
  return fmt::format("the device ends at byte {}", device_end);
}

// ---------------------------------------------------------------------------
// Who uses each block.

using Use = BlockUse;
using Claim = BlockClaim;

std::string describe(const Claim& claim) {
  switch (claim.use) {
    case Use::Record:
      return fmt::format("the record of inode {}", claim.owner);
    case Use::Content:
      return fmt::format("content of inode {}", claim.owner);
    case Use::Indirect:
    case Use::DoubleIndirect:
    case Use::SecondLevel:
      return fmt::format("an index block of inode {}", claim.owner);
    case Use::None:
      break;
  }
  return "unused";
}

// The first claim on every block, kept as extents: runs of consecutive
// blocks with the same claim (an inode's content blocks mostly are one), so
// memory follows the blocks in use, and how they are spread, never the block
// count the super block claims.
class Owners {
 public:
  // Records `claim` when the block has no owner yet; returns the earlier claim
  // (use None when there was none).
  Claim claim(uint64_t block, Claim claim) {
    auto next = extents_.upper_bound(block);
    if (next != extents_.begin()) {
      const auto before = std::prev(next);
      if (block <= before->second.last) return claim_in(*before, block);
      if (before->second.last + 1 == block && claim_in(*before, block) == claim) {
        before->second.last = block;
        if (next != extents_.end() && next->first == block + 1 &&
            claim_in(*before, block + 1) == next->second.claim) {
          before->second.last = next->second.last;
          extents_.erase(next);
        }
        return {};
      }
    }
    if (next != extents_.end() && next->first == block + 1 && follows(claim, next->second.claim)) {
      Extent grown = next->second;
      grown.claim = claim;
      extents_.erase(next);
      extents_.emplace(block, grown);
      return {};
    }
    extents_.emplace(block, Extent{block, claim});
    return {};
  }

  Claim get(uint64_t block) const {
    const auto next = extents_.upper_bound(block);
    if (next == extents_.begin()) return {};
    const auto before = std::prev(next);
    return block <= before->second.last ? claim_in(*before, block) : Claim{};
  }

  // Whether a claimed block lies in [first, last].
  bool any_in(uint64_t first, uint64_t last) const {
    const auto next = extents_.upper_bound(last);
    if (next == extents_.begin()) return false;
    return std::prev(next)->second.last >= first;
  }

 private:
  struct Extent {
    uint64_t last;
    Claim claim;  // of the first block
  };

  // Content and second-level blocks are numbered in their inode's map, so
  // along an extent the number grows with the block.
  static bool numbered(Use use) { return use == Use::Content || use == Use::SecondLevel; }
  static Claim claim_in(const std::pair<const uint64_t, Extent>& extent, uint64_t block) {
    Claim claim = extent.second.claim;
    if (numbered(claim.use)) claim.index += static_cast<uint32_t>(block - extent.first);
    return claim;
  }
  // Whether `later` is what an extent starting with `first` holds one block on.
  static bool follows(const Claim& first, const Claim& later) {
    Claim next = first;
    if (numbered(first.use)) next.index += 1;
    return next == later;
  }

  // By first block; extents never overlap.
  std::map<uint64_t, Extent> extents_;
};

// ---------------------------------------------------------------------------
// Runs of consecutive numbers with the same problem, reported as one line.

struct Run {
  int kind = 0;
  uint64_t first = 0;  // first number of the run (a block or a content index)
  uint64_t last = 0;
  uint64_t block = 0;  // the block of the first member
  Claim other;         // what the first member collides with, where it does
};

class RunCollector {
 public:
  using Emit = std::function<void(const Run&)>;
  explicit RunCollector(Emit emit) : emit_(std::move(emit)) {}

  void add(int kind, uint64_t number, uint64_t block = 0, Claim other = {}) {
    if (open_ && kind == run_.kind && number == run_.last + 1) {
      run_.last = number;
      return;
    }
    flush();
    run_ = {kind, number, number, block, other};
    open_ = true;
  }

  void flush() {
    if (open_) emit_(run_);
    open_ = false;
  }

 private:
  Emit emit_;
  Run run_;
  bool open_ = false;
};

// The free-map sweep's runs: consecutive blocks with the same problem, and
// for leaked blocks also leaked blocks with only free, unclaimed blocks
// between them (`barrier` marks a block that is neither), so that a map
// that alternates used and free bits is a few lines, not one per block.
struct SweepRun {
  int kind = 0;
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t count = 0;  // blocks of the run that have the problem
  Claim other;         // what the first block is used by, where it is
};

class SweepRuns {
 public:
  using Emit = std::function<void(const SweepRun&)>;
  SweepRuns(Emit emit, int gapped_kind) : emit_(std::move(emit)), gapped_(gapped_kind) {}

  void add(int kind, uint64_t first, uint64_t last, Claim other = {}) {
    const bool joins = open_ && kind == run_.kind &&
                       (first == run_.last + 1 || (kind == gapped_ && !barrier_));
    if (joins) {
      run_.last = last;
      run_.count += last - first + 1;
    } else {
      flush();
      run_ = {kind, first, last, last - first + 1, other};
      open_ = true;
    }
    barrier_ = false;
  }

  void barrier() { barrier_ = true; }

  void flush() {
    if (open_) emit_(run_);
    open_ = false;
  }

 private:
  Emit emit_;
  int gapped_;
  SweepRun run_;
  bool open_ = false;
  bool barrier_ = false;
};

std::string span_text(const Run& run) {
  return run.first == run.last ? fmt::format("{}", run.first)
                               : fmt::format("{}-{}", run.first, run.last);
}

// ---------------------------------------------------------------------------
// Inodes reached by the walk.

// A content block of a directory that the walk could claim, with its index.
struct ContentBlock {
  uint64_t index;
  uint32_t block;
};

struct InodeInfo {
  uint32_t id = 0;
  bool readable = false;
  DiskInode record;
  uint32_t entries = 0;  // entries naming it, "." and ".." not counted
  // Directories: the directories first reached through its entries (its
  // subdirectories; a second entry naming a directory is reported instead).
  uint32_t subdirs = 0;
  uint32_t parent = 0;  // directories: the directory whose entry reached it first
  std::vector<ContentBlock> content;  // directories, until their entries are read
  // Directories: some entries could not be read, or name an inode whose
  // record could not be read, so its subdirectories are not known for sure.
  bool partial = false;

  bool is_dir() const { return readable && record.file_type == DiskFileType::Dir; }
};

// Content-block problems, collected in runs per inode.
enum ContentProblem { MISSING, OUTSIDE, UNDESCRIBED, SYSTEM, USED_TWICE, BEYOND_DEVICE };

FaultCode problem_code(int problem) {
  switch (problem) {
    case MISSING: return FaultCode::MissingBlock;
    case OUTSIDE:
    case UNDESCRIBED: return FaultCode::BlockOutsideVolume;
    case SYSTEM: return FaultCode::SystemBlockUsed;
    case USED_TWICE: return FaultCode::BlockUsedTwice;
    default: return FaultCode::BlockBeyondDevice;
  }
}

// A directory on the walk's path: the subdirectories still to enter.
struct Frame {
  std::vector<uint32_t> subdirs;
  size_t next = 0;
};

// ---------------------------------------------------------------------------

class Checker {
 public:
  Checker(Device& device, BlockLedger* ledger, const ViolationSink& sink)
      : device_(device), ledger_(ledger), sink_(sink) {}

  CheckSummary run() {
    if (!read_super_block()) return summary_;
    check_super_block();
    end_ = device_end(device_, SuperBlock::ENCODED_SIZE,
                      std::max<uint64_t>(sb_.blocks, 2 + uint64_t{sb_.freemap_blocks}) *
                          BLOCK_SIZE);
    walk();
    check_link_counts();
    sweep_free_map();
    fill_ledger();
    return summary_;
  }

 private:
  void add(FaultCode code, std::string message, std::optional<uint64_t> inode,
           std::optional<uint64_t> block) {
    ++summary_.violations;
    sink_(Violation{std::move(message), inode, block, code, std::nullopt});
  }

  bool is_system(uint64_t block) const {
    return format::Geometry::of(sb_).is_system_block(block);
  }

  // The end of the blocks the free map describes; a data block lies below it.
  uint64_t described() const { return format::Geometry::of(sb_).end_block(); }

  // --- super block and free map -------------------------------------------

  bool read_super_block() {
    std::array<uint8_t, SuperBlock::ENCODED_SIZE> bytes{};
    const auto outcome = read_exact(device_, 0, bytes);
    if (outcome.status != ReadStatus::Ok) {
      summary_.usable = false;
      add(FaultCode::SuperBlockUnreadable, fmt::format("super block: cannot be read: {}", read_failure(outcome, outcome.got)),
          std::nullopt, 0);
      return false;
    }
    sb_ = SuperBlock::decode(bytes);
    if (sb_.magic != structs::SFS_MAGIC) {
      summary_.usable = false;
      add(FaultCode::NotSfs, fmt::format("super block: magic is {:#010x}, not {:#010x}: not an SFS image", sb_.magic,
                      structs::SFS_MAGIC),
          std::nullopt, 0);
      return false;
    }
    return true;
  }

  void check_super_block() {
    const uint64_t needed = format::freemap_blocks_for(sb_.blocks);
    if (sb_.freemap_blocks != needed) {
      add(FaultCode::FreeMapSize, fmt::format("super block: {} free-map blocks, but {} blocks need {}", sb_.freemap_blocks,
                      sb_.blocks, needed),
          std::nullopt, 0);
    }
    if (sb_.blocks < structs::MIN_BLOCKS) {
      add(FaultCode::TooFewBlocks, fmt::format("super block: {} blocks, fewer than the {} of the smallest volume",
                      sb_.blocks, structs::MIN_BLOCKS),
          std::nullopt, 0);
    }
  }

  // --- inodes and block maps -------------------------------------------------

  // The inode `id`, read and its block map walked on first use; nothing when
  // its block is already used otherwise (reported against `via`).
  std::optional<size_t> visit(uint64_t id, const std::string& via, std::optional<uint64_t> dir,
                              uint64_t entry_block) {
    if (const auto it = index_.find(static_cast<uint32_t>(id)); it != index_.end()) return it->second;
    const Claim record{static_cast<uint32_t>(id), Use::Record, 0};
    const Claim before = owners_.claim(id, record);
    if (before.use != Use::None) {
      note_repeated(id, record);
      add(FaultCode::BlockUsedTwice, fmt::format("{} names inode {}, but block {} is already {}", via, id, id,
                      describe(before)),
          dir, entry_block);
      return std::nullopt;
    }
    InodeInfo info;
    info.id = static_cast<uint32_t>(id);
    std::array<uint8_t, DiskInode::ENCODED_SIZE> bytes{};
    const auto outcome = read_exact(device_, id * BLOCK_SIZE, bytes);
    if (outcome.status != ReadStatus::Ok) {
      add(read_code(outcome), fmt::format("inode {}: record cannot be read: {}", id, read_failure(outcome, end_)), id,
          id);
    } else {
      info.readable = true;
      info.record = DiskInode::decode(bytes);
      check_record(info);
      walk_map(info);
    }
    index_.emplace(info.id, inodes_.size());
    inodes_.push_back(std::move(info));
    return inodes_.size() - 1;
  }

  void check_record(const InodeInfo& info) {
    const DiskInode& r = info.record;
    const auto code = static_cast<uint16_t>(r.file_type);
    if (!format::is_known_type(code)) {
      add(FaultCode::UnknownType, fmt::format("inode {}: unknown type code {}", info.id, code), info.id, std::nullopt);
    }
    const uint64_t needed = format::blocks_for_size(r.size);
    if (!format::blocks_match_size(r.blocks, r.size)) {
      add(FaultCode::BlocksAgainstSize, fmt::format("inode {}: {} blocks for size {}, which needs {}", info.id, r.blocks, r.size,
                      needed),
          info.id, std::nullopt);
    }
    if (r.blocks > DB_INDIRECT_END) {
      add(FaultCode::TooManyBlocks, fmt::format("inode {}: {} blocks, more than a block map can address ({})", info.id,
                      r.blocks, DB_INDIRECT_END),
          info.id, std::nullopt);
    }
  }

  // Claims every block of the inode's map: data blocks, the indirect block,
  // the double-indirect block and its second-level blocks. A directory keeps
  // the list of content blocks it could claim.
  void walk_map(InodeInfo& info) {
    MapClaims claims(*this, info);
    format::walk_block_map(info.record, claims);
    const DiskInode& r = info.record;
    if (r.blocks < DIRECT_COUNT && r.indirect != 0) {
      add(FaultCode::NeedlessIndexBlock, fmt::format("inode {}: indirect block {} present, but {} blocks need none", info.id,
                      r.indirect, r.blocks),
          info.id, r.indirect);
    }
    if (r.blocks < INDIRECT_END && r.db_indirect != 0) {
      add(FaultCode::NeedlessIndexBlock, fmt::format("inode {}: double-indirect block {} present, but {} blocks need none",
                      info.id, r.db_indirect, r.blocks),
          info.id, r.db_indirect);
    }
    claims.level2_runs.flush();
    claims.content_runs.flush();
  }

  // The checker's side of the block-map walk: every block is checked and
  // claimed, index blocks are read only once claimed, and problems with
  // content and second-level blocks are collected in runs.
  class MapClaims final : public format::MapVisitor {
   public:
    MapClaims(Checker& checker, InodeInfo& info)
        : content_runs(checker.content_runs(info.id)),
          level2_runs([&checker, &info](const Run& run) {
            if (run.kind != MISSING) return checker.report_run(info.id, "second-level block", run);
            const bool one = run.first == run.last;
            checker.add(FaultCode::MissingIndexBlock, fmt::format("inode {}: double-indirect entr{} {} name{} no second-level block",
                                    info.id, one ? "y" : "ies", span_text(run), one ? "s" : ""),
                        info.id, info.record.db_indirect);
          }),
          checker_(checker),
          info_(info) {}

    format::MapStep visit(const format::MapBlock& block) override {
      switch (block.role) {
        case format::MapRole::Content:
          checker_.claim_content(info_, block.slot, block.block, content_runs);
          return format::MapStep::Go;
        case format::MapRole::Indirect:
        case format::MapRole::DoubleIndirect:
          if (block.block != 0) return claim_index(index_name(block), block, nullptr);
          checker_.add(FaultCode::MissingIndexBlock, fmt::format("inode {}: {} blocks but no {}", info_.id, info_.record.blocks,
                                   index_name(block)),
                       info_.id, std::nullopt);
          return format::MapStep::Skip;
        case format::MapRole::SecondLevel:
          return claim_index("", block, &level2_runs);
      }
      return format::MapStep::Skip;
    }

    format::MapStep read_entries(const format::MapBlock& of, std::span<uint32_t> out) override {
      const bool read = checker_.read_index(info_.id, index_name(of), of.block, out);
      return read ? format::MapStep::Go : format::MapStep::Skip;
    }

    RunCollector content_runs;
    RunCollector level2_runs;

   private:
    // Claims index block `index`; a problem with it goes to `runs` (as
    // member `index.slot`) when given, else on its own line.
    format::MapStep claim_index(std::string_view what, const format::MapBlock& index,
                                RunCollector* runs) {
      const uint32_t block = index.block;
      Claim other;
      const auto problem = checker_.claim(info_.id, block, use_of(index.role), index.slot, other);
      if (!problem) return format::MapStep::Go;
      if (runs != nullptr) {
        runs->add(*problem, index.slot, block, other);
      } else {
        checker_.add(problem_code(*problem), fmt::format("inode {}: {} {}", info_.id, what,
                                 checker_.problem_text(*problem, block, other, true)),
                     info_.id, block);
      }
      return format::MapStep::Skip;
    }

    static Use use_of(format::MapRole role) {
      switch (role) {
        case format::MapRole::Indirect: return Use::Indirect;
        case format::MapRole::DoubleIndirect: return Use::DoubleIndirect;
        case format::MapRole::SecondLevel: return Use::SecondLevel;
        default: return Use::Content;
      }
    }

    static std::string index_name(const format::MapBlock& of) {
      switch (of.role) {
        case format::MapRole::Indirect: return "indirect block";
        case format::MapRole::DoubleIndirect: return "double-indirect block";
        default: return fmt::format("second-level block {}", of.slot);
      }
    }

    Checker& checker_;
    InodeInfo& info_;
  };

  // Why `block` cannot be one of inode `id`'s blocks (zero, outside the
  // volume, a system block, already used); nothing once it is claimed for
  // `use` at `index` (see BlockClaim).
  std::optional<ContentProblem> claim(uint32_t id, uint32_t block, Use use, uint64_t index,
                                      Claim& other) {
    if (block == 0) return MISSING;
    if (block >= sb_.blocks) return OUTSIDE;
    if (is_system(block)) return SYSTEM;
    if (block >= described()) return UNDESCRIBED;
    const Claim mine{id, use, static_cast<uint32_t>(index)};
    other = owners_.claim(block, mine);
    if (other.use != Use::None) {
      note_repeated(block, mine);
      return USED_TWICE;
    }
    return std::nullopt;
  }

  void note_repeated(uint64_t block, const Claim& claim) {
    if (ledger_ != nullptr) ledger_->repeated.emplace_back(block, claim);
  }

  // Reads the first out.size() entries of the claimed index block `block` of
  // inode `id`; false (reported) when they cannot be read.
  bool read_index(uint32_t id, const std::string& what, uint32_t block, std::span<uint32_t> out) {
    std::array<uint8_t, BLOCK_SIZE> bytes{};
    const auto outcome =
        read_exact(device_, uint64_t{block} * BLOCK_SIZE,
                   std::span<uint8_t>(bytes).first(out.size() * structs::BLOCK_ID_SIZE));
    if (outcome.status != ReadStatus::Ok) {
      add(read_code(outcome), fmt::format("inode {}: {} cannot be read from block {}: {}", id, what, block,
                      read_failure(outcome, end_)),
          id, block);
      return false;
    }
    for (uint64_t k = 0; k < out.size(); ++k) {
      out[k] = structs::decode_block_id(
          std::span<const uint8_t>(bytes).subspan(k * 4).first<structs::BLOCK_ID_SIZE>());
    }
    return true;
  }


  void claim_content(InodeInfo& info, uint64_t index, uint32_t block, RunCollector& runs) {
    const uint64_t size = info.record.size;
    const uint64_t start = index * BLOCK_SIZE;
    const uint64_t used = start < size ? std::min(BLOCK_SIZE, size - start) : 0;
    Claim other;
    if (const auto problem = claim(info.id, block, Use::Content, index, other)) {
      return runs.add(*problem, index, block, other);
    }
    if (uint64_t{block} * BLOCK_SIZE + used > end_) return runs.add(BEYOND_DEVICE, index, block);
    if (info.record.file_type == DiskFileType::Dir && used > 0) {
      info.content.push_back({index, block});
    }
  }

  RunCollector content_runs(uint32_t id) {
    return RunCollector([this, id](const Run& run) { report_run(id, "content block", run); });
  }

  // What is wrong with one block (`one`) or a run of them.
  std::string problem_text(int kind, uint64_t block, const Claim& other, bool one) const {
    switch (kind) {
      case MISSING:
        return one ? "has no block" : "have no block";
      case OUTSIDE:
        return one ? fmt::format("is block {}, outside the volume of {} blocks", block, sb_.blocks)
                   : fmt::format("are outside the volume of {} blocks (first: block {})",
                                 sb_.blocks, block);
      case UNDESCRIBED:
        return one ? fmt::format("is block {}, beyond the {} blocks the free map describes",
                                 block, described())
                   : fmt::format("lie beyond the {} blocks the free map describes (first: block {})",
                                 described(), block);
      case SYSTEM:
        return one ? fmt::format("is block {}, a system block", block)
                   : fmt::format("are system blocks (first: block {})", block);
      case USED_TWICE:
        return one ? fmt::format("is block {}, already {}", block, describe(other))
                   : fmt::format("are blocks already in use (first: block {}, already {})", block,
                                 describe(other));
      default:
        return one ? fmt::format("is block {}, beyond the end of the device at byte {}", block,
                                 end_)
                   : fmt::format("lie beyond the end of the device at byte {} (first: block {})",
                                 end_, block);
    }
  }

  // "inode N: content block 3 is block 9, ..." for a run of content blocks
  // (noun "content block") or of second-level blocks.
  void report_run(uint32_t id, std::string_view noun, const Run& run) {
    const bool one = run.first == run.last;
    const std::string what = fmt::format("{}{} {}", noun, one ? "" : "s", span_text(run));
    std::optional<uint64_t> block = run.block;
    if (run.kind == MISSING) block.reset();
    add(problem_code(run.kind), fmt::format("inode {}: {} {}", id, what, problem_text(run.kind, run.block, run.other, one)),
        id, block);
  }

  // --- directories ---------------------------------------------------------

  void walk() {
    if (sb_.blocks <= ROOT) {
      add(FaultCode::BadInodeNumber, fmt::format("inode {}: the root lies outside the volume of {} blocks", ROOT, sb_.blocks),
          ROOT, ROOT);
      return;
    }
    const auto root = visit(ROOT, "the super block", std::nullopt, 0);
    if (!root || !inodes_[*root].readable) return;
    if (!inodes_[*root].is_dir()) {
      add(FaultCode::RootNotDirectory, fmt::format("inode {}: the root is not a directory (type code {})", ROOT,
                      static_cast<uint16_t>(inodes_[*root].record.file_type)),
          ROOT, std::nullopt);
      return;
    }
    inodes_[*root].parent = ROOT;
    enter(*root);
    tree_.run([this](Frame& top) {
      if (top.next == top.subdirs.size()) return false;
      enter(index_.at(top.subdirs[top.next++]));
      return true;
    });
  }

  // Puts the directory on the path and reads its entries, collecting the
  // subdirectories it reaches first.
  void enter(size_t dir) {
    tree_.push(inodes_[dir].id, Frame{});
    read_entries(dir, tree_.top().subdirs);
  }

  void read_entries(size_t dir_index, std::vector<uint32_t>& subdirs) {
    const uint32_t dir = inodes_[dir_index].id;
    const uint64_t size = inodes_[dir_index].record.size;
    if (size % ENTRY_SIZE != 0) {
      add(FaultCode::DirectorySize, fmt::format("directory {}: size {} is not a whole number of {}-byte entries", dir, size,
                      ENTRY_SIZE),
          dir, std::nullopt);
    }
    if (size < 2 * ENTRY_SIZE) {
      add(FaultCode::DirectorySize, fmt::format("directory {}: size {} is too small for \".\" and \"..\"", dir, size), dir,
          std::nullopt);
    }
    const std::vector<ContentBlock> content = std::move(inodes_[dir_index].content);
    inodes_[dir_index].content = {};
    DirectoryScan scan{dir, size / ENTRY_SIZE, {}, &subdirs,
                       RunCollector([this, dir](const Run& run) {
                         const bool one = run.first == run.last;
                         add(FaultCode::EmptyEntry, fmt::format("directory {}: entr{} {} {} empty (inode 0, no name)", dir,
                                         one ? "y" : "ies", span_text(run), one ? "is" : "are"),
                             dir, run.block);
                       })};
    if (content.size() < ceil_div(scan.entries * ENTRY_SIZE, BLOCK_SIZE)) {
      inodes_[dir_index].partial = true;
    }
    read_entry_blocks(scan, content, size);
    scan.empty.flush();
  }

  struct DirectoryScan {
    uint32_t dir;
    uint64_t entries;
    // Raw names (up to the first zero byte) and the entry that first had each.
    std::unordered_map<std::string, uint64_t> names;
    std::vector<uint32_t>* subdirs;
    // Runs of all-zero entries (inode 0, empty name), one line per run.
    RunCollector empty;
  };

  // Reads the claimed content blocks in order, each once, and hands every
  // entry that starts in one of them (and whose bytes are all readable) to
  // `take_entry`.
  void read_entry_blocks(DirectoryScan& scan, const std::vector<ContentBlock>& content,
                         uint64_t size) {
    std::array<uint8_t, BLOCK_SIZE> cur{}, next{};
    constexpr uint64_t NONE = UINT64_MAX;
    uint64_t next_index = NONE;  // index of the block held in `next`
    uint64_t failed = NONE;      // index of a block that could not be read
    for (size_t p = 0; p < content.size(); ++p) {
      const ContentBlock& block = content[p];
      if (failed == block.index) continue;
      if (next_index == block.index) {
        std::swap(cur, next);
      } else if (!load_content(scan.dir, block, size, cur)) {
        continue;
      }
      next_index = NONE;
      const uint64_t base = block.index * BLOCK_SIZE;
      const uint64_t end = std::min(base + BLOCK_SIZE, scan.entries * ENTRY_SIZE);
      for (uint64_t k = ceil_div(base, ENTRY_SIZE); k * ENTRY_SIZE < end; ++k) {
        std::array<uint8_t, DiskDirEntry::ENCODED_SIZE> bytes{};
        const uint64_t start = k * ENTRY_SIZE - base;
        const uint64_t here = std::min<uint64_t>(ENTRY_SIZE, BLOCK_SIZE - start);
        std::copy_n(cur.begin() + static_cast<ptrdiff_t>(start), here, bytes.begin());
        if (here < ENTRY_SIZE) {
          const bool adjacent = p + 1 < content.size() && content[p + 1].index == block.index + 1;
          if (!adjacent) break;
          if (!load_content(scan.dir, content[p + 1], size, next)) {
            failed = block.index + 1;
            break;
          }
          next_index = block.index + 1;
          std::copy_n(next.begin(), ENTRY_SIZE - here, bytes.begin() + static_cast<ptrdiff_t>(here));
        }
        take_entry(scan, k, block.block, DiskDirEntry::decode(bytes));
      }
    }
  }

  bool load_content(uint32_t dir, const ContentBlock& block, uint64_t size,
                    std::array<uint8_t, BLOCK_SIZE>& buf) {
    const uint64_t used = std::min(BLOCK_SIZE, size - block.index * BLOCK_SIZE);
    const auto outcome =
        read_exact(device_, uint64_t{block.block} * BLOCK_SIZE, std::span(buf).first(used));
    if (outcome.status == ReadStatus::Ok) return true;
    inodes_[index_.at(dir)].partial = true;
    add(read_code(outcome), fmt::format("inode {}: content block {} cannot be read from block {}: {}", dir,
                    block.index, block.block, read_failure(outcome, end_)),
        dir, block.block);
    return false;
  }

  void take_entry(DirectoryScan& scan, uint64_t k, uint64_t block, const DiskDirEntry& entry) {
    using format::NameProblem;
    const auto problem = format::entry_name_problem(k, entry.name);
    const std::string_view raw = format::raw_name(entry.name);
    const bool text = problem != NameProblem::NoTerminator && problem != NameProblem::InvalidUtf8;
    if (k < 2) {
      return check_dot_entry(scan.dir, k, block, entry.id, quoted(raw, text), problem.has_value());
    }
    if (entry.id == 0 && raw.empty()) return scan.empty.add(0, k, block);
    const std::string where = fmt::format("directory {}: entry {}", scan.dir, k);
    if (problem) report_name(scan, where, block, *problem, raw);
    if (problem == NameProblem::Empty) return follow(scan, where, entry.id, block);
    if (problem == NameProblem::DotOutOfPlace) return;
    const std::string label = text ? fmt::format("{} {}", where, quoted(raw, true)) : where;
    const auto [it, fresh] = scan.names.try_emplace(std::string(raw), k);
    if (!fresh) {
      add(FaultCode::NameRepeated, fmt::format("{} repeats the name of entry {}", label, it->second), scan.dir, block);
    }
    follow(scan, label, entry.id, block);
  }

  void report_name(const DirectoryScan& scan, const std::string& where, uint64_t block,
                   format::NameProblem problem, std::string_view raw) {
    using format::NameProblem;
    switch (problem) {
      case NameProblem::NoTerminator:
        return add(FaultCode::NameNoTerminator, fmt::format("{} has a name with no terminating zero byte", where), scan.dir,
                   block);
      case NameProblem::InvalidUtf8:
        return add(FaultCode::NameNotUtf8, fmt::format("{} has a name that is not valid UTF-8 ({})", where,
                               quoted(raw, false)),
                   scan.dir, block);
      case NameProblem::Empty:
        return add(FaultCode::NameEmpty, fmt::format("{} has an empty name", where), scan.dir, block);
      case NameProblem::DotOutOfPlace:
        return add(FaultCode::DotName, fmt::format("{} is named {}, which only entries 0 and 1 may be", where,
                               quoted(raw, true)),
                   scan.dir, block);
      case NameProblem::HoldsSlash:
        return add(FaultCode::NameHoldsSlash, fmt::format("{} {} holds '/'", where, quoted(raw, true)), scan.dir, block);
      case NameProblem::NotDot:
      case NameProblem::NotDotDot:
        return;
    }
  }

  // Entry 0 or 1: "." naming the directory, ".." naming its parent.
  void check_dot_entry(uint32_t dir, uint64_t k, uint64_t block, uint32_t id,
                       const std::string& shown, bool misnamed) {
    const std::string_view wanted = k == 0 ? "." : "..";
    if (misnamed) {
      add(FaultCode::DotEntry, fmt::format("directory {}: entry {} is {}, not \"{}\"", dir, k, shown, wanted), dir,
          block);
      return;
    }
    const uint32_t expected = k == 0 ? dir : inodes_[index_.at(dir)].parent;
    if (id == expected) return;
    if (k == 0) {
      add(FaultCode::DotEntry, fmt::format("directory {}: \".\" names inode {}, not itself", dir, id), dir, block);
    } else {
      add(FaultCode::DotEntry, fmt::format("directory {}: \"..\" names inode {}, not its parent {}", dir, id,
                      expected),
          dir, block);
    }
  }

  // Follows the entry `label` of the scanned directory to the inode `id`.
  void follow(DirectoryScan& scan, const std::string& label, uint64_t id, uint64_t block) {
    if (id == 0) return add(FaultCode::BadInodeNumber, fmt::format("{} names inode 0", label), scan.dir, block);
    if (id >= sb_.blocks) {
      return add(FaultCode::BadInodeNumber, fmt::format("{} names inode {}, outside the volume of {} blocks", label, id,
                             sb_.blocks),
                 scan.dir, block);
    }
    if (is_system(id)) {
      return add(FaultCode::BadInodeNumber, fmt::format("{} names inode {}, a system block", label, id), scan.dir, block);
    }
    if (id >= described()) {
      return add(FaultCode::BadInodeNumber,
                 fmt::format("{} names inode {}, beyond the {} blocks the free map describes",
                             label, id, described()),
                 scan.dir, block);
    }
    const auto target = visit(id, label, scan.dir, block);
    if (!target) return;
    InodeInfo& info = inodes_[*target];
    ++info.entries;
    if (!info.readable) inodes_[index_.at(scan.dir)].partial = true;
    if (!info.is_dir()) return;
    switch (tree_.meet(info.id)) {
      case format::Met::First:
        info.parent = scan.dir;
        scan.subdirs->push_back(info.id);
        ++inodes_[index_.at(scan.dir)].subdirs;
        break;
      case format::Met::OnPath:
        add(FaultCode::DirectoryCycle, fmt::format("{} names directory {}, which contains it: a directory cycle", label, id),
            scan.dir, block);
        break;
      default:
        add(FaultCode::DirectoryNamedTwice, fmt::format("{} names directory {}, already named in directory {}", label, id,
                        info.parent),
            scan.dir, block);
        break;
    }
  }

  // --- after the walk --------------------------------------------------------

  void check_link_counts() {
    for (const InodeInfo& info : inodes_) {
      // A root that is not a directory was reported as such.
      if (!info.readable || (info.id == ROOT && !info.is_dir())) continue;
      const uint16_t links = info.record.nlinks;
      if (info.is_dir()) {
        if (info.partial) continue;
        const uint64_t expected = 2 + uint64_t{info.subdirs};
        if (links != expected) {
          add(FaultCode::LinkCount, fmt::format("directory {}: link count {}, expected {} (2 + {} subdirector{})",
                          info.id, links, expected, info.subdirs, info.subdirs == 1 ? "y" : "ies"),
              info.id, std::nullopt);
        }
      } else if (links != info.entries) {
        add(FaultCode::LinkCount, fmt::format("inode {}: link count {}, but {} {} it", info.id, links, info.entries,
                        info.entries == 1 ? "entry names" : "entries name"),
            info.id, std::nullopt);
      }
    }
  }

  enum SweepKind { SYSTEM_FREE, USED_FREE, LEAK };

  // Compares every free-map bit of the volume with what the walk found,
  // reading the map one block at a time (it is never held whole) and, where
  // a stretch of 64 blocks holds no system block and nothing the walk
  // claimed, judging it a word at a time. Leaked blocks with only free,
  // unclaimed blocks between them are one run.
  void sweep_free_map() {
    SweepRuns runs([this](const SweepRun& run) { report_sweep_run(run); }, LEAK);
    std::array<uint8_t, BLOCK_SIZE> bytes{};
    bool complete = true;
    for (uint64_t i = 0; i < sb_.freemap_blocks; ++i) {
      const uint64_t block = structs::FREE_MAP_START + i;
      const auto outcome = read_exact(device_, block * BLOCK_SIZE, bytes);
      if (outcome.status != ReadStatus::Ok) {
        runs.flush();
        add(FaultCode::FreeMapUnreadable,
            fmt::format("free map: block {} cannot be read: {}", block, read_failure(outcome, end_)),
            std::nullopt, block);
        complete = false;
        break;
      }
      for (uint64_t w = 0; w < BLOCK_SIZE / 8; ++w) {
        uint64_t word = 0;
        for (uint64_t k = 0; k < 8; ++k) word |= uint64_t{bytes[w * 8 + k]} << (8 * k);
        sweep_word(i * BLOCK_SIZE * 8 + w * 64, word, runs);
      }
    }
    runs.flush();
    if (complete && set_bits_ != sb_.unused_blocks) {
      add(FaultCode::UnusedCount,
          fmt::format("super block: {} unused blocks, but the free map marks {} blocks free",
                      sb_.unused_blocks, set_bits_),
          std::nullopt, 0);
    }
    if (beyond_count_ != 0) {
      add(FaultCode::FreeBeyondVolume,
          fmt::format("free map: {} block{} beyond the volume's {} blocks {} marked free "
                      "(first: block {})",
                      beyond_count_, beyond_count_ == 1 ? "" : "s", sb_.blocks,
                      beyond_count_ == 1 ? "is" : "are", beyond_first_),
          std::nullopt, beyond_first_);
    }
  }

  // The 64 free-map bits of blocks `base` to `base` + 63 (bit k: block base + k).
  void sweep_word(uint64_t base, uint64_t word, SweepRuns& runs) {
    set_bits_ += static_cast<uint64_t>(std::popcount(word));
    const uint64_t inside = base >= sb_.blocks         ? 0
                            : sb_.blocks - base >= 64 ? ~uint64_t{0}
                                                      : (uint64_t{1} << (sb_.blocks - base)) - 1;
    if (const uint64_t beyond = word & ~inside; beyond != 0) {
      if (beyond_count_ == 0) beyond_first_ = base + static_cast<uint64_t>(std::countr_zero(beyond));
      beyond_count_ += static_cast<uint64_t>(std::popcount(beyond));
    }
    if (inside == 0) return;
    const uint64_t last = base + static_cast<uint64_t>(std::bit_width(inside)) - 1;
    if (ledger_ != nullptr) {
      for (uint64_t b = base; b <= last; ++b) ledger_->marked_free.push_back(((word >> (b - base)) & 1) != 0);
    }
    if (base > system_end() && !owners_.any_in(base, last)) {
      // Only leaks can be here: the used bits.
      for (uint64_t leaked = ~word & inside; leaked != 0;) {
        const int from = std::countr_zero(leaked);
        const int length = std::countr_one(leaked >> from);
        runs.add(LEAK, base + static_cast<uint64_t>(from),
                 base + static_cast<uint64_t>(from + length - 1));
        leaked = length + from >= 64 ? 0 : leaked & (~uint64_t{0} << (from + length));
      }
      return;
    }
    for (uint64_t b = base; b <= last; ++b) sweep_block(b, ((word >> (b - base)) & 1) != 0, runs);
  }

  // The last system block (the root's block and the free map's come first).
  uint64_t system_end() const { return structs::FREE_MAP_START + uint64_t{sb_.freemap_blocks} - 1; }

  void sweep_block(uint64_t b, bool free, SweepRuns& runs) {
    if (is_system(b) || b == ROOT) {
      if (free) return runs.add(SYSTEM_FREE, b, b);
      return runs.barrier();
    }
    const Claim claim = owners_.get(b);
    if (claim.use != Use::None) {
      if (free) return runs.add(USED_FREE, b, b, claim);
      return runs.barrier();
    }
    if (!free) runs.add(LEAK, b, b);
  }

  void report_sweep_run(const SweepRun& run) {
    const bool one = run.first == run.last;
    const std::string blocks =
        one ? fmt::format("block {}", run.first) : fmt::format("blocks {}-{}", run.first, run.last);
    switch (run.kind) {
      case SYSTEM_FREE:
        add(FaultCode::SystemBlockFree,
            fmt::format("free map: system {} {} marked free", blocks, one ? "is" : "are"),
            std::nullopt, run.first);
        break;
      case USED_FREE:
        add(FaultCode::UsedButFree,
            one ? fmt::format("{}: used by inode {} but marked free", blocks, run.other.owner)
                : fmt::format("{}: used but marked free (block {} by inode {})", blocks, run.first,
                              run.other.owner),
            run.other.owner, run.first);
        break;
      default:
        add(FaultCode::Leaked, leak_text(blocks, run), std::nullopt, run.first);
        break;
    }
  }

  static std::string leak_text(const std::string& blocks, const SweepRun& run) {
    const uint64_t span = run.last - run.first + 1;
    if (span == 1) return fmt::format("{}: marked used but reachable from nothing", blocks);
    if (run.count == span) {
      return fmt::format("{}: marked used but reachable from nothing ({} blocks)", blocks, span);
    }
    return fmt::format("{}: {} of them marked used but reachable from nothing, the others free",
                       blocks, run.count);
  }

  // Hands the bookkeeping to the ledger: the blocks on the device or described
  // by the free map read from it (whose bits the sweep kept for it).
  void fill_ledger() {
    if (ledger_ == nullptr) return;
    const uint64_t on_device = ceil_div(end_, BLOCK_SIZE);
    const uint64_t described = std::max<uint64_t>(on_device, ledger_->marked_free.size());
    ledger_->blocks = std::min<uint64_t>(sb_.blocks, described);
    ledger_->claims.resize(ledger_->blocks);
    ledger_->marked_free.resize(ledger_->blocks);
    for (uint64_t b = 0; b < ledger_->blocks; ++b) ledger_->claims[b] = owners_.get(b);
    ledger_->inodes.reserve(inodes_.size());
    for (const InodeInfo& info : inodes_) {
      ledger_->inodes.push_back(
          {info.id, info.readable ? std::optional(info.record) : std::nullopt});
    }
  }

  Device& device_;
  BlockLedger* ledger_;
  const ViolationSink& sink_;
  CheckSummary summary_;
  SuperBlock sb_;
  uint64_t end_ = 0;  // the device's end, or the volume's when the device reaches past it
  Owners owners_;
  // Set free-map bits (all of them), and those beyond the volume's blocks.
  uint64_t set_bits_ = 0;
  uint64_t beyond_count_ = 0;
  uint64_t beyond_first_ = 0;
  std::vector<InodeInfo> inodes_;
  std::unordered_map<uint32_t, size_t> index_;
  format::TreeWalk<Frame> tree_;
};

}  // namespace

CheckSummary check_volume(Device& device, const ViolationSink& sink, BlockLedger* ledger) {
  if (ledger != nullptr) *ledger = {};
  return Checker(device, ledger, sink).run();
}

CheckReport check_volume(Device& device, BlockLedger* ledger) {
  CheckReport report;
  const CheckSummary summary = check_volume(
      device, [&report](const Violation& found) { report.violations.push_back(found); }, ledger);
  report.usable = summary.usable;
  return report;
}

}  // namespace ostrel_fs_sfs::check
