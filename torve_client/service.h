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
/// number, or more numbers than a million (or than the chain bound, when that
/// is higher), ends the run.
ResidueNumberList parse_residue_numbers(std::string_view residue_numbers);

/// The hits per query sequence that the chain search is asked for.
inline constexpr int64_t HitsPerQuery = 5;

/// What the service's answers may make one run hold. The request sizes the
/// run, not the service: each bound lies far above any real protein or run,
/// so that only a broken or hostile service meets one, and it is met while
/// the answers are decoded, before the download and the combining phases.
/// Every received number that later arithmetic uses is checked against them
/// at decoding, so no sum or difference of received values can overflow.
struct AnswerBounds {
  /// Residues of one chain: the length of its sequence, its largest residue
  /// number, the residue numbers its domains claim together (over every record
  /// of its domain answer), and the size of a hit's Start and End. Titin, the
  /// longest known protein, has 34,350 residues.
  int64_t chain_residues = 200'000;
  /// Domain records in one chain's domain answer. Titin, the protein with the
  /// most domains, has about 300; one chain's domains multiply the download.
  int64_t chain_domains = 2'000;
  /// Pairs of distinct domains in one run, n(n-1)/2 of n domains: 50 million
  /// pairs are 5,000 download requests of AlignmentLimit pairs, from about
  /// 10,000 distinct domains, the number the domain list is made with.
  int64_t domain_pairs = 50'000'000;
};
AnswerBounds& answer_bounds();

/// The environment variables that set the bounds, for unusual services.
inline constexpr const char* MaxChainResiduesVariable = "TORVE_ZIRK_MAX_CHAIN_RESIDUES";
inline constexpr const char* MaxChainDomainsVariable = "TORVE_ZIRK_MAX_CHAIN_DOMAINS";
inline constexpr const char* MaxDomainPairsVariable = "TORVE_ZIRK_MAX_DOMAIN_PAIRS";
/// The largest value each may take: it keeps every residue index within 32
/// bits and every count and product of counts within 64.
inline constexpr int64_t MaxAnswerBound = 1'000'000'000;

/// Sets the bounds to their defaults and to what the three variables name, if
/// set. Returns a message naming the first value that is not a whole number
/// from 1 to MaxAnswerBound, and then leaves every bound as it was.
std::string apply_answer_bounds_from_environment();

/// Ends the run when a hit's Start or End lies beyond any chain: `chain`
/// names the chain in the message.
void check_hit_range(std::string_view chain, int64_t start, int64_t end);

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

/// Decodes and checks a whole domain answer of `zirk_input`'s chain (every
/// line, within the bounds) and returns the domains that get_chain_domains
/// keeps; `downloaded` prints the "Query:" line before an error record.
std::vector<RESTDomain> read_chain_domains(std::string_view body, const ZIRKInput& zirk_input,
                                           bool downloaded);

/// The chain record; a record with an error status ends the run.
RESTChain get_chain(Service& service, const std::string& pdb_id);

/// The chain presented as an alignment with itself (status 0, cleaned letters,
/// spaces as secondary structure, all "9" equivalences).
RESTAlignment get_chain_self_alignment(Service& service, const std::string& pdb_id);

/// Decodes one download line and applies the status rules: -1 cleans the residue
/// letters, 17 sets LOWSIMILARITY, anything else is printed as a warning.
RESTAlignment parse_domain_alignment(std::string_view json_string);

}  // namespace torve
