#pragma once
// What the verbs other than `create` and `read` share: how a verb joins the
// command line; and for the inspecting verbs (info, ls, stat, cat, extract,
// verify) their exit statuses, error lines, the read-only opening of the
// image and of a path in it, and content read in pieces. The walk extract and
// verify make beside a host tree is in src/tree_walk.hpp.
//
//   tamblet VERB [OPTIONS] IMAGE [ARGS]
//
// A verb's options and arguments belong to its own subcommand and come after
// the verb. Every verb lives in its own file under src/ with one registration
// function, listed in src/verbs.hpp and called by the command line.

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ostrel-fs-sfs/src/image_reader.hpp"

namespace tamblet {

// Exit statuses of the inspecting verbs. Command lines the parser rejects keep its own.
inline constexpr int VERB_OK = 0;
// What was asked for failed: no such path, not a directory, damage met on
// the way, differences, violations.
inline constexpr int VERB_FAILED = 1;
// The image cannot be used at all: it cannot be opened, is not an SFS image,
// or is shorter than its super block.
inline constexpr int VERB_UNUSABLE = 2;

// A verb on the command line: its subcommand (owned by the application) and
// what runs when it was chosen, after a successful parse; `run` returns the
// exit status. `settle`, when given, runs first and takes what the parser
// cannot judge (a value it does not understand, the last of two settings); it
// returns the one-line reason when the command line is to be rejected.
struct Verb {
  CLI::App* command = nullptr;
  std::function<int()> run;
  std::function<std::optional<std::string>()> settle;
};

// Error and warning lines of one verb on standard error, "VERB: MESSAGE",
// each one line: control characters in the message are escaped as in listings.
// Any error or warning makes the verb's status VERB_FAILED.
class Report {
 public:
  explicit Report(std::string verb) : verb_(std::move(verb)) {}

  void error(std::string_view message);
  // "VERB: warning: MESSAGE"
  void warning(std::string_view message);
  // An image fault met at `path` (shown escaped): "VERB: PATH: FAULT".
  void fault(std::string_view path, const ostrel_fs_sfs::ImageFault& fault);

  bool failed() const noexcept { return failed_; }
  int status() const noexcept { return failed_ ? VERB_FAILED : VERB_OK; }

 private:
  std::string verb_;
  bool failed_ = false;
};

// `DIR: entry I named "NAME": FAULT` for a damaged entry of the directory at
// `dir` (`DIR: entry I: FAULT` for a partial entry, which has no name).
std::string entry_fault_text(std::string_view dir, const ostrel_fs_sfs::DirEntry& entry);

// Opens the image file at `path` read-only and reads its super block. On
// failure the reason is reported ("VERB: PATH: ...") and nothing is returned;
// the verb then ends with VERB_UNUSABLE.
std::optional<ostrel_fs_sfs::ImageReader> open_image(Report& report, const std::string& path);

// The image opened read-only and what a path names in it.
struct OpenedPath {
  ostrel_fs_sfs::ImageReader reader;
  ostrel_fs_sfs::ResolvedPath found;
};

// Opens the image file at `image` read-only and looks `path` up in it. On
// failure the reason is reported and the status the verb ends with is
// returned: VERB_UNUSABLE when the image cannot be used (see open_image),
// VERB_FAILED when `path` names nothing or a record on the way is damaged.
std::expected<OpenedPath, int> open_path(Report& report, const std::string& image,
                                         const std::string& path);

// The path of entry `name` of the directory at `dir` (both in the image).
std::string child_path(const std::string& dir, const std::string& name);

// "PATH: directory inode N is DONE already (a directory cycle or a second
// link to a directory)": a walk met directory `dir` at `path` a second time.
std::string met_again_text(std::string_view path, uint64_t dir, std::string_view done);

// Content bytes read from the image at a time, so memory stays bounded
// whatever a file's size.
inline constexpr uint64_t CONTENT_PIECE = 1 << 20;

// Reads the content of `file` through `map` in order, CONTENT_PIECE bytes at
// a time (the last piece shorter), and hands each piece with its offset to
// `take`, which returns false to stop there. Returns the fault that stopped
// the reading, if any.
ostrel_fs_sfs::ImageResult<void> read_in_pieces(
    const ostrel_fs_sfs::ImageReader& reader, const ostrel_fs_sfs::InodeRecord& file,
    const ostrel_fs_sfs::BlockMap& map,
    const std::function<bool(uint64_t at, std::span<const uint8_t> piece)>& take);

// Prints `doc` on standard output as one JSON document (indented by two
// spaces) and a newline. Text that is not UTF-8 is replaced by U+FFFD rather
// than failing.
void print_json(const nlohmann::ordered_json& doc);

// Adds the positional IMAGE argument every verb takes first.
CLI::Option* add_image_argument(CLI::App& command, std::string& path);

}  // namespace tamblet
