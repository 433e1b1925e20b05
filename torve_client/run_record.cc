// SPDX-License-Identifier: MIT
#include "run_record.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <unordered_set>

#include <sys/stat.h>

#include "aligner.h"
#include "env.h"
#include "file_checksum.h"
#include "in_flight.h"
#include "ordered_pool.h"
#include "printed.h"
#include "progress.h"
#include "record_store.h"
#include "report.h"
#include "run_size.h"
#include "sha256.h"
#include "templates.h"
#include "transport.h"

namespace torve {

namespace {

/// Appends `text` as a JSON string: quotes, backslashes and control
/// characters escaped, valid UTF-8 kept, every byte of an invalid sequence
/// written as U+FFFD.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char Hex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    // Plain char may be signed; as unsigned char the bytes from 0x80 up compare as 128 to 255 in
    // the range tests below.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20 || c == 0x7f) {
        out += "\\u00";
        out += Hex[c >> 4];
        out += Hex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // The length and the smallest value of a well-formed sequence; overlong
    // forms, surrogates and values past U+10FFFF are not UTF-8.
    size_t length = 0;
    uint32_t value = 0;
    uint32_t least = 0;
    // Lead bytes 0xc0, 0xc1 and those above 0xf4 match no branch, nor does a lone continuation
    // byte. Their length stays 0, which makes them invalid below.
    if (c >= 0xc2 && c <= 0xdf) {
      length = 2;
      value = c & 0x1f;
      least = 0x80;
    } else if (c >= 0xe0 && c <= 0xef) {
      length = 3;
      value = c & 0x0f;
      least = 0x800;
    } else if (c >= 0xf0 && c <= 0xf4) {
      length = 4;
      value = c & 0x07;
      least = 0x10000;
    }
    // A sequence cut off by the end of the text is refused here, which also keeps the loop from
    // reading past the end.
    bool valid = length > 0 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) valid = false;
      // Each continuation byte adds six bits: 0xc3 0xa9 starts as 3 and becomes 3 * 64 + 41 = 233,
      // which is U+00E9.
      value = value << 6 | (next & 0x3f);
    }
    // The least value catches overlong forms that the lead byte lets through, such as 0xe0 0x80
    // 0x80, which decodes to 0 and is below 0x800.
    valid = valid && value >= least && value <= 0x10ffff && !(value >= 0xd800 && value <= 0xdfff);
    if (valid) {
      out.append(text.substr(i, length));
      i += length;
    } else {
      out += "\\ufffd";
      // Only one byte is skipped, so the bytes after a bad lead byte are judged again on their
      // own. A three-byte sequence that lost its last byte gives two replacement characters.
      ++i;
    }
  }
  out += '"';
}

/// A JSON writer with two-space indentation: objects and arrays open and
/// close, keys and values go in order. An empty object or array is "{}" or "[]".
class JsonWriter {
 public:
  // The document so far. The caller reads it once every bracket is closed.
  std::string text;

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  /// The key of the next value in an object.
  void key(std::string_view name) {
    // The separator and indentation go before the key. The flag set at the end makes the next
    // value follow on the same line, so each key must be followed by exactly one value, object or
    // array.
    element();
    append_json_string(text, name);
    text += ": ";
    after_key_ = true;
  }
  void value(std::string_view s) {
    start_value();
    append_json_string(text, s);
  }
  // Without this overload a string literal would pick value(bool), because a pointer converts to
  // bool ahead of any conversion to std::string_view, and the text would come out as "true".
  void value(const char* s) { value(std::string_view(s)); }
  void value(const std::string& s) { value(std::string_view(s)); }
  void value(int64_t n) {
    start_value();
    text += std::to_string(n);
  }
  void value(double x) {
    start_value();
    // JSON has no form for infinity or NaN, so both are written as null.
    if (!std::isfinite(x)) {
      text += "null";
      return;
    }
    char buffer[32];
    // Without a precision std::to_chars writes the shortest text that reads back as the same
    // double, at most 24 characters, so the buffer is large enough. A value of 1.0 comes out as
    // "1".
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, x);
    text.append(buffer, result.ptr);
  }
  void value(bool b) {
    start_value();
    text += b ? "true" : "false";
  }
  void null() {
    start_value();
    text += "null";
  }
  /// A string, or null when it is empty.
  void value_or_null(std::string_view s) {
    if (s.empty()) {
      null();
    } else {
      value(s);
    }
  }
  void strings(const std::vector<std::string>& list) {
    begin_array();
    for (const std::string& s : list) value(s);
    end_array();
  }

 private:
  // Starts a new line for the next key or array element, with a comma unless it is the first in
  // its container. The indentation is two spaces per open container. At the top level there is no
  // container, so nothing is written.
  void element() {
    if (!counts_.empty()) {
      if (counts_.back()++ > 0) text += ',';
      text += '\n';
      text.append(2 * counts_.size(), ' ');
    }
  }
  // A value after a key stays on the key's line and uses up the flag; a value without one is an
  // array element, or the root, and goes through element().
  void start_value() {
    if (after_key_) {
      after_key_ = false;
    } else {
      element();
    }
  }
  // The order matters: start_value() counts the new container as an element of its parent, and
  // only then does the container get a counter of its own.
  void open(char bracket) {
    start_value();
    text += bracket;
    counts_.push_back(0);
  }
  // Needs an open container. The counter is removed before the indentation is written, which puts
  // the bracket at the parent's level; an empty container gets its bracket right after the opening
  // one.
  void close(char bracket) {
    const bool empty = counts_.back() == 0;
    counts_.pop_back();
    if (!empty) {
      text += '\n';
      text.append(2 * counts_.size(), ' ');
    }
    text += bracket;
  }

  // One entry per open container, innermost last: the number of elements written in it so far.
  std::vector<int64_t> counts_;
  // True between a key and its value: set by key(), cleared by start_value().
  bool after_key_ = false;
};

// A negative size and an empty checksum both stand for "not known" and are written as null, so a
// reader can tell an unknown size from an empty file.
void write_file(JsonWriter& w, const RecordedFile& file) {
  w.begin_object();
  w.key("path");
  w.value(file.path);
  w.key("bytes");
  if (file.bytes >= 0) {
    w.value(file.bytes);
  } else {
    w.null();
  }
  w.key("sha256");
  w.value_or_null(file.sha256);
  w.end_object();
}

}  // namespace

// Whole seconds in UTC: time 0 gives 1970-01-01T00:00:00Z. gmtime_r fills a local struct, so calls
// on several threads share no buffer.
std::string utc_timestamp(std::time_t t) {
  std::tm parts{};
  gmtime_r(&t, &parts);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return buffer;
}

// Gathers the results of the finished phases into the record. It does not set the start and finish
// times, the offline flag or the three output files, which run_record_json also prints.
void fill_run_record(RunRecord& record, const Settings& settings,
                     const std::vector<FASTASequence>& sequences, int64_t hits,
                     const std::vector<ZIRKInput>& zirk_inputs,
                     const std::vector<std::string>& domain_ids, int64_t alignments_held,
                     const CombineOutcome& combined, const FilterOutcome& filtered,
                     const ServiceCounts& requests, const Env& env) {
  record.version = shortest_decimal(VersionNumber);
  record.service_url = url_without_credentials(settings.zirk_url);
  record.settings = settings;
  // The assignment above copied the URL as the user gave it, so it has to be replaced after that
  // copy, not before.
  record.settings.zirk_url = record.service_url;
  record.environment = recorded_environment(env);

  const bool listed = !settings.template_list_path.empty();
  if (listed) {
    // The list was read by template selection; its size and checksum are
    // taken from the file (a device or pipe, which cannot be read again, has
    // neither).
    RecordedFile list;
    list.path = settings.template_list_path;
    struct stat st {};
    // The tests run in this order so that only a regular file is opened and read. If stat fails,
    // or the path is a device or pipe, the list is recorded with its path alone; a regular file
    // that cannot be read ends the run.
    if (env.stat(list.path.c_str(), st) == 0 && S_ISREG(st.st_mode) &&
        !file_sha256(list.path, list.bytes, list.sha256, env)) {
      fatal(system_error_text("read", list.path));
    }
    record.template_list = list;
    record.template_list_known = true;
  }
  if (!settings.input_path.empty()) {
    record.input_kind = "fasta";
    record.input.path = settings.input_path;
  } else {
    record.input_kind = "templates";
    // Here the list is itself the input, so it appears in the record twice. This copy relies on
    // the block above having filled template_list.
    record.input = record.template_list;
  }
  record.input_sequences = static_cast<int64_t>(sequences.size());

  RecordedCounts& c = record.counts;
  const auto n_templates = static_cast<int64_t>(zirk_inputs.size());
  const auto n_domains = static_cast<int64_t>(domain_ids.size());
  c.queries = static_cast<int64_t>(sequences.size());
  c.hits = hits;
  c.templates = n_templates;
  c.templates_kept = static_cast<int64_t>(filtered.kept);
  c.templates_dropped = static_cast<int64_t>(filtered.dropped.size());
  c.domains = n_domains;
  // Unordered pairs of different domains: 4 domains give 4 * 3 / 2 = 6, and a single domain gives
  // 0.
  c.domain_pairs = n_domains * (n_domains > 0 ? n_domains - 1 : 0) / 2;
  c.alignments = alignments_held;
  c.template_pairs = combined.pairs;
  c.pairs_joined = combined.joined_pairs;
  c.restraint_lines = filtered.restraint_lines;
  c.templates_with_restraints = filtered.with_restraints;
  c.filter_cutoff = filtered.cutoff;

  record.templates = recorded_templates(zirk_inputs, combined.partner_counts.partners, filtered);
  record.requests = requests;
  // With a template list the checksum stays empty, and record_requests writes it as null.
  record.search_body_sha256 = listed ? "" : sha256_hex(chain_search_body(sequences));
  record.chains.clear();
  std::unordered_set<std::string> seen;
  for (const ZIRKInput& t : zirk_inputs) {
    // insert() reports true only the first time an ID is seen, so each chain is listed once, in
    // order of first appearance: A, B, A gives A, B.
    if (seen.insert(t.PDBID).second) record.chains.push_back(t.PDBID);
  }
  record.domain_ids = domain_ids;
}

// Makes one entry per template, in input order, dropped ones included. The new numbers are worked
// out from the list of dropped records, so that list must use the same numbering as zirk_inputs.
std::vector<RecordedTemplate> recorded_templates(const std::vector<ZIRKInput>& zirk_inputs,
                                                 const std::vector<int64_t>& partners,
                                                 const FilterOutcome& filtered) {
  std::vector<RecordedTemplate> list;
  list.reserve(zirk_inputs.size());
  std::vector<int64_t> final_index(zirk_inputs.size(), -1);
  {
    // The kept templates keep their order: the k-th one not dropped is k.
    size_t d = 0;
    int64_t next = 0;
    for (size_t k = 0; k < zirk_inputs.size(); ++k) {
      // Walks both lists side by side, which needs the dropped numbers in ascending order, as the
      // filter adds them. With four templates and record 1 dropped, the final indexes are 0, -1,
      // 1, 2.
      if (d < filtered.dropped.size() && filtered.dropped[d] == k) {
        ++d;
      } else {
        final_index[k] = next++;
      }
    }
  }
  for (size_t k = 0; k < zirk_inputs.size(); ++k) {
    const ZIRKInput& z = zirk_inputs[k];
    RecordedTemplate t;
    t.label = z.FullID;
    t.chain = z.PDBID;
    t.start = z.Start;
    t.end = z.End;
    t.index = static_cast<int64_t>(k);
    for (const RESTDomain& d : z.Domains) t.domains.push_back(d.DomainID);
    // A template beyond the end of the partner list counts as having no partners.
    t.partners = k < partners.size() ? partners[k] : 0;
    t.final_index = final_index[k];
    // A template without partners is dropped whatever the cutoff is, so it gets a reason of its
    // own; one that has partners was dropped for having too few.
    if (t.final_index < 0) t.dropped = t.partners == 0 ? "no_restraints" : "filter";
    // Itself and its partners among the templates with restraints: the
    // filter keeps a template exactly when this share is above -filter.
    const double share = partner_share(t.partners, filtered.with_restraints);
    // A negative share means that there is none to report; the record then shows null instead of a
    // number.
    t.share_known = share >= 0;
    if (t.share_known) t.share = share;
    list.push_back(std::move(t));
  }
  return list;
}

// The file is examined under `written` but recorded, and named in errors, under `shown`, so the
// two paths may differ.
RecordedFile recorded_output(const std::string& shown, const std::string& written,
                             const OutputFile& out, const Env& env) {
  RecordedFile file;
  file.path = shown;
  struct stat st {};
  if (env.stat(written.c_str(), st) != 0 || !S_ISREG(st.st_mode)) {
    // Nothing can be read back from a pipe or device, so the size is the number of bytes written
    // and the checksum stays empty.
    file.bytes = out.written;
    return file;
  }
  // A checksum taken while the file was written holds for it when it took
  // every byte the file has; otherwise the file is read again.
  if (out.checksum && out.checksum_bytes == static_cast<int64_t>(st.st_size)) {
    // `out` is const, so the digest is finished on a copy and the running checksum in `out` stays
    // as it was.
    Sha256 digest = *out.checksum;
    file.bytes = out.checksum_bytes;
    file.sha256 = digest.hex_digest();
    return file;
  }
  if (!file_sha256(written, file.bytes, file.sha256, env)) fatal(system_error_text("read", shown));
  return file;
}

std::vector<std::pair<std::string, std::string>> recorded_environment(const Env& env) {
  // Every variable the program reads that can change what a run does or
  // what it may hold; none of them carries a credential.
  const char* const names[] = {CacheVariable,           CacheDaysVariable,
                               MaxAnswerVariable,       MaxChainResiduesVariable,
                               MaxChainDomainsVariable, MaxDomainPairsVariable,
                               MaxMatrixCellsVariable,  MaxListingBytesVariable,
                               ConnectionsVariable,     OverlapVariable,
                               OfflineVariable,         ThreadsVariable,
                               AlignMemoryVariable,     LiveProgressVariable};
  std::vector<std::pair<std::string, std::string>> set;
  for (const char* name : names) {
    // A variable for which the lookup gives null is left out. The others keep the order of the
    // names above, so the same environment gives the same text.
    if (const char* value = env.variable(name)) set.emplace_back(name, value);
  }
  return set;
}

namespace {

/// The record's name and version, the program, the times and the service.
void record_head(JsonWriter& w, const RunRecord& r) {
  // Like the other record_ helpers, this one writes its keys straight into the object that
  // run_record_json has open, and closes every object it opens itself.
  w.key("record");
  w.value(RunRecordName);
  w.key("record_version");
  w.value(RunRecordVersion);
  w.key("program");
  w.begin_object();
  w.key("name");
  w.value("torve_client");
  w.key("version");
  w.value(r.version);
  w.end_object();
  w.key("started");
  w.value(utc_timestamp(r.started));
  w.key("finished");
  w.value(utc_timestamp(r.finished));

  w.key("service");
  w.begin_object();
  w.key("url");
  w.value(r.service_url);
  w.key("offline");
  w.value(r.offline);
  w.end_object();
}

/// Every option in effect, and every setting of the environment.
void record_settings(JsonWriter& w, const RunRecord& r) {
  const Settings& s = r.settings;
  w.key("settings");
  w.begin_object();
  w.key("i");
  w.value(s.input_path);
  w.key("templates");
  w.value(s.template_list_path);
  w.key("url");
  // The credentials are removed here as well, so this line does not depend on fill_run_record
  // having replaced the URL first.
  w.value(url_without_credentials(s.zirk_url));
  w.key("slice");
  w.value(s.slice);
  w.key("filter");
  w.value(s.filter);
  w.key("threshold");
  w.value(s.restraints.equivalence_threshold);
  w.key("scale");
  w.value(s.restraints.equivalence_scale);
  w.key("length");
  w.value(s.restraints.minimum_segment_length);
  w.key("lookaround");
  w.value(s.restraints.equivalence_lookaround);
  w.key("alpha");
  w.value(s.blosum_alpha);
  w.key("structure_only");
  w.value(s.structure_only);
  w.key("hat3");
  w.value(s.hat3_output_path);
  w.key("sequences");
  w.value(s.sequences_output_path);
  w.key("alignments");
  w.value(s.alignments_output_path);
  w.end_object();

  w.key("environment");
  w.begin_object();
  // When no variable is set the loop writes nothing and the object comes out as "{}".
  for (const auto& [name, value] : r.environment) {
    w.key(name);
    w.value(value);
  }
  w.end_object();
}

/// The input, the template list and the outputs: path, size and SHA-256.
void record_files(JsonWriter& w, const RunRecord& r) {
  // Written out key by key instead of through write_file, because this object also holds the kind
  // and the number of sequences.
  w.key("input");
  w.begin_object();
  w.key("path");
  w.value(r.input.path);
  w.key("kind");
  w.value(r.input_kind);
  w.key("bytes");
  if (r.input.bytes >= 0) {
    w.value(r.input.bytes);
  } else {
    w.null();
  }
  w.key("sha256");
  w.value_or_null(r.input.sha256);
  w.key("sequences");
  w.value(r.input_sequences);
  w.end_object();
  w.key("template_list");
  // The flag tells a run without a list, written as null, from a list whose size and checksum are
  // unknown, which is still an object with its path.
  if (r.template_list_known) {
    write_file(w, r.template_list);
  } else {
    w.null();
  }

  w.key("outputs");
  w.begin_object();
  w.key("hat3");
  write_file(w, r.hat3);
  w.key("sequences");
  write_file(w, r.sequences);
  w.key("alignments");
  write_file(w, r.alignments);
  w.end_object();
}

/// The counts of every phase.
void record_counts(JsonWriter& w, const RunRecord& r) {
  const RecordedCounts& c = r.counts;
  w.key("counts");
  w.begin_object();
  // The rows are written in this order, and the names are the keys that readers of the record see.
  // A new count needs a row here as well as a value in fill_run_record.
  const std::pair<const char*, int64_t> counts[] = {
      {"queries", c.queries},
      {"hits", c.hits},
      {"templates", c.templates},
      {"templates_kept", c.templates_kept},
      {"templates_dropped", c.templates_dropped},
      {"domains", c.domains},
      {"domain_pairs", c.domain_pairs},
      {"alignments", c.alignments},
      {"template_pairs", c.template_pairs},
      {"pairs_joined", c.pairs_joined},
      {"restraint_lines", c.restraint_lines},
      {"templates_with_restraints", c.templates_with_restraints},
      {"filter_cutoff", c.filter_cutoff}};
  for (const auto& [name, n] : counts) {
    w.key(name);
    w.value(n);
  }
  w.end_object();
}

/// Each template: what it is, its partners, kept or dropped and why.
void record_templates(JsonWriter& w, const RunRecord& r) {
  w.key("templates");
  w.begin_array();
  for (const RecordedTemplate& t : r.templates) {
    w.begin_object();
    w.key("label");
    w.value(t.label);
    w.key("chain");
    w.value(t.chain);
    w.key("start");
    w.value(t.start);
    w.key("end");
    w.value(t.end);
    w.key("index");
    w.value(t.index);
    w.key("domains");
    w.strings(t.domains);
    w.key("partners");
    w.value(t.partners);
    w.key("kept");
    // Derived from the final index, so "kept" and "final_index" cannot disagree: a dropped
    // template has false and null.
    w.value(t.final_index >= 0);
    w.key("final_index");
    if (t.final_index >= 0) {
      w.value(t.final_index);
    } else {
      w.null();
    }
    w.key("dropped");
    // The reason is empty for a kept template and is then written as null.
    w.value_or_null(t.dropped);
    w.key("share");
    if (t.share_known) {
      w.value(t.share);
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array();
}

/// The requests sent per endpoint, the attempts, the store's answers, and the keys of the answers.
void record_requests(JsonWriter& w, const RunRecord& r) {
  // Requests that were sent and answers taken from the store are counted apart, under two objects
  // with nearly the same keys.
  const ServiceCounts& q = r.requests;
  w.key("requests");
  w.begin_object();
  w.key("sent");
  w.begin_object();
  w.key("search");
  w.value(q.sent_search);
  w.key("domains");
  w.value(q.sent_domains);
  w.key("chain");
  w.value(q.sent_chain);
  w.key("alignments");
  w.value(q.sent_alignments);
  w.end_object();
  w.key("attempts");
  w.value(q.attempts);
  w.key("from_store");
  w.begin_object();
  w.key("search");
  w.value(q.stored_search);
  w.key("domains");
  w.value(q.stored_domains);
  w.key("chain");
  w.value(q.stored_chain);
  w.key("alignment_pairs");
  w.value(q.stored_pairs);
  w.end_object();
  w.end_object();

  w.key("answers");
  w.begin_object();
  w.key("search_body_sha256");
  w.value_or_null(r.search_body_sha256);
  w.key("chains");
  w.strings(r.chains);
  w.key("domain_ids");
  w.strings(r.domain_ids);
  w.end_object();
}

}  // namespace

// Opens the root object, lets each helper add its keys and closes it. The order of the calls is
// the order of the sections in the text. A helper that left a bracket open would make the last
// end_object() close the wrong container.
std::string run_record_json(const RunRecord& r) {
  JsonWriter w;
  w.begin_object();
  record_head(w, r);
  record_settings(w, r);
  record_files(w, r);
  record_counts(w, r);
  record_templates(w, r);
  record_requests(w, r);
  w.end_object();
  // Added straight to the text, after the root is closed, so that the file ends with a newline.
  w.text += '\n';
  return w.text;
}

}  // namespace torve
