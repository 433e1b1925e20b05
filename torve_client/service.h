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

/// Settings of the HTTP layer; tests shorten the pause and the time limits.
struct HttpSettings {
  std::chrono::milliseconds retry_pause{10000};
  std::chrono::milliseconds connect_timeout{60000};
  /// An attempt fails when no byte arrives for this long.
  std::chrono::milliseconds stall_timeout{300000};
};
HttpSettings& http_settings();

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

/// Expands "a-b; c-d" into the residue numbers a..b, c..d; a bad number ends the run.
std::vector<int64_t> parse_residue_numbers(std::string_view residue_numbers);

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
