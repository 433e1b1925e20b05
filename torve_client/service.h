// SPDX-License-Identifier: MIT
// The ZIRK service client: the endpoint URL builders and the retrieval of a
// chain's domains, sequence and self alignment (from the answer store when it
// holds them), decoded into records. Requests go through `transport`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "record_store.h"
#include "records.h"
#include "transport.h"

namespace torve {

/// The way to the service for one run: its base URL and the answer store,
/// which is off unless the user named one. Phases receive it by reference.
struct Service {
  std::string url;
  RecordStore store;  ///< off (no open file) unless open_service opened one
  Service() = default;
  /// The service at `base_url` without an answer store.
  explicit Service(std::string base_url) : url(std::move(base_url)) {}
  bool keeps_answers() const { return record_store_on(store); }
};

/// The service at `zirk_url` with the answer store that TORVE_ZIRK_CACHE (and
/// TORVE_ZIRK_CACHE_DAYS) name: the one place that reads the store's setting.
/// Its warnings and its start line go to standard error.
Service open_service(const std::string& zirk_url);

/// The one way an answer is taken "from the store, else from the service, then
/// kept": `read` turns an answer into its result and ends the run on one it
/// refuses. A stored answer comes first; one that `read` refuses is a miss
/// (counted as damaged). Otherwise `request` fetches the answer, and once
/// `read` has accepted it, it is kept under `kind` and `key`. `read` gets
/// whether the answer came from the store.
template <class Request, class Read>
auto answer_of(Service& service, AnswerKind kind, const std::string& key, Request&& request,
               Read&& read) -> decltype(read(std::string(), false)) {
  if (service.keeps_answers()) {
    if (std::optional<std::string> stored = find_answer(service.store, kind, key)) {
      try {
        return read(*stored, true);
      } catch (const FatalError&) {
        // A stored answer that no longer passes is a miss: asked again, replaced.
        record_store_damaged_entry(service.store, kind);
      }
    }
  }
  const std::string body = request();
  auto result = read(body, false);
  if (service.keeps_answers()) keep_answer(service.store, kind, key, body);
  return result;
}

// ---------------------------------------------------------------------------
// Endpoints.

/// Escapes a value for a URL query: unreserved characters kept, every other byte as %XX.
std::string query_escape(std::string_view value);

std::string ZIRKChainSearchURL(std::string_view zirk_url);
std::string ZIRKChainDomainsURL(std::string_view zirk_url, std::string_view pdb_id);
std::string ZIRKChainURL(std::string_view zirk_url, std::string_view pdb_id);
std::string ZIRKDomainAlignmentURL(std::string_view zirk_url);

// ---------------------------------------------------------------------------
// Retrieval.

/// Reads "a-b; c-d" as the residue numbers a..b, c..d (kept as ranges); a bad
/// number, or more than a million numbers, ends the run.
ResidueNumberList parse_residue_numbers(std::string_view residue_numbers);

/// The most residue numbers that the domains of one chain may claim together,
/// counted over every record of the chain's domain answer.
inline constexpr int64_t MaxChainResidues = 100'000;

/// End the run, before any file is written, when service text could change
/// the framing of the files written from it or what the user reads of it:
/// control characters, Unicode format characters and white space anywhere;
/// in a chain identifier also '|' and emptiness; in a sequence a leading '>'.
void check_chain_identifier(std::string_view pdb_id);
void check_domain_identifier(std::string_view pdb_id, std::string_view domain_id);
void check_chain_sequence(std::string_view pdb_id, std::string_view sequence);

// With an answer store, the chain's domain answer and its chain record are
// requested only when the store lacks them, and an answer that passed every
// check is kept there (answer_of).

/// The chain's domains that touch the template's hit range, one per DomainID.
std::vector<RESTDomain> get_chain_domains(Service& service, const ZIRKInput& zirk_input);

/// The chain record; a record with an error status ends the run.
RESTChain get_chain(Service& service, const std::string& pdb_id);

/// The chain presented as an alignment with itself (status 0, cleaned letters,
/// spaces as secondary structure, all "9" equivalences).
RESTAlignment get_chain_self_alignment(Service& service, const std::string& pdb_id);

/// Decodes one download line and applies the status rules: -1 cleans the residue
/// letters, 17 sets LOWSIMILARITY, anything else is printed as a warning.
RESTAlignment parse_domain_alignment(std::string_view json_string);

}  // namespace torve
