#pragma once
// A small logging facade: records carry a level and a target (the emitting
// component, e.g. "ostrel_fs_sfs"). Nothing is printed until a program installs
// a logger, and with no logger installed (or one that does not want the
// record) the message is never formatted.

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

namespace ostrel_fs::util::log {

enum class Level { Error, Warn, Info, Debug, Trace };

struct Record {
  Level level;
  std::string_view target;
  std::string message;
};

class Logger {
 public:
  virtual ~Logger() = default;
  // Whether a record of this level and target would be kept; asked before the
  // message is formatted.
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void log(const Record& record) = 0;
};

// Installs `logger` for the whole process (nullptr removes it). Intended to be
// called once at start-up, before other threads log.
void set_logger(std::shared_ptr<Logger> logger);
std::shared_ptr<Logger> logger();
// Cheap test used before anything else is done for a record.
bool has_logger() noexcept;

template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format,
          Args&&... args) {
  if (!has_logger()) return;
  auto sink = logger();
  if (!sink || !sink->enabled(level, target)) return;
  sink->log(Record{level, target, fmt::format(format, std::forward<Args>(args)...)});
}

template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Trace, target, format, std::forward<Args>(args)...);
}

template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Warn, target, format, std::forward<Args>(args)...);
}

}  // namespace ostrel_fs::util::log
