#pragma once
// Devices: byte-addressed stores that file systems live on, and the block
// access operations through which SFS code reads and writes parts of blocks.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace ostrel_fs::dev {

inline constexpr uint64_t BLOCK_SIZE = 4096;

// A device failure. It carries nothing: the host's cause is discarded.
struct DevError {
  bool operator==(const DevError&) const = default;
};

template <class T>
using DevResult = std::expected<T, DevError>;

// A store of bytes shared between threads. Implementations report failures and
// short transfers to the caller and never stop the program.
class Device {
 public:
  virtual ~Device() = default;
  // Reads up to `buf.size()` bytes at `offset` into the front of `buf`; returns
  // how many were placed (fewer where the store ends, 0 beyond its end).
  virtual DevResult<uint64_t> read_at(uint64_t offset, std::span<uint8_t> buf) = 0;
  // Writes `data` at `offset`; returns how many bytes were written. Writing
  // past the end extends the store, and a gap reads back as zeros.
  virtual DevResult<uint64_t> write_at(uint64_t offset, std::span<const uint8_t> data) = 0;
  // Flushes what was written to stable storage.
  virtual DevResult<void> sync() = 0;
};

// Reads `buf.size()` bytes at `offset` inside block `block_id`. A failure or a
// short count is the fatal error "cannot read block {} offset {} from device"
// (`util::damaged`: inside a `util::ReportDamage` scope, a `DamageError` with
// that message). The caller keeps offset + length within the block.
void read_block_bytes(Device& device, uint64_t block_id, uint64_t offset,
                      std::span<uint8_t> buf);

// Writes `data` at `offset` inside block `block_id`. A failure or a short count
// is the fatal error "cannot write block {} offset {} to device".
void write_block_bytes(Device& device, uint64_t block_id, uint64_t offset,
                       std::span<const uint8_t> data);

// The largest transfer the block-run operations below hand the device in one
// call; longer runs are split.
inline constexpr uint64_t MAX_RUN_BYTES = uint64_t{64} << 20;

// Reads `buf.size()` bytes at `offset` inside block `first_block`, running on
// through the blocks that follow it on the device: one device call for the
// whole run (at most MAX_RUN_BYTES; the caller splits longer runs). When that
// call fails or comes back short, the run is read again block by block with
// `read_block_bytes`, so a failure stops the program with the same message,
// naming the same block and offset, as a block-by-block read would.
void read_block_run(Device& device, uint64_t first_block, uint64_t offset,
                    std::span<uint8_t> buf);

// Writes `data` at `offset` inside block `first_block` and on through the
// blocks that follow it, in one device call; on a failed or short call the run
// is written again block by block with `write_block_bytes` (same message as a
// block-by-block write would give).
void write_block_run(Device& device, uint64_t first_block, uint64_t offset,
                     std::span<const uint8_t> data);

// A record with a fixed byte image of `ENCODED_SIZE` bytes.
template <class R>
concept BlockRecord = requires(std::span<const uint8_t, R::ENCODED_SIZE> bytes) {
  { R::decode(bytes) } -> std::same_as<R>;
};

// Reads the record stored at offset 0 of block `block_id`; failures as
// `read_block_bytes`.
template <BlockRecord R>
R load_block_record(Device& device, uint64_t block_id) {
  uint8_t bytes[R::ENCODED_SIZE];
  read_block_bytes(device, block_id, 0, bytes);
  return R::decode(std::span<const uint8_t, R::ENCODED_SIZE>(bytes));
}

}  // namespace ostrel_fs::dev
