// `tamblet undo UNDOFILE IMAGE`: puts back every block an undo file saved,
// leaving the image byte for byte as it was before the change that made the
// file (a repair). It refuses a file made for another image or one the image
// no longer matches (it changed again since), and writes nothing then.
//
// Exit status: 0 restored; 1 refused (the image does not match); 2 the image
// or the undo file cannot be opened or read, or is no undo file.
//
// Its registration, `add_undo_verb`, is declared in src/cli/verbs.hpp.

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "ostrel-fs-sfs/src/repair/undo_file.hpp"
#include "src/cli/escape.hpp"
#include "src/cli/verbs.hpp"
#include "src/repair/image_update.hpp"

namespace tamblet {

namespace {

struct UndoOptions {
  std::string undo;
  std::string image;
};

// "undo: MESSAGE" on standard error, escaped as every verb's error lines are.
void error_line(std::string_view message) { Report("undo").error(message); }

// The whole file at `path`; "PATH: cannot open|read: REASON" when the host
// refuses (a folder included).
std::expected<std::vector<uint8_t>, std::string> read_file(const std::string& path) {
  const auto failed = [&](std::string_view what) {
    return std::unexpected(fmt::format("{}: cannot {}: {}", path, what, std::strerror(errno)));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed("open");
  std::vector<uint8_t> bytes;
  uint8_t piece[65536];
  for (;;) {
    const ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      auto error = failed("read");
      ::close(fd);
      return error;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), piece, piece + n);
  }
  ::close(fd);
  return bytes;
}

int run_undo(const UndoOptions& options) {
  const auto bytes = read_file(options.undo);
  if (!bytes) {
    error_line(bytes.error());
    return EXIT_UNUSABLE;
  }
  const auto undo = ostrel_fs_sfs::repair::decode_undo(*bytes);
  if (!undo) {
    error_line(fmt::format("{}: {}", options.undo, undo.error()));
    return EXIT_UNUSABLE;
  }
  const auto device = open_image_for_update(options.image, false);
  if (!device) {
    error_line(device.error());
    return EXIT_UNUSABLE;
  }
  const auto length = image_length(options.image);
  if (!length) {
    error_line(length.error());
    return EXIT_UNUSABLE;
  }
  if (const auto applies = undo_applies(**device, *length, *undo); !applies) {
    error_line(fmt::format("{} does not apply to {}: {}; nothing written", options.undo,
                           options.image, applies.error()));
    return EXIT_FAILED;
  }
  if (const auto applied = apply_undo(**device, *undo); !applied) {
    error_line(fmt::format("{}: {}; run undo again", options.image, applied.error()));
    return EXIT_UNUSABLE;
  }
  // The change made the file longer: cut it back to its old length.
  if (undo->length_before < *length && ::truncate(options.image.c_str(), static_cast<off_t>(undo->length_before)) != 0) {
    error_line(fmt::format("cannot cut {} back to {} bytes: {}", options.image, undo->length_before,
                           std::strerror(errno)));
    return EXIT_UNUSABLE;
  }
  fmt::print("undo: {} block{} of {} restored\n", undo->saved.size(),
             undo->saved.size() == 1 ? "" : "s", escape_text(options.image));
  return EXIT_OK;
}

}  // namespace

Verb add_undo_verb(CLI::App& app) {
  auto options = std::make_shared<UndoOptions>();
  CLI::App* command = app.add_subcommand(
      "undo", "Take back a repair: put back the blocks its undo file saved");
  command->add_option("UNDOFILE", options->undo, "The undo file the repair saved")->required();
  add_image_argument(*command, options->image);
  return {command, [options] { return run_undo(*options); }, {}, VerbGroup::Change,
          "undo rootfs.img.undo rootfs.img"};
}

}  // namespace tamblet
