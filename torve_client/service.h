// The ZIRK service client: the service's records and their JSON decoding,
// the endpoint URL builders, the one HTTP request function with its retry
// policy, and the retrieval of a chain's domains, sequence and self alignment.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "driver.h"

namespace torve {

/// One template hit of the chain search.
struct RESTSearch {
  int64_t StatusCode = 0;
  std::string StatusMessage;
  std::string ID;
  int64_t Start = 0;
  int64_t End = 0;
  static constexpr auto fields() {
    return std::make_tuple(field("StatusCode", &RESTSearch::StatusCode),
                           field("StatusMessage", &RESTSearch::StatusMessage),
                           field("ID", &RESTSearch::ID), field("Start", &RESTSearch::Start),
                           field("End", &RESTSearch::End));
  }
  bool operator==(const RESTSearch&) const = default;
};

/// One structural domain of a chain.
struct RESTDomain {
  int64_t StatusCode = 0;
  std::string StatusMessage;
  std::string DomainID;
  std::string PDBID;
  int64_t Length = 0;
  std::string Sequence;
  std::string Segments;
  std::string ResidueNumbers;
  int64_t Start = 0;
  int64_t End = 0;
  int64_t SliceStart = 0;
  int64_t SliceEnd = 0;
  std::vector<int64_t> ResidueNumberInts;
  static constexpr auto fields() {
    return std::make_tuple(
        field("StatusCode", &RESTDomain::StatusCode),
        field("StatusMessage", &RESTDomain::StatusMessage),
        field("DomainID", &RESTDomain::DomainID), field("PDBID", &RESTDomain::PDBID),
        field("Length", &RESTDomain::Length), field("Sequence", &RESTDomain::Sequence),
        field("Segments", &RESTDomain::Segments),
        field("ResidueNumbers", &RESTDomain::ResidueNumbers), field("Start", &RESTDomain::Start),
        field("End", &RESTDomain::End), field("SliceStart", &RESTDomain::SliceStart),
        field("SliceEnd", &RESTDomain::SliceEnd),
        field("ResidueNumberInts", &RESTDomain::ResidueNumberInts));
  }
  bool operator==(const RESTDomain&) const = default;
};

/// One protein chain.
struct RESTChain {
  int64_t StatusCode = 0;
  std::string StatusMessage;
  std::string PDBID;
  std::string DepositionDate;
  std::string Sequence;
  int64_t Length = 0;
  static constexpr auto fields() {
    return std::make_tuple(
        field("StatusCode", &RESTChain::StatusCode),
        field("StatusMessage", &RESTChain::StatusMessage), field("PDBID", &RESTChain::PDBID),
        field("DepositionDate", &RESTChain::DepositionDate),
        field("Sequence", &RESTChain::Sequence), field("Length", &RESTChain::Length));
  }
  bool operator==(const RESTChain&) const = default;
};

/// One alignment of two structures; the five column texts are parallel.
struct RESTAlignment {
  int64_t StatusCode = 0;
  std::string StatusMessage;
  int64_t SCORE = 0;
  std::string ID1;
  std::string ID2;
  std::string PRIMS1;
  std::string SECOS1;
  std::string PRIMS2;
  std::string SECOS2;
  std::string EQUIVALENCE;
  bool LOWSIMILARITY = false;
  static constexpr auto fields() {
    return std::make_tuple(
        field("StatusCode", &RESTAlignment::StatusCode),
        field("StatusMessage", &RESTAlignment::StatusMessage),
        field("SCORE", &RESTAlignment::SCORE), field("ID1", &RESTAlignment::ID1),
        field("ID2", &RESTAlignment::ID2), field("PRIMS1", &RESTAlignment::PRIMS1),
        field("SECOS1", &RESTAlignment::SECOS1), field("PRIMS2", &RESTAlignment::PRIMS2),
        field("SECOS2", &RESTAlignment::SECOS2),
        field("EQUIVALENCE", &RESTAlignment::EQUIVALENCE),
        field("LOWSIMILARITY", &RESTAlignment::LOWSIMILARITY));
  }
  bool operator==(const RESTAlignment&) const = default;
};

/// The client's record of one selected template.
struct ZIRKInput {
  std::string PDBID;
  std::string FullID;
  int64_t Hat3Index = 0;
  int64_t Start = 0;
  int64_t End = 0;
  std::string Sequence;
  std::vector<RESTDomain> Domains;
  static constexpr auto fields() {
    return std::make_tuple(field("PDBID", &ZIRKInput::PDBID), field("FullID", &ZIRKInput::FullID),
                           field("Hat3Index", &ZIRKInput::Hat3Index),
                           field("Start", &ZIRKInput::Start), field("End", &ZIRKInput::End),
                           field("Sequence", &ZIRKInput::Sequence),
                           field("Domains", &ZIRKInput::Domains));
  }
  bool operator==(const ZIRKInput&) const = default;
};

// ---------------------------------------------------------------------------
// JSON decoding of one record per line.

/// Decodes one JSON object into a record: keys matched without regard to ASCII
/// case, unknown keys ignored, absent or null keys leave the zero value. Returns
/// false with `error` set on anything else (wrong type, fraction for an integer,
/// trailing text, empty line, not one object).
bool decode_record(std::string_view json, RESTSearch& out, std::string& error);
bool decode_record(std::string_view json, RESTDomain& out, std::string& error);
bool decode_record(std::string_view json, RESTChain& out, std::string& error);
bool decode_record(std::string_view json, RESTAlignment& out, std::string& error);

/// Decodes or ends the run through check with the decoder's message.
template <class R>
R decode_or_fail(std::string_view json) {
  R record;
  std::string error;
  // Decode first: the message must be read after decode_record has set it.
  if (!decode_record(json, record, error)) fatal(error);
  return record;
}

/// The JSON form of a search record, every field in declaration order.
std::string encode_json(const RESTSearch& record);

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

/// The chain's domains that touch the template's hit range, one per DomainID.
std::vector<RESTDomain> get_chain_domains(const std::string& zirk_url, const ZIRKInput& zirk_input);

/// The chain record; a record with an error status ends the run.
RESTChain get_chain(const std::string& zirk_url, const std::string& pdb_id);

/// The chain presented as an alignment with itself (status 0, cleaned letters,
/// spaces as secondary structure, all "9" equivalences).
RESTAlignment get_chain_self_alignment(const std::string& zirk_url, const std::string& pdb_id);

/// Decodes one download line and applies the status rules: -1 cleans the residue
/// letters, 17 sets LOWSIMILARITY, anything else is printed as a warning.
RESTAlignment parse_domain_alignment(std::string_view json_string);

}  // namespace torve
