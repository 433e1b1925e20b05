// SPDX-License-Identifier: MIT
// The export of one run's answers: its run record read and checked, and the
// answers it names (the chain search, each chain's domain and chain answers,
// every domain pair in the order the download pairs them) copied from an
// answer store into a new store folder of their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace torve_store {

/// What a run record says of the answers its run used.
struct RecordAnswers {
  std::string service_url;         ///< service.url, without credentials
  bool has_search = false;         ///< false for a run on a template list
  std::string search_body_sha256;  ///< lower-case hex
  std::vector<std::string> chains;
  std::vector<std::string> domain_ids;  ///< in the download's pairing order
};

/// The largest run record read, far above a record of the largest run.
inline constexpr int64_t MaxRecordBytes = int64_t{1} << 30;

/// Reads and checks the run record at `path`; a record that cannot be read,
/// is not a run record, has a newer record_version or lacks one of the fields
/// ends the run (FatalError) with a message naming the field.
RecordAnswers read_record_answers(const std::string& path);

/// Lower-case hex SHA-256 of `bytes`.
std::string sha256_hex(const std::string& bytes);

/// What an export copied.
struct ExportCounts {
  int64_t searches = 0;
  int64_t domain_lists = 0;
  int64_t chains = 0;
  int64_t pairs = 0;
};

/// Copies the answers `answers` names from the store in `store_directory`
/// (read only, whatever their age) into a new store in `folder`, which must
/// not exist yet or be empty. An answer the store lacks ends the run naming
/// it (and how many more are missing), and the new folder is removed.
ExportCounts export_answers(const RecordAnswers& answers, const std::string& store_directory,
                            const std::string& folder);

}  // namespace torve_store
