// The run driver: the run from the command line to the hand-off (options,
// input, templates, download, combining, filter and merge), and the body of
// main() that turns a FatalError into the message and exit status 1.
// Included by main.cc alone (and by the tests of whole runs).
#pragma once

#include <string>
#include <vector>

#include "fasta.h"
#include "report.h"

namespace torve {

/// The whole run; returns the exit status. Fatal errors propagate as FatalError.
int run(const std::vector<std::string>& args);

/// Entry point body: runs, turns FatalError into status 1, flushes the console.
int main_entry(int argc, char** argv);

/// Closes both files, filters them, merges the kept templates with the user's
/// sequences into the sequence file, and prints the aligner command line.
void merge_sequences(OutputFile& sequences_output_file, OutputFile& hat3_output_file,
                     const std::string& sequences_output_path, const std::string& hat3_output_path,
                     double filter, const std::vector<FASTASequence>& sequences);

}  // namespace torve
