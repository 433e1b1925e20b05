// SPDX-License-Identifier: MIT
// The export of one run's answers: the answers its run record names (the chain search, each chain's
// domain and chain answers, every domain pair in the order the download pairs them) copied from an
// answer store into a new store folder of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "env.h"
#include "run_record_reader.h"

namespace torve_store {

/// What an export copied.
struct ExportCounts {
  int64_t searches = 0;
  int64_t domain_lists = 0;
  int64_t chains = 0;
  int64_t pairs = 0;
};

/// Copies the answers the run record `answers` names from the store in `store_directory`
/// (read only, whatever their age) into a new store in `folder`, which must
/// not exist yet or be empty. An answer the store lacks ends the run naming
/// it (and how many more are missing), and the new folder is removed. The
/// folder and the stores are reached through `env`.
ExportCounts export_answers(const torve::RecordedRun& answers, const std::string& store_directory,
                            const std::string& folder, const torve::Env& env);

}  // namespace torve_store
