// SPDX-License-Identifier: MIT
#include "run_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "fasta.h"
#include "listing.h"
#include "records.h"
#include "report.h"
#include "restraint_filter.h"
#include "restraint_lines.h"
#include "text.h"

namespace torve_coverage {

namespace {

using torve::fatal;

// The largest FASTA file read whole: far above 750 sequences of the longest
// proteins, far below what would strain memory.
constexpr int64_t MaxFastaBytes = int64_t{1} << 30;
// The longest line of the restraint file (nine short fields; a score of the
// largest scale has some 310 digits) and of the listing (a laid-out pair of
// the longest chains the client accepts).
constexpr size_t MaxRestraintLine = 4096;
constexpr size_t MaxListingLine = size_t{8} << 20;

std::vector<torve::FASTASequence> read_fasta(const std::string& path, const torve::Env& env) {
  struct stat st {};
  if (env.stat(path.c_str(), st) != 0) fatal(torve::system_error_text("open", path));
  if (S_ISDIR(st.st_mode)) fatal(path + " is a directory, not a FASTA file");
  if (S_ISREG(st.st_mode) && st.st_size > MaxFastaBytes) {
    fatal(path + " is larger than " + std::to_string(MaxFastaBytes >> 20) +
          " MiB; that is no sequence file of a run");
  }
  return torve::ParseFASTA(path, env);
}

RunTemplate make_template(std::string id) {
  RunTemplate t;
  t.id = std::move(id);
  std::string_view chain;
  int64_t start = 0, end = 0;
  if (torve::parse_template_full_id(t.id, chain, start, end)) {
    t.chain = std::string(chain);
    t.hit_start = start;
    t.hit_end = end;
  } else {
    t.chain = t.id;
  }
  return t;
}

void set_sequence(RunTemplate& t, std::string sequence) {
  t.sequence = std::move(sequence);
  t.sequence_known = true;
  t.restrained.assign(t.sequence.size(), 0);
}

std::string without_gaps(std::string_view laid_out) {
  std::string out;
  out.reserve(laid_out.size());
  for (char c : laid_out)
    if (c != '-' && c != ' ') out += c;
  return out;
}

void read_restraints(const std::string& path, Run& run, const torve::Env& env) {
  int64_t number = 0;
  torve::RestraintLine r;
  std::string why;
  torve::for_each_file_line(
      path, env,
      [&](std::string_view line) {
        ++number;
        auto bad = [&](const std::string& what) {
          fatal(path + " line " + std::to_string(number) + ": " + what + ": " +
                torve::quoted_text(line.substr(0, 200)));
        };
        if (torve::trim_space(line).empty()) return;
        if (!torve::parse_restraint_line(line, r, why))
          bad("not a restraint line a run writes, " + why);
        if (r.first >= run.kept || r.second >= run.kept) {
          bad("names a sequence that is not among the " + std::to_string(run.kept) +
              " templates at the head of the sequence file");
        }
        RunTemplate& ta = run.templates[static_cast<size_t>(r.first)];
        RunTemplate& tb = run.templates[static_cast<size_t>(r.second)];
        if (r.first_residue >= static_cast<int64_t>(ta.sequence.size()) ||
            r.second_residue >= static_cast<int64_t>(tb.sequence.size())) {
          bad("a residue position lies outside its template's sequence");
        }
        ta.restrained[static_cast<size_t>(r.first_residue)] = 1;
        tb.restrained[static_cast<size_t>(r.second_residue)] = 1;
        ++ta.restraint_lines;
        ++tb.restraint_lines;
        ++run.restraint_lines;
      },
      MaxRestraintLine);
}

/// What reading the listing gathers: the run's templates by id, whether each
/// has an entry of its own, the partners each had (for a run without a
/// record), and the entry under way.
struct ListingRead {
  ListingRead(const RunPaths& paths_, Run& run_, bool count_partners_)
      : paths(paths_),
        run(run_),
        count_partners(count_partners_),
        listed(run_.templates.size(), 0),
        partners(run_.templates.size(), 0) {
    for (size_t k = 0; k < run.templates.size(); ++k) by_id.emplace(run.templates[k].id, k);
  }

  /// Ends the program for the listing's line `number`.
  [[noreturn]] void bad(const std::string& why) const {
    fatal(paths.alignments + " line " + std::to_string(number) + ": " + why +
          " (is it the alignment listing of this run?)");
  }

  const RunPaths& paths;
  Run& run;
  const bool count_partners;
  std::unordered_map<std::string, size_t> by_id;
  std::vector<uint8_t> listed;
  std::vector<int64_t> partners;
  int64_t number = 0;   // the line read last, from 1
  size_t in_entry = 0;  // laid-out lines of the entry under way still to come
  torve::ListingHeader header;
  std::string id1, id2, primary, templ, lines;
};

/// A template's own entry (its two ids the same): its sequence, for a
/// template the run has (which must match the sequence file's), or a new
/// dropped template (refused when the run has a record, which names them all).
void take_own_entry(ListingRead& l) {
  auto it = l.by_id.find(l.id1);
  std::string sequence = without_gaps(l.primary);
  if (it == l.by_id.end()) {
    if (l.run.has_record)
      l.bad("template " + torve::escaped_text(l.id1) + " is not in the run's record");
    RunTemplate t = make_template(l.id1);
    set_sequence(t, std::move(sequence));
    l.by_id.emplace(l.id1, l.run.templates.size());
    l.run.templates.push_back(std::move(t));
    l.listed.push_back(1);
    l.partners.push_back(0);
    return;
  }
  RunTemplate& t = l.run.templates[it->second];
  if (t.sequence_known && t.sequence != sequence) {
    l.bad("the sequence of template " + torve::escaped_text(l.id1) +
          " differs from its record in " + l.paths.sequences);
  }
  if (!t.sequence_known) set_sequence(t, std::move(sequence));
  l.listed[it->second] = 1;
}

/// A pair's entry, for a run without a record: the pair's restraint lines
/// written again with the client's own rule; when it has any, the two
/// templates are each other's partners.
void count_pair_partners(ListingRead& l, std::string_view equivalence) {
  auto a = l.by_id.find(l.id1), b = l.by_id.find(l.id2);
  if (a == l.by_id.end() || b == l.by_id.end())
    l.bad("a pair of templates without their own entries before it");
  if (l.header.unjoined) return;
  l.lines.clear();
  int64_t written = 0;
  try {
    written = torve::format_alignment_hat3(l.lines, 0, 1, l.primary, l.templ, equivalence,
                                           l.paths.restraint);
  } catch (const torve::FatalError& e) {
    l.bad("an entry that is not a pair alignment of the client: " + e.message);
  }
  if (written > 0) {
    ++l.partners[a->second];
    ++l.partners[b->second];
  }
}

/// One line of the listing: an entry's first line, or one of its laid-out
/// lines; the last of them completes the entry.
void take_listing_line(ListingRead& l, std::string_view line) {
  ++l.number;
  if (l.in_entry == 0) {
    if (line.empty()) return;
    if (!torve::parse_listing_header(line, l.header))
      l.bad("expected an entry's first line \"Query <id> Template <id>\"");
    l.id1.assign(l.header.id1);
    l.id2.assign(l.header.id2);
    l.in_entry = torve::ListingLaidOutLines;
    return;
  }
  const size_t k = torve::ListingLaidOutLines - l.in_entry;
  std::string_view text;
  if (!torve::listing_line_text(line, k, text))
    l.bad("expected the entry's laid-out line " + std::to_string(k + 1));
  if (k == 0) l.primary.assign(text);
  if (k == 2) l.templ.assign(text);
  if (--l.in_entry > 0) return;
  if (l.id1 == l.id2) {
    take_own_entry(l);
  } else if (l.count_partners) {
    count_pair_partners(l, text);
  }
}

/// Ends the program when a kept template has no entry of its own.
void check_kept_templates_listed(const ListingRead& l) {
  for (size_t k = 0; k < static_cast<size_t>(l.run.kept); ++k) {
    if (!l.listed[k]) {
      fatal(l.paths.alignments + " has no entry for template " +
            torve::escaped_text(l.run.templates[k].id) + " of " + l.paths.sequences +
            " (is it the alignment listing of this run?)");
    }
  }
}

/// For a run without a record: the partners counted from the listing given
/// to the dropped templates, the filter's cutoff and every template's share
/// and reason worked out again, and a warning when the kept templates'
/// counts differ from those of the sequence file.
void take_counted_partners(const ListingRead& l) {
  const RunPaths& paths = l.paths;
  Run& run = l.run;
  int64_t with_restraints = 0;
  int64_t mismatched = 0;
  for (size_t k = 0; k < run.templates.size(); ++k) {
    if (l.partners[k] > 0) ++with_restraints;
    RunTemplate& t = run.templates[k];
    if (t.kept && t.partners != l.partners[k]) ++mismatched;
    if (!t.kept) t.partners = l.partners[k];
  }
  run.templates_with_restraints = with_restraints;
  const double cutoff = torve::partner_cutoff(with_restraints, paths.filter_percent);
  run.partner_cutoff = static_cast<int64_t>(cutoff);
  for (RunTemplate& t : run.templates) {
    t.share = torve::partner_share(t.partners, with_restraints);
    if (!t.kept) t.dropped = t.partners == 0 ? "no_restraints" : "filter";
  }
  if (mismatched > 0) {
    run.warnings.push_back(
        "the partner counts of " + std::to_string(mismatched) + " kept templates in " +
        paths.sequences + " differ from those the listing gives with -threshold " +
        torve::shortest_decimal(paths.restraint.equivalence_threshold) + " -length " +
        std::to_string(paths.restraint.minimum_segment_length) +
        "; give the options the run was made with (the counts of dropped templates may be off)");
  }
}

/// Reads the listing: every template's sequence from its own entry and, for
/// a run without a record (`count_partners`), the partners each template
/// had, by writing each pair's restraint lines again with the client's own
/// rule and the settings given.
void read_listing(const RunPaths& paths, Run& run, bool count_partners, const torve::Env& env) {
  ListingRead l(paths, run, count_partners);
  torve::for_each_file_line(
      paths.alignments, env, [&](std::string_view line) { take_listing_line(l, line); },
      MaxListingLine);
  if (l.in_entry > 0) {
    ++l.number;
    l.bad("the file ends inside an entry");
  }
  check_kept_templates_listed(l);
  run.listing_read = true;
  if (count_partners) take_counted_partners(l);
}

/// The kept templates of the sequence file, checked against the record when
/// there is one, and the record's dropped templates after them.
void take_templates(const std::vector<torve::FASTASequence>& merged, const RunPaths& paths,
                    const torve::RecordedRun* record, Run& run) {
  for (size_t k = 0; k < static_cast<size_t>(run.kept); ++k) {
    const std::string& label = merged[k].Label;
    std::string_view record_label;
    int64_t partners = -1;
    const std::string_view prefix = torve::TemplateLabelPrefix;
    if (!torve::split_partner_count(label, record_label, partners) ||
        record_label.substr(0, prefix.size()) != prefix || record_label.size() == prefix.size()) {
      fatal(paths.sequences + " record " + std::to_string(k + 1) + ": " +
            torve::quoted_text(label) + " is not a kept template's label " + std::string(prefix) +
            "<chain>||<start>||<end>||<partners>");
    }
    RunTemplate t = make_template(std::string(record_label.substr(prefix.size())));
    set_sequence(t, merged[k].Sequence);
    t.kept = true;
    t.partners = partners;
    run.templates.push_back(std::move(t));
  }
  if (!record) return;
  std::vector<const torve::RecordedTemplate*> kept_in_order(static_cast<size_t>(run.kept), nullptr);
  int64_t kept = 0;
  for (const torve::RecordedTemplate& rt : record->templates) {
    if (rt.final_index < 0) continue;
    ++kept;
    if (rt.final_index >= run.kept || kept_in_order[static_cast<size_t>(rt.final_index)]) {
      fatal(record->path + " keeps template " + torve::escaped_text(rt.label) + " as number " +
            std::to_string(rt.final_index) + ", which " + paths.sequences +
            " does not have: the record is not that of these files");
    }
    kept_in_order[static_cast<size_t>(rt.final_index)] = &rt;
  }
  if (kept != run.kept) {
    fatal(record->path + " keeps " + std::to_string(kept) + " templates where " + paths.sequences +
          " holds " + std::to_string(run.kept) + ": the record is not that of these files");
  }
  for (size_t k = 0; k < kept_in_order.size(); ++k) {
    RunTemplate& t = run.templates[k];
    const torve::RecordedTemplate& rt = *kept_in_order[k];
    if (rt.label != t.id) {
      fatal(record->path + " names template " + std::to_string(k + 1) + " " +
            torve::escaped_text(rt.label) + " where " + paths.sequences + " holds " +
            torve::escaped_text(t.id) + ": the record is not that of these files");
    }
    if (!rt.chain.empty()) t.chain = rt.chain;
    t.share = rt.share_known ? rt.share : -1;
  }
  for (const torve::RecordedTemplate& rt : record->templates) {
    if (rt.final_index >= 0) continue;
    RunTemplate t = make_template(rt.label);
    if (!rt.chain.empty()) t.chain = rt.chain;
    t.partners = rt.partners;
    t.share = rt.share_known ? rt.share : -1;
    t.dropped = rt.dropped;
    run.templates.push_back(std::move(t));
  }
  run.filter_percent = record->settings.filter;
  run.templates_with_restraints = record->counts.templates_with_restraints;
  run.partner_cutoff = record->counts.filter_cutoff;
}

}  // namespace

std::string residues_of(std::string_view sequence, int64_t& left_out) {
  std::string out;
  out.reserve(sequence.size());
  left_out = 0;
  for (char c : sequence) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      out += c;
    } else {
      ++left_out;
    }
  }
  return out;
}

Run read_run(const RunPaths& paths, const torve::RecordedRun* record, const torve::Env& env) {
  Run run;
  run.has_record = record != nullptr;
  if (record) run.record = *record;
  run.filter_percent = paths.filter_percent;
  const std::vector<torve::FASTASequence> queries = read_fasta(paths.queries, env);
  if (queries.empty()) fatal(paths.queries + " holds no sequence");
  std::vector<torve::FASTASequence> merged = read_fasta(paths.sequences, env);
  const size_t q = queries.size();
  bool tail_matches = merged.size() >= q;
  for (size_t k = 0; tail_matches && k < q; ++k) {
    tail_matches = merged[merged.size() - q + k] == queries[k];
  }
  if (!tail_matches) {
    fatal(paths.sequences + " does not end with the " + std::to_string(q) + " sequences of " +
          paths.queries +
          "; give the sequence file of a finished torve_client run on that file (-sequences)");
  }
  for (const torve::FASTASequence& s : queries) {
    Query query;
    query.label = s.Label;
    query.residues = residues_of(s.Sequence, query.left_out);
    run.queries.push_back(std::move(query));
  }
  run.kept = static_cast<int64_t>(merged.size() - q);
  take_templates(merged, paths, record, run);
  merged.clear();
  read_restraints(paths.hat3, run, env);
  if (record && record->counts.restraint_lines != run.restraint_lines) {
    fatal(paths.hat3 + " holds " + std::to_string(run.restraint_lines) +
          " restraint lines where its record " + record->path + " says " +
          std::to_string(record->counts.restraint_lines) +
          ": the record is not that of these files");
  }
  if (!paths.alignments.empty()) read_listing(paths, run, record == nullptr, env);
  return run;
}

}  // namespace torve_coverage
