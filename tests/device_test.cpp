// HostFileDevice on real temporary files, and the block access operations on
// the in-memory, fault-injecting device.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ostrel-fs/src/dev.hpp"
#include "ostrel-fs/src/dev/std_impl.hpp"
#include "ostrel-fs/src/util/fatal.hpp"
#include "support/mem_device.hpp"
#include "support/host_files.hpp"

namespace {

namespace fs = std::filesystem;
using ostrel_fs::dev::HostFileDevice;
using ostrel_fs::util::FatalError;
using tamblet_test::DevCall;
using tamblet_test::DevOp;
using tamblet_test::MemDevice;

// Checks a device backed by a host file, and the operations that turn a block number and an offset
// into device bytes. The fixture writes a file in a fresh directory, opens it as a HostFileDevice
// and compares counts and bytes with what the host file holds. ChoppyHost replaces the host's
// transfer calls to bring on short, interrupted and refused transfers; its state is static, so it
// must be reset before a test relies on its counts. The block tests run against MemDevice, whose
// recorded calls show how many transfers were made, where and how long.
constexpr uint64_t MiB = 1024 * 1024;

// A fresh directory per test, removed afterwards.
class HostFileDeviceTest : public testing::Test {
 protected:
  fs::path file_with(const std::string& name, const std::string& content) {
    const auto path = dir_ / name;
    tamblet_test::write_host_text(path, content);
    return path;
  }

  std::shared_ptr<HostFileDevice> open(const fs::path& path) {
    auto device = HostFileDevice::open_existing(path.string());
    EXPECT_TRUE(device.has_value()) << path;
    return device ? *device : nullptr;
  }

  tamblet_test::TempDir temp_{"tamblet-device"};
  const fs::path dir_ = temp_.path();
};

TEST_F(HostFileDeviceTest, ReadsReturnWhatTheFileHolds) {
  const auto device = open(file_with("ten.img", "0123456789"));
  ASSERT_NE(device, nullptr);

  std::vector<uint8_t> buf(48, 0xEE);
  // The buffer is larger than the file: 48 bytes asked, 10 returned. Reaching the end is a short
  // count, not an error, and a start at or after the end gives 0.
  ASSERT_EQ(device->read_at(0, buf), 10U);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 10), "0123456789");
  EXPECT_EQ(buf[10], 0xEE);  // nothing placed past the count

  ASSERT_EQ(device->read_at(7, buf), 3U);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 3), "789");
  EXPECT_EQ(device->read_at(10, buf), 0U);
  EXPECT_EQ(device->read_at(4096, buf), 0U);
  EXPECT_EQ(device->read_at(2, std::span<uint8_t>(buf).first(4)), 4U);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 4), "2345");
}

TEST_F(HostFileDeviceTest, WritePastTheEndExtendsWithZeros) {
  const auto path = file_with("empty.img", "");
  const auto device = open(path);
  ASSERT_NE(device, nullptr);

  const std::array<uint8_t, 5> data = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_EQ(device->write_at(MiB, data), 5U);
  ASSERT_TRUE(device->sync().has_value());
  EXPECT_EQ(fs::file_size(path), MiB + 5);

  // Filled with 0xEE first, so that a zero found in the buffer has come from the read and not from
  // the vector's own initialization.
  std::vector<uint8_t> gap(MiB, 0xEE);
  ASSERT_EQ(device->read_at(0, gap), MiB);
  EXPECT_EQ(std::count(gap.begin(), gap.end(), 0), static_cast<std::ptrdiff_t>(MiB));
  std::array<uint8_t, 8> tail{};
  ASSERT_EQ(device->read_at(MiB, tail), 5U);
  EXPECT_EQ(std::string(tail.begin(), tail.begin() + 5), "hello");
}

TEST_F(HostFileDeviceTest, WritesLandInTheHostFileAtTheirOffsets) {
  const auto path = file_with("data.img", std::string(20, 'a'));
  {
    const auto device = open(path);
    ASSERT_NE(device, nullptr);
    const std::array<uint8_t, 3> data = {'X', 'Y', 'Z'};
    ASSERT_EQ(device->write_at(4, data), 3U);
    // Starts on the last of the 20 bytes and runs two past it: offset 19 is overwritten, 20 and 21
    // are appended, and the file ends up 22 bytes long.
    ASSERT_EQ(device->write_at(19, data), 3U);
  }  // closing the device closes the file
  EXPECT_EQ(tamblet_test::read_host_text(path), "aaaaXYZaaaaaaaaaaaaXYZ");
}

// Host calls that move at most 1000 bytes at a time and are interrupted
// before every other transfer, as a signal or a nearly full disk can make
// them; `fail_after` bytes in, writes fail as a full disk does.
struct ChoppyHost {
  // Counts reads and writes together, interrupted ones included. The state is static because the
  // device is given the addresses of static functions, which carry no object with them.
  static inline int calls = 0;
  static inline uint64_t written = 0;
  static inline uint64_t fail_after = UINT64_MAX;

  static void reset(uint64_t fail_at = UINT64_MAX) {
    calls = 0;
    written = 0;
    fail_after = fail_at;
  }
  static bool interrupt() {
    // Odd calls fail and even ones go through: after a reset, call 1 gives EINTR, call 2
    // transfers, call 3 gives EINTR again. A device that gave up on EINTR would not move a single
    // byte.
    if (++calls % 2 == 1) {
      errno = EINTR;
      return true;
    }
    return false;
  }
  static ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
    if (interrupt()) return -1;
    return ::pread(fd, buf, std::min<size_t>(count, 1000), offset);
  }
  static ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
    if (interrupt()) return -1;
    // At the limit the count computed below would be 0, and a write of nothing returns 0 with no
    // error. ENOSPC turns it into a refusal.
    if (written >= fail_after) {
      errno = ENOSPC;
      return -1;
    }
    // With a limit of 2500 the pieces of a 4096-byte write are 1000, 1000 and 500; the next
    // attempt that is not interrupted gets ENOSPC.
    const size_t n = std::min<size_t>({count, 1000, static_cast<size_t>(fail_after - written)});
    const ssize_t done = ::pwrite(fd, buf, n, offset);
    if (done > 0) written += static_cast<uint64_t>(done);
    return done;
  }
};

std::shared_ptr<HostFileDevice> choppy_device(const fs::path& path) {
  // No O_CREAT, so the file must exist already. The descriptor is handed to the device and not
  // closed here.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  return std::make_shared<HostFileDevice>(
      fd, ostrel_fs::dev::HostCalls{&ChoppyHost::pread, &ChoppyHost::pwrite});
}

TEST_F(HostFileDeviceTest, ShortAndInterruptedTransfersAreFinished) {
  const auto path = file_with("choppy.img", "");
  ChoppyHost::reset();
  auto device = choppy_device(path);
  std::vector<uint8_t> data(10000);
  // Byte i holds 7i modulo 256, which repeats after 256 bytes. Since 1000 is no multiple of 256, a
  // piece put 1000 bytes off would not match.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(device->write_at(100, data), data.size());
  EXPECT_EQ(fs::file_size(path), 10100U);

  std::vector<uint8_t> back(10000);
  EXPECT_EQ(device->read_at(100, back), back.size());
  EXPECT_EQ(back, data);
  std::vector<uint8_t> tail(5000);
  // Offset 7000 to the end at 10100 is 3100 bytes. The host's 1000-byte answers are short as well,
  // so a short count alone does not tell the device that the file has ended.
  EXPECT_EQ(device->read_at(7000, tail), 3100U) << "fewer bytes only where the file ends";
  EXPECT_TRUE(std::equal(tail.begin(), tail.begin() + 3100, data.begin() + 6900));
  // Writing 10000 bytes takes at least ten pieces, each after an interruption, so 20 calls;
  // reading them back takes 20 more, and the tail read pushes the count past 40.
  EXPECT_GT(ChoppyHost::calls, 40) << "the transfers really came in pieces";
}

TEST_F(HostFileDeviceTest, AWriteTheHostStopsPartWayIsADevError) {
  const auto path = file_with("full.img", "");
  ChoppyHost::reset(2500);
  auto device = choppy_device(path);
  const std::vector<uint8_t> data(4096, 0x5A);
  // A partial write comes back as an error and not as a count of 2500, so the result does not tell
  // the caller how much was stored.
  EXPECT_FALSE(device->write_at(0, data).has_value());
  EXPECT_EQ(fs::file_size(path), 2500U) << "what the host took stays";

  ChoppyHost::reset();
  EXPECT_EQ(device->write_at(0, data), data.size()) << "the device stays usable";
}

TEST_F(HostFileDeviceTest, OpenExistingNeitherCreatesNorTruncates) {
  const auto missing = dir_ / "missing.img";
  const auto result = HostFileDevice::open_existing(missing.string());
  EXPECT_FALSE(result.has_value());
  EXPECT_FALSE(fs::exists(missing));

  const auto path = file_with("kept.img", "keep me");
  ASSERT_NE(open(path), nullptr);
  EXPECT_EQ(fs::file_size(path), 7U);
}

// The access mode of this process's open descriptors on `path`, from
// /proc/self/fdinfo (as root, permissions would not show an O_RDWR open).
std::vector<int> access_modes_of(const fs::path& path) {
  std::vector<int> modes;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // Compares the link's text with the path as given, so the path must be absolute and free of
    // symlinks. With the error_code form, a descriptor closed since the listing gives an empty
    // path and is skipped instead of throwing.
    if (fs::read_symlink(fd.path(), error) != path) continue;
    std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
    std::string key;
    while (info >> key) {
      // The file is a series of names and values split at white space. The number after flags: is
      // octal; 02000002, for example, leaves 2 under O_ACCMODE, which is O_RDWR.
      if (key != "flags:") continue;
      std::string octal;
      info >> octal;
      modes.push_back(std::stoi(octal, nullptr, 8) & O_ACCMODE);
    }
  }
  return modes;
}

TEST_F(HostFileDeviceTest, ReadOnlyOpenNeverWritesOrFlushes) {
  const auto path = file_with("ro.img", "0123456789");
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::replace);
  auto opened = HostFileDevice::open_read_only(path.string());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  const auto device = *opened;
  // Exactly one entry: the stream that wrote the file must be closed by now, as a second
  // descriptor on it would fail the comparison.
  EXPECT_EQ(access_modes_of(path), std::vector<int>{O_RDONLY});

  std::array<uint8_t, 4> buf{};
  ASSERT_EQ(device->read_at(6, buf), 4U);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "6789");
  const std::array<uint8_t, 3> data = {'X', 'Y', 'Z'};
  // One write falls inside the file and one past its end, where success would make the file
  // longer.
  EXPECT_EQ(device->write_at(0, data), std::unexpected(ostrel_fs::dev::DevError{}));
  EXPECT_EQ(device->write_at(100, data), std::unexpected(ostrel_fs::dev::DevError{}));
  EXPECT_TRUE(device->sync().has_value());
  EXPECT_EQ(tamblet_test::read_host_text(path), "0123456789");

  EXPECT_FALSE(HostFileDevice::open_read_only((dir_ / "missing.img").string()).has_value());
  EXPECT_FALSE(fs::exists(dir_ / "missing.img"));
}

TEST_F(HostFileDeviceTest, UnpositionableOffsetIsADevErrorAndTheDeviceStaysUsable) {
  const auto device = open(file_with("ten.img", "0123456789"));
  ASSERT_NE(device, nullptr);
  std::array<uint8_t, 4> buf{};
  // Equals 2^64 - 11, more than a signed 64-bit off_t can hold; converted unchecked it would
  // become -11. Adding the buffer's 4 bytes does not wrap past 2^64, so a check for overflow of
  // the sum alone would miss it.
  const uint64_t huge = std::numeric_limits<uint64_t>::max() - 10;
  EXPECT_FALSE(device->read_at(huge, buf).has_value());
  EXPECT_FALSE(device->write_at(huge, buf).has_value());
  ASSERT_EQ(device->read_at(0, buf), 4U);
  EXPECT_EQ(buf[0], '0');
}

TEST_F(HostFileDeviceTest, BlockReadBeyondTheEndOfTheFileIsFatal) {
  const auto device = open(file_with("short.img", std::string(4096 + 100, 'q')));
  ASSERT_NE(device, nullptr);
  std::array<uint8_t, 48> buf{};
  // The file has 4196 bytes. Block 1 offset 52 is byte 4148, and 48 more reach 4196 exactly; from
  // offset 53 the read would also need byte 4196, which is not there.
  ostrel_fs::dev::read_block_bytes(*device, 1, 52, buf);  // ends exactly at the file's end
  EXPECT_EQ(buf[47], 'q');
  struct Case {
    uint64_t block;
    uint64_t offset;
    const char* message;
  };
  for (const Case& c : {Case{1, 53, "cannot read block 1 offset 53 from device"},  // one byte short
                        Case{3, 0, "cannot read block 3 offset 0 from device"}}) {  // beyond the end
    try {
      ostrel_fs::dev::read_block_bytes(*device, c.block, c.offset, buf);
      ADD_FAILURE() << c.message << ": the read was not fatal";
    } catch (const FatalError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

// ------------------------------------------------ block access operations

// A record with an 8-byte image: two little-endian u32.
struct PairRecord {
  static constexpr size_t ENCODED_SIZE = 8;
  uint32_t first = 0;
  uint32_t second = 0;
  static PairRecord decode(std::span<const uint8_t, ENCODED_SIZE> image) {
    const auto u32 = [&](size_t at) {
      // Each byte is widened to an unsigned type before the shift. A plain uint8_t would be
      // promoted to int, and a top byte of 0x80 or more would land in the sign bit.
      return uint32_t{image[at]} | uint32_t{image[at + 1]} << 8 | uint32_t{image[at + 2]} << 16 |
             uint32_t{image[at + 3]} << 24;
    };
    return {u32(0), u32(4)};
  }
};

std::vector<uint8_t> pattern(size_t length, uint8_t seed) {
  std::vector<uint8_t> bytes(length);
  // Steps by 7 modulo 256 from the seed: seed 3 gives 3, 10, 17. Neighbours differ, so data
  // shifted by one byte does not compare equal.
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7);
  return bytes;
}

// The device saw exactly one call: `op` of `length` bytes at `offset`.
void expect_one_call(const MemDevice& device, DevOp op, uint64_t offset, uint64_t length) {
  const auto calls = device.calls();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0].op, op);
  EXPECT_EQ(calls[0].offset, offset);
  EXPECT_EQ(calls[0].length, length);
}

TEST(BlockAccessTest, ReadBlockBytesIsOneReadAtTheBlocksOffset) {
  MemDevice device(std::vector<uint8_t>(4 * 4096, 0));
  const auto stored = pattern(300, 3);
  // poke is not among the recorded calls, so the one call checked at the end is the read itself.
  device.poke(3 * 4096 + 100, stored);

  std::vector<uint8_t> buf(300);
  ostrel_fs::dev::read_block_bytes(device, 3, 100, buf);
  EXPECT_EQ(buf, stored);
  expect_one_call(device, DevOp::Read, 3 * 4096 + 100, 300);
}

TEST(BlockAccessTest, WriteBlockBytesIsOneWriteAtTheBlocksOffset) {
  MemDevice device(std::vector<uint8_t>(4 * 4096, 0));
  const auto data = pattern(260, 9);
  ostrel_fs::dev::write_block_bytes(device, 2, 3900, data);  // up to 4160: the caller's concern
  EXPECT_EQ(device.bytes(2 * 4096 + 3900, 260), data);
  EXPECT_EQ(device.bytes(2 * 4096 + 3899, 1), std::vector<uint8_t>{0});
  expect_one_call(device, DevOp::Write, 2 * 4096 + 3900, 260);
}

TEST(BlockAccessTest, LoadBlockRecordReadsTheRecordAtOffsetZero) {
  // With 0xFF all around, a read from another block would decode to 0xFFFFFFFF and not to the
  // values below.
  MemDevice device(std::vector<uint8_t>(6 * 4096, 0xFF));
  const std::array<uint8_t, 8> image = {0x2B, 0xBE, 0x8D, 0x2F, 0x01, 0x00, 0x02, 0x00};
  device.poke(5 * 4096, image);

  const auto record = ostrel_fs::dev::load_block_record<PairRecord>(device, 5);
  EXPECT_EQ(record.first, 0x2F8DBE2BU);
  EXPECT_EQ(record.second, 0x00020001U);
  expect_one_call(device, DevOp::Read, 5 * 4096, 8);
}

TEST(BlockAccessTest, ByteOffsetIsComputedIn64Bits) {
  MemDevice device;
  // Lets the offsets be seen without a device of 2^44 bytes: a call is recorded even when it
  // fails, and its arguments are checked afterwards.
  device.fail_when([](const DevCall&) { return true; });
  std::array<uint8_t, 4> buf{};
  // Block 2^32 times 4096 is 2^44. In 32 bits the block number would already be 0 and the offset
  // just 5.
  const uint64_t block = uint64_t{1} << 32;
  EXPECT_THROW(ostrel_fs::dev::read_block_bytes(device, block, 5, buf), FatalError);
  EXPECT_THROW(ostrel_fs::dev::write_block_bytes(device, block + 1, 6, buf), FatalError);
  const auto calls = device.calls();
  ASSERT_EQ(calls.size(), 2U);
  EXPECT_EQ(calls[0].offset, (uint64_t{1} << 44) + 5);
  EXPECT_EQ(calls[1].offset, (uint64_t{1} << 44) + 4096 + 6);
}

struct FailureCase {
  const char* what;
  std::function<void(MemDevice&)> arrange;
  std::function<void(MemDevice&)> act;
  std::string message;
};

TEST(BlockAccessTest, FailuresAndShortCountsAreFatalWithTheBlockAndOffset) {
  using namespace ostrel_fs::dev;
  const auto fail_all = [](MemDevice& d) { d.fail_when([](const DevCall&) { return true; }); };
  const auto shorten_all = [](MemDevice& d) {
    d.shorten_when([](const DevCall&) { return true; }, 3);
  };
  const auto nothing = [](MemDevice&) {};
  const auto read = [](uint64_t block, uint64_t offset, size_t length) {
    // Captured by copy, because the returned function runs after the outer call's parameters are
    // gone.
    return [=](MemDevice& d) {
      std::vector<uint8_t> buf(length);
      read_block_bytes(d, block, offset, buf);
    };
  };
  const auto write = [](uint64_t block, uint64_t offset, size_t length) {
    return [=](MemDevice& d) { write_block_bytes(d, block, offset, std::vector<uint8_t>(length, 1)); };
  };
  const auto load = [](uint64_t block) {
    return [=](MemDevice& d) { (void)load_block_record<PairRecord>(d, block); };
  };

  // The device has blocks 0 to 7, so the read of block 9 fails with no fault set. Errors and short
  // counts end in the same message, and the last case shows a block number above 32 bits printed
  // in full.
  const std::vector<FailureCase> cases = {
      {"read error", fail_all, read(7, 12, 100), "cannot read block 7 offset 12 from device"},
      {"short read", shorten_all, read(7, 12, 100), "cannot read block 7 offset 12 from device"},
      {"read past the device end", nothing, read(9, 0, 48), "cannot read block 9 offset 0 from device"},
      {"write error", fail_all, write(9, 4000, 96), "cannot write block 9 offset 4000 to device"},
      {"short write", shorten_all, write(0, 0, 48), "cannot write block 0 offset 0 to device"},
      {"load error", fail_all, load(4), "cannot read block 4 offset 0 from device"},
      {"short load", shorten_all, load(2), "cannot read block 2 offset 0 from device"},
      {"large block number", fail_all, read(4294967296, 5, 4),
       "cannot read block 4294967296 offset 5 from device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemDevice device(std::vector<uint8_t>(8 * 4096, 0));
    c.arrange(device);
    try {
      c.act(device);
      ADD_FAILURE() << "no fatal error";
    } catch (const FatalError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
    EXPECT_EQ(device.calls().size(), 1U) << "a failed transfer is not retried";
  }
}

// Runs over several blocks go to the device in one call. A run that fails or
// comes back short is done again block by block, so a failure names the
// block and offset a block-by-block transfer stops at, and a failure of the
// one call alone is not one at all.
TEST(BlockRunTest, OneCallPerRunAndBlockByBlockAfterAFailure) {
  using namespace ostrel_fs::dev;
  // 3 blocks and 100 bytes from offset 100 of block 2: blocks 2 to 5.
  constexpr uint64_t LENGTH = 3 * 4096;
  // Matches the whole run alone: the pieces of the block-by-block pass are 3996, 4096, 4096 and
  // 100 bytes, none of them 12288.
  const auto run_call = [](const DevCall& c) { return c.length == LENGTH; };
  // Block 4 is bytes 16384 to 20479. The run, 8292 to 20579, overlaps it, while the piece for
  // block 3 ends just before 16384 and does not.
  const auto touches_block_4 = [](const DevCall& c) {
    return c.offset < 5 * 4096 && c.offset + c.length > 4 * 4096;
  };
  struct RunCase {
    const char* what;
    std::function<void(MemDevice&)> arrange;
    std::string read_message;  // empty: no fatal error
    std::string write_message;
    size_t calls;
  };
  // The last number counts the attempt at the run plus the pieces tried after it: 1 + 4 when the
  // pieces succeed, 1 + 3 when block 4 stops them, 1 + 1 when the first piece is short too.
  const std::vector<RunCase> cases = {
      {"whole", [](MemDevice&) {}, "", "", 1},
      {"only the run fails", [&](MemDevice& d) { d.fail_when(run_call); }, "", "", 5},
      {"only the run is short", [&](MemDevice& d) { d.shorten_when(run_call, 10); }, "", "", 5},
      {"block 4 fails", [&](MemDevice& d) { d.fail_when(touches_block_4); },
       "cannot read block 4 offset 0 from device", "cannot write block 4 offset 0 to device", 4},
      {"everything is short", [](MemDevice& d) { d.shorten_when([](const DevCall&) { return true; }, 3); },
       "cannot read block 2 offset 100 from device", "cannot write block 2 offset 100 to device", 2},
  };
  std::vector<uint8_t> stored(8 * 4096);
  // Repeats after 251 bytes, which does not divide 4096, so neighbouring blocks hold different
  // bytes and a block read twice is noticed.
  for (size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<uint8_t>(i * 13 % 251);
  const std::vector<uint8_t> data(LENGTH, 0x77);
  for (const auto& c : cases) {
    for (const bool reading : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (reading ? ", read" : ", write"));
      MemDevice device(stored);
      c.arrange(device);
      std::vector<uint8_t> buf(LENGTH);
      const auto& message = reading ? c.read_message : c.write_message;
      try {
        if (reading) {
          read_block_run(device, 2, 100, buf);
        } else {
          write_block_run(device, 2, 100, data);
        }
        // Reached when nothing was thrown, so a case that expects a message fails here; the catch
        // below fails a case that expects none.
        EXPECT_EQ(message, "") << "no fatal error";
        device.clear_faults();
        std::vector<uint8_t> want = reading ? std::vector<uint8_t>(stored.begin() + 2 * 4096 + 100,
                                                                   stored.begin() + 2 * 4096 + 100 + LENGTH)
                                            : data;
        EXPECT_TRUE((reading ? buf : device.bytes(2 * 4096 + 100, LENGTH)) == want);
      } catch (const FatalError& error) {
        EXPECT_EQ(std::string(error.what()), message);
      }
      // Outside the try, so the count is checked for fatal cases too.
      EXPECT_EQ(device.calls().size(), c.calls);
    }
  }
}

}  // namespace
