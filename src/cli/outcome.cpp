/*
 * Keeps a small record for the process of what its verb has reported and uses it when the run
 * ends. During the run the note functions store the first error, whether a JSON document went out
 * and the first output errno. finish then adds an error document if one is owed, and finish_output
 * flushes and checks standard output last, so that the check covers that document too.
 */
#include "src/cli/outcome.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "ostrel-fs/src/util/fatal.hpp"
#include "src/cli/exit_status.hpp"
#include "src/cli/verb.hpp"

namespace tamblet::outcome {

namespace {

// What the one verb of this process has told so far.
struct Record {
  std::optional<std::string> first_error;
  bool json_printed = false;
  int output_error = 0;
};

// Built on first use and shared by the functions below, with no lock around its fields.
Record& record() {
  static Record the_record;
  return the_record;
}

std::string_view code_of(int status) {
  switch (status) {
    case EXIT_FAILED: return "failed";
    case EXIT_UNUSABLE: return "unusable";
    case ostrel_fs::util::FATAL_EXIT_STATUS: return "fatal";
    default: return "error";
  }
}

void print_error_document(std::string_view code, std::string_view message, int status) {
  nlohmann::ordered_json error;
  error["code"] = code;
  error["message"] = message;
  error["status"] = status;
  nlohmann::ordered_json doc;
  doc["error"] = std::move(error);
  print_json(doc);
}

}  // namespace

std::optional<std::string> output_failure() {
  // stdout first: std::cout, synchronised with it, would flush it too and
  // lose the host's reason.
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  // Saved at once, because the std::cout flush below may change errno.
  const int flush_error = errno;
  std::cout.flush();
  if (flushed && !std::ferror(stdout) && !std::cout.fail()) return std::nullopt;
  // An error noted during the run wins, since it is the earlier cause and the flush here may have
  // left no errno at all.
  const int error = record().output_error != 0 ? record().output_error : flush_error;
  if (error == 0) return std::string("cannot write standard output");
  return fmt::format("cannot write standard output: {}", std::strerror(error));
}

int finish_output(std::string_view prefix, int status) {
  const auto failure = output_failure();
  if (!failure) return status;
  fmt::print(stderr, "{}: {}\n", prefix, *failure);
  // A verb that had already failed keeps its own status; only success is turned into failure.
  return status == EXIT_OK ? EXIT_FAILED : status;
}

void note_error(std::string_view message) {
  if (!record().first_error) record().first_error = std::string(message);
}

void note_json_document() { record().json_printed = true; }

void note_output_error(int error) {
  if (record().output_error == 0) record().output_error = error;
}

int finish(std::string_view verb, bool json, int status) {
  if (json && status != EXIT_OK && !record().json_printed) {
    // A verb that failed without an error line still gets a message, the word "failed".
    print_error_document(code_of(status), record().first_error.value_or("failed"), status);
  }
  return finish_output(verb, status);
}

int finish_rejected(std::string_view message, bool json, int status) {
  // Without json the message is not printed here; the output is only flushed and checked.
  if (json) print_error_document("usage", message, status);
  return finish_output("tamblet", status);
}

}  // namespace tamblet::outcome
