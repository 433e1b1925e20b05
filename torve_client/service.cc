// SPDX-License-Identifier: MIT
#include "service.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_set>

#include "fasta.h"
#include "record_store.h"
#include "text.h"

namespace torve {

// ---------------------------------------------------------------------------
// Endpoints.

std::string query_escape(std::string_view value) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out += c;
    } else {
      auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += Hex[byte >> 4];
      out += Hex[byte & 15];
    }
  }
  return out;
}

std::string ZIRKChainSearchURL(std::string_view zirk_url) {
  return std::string(zirk_url) + "chain_search_sequence?limit=5";
}

std::string ZIRKChainDomainsURL(std::string_view zirk_url, std::string_view pdb_id) {
  return std::string(zirk_url) + "domains?format=JSON&filter=pdbid=" + query_escape(pdb_id);
}

std::string ZIRKChainURL(std::string_view zirk_url, std::string_view pdb_id) {
  return std::string(zirk_url) + "chains?format=JSON&filter=pdbid=" + query_escape(pdb_id);
}

std::string ZIRKDomainAlignmentURL(std::string_view zirk_url) {
  return std::string(zirk_url) + "domain_alignments?format=JSON";
}

// ---------------------------------------------------------------------------
// Retrieval.

ResidueNumberList parse_residue_numbers(std::string_view residue_numbers) {
  // No chain has anywhere near this many residues.
  constexpr int64_t LongestRange = 1'000'000;
  ResidueNumberList numbers;
  std::string error;
  for (std::string_view range : split_at(residue_numbers, "; ")) {
    std::vector<std::string_view> pieces = split_at(range, "-");
    int64_t first = 0;
    int64_t last = 0;
    if (!parse_int64(pieces[0], first, error)) fatal(error);
    if (!parse_int64(pieces.size() > 1 ? pieces[1] : pieces[0], last, error)) fatal(error);
    if (last < first) continue;
    check(last - first < LongestRange && last - first >= 0 &&
              numbers.total + (last - first) < LongestRange,
          [&] { return "residue range \"" + escaped_text(range, true) + "\" is too long"; });
    numbers.append_range(first, last);
  }
  numbers.runs.shrink_to_fit();
  return numbers;
}

namespace {

/// What in `text` would change the framing of a file written from it (a
/// record start, a line or field split) or what the user reads of it, or ""
/// when nothing does: control, format and white-space characters anywhere,
/// `forbidden` bytes anywhere, and a '>' at the start when `no_leading_marker`.
std::string framing_problem(std::string_view text, std::string_view forbidden,
                            bool no_leading_marker) {
  size_t at = find_control_or_space(text);
  // A format character prints as nothing, or reorders or hides the text
  // around it (U+202E turns the rest of a line around).
  size_t format_length = 0;
  for (size_t pos = 0; pos < text.size() && pos < at; ++pos) {
    if (static_cast<unsigned char>(text[pos]) < 0xc2) continue;
    format_length = format_character_at(text, pos);
    if (format_length > 0) {
      at = pos;
      break;
    }
  }
  size_t bad = text.find_first_of(forbidden);
  if (forbidden.empty()) bad = std::string_view::npos;
  if (at != std::string_view::npos && (bad == std::string_view::npos || at < bad)) {
    // One character: a UTF-8 space or C1 control takes two or three bytes.
    size_t length = 1;
    while (at + length < text.size() && length < 3 &&
           (static_cast<unsigned char>(text[at + length]) & 0xc0) == 0x80) {
      ++length;
    }
    if (static_cast<unsigned char>(text[at]) < 0x80) length = 1;
    if (format_length > 0) length = format_length;
    return "a control character or white space (\"" +
           escaped_text(text.substr(at, length), true) + "\") at byte " + std::to_string(at + 1);
  }
  if (bad != std::string_view::npos) {
    return "\"" + std::string(1, text[bad]) + "\" at byte " + std::to_string(bad + 1);
  }
  if (no_leading_marker && !text.empty() && text[0] == '>') return "\">\" at its start";
  return "";
}

/// Ends the run when `text`, the `what` of chain `chain`, could change the
/// framing of the files the client writes.
void check_framing(std::string_view chain, std::string_view what, std::string_view text,
                   std::string_view forbidden, bool no_leading_marker) {
  const std::string problem = framing_problem(text, forbidden, no_leading_marker);
  if (problem.empty()) return;
  fatal("Chain \"" + escaped_text(chain, true) + "\": its " + std::string(what) + " \"" +
        escaped_text(text.substr(0, 200), true) + (text.size() > 200 ? "..." : "") + "\" holds " +
        problem + ", which would corrupt the output files; nothing was written.");
}

}  // namespace

void check_chain_identifier(std::string_view pdb_id) {
  // An empty one names no chain and gives the label "ZIRK_||1||5".
  check(!pdb_id.empty(), [] {
    return std::string("Chain \"\": its identifier is empty, which would corrupt the output "
                       "files; nothing was written.");
  });
  // "||" separates the fields of a template's name in the sequence file.
  check_framing(pdb_id, "identifier", pdb_id, "|", false);
}

void check_domain_identifier(std::string_view pdb_id, std::string_view domain_id) {
  // Domain identifiers make the lines of the alignment requests.
  check_framing(pdb_id, "domain identifier", domain_id, "", false);
}

void check_chain_sequence(std::string_view pdb_id, std::string_view sequence) {
  // The sequence becomes one line of the sequence file, which is read back.
  check_framing(pdb_id, "sequence", sequence, "", true);
}

namespace {

// The domains of one chain answer that overlap the template's range. Every
// line is checked, whatever the range, so one kept answer serves every
// template of the chain. A record with another status ends the run, after
// the "Query:" line for a downloaded answer (a stored one was accepted once).
std::vector<RESTDomain> read_chain_domains(const std::string& body, const ZIRKInput& zirk_input,
                                           bool downloaded) {
  std::vector<RESTDomain> kept;
  std::unordered_set<std::string> kept_ids;
  int64_t claimed = 0;  // residue numbers of every record so far
  for_each_line(body, [&](std::string_view line) {
    RESTDomain domain = decode_or_fail<RESTDomain>(line);
    if (domain.StatusCode != StatusValid) {
      if (downloaded) say("Query: " + escaped_text(zirk_input.PDBID));
      fatal(domain);
    }
    check_domain_identifier(zirk_input.PDBID, domain.DomainID);
    domain.ResidueNumberInts = parse_residue_numbers(domain.ResidueNumbers);
    claimed += domain.ResidueNumberInts.total;
    check(claimed <= MaxChainResidues, [&] {
      return "Chain \"" + escaped_text(zirk_input.PDBID, true) +
             "\": its domains claim more than " + std::to_string(MaxChainResidues) +
             " residues together, more than any chain has.";
    });
    const bool overlaps = domain.ResidueNumberInts.any_within(zirk_input.Start, zirk_input.End);
    if (overlaps && kept_ids.insert(domain.DomainID).second) kept.push_back(std::move(domain));
  });
  return kept;
}

RESTChain read_chain(const std::string& body, const std::string& pdb_id) {
  RESTChain chain = decode_or_fail<RESTChain>(body);
  if (chain.StatusCode != StatusValid) fatal(chain);
  check_chain_sequence(pdb_id, chain.Sequence);
  return chain;
}

}  // namespace

Service open_service(const std::string& zirk_url) {
  Service service(zirk_url);
  std::vector<std::string> warnings;
  const RecordStoreSettings settings = record_store_settings_from_environment(warnings);
  for (const std::string& w : warnings) note(w);
  service.store =
      open_record_store(settings, zirk_url, [](const std::string& message) { note(message); });
  if (service.keeps_answers()) note(record_store_start_message(service.store));
  return service;
}

std::vector<RESTDomain> get_chain_domains(Service& service, const ZIRKInput& zirk_input) {
  return answer_of(
      service, AnswerKind::DomainList, zirk_input.PDBID,
      [&] { return http_query("GET", ZIRKChainDomainsURL(service.url, zirk_input.PDBID)); },
      [&](const std::string& body, bool from_store) {
        return read_chain_domains(body, zirk_input, !from_store);
      });
}

RESTChain get_chain(Service& service, const std::string& pdb_id) {
  return answer_of(
      service, AnswerKind::Chain, pdb_id,
      [&] { return http_query("GET", ZIRKChainURL(service.url, pdb_id)); },
      [&](const std::string& body, bool) { return read_chain(body, pdb_id); });
}

RESTAlignment get_chain_self_alignment(Service& service, const std::string& pdb_id) {
  RESTChain chain = get_chain(service, pdb_id);
  const size_t n = chain.Sequence.size();
  RESTAlignment alignment;
  alignment.StatusCode = 0;
  alignment.SCORE = 0;
  alignment.ID1 = chain.PDBID;
  alignment.ID2 = chain.PDBID;
  alignment.PRIMS1 = replace_non_standard_residues(chain.Sequence);
  alignment.PRIMS2 = alignment.PRIMS1;
  alignment.SECOS1.assign(n, ' ');
  alignment.SECOS2.assign(n, ' ');
  alignment.EQUIVALENCE.assign(n, '9');
  alignment.LOWSIMILARITY = false;
  return alignment;
}

RESTAlignment parse_domain_alignment(std::string_view json_string) {
  RESTAlignment alignment = decode_or_fail<RESTAlignment>(json_string);
  if (alignment.StatusCode == StatusValid) {
    alignment.PRIMS1 = replace_non_standard_residues(alignment.PRIMS1);
    alignment.PRIMS2 = replace_non_standard_residues(alignment.PRIMS2);
  } else if (alignment.StatusCode == StatusLowSimilarity) {
    alignment.LOWSIMILARITY = true;
  } else {
    non_fatal(alignment);
  }
  return alignment;
}

}  // namespace torve
