#pragma once
// How every verb's run ends, done once by the command line rather than by
// each verb: standard output is flushed and a failure to write it is an
// error ("VERB: cannot write standard output: REASON", never status 0); and
// a verb asked for JSON that fails without printing its document still
// leaves one document on standard output, an error object:
//
//   {"error": {"code": "unusable", "message": "x.img: cannot open: ...", "status": 2}}
//
// The code follows from the exit status: "failed" (1), "unusable" (2),
// "usage" (a command line the parser rejects), "fatal" (101). The message is
// the verb's first error line without its "VERB: " prefix.
//
// The verbs feed it through Report and print_json (src/cli/verb.hpp).

#include <optional>
#include <string>
#include <string_view>

namespace tamblet::outcome {

// A verb printed error line `message` (without the prefix).
void note_error(std::string_view message);
// A verb printed its JSON document.
void note_json_document();
// A verb stopped writing standard output because the host refused it with
// `error` (an errno); the reason the command line reports.
void note_output_error(int error);

// Ends the run of verb `verb` with exit status `status`, `json` telling
// whether the verb was asked for JSON; returns the status to exit with.
int finish(std::string_view verb, bool json, int status);

// Flushes standard output and returns `status`, or, when standard output
// cannot be written, reports that on standard error as "PREFIX: cannot write
// standard output: REASON" and returns a failing status (EXIT_FAILED for 0).
int finish_output(std::string_view prefix, int status);

// The reason standard output cannot be written ("cannot write standard
// output: REASON"), after flushing it; empty when it was written.
std::optional<std::string> output_failure();

// For a command line the parser rejected with `message` while `json` was
// asked: the error document, then the output flushed as by `finish`.
int finish_rejected(std::string_view message, bool json, int status);

}  // namespace tamblet::outcome
