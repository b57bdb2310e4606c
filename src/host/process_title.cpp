#include "src/host/process_title.hpp"

#include <sys/prctl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

extern char** environ;

namespace tamblet {

namespace {

// The argument strings, one after the other: from the first byte of the
// first to one past the terminating zero byte of the last.
struct ArgumentArea {
  char* start = nullptr;
  char* end = nullptr;
};

ArgumentArea argument_area;

// Moves the environment strings that follow `end` without a gap to copies
// of their own and returns the end of the room they leave; `end` itself when
// none follows or the copies cannot be made.
char* claim_environment(char* end) {
  if (environ == nullptr) return end;
  size_t count = 0;
  while (environ[count] != nullptr) ++count;
  char* room_end = end;
  size_t adjoining = 0;
  while (adjoining < count && environ[adjoining] == room_end) {
    room_end += std::strlen(environ[adjoining]) + 1;
    ++adjoining;
  }
  if (adjoining == 0) return end;
  char** copy = new (std::nothrow) char*[count + 1];
  if (copy == nullptr) return end;
  for (size_t i = 0; i < count; ++i) {
    copy[i] = i < adjoining ? ::strdup(environ[i]) : environ[i];
    if (copy[i] == nullptr) return end;  // the few copies made are left behind
  }
  copy[count] = nullptr;
  environ = copy;
  return room_end;
}

// Writes `text` at the start of the room [start, end) and zeroes the rest.
void write_room(char* start, char* end, const std::string& text) {
  const size_t room = static_cast<size_t>(end - start);
  const size_t length = std::min(text.size(), room);
  std::memcpy(start, text.data(), length);
  std::memset(start + length, 0, room - length);
}

}  // namespace

void keep_argument_area(int argc, char** argv) noexcept {
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) return;
  char* end = argv[0];
  for (int i = 0; i < argc && argv[i] == end; ++i) end += std::strlen(argv[i]) + 1;
  argument_area = {argv[0], end};
}

void set_process_title(std::string_view short_name, const std::vector<std::string>& words) {
  const std::string name(short_name.substr(0, 15));
  ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
  const auto [start, end] = argument_area;
  if (start == nullptr || start == end) return;
  std::string separate;
  for (const std::string& word : words) separate.append(word).push_back('\0');
  if (separate.size() <= static_cast<size_t>(end - start)) {
    write_room(start, end, separate);
    return;
  }
  // Longer than the arguments were: one string that runs on over the
  // environment's room. The host then shows it up to its zero byte, since
  // the last byte of the arguments' room is no longer zero.
  std::string joined;
  for (size_t i = 0; i < words.size(); ++i) joined.append(i == 0 ? "" : " ").append(words[i]);
  char* const room_end = claim_environment(end);
  joined.resize(std::min(joined.size(), static_cast<size_t>(room_end - start) - 1));
  write_room(start, room_end, joined);
}

}  // namespace tamblet
