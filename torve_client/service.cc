// SPDX-License-Identifier: MIT
#include "service.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <unordered_set>
#include <utility>

#include "env.h"
#include "fasta.h"
#include "printed.h"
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
  return std::string(zirk_url) + "chain_search_sequence?limit=" + std::to_string(HitsPerQuery);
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

std::string apply_answer_bounds_from_environment(AnswerBounds& applied, const Env& env) {
  // Each run's bounds are the defaults and what its environment says.
  AnswerBounds bounds;
  for (auto [variable, bound] : {std::pair{MaxChainResiduesVariable, &bounds.chain_residues},
                                 std::pair{MaxChainDomainsVariable, &bounds.chain_domains},
                                 std::pair{MaxDomainPairsVariable, &bounds.domain_pairs}}) {
    std::string problem =
        whole_number_from_environment(variable, 1, MaxAnswerBound, *bound, "", env);
    if (!problem.empty()) return problem;
  }
  applied = bounds;
  return "";
}

SearchBounds search_bounds(int64_t queries) {
  return {std::max<int64_t>(1000, 50 * queries), 10'000 + 1000 * queries};
}

namespace {

/// " (VARIABLE can raise the bound)": how a user with an unusual service goes on.
std::string raised_by(const char* variable) {
  return std::string(" (") + variable + " can raise the bound)";
}

std::string chain_named(std::string_view chain) { return "Chain " + quoted_text(chain) + ": "; }

}  // namespace

std::string hit_range_problem(std::string_view chain, int64_t start, int64_t end,
                              const AnswerBounds& bounds) {
  const int64_t bound = bounds.chain_residues;
  auto beyond = [bound](int64_t v) { return v > bound || v < -bound; };
  if (!beyond(start) && !beyond(end)) return "";
  return chain_named(chain) + "the hit range " + std::to_string(start) + " to " +
         std::to_string(end) + " reaches beyond the " + std::to_string(bound) +
         " residues a chain may have" + raised_by(MaxChainResiduesVariable) + ".";
}

void check_hit_range(std::string_view chain, int64_t start, int64_t end,
                     const AnswerBounds& bounds) {
  std::string problem = hit_range_problem(chain, start, end, bounds);
  if (!problem.empty()) fatal(std::move(problem));
}

std::string read_residue_numbers(std::string_view residue_numbers, const AnswerBounds& bounds,
                                 ResidueNumberList& numbers) {
  // No chain has anywhere near this many residues; the chain bound, checked
  // by the caller with the chain's name, may be set higher.
  const int64_t longest = std::max<int64_t>(1'000'000, bounds.chain_residues);
  numbers = ResidueNumberList();
  std::string error;
  for (std::string_view range : split_at(residue_numbers, "; ")) {
    std::vector<std::string_view> pieces = split_at(range, "-");
    int64_t first = 0;
    int64_t last = 0;
    if (!parse_int64(pieces[0], first, error)) return error;
    if (!parse_int64(pieces.size() > 1 ? pieces[1] : pieces[0], last, error)) return error;
    if (last < first) continue;
    // A piece holds no "-", so both numbers are 0 or more and last - first
    // cannot overflow; the total stays below `longest`.
    if (!(first >= 0 && last - first < longest && numbers.total + (last - first) < longest)) {
      return "residue range " + quoted_text(range) + " is too long";
    }
    numbers.append_range(first, last);
  }
  numbers.runs.shrink_to_fit();
  return "";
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
    return "a control character or white space (" + quoted_text(text.substr(at, length)) +
           ") at byte " + std::to_string(at + 1);
  }
  if (bad != std::string_view::npos) {
    return quoted_text(text.substr(bad, 1)) + " at byte " + std::to_string(bad + 1);
  }
  if (no_leading_marker && !text.empty() && text[0] == '>') return "\">\" at its start";
  return "";
}

/// Why `text`, the `what` of chain `chain`, could change the framing of the
/// files the client writes, or "" when it cannot.
std::string framing_refusal(std::string_view chain, std::string_view what, std::string_view text,
                            std::string_view forbidden, bool no_leading_marker) {
  const std::string problem = framing_problem(text, forbidden, no_leading_marker);
  if (problem.empty()) return "";
  return "Chain " + quoted_text(chain) + ": its " + std::string(what) + " " +
         quoted_text(text, 200) + " holds " + problem +
         ", which would corrupt the output files; nothing was written.";
}

}  // namespace

std::string chain_identifier_problem(std::string_view pdb_id) {
  // An empty one names no chain and gives the label "ZIRK_||1||5".
  if (pdb_id.empty()) {
    return "Chain \"\": its identifier is empty, which would corrupt the output files; nothing "
           "was written.";
  }
  // "||" separates the fields of a template's name in the sequence file.
  return framing_refusal(pdb_id, "identifier", pdb_id, "|", false);
}

std::string domain_identifier_problem(std::string_view pdb_id, std::string_view domain_id) {
  // Domain identifiers make the lines of the alignment requests.
  return framing_refusal(pdb_id, "domain identifier", domain_id, "", false);
}

std::string chain_sequence_problem(std::string_view pdb_id, std::string_view sequence) {
  // The sequence becomes one line of the sequence file.
  return framing_refusal(pdb_id, "sequence", sequence, "", true);
}

namespace {

// One chain answer read line by line: the domains kept so far and the counts
// its bounds are checked against.
struct ChainDomainsReader {
  const ZIRKInput& zirk_input;
  bool downloaded;
  const AnswerBounds& bounds;
  int64_t most_records;
  std::vector<RESTDomain> kept;
  std::unordered_set<std::string> kept_ids;
  std::unordered_set<std::string> seen_ids;
  int64_t records = 0;
  int64_t claimed = 0;  ///< residue numbers of the distinct domains so far

  ChainDomainsReader(const ZIRKInput& input, bool was_downloaded, const AnswerBounds& b)
      : zirk_input(input),
        downloaded(was_downloaded),
        bounds(b),
        most_records(DomainRecordsPerDomain * b.chain_domains) {}

  /// Why `line` refuses the answer, or "".
  std::string read_line(std::string_view line) {
    if (++records > most_records) {
      return chain_named(zirk_input.PDBID) + "its domain answer holds more than " +
             std::to_string(most_records) + " domain records, " +
             std::to_string(DomainRecordsPerDomain) + " times the " +
             std::to_string(bounds.chain_domains) + " domains a chain may have" +
             raised_by(MaxChainDomainsVariable) + ".";
    }
    RESTDomain domain;
    std::string error;
    if (!decode_record(line, domain, error)) return error;
    if (domain.StatusCode != StatusValid) {
      if (downloaded) say("Query: " + escaped_text(zirk_input.PDBID));
      return printed(domain);
    }
    if (std::string problem = domain_identifier_problem(zirk_input.PDBID, domain.DomainID);
        !problem.empty()) {
      return problem;
    }
    const bool first_record = seen_ids.insert(domain.DomainID).second;
    if (static_cast<int64_t>(seen_ids.size()) > bounds.chain_domains) {
      return chain_named(zirk_input.PDBID) + "its domain answer holds more than " +
             std::to_string(bounds.chain_domains) + " domains, more than any chain has" +
             raised_by(MaxChainDomainsVariable) + ".";
    }
    if (std::string problem = read_residues(domain, first_record); !problem.empty()) {
      return problem;
    }
    const bool overlaps = domain.ResidueNumberInts.any_within(zirk_input.Start, zirk_input.End);
    if (overlaps && kept_ids.insert(domain.DomainID).second) kept.push_back(std::move(domain));
    return "";
  }

  /// Reads the residue numbers of `domain` and counts them among those the
  /// chain's domains claim when it is the first record of its DomainID; why
  /// they refuse the answer, or "".
  std::string read_residues(RESTDomain& domain, bool first_record) {
    if (std::string problem =
            read_residue_numbers(domain.ResidueNumbers, bounds, domain.ResidueNumberInts);
        !problem.empty()) {
      return problem;
    }
    if (first_record) claimed += domain.ResidueNumberInts.total;
    if (claimed > bounds.chain_residues) {
      return chain_named(zirk_input.PDBID) + "its domains claim more than " +
             std::to_string(bounds.chain_residues) + " residues together, more than any chain has" +
             raised_by(MaxChainResiduesVariable) + ".";
    }
    // Residue numbers are chain positions: none lies beyond the longest chain,
    // which keeps the combining phase's differences of positions small.
    const int64_t largest = domain.ResidueNumberInts.largest();
    if (largest > bounds.chain_residues) {
      return chain_named(zirk_input.PDBID) + "its domain " + quoted_text(domain.DomainID) +
             " has the residue number " + std::to_string(largest) + ", beyond the " +
             std::to_string(bounds.chain_residues) + " residues a chain may have" +
             raised_by(MaxChainResiduesVariable) + ".";
    }
    return "";
  }
};

}  // namespace

// The domains of one chain answer that overlap the template's range. Every
// line is checked, whatever the range, so one kept answer serves every
// template of the chain. A record with another status ends the run, after
// the "Query:" line for a downloaded answer (a stored one was accepted once).
// A later record of a DomainID already seen is a normal answer and dropped;
// the distinct domains are held to the bound, the records only to ten times
// it (counted before each is decoded, so a flood of copies ends the run at the
// first record past it), and the residues claimed are those of the distinct
// domains.
Checked<std::vector<RESTDomain>> checked_chain_domains(std::string_view body,
                                                       const ZIRKInput& zirk_input, bool downloaded,
                                                       const AnswerBounds& bounds) {
  ChainDomainsReader reader(zirk_input, downloaded, bounds);
  std::string refusal;  // set at the first line that refuses the answer
  for_each_line(body, [&](std::string_view line) {
    if (refusal.empty()) refusal = reader.read_line(line);
  });
  if (!refusal.empty()) return refused<std::vector<RESTDomain>>(std::move(refusal));
  return accepted(std::move(reader.kept));
}

namespace {

Checked<RESTChain> checked_chain(const std::string& body, const std::string& pdb_id,
                                 const AnswerBounds& bounds) {
  RESTChain chain;
  std::string error;
  if (!decode_record(body, chain, error)) return refused<RESTChain>(std::move(error));
  if (chain.StatusCode != StatusValid) return refused<RESTChain>(printed(chain));
  const int64_t bound = bounds.chain_residues;
  if (static_cast<int64_t>(chain.Sequence.size()) > bound) {
    return refused<RESTChain>(chain_named(pdb_id) + "its sequence has " +
                              std::to_string(chain.Sequence.size()) + " residues, more than the " +
                              std::to_string(bound) + " a chain may have" +
                              raised_by(MaxChainResiduesVariable) + ".");
  }
  if (std::string problem = chain_sequence_problem(pdb_id, chain.Sequence); !problem.empty()) {
    return refused<RESTChain>(std::move(problem));
  }
  return accepted(std::move(chain));
}

}  // namespace

// ---------------------------------------------------------------------------
// The service.

Service::Service(std::string base_url, ServiceLink link, RecordStore store, AnswerBounds bounds,
                 const Env& env)
    : url_(std::move(base_url)),
      link_(std::move(link)),
      store_(std::move(store)),
      bounds_(bounds),
      env_(&env) {
  if (!link_.transport) link_.transport = curl_transport();
  // Offline, nothing is sent ahead of its turn either: the first answer the
  // store lacks ends the run, in the order a run asks.
  if (link_.offline) link_.connections = 1;
  // All requests of a run with several under way share the same connections.
  if (link_.connections > 1) link_.http.shared_connections = true;
}

std::string Service::query(std::string_view method, const std::string& url, const std::string* body,
                           const BodyWatch* watch) {
  // Offline, the network is never reached: the answer the store lacked ends the run.
  if (link_.offline) fatal(offline_miss_message(method, url, body));
  // Each attempt goes through here, so the attempts count retries too.
  const Transport counted = [this](const AttemptRequest& request, const HttpSettings& settings,
                                   AnswerBody& answer, std::string& why) {
    tallies_->attempts.fetch_add(1, std::memory_order_relaxed);
    return link_.transport(request, settings, answer, why);
  };
  return http_query(link_.http, counted, method, url, body, watch);
}

ServiceCounts Service::counts() const {
  const Tallies& t = *tallies_;
  auto at = [](const std::atomic<int64_t>& v) { return v.load(std::memory_order_relaxed); };
  ServiceCounts c;
  c.sent_search = at(t.sent[static_cast<size_t>(AnswerKind::Search)]);
  c.sent_domains = at(t.sent[static_cast<size_t>(AnswerKind::DomainList)]);
  c.sent_chain = at(t.sent[static_cast<size_t>(AnswerKind::Chain)]);
  c.sent_alignments = at(t.sent[static_cast<size_t>(AnswerKind::PairAlignments)]);
  c.attempts = at(t.attempts);
  c.stored_search = at(t.stored[static_cast<size_t>(AnswerKind::Search)]);
  c.stored_domains = at(t.stored[static_cast<size_t>(AnswerKind::DomainList)]);
  c.stored_chain = at(t.stored[static_cast<size_t>(AnswerKind::Chain)]);
  c.stored_pairs = at(t.stored[static_cast<size_t>(AnswerKind::PairAlignments)]);
  return c;
}

Service open_service(const std::string& zirk_url, ServiceLink link, AnswerBounds bounds,
                     const Env& env) {
  RecordStoreSettings settings;
  const std::string problem = record_store_settings_from_environment(settings, env);
  if (!problem.empty()) fatal(problem);
  // A stored answer is bounded like one that arrives.
  settings.max_answer_bytes = link.http.max_answer_bytes;
  if (link.offline) {
    // A replay reads the store as it was handed over: nothing is kept, and no
    // entry is too old, however long ago the run it came from was made.
    if (settings.directory.empty()) fatal(offline_without_store_message());
    settings.read_only = true;
    settings.max_age_days = MaxRecordAgeDays;
    std::string refusal;
    RecordStore store = open_record_store(settings, zirk_url,
                                          [&](const std::string& message) { refusal = message; });
    if (!record_store_on(store)) fatal(std::string(OfflineVariable) + "=1: " + refusal);
    note("answering every request from " + store.path + " (" + OfflineVariable +
         "=1: nothing is sent to the service)");
    return Service(zirk_url, std::move(link), std::move(store), bounds, env);
  }
  RecordStore store =
      open_record_store(settings, zirk_url, [](const std::string& message) { note(message); });
  if (record_store_on(store)) note(record_store_start_message(store));
  return Service(zirk_url, std::move(link), std::move(store), bounds, env);
}

std::string offline_without_store_message() {
  return std::string(OfflineVariable) +
         "=1 answers every request from the answer store, but TORVE_ZIRK_CACHE names none "
         "(set it to the store's folder, such as one that torve_store export wrote)";
}

std::string apply_offline_from_environment(ServiceLink& link, const Env& env) {
  int64_t offline = 0;
  std::string problem = whole_number_from_environment(OfflineVariable, 0, 1, offline, "", env);
  if (!problem.empty()) return problem;
  if (offline == 1) {
    const char* cache = env.variable(CacheVariable);
    if (!cache || !*cache) return offline_without_store_message();
  }
  link.offline = offline == 1;
  return "";
}

std::string offline_miss_message(std::string_view method, const std::string& url,
                                 const std::string* body) {
  std::string request = std::string(method) + " " + quoted_text(url_without_credentials(url));
  if (body) {
    int64_t lines = 0;
    std::string_view first;
    for_each_line(*body, [&](std::string_view line) {
      if (lines++ == 0) first = line;
    });
    request += " with " + std::to_string(lines) + (lines == 1 ? " line" : " lines") +
               ", the first " + quoted_text(first, 200);
  }
  return "offline run (" + std::string(OfflineVariable) +
         "=1): the answer store holds no answer to " + request +
         "; nothing was sent to the service";
}

namespace {

// The stored pairs are looked up this many keys at a time, so that the keys
// in memory stay a batch, however many pairs the run has.
constexpr size_t ReplayBatch = 10000;

}  // namespace

std::vector<bool> Service::replay_pair_alignments(const std::vector<std::string>& ids,
                                                  const PairRecord& accept) {
  const size_t n = ids.size();
  if (!keeps_answers() || n < 2) return {};
  std::vector<bool> answered(n * (n - 1) / 2, false);
  std::vector<std::string> keys;
  std::vector<RESTAlignment> records;
  bool damaged = false;
  size_t first_pair = 0;  // the pair of keys[0]
  auto look_up = [&] {
    std::vector<char> undecodable(keys.size(), 0);
    const std::vector<char> found =
        find_pair_alignments(store_, keys, [&](size_t index, std::string_view lines) {
          records.clear();
          bool usable = true;
          std::string error;
          for_each_line(lines, [&](std::string_view line) {
            if (!usable) return;
            // Only usable records are kept: any other status is damage.
            RESTAlignment a;
            usable = decode_record(line, a, error) && a.StatusCode == StatusValid;
            if (!usable) return;
            a.PRIMS1 = replace_non_standard_residues(a.PRIMS1);
            a.PRIMS2 = replace_non_standard_residues(a.PRIMS2);
            records.push_back(std::move(a));
          });
          if (!usable) {
            undecodable[index] = 1;
            return;
          }
          for (const RESTAlignment& a : records) accept(a);
        });
    for (size_t i = 0; i < found.size(); ++i) {
      if (found[i] && !undecodable[i]) {
        answered[first_pair + i] = true;
        tally(AnswerKind::PairAlignments, true);
      }
      if (undecodable[i]) damaged = true;
    }
    first_pair += keys.size();
    keys.clear();
  };
  try {
    keys.reserve(std::min(ReplayBatch, answered.size()));
    for (size_t x = 0; x < n && keeps_answers(); ++x) {
      for (size_t y = x + 1; y < n; ++y) {
        keys.push_back(domain_pair_key(ids[x], ids[y]));
        if (keys.size() == ReplayBatch) look_up();
      }
    }
    if (!keys.empty() && keeps_answers()) look_up();
  } catch (const std::bad_alloc&) {
    // The keys are the store's memory; the pairs not replayed are downloaded.
    record_store_switch_off(store_, "out of memory");
  }
  if (damaged) record_store_damaged_entry(store_, AnswerKind::PairAlignments);
  return answered;
}

void Service::request_pair_alignments(const PairRequest& request,
                                      const std::vector<std::string>& ids, const PairRecord& accept,
                                      const Fetch& fetch) {
  PairRequestAnswers answers;
  const bool keep = keeps_answers();
  if (keep) {
    for (const auto& [x, y] : request.pairs) answers.add_pair(ids[x], ids[y]);
  }
  tally(AnswerKind::PairAlignments, false);
  fetched_then_kept(
      [&] { return fetch ? fetch() : query("POST", ZIRKDomainAlignmentURL(url_), &request.body); },
      [&](const std::string& response, bool) {
        for_each_line(response, [&](std::string_view line) {
          RESTAlignment a = parse_domain_alignment(line);
          if (keep) {
            answers.take(a.ID1, a.ID2, a.StatusCode == StatusValid,
                         a.StatusCode == StatusLowSimilarity, line);
          }
          if (a.StatusCode == StatusValid) accept(a);
        });
      },
      [&](const std::string&) { answers.keep(store_); });
}

void Service::note_download(int64_t from_store, int64_t downloaded) const {
  note(record_store_download_message(from_store, downloaded));
}

// ---------------------------------------------------------------------------
// Chains and domains.

std::vector<RESTDomain> get_chain_domains(Service& service, const ZIRKInput& zirk_input,
                                          const Fetch& fetch) {
  return service.answer_of(
      AnswerKind::DomainList, zirk_input.PDBID,
      [&] {
        return fetch ? fetch()
                     : service.query("GET", ZIRKChainDomainsURL(service.url(), zirk_input.PDBID));
      },
      [&](const std::string& body, bool from_store) {
        return checked_chain_domains(body, zirk_input, !from_store, service.bounds());
      });
}

RESTChain get_chain(Service& service, const std::string& pdb_id, const Fetch& fetch) {
  return service.answer_of(
      AnswerKind::Chain, pdb_id,
      [&] { return fetch ? fetch() : service.query("GET", ZIRKChainURL(service.url(), pdb_id)); },
      [&](const std::string& body, bool) { return checked_chain(body, pdb_id, service.bounds()); });
}

RESTAlignment get_chain_self_alignment(Service& service, const std::string& pdb_id,
                                       const Fetch& fetch) {
  RESTChain chain = get_chain(service, pdb_id, fetch);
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
