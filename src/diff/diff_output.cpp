/*
 * Turns the records of a comparison into text lines or one JSON document. For the tree,
 * tree_lines() gives each line a sort key so that lines about one path stand together; for the
 * layout, block_lines() puts the super block fields first and then the runs by block number. Small
 * helpers word values, owners and ranges, and a parallel set builds their JSON. The text side
 * passes paths and stored strings through escape_text(), while the JSON builders hand them over
 * unescaped.
 */
#include "src/diff/diff_output.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "ostrel-fs-sfs/src/format/fault.hpp"
#include "src/cli/escape.hpp"

namespace tamblet::diff {

namespace {

using Json = nlohmann::ordered_json;

// A line with the path it sorts by and its place among lines of that path.
struct Keyed {
  // The path before escaping, so the order follows the stored bytes and not their printed form.
  std::string key;
  // 0 for a path in one image only, 1 for moved, 2 for changed and 3 for a byte range, which puts
  // ranges below their changed line.
  int order = 0;
  std::string text;
  size_t serial = 0;  // the place it was made in
};

std::string value_text(const FieldValue& value, bool quoted) {
  if (const auto* number = std::get_if<uint64_t>(&value)) return fmt::format("{}", *number);
  if (const auto* time = std::get_if<Time>(&value)) {
    // Padded to nine digits, as 5 seconds and 42 nanoseconds would otherwise read 5.42 instead of
    // 5.000000042.
    return fmt::format("{}.{:09}", time->seconds, time->nanoseconds);
  }
  const std::string text = escape_text(std::get<std::string>(value));
  return quoted ? fmt::format("\"{}\"", text) : text;
}

std::string fields_text(const std::vector<FieldChange>& fields) {
  std::vector<std::string> parts;
  for (const FieldChange& change : fields) {
    // These two hold free text, so quotes show where it begins and ends, even when it is empty or
    // contains an arrow.
    const bool quoted = change.field == "target" || change.field == "info";
    parts.push_back(fmt::format("{} {} -> {}", change.field, value_text(change.old_value, quoted),
                                value_text(change.new_value, quoted)));
  }
  return fmt::format("{}", fmt::join(parts, ", "));
}

std::string inodes_text(uint64_t one, uint64_t two) {
  return one == two ? fmt::format("inode {}", one) : fmt::format("inode {} -> {}", one, two);
}

std::string changed_text(const Changed& changed) {
  std::vector<FieldChange> fields = changed.fields;
  std::string text = fields_text(fields);
  // Content is worded like one more field, with a comma only after other fields, as in "size 10 ->
  // 20, content". Same and NotCompared both add nothing here; the JSON tells them apart.
  if (changed.content == ContentVerdict::Differs) text += text.empty() ? "content" : ", content";
  const std::string where = changed.path == changed.new_path
                                ? escape_text(changed.path)
                                : escape_text(changed.path) + " -> " + escape_text(changed.new_path);
  return fmt::format("changed: {} ({}): {}", where, inodes_text(changed.inode_1, changed.inode_2),
                     text);
}

// Both ends are inclusive, and a single byte prints as 5-5, where blocks_text() would print 5.
std::string range_text(const std::string& path, const ByteRange& range) {
  const char* what = range.in == 0 ? "differ" : range.in == 1 ? "only in 1" : "only in 2";
  return fmt::format("{}: bytes {}-{} {}", escape_text(path), range.first, range.last, what);
}

// These words appear in the text and as values in the JSON, so a change here changes both outputs.
// The switch has no default, which lets the compiler warn about a new role without a word.
std::string_view role_word(Role role) {
  switch (role) {
    case Role::Nothing: return "nothing";
    case Role::SuperBlock: return "super block";
    case Role::FreeMap: return "free map";
    case Role::Inode: return "inode";
    case Role::Content: return "content";
    case Role::Directory: return "directory";
    case Role::Indirect: return "indirect";
    case Role::DoubleIndirect: return "double-indirect";
    case Role::SecondLevel: return "second-level";
  }
  return "nothing";
}

std::string owner_text(const Owner& owner) {
  switch (owner.role) {
    case Role::Nothing: return "nothing reachable";
    case Role::SuperBlock: return "the super block";
    case Role::FreeMap: return "the free map";
    // Content goes without a role word: /a alone means the file's content, /a (inode) its inode
    // block.
    case Role::Content: return escape_text(owner.path);
    default: return fmt::format("{} ({})", escape_text(owner.path), role_word(owner.role));
  }
}

std::string blocks_text(const BlockRun& run) {
  return run.first == run.last ? fmt::format("{}", run.first)
                               : fmt::format("{}-{}", run.first, run.last);
}

std::string rewritten_text(const BlockRun& run) {
  // Equal means role, inode and path alike. BlockDiff gives both sides one path while image 1's
  // name still holds in image 2; otherwise the same inode is shown with its old and new names.
  if (run.owner_1 == run.owner_2) {
    return fmt::format("rewritten: {} in {}", blocks_text(run), owner_text(run.owner_1));
  }
  return fmt::format("rewritten: {}, was {}, now {}", blocks_text(run), owner_text(run.owner_1),
                     owner_text(run.owner_2));
}

// A time becomes an object with its two parts kept apart. Text goes in as it is, since the JSON
// library does its own escaping when it writes.
Json value_json(const FieldValue& value) {
  if (const auto* number = std::get_if<uint64_t>(&value)) return *number;
  if (const auto* time = std::get_if<Time>(&value)) {
    return Json{{"seconds", time->seconds}, {"nanoseconds", time->nanoseconds}};
  }
  return std::get<std::string>(value);
}

Json fields_json(const std::vector<FieldChange>& fields) {
  Json out = Json::object();
  for (const FieldChange& change : fields) {
    // Field names are the keys, so a name listed twice would keep only its later values.
    out[change.field] = Json{{"old", value_json(change.old_value)}, {"new", value_json(change.new_value)}};
  }
  return out;
}

Json only_in_json(const std::vector<OnlyIn>& paths) {
  Json out = Json::array();
  for (const OnlyIn& only : paths) {
    out.push_back(Json{{"path", only.path}, {"inode", only.inode}, {"type", only.type}});
  }
  return out;
}

Json content_json(ContentVerdict verdict) {
  // Null says the contents were not compared, which a reader must not take for equal.
  if (verdict == ContentVerdict::NotCompared) return nullptr;
  return verdict == ContentVerdict::Same ? "same" : "differs";
}

Json changed_json(const Changed& changed) {
  Json out{{"path", changed.path}};
  if (changed.new_path != changed.path) out["new_path"] = changed.new_path;
  out["inode_1"] = changed.inode_1;
  out["inode_2"] = changed.inode_2;
  out["fields"] = fields_json(changed.fields);
  out["content"] = content_json(changed.content);
  Json ranges = Json::array();
  for (const ByteRange& range : changed.ranges) {
    ranges.push_back(Json{{"first", range.first}, {"last", range.last},
                          {"in", range.in == 0 ? "both" : range.in == 1 ? "1" : "2"}});
  }
  out["ranges"] = std::move(ranges);
  return out;
}

Json owner_json(const Owner& owner) {
  Json out{{"role", role_word(owner.role)}};
  // Blocks of the system, or with no known owner, have no inode to name. Both keys stay but hold
  // null, not a misleading 0 and empty path.
  const bool named = owner.role != Role::Nothing && owner.role != Role::SuperBlock &&
                     owner.role != Role::FreeMap;
  out["inode"] = named ? Json(owner.inode) : Json(nullptr);
  out["path"] = named ? Json(owner.path) : Json(nullptr);
  return out;
}

// The flags pick the images whose owners apply: with_2 alone for taken runs, with_1 alone for
// freed ones, both for rewritten ones. One flag gives a single "owner" key, both give "owner_1"
// and "owner_2".
Json runs_json(const std::vector<BlockRun>& runs, bool with_1, bool with_2) {
  Json out = Json::array();
  for (const BlockRun& run : runs) {
    Json item{{"first", run.first}, {"last", run.last}};
    if (with_1 && with_2) {
      item["owner_1"] = owner_json(run.owner_1);
      item["owner_2"] = owner_json(run.owner_2);
    } else {
      item["owner"] = owner_json(with_1 ? run.owner_1 : run.owner_2);
    }
    out.push_back(std::move(item));
  }
  return out;
}

Json damage_json(const std::vector<SideDamage>& damage) {
  Json out = Json::array();
  for (const SideDamage& side : damage) {
    Json item{{"image", side.image},
              {"path", side.damage.path},
              {"code", ostrel_fs_sfs::format::fault_name(side.damage.fault.code)},
              {"message", side.damage.fault.message}};
    // These keys are left out when the fault names no inode or block, unlike the nulls in
    // owner_json().
    if (side.damage.fault.inode) item["inode"] = *side.damage.fault.inode;
    if (side.damage.fault.block) item["block"] = *side.damage.fault.block;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

// Gathers the lines unsorted, then orders them by path, kind and order of creation. A file moved
// from /a to /b and also changed prints its moved line, its changed line and then its ranges, all
// sorted under /a.
std::vector<std::string> tree_lines(const TreeChanges& changes) {
  std::vector<Keyed> keyed;
  for (const OnlyIn& only : changes.only_in_1) {
    keyed.push_back({only.path, 0, fmt::format("only in 1: {} (inode {})", escape_text(only.path), only.inode)});
  }
  for (const OnlyIn& only : changes.only_in_2) {
    keyed.push_back({only.path, 0, fmt::format("only in 2: {} (inode {})", escape_text(only.path), only.inode)});
  }
  for (const Moved& moved : changes.moved) {
    keyed.push_back({moved.from, 1,
                     fmt::format("moved: {} -> {} (inode {})", escape_text(moved.from),
                                 escape_text(moved.to), moved.inode)});
  }
  for (const Changed& changed : changes.changed) {
    keyed.push_back({changed.path, 2, changed_text(changed)});
    for (const ByteRange& range : changed.ranges) {
      keyed.push_back({changed.path, 3, range_text(changed.path, range)});
    }
  }
  // The lines of one changed file's byte ranges come out in offset order.
  for (size_t k = 0; k < keyed.size(); ++k) keyed[k].serial = k;
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.key, a.order, a.serial) < std::tie(b.key, b.order, b.serial);
  });
  std::vector<std::string> lines;
  for (Keyed& line : keyed) lines.push_back(std::move(line.text));
  return lines;
}

std::vector<std::string> block_lines(const BlockChanges& changes) {
  std::vector<std::string> lines;
  for (const FieldChange& change : changes.super_block) {
    // One line per field, passed as a list of one so that the quoting rule stays in fields_text().
    lines.push_back(fmt::format("super block: {}", fields_text({change})));
  }
  // The first block is kept as a number beside its line, because sorting the text would group by
  // its first word and put 10 before 9.
  std::vector<std::pair<uint64_t, std::string>> runs;
  for (const BlockRun& run : changes.taken) {
    runs.emplace_back(run.first, fmt::format("taken: {} by {}", blocks_text(run), owner_text(run.owner_2)));
  }
  for (const BlockRun& run : changes.freed) {
    runs.emplace_back(run.first, fmt::format("freed: {}, {} {}", blocks_text(run),
                                             run.first == run.last ? "was" : "were",
                                             owner_text(run.owner_1)));
  }
  for (const BlockRun& run : changes.rewritten) runs.emplace_back(run.first, rewritten_text(run));
  // A block is taken, freed or rewritten, never two of them: no two runs
  // start at the same block.
  std::sort(runs.begin(), runs.end());
  for (auto& [first, line] : runs) lines.push_back(std::move(line));
  return lines;
}

// `same` is taken as the caller worked it out, and damage does not alter it here. The "blocks" key
// is written only when `blocks` is not null, so a layout that was not compared can be told from
// one without changes.
nlohmann::ordered_json json_document(bool same, const TreeChanges& tree, const BlockChanges* blocks,
                                     const std::vector<SideDamage>& damage) {
  Json doc{{"same", same}};
  doc["only_in_1"] = only_in_json(tree.only_in_1);
  doc["only_in_2"] = only_in_json(tree.only_in_2);
  Json moved = Json::array();
  for (const Moved& move : tree.moved) {
    moved.push_back(Json{{"from", move.from}, {"to", move.to}, {"inode", move.inode}});
  }
  doc["moved"] = std::move(moved);
  Json changed = Json::array();
  for (const Changed& change : tree.changed) changed.push_back(changed_json(change));
  doc["changed"] = std::move(changed);
  if (blocks) {
    doc["blocks"] = Json{{"super_block", fields_json(blocks->super_block)},
                         {"taken", runs_json(blocks->taken, false, true)},
                         {"freed", runs_json(blocks->freed, true, false)},
                         {"rewritten", runs_json(blocks->rewritten, true, true)}};
  }
  doc["damage"] = damage_json(damage);
  return doc;
}

}  // namespace tamblet::diff
