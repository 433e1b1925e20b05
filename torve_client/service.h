// The ZIRK service client: the endpoint URL builders and the retrieval of a
// chain's domains, sequence and self alignment (from the answer store when it
// holds them), decoded into records. Requests go through `transport`.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records.h"
#include "transport.h"

namespace torve {

struct RecordStore;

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
