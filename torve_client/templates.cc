#include "templates.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <sched.h>

#include "engine.h"

namespace torve {

namespace {

std::string progress_line(std::string_view words, int64_t percent) {
  return std::string(words) + " - [" + std::to_string(percent) + "%]";
}

std::string full_id(const std::string& id, int64_t start, int64_t end) {
  return id + "||" + std::to_string(start) + "||" + std::to_string(end);
}

// Collects distinct templates in first-seen order, then sorts them by FullID.
struct TemplateCollector {
  std::vector<ZIRKInput> templates;
  std::unordered_set<std::string> seen;

  void add(const RESTSearch& hit) {
    std::string id = full_id(hit.ID, hit.Start, hit.End);
    if (!seen.insert(id).second) return;
    ZIRKInput t;
    t.PDBID = hit.ID;
    t.FullID = std::move(id);
    t.Start = hit.Start;
    t.End = hit.End;
    templates.push_back(std::move(t));
  }

  std::vector<ZIRKInput> sorted() && {
    std::sort(templates.begin(), templates.end(),
              [](const ZIRKInput& a, const ZIRKInput& b) { return a.FullID < b.FullID; });
    return std::move(templates);
  }
};

// Reads the local template list: "ID||start||end" per line, blank lines skipped
// but counted for the line numbers of messages.
std::vector<ZIRKInput> read_template_list(const std::string& path, size_t reserve) {
  say("Using local template list from " + path);
  std::string text = read_whole_file(path);
  TemplateCollector collector;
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
    hit.StatusCode = -1;
    hit.ID = std::string(parts[0]);
    std::string error;
    // Parse before reporting: the message is only set by a failed parse.
    if (!parse_int64(parts[1], hit.Start, error)) fatal(error);
    if (!parse_int64(parts[2], hit.End, error)) fatal(error);
    collector.add(hit);
  });
  return std::move(collector).sorted();
}

std::vector<ZIRKInput> search_templates(const std::vector<FASTASequence>& sequences,
                                        const std::string& zirk_url) {
  say("Building query for template selection.");
  std::string body;
  for (size_t k = 0; k < sequences.size(); ++k) {
    body += '>';
    body += sequences[k].Label.empty() ? std::to_string(k) : sequences[k].Label;
    body += '\n';
    body += sequences[k].Sequence;
    body += '\n';
  }
  say("Sending query for template selection...");
  std::string response = http_query("POST", ZIRKChainSearchURL(zirk_url), &body);
  say("Waiting for response from server...");
  return read_search_results(response, sequences.size() * 10);
}

}  // namespace

std::vector<ZIRKInput> read_search_results(std::string_view stream, size_t reserve) {
  TemplateCollector collector;
  collector.templates.reserve(reserve);
  for_each_line(stream, [&](std::string_view line) {
    RESTSearch hit = decode_or_fail<RESTSearch>(line);
    if (hit.StatusCode != -1) fatal(hit);
    collector.add(hit);
  });
  return std::move(collector).sorted();
}

std::vector<ZIRKInput> select_templates(const std::vector<FASTASequence>& sequences,
                                        const std::string& template_list_path,
                                        const std::string& zirk_url) {
  if (!template_list_path.empty()) {
    return read_template_list(template_list_path, sequences.size() * 10);
  }
  return search_templates(sequences, zirk_url);
}

// ---------------------------------------------------------------------------
// Domains and sequences.

std::vector<std::string> collect_template_domains(const std::string& zirk_url,
                                                  std::vector<ZIRKInput>& zirk_inputs) {
  const size_t n = zirk_inputs.size();
  std::vector<std::string> ids;
  ids.reserve(10000);
  std::unordered_set<std::string> seen;
  for (size_t k = 0; k < n; ++k) {
    if (k % 25 == 0) {
      say(progress_line("Querying ZIRK for domains", static_cast<int64_t>(k * 100 / n)));
    }
    ZIRKInput& t = zirk_inputs[k];
    t.Hat3Index = static_cast<int64_t>(k);
    t.Domains = get_chain_domains(zirk_url, t);
    for (const RESTDomain& d : t.Domains) {
      if (seen.insert(d.DomainID).second) ids.push_back(d.DomainID);
    }
  }
  say(progress_line("Querying ZIRK for domains", 100));
  return ids;
}

void fetch_template_sequences(const std::string& zirk_url, std::vector<ZIRKInput>& zirk_inputs,
                              bool slice, OutputFile& sequences_output_file,
                              OutputFile& alignments_output_file) {
  const size_t n = zirk_inputs.size();
  for (size_t k = 0; k < n; ++k) {
    if (k % 25 == 0) {
      say(progress_line("Querying ZIRK for sequences", static_cast<int64_t>(k * 100 / n)));
    }
    ZIRKInput& t = zirk_inputs[k];
    RESTAlignment alignment = get_chain_self_alignment(zirk_url, t.PDBID);
    if (slice) {
      // The hit range must lie within the chain; cutting outside it has no meaning.
      const int64_t length = static_cast<int64_t>(alignment.PRIMS1.size());
      if (t.Start < 1 || t.End < t.Start || t.End > length) {
        fatal("Template " + t.FullID + " does not fit its chain: residues " +
              std::to_string(t.Start) + " to " + std::to_string(t.End) +
              " were asked for, but chain " + t.PDBID + " has " + std::to_string(length) +
              " residues.");
      }
      alignment = slice_alignment(alignment, t.Start, t.End, t.Start, t.End);
    }
    t.Sequence = alignment.PRIMS1;
    write_output(sequences_output_file, ">ZIRK_" + t.FullID + "\n" + t.Sequence + "\n");
    alignment.ID1 = t.FullID;
    alignment.ID2 = t.FullID;
    write_output(alignments_output_file, format_alignment_legacy(alignment) + "\n");
  }
  say(progress_line("Querying ZIRK for sequences", 100));
}

// ---------------------------------------------------------------------------
// Alignment download.

namespace {

// Turns a downloaded alignment into what combining needs, or explains why it
// cannot be used.
bool store_alignment(const RESTAlignment& a,
                     const std::unordered_map<std::string, size_t>& residue_counts,
                     StoredAlignment& stored, std::string& problem) {
  const size_t columns = a.PRIMS1.size();
  if (a.PRIMS2.size() != columns || a.EQUIVALENCE.size() != columns) {
    problem = "its column texts differ in length (PRIMS1 " + std::to_string(columns) +
              ", PRIMS2 " + std::to_string(a.PRIMS2.size()) + ", EQUIVALENCE " +
              std::to_string(a.EQUIVALENCE.size()) + ")";
    return false;
  }
  stored.pairs.clear();
  uint32_t index_a = 0;
  uint32_t index_b = 0;
  for (size_t i = 0; i < columns; ++i) {
    const bool residue_a = a.PRIMS1[i] != '-';
    const bool residue_b = a.PRIMS2[i] != '-';
    if (residue_a && residue_b) {
      const unsigned char c = static_cast<unsigned char>(a.EQUIVALENCE[i]);
      const uint8_t digit = (c >= '0' && c <= '9') ? static_cast<uint8_t>(c - '0') : 0xFF;
      stored.pairs.push_back({index_a, index_b, digit, c});
    }
    index_a += residue_a;
    index_b += residue_b;
  }
  stored.residues_a = index_a;
  stored.residues_b = index_b;
  auto fits = [&](const std::string& id, uint32_t residues) {
    auto it = residue_counts.find(id);
    if (it == residue_counts.end() || residues <= it->second) return true;
    problem = "it has " + std::to_string(residues) + " residues of domain " + id +
              ", which has only " + std::to_string(it->second) + " residue numbers";
    return false;
  };
  stored.pairs.shrink_to_fit();
  return fits(a.ID1, index_a) && fits(a.ID2, index_b);
}

void send_chunk(const std::string& url, const std::string& body, int64_t chunk_index,
                int64_t number_of_pairs,
                const std::unordered_map<std::string, size_t>& residue_counts,
                DomainAlignments& alignments) {
  say(progress_line("Downloading alignments", AlignmentLimit * chunk_index * 100 / number_of_pairs));
  std::string response = http_query("POST", url, &body);
  StoredAlignment stored;
  std::string problem;
  for_each_line(response, [&](std::string_view line) {
    RESTAlignment a = parse_domain_alignment(line);
    if (a.StatusCode != -1) return;
    if (!store_alignment(a, residue_counts, stored, problem)) {
      non_fatal("Skipping the alignment of " + a.ID1 + " and " + a.ID2 + ": " + problem + ".");
      return;
    }
    alignments.insert_or_assign(a.ID1 + "_" + a.ID2, std::move(stored));
    stored = StoredAlignment{};
  });
}

}  // namespace

DomainAlignments download_domain_alignments(
    const std::string& zirk_url, const std::vector<std::string>& zirk_domain_id_map,
    const std::unordered_map<std::string, size_t>& residue_counts) {
  DomainAlignments alignments;
  const int64_t n = static_cast<int64_t>(zirk_domain_id_map.size());
  const int64_t number_of_pairs = n * (n - 1) / 2;
  const std::string url = ZIRKDomainAlignmentURL(zirk_url);
  std::string body;
  int64_t count = 0;
  int64_t chunk_index = 0;
  for (int64_t x = 0; x < n; ++x) {
    for (int64_t y = x + 1; y < n; ++y) {
      body += zirk_domain_id_map[x];
      body += '_';
      body += zirk_domain_id_map[y];
      body += '\n';
      if (++count >= AlignmentLimit) {
        send_chunk(url, body, chunk_index, number_of_pairs, residue_counts, alignments);
        body.clear();
        count = 0;
        ++chunk_index;
      }
    }
  }
  if (count > 0) send_chunk(url, body, chunk_index, number_of_pairs, residue_counts, alignments);
  say(progress_line("Downloading alignments", 100));
  return alignments;
}

// ---------------------------------------------------------------------------
// Combining.

namespace {

// Background score of every pair of letters, weighted once per run:
// s / BLOSUM62Max * 9.999 * alpha for positive table scores, 0 otherwise.
struct Background {
  std::array<std::array<double, 256>, 256> score{};
  explicit Background(double alpha) {
    for (int a = 0; a < 256; ++a) {
      for (int b = 0; b < 256; ++b) {
        double s = blosum62(static_cast<unsigned char>(a), static_cast<unsigned char>(b));
        score[a][b] = s > 0 ? s / BLOSUM62Max * 9.999 * alpha : 0.0;
      }
    }
  }
};

struct Override {
  uint32_t row;
  uint32_t col;
  double value;
};

// Background rows of one pair: for every distinct letter of A, its background
// scores against all of B, so that a row of the matrix without structural
// equivalences is lent to the aligner as it is, and any other row is one copy
// instead of a table lookup per cell. Built per pair in about
// (letters of A) x N steps. Rows are AlignRowPadding doubles apart, with as
// many before the first, as the aligner's row lending asks.
struct LetterRows {
  std::array<uint32_t, 256> slot{};  // row of each letter of A in `rows`
  std::vector<double> rows;
  size_t stride = 0;

  const double* row(unsigned char letter) const {
    return rows.data() + AlignRowPadding + slot[letter] * stride;
  }

  void build(const Background& background, std::string_view a, std::string_view b) {
    constexpr uint32_t None = ~0u;
    slot.fill(None);
    uint32_t count = 0;
    for (char c : a) {
      uint32_t& s = slot[static_cast<unsigned char>(c)];
      if (s == None) s = count++;
    }
    stride = b.size() + AlignRowPadding;
    const size_t size = AlignRowPadding + count * stride;
    if (rows.size() < size) rows.resize(size);
    for (int letter = 0; letter < 256; ++letter) {
      if (slot[letter] == None) continue;
      const auto& table = background.score[letter];
      double* out = rows.data() + AlignRowPadding + slot[letter] * stride;
      for (size_t j = 0; j < b.size(); ++j) out[j] = table[static_cast<unsigned char>(b[j])];
    }
  }
};

// Scores of one pair's equivalence matrix, made row by row: the background of
// the two letters, overwritten by the structural equivalences of that row in
// visiting order (so the last one wins).
struct PairScores {
  const Background* background;
  std::string_view a;
  std::string_view b;
  const std::vector<Override>* overrides;   // grouped by row, visiting order kept
  const std::vector<uint32_t>* row_begin;   // overrides of row i: [row_begin[i], row_begin[i+1])
  const LetterRows* letter_rows;

  // The background row itself when no structural equivalence falls in row i.
  const double* row_data(size_t i) const {
    if ((*row_begin)[i] != (*row_begin)[i + 1]) return nullptr;
    return letter_rows->row(static_cast<unsigned char>(a[i]));
  }

  void fill_row(size_t i, double* out) const {
    std::copy_n(letter_rows->row(static_cast<unsigned char>(a[i])), b.size(), out);
    for (uint32_t k = (*row_begin)[i]; k < (*row_begin)[i + 1]; ++k) {
      out[(*overrides)[k].col] = (*overrides)[k].value;
    }
  }

  double cell(size_t i, size_t j) const {
    for (uint32_t k = (*row_begin)[i + 1]; k > (*row_begin)[i]; --k) {
      if ((*overrides)[k - 1].col == j) return (*overrides)[k - 1].value;
    }
    return background->score[static_cast<unsigned char>(a[i])][static_cast<unsigned char>(b[j])];
  }
};

// Per-thread buffers reused from pair to pair.
struct PairWorkspace {
  AlignWorkspace align;
  AlignResult result;
  std::vector<Override> visited;
  std::vector<Override> grouped;
  std::vector<uint32_t> row_begin;
  LetterRows letter_rows;
  RESTAlignment record;
};

// Collects the structural equivalences of pair (A, B) in visiting order;
// returns whether any domain alignment joined the two templates.
bool collect_overrides(const ZIRKInput& A, const ZIRKInput& B,
                       const DomainAlignments& domain_alignments, std::vector<Override>& out) {
  out.clear();
  bool found_any = false;
  const int64_t len_a = static_cast<int64_t>(A.Sequence.size());
  const int64_t len_b = static_cast<int64_t>(B.Sequence.size());
  std::string key;
  for (const RESTDomain& domain_a : A.Domains) {
    for (const RESTDomain& domain_b : B.Domains) {
      key.assign(domain_a.DomainID).append("_").append(domain_b.DomainID);
      bool reversed = false;
      auto it = domain_alignments.find(key);
      if (it == domain_alignments.end()) {
        key.assign(domain_b.DomainID).append("_").append(domain_a.DomainID);
        it = domain_alignments.find(key);
        if (it == domain_alignments.end()) continue;
        reversed = true;
      }
      found_any = true;
      const std::vector<int64_t>& numbers_a = domain_a.ResidueNumberInts;
      const std::vector<int64_t>& numbers_b = domain_b.ResidueNumberInts;
      for (const StoredAlignment::Pair& p : it->second.pairs) {
        if (p.digit == 0xFF) {
          fatal("Equivalence character '" + std::string(1, static_cast<char>(p.character)) +
                "' of the alignment " + key + " is not a decimal digit.");
        }
        const uint32_t ia = reversed ? p.index_b : p.index_a;
        const uint32_t ib = reversed ? p.index_a : p.index_b;
        // Residues beyond a domain's numbers cannot be placed (only possible when
        // identifiers are ambiguous); they are skipped like out-of-range numbers.
        if (ia >= numbers_a.size() || ib >= numbers_b.size()) continue;
        const int64_t row = numbers_a[ia] - A.Start;
        const int64_t col = numbers_b[ib] - B.Start;
        if (row < 0 || row >= len_a || col < 0 || col >= len_b) continue;
        out.push_back({static_cast<uint32_t>(row), static_cast<uint32_t>(col),
                       static_cast<double>(p.digit)});
      }
    }
  }
  return found_any;
}

// Groups the overrides by row with a stable counting sort.
void group_by_row(const std::vector<Override>& visited, size_t rows,
                  std::vector<Override>& grouped, std::vector<uint32_t>& row_begin) {
  row_begin.assign(rows + 2, 0);
  for (const Override& o : visited) ++row_begin[o.row + 2];
  for (size_t i = 2; i < row_begin.size(); ++i) row_begin[i] += row_begin[i - 1];
  grouped.resize(visited.size());
  for (const Override& o : visited) grouped[row_begin[o.row + 1]++] = o;
  row_begin.pop_back();
}

// The first character of the decimal form of the score truncated toward zero
// to a 64-bit integer. Values that do not fit (and NaN) convert to the most
// negative integer, as the x86-64 conversion does.
char equivalence_character(double score) {
  const double t = std::trunc(score);
  if (!(t > -9223372036854775808.0 && t < 9223372036854775808.0)) return '-';
  const int64_t value = static_cast<int64_t>(t);
  return std::to_string(value)[0];
}

}  // namespace

namespace {

// What one pair of templates contributes to the output files, or the failure
// that ended its computation.
struct PairOutput {
  std::string listing;
  std::string hat3;
  bool failed = false;
  FatalError error;
};

// Everything the pairs share; read-only while the pairs are computed.
struct CombineContext {
  const std::vector<ZIRKInput>* templates;
  const DomainAlignments* alignments;
  const Background* background;
  Hat3Settings hat3_settings;
};

// Builds and aligns the equivalence matrix of templates x and y and formats
// the pair's listing entry and restraint lines.
void compute_pair(const CombineContext& ctx, size_t x, size_t y, PairWorkspace& ws,
                  PairOutput& out) {
  const ZIRKInput& A = (*ctx.templates)[x];
  const ZIRKInput& B = (*ctx.templates)[y];
  const bool joined = collect_overrides(A, B, *ctx.alignments, ws.visited);
  group_by_row(ws.visited, A.Sequence.size(), ws.grouped, ws.row_begin);
  ws.letter_rows.build(*ctx.background, A.Sequence, B.Sequence);
  PairScores scores{ctx.background, A.Sequence, B.Sequence, &ws.grouped, &ws.row_begin,
                    &ws.letter_rows};
  align_scores(ws.align, A.Sequence.size(), B.Sequence.size(), scores, ws.result);

  RESTAlignment& r = ws.record;
  const size_t L = ws.result.columns.size();
  r.ID1 = A.FullID;
  r.ID2 = B.FullID;
  r.PRIMS1.assign(L, '-');
  r.PRIMS2.assign(L, '-');
  r.SECOS1.assign(L, ' ');
  r.SECOS2.assign(L, ' ');
  r.EQUIVALENCE.assign(L, '0');
  r.LOWSIMILARITY = !joined;
  for (size_t c = 0; c < L; ++c) {
    const AlignedColumn& col = ws.result.columns[c];
    if (col.a != -1 && col.b != -1) r.EQUIVALENCE[c] = equivalence_character(col.score);
    if (col.a != -1) r.PRIMS1[c] = A.Sequence[static_cast<size_t>(col.a)];
    if (col.b != -1) r.PRIMS2[c] = B.Sequence[static_cast<size_t>(col.b)];
  }
  out.listing = format_alignment_legacy(r);
  out.listing += '\n';
  out.hat3.clear();
  if (joined) {
    format_alignment_hat3(out.hat3, A.Hat3Index, B.Hat3Index, r.PRIMS1, r.PRIMS2, r.EQUIVALENCE,
                          ctx.hat3_settings);
  }
}

// Number of processors this process may run on (its CPU affinity).
size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<size_t>(count);
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw ? hw : 1;
}

// Pairs in visiting order: pair k is (x, y) with x < y, x the outer loop.
struct PairCursor {
  size_t x = 0;
  size_t y = 1;
  void next(size_t n) {
    if (++y >= n) {
      ++x;
      y = x + 1;
    }
  }
};

}  // namespace

void combine_domain_alignments(const std::vector<ZIRKInput>& zirk_inputs,
                               const DomainAlignments& domain_alignments, double blosum_alpha,
                               const Hat3Settings& hat3_settings, OutputFile& hat3_output_file,
                               OutputFile& alignments_output_file) {
  const Background background(blosum_alpha);
  const CombineContext ctx{&zirk_inputs, &domain_alignments, &background, hat3_settings};
  const size_t n = zirk_inputs.size();
  const int64_t number_of_pairs = static_cast<int64_t>(n * (n > 0 ? n - 1 : 0) / 2);

  // Writes pair k's output in pair order; a failed pair ends the run here, so
  // the files hold exactly the pairs before it, whatever the thread count.
  auto emit = [&](int64_t k, PairOutput& out) {
    if (k % AlignmentLimit == 0) {
      say(progress_line("Combining domain alignments", k * 100 / number_of_pairs));
    }
    if (out.failed) throw out.error;
    write_output(alignments_output_file, out.listing);
    write_output(hat3_output_file, out.hat3);
  };

  const size_t threads = std::min<size_t>(usable_processors(), static_cast<size_t>(number_of_pairs));
  if (threads <= 1) {
    PairWorkspace ws;
    PairOutput out;
    PairCursor cursor;
    for (int64_t k = 0; k < number_of_pairs; ++k, cursor.next(n)) {
      try {
        compute_pair(ctx, cursor.x, cursor.y, ws, out);
      } catch (const FatalError& error) {
        out.failed = true;
        out.error = error;
      }
      emit(k, out);
    }
  } else {
    // Workers take batches of consecutive pairs from a shared counter and leave
    // their output in a ring of slots; the calling thread writes the slots in
    // pair order, as many finished ones at a time as it finds. Batches keep the
    // hand-overs (a lock and a wake-up each) rare beside the work of a pair. A
    // worker may run at most `window` pairs ahead of the writer, which bounds
    // the memory held by finished but unwritten pairs.
    constexpr int64_t batch = 8;
    const int64_t window = static_cast<int64_t>(threads) * batch * 8;
    std::vector<PairOutput> slots(static_cast<size_t>(window));
    std::vector<char> ready(static_cast<size_t>(window), 0);
    std::mutex mutex;
    std::condition_variable slot_filled;
    std::condition_variable slot_freed;
    int64_t next_pair = 0;  // next pair a worker takes
    int64_t written = 0;    // pairs written so far
    PairCursor shared_cursor;
    bool stop = false;

    auto worker = [&] {
      PairWorkspace ws;
      std::vector<PairOutput> outs(static_cast<size_t>(batch));
      std::vector<PairCursor> cells(static_cast<size_t>(batch));
      for (;;) {
        int64_t first;
        int64_t count;
        {
          std::unique_lock lock(mutex);
          slot_freed.wait(lock, [&] {
            return stop || next_pair >= number_of_pairs || next_pair < written + window;
          });
          if (stop || next_pair >= number_of_pairs) return;
          first = next_pair;
          count = std::min({batch, number_of_pairs - next_pair, written + window - next_pair});
          for (int64_t c = 0; c < count; ++c) {
            cells[static_cast<size_t>(c)] = shared_cursor;
            shared_cursor.next(n);
          }
          next_pair += count;
        }
        for (int64_t c = 0; c < count; ++c) {
          PairOutput& out = outs[static_cast<size_t>(c)];
          out.failed = false;
          try {
            compute_pair(ctx, cells[static_cast<size_t>(c)].x, cells[static_cast<size_t>(c)].y,
                         ws, out);
          } catch (const FatalError& error) {
            out.failed = true;
            out.error = error;
          }
        }
        {
          std::lock_guard lock(mutex);
          for (int64_t c = 0; c < count; ++c) {
            const size_t slot = static_cast<size_t>((first + c) % window);
            std::swap(slots[slot], outs[static_cast<size_t>(c)]);
            ready[slot] = 1;
          }
        }
        slot_filled.notify_one();  // only the writer waits for filled slots
      }
    };

    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
    auto finish = [&] {
      {
        std::lock_guard lock(mutex);
        stop = true;
      }
      slot_freed.notify_all();
      for (std::thread& t : pool) t.join();
    };
    try {
      std::vector<PairOutput> taken(static_cast<size_t>(window));
      int64_t k = 0;
      while (k < number_of_pairs) {
        int64_t count = 0;
        {
          std::unique_lock lock(mutex);
          slot_filled.wait(lock, [&] { return ready[static_cast<size_t>(k % window)] != 0; });
          while (k + count < number_of_pairs && count < window) {
            const size_t slot = static_cast<size_t>((k + count) % window);
            if (!ready[slot]) break;
            std::swap(slots[slot], taken[static_cast<size_t>(count)]);
            ready[slot] = 0;
            ++count;
          }
        }
        for (int64_t c = 0; c < count; ++c) emit(k + c, taken[static_cast<size_t>(c)]);
        k += count;
        {
          std::lock_guard lock(mutex);
          written = k;
        }
        slot_freed.notify_all();
      }
    } catch (...) {
      finish();
      throw;
    }
    finish();
  }
  say(progress_line("Combining domain alignments", 100));
}

}  // namespace torve
