// SPDX-License-Identifier: MIT
// The run driver: the run from the command line to the hand-off (options,
// input, templates, download, combining, filter and merge), and the body of
// main() that turns a FatalError into the message and exit status 1. The run
// reaches the machine through the `Env` it is handed: the reads of the input
// and the template list, the outputs, the filter, the record, the settings of
// the environment, the live line and the answer store get it, and the
// service's retries too unless a test gave them one of their own.
// Included by main.cc alone (and by the tests of whole runs).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "env.h"
#include "fasta.h"
#include "output_file.h"
#include "outputs.h"
#include "report.h"
#include "restraint_filter.h"
#include "service.h"

namespace torve {

/// The whole run; returns the exit status. Fatal errors propagate as FatalError.
/// The service is reached through `link` (libcurl and the real pauses and
/// bounds unless a test says otherwise); TORVE_ZIRK_MAX_ANSWER_MB sets its
/// answer size cap. Every file, folder and lock of the output set (the
/// outputs, their locks and journal, the cleaned restraint file, the run
/// record), the clock of the phase times and the record's times go through
/// `env`; so do the retries' clock and pauses when `link.http.env` is left
/// at the program's own, the variables of the environment, the terminal of
/// the live line and the answer store's clock and checks.
int run(const std::vector<std::string>& args, ServiceLink link = {}, const Env& env = system_env());

/// Entry point body: runs, turns FatalError into status 1, flushes the console.
int main_entry(int argc, char** argv);

/// Closes the restraint file and filters it (with the partner counts that the
/// combining phase gathered), writes the sequence file once (the kept template
/// records, then the user's sequences), moves the three files onto the user's
/// paths, and prints the aligner command line, naming the user's paths.
/// `before_commit`, when given, is called with the filter's outcome once the
/// three files are complete and before they are moved (the run record is
/// written then, from the files as they will be moved). The filter reads the
/// restraint file back through the outputs' Env.
FilterOutcome merge_sequences(RunOutputs& outputs, double filter, const RestraintCounts& counts,
                              std::vector<FASTASequence> template_records,
                              const std::vector<FASTASequence>& sequences,
                              const std::function<void(const FilterOutcome&)>& before_commit = {});

}  // namespace torve
