#include "src/pack/pack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

#include "ostrel-fs-sfs/src/format/geometry.hpp"
#include "ostrel-fs-sfs/src/volume.hpp"
#include "ostrel-fs/src/dev/std_impl.hpp"
#include "ostrel-fs/src/util/fatal.hpp"
#include "src/cli/escape.hpp"
#include "src/host/host_file.hpp"
#include "src/pack/pack_dates.hpp"
#include "src/pack/pack_size.hpp"
#include "src/pack/image_device.hpp"
#include "src/pack/pack_source.hpp"
#include "src/pack/pack_tree.hpp"
#include "src/pack/pack_write.hpp"
#include "src/pack/progress.hpp"
#include "src/cli/verbs.hpp"

namespace tamblet {

namespace {

using ostrel_fs_sfs::SimpleFileSystem;
using ostrel_fs_sfs::structs::BLOCK_SIZE;

// The temporary file being built, removed if a signal ends the run. A plain
// array, since the handler may only make async-signal-safe calls.
char g_temporary[PATH_MAX + 1];

extern "C" void remove_temporary_and_die(int signal) {
  if (g_temporary[0] != '\0') ::unlink(g_temporary);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

constexpr int CLEANUP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t CLEANUP_SIGNAL_COUNT = std::size(CLEANUP_SIGNALS);

// While it lives, the signals that end a run remove the temporary file first.
// A signal the caller ignores (nohup) stays ignored.
class SignalCleanup {
 public:
  explicit SignalCleanup(const std::string& path) {
    std::strncpy(g_temporary, path.c_str(), PATH_MAX);
    struct sigaction action{};
    action.sa_handler = remove_temporary_and_die;
    ::sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < CLEANUP_SIGNAL_COUNT; ++i) {
      ::sigaction(CLEANUP_SIGNALS[i], nullptr, &previous_[i]);
      if (previous_[i].sa_handler != SIG_IGN) ::sigaction(CLEANUP_SIGNALS[i], &action, nullptr);
    }
  }
  ~SignalCleanup() {
    for (size_t i = 0; i < CLEANUP_SIGNAL_COUNT; ++i) {
      ::sigaction(CLEANUP_SIGNALS[i], &previous_[i], nullptr);
    }
    g_temporary[0] = '\0';
  }
  SignalCleanup(const SignalCleanup&) = delete;
  SignalCleanup& operator=(const SignalCleanup&) = delete;

 private:
  struct sigaction previous_[CLEANUP_SIGNAL_COUNT]{};
};

HostError failure(std::string message) { return {std::move(message)}; }

// "cannot pack into IMAGE: <the host's description of errno>": the image, as
// the command line named it, could not be made or written.
HostError refused_into(const std::string& image, int error) {
  return failure(fmt::format("cannot pack into {}: {}", image, std::strerror(error)));
}

// The image file under construction beside its final place. Removed when the
// object goes unless `commit` has renamed it into place.
class TemporaryImage {
 public:
  // `shown` names the image in messages.
  static HostResult<std::unique_ptr<TemporaryImage>> create(const std::string& final_path,
                                                            mode_t mode,
                                                            const std::string& shown) {
    const size_t slash = final_path.rfind('/');
    const size_t base_start = slash == std::string::npos ? 0 : slash + 1;
    std::string path = fmt::format("{}.{}.tmp-XXXXXX", final_path.substr(0, base_start),
                                   final_path.substr(base_start));
    if (path.size() > PATH_MAX) return std::unexpected(refused_into(shown, ENAMETOOLONG));
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(refused_into(shown, errno));
    auto image =
        std::unique_ptr<TemporaryImage>(new TemporaryImage(fd, path, final_path, shown));
    if (::fchmod(fd, mode) != 0) return std::unexpected(refused_into(shown, errno));
    return image;
  }

  ~TemporaryImage() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }
  TemporaryImage(const TemporaryImage&) = delete;
  TemporaryImage& operator=(const TemporaryImage&) = delete;

  int fd() const noexcept { return fd_; }
  const std::string& path() const noexcept { return path_; }

  // Syncs the file, renames it over the final path and syncs the folder.
  HostResult<void> commit() {
    if (::fsync(fd_) != 0) return std::unexpected(refused_into(shown_, errno));
    ::close(std::exchange(fd_, -1));
    if (::rename(path_.c_str(), final_path_.c_str()) != 0) {
      return std::unexpected(refused_into(shown_, errno));
    }
    committed_ = true;
    const size_t slash = final_path_.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : final_path_.substr(0, slash + 1);
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
      ::fsync(dir_fd);
      ::close(dir_fd);
    }
    return {};
  }

 private:
  TemporaryImage(int fd, std::string path, std::string final_path, std::string shown)
      : fd_(fd),
        path_(std::move(path)),
        final_path_(std::move(final_path)),
        shown_(std::move(shown)),
        cleanup_(path_) {}

  int fd_;
  std::string path_;
  std::string final_path_;
  std::string shown_;
  bool committed_ = false;
  SignalCleanup cleanup_;
};


// Where the image goes: IMAGE itself, or the file a symbolic link at IMAGE
// names; and the permission bits the new file gets (those of the file it
// replaces, without set-id and sticky bits, else what a new file would get).
struct ImageTarget {
  std::string path;
  mode_t mode = 0;
};

HostResult<ImageTarget> image_target(const std::string& image) {
  ImageTarget target{image, 0};
  struct stat status{};
  if (::lstat(image.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(image.c_str(), nullptr),
                                                         &std::free);
    if (!resolved) return std::unexpected(host_error("cannot pack into", image, errno));
    target.path = resolved.get();
  }
  if (::stat(target.path.c_str(), &status) == 0) {
    if (!S_ISREG(status.st_mode)) {
      return std::unexpected(failure(fmt::format("cannot pack into {}: not a regular file", image)));
    }
    target.mode = status.st_mode & 0777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    target.mode = 0666 & ~mask;
  }
  return target;
}

// The volume's block count: the one asked for, or the smallest that holds
// the tree with the free space asked for on top.
HostResult<uint64_t> volume_blocks(const PackOptions& options, const PackSource& source) {
  using ostrel_fs_sfs::format::smallest_volume;
  using ostrel_fs_sfs::structs::MAX_BLOCKS;
  const uint64_t payload = tree_blocks(source.tree());
  const uint64_t needed = smallest_volume(payload);
  const SizeRequest& size = options.size;
  if (!size.bytes) {
    const uint64_t free = ostrel_fs_sfs::format::blocks_for_size(size.free_bytes) +
                          (needed * size.free_percent + 99) / 100;
    const uint64_t blocks = free == 0 ? needed : smallest_volume(payload + free);
    if (blocks > MAX_BLOCKS) {
      return std::unexpected(failure(fmt::format(
          "cannot pack {}: needs {} blocks, has at most {}", source.name(), blocks, MAX_BLOCKS)));
    }
    return blocks;
  }
  const uint64_t blocks = ostrel_fs_sfs::format::blocks_for_size(*size.bytes);
  if (blocks > MAX_BLOCKS) {
    return std::unexpected(failure(fmt::format(
        "cannot pack into {}: a volume has at most {} blocks, --size asks for {}", options.image,
        MAX_BLOCKS, blocks)));
  }
  if (blocks < needed) {
    return std::unexpected(failure(
        fmt::format("cannot pack {}: needs {} blocks, has {}", source.name(), needed, blocks)));
  }
  return blocks;
}

struct Built {
  uint64_t used_blocks = 0;
};

// Formats the file behind `device` as a volume of `blocks` blocks and writes
// the tree into it, then syncs the volume. Stops between entries once the
// device has met a write the host refused.
HostResult<Built> build(const std::shared_ptr<PackImageDevice>& device, const PackSource& source,
                        uint64_t blocks, const PackOptions& options, ProgressBar* bar) {
  const uint64_t capacity = blocks * BLOCK_SIZE;
  auto created = SimpleFileSystem::create(device, capacity);
  if (!created) {
    return std::unexpected(
        failure(fmt::format("cannot pack into {}: {}", options.image, created.error())));
  }
  std::shared_ptr<SimpleFileSystem> volume = std::move(*created);
  std::shared_ptr<ostrel_fs::vfs::INode> root = volume->root_inode();
  WriteOptions write_options;
  // Asked before each entry, so it counts them for the progress display too.
  write_options.stop = [&device, bar] {
    if (bar) bar->add_entry();
    return device->failed();
  };
  if (bar) write_options.progress = [bar](uint64_t bytes) { bar->add(bytes); };
  if (auto written = source.write(*root, write_options); !written) {
    return std::unexpected(written.error());
  }
  root.reset();
  if (auto synced = volume->sync(); !synced) {
    return std::unexpected(
        failure(fmt::format("cannot pack into {}: {}", options.image, synced.error())));
  }
  const auto info = volume->info();
  volume.reset();
  ostrel_fs::util::stop_if_fatal_pending();
  return Built{info.total_blocks - info.free_blocks};
}

// Sizes the temporary file and builds the volume in it through a device that
// keeps the host's first refusal of a write, which is then the failure
// reported (with the host's reason). Once a write is dropped, what the
// library reads back may look damaged: the damage it meets then ends the
// build quietly (the refusal is reported), and a fatal error of the library
// has printed its message; either way the failure comes back here, so that
// the temporary file is still removed.
HostResult<Built> guarded_build(TemporaryImage& image, const PackSource& source, uint64_t blocks,
                                const PackOptions& options, ProgressBar* bar) {
  if (::ftruncate(image.fd(), static_cast<off_t>(blocks * BLOCK_SIZE)) != 0) {
    return std::unexpected(refused_into(options.image, errno));
  }
  const int device_fd = ::fcntl(image.fd(), F_DUPFD_CLOEXEC, 0);
  if (device_fd < 0) return std::unexpected(refused_into(options.image, errno));
  auto host = std::make_shared<ostrel_fs::dev::HostFileDevice>(device_fd);
  // Blocks reach the file in runs rather than one at a time; the volume's
  // sync writes the last run out.
  host->gather_writes();
  const auto device = std::make_shared<PackImageDevice>(std::move(host));
  HostResult<Built> built;
  try {
    ostrel_fs::util::ReportDamage dropped_writes_show_as_damage;
    built = build(device, source, blocks, options, bar);
  } catch (const ostrel_fs::util::FatalError&) {
    built = std::unexpected(
        failure(fmt::format("cannot pack into {}: writing the image failed", options.image)));
  } catch (const ostrel_fs::util::DamageError&) {
    built = std::unexpected(
        failure(fmt::format("cannot pack into {}: writing the image failed", options.image)));
  }
  if (device->failed()) return std::unexpected(refused_into(options.image, device->error_number()));
  return built;
}

bool shows_progress(PackDisplay display) {
  return display == PackDisplay::Progress ||
         (display == PackDisplay::Auto && ::isatty(STDERR_FILENO) == 1);
}

HostResult<Built> pack(const PackOptions& options, const PackSource& source, uint64_t blocks,
                       ProgressBar* bar) {
  auto target = image_target(options.image);
  if (!target) return std::unexpected(target.error());
  auto image = TemporaryImage::create(target->path, target->mode, options.image);
  if (!image) return std::unexpected(image.error());
  auto built = guarded_build(**image, source, blocks, options, bar);
  if (!built) return built;
  if (auto committed = (*image)->commit(); !committed) return std::unexpected(committed.error());
  return built;
}

// The entries the walk makes: every inode and every further name.
uint64_t entry_count(const TreeCounts& counts) {
  return counts.files + counts.directories + counts.symlinks + counts.hard_links + counts.devices;
}

// Devices are named only when the device table made some.
std::string summary(const TreeCounts& counts, uint64_t used, uint64_t blocks) {
  const std::string devices =
      counts.devices == 0 ? "" : fmt::format("{} devices, ", counts.devices);
  return fmt::format(
      "packed {} files, {} directories, {} symlinks, {} hard links, {}{} skipped; "
      "{} blocks used of {}",
      counts.files, counts.directories, counts.symlinks, counts.hard_links, devices,
      counts.skipped, used, blocks);
}

}  // namespace

namespace {

// "SIZE": a byte count with an optional K, M or G suffix.
std::optional<uint64_t> parse_bytes(std::string_view text) {
  uint64_t shift = 0;
  if (!text.empty()) {
    switch (text.back()) {
      case 'K': case 'k': shift = 10; break;
      case 'M': case 'm': shift = 20; break;
      case 'G': case 'g': shift = 30; break;
      default: break;
    }
  }
  if (shift != 0) text.remove_suffix(1);
  uint64_t count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (count > (UINT64_MAX >> shift)) return std::nullopt;
  return count << shift;
}

}  // namespace

std::expected<SizeRequest, std::string> parse_size(std::string_view text) {
  const auto rejected = std::unexpected(std::string(
      "--size: expected auto, auto+SIZE, auto+N% or SIZE, a byte count with an optional K, M "
      "or G suffix"));
  SizeRequest request;
  if (text == "auto") return request;
  if (text.starts_with("auto+")) {
    text.remove_prefix(5);
    const bool percent = text.ends_with('%');
    if (percent) text.remove_suffix(1);
    if (percent && text.find_first_not_of("0123456789") != std::string_view::npos) return rejected;
    const auto count = parse_bytes(text);
    if (!count || (percent && *count > 100000)) return rejected;
    (percent ? request.free_percent : request.free_bytes) = *count;
    return request;
  }
  request.bytes = parse_bytes(text);
  if (!request.bytes) return rejected;
  return request;
}

int run_pack(const PackOptions& options) {
  const bool quiet = options.display == PackDisplay::Quiet;
  // "pack: MESSAGE", host names in it escaped as in listings.
  const ScanWarning warn = [quiet](const std::string& line) {
    if (!quiet) fmt::print(stderr, "pack: {}\n", escape_text(line));
  };
  auto report = [](const HostError& error) {
    fmt::print(stderr, "pack: {}\n", escape_text(error.message));
    return EXIT_FAILED;
  };
  auto source = PackSource::scan(options, warn);
  if (!source) return report(source.error());
  auto blocks = volume_blocks(options, *source);
  if (!blocks) return report(blocks.error());

  std::optional<ProgressBar> bar;
  if (!quiet && shows_progress(options.display)) {
    bar.emplace(stderr, source->tree().content_bytes, entry_count(source->tree().counts));
  }
  auto built = pack(options, *source, *blocks, bar ? &*bar : nullptr);
  if (bar && built) bar->finish();
  if (bar && !built) bar->end_line();
  if (!built) return report(built.error());
  if (!quiet) fmt::print(stderr, "{}\n", summary(source->tree().counts, built->used_blocks, *blocks));
  return EXIT_OK;
}

Verb add_pack_verb(CLI::App& app) {
  struct Settings {
    PackOptions options;
    std::string size = "auto";
    std::string time;
    bool progress = false;
    bool quiet = false;
  };
  auto settings = std::make_shared<Settings>();
  CLI::App* command =
      app.add_subcommand("pack", "Pack a host folder tree or a tar archive into a new image");
  command->add_option("--size", settings->size,
                      "Volume size in bytes, with an optional K, M or G suffix, or auto "
                      "(the smallest that holds the tree; the default); auto+SIZE and auto+N% "
                      "add that much free space")
      ->type_name("SIZE");
  auto* progress = command->add_flag(
      "--progress", settings->progress,
      "Show a progress bar (the default when standard error is a terminal)");
  auto* quiet = command->add_flag("--quiet", settings->quiet, "Print only errors");
  progress->excludes(quiet);
  auto* keep = command->add_flag(
      "--keep-times", settings->options.keep_times,
      "Store the modification times instead of 0 (none later than SOURCE_DATE_EPOCH, when set)");
  command->add_option("--time", settings->time, "Store EPOCH (seconds since 1970) as every time")
      ->excludes(keep);
  command->add_option("--tar", settings->options.archive,
                      "Pack this tar archive (- for standard input) instead of a folder");
  command->add_option("--devices", settings->options.devices,
                      "Make the character devices this table lists (lines PATH c ID)");
  command->add_option("SRC", settings->options.source, "Host folder to pack (not with --tar)");
  command->add_option("IMAGE", settings->options.image, "Image file to write");

  auto settle = [settings]() -> std::optional<std::string> {
    PackOptions& options = settings->options;
    const auto size = parse_size(settings->size);
    if (!size) return size.error();
    options.size = *size;
    if (!settings->time.empty()) {
      const auto time = parse_epoch(settings->time, "--time");
      if (!time) return time.error();
      options.time = *time;
    }
    // With --tar the one argument given is the image.
    if (!options.archive.empty() && options.image.empty()) std::swap(options.source, options.image);
    if (options.image.empty()) return std::string("expected SRC IMAGE, or --tar ARCHIVE IMAGE");
    if (!options.archive.empty() && !options.source.empty()) {
      return std::string("pack: --tar takes the place of SRC; give only IMAGE");
    }
    if (settings->progress) {
      options.display = PackDisplay::Progress;
    } else if (settings->quiet) {
      options.display = PackDisplay::Quiet;
    }
    return std::nullopt;
  };
  return {command, [settings] { return run_pack(settings->options); }, settle, VerbGroup::Build,
          "pack rootfs rootfs.img"};
}

}  // namespace tamblet
