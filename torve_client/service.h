// The ZIRK service client: the endpoint URL builders, the one HTTP request
// function with its retry policy, and the retrieval of a chain's domains,
// sequence and self alignment (from the answer store when it holds them).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records.h"

namespace torve {

struct RecordStore;

/// The operator address named in the connection-failure message, fixed when
/// the program is built.
extern const char* const OperatorWebAddress;

// ---------------------------------------------------------------------------
// Endpoints.

/// Escapes a value for a URL query: unreserved characters kept, every other byte as %XX.
std::string query_escape(std::string_view value);

std::string ZIRKChainSearchURL(std::string_view zirk_url);
std::string ZIRKChainDomainsURL(std::string_view zirk_url, std::string_view pdb_id);
std::string ZIRKChainURL(std::string_view zirk_url, std::string_view pdb_id);
std::string ZIRKDomainAlignmentURL(std::string_view zirk_url);

// ---------------------------------------------------------------------------
// HTTP query with retries.

inline constexpr int NumberOfQueryTries = 12;

/// Settings of the HTTP layer: the pause between attempts and the bounds that
/// end an attempt. Tests shorten them.
struct HttpSettings {
  std::chrono::milliseconds retry_pause{10000};
  std::chrono::milliseconds connect_timeout{60000};
  /// An attempt fails when no byte of the answer has arrived this long after it began.
  std::chrono::milliseconds first_byte_timeout{600000};
  /// Once the answer has begun, an attempt fails when fewer than
  /// `min_window_bytes` arrive within one window of this length.
  std::chrono::milliseconds progress_window{60000};
  int64_t min_window_bytes = 4096;
  /// An attempt fails when it has lasted this long in all.
  std::chrono::milliseconds attempt_timeout{1800000};
  /// The largest answer body, counted after transfer compression is undone.
  int64_t max_answer_bytes = int64_t{1} << 30;
};
HttpSettings& http_settings();

/// The environment variable that sets the answer size cap in whole MiB.
inline constexpr const char* MaxAnswerVariable = "TORVE_ZIRK_MAX_ANSWER_MB";

/// Applies the answer size cap that TORVE_ZIRK_MAX_ANSWER_MB names, if set.
/// Returns a message when the value is not a whole number of MiB from 1 to
/// 1048576, and then leaves the cap as it was.
std::string apply_answer_cap_from_environment();

/// Sends the request (body only for POST) up to NumberOfQueryTries times, with
/// "Retrying ZIRK request..." and a pause after each failed attempt, and returns
/// the complete body of the first status-200 response. When every attempt fails
/// the run ends with the connection-failure message; a URL that does not parse
/// ends it at once.
std::string http_query(std::string_view method, const std::string& url,
                       const std::string* body = nullptr);

/// The three-line message given to fatal when every attempt failed.
std::string connection_failure_message();

// ---------------------------------------------------------------------------
// Retrieval.

/// Reads "a-b; c-d" as the residue numbers a..b, c..d (kept as ranges); a bad
/// number, or more than a million numbers, ends the run.
ResidueNumberList parse_residue_numbers(std::string_view residue_numbers);

/// The most residue numbers that the domains of one chain may claim together,
/// counted over every record of the chain's domain answer.
inline constexpr int64_t MaxChainResidues = 100'000;

/// Ends the run when a chain identifier could change the framing of the
/// files written from it: control characters, white space or '|'.
void check_chain_identifier(std::string_view pdb_id);

// With an answer store (null: none), the chain's domain answer and its chain
// record are requested only when the store lacks them, and an answer that
// passed every check is kept there.

/// The chain's domains that touch the template's hit range, one per DomainID.
std::vector<RESTDomain> get_chain_domains(const std::string& zirk_url, const ZIRKInput& zirk_input,
                                          RecordStore* store = nullptr);

/// The chain record; a record with an error status ends the run.
RESTChain get_chain(const std::string& zirk_url, const std::string& pdb_id,
                    RecordStore* store = nullptr);

/// The chain presented as an alignment with itself (status 0, cleaned letters,
/// spaces as secondary structure, all "9" equivalences).
RESTAlignment get_chain_self_alignment(const std::string& zirk_url, const std::string& pdb_id,
                                       RecordStore* store = nullptr);

/// Decodes one download line and applies the status rules: -1 cleans the residue
/// letters, 17 sets LOWSIMILARITY, anything else is printed as a warning.
RESTAlignment parse_domain_alignment(std::string_view json_string);

}  // namespace torve
