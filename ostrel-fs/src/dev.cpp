#include "ostrel-fs/src/dev.hpp"

#include <fmt/format.h>

#include "ostrel-fs/src/util/fatal.hpp"

namespace ostrel_fs::dev {

void read_block_bytes(Device& device, uint64_t block_id, uint64_t offset,
                      std::span<uint8_t> buf) {
  const auto read = device.read_at(block_id * BLOCK_SIZE + offset, buf);
  if (!read || *read != buf.size()) {
    util::fatal(fmt::format("cannot read block {} offset {} from device", block_id, offset));
  }
}

void write_block_bytes(Device& device, uint64_t block_id, uint64_t offset,
                       std::span<const uint8_t> data) {
  const auto written = device.write_at(block_id * BLOCK_SIZE + offset, data);
  if (!written || *written != data.size()) {
    util::fatal(fmt::format("cannot write block {} offset {} to device", block_id, offset));
  }
}

}  // namespace ostrel_fs::dev
