// SPDX-License-Identifier: MIT
#include "templates.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>

#include "in_flight.h"
#include "progress.h"
#include "service.h"
#include "slicing.h"
#include "text.h"

namespace torve {

namespace {

// Collects distinct templates in first-seen order, then sorts them by FullID.
struct TemplateCollector {
  const AnswerBounds& bounds;
  std::vector<ZIRKInput> templates;
  std::unordered_set<std::string> seen;

  /// Adds the hit's template; returns why the hit is refused, or "".
  std::string add(const RESTSearch& hit) {
    if (std::string problem = chain_identifier_problem(hit.ID); !problem.empty()) return problem;
    if (std::string problem = hit_range_problem(hit.ID, hit.Start, hit.End, bounds);
        !problem.empty()) {
      return problem;
    }
    std::string id = template_full_id(hit.ID, hit.Start, hit.End);
    if (!seen.insert(id).second) return "";
    ZIRKInput t;
    t.PDBID = hit.ID;
    t.FullID = std::move(id);
    t.Start = hit.Start;
    t.End = hit.End;
    templates.push_back(std::move(t));
    return "";
  }

  // Callable only on an expiring collector, because it gives the vector away. The order is that of
  // text, not numbers: "X||10||90" comes before "X||5||90". No two FullIDs are equal, so the
  // unstable sort still gives one fixed order.
  std::vector<ZIRKInput> sorted() && {
    std::sort(templates.begin(), templates.end(),
              [](const ZIRKInput& a, const ZIRKInput& b) { return a.FullID < b.FullID; });
    return std::move(templates);
  }
};

// Reads the local template list: "ID||start||end" per line, blank lines skipped
// but counted for the line numbers of messages.
std::vector<ZIRKInput> read_template_list(const std::string& path, size_t reserve,
                                          const AnswerBounds& bounds, int64_t* hits,
                                          const Env& env) {
  say("Using local template list from " + path);
  std::string text = read_whole_file(path, env);
  TemplateCollector collector{bounds, {}, {}};
  collector.templates.reserve(reserve);
  int64_t line_number = 0;
  for_each_line(text, [&](std::string_view raw) {
    ++line_number;
    std::string_view line = trim_space(raw);
    if (line.empty()) return;
    std::vector<std::string_view> parts = split_at(line, "||");
    if (parts.size() != 3) {
      fatal("Line " + std::to_string(line_number) + " contains wrong number of fields.");
    }
    RESTSearch hit;
    hit.StatusCode = StatusValid;
    hit.ID = std::string(parts[0]);
    std::string error;
    if (!parse_int64(parts[1], hit.Start, error)) fatal(error);
    if (!parse_int64(parts[2], hit.End, error)) fatal(error);
    if (std::string problem = collector.add(hit); !problem.empty()) fatal(std::move(problem));
    if (hits) ++*hits;
  });
  return std::move(collector).sorted();
}

// Ends the run for a search answer of `queries` query sequences that holds
// more than `bound` of `what` ("distinct templates", "lines").
std::string search_flood_refusal(int64_t queries, int64_t bound, const char* what) {
  return "The chain search answered with more than " + std::to_string(bound) + " " + what +
         ", although " + std::to_string(queries) +
         (queries == 1 ? " query sequence" : " query sequences") + " asked for at most " +
         std::to_string(HitsPerQuery) + " hits each; the answer is not used.";
}

[[noreturn]] void refuse_search_flood(int64_t queries, int64_t bound, const char* what) {
  fatal(search_flood_refusal(queries, bound, what));
}

// Counts the lines and the distinct templates of a search answer as its
// pieces arrive, so that a flood ends the request once it passes a bound:
// memory follows what was asked for, not the answer size cap. Each complete
// line is decoded for its FullID; a line that does not decode, or is longer
// than any search line may be, counts as a line only (reading the whole
// answer reports it).
struct ArrivingSearchCount {
  int64_t queries;
  SearchBounds bounds;
  int64_t lines = 0;
  std::string pending;  // the line that the last piece began
  bool overlong = false;
  std::unordered_set<std::string> templates;

  void start() {
    lines = 0;
    pending.clear();
    overlong = false;
    templates.clear();
  }

  void complete_line(std::string_view line) {
    if (++lines > bounds.lines) refuse_search_flood(queries, bounds.lines, "lines");
    RESTSearch hit;
    std::string error;
    if (!decode_record(line, hit, error) || hit.StatusCode != StatusValid) return;
    templates.insert(template_full_id(hit.ID, hit.Start, hit.End));
    if (static_cast<int64_t>(templates.size()) > bounds.templates) {
      refuse_search_flood(queries, bounds.templates, "distinct templates");
    }
  }

  void add(std::string_view piece) {
    constexpr size_t LongestLine = 65536;
    for (;;) {
      const size_t end = piece.find('\n');
      const std::string_view part = piece.substr(0, end);
      if (!overlong && pending.size() + part.size() <= LongestLine) {
        pending.append(part);
      } else {
        overlong = true;
        pending.clear();
      }
      if (end == std::string_view::npos) return;
      if (overlong) {
        if (++lines > bounds.lines) refuse_search_flood(queries, bounds.lines, "lines");
      } else {
        complete_line(pending);
      }
      pending.clear();
      overlong = false;
      piece.remove_prefix(end + 1);
    }
  }
};

std::vector<ZIRKInput> search_templates(const std::vector<FASTASequence>& sequences,
                                        Service& service, int64_t* hits) {
  say("Building query for template selection.");
  const std::string body = chain_search_body(sequences);
  say("Sending query for template selection...");
  // The wait is announced once, when the first answer is there to be read.
  bool announced = false;
  const auto queries = static_cast<int64_t>(sequences.size());
  ArrivingSearchCount arriving{queries, search_bounds(queries), 0, {}, false, {}};
  const BodyWatch count_lines = [&](std::string_view piece, bool starts_body) {
    if (starts_body) arriving.start();
    arriving.add(piece);
  };
  live_phase("template search", "", 0);
  std::vector<ZIRKInput> found =
      service.chain_search(body, count_lines, [&](const std::string& answer, bool) {
        if (!announced) say("Waiting for response from server...");
        announced = true;
        return checked_search_results(answer, sequences.size() * 10, queries, service.bounds(),
                                      hits);
      });
  live_phase_end();
  return found;
}

}  // namespace

std::string chain_search_body(const std::vector<FASTASequence>& sequences) {
  std::string body;
  for (size_t k = 0; k < sequences.size(); ++k) {
    body += '>';
    body += sequences[k].Label.empty() ? std::to_string(k) : sequences[k].Label;
    body += '\n';
    body += sequences[k].Sequence;
    body += '\n';
  }
  return body;
}

Checked<std::vector<ZIRKInput>> checked_search_results(std::string_view stream, size_t reserve,
                                                       int64_t queries, const AnswerBounds& bounds,
                                                       int64_t* hits_read) {
  TemplateCollector collector{bounds, {}, {}};
  collector.templates.reserve(reserve);
  const SearchBounds search = search_bounds(queries);
  int64_t lines = 0;
  std::string refusal;  // set at the first line that refuses the answer
  auto read_line = [&](std::string_view line) -> std::string {
    // Lines past the bound are refused before they are decoded: a longer
    // answer is a flood, and its templates would multiply every later phase.
    ++lines;
    if (queries >= 0 && lines > search.lines) {
      return search_flood_refusal(queries, search.lines, "lines");
    }
    RESTSearch hit;
    std::string error;
    if (!decode_record(line, hit, error)) return error;
    if (hit.StatusCode != StatusValid) return printed(hit);
    if (std::string problem = collector.add(hit); !problem.empty()) return problem;
    if (queries >= 0 && static_cast<int64_t>(collector.templates.size()) > search.templates) {
      return search_flood_refusal(queries, search.templates, "distinct templates");
    }
    return "";
  };
  for_each_line(stream, [&](std::string_view line) {
    if (refusal.empty()) refusal = read_line(line);
  });
  if (!refusal.empty()) return refused<std::vector<ZIRKInput>>(std::move(refusal));
  if (hits_read) *hits_read = lines;
  return accepted(std::move(collector).sorted());
}

std::vector<ZIRKInput> select_templates(const std::vector<FASTASequence>& sequences,
                                        const std::string& template_list_path, Service& service,
                                        const Env& env, int64_t* hits) {
  if (hits) *hits = 0;
  if (!template_list_path.empty()) {
    return read_template_list(template_list_path, sequences.size() * 10, service.bounds(), hits,
                              env);
  }
  return search_templates(sequences, service, hits);
}

// ---------------------------------------------------------------------------
// Domains and sequences.

namespace {
// The domain and sequence phases print a progress line every this many templates.
constexpr size_t ProgressStep = 25;

// The chain requests of the domain or the sequence phase, sent ahead of their
// turn when the service may have more than one under way. A request is sent
// ahead only when the store lacks its answer and no earlier request of the
// window asks for the same answer (which the store will then hold): so the
// requests are those of a run that sends them one at a time.
struct ChainRequestsAhead {
  Service& service;
  AnswerKind kind;
  std::function<std::string(size_t k)> key_of;
  std::function<std::string(size_t k)> url_of;
  size_t count;
  std::unique_ptr<RequestsAhead> window;
  size_t considered = 0;
  std::multiset<std::string> pending;  // keys of requests sent ahead, not yet taken

  ChainRequestsAhead(Service& s, AnswerKind k, std::function<std::string(size_t)> key,
                     std::function<std::string(size_t)> url, size_t n)
      : service(s), kind(k), key_of(std::move(key)), url_of(std::move(url)), count(n) {
    if (service.connections() > 1 && count > 1) {
      window = std::make_unique<RequestsAhead>(service.connections(), service.env());
    }
  }

  /// What fetches item k's answer: the request sent ahead, or the service's own.
  Fetch fetch_for(size_t k) {
    if (!window) return {};
    const size_t until = std::min(count, k + static_cast<size_t>(window->limit()));
    for (; considered < until; ++considered) {
      const std::string key = key_of(considered);
      const bool keeps = service.keeps_answers();
      if (keeps && (pending.count(key) > 0 || service.holds_answer(kind, key))) continue;
      if (keeps) pending.insert(key);
      window->start(
          static_cast<int64_t>(considered),
          [&service = service, url = url_of(considered)] { return service.query("GET", url); });
    }
    if (!window->started(static_cast<int64_t>(k))) return {};
    return [this, k] { return window->take(static_cast<int64_t>(k)); };
  }

  /// Item k is done: a request sent ahead for it and not used is forgotten.
  void done(size_t k) {
    if (!window) return;
    if (window->started(static_cast<int64_t>(k))) window->drop(static_cast<int64_t>(k));
    const std::string key = key_of(k);
    const auto it = pending.find(key);
    if (it != pending.end()) pending.erase(it);
  }
};

}  // namespace

std::vector<std::string> collect_template_domains(Service& service,
                                                  std::vector<ZIRKInput>& zirk_inputs) {
  const size_t n = zirk_inputs.size();
  std::vector<std::string> ids;
  ids.reserve(10000);
  std::unordered_set<std::string> seen;
  live_phase("domains", "chains", static_cast<int64_t>(n));
  ChainRequestsAhead ahead(
      service, AnswerKind::DomainList, [&](size_t k) { return zirk_inputs[k].PDBID; },
      [&](size_t k) { return ZIRKChainDomainsURL(service.url(), zirk_inputs[k].PDBID); }, n);
  for (size_t k = 0; k < n; ++k) {
    if (k % ProgressStep == 0) {
      say(progress_line("Querying ZIRK for domains", static_cast<int64_t>(k * 100 / n)));
    }
    ZIRKInput& t = zirk_inputs[k];
    t.Hat3Index = static_cast<int64_t>(k);
    t.Domains = get_chain_domains(service, t, ahead.fetch_for(k));
    ahead.done(k);
    for (const RESTDomain& d : t.Domains) {
      if (seen.insert(d.DomainID).second) ids.push_back(d.DomainID);
    }
    // Every pair of distinct domains is one line of the download. Both factors
    // stay below 2^31 (a chain's domains are bounded), so the product fits.
    const auto distinct = static_cast<int64_t>(ids.size());
    const int64_t pairs = distinct * (distinct - 1) / 2;
    if (pairs > service.bounds().domain_pairs) {
      fatal("Chain " + quoted_text(t.PDBID) + ": with its domains the templates have " +
            std::to_string(distinct) + " distinct domains, whose " + std::to_string(pairs) +
            " pairs pass the " + std::to_string(service.bounds().domain_pairs) +
            " domain pairs a run may have (" + MaxDomainPairsVariable + " can raise the bound).");
    }
    live_done(static_cast<int64_t>(k + 1));
  }
  live_phase_end();
  say(progress_line("Querying ZIRK for domains", 100));
  return ids;
}

std::vector<RESTAlignment> fetch_template_sequences(Service& service,
                                                    std::vector<ZIRKInput>& zirk_inputs,
                                                    bool slice) {
  const size_t n = zirk_inputs.size();
  std::vector<RESTAlignment> self_alignments;
  self_alignments.reserve(n);
  live_phase("sequences", "chains", static_cast<int64_t>(n));
  ChainRequestsAhead ahead(
      service, AnswerKind::Chain, [&](size_t k) { return zirk_inputs[k].PDBID; },
      [&](size_t k) { return ZIRKChainURL(service.url(), zirk_inputs[k].PDBID); }, n);
  for (size_t k = 0; k < n; ++k) {
    if (k % ProgressStep == 0) {
      say(progress_line("Querying ZIRK for sequences", static_cast<int64_t>(k * 100 / n)));
    }
    ZIRKInput& t = zirk_inputs[k];
    RESTAlignment alignment = get_chain_self_alignment(service, t.PDBID, ahead.fetch_for(k));
    ahead.done(k);
    if (slice) {
      // The hit range must lie within the chain; cutting outside it has no meaning.
      const int64_t length = static_cast<int64_t>(alignment.PRIMS1.size());
      if (t.Start < 1 || t.End < t.Start || t.End > length) {
        fatal("Template " + t.FullID + " does not fit its chain: residues " +
              std::to_string(t.Start) + " to " + std::to_string(t.End) +
              " were asked for, but chain " + escaped_text(t.PDBID) + " has " +
              std::to_string(length) + " residues.");
      }
      alignment = slice_alignment(alignment, t.Start, t.End, t.Start, t.End);
    }
    t.Sequence = alignment.PRIMS1;
    alignment.ID1 = t.FullID;
    alignment.ID2 = t.FullID;
    self_alignments.push_back(std::move(alignment));
    live_done(static_cast<int64_t>(k + 1));
  }
  live_phase_end();
  say(progress_line("Querying ZIRK for sequences", 100));
  return self_alignments;
}

// ---------------------------------------------------------------------------
// Alignment download.

namespace {

// Encodes what combining needs of a downloaded alignment (its paired columns)
// into `encoded` and checks that it fits its domains, or explains why it cannot
// be used.
bool encode_alignment_columns(const RESTAlignment& a,
                              const std::unordered_map<std::string, size_t>& residue_counts,
                              AlignmentEncoder& encoded, std::string& problem) {
  const size_t columns = a.PRIMS1.size();
  if (a.PRIMS2.size() != columns || a.EQUIVALENCE.size() != columns) {
    problem = "its column texts differ in length (PRIMS1 " + std::to_string(columns) + ", PRIMS2 " +
              std::to_string(a.PRIMS2.size()) + ", EQUIVALENCE " +
              std::to_string(a.EQUIVALENCE.size()) + ")";
    return false;
  }
  encoded.clear();
  uint32_t index_a = 0;
  uint32_t index_b = 0;
  for (size_t i = 0; i < columns; ++i) {
    const bool residue_a = a.PRIMS1[i] != '-';
    const bool residue_b = a.PRIMS2[i] != '-';
    if (residue_a && residue_b) {
      encoded.add(index_a, index_b, static_cast<unsigned char>(a.EQUIVALENCE[i]));
    }
    index_a += residue_a;
    index_b += residue_b;
  }
  auto fits = [&](const std::string& id, uint32_t residues) {
    auto it = residue_counts.find(id);
    if (it == residue_counts.end() || residues <= it->second) return true;
    problem = "it has " + std::to_string(residues) + " residues of domain " + id +
              ", which has only " + std::to_string(it->second) + " residue numbers";
    return false;
  };
  return fits(a.ID1, index_a) && fits(a.ID2, index_b);
}

// Takes one decoded download record: a usable alignment goes in under its own
// ID1_ID2, replacing an earlier record of that key; others are left out.
void accept_alignment(const RESTAlignment& a,
                      const std::unordered_map<std::string, size_t>& residue_counts,
                      DomainAlignments& alignments, std::vector<KeptAlignment>* kept) {
  if (a.StatusCode != StatusValid) return;
  thread_local AlignmentEncoder encoded;
  std::string problem;
  if (!encode_alignment_columns(a, residue_counts, encoded, problem)) {
    non_fatal("Skipping the alignment of " + escaped_text(a.ID1) + " and " + escaped_text(a.ID2) +
              ": " + problem + ".");
    return;
  }
  std::string key = a.ID1 + "_" + a.ID2;
  const StoredAlignment stored = alignments.insert_or_assign(key, encoded);
  if (kept) kept->push_back({std::move(key), stored});
}

// The pair requests of the download phase, sent in order and answered in
// order. With more than one connection and more than one request, the next
// ones are built and sent while the earliest is awaited.
struct PairRequestsInOrder {
  using RequestDone = decltype(DownloadWatch::request_done);

  Service& service;
  const std::vector<std::string>& domain_ids;
  const Service::PairRecord& accept;
  int64_t pairs_to_send;
  /// What the request in flight kept; told to `request_done` after each.
  std::vector<KeptAlignment>& kept;
  const RequestDone* request_done;
  int64_t taken = 0;  ///< index of the request whose answer is taken next
  PairRequest request;
  // The requests sent ahead, the count of them and the URL they are sent to
  // are declared before the window, so that they outlive the requests under
  // way when a failure ends the phase.
  std::deque<PairRequest> built;
  int64_t started = 0;
  const std::string url;
  std::unique_ptr<RequestsAhead> window;

  PairRequestsInOrder(Service& s, const std::vector<std::string>& ids,
                      const Service::PairRecord& take_record, int64_t pairs, int64_t requests,
                      std::vector<KeptAlignment>& kept_alignments, const RequestDone* done)
      : service(s),
        domain_ids(ids),
        accept(take_record),
        pairs_to_send(pairs),
        kept(kept_alignments),
        request_done(done),
        url(ZIRKDomainAlignmentURL(s.url())) {
    request.pairs.reserve(static_cast<size_t>(std::min<int64_t>(pairs_to_send, AlignmentLimit)));
    if (service.connections() > 1 && requests > 1) {
      window = std::make_unique<RequestsAhead>(service.connections(), service.env());
    }
  }

  /// Adds the pair of domains x and y; a full request is sent.
  void add(size_t x, size_t y) {
    request.add(domain_ids, x, y);
    if (static_cast<int64_t>(request.size()) >= AlignmentLimit) {
      send();
      request.clear();
    }
  }

  /// Sends the last request, takes every answer still awaited, and waits for
  /// the window to close.
  void finish() {
    if (request.size() > 0) send();
    while (!built.empty()) take_earliest();
    window.reset();
  }

  /// Takes the answer of request `taken` (fetched by `fetch`, or sent now).
  void take(const PairRequest& r, const Fetch& fetch) {
    const auto count = static_cast<int64_t>(r.size());
    live_request(taken, count);
    say(progress_line("Downloading alignments", AlignmentLimit * taken * 100 / pairs_to_send));
    kept.clear();
    service.request_pair_alignments(r, domain_ids, accept, fetch);
    live_done(taken * AlignmentLimit + count);
    if (request_done) (*request_done)(taken, kept);
    ++taken;
  }

  void take_earliest() {
    const int64_t index = taken;
    take(built.front(), [this, index] { return window->take(index); });
    built.pop_front();
  }

  /// Sends the request being built: now, or into the window, taking the
  /// earliest answer once the window is full.
  void send() {
    if (!window) {
      take(request, {});
      return;
    }
    built.push_back(std::move(request));
    request = PairRequest();
    window->start(started++, [&service = service, &url = url, body = &built.back().body] {
      return service.query("POST", url, body);
    });
    if (static_cast<int64_t>(built.size()) >= window->limit()) take_earliest();
  }
};

}  // namespace

DomainAlignments download_domain_alignments(
    Service& service, const std::vector<std::string>& domain_ids,
    const std::unordered_map<std::string, size_t>& residue_counts,
    const std::function<void(const DownloadPlan&)>& planned, const DownloadWatch* watch) {
  DomainAlignments alignments;
  // What the request in flight kept, for the watch.
  std::vector<KeptAlignment> kept;
  bool keeping = false;
  const int64_t n = static_cast<int64_t>(domain_ids.size());
  const int64_t number_of_pairs = n * (n - 1) / 2;
  const bool keeps_answers = service.keeps_answers();
  const Service::PairRecord accept = [&](const RESTAlignment& a) {
    accept_alignment(a, residue_counts, alignments, keeping ? &kept : nullptr);
  };
  const std::vector<bool> answered = service.replay_pair_alignments(domain_ids, accept);
  const int64_t from_store = std::count(answered.begin(), answered.end(), true);
  const int64_t pairs_to_send = number_of_pairs - from_store;
  const int64_t requests = (pairs_to_send + AlignmentLimit - 1) / AlignmentLimit;
  const DownloadPlan plan{number_of_pairs, from_store, requests};
  if (planned) planned(plan);
  // Whatever ends the run from here on lets the watch go of the alignments first.
  struct EndsEarly {
    const DownloadWatch* watch;
    int uncaught = std::uncaught_exceptions();
    ~EndsEarly() {
      if (watch && watch->ends_early && std::uncaught_exceptions() > uncaught) watch->ends_early();
    }
  } ends_early{watch};
  if (watch && watch->begins) watch->begins(plan, answered, alignments);
  keeping = watch && watch->request_done;
  live_phase("download", "pairs", pairs_to_send, requests);
  PairRequestsInOrder sent(service, domain_ids, accept, pairs_to_send, requests, kept,
                           keeping ? &watch->request_done : nullptr);
  size_t pair = 0;
  for (int64_t x = 0; x < n; ++x) {
    for (int64_t y = x + 1; y < n; ++y) {
      if (!answered.empty() && answered[pair++]) continue;
      sent.add(static_cast<size_t>(x), static_cast<size_t>(y));
    }
  }
  sent.finish();
  live_phase_end();
  say(progress_line("Downloading alignments", 100));
  if (keeps_answers) service.note_download(from_store, pairs_to_send);
  return alignments;
}

}  // namespace torve
