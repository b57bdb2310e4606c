// Error names and the behaviour the interface layer supplies to every inode:
// `create`, `async_poll` and `list`, exercised on a small scripted inode.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ostrel-fs/src/util/fatal.hpp"
#include "ostrel-fs/src/vfs.hpp"
#include "support/stub_inode.hpp"

namespace {

using namespace ostrel_fs::vfs;
using ostrel_fs::util::FatalError;

// The position of a row is the numeric code the test expects, so the table has to follow the
// enum's order: Busy stands at index 17 and must cast to 17. Inserting or moving a variant shifts
// every later row. Each name is checked through both fmt and the stream operator.
TEST(FsErrorTest, PrintedFormIsTheVariantNameInCodeOrder) {
  const std::vector<std::pair<FsError, std::string>> names = {
      {FsError::NotSupported, "NotSupported"},   {FsError::NotFile, "NotFile"},
      {FsError::IsDir, "IsDir"},                 {FsError::NotDir, "NotDir"},
      {FsError::EntryNotFound, "EntryNotFound"}, {FsError::EntryExist, "EntryExist"},
      {FsError::NotSameFs, "NotSameFs"},         {FsError::InvalidParam, "InvalidParam"},
      {FsError::NoDeviceSpace, "NoDeviceSpace"}, {FsError::DirRemoved, "DirRemoved"},
      {FsError::DirNotEmpty, "DirNotEmpty"},     {FsError::WrongFs, "WrongFs"},
      {FsError::DeviceError, "DeviceError"},     {FsError::IOCTLError, "IOCTLError"},
      {FsError::NoDevice, "NoDevice"},           {FsError::Again, "Again"},
      {FsError::SymLoop, "SymLoop"},             {FsError::Busy, "Busy"},
      {FsError::Interrupted, "Interrupted"},
  };
  // The loop below only visits rows that exist, so a row lost from the end would go unnoticed
  // without this count.
  ASSERT_EQ(names.size(), 19U);
  for (size_t code = 0; code < names.size(); ++code) {
    const auto& [error, name] = names[code];
    SCOPED_TRACE(name);
    EXPECT_EQ(static_cast<size_t>(error), code);
    EXPECT_EQ(fmt::format("{}", error), name);
    std::ostringstream out;
    out << error;
    EXPECT_EQ(out.str(), name);
  }
  EXPECT_EQ(fmt::format("[{:>8}]", FsError::Busy), "[    Busy]");  // width applies to the name
}

TEST(FsErrorTest, DevErrorBecomesDeviceError) {
  EXPECT_EQ(from_dev_error(ostrel_fs::dev::DevError{}), FsError::DeviceError);
}

// An inode whose answers are scripted by the test and whose calls are counted.
class ScriptedINode final : public tamblet_test::StubINode {
 public:
  // The name is held as an owned string because create2 receives a string_view, whose characters
  // may be gone by the time a test inspects the record.
  struct Create2Call {
    std::string name;
    FileType type;
    uint32_t mode;
    uint64_t data;
  };

  // The answers are read at the moment of each call, so a test may change one between two calls
  // and the next call sees the new value.
  FsResult<Metadata> metadata_result = Metadata{};
  FsResult<PollStatus> poll_result = PollStatus{true, true, false};
  FsResult<std::shared_ptr<INode>> create2_result = std::unexpected(FsError::NotSupported);
  // An element may itself be an error, which lets a test place a failure in the middle of a
  // directory with further names behind it.
  std::deque<FsResult<std::string>> entries;  // get_entry(i) answers entries[i]

  // These records grow over the life of the object and are never reset, so expectations on them
  // cover all calls made so far, not just the latest.
  int metadata_calls = 0;
  int poll_calls = 0;
  std::vector<uint64_t> get_entry_calls;
  std::vector<Create2Call> create2_calls;

  static Metadata of_type(FileType type) {
    Metadata m;
    m.file_type = type;
    return m;
  }

  FsResult<PollStatus> poll() override {
    ++poll_calls;
    return poll_result;
  }
  FsResult<Metadata> metadata() override {
    ++metadata_calls;
    return metadata_result;
  }
  FsResult<std::shared_ptr<INode>> create2(std::string_view name, FileType type, uint32_t mode,
                                           uint64_t data) override {
    create2_calls.push_back({std::string(name), type, mode, data});
    return create2_result;
  }
  // The index is logged before the range check, so the probe past the last entry also appears in
  // get_entry_calls.
  FsResult<std::string> get_entry(uint64_t index) override {
    get_entry_calls.push_back(index);
    if (index >= entries.size()) return std::unexpected(FsError::EntryNotFound);
    return entries[index];
  }
  // Its own class, so that the type identity names ScriptedINode.
  AnyRef as_any_ref() override { return AnyRef(this); }
};

// The default create forwards name, type and mode unchanged to create2 and hands back its result,
// whether an inode or an error. Comparing raw pointers shows that the very same object comes back.
TEST(INodeDefaultsTest, CreateIsCreate2WithDataZero) {
  ScriptedINode dir;
  auto made = std::make_shared<ScriptedINode>();
  dir.create2_result = made;

  const auto created = dir.create("hello.txt", FileType::File, 511);
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(created->get(), made.get());
  ASSERT_EQ(dir.create2_calls.size(), 1U);
  EXPECT_EQ(dir.create2_calls[0].name, "hello.txt");
  EXPECT_EQ(dir.create2_calls[0].type, FileType::File);
  EXPECT_EQ(dir.create2_calls[0].mode, 511U);
  EXPECT_EQ(dir.create2_calls[0].data, 0U);

  // The log still holds the first call, which is why the second one is found at index 1.
  dir.create2_result = std::unexpected(FsError::EntryExist);
  const auto again = dir.create("dev", FileType::CharDevice, 0);
  EXPECT_EQ(again, std::unexpected(FsError::EntryExist));
  ASSERT_EQ(dir.create2_calls.size(), 2U);
  EXPECT_EQ(dir.create2_calls[1].type, FileType::CharDevice);
  EXPECT_EQ(dir.create2_calls[1].data, 0U);
}

TEST(INodeDefaultsTest, AsyncPollCompletesOnItsFirstDriveWithPollsResult) {
  ScriptedINode inode;
  auto operation = inode.async_poll();
  ASSERT_NE(operation, nullptr);
  EXPECT_FALSE(operation->completed());
  EXPECT_EQ(inode.poll_calls, 0) << "poll runs only when the operation is driven";

  const auto status = operation->drive();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, (PollStatus{true, true, false}));
  EXPECT_TRUE(operation->completed());
  EXPECT_EQ(inode.poll_calls, 1);

  // A second drive must throw FatalError. ADD_FAILURE is reached only if nothing was thrown, and
  // an exception of another type would escape this handler and fail the test.
  try {
    operation->drive().ignore_error("the call stops with a fatal error");
    ADD_FAILURE() << "driving a completed operation was not fatal";
  } catch (const FatalError& error) {
    EXPECT_FALSE(std::string(error.what()).empty());
  }
  // The count is still 1, so the fatal stop happens before poll could run again.
  EXPECT_EQ(inode.poll_calls, 1);
}

TEST(INodeDefaultsTest, AsyncPollPassesPollsErrorAndEachOperationIsIndependent) {
  ScriptedINode inode;
  inode.poll_result = std::unexpected(FsError::Busy);
  auto first = inode.async_poll();
  auto second = inode.async_poll();
  EXPECT_EQ(first->drive(), std::unexpected(FsError::Busy));
  EXPECT_TRUE(first->completed());
  EXPECT_FALSE(second->completed());
  // The second operation already exists when the answer changes, yet it must report the new one,
  // because poll is called at drive time and not when async_poll creates the operation.
  inode.poll_result = PollStatus{false, true, true};
  EXPECT_EQ(second->drive(), (PollStatus{false, true, true}));
  EXPECT_EQ(inode.poll_calls, 2);
}

TEST(INodeDefaultsTest, ListRefusesAnythingButADirectory) {
  for (auto type : {FileType::File, FileType::SymLink, FileType::CharDevice, FileType::BlockDevice}) {
    SCOPED_TRACE(static_cast<int>(type));
    ScriptedINode inode;
    inode.metadata_result = ScriptedINode::of_type(type);
    // One readable entry is supplied so that a list lacking the type check would return a name
    // instead of failing for some other reason.
    inode.entries = {std::string(".")};
    EXPECT_EQ(inode.list(), std::unexpected(FsError::NotDir));
    EXPECT_TRUE(inode.get_entry_calls.empty());
  }
}

TEST(INodeDefaultsTest, ListPassesTheMetadataErrorUp) {
  ScriptedINode inode;
  inode.metadata_result = std::unexpected(FsError::DeviceError);
  inode.entries = {std::string(".")};
  EXPECT_EQ(inode.list(), std::unexpected(FsError::DeviceError));
  EXPECT_EQ(inode.metadata_calls, 1);
  EXPECT_TRUE(inode.get_entry_calls.empty());
}

// Four names take five get_entry calls: index 4 is refused, and that refusal ends the listing.
// Having b.txt before a.txt shows that nothing is sorted. In an empty directory index 0 is refused
// at once, which gives an empty list and not an error.
TEST(INodeDefaultsTest, ListReturnsNamesInIndexOrderUntilTheEnd) {
  ScriptedINode dir;
  dir.metadata_result = ScriptedINode::of_type(FileType::Dir);
  dir.entries = {std::string("."), std::string(".."), std::string("b.txt"), std::string("a.txt")};
  const auto names = dir.list();
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<std::string>{".", "..", "b.txt", "a.txt"}));
  EXPECT_EQ(dir.get_entry_calls, (std::vector<uint64_t>{0, 1, 2, 3, 4}));

  ScriptedINode empty;
  empty.metadata_result = ScriptedINode::of_type(FileType::Dir);
  const auto none = empty.list();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// NotDir is among the errors although list itself returns it for a non-directory: coming from
// get_entry, it merely ends the listing. Index 3 is never requested, so "after" stays unseen.
TEST(INodeDefaultsTest, ListStopsAtTheFirstFailureWhateverItIs) {
  for (auto error : {FsError::EntryNotFound, FsError::DeviceError, FsError::NotDir,
                     FsError::Interrupted, FsError::NotSupported}) {
    SCOPED_TRACE(to_string(error));
    ScriptedINode dir;
    dir.metadata_result = ScriptedINode::of_type(FileType::Dir);
    dir.entries = {std::string("."), std::string(".."), std::unexpected(error),
                   std::string("after")};
    const auto names = dir.list();
    ASSERT_TRUE(names.has_value()) << "the failure of get_entry must be discarded";
    EXPECT_EQ(*names, (std::vector<std::string>{".", ".."}));
    EXPECT_EQ(dir.get_entry_calls, (std::vector<uint64_t>{0, 1, 2}));
  }
}

// The arguments are a start index and a maximum count. A failure after at least one name cuts the
// result short, as with (0, 10), which gives two names; a failure at the start index is returned
// as the error, as with (2, 10). A count of zero succeeds with no names.
TEST(INodeDefaultsTest, GetEntriesEndsBeforeTheFirstRefusedEntry) {
  ScriptedINode dir;
  dir.entries = {std::string("."), std::string(".."), std::unexpected(FsError::DeviceError),
                 std::string("after")};
  using Names = std::vector<std::string>;
  EXPECT_EQ(dir.get_entries(0, 10), (Names{".", ".."}));
  // This check has to precede the calls below, which append to the same log.
  EXPECT_EQ(dir.get_entry_calls, (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(dir.get_entries(1, 1), (Names{".."}));
  EXPECT_EQ(dir.get_entries(2, 10), std::unexpected(FsError::DeviceError));
  EXPECT_EQ(dir.get_entries(3, 10), (Names{"after"}));
  EXPECT_EQ(dir.get_entries(4, 10), std::unexpected(FsError::EntryNotFound));
  EXPECT_EQ(dir.get_entries(0, 0), Names{});
}

// A listing longer than one run of get_entries still comes whole and in
// order, with one get_entry per entry and one past the end.
TEST(INodeDefaultsTest, ListSpansSeveralRuns) {
  ScriptedINode dir;
  dir.metadata_result = ScriptedINode::of_type(FileType::Dir);
  // Two full runs and three more entries make the listing cross a run boundary twice and end in a
  // partial run.
  const uint64_t count = 2 * ostrel_fs::vfs::LIST_RUN + 3;
  std::vector<std::string> expected;
  for (uint64_t i = 0; i < count; ++i) {
    expected.push_back(std::to_string(i));
    dir.entries.push_back(expected.back());
  }
  EXPECT_EQ(dir.list(), expected);
  // Asking again for an index at a run boundary would push the total above count + 1.
  EXPECT_EQ(dir.get_entry_calls.size(), count + 1);
  EXPECT_EQ(dir.get_entry_calls.back(), count);
}

// The match is on the exact class, not on inheritance: asking for INode fails even though the
// object is one. A downcast to a type that does not match yields null.
TEST(AnyRefTest, DowncastsOnlyToTheConcreteClass) {
  ScriptedINode inode;
  INode& as_interface = inode;
  // The call goes through the base reference, so the override decides which type is recorded. The
  // result points at inode itself and must not outlive it.
  const AnyRef any = as_interface.as_any_ref();
  EXPECT_TRUE(any.is<ScriptedINode>());
  EXPECT_EQ(any.downcast<ScriptedINode>(), &inode);
  EXPECT_FALSE(any.is<INode>());
  EXPECT_EQ(any.downcast<int>(), nullptr);
}

}  // namespace
