// SPDX-License-Identifier: MIT
// Fixtures of whole runs of the built client in a folder of their own (header
// only, on GoogleTest): a run's folder with the tiny dataset's inputs and the
// template lists the tests make of them, and a run with its outputs in a
// given folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "fault_fixtures.h"
#include "test_util.h"

namespace torve_test {

/// A run's folder, its working directory: a fresh scratch directory with
/// copies of the tiny dataset's queries.fa and templates.txt and four small
/// template lists: outside.txt (a range outside its chain), chain_error.txt (a
/// chain the service answers with an error record), empty.txt (no template)
/// and two.txt (two templates on two chains).
struct RunDir {
  TempDir dir;
  RunDir() {
    std::filesystem::copy_file(tiny_dir() + "/queries.fa", dir.file("queries.fa"));
    std::filesystem::copy_file(tiny_dir() + "/templates.txt", dir.file("templates.txt"));
    write_file(dir.file("outside.txt"), "c1||1||20\nc2||3||15\n");
    write_file(dir.file("chain_error.txt"), "c5||1||3\n");
    write_file(dir.file("empty.txt"), "\n");
    write_file(dir.file("two.txt"), "c1||1||20\nc2||2||12\n");
  }
  std::string file(const std::string& name) const { return dir.file(name); }
  /// Runs the built client in the folder against `standin` ("-url" first),
  /// with `env` added to its environment.
  RunResult run(const Standin& standin, std::vector<std::string> args,
                const std::vector<std::string>& env = {}) const {
    args.insert(args.begin(), {"-url", standin.base_url});
    return run_client(args, dir.path, env);
  }
};

/// Runs the built client against `url` with the outputs in `dir`, which is
/// also its working directory, and `extra` arguments after them.
inline RunResult run_with_outputs(const std::string& url, const std::string& dir,
                                  const std::vector<std::string>& extra) {
  std::vector<std::string> args = output_args(url, dir);
  args.insert(args.end(), extra.begin(), extra.end());
  return run_client(args, dir, {}, 120);
}

}  // namespace torve_test
