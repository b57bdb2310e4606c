/*
 * Flattens the results of one image check into the JSON document the page embeds. page_data is the
 * entry point: it packs the roles into base64 and hands the ledger's tables and the tree to one
 * helper each. The helpers write bare values without keys, so the order of the pushes is the
 * format, and a change to it must be matched by whatever reads the document.
 */
#include "src/map/page_data.hpp"

namespace tamblet::map {

namespace {

using nlohmann::json;
using ostrel_fs_sfs::check::BlockClaim;
using ostrel_fs_sfs::check::BlockLedger;
using ostrel_fs_sfs::check::BlockUse;

// Each claimed block opens a run, which grows as far as it can. Claims of inode 7 with one use at
// blocks 3, 4, 5 (index 0, 1, 2) and at block 9 (index 3) give 3, 3, 7, use, 0 and then 3, 1, 7,
// use, 3, the second gap being 9 - 6.
json owner_runs(const BlockLedger& ledger) {
  json runs = json::array();
  uint64_t end = 0;  // the block after the last run
  for (uint64_t b = 0; b < ledger.blocks;) {
    const BlockClaim& first = ledger.claims[b];
    if (first.use == BlockUse::None) {
      ++b;
      continue;
    }
    uint64_t n = 1;
    while (b + n < ledger.blocks) {
      const BlockClaim& next = ledger.claims[b + n];
      // An unclaimed block ends the run as well, since its use differs from that of the first. The
      // index is widened before n is added, so the sum cannot wrap in a narrower type.
      if (next.owner != first.owner || next.use != first.use ||
          uint64_t{next.index} != uint64_t{first.index} + n) {
        break;
      }
      ++n;
    }
    for (const uint64_t value : {b - end, n, uint64_t{first.owner},
                                 uint64_t{static_cast<uint8_t>(first.use)}, uint64_t{first.index}}) {
      runs.push_back(value);
    }
    end = b + n;
    b = end;
  }
  return runs;
}

// Blocks are absolute numbers here, not gaps, four values per claim in the ledger's order.
json repeated_claims(const BlockLedger& ledger) {
  json out = json::array();
  for (const auto& [block, claim] : ledger.repeated) {
    for (const uint64_t value : {block, uint64_t{claim.owner},
                                 uint64_t{static_cast<uint8_t>(claim.use)}, uint64_t{claim.index}}) {
      out.push_back(value);
    }
  }
  return out;
}

json inode_records(const BlockLedger& ledger) {
  json out = json::array();
  for (const auto& inode : ledger.inodes) {
    if (!inode.record) {
      // Only two elements long, so the type has to be tested before any later position is read.
      out.push_back(json::array({inode.id, -1}));
      continue;
    }
    const auto& r = *inode.record;
    json item = json::array({inode.id, static_cast<int>(r.file_type), r.size, r.nlinks, r.blocks,
                             r.device_inode_id, r.indirect, r.db_indirect});
    // Only zeros at the end are dropped; one in between stays, so that position still gives the
    // index: 9, 0, 12, 0, 0 is written as 9, 0, 12.
    size_t direct = r.direct.size();
    while (direct > 0 && r.direct[direct - 1] == 0) --direct;
    for (size_t i = 0; i < direct; ++i) item.push_back(r.direct[i]);
    out.push_back(std::move(item));
  }
  return out;
}

json tree_nodes(const std::vector<TreeNode>& tree) {
  json out = json::array();
  // A parent is a position in this same list, so no node may be skipped or reordered.
  for (const auto& node : tree) out.push_back(json::array({node.parent, node.inode, node.name}));
  return out;
}

}  // namespace

std::string base64(const std::vector<uint8_t>& bytes) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t chunk = uint32_t{bytes[i]} << 16;
    if (n > 1) chunk |= uint32_t{bytes[i + 1]} << 8;
    if (n > 2) chunk |= bytes[i + 2];
    for (size_t k = 0; k < 4; ++k) {
      // n input bytes fill n + 1 characters and '=' pads the rest: the single byte 0x4D gives the
      // sextets 19 and 16, hence "TQ==".
      out += k <= n ? ALPHABET[(chunk >> (18 - 6 * k)) & 63] : '=';
    }
  }
  return out;
}

// All four pointers of `input` are dereferenced unchecked, so the caller must set each of them.
json page_data(const MapInput& input) {
  const auto& sb = input.super_block;
  std::vector<uint8_t> roles(input.roles->roles.size());
  for (size_t i = 0; i < roles.size(); ++i) roles[i] = static_cast<uint8_t>(input.roles->roles[i]);
  json problems = json::array();
  for (const auto& violation : input.report->violations) problems.push_back(violation.message);
  json doc;
  doc["image"] = input.image_name;
  doc["volume_blocks"] = sb.blocks;
  doc["blocks"] = input.ledger->blocks;
  doc["freemap_blocks"] = sb.freemap_blocks;
  doc["roles"] = base64(roles);
  doc["owners"] = owner_runs(*input.ledger);
  doc["repeated"] = repeated_claims(*input.ledger);
  doc["inodes"] = inode_records(*input.ledger);
  doc["tree"] = tree_nodes(*input.tree);
  doc["problems"] = std::move(problems);
  return doc;
}

}  // namespace tamblet::map
