// BlockIter, BitVec, the spinning RwLock, the logging facade and UTF-8
// validation.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ostrel-fs/src/util.hpp"
#include "ostrel-fs/src/util/bitvec.hpp"
#include "ostrel-fs/src/util/fatal.hpp"
#include "ostrel-fs/src/util/log.hpp"
#include "ostrel-fs/src/util/rwlock.hpp"
#include "ostrel-fs/src/util/thread.hpp"
#include "ostrel-fs/src/util/utf8.hpp"

namespace {

using ostrel_fs::util::BitVec;
using ostrel_fs::util::BlockIter;
using ostrel_fs::util::BlockSpan;
using ostrel_fs::util::FatalError;
using ostrel_fs::util::RawSpinRwLock;
using ostrel_fs::util::RwLock;

// ---------------------------------------------------------------- BlockIter

struct Span3 {
  // `start` and `stop` are byte offsets within the block, with `stop` exclusive. A span's block
  // size is not kept here, since it is the same for a whole case.
  uint64_t block, start, stop;
};

// `log2` gives the block size: 12 means 4096 bytes and 9 means 512.
struct BlockIterCase {
  uint64_t begin, end;
  uint8_t log2;
  std::vector<Span3> expected;
};

// Takes the iterator by value, so the caller's own does not advance. The largest range below needs
// five spans, so the limit does not cut off a correct result.
std::vector<BlockSpan> collect(BlockIter iter) {
  std::vector<BlockSpan> spans;
  while (auto span = iter.next()) {
    spans.push_back(*span);
    if (spans.size() > 16) break;  // a runaway iterator fails instead of looping
  }
  return spans;
}

TEST(BlockIterTest, YieldsTheSpansOfEachRange) {
  // Offsets beyond 32 bits, to catch a block number or cursor that gets truncated.
  constexpr uint64_t TB = uint64_t{1} << 40;
  // Ends are exclusive. For 100..8292 with 4096-byte blocks, the first span runs from 100 to the
  // end of block 0, block 1 is whole, and block 2 stops at 8292 - 8192 = 100. Empty and reversed
  // ranges, such as 10..5, give no span.
  const std::vector<BlockIterCase> cases = {
      {0, 4096, 12, {{0, 0, 4096}}},
      {4095, 4097, 12, {{0, 4095, 4096}, {1, 0, 1}}},
      {5000, 5000, 12, {}},
      {100, 8292, 12, {{0, 100, 4096}, {1, 0, 4096}, {2, 0, 100}}},
      {0, 0, 12, {}},
      {0, 1, 12, {{0, 0, 1}}},
      {4096, 8192, 12, {{1, 0, 4096}}},
      {4096, 4097, 12, {{1, 0, 1}}},
      {0, 8192, 12, {{0, 0, 4096}, {1, 0, 4096}}},
      {10, 5, 12, {}},
      {4097, 4100, 12, {{1, 1, 4}}},
      {500, 1100, 9, {{0, 500, 512}, {1, 0, 512}, {2, 0, 76}}},
      {TB + 5, TB + 4100, 12, {{TB >> 12, 5, 4096}, {(TB >> 12) + 1, 0, 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.begin << ".." << c.end << " log2 " << int{c.log2});
    const auto spans = collect(BlockIter(c.begin, c.end, c.log2));
    // Fatal, because the loop below indexes both lists by the same count.
    ASSERT_EQ(spans.size(), c.expected.size());
    for (size_t i = 0; i < spans.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "span " << i);
      EXPECT_EQ(spans[i].block, c.expected[i].block);
      EXPECT_EQ(spans[i].start, c.expected[i].start);
      EXPECT_EQ(spans[i].stop, c.expected[i].stop);
      EXPECT_EQ(spans[i].log2_block_size, c.log2);
      EXPECT_EQ(spans[i].length(), c.expected[i].stop - c.expected[i].start);
    }
  }
}

TEST(BlockIterTest, SpansCoverTheRangeBackToBack) {
  // For ranges around block boundaries, the absolute spans tile [begin, end).
  for (uint64_t begin : {0, 1, 4095, 4096, 4097, 12288}) {
    for (uint64_t end : {0, 1, 4095, 4096, 4097, 8191, 8192, 8193, 20000}) {
      SCOPED_TRACE(testing::Message() << begin << ".." << end);
      uint64_t covered = begin;
      for (const auto& span : collect(BlockIter(begin, end, 12))) {
        // Each span must begin exactly where the last one ended, which rules out both gaps and
        // overlaps.
        EXPECT_EQ(span.block * 4096 + span.start, covered);
        EXPECT_LT(span.start, span.stop);
        EXPECT_LE(span.stop, 4096U);
        covered = span.block * 4096 + span.stop;
      }
      // For a reversed or empty range no span comes and `covered` stays at `begin`. For 4097..1
      // that is 4097, the larger of the two.
      EXPECT_EQ(covered, std::max(begin, end));
    }
  }
}

TEST(BlockIterTest, ExhaustedIteratorStaysExhaustedAndKeepsItsState) {
  BlockIter iter(100, 200, 12);
  ASSERT_TRUE(iter.next().has_value());
  // The one span ends at the limit, inside block 0, so the cursor stops at 200 and not at the
  // block's end.
  EXPECT_EQ(iter.cursor, 200U);
  EXPECT_FALSE(iter.next().has_value());
  EXPECT_FALSE(iter.next().has_value());
  EXPECT_EQ(iter.cursor, 200U);
  EXPECT_EQ(iter.limit, 200U);

  BlockIter backwards(10, 5, 12);
  EXPECT_FALSE(backwards.next().has_value());
  // A reversed range must not move the cursor or swap the bounds.
  EXPECT_EQ(backwards.cursor, 10U);
  EXPECT_EQ(backwards.limit, 5U);
}

// ---------------------------------------------------------------- BitVec

TEST(BitVecTest, BitOrderIsLeastSignificantFirst) {
  // Bit i is in byte i / 8 under mask 1 << (i % 8). So 0x80 in byte 1 is bit 8 + 7 = 15, and 0x02
  // in byte 2 is bit 16 + 1 = 17.
  const auto bits = BitVec::from_bytes({0x01, 0x80, 0x02});
  EXPECT_EQ(bits.size(), 24U);
  std::vector<size_t> set;
  for (size_t i = 0; i < bits.size(); ++i) {
    if (bits.get(i)) set.push_back(i);
  }
  EXPECT_EQ(set, (std::vector<size_t>{0, 15, 17}));

  auto map = BitVec::zeros(16);
  map.set(9, true);  // bit 9: byte 1, mask 0x02
  map.set(0, true);
  map.set(7, true);
  // Bits 0 and 7 share byte 0: 0x01 | 0x80 = 0x81.
  EXPECT_EQ(std::vector<uint8_t>(map.bytes().begin(), map.bytes().end()),
            (std::vector<uint8_t>{0x81, 0x02}));
  map.set(7, false);
  EXPECT_EQ(map.bytes()[0], 0x01);
  EXPECT_EQ(map.count_ones(), 2U);
}

// `size()` gives the rounded count, so a request for 1 bit makes 8 usable bits, and one for 32768
// fills exactly 4096 bytes.
TEST(BitVecTest, ZerosRoundsUpToWholeBytes) {
  EXPECT_EQ(BitVec::zeros(0).size(), 0U);
  EXPECT_EQ(BitVec::zeros(1).size(), 8U);
  EXPECT_EQ(BitVec::zeros(10).bytes().size(), 2U);
  EXPECT_EQ(BitVec::zeros(32768).bytes().size(), 4096U);
  EXPECT_EQ(BitVec::zeros(100).count_ones(), 0U);
}

TEST(BitVecTest, FromBytesAndBytesRoundTrip) {
  // 4099 bytes are 512 whole 64-bit words and a tail of 3, so both parts go through the round
  // trip.
  std::vector<uint8_t> image(4096 + 3);
  // An odd multiplier runs through all 256 byte values before it repeats, so a misplaced byte is
  // noticed.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 37 + 11);
  auto bits = BitVec::from_bytes(image);
  EXPECT_EQ(std::vector<uint8_t>(bits.bytes().begin(), bits.bytes().end()), image);

  // A copy taken after a change carries the change and nothing else.
  bits.set(8 * 4096 + 1, !bits.get(8 * 4096 + 1));
  // Bit 8 * 4096 + 1 is bit 1 of byte 4096, the first byte of the tail, hence the mask 0x02.
  image[4096] ^= 0x02;
  const auto copy = BitVec::from_bytes(std::vector<uint8_t>(bits.bytes().begin(), bits.bytes().end()));
  EXPECT_EQ(std::vector<uint8_t>(copy.bytes().begin(), copy.bytes().end()), image);
}

TEST(BitVecTest, FirstSetFindsTheLowestSetBit) {
  auto empty = BitVec::zeros(0);
  EXPECT_FALSE(empty.first_set().has_value());

  // That makes 152 bits: 0 to 63 and 64 to 127 in the words, 128 to 151 in the tail.
  auto bits = BitVec::zeros(8 * 19);  // two whole 64-bit words and a 3-byte tail
  EXPECT_FALSE(bits.first_set().has_value());
  bits.set(150, true);  // in the tail
  EXPECT_EQ(bits.first_set(), 150U);
  bits.set(70, true);  // in the second word
  EXPECT_EQ(bits.first_set(), 70U);
  bits.set(3, true);
  EXPECT_EQ(bits.first_set(), 3U);
  // Now the bits are cleared from the lowest up, so each search has to move on to the next word or
  // the tail.
  bits.set(3, false);
  EXPECT_EQ(bits.first_set(), 70U);
  bits.set(70, false);
  EXPECT_EQ(bits.first_set(), 150U);
  bits.set(150, false);
  EXPECT_FALSE(bits.first_set().has_value());
  // After a search that found nothing, a newly set bit is found again.
  bits.set(0, true);
  EXPECT_EQ(bits.first_set(), 0U);

  // 0x40 in byte 9 is bit 6 there, so the answer is 9 * 8 + 6 = 78. The search is made on a copy,
  // which must carry the bits with it.
  const auto high = BitVec::from_bytes(std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40});
  auto copy = high;
  EXPECT_EQ(copy.first_set(), 78U);
}

TEST(BitVecTest, FirstSetHintNeverHidesALowerBit) {
  // A free-map-like sequence: take the lowest bit, sometimes return one.
  auto bits = BitVec::zeros(512);
  for (size_t i = 20; i < 512; ++i) bits.set(i, true);
  // Later searches may start from here. Clearing 20 moves the answer up to 21, and setting 5 has
  // to bring the start back down, or the search would pass over it.
  EXPECT_EQ(bits.first_set(), 20U);
  bits.set(20, false);
  EXPECT_EQ(bits.first_set(), 21U);
  bits.set(5, true);  // below the hint
  EXPECT_EQ(bits.first_set(), 5U);
  bits.set(5, false);
  EXPECT_EQ(bits.first_set(), 21U);
}

TEST(BitVecTest, FirstSetAgreesWithAModelUnderRandomChanges) {
  // The fixed seed makes the sequence the same in each run, so a reported step can be reproduced.
  std::mt19937 random(12345);
  auto bits = BitVec::zeros(777);
  // Sized from `bits` and not from 777, because the vector rounds up to 784 bits and the random
  // index uses them all.
  std::vector<bool> model(bits.size(), false);
  for (int step = 0; step < 5000; ++step) {
    const size_t index = random() % bits.size();
    // True about two times in three, so set bits outnumber clear ones after a while.
    const bool value = random() % 3 != 0;
    bits.set(index, value);
    model[index] = value;
    // Searching at every seventh step lets several changes pile up in between, so whatever the
    // last search remembered must survive a run of sets and clears.
    if (step % 7 == 0) {
      // Stays empty when the model has no set bit, and then `first_set` must be empty too.
      std::optional<size_t> lowest;
      for (size_t i = 0; i < model.size(); ++i) {
        if (model[i]) {
          lowest = i;
          break;
        }
      }
      ASSERT_EQ(bits.first_set(), lowest) << "step " << step;
    }
  }
  for (size_t i = 0; i < model.size(); ++i) ASSERT_EQ(bits.get(i), model[i]) << i;
}

TEST(BitVecTest, OutOfRangeIndexIsFatal) {
  // With 16 bits the last valid index is 15, so 16 is the nearest one out of range.
  auto bits = BitVec::zeros(16);
  // An action that returns normally is a failure, and the message has to name both the index and
  // the size. An exception of another type is not caught here and fails the test.
  const auto expect_fatal = [](auto&& action, const std::string& what) {
    try {
      action();
      ADD_FAILURE() << "no fatal error for " << what;
    } catch (const FatalError& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find("bit index 16"), std::string::npos) << message;
      EXPECT_NE(message.find("out of range"), std::string::npos) << message;
      EXPECT_NE(message.find("16 bits"), std::string::npos) << message;
    }
  };
  expect_fatal([&] { (void)bits.get(16); }, "get");
  expect_fatal([&] { bits.set(16, true); }, "set");
  // The refused `set` must not have changed a bit.
  EXPECT_EQ(bits.count_ones(), 0U);
  // An empty vector has no valid index, not even 0.
  EXPECT_THROW((void)BitVec::zeros(0).get(0), FatalError);
  // The largest index: a check written as index + 1 > size would wrap round to 0 and let it
  // through.
  EXPECT_THROW((void)bits.get(SIZE_MAX), FatalError);
}

// ---------------------------------------------------------------- RwLock

TEST(RawSpinRwLockTest, ReadersShareAndWritersExclude) {
  // One thread plays all the parts, using the try functions where the lock is taken: they return
  // at once, so a wrong answer is a failed check and not a hang.
  RawSpinRwLock lock;
  lock.lock_shared();
  // A successful try takes the lock, so there are now two readers and two calls of `unlock_shared`
  // are needed.
  EXPECT_TRUE(lock.try_lock_shared());
  EXPECT_FALSE(lock.try_lock());
  lock.unlock_shared();
  EXPECT_FALSE(lock.try_lock());  // one reader still holds it
  lock.unlock_shared();
  ASSERT_TRUE(lock.try_lock());
  // Both refused attempts must leave the state as it was, or the single `unlock` below would not
  // free the lock.
  EXPECT_FALSE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock_shared());
  lock.unlock();
  EXPECT_TRUE(lock.try_lock_shared());
  lock.unlock_shared();
}

// A guard moved to another holds the lock once; the lock analysis does not
// follow a guard that is moved.
void write_release_and_move_a_read_guard(RwLock<std::vector<int>>& lock)
    OSTREL_NO_THREAD_SAFETY_ANALYSIS {
  auto w = lock.write();
  w->push_back(3);
  // Releases while `w` is still in scope, so its destructor must not release a second time.
  w.unlock();
  auto r1 = lock.read();  // would spin forever if unlock() had not released
  // Both guards are destroyed at the end of the function, but `r1` has given up its hold and `r2`
  // alone may release it.
  auto r2 = std::move(r1);
  EXPECT_EQ(r2->size(), 3U);
}

TEST(RwLockTest, GuardsGiveAccessAndReleaseEarly) {
  RwLock<std::vector<int>> lock(std::vector<int>{1, 2});
  write_release_and_move_a_read_guard(lock);
  auto w = lock.write();  // both read guards are gone
  EXPECT_EQ((*w)[2], 3);
}

TEST(RwLockTest, WritersAreMutuallyExclusiveAndReadersSeeNoWriter) {
  struct Shared {
    uint64_t counter = 0;
    uint64_t shadow = 0;  // always equal to counter outside a write
  };
  RwLock<Shared> lock;
  // Atomic, so that the check itself stays well defined even if the lock lets two threads in.
  std::atomic<int> writers_inside{0};
  std::atomic<bool> overlap{false};
  constexpr int WRITERS = 4, READERS = 2, ROUNDS = 5000;

  std::vector<std::thread> threads;
  for (int t = 0; t < WRITERS; ++t) {
    threads.push_back(ostrel_fs::util::spawn([&] {
      for (int i = 0; i < ROUNDS; ++i) {
        auto guard = lock.write();
        // fetch_add returns the count before the addition, so anything but 0 means that another
        // writer is inside.
        if (writers_inside.fetch_add(1) != 0) overlap = true;
        // Reading, then writing back in separate steps lets two overlapping writers lose an
        // update, which the final total would show.
        const uint64_t seen = guard->counter;
        guard->counter = seen + 1;
        guard->shadow = seen + 1;
        // Counted out while the guard is still held. Done after the release, the next thread could
        // enter, still see 1 and report a false overlap.
        writers_inside.fetch_sub(1);
      }
    }));
  }
  for (int t = 0; t < READERS; ++t) {
    threads.push_back(ostrel_fs::util::spawn([&] {
      for (int i = 0; i < ROUNDS; ++i) {
        auto guard = lock.read();
        // Unequal fields would mean that this reader came in between a writer's two assignments.
        if (writers_inside.load() != 0 || guard->counter != guard->shadow) overlap = true;
      }
    }));
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap.load());
  // 4 writers of 5000 rounds each give 20000; fewer means lost updates.
  EXPECT_EQ(lock.read()->counter, uint64_t{WRITERS} * ROUNDS);
}

// Shared state lives on the heap so that, should the lock deadlock, the
// stuck threads can be abandoned and the test fails instead of hanging.
struct ReadAgainScenario {
  // Starts at 7 and the writer stores 8, so the value read tells which side of the write it comes
  // from.
  RwLock<int> lock{7};
  std::atomic<bool> writer_started{false};
  std::atomic<bool> writer_acquired{false};
  std::atomic<bool> writer_acquired_during_reads{false};
  // Kept here because the reader thread starts the writer, while the test joins it.
  std::thread writer;
};

// Takes the read lock, starts a writer, and takes the read lock again while
// the writer waits: what the lock analysis forbids and the test is about.
void read_twice_while_a_writer_waits(const std::shared_ptr<ReadAgainScenario>& s,
                                     std::promise<int>& promise) OSTREL_NO_THREAD_SAFETY_ANALYSIS {
  // Held until the function returns, so the writer cannot get in before then.
  auto first = s->lock.read();
  // Captures `s` by value: the writer's own share keeps the lock alive if the test gives up
  // waiting.
  s->writer = ostrel_fs::util::spawn([s] {
    s->writer_started = true;
    auto guard = s->lock.write();
    s->writer_acquired = true;
    *guard = 8;
  });
  while (!s->writer_started) std::this_thread::yield();
  // Give the writer time to reach its spin loop.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // A lock that holds new readers back for a waiting writer would hang here: this read would wait
  // for the writer, and the writer for `first`.
  auto second = s->lock.read();
  const int value = *second;
  // Checked while both read guards are held, when the writer must still be outside.
  if (s->writer_acquired) s->writer_acquired_during_reads = true;
  promise.set_value(value);
}

TEST(RwLockTest, ReaderMayReadAgainWhileAWriterWaits) {
  auto s = std::make_shared<ReadAgainScenario>();
  std::promise<int> second_read;
  // The future has to be taken before the promise is moved into the thread.
  auto result = second_read.get_future();
  // `mutable` lets the lambda pass its own promise on as a non-const reference.
  std::thread reader = ostrel_fs::util::spawn([s, promise = std::move(second_read)]() mutable {
    read_twice_while_a_writer_waits(s, promise);
  });

  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    reader.detach();
    ADD_FAILURE() << "a second read lock deadlocked behind a waiting writer";
    return;  // the stuck threads keep the scenario alive
  }
  // The reader goes first: it assigns `s->writer`, so joining it makes that handle ready to use,
  // and its return releases the guards the writer waits for.
  reader.join();
  s->writer.join();
  EXPECT_EQ(result.get(), 7);
  EXPECT_FALSE(s->writer_acquired_during_reads.load());
  EXPECT_TRUE(s->writer_acquired.load());
  EXPECT_EQ(*s->lock.read(), 8);
}

// ---------------------------------------------------------------- logging

namespace tlog = ostrel_fs::util::log;

// Counts across the whole program, since a formatter has no test object to report to; LogTest
// resets it before each test.
std::atomic<int> g_format_calls{0};

// A value whose printed form counts how often it was produced.
struct Counted {
  int value;
};

}  // namespace

// A specialization of fmt's template cannot stand inside the unnamed namespace, which is why that
// closes above and opens again below.
template <>
struct fmt::formatter<Counted> {
  // Consumes nothing, so a plain {} is the form this supports.
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Context>
  auto format(const Counted& c, Context& ctx) const {
    ++g_format_calls;
    return fmt::format_to(ctx.out(), "{}", c.value);
  }
};

namespace {

// Keeps what it is sent in a plain vector without a lock, which suits these tests as they log from
// one thread.
class RecordingLogger final : public tlog::Logger {
 public:
  struct Kept {
    tlog::Level level;
    std::string target;
    std::string message;
  };

  explicit RecordingLogger(bool enabled = true) : enabled_(enabled) {}
  bool enabled(tlog::Level, std::string_view) const override { return enabled_; }
  void log(const tlog::Record& record) override {
    // The target is copied into a string, so a kept record does not depend on the caller's text.
    records.push_back({record.level, std::string(record.target), record.message});
  }

  std::vector<Kept> records;

 private:
  bool enabled_;
};

// Leaves no logger installed, whatever the test did.
class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    // The logger is shared by the whole program, so one left by an earlier test would change the
    // results here.
    tlog::set_logger(nullptr);
    g_format_calls = 0;
  }
  void TearDown() override { tlog::set_logger(nullptr); }
};

TEST_F(LogTest, WithoutALoggerNothingIsFormatted) {
  EXPECT_FALSE(tlog::has_logger());
  EXPECT_EQ(tlog::logger(), nullptr);
  tlog::trace("ostrel_fs_sfs", "alloc block {}", Counted{5});
  tlog::warn("ostrel_fs_sfs", "cannot find {}", Counted{6});
  // The arguments are passed but not turned into text, so logging that is off costs no formatting.
  EXPECT_EQ(g_format_calls.load(), 0);
}

TEST_F(LogTest, InstalledLoggerReceivesLevelTargetAndMessage) {
  // The test keeps its own share of the logger, so `records` can still be read after the logger is
  // taken out.
  auto sink = std::make_shared<RecordingLogger>();
  tlog::set_logger(sink);
  EXPECT_TRUE(tlog::has_logger());
  tlog::trace("ostrel_fs_sfs", "alloc block {}", Counted{42});
  tlog::warn("other_target", "cannot find corresponding device inode in call_inoctl");
  tlog::emit(tlog::Level::Info, "t", "{} and {}", 1, "two");

  ASSERT_EQ(sink->records.size(), 3U);
  EXPECT_EQ(sink->records[0].level, tlog::Level::Trace);
  EXPECT_EQ(sink->records[0].target, "ostrel_fs_sfs");
  EXPECT_EQ(sink->records[0].message, "alloc block 42");
  EXPECT_EQ(sink->records[1].level, tlog::Level::Warn);
  EXPECT_EQ(sink->records[1].target, "other_target");
  EXPECT_EQ(sink->records[1].message, "cannot find corresponding device inode in call_inoctl");
  EXPECT_EQ(sink->records[2].level, tlog::Level::Info);
  EXPECT_EQ(sink->records[2].message, "1 and two");
  // Of the three messages just the first has a Counted argument, and it must be formatted once,
  // not once for a check and again for the record.
  EXPECT_EQ(g_format_calls.load(), 1);

  tlog::set_logger(nullptr);
  tlog::trace("ostrel_fs_sfs", "free block {}", Counted{1});
  EXPECT_EQ(sink->records.size(), 3U);
  EXPECT_EQ(g_format_calls.load(), 1);
}

// Here a logger is installed but its `enabled` says no. That answer must be asked for before
// formatting, because `log` records whatever reaches it.
TEST_F(LogTest, LoggerThatDeclinesGetsNothingFormatted) {
  auto sink = std::make_shared<RecordingLogger>(false);
  tlog::set_logger(sink);
  tlog::trace("ostrel_fs_sfs", "alloc block {}", Counted{1});
  EXPECT_TRUE(sink->records.empty());
  EXPECT_EQ(g_format_calls.load(), 0);
}

// ---------------------------------------------------------------- UTF-8

TEST(Utf8Test, ValidationTable) {
  struct Case {
    std::string bytes;
    bool valid;
    const char* what;
  };
  // The cases sit on both sides of each limit. E0 9F BF would decode to U+07FF, which fits in two
  // bytes and is therefore overlong, while E0 A0 80 is U+0800 and valid. F4 90 80 80 would be
  // 0x110000, one past the last code point. The text with a NUL inside is given a length, since a
  // string built from a bare literal would stop at the NUL.
  const std::vector<Case> cases = {
      {"", true, "empty"},
      {"hello.txt", true, "ASCII"},
      {std::string("a\0b", 3), true, "NUL is a character"},
      {"\x7F", true, "highest one-byte"},
      {"\xC2\x80", true, "lowest two-byte"},
      {"\xC3\xA9", true, "e acute"},
      {"\xDF\xBF", true, "highest two-byte"},
      {"\xE0\xA0\x80", true, "lowest three-byte"},
      {"\xE2\x82\xAC", true, "euro sign"},
      {"\xED\x9F\xBF", true, "U+D7FF below the surrogates"},
      {"\xEE\x80\x80", true, "U+E000 above the surrogates"},
      {"\xEF\xBF\xBF", true, "U+FFFF"},
      {"\xF0\x90\x80\x80", true, "lowest four-byte"},
      {"\xF0\x9D\x84\x9E", true, "G clef"},
      {"\xF4\x8F\xBF\xBF", true, "U+10FFFF"},
      {"\x80", false, "lone continuation"},
      {"a\xBF", false, "continuation after ASCII"},
      {"\xC0\x80", false, "overlong NUL"},
      {"\xC1\xBF", false, "overlong two-byte"},
      {"\xE0\x80\x80", false, "overlong three-byte"},
      {"\xE0\x9F\xBF", false, "overlong three-byte, top"},
      {"\xED\xA0\x80", false, "high surrogate"},
      {"\xED\xBF\xBF", false, "low surrogate"},
      {"\xF0\x80\x80\x80", false, "overlong four-byte"},
      {"\xF0\x8F\xBF\xBF", false, "overlong four-byte, top"},
      {"\xF4\x90\x80\x80", false, "above U+10FFFF"},
      {"\xF5\x80\x80\x80", false, "lead F5"},
      {"\xFF", false, "byte FF"},
      {"\xFE", false, "byte FE"},
      {"\xC3", false, "truncated two-byte"},
      {"\xE2\x82", false, "truncated three-byte"},
      {"\xF0\x9D\x84", false, "truncated four-byte"},
      {"\xE2\x28\xA1", false, "bad second byte"},
      {"\xE2\x82\x28", false, "bad third byte"},
      {"\xF0\x9D\x84\x28", false, "bad fourth byte"},
      {"ok\xC3\xA9\xC3", false, "valid text then a truncated sequence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ostrel_fs::util::is_valid_utf8(c.bytes), c.valid) << c.what;
  }
}

}  // namespace
