// SPDX-License-Identifier: MIT
// The ZIRK service client: `Service`, the one seam to the outside (its link to
// the network, its HTTP settings and its answer store), the endpoint URL
// builders, and the retrieval of the chain search, a chain's domains, sequence
// and self alignment, and the domain pair alignments (from the answer store
// when it holds them), decoded into records. Requests go through `transport`.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "record_store.h"
#include "records.h"
#include "transport.h"

namespace torve {

/// How a service is reached: the HTTP settings and the transport (libcurl
/// when empty). The program uses the defaults; tests shorten the settings or
/// put a transport of their own in place of the network.
struct ServiceLink {
  HttpSettings http;
  Transport transport;
  /// Requests of a phase that may be under way at once (TORVE_ZIRK_CONNECTIONS).
  int connections = 1;
  /// Every answer from the answer store, read only: a request the store
  /// cannot answer ends the run, and nothing is ever sent.
  bool offline = false;
};

/// Fetches one answer in place of the service's own request (one sent ahead
/// of its turn, say); empty: the service sends the request itself.
using Fetch = std::function<std::string()>;

/// The environment variable of the offline replay: "1" on, "0" or unset off.
inline constexpr const char* OfflineVariable = "TORVE_ZIRK_OFFLINE";

/// Sets `link.offline` from TORVE_ZIRK_OFFLINE in `env`, read like every setting
/// (whole_number_from_environment, 0 or 1). Returns a message when the value
/// is neither, or when it is 1 and TORVE_ZIRK_CACHE names no store (then
/// `link` is left as it was).
std::string apply_offline_from_environment(ServiceLink& link, const Env& env);

/// The refusal of an offline run that names no store.
std::string offline_without_store_message();

/// The message that ends an offline run at a request the store cannot answer:
/// the method, the URL without credentials and, for a body, its line count
/// and first line.
std::string offline_miss_message(std::string_view method, const std::string& url,
                                 const std::string* body);

std::string ZIRKChainSearchURL(std::string_view zirk_url);

/// One request of the pair download: its pairs, as positions in the run's
/// list of distinct domain ids, and its body, one "ID1_ID2" line per pair.
struct PairRequest {
  std::string body;
  std::vector<std::pair<size_t, size_t>> pairs;
  void add(const std::vector<std::string>& ids, size_t x, size_t y) {
    body += ids[x];
    body += '_';
    body += ids[y];
    body += '\n';
    pairs.emplace_back(x, y);
  }
  size_t size() const { return pairs.size(); }
  void clear() {
    body.clear();
    pairs.clear();
  }
};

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
  /// Distinct domains (by DomainID) in one chain's domain answer. Titin, the
  /// protein with the most domains, has about 300; one chain's domains
  /// multiply the download. Records that repeat a DomainID are normal and
  /// dropped; they are held only to DomainRecordsPerDomain times the bound.
  int64_t chain_domains = 2'000;
  /// Pairs of distinct domains in one run, n(n-1)/2 of n domains: 500 million
  /// pairs are 50,000 download requests of AlignmentLimit pairs, from about
  /// 31,600 distinct domains: three times the 10,000 the domain list is made
  /// with, and four times the 11,250 of a run of 750 queries whose 3,750
  /// templates have three domains each (a typical one has fewer than two).
  int64_t domain_pairs = 500'000'000;
};

/// Records in a chain's domain answer, repeats of a DomainID included, per
/// domain it may hold: a guard against floods of copies only.
inline constexpr int64_t DomainRecordsPerDomain = 10;

/// What one service was asked and what its store answered, for the run
/// record: requests sent per endpoint (each counted once, however many
/// attempts it took), attempts of all of them, and answers taken from the
/// store (the pair download counts pairs). The Service counts them, also for
/// requests in flight on threads of their own, and gives them as this.
struct ServiceCounts {
  int64_t sent_search = 0;
  int64_t sent_domains = 0;
  int64_t sent_chain = 0;
  int64_t sent_alignments = 0;
  int64_t attempts = 0;
  int64_t stored_search = 0;
  int64_t stored_domains = 0;
  int64_t stored_chain = 0;
  int64_t stored_pairs = 0;
  /// Requests sent to the service, all endpoints together.
  int64_t sent() const { return sent_search + sent_domains + sent_chain + sent_alignments; }
};

/// What reading a service answer gave: its result, or why the answer is not
/// usable (`refusal`, the message the run ends with when the answer was
/// downloaded; a stored answer that is refused is a miss of the store).
template <class T>
struct Checked {
  using Value = T;
  std::optional<T> value;
  std::string refusal;
};
template <class T>
Checked<T> accepted(T value) {
  return {std::move(value), {}};
}
/// The refusal of an answer read into a `T`.
template <class T>
Checked<T> refused(std::string why) {
  return {std::nullopt, std::move(why)};
}

/// The one seam to the outside: the service at one base URL, reached through
/// its link, with the answer store, which is off unless the user named one,
/// and the bounds its answers are held to. Every request of a run goes through
/// it; phases receive it by reference.
class Service {
 public:
  /// The service at `base_url` through `link`, keeping answers in `store`;
  /// `env` is the run's, whose clock the requests sent ahead keep their rest by.
  explicit Service(std::string base_url = "", ServiceLink link = {}, RecordStore store = {},
                   AnswerBounds bounds = {}, const Env& env = system_env());

  const std::string& url() const { return url_; }
  const AnswerBounds& bounds() const { return bounds_; }
  bool keeps_answers() const { return record_store_on(store_); }
  /// Requests of a phase that may be under way at once.
  int connections() const { return link_.connections; }
  /// The run's Env (the retries keep theirs in the link's HTTP settings).
  const Env& env() const { return *env_; }
  /// Whether the store holds an answer under `kind` and `key` now.
  bool holds_answer(AnswerKind kind, const std::string& key) {
    return keeps_answers() && find_answer(store_, kind, key).has_value();
  }
  /// Whether every answer comes from the store alone (TORVE_ZIRK_OFFLINE=1).
  bool offline() const { return link_.offline; }
  /// What was asked of the service and answered by the store so far.
  ServiceCounts counts() const;

  /// One request, with the retries of http_query, through this service's link.
  std::string query(std::string_view method, const std::string& url,
                    const std::string* body = nullptr, const BodyWatch* watch = nullptr);

  /// The one way an answer is taken "from the store, else from the service,
  /// then kept": `read` turns an answer into a Checked result, accepted or
  /// refused. A stored answer comes first; one that `read` refuses is a miss
  /// (counted as damaged). Otherwise `request` fetches the answer; a refused
  /// one ends the run with its refusal, an accepted one is kept under `kind`
  /// and `key`. `read` gets whether the answer came from the store. The pair
  /// download takes the same rule through replay_pair_alignments and
  /// request_pair_alignments, many pairs at a time.
  template <class Request, class Read>
  auto answer_of(AnswerKind kind, const std::string& key, Request&& request, Read&& read) ->
      typename decltype(read(std::string(), false))::Value {
    if (keeps_answers()) {
      if (std::optional<std::string> stored = find_answer(store_, kind, key)) {
        auto result = read(*stored, true);
        if (result.value) {
          tally(kind, true);
          return std::move(*result.value);
        }
        // A stored answer that no longer passes is a miss: asked again, replaced.
        record_store_damaged_entry(store_, kind);
      }
    }
    tally(kind, false);
    return fetched_then_kept(
        std::forward<Request>(request),
        [&](const std::string& body, bool from_store) {
          auto result = read(body, from_store);
          if (!result.value) fatal(std::move(result.refusal));
          return std::move(*result.value);
        },
        [&](const std::string& body) { keep_answer(store_, kind, key, body); });
  }

  /// The chain search for the FASTA text `query_fasta`: `watch` sees the
  /// answer as it arrives, `read` turns it into the result (answer_of).
  template <class Read>
  auto chain_search(const std::string& query_fasta, const BodyWatch& watch, Read&& read) {
    return answer_of(
        AnswerKind::Search, query_fasta,
        [&] { return query("POST", ZIRKChainSearchURL(url_), &query_fasta, &watch); },
        std::forward<Read>(read));
  }

  /// Receives one usable alignment record of the pair download.
  using PairRecord = std::function<void(const RESTAlignment& record)>;

  /// From the store: the answers it holds for pairs of `ids` (x < y, in
  /// request order), each record decoded, cleaned and handed to `accept`;
  /// returns one flag per pair, set when the store answered it. A stored answer
  /// that no longer decodes, or holds a record that is not usable, is a miss
  /// (counted as damaged). Memory: one bit per pair and one batch of keys; a
  /// failure of the store's own (memory included) switches it off, and the
  /// pairs not yet replayed are left to the download. Without a store: empty.
  std::vector<bool> replay_pair_alignments(const std::vector<std::string>& ids,
                                           const PairRecord& accept);

  /// From the service, then kept: sends one request of the pair download and
  /// hands every record of the answer that parse_domain_alignment gives status
  /// -1 to `accept`. Once the whole answer was accepted, the store keeps what
  /// it gave each pair (PairRequestAnswers).
  void request_pair_alignments(const PairRequest& request, const std::vector<std::string>& ids,
                               const PairRecord& accept, const Fetch& fetch = {});

  /// "alignments of N domain pairs came from the answer store, M were
  /// downloaded", on standard error.
  void note_download(int64_t from_store, int64_t downloaded) const;

 private:
  /// The second half of answer_of, shared with the pair download: `request`
  /// fetches the answer, `read` accepts it or ends the run, and only then,
  /// with the store on, `keep` keeps it.
  template <class Request, class Read, class Keep>
  auto fetched_then_kept(Request&& request, Read&& read, Keep&& keep) {
    const std::string body = request();
    if constexpr (std::is_void_v<decltype(read(body, false))>) {
      read(body, false);
      if (keeps_answers()) keep(body);
    } else {
      auto result = read(body, false);
      if (keeps_answers()) keep(body);
      return result;
    }
  }

  std::string url_;
  ServiceLink link_;
  RecordStore store_;
  AnswerBounds bounds_;
  const Env* env_;
  /// The counters behind counts(), by AnswerKind (1 to 4), sent and from
  /// the store, and the attempts: atomic, since requests in flight count
  /// from their own threads; held apart so that the Service stays movable.
  struct Tallies {
    std::atomic<int64_t> sent[5];
    std::atomic<int64_t> stored[5];
    std::atomic<int64_t> attempts;
  };
  /// One request of `kind` sent, or (`from_store`) `n` answers from the store.
  void tally(AnswerKind kind, bool from_store, int64_t n = 1) {
    const auto k = static_cast<size_t>(kind);
    if (k < 1 || k > 4) return;
    (from_store ? tallies_->stored : tallies_->sent)[k].fetch_add(n, std::memory_order_relaxed);
  }
  std::unique_ptr<Tallies> tallies_ = std::make_unique<Tallies>();
};

/// The service at `zirk_url` through `link`, held to `bounds`, with the
/// answer store that TORVE_ZIRK_CACHE (and TORVE_ZIRK_CACHE_DAYS) name in the
/// run's `env`, which the store then uses too: the one place that opens the
/// store. A bad TORVE_ZIRK_CACHE_DAYS ends the run
/// (the driver refuses it earlier, with the other settings). The store's
/// warnings and its start line go to standard error. With `link.offline` the
/// store is opened read only, without an age limit, and a store that cannot
/// be opened ends the run.
Service open_service(const std::string& zirk_url, ServiceLink link, AnswerBounds bounds,
                     const Env& env);

// ---------------------------------------------------------------------------
// Endpoints.

/// Escapes a value for a URL query: unreserved characters kept, every other byte as %XX.
std::string query_escape(std::string_view value);

std::string ZIRKChainDomainsURL(std::string_view zirk_url, std::string_view pdb_id);
std::string ZIRKChainURL(std::string_view zirk_url, std::string_view pdb_id);
std::string ZIRKDomainAlignmentURL(std::string_view zirk_url);

// ---------------------------------------------------------------------------
// Retrieval.

/// Reads "a-b; c-d" as the residue numbers a..b, c..d (kept as ranges) into
/// `numbers`; returns why the text is refused (a bad number, or more numbers
/// than a million, or than the chain bound when that is higher), or "".
std::string read_residue_numbers(std::string_view residue_numbers, const AnswerBounds& bounds,
                                 ResidueNumberList& numbers);

/// The hits per query sequence that the chain search is asked for.
inline constexpr int64_t HitsPerQuery = 5;

/// What one chain search answer may hold, for the number of query sequences
/// it was asked about. The service's limit of HitsPerQuery is not policed: an
/// honest answer may hold one chain in several ranges (each its own template),
/// the same hit for several queries, and hits under labels that were not sent.
/// The bounds stop floods orders of magnitude above the request.
struct SearchBounds {
  /// Distinct templates (hits distinct by FullID): 50 per query sequence, five
  /// times the ten per sequence that the template list is made with, and at
  /// least 1000, so that small requests have room for several ranges of many
  /// chains.
  int64_t templates = 0;
  /// Lines, duplicates included: a guard against floods of duplicates only,
  /// 1000 per query sequence and 10000 more.
  int64_t lines = 0;
};
SearchBounds search_bounds(int64_t queries);

/// The environment variables that set the bounds, for unusual services.
inline constexpr const char* MaxChainResiduesVariable = "TORVE_ZIRK_MAX_CHAIN_RESIDUES";
inline constexpr const char* MaxChainDomainsVariable = "TORVE_ZIRK_MAX_CHAIN_DOMAINS";
inline constexpr const char* MaxDomainPairsVariable = "TORVE_ZIRK_MAX_DOMAIN_PAIRS";
/// The largest value each may take: it keeps every residue index within 32
/// bits and every count and product of counts within 64.
inline constexpr int64_t MaxAnswerBound = 1'000'000'000;

/// Sets `bounds` to their defaults and to what the three variables of `env`
/// name, if set. Returns a message naming the first value that is not a whole number
/// from 1 to MaxAnswerBound, and then leaves every bound as it was.
std::string apply_answer_bounds_from_environment(AnswerBounds& bounds, const Env& env);

/// Why a hit's Start or End lies beyond any chain of `bounds`, or "" when
/// neither does: `chain` names the chain in the message. check_hit_range ends
/// the run with it.
std::string hit_range_problem(std::string_view chain, int64_t start, int64_t end,
                              const AnswerBounds& bounds);
void check_hit_range(std::string_view chain, int64_t start, int64_t end,
                     const AnswerBounds& bounds);

/// Why service text could change the framing of the files written from it or
/// what the user reads of it ("" when it could not): control characters,
/// Unicode format characters and white space anywhere; in a chain identifier
/// also '|' and emptiness; in a sequence a leading '>'. A run refuses such
/// text before any file is written.
std::string chain_identifier_problem(std::string_view pdb_id);
std::string domain_identifier_problem(std::string_view pdb_id, std::string_view domain_id);
std::string chain_sequence_problem(std::string_view pdb_id, std::string_view sequence);

// With an answer store, the chain's domain answer and its chain record are
// requested only when the store lacks them, and an answer that passed every
// check is kept there (answer_of).

/// The chain's domains that touch the template's hit range, one per DomainID.
/// `fetch`, when given, fetches the answer if the store lacks it.
std::vector<RESTDomain> get_chain_domains(Service& service, const ZIRKInput& zirk_input,
                                          const Fetch& fetch = {});

/// Decodes and checks a whole domain answer of `zirk_input`'s chain (every
/// line, within the bounds) and returns the domains that get_chain_domains
/// keeps, or why the answer is refused; `downloaded` prints the "Query:" line
/// before an error record.
Checked<std::vector<RESTDomain>> checked_chain_domains(std::string_view body,
                                                       const ZIRKInput& zirk_input, bool downloaded,
                                                       const AnswerBounds& bounds);

/// The chain record; a record with an error status ends the run.
RESTChain get_chain(Service& service, const std::string& pdb_id, const Fetch& fetch = {});

/// The chain presented as an alignment with itself (status 0, cleaned letters,
/// spaces as secondary structure, all "9" equivalences).
RESTAlignment get_chain_self_alignment(Service& service, const std::string& pdb_id,
                                       const Fetch& fetch = {});

/// Decodes one download line and applies the status rules: -1 cleans the residue
/// letters, 17 sets LOWSIMILARITY, anything else is printed as a warning.
RESTAlignment parse_domain_alignment(std::string_view json_string);

}  // namespace torve
