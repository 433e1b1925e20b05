// SPDX-License-Identifier: MIT
#include "run_record_reader.h"

#include <sys/stat.h>

#include <simdjson.h>
#include <filesystem>

#include "file_checksum.h"
#include "printed.h"
#include "report.h"
#include "text.h"

namespace torve {

namespace {

using simdjson::dom::element;

/// Reads the fields of one record, every failure naming the record and the
/// field by its dotted name.
struct Reader {
  // Held by reference, so the string passed in must outlive the Reader; run_record_from_text
  // builds its Reader on its own path parameter, which does.
  const std::string& path;

  // Does not return, so the methods below use a value straight after its check with no else
  // branch.
  [[noreturn]] void bad(std::string_view field, std::string_view what) const {
    fatal("run record " + quoted_text(path) + ": " + std::string(field) + " " + std::string(what));
  }
  // Looks up a key that must be there. A null value counts as present, so callers that allow null
  // test for it themselves. An empty parent stands for the root and keeps the dot out of the name:
  // "settings", but "outputs.hat3" further down.
  element member(element object, const std::string& parent, const char* key) const {
    element value;
    if (!object.is_object() || object[key].get(value) != simdjson::SUCCESS) {
      bad(parent.empty() ? key : parent + "." + key, "is missing");
    }
    return value;
  }
  std::string text(element value, std::string_view field) const {
    std::string_view s;
    if (value.get(s) != simdjson::SUCCESS) bad(field, "is not a text");
    // The view points into the parser's own buffer; the copy lets the text outlive the parser.
    return std::string(s);
  }
  std::string text(element object, const std::string& parent, const char* key) const {
    return text(member(object, parent, key), parent + "." + key);
  }
  /// A text that may be null: "" then.
  std::string text_or_null(element object, const std::string& parent, const char* key) const {
    element value = member(object, parent, key);
    return value.is_null() ? "" : text(value, parent + "." + key);
  }
  int64_t integer(element value, std::string_view field) const {
    int64_t n = 0;
    // simdjson refuses a fraction such as 3.0 here, and a number too large for int64_t. Refusing
    // negatives as well leaves -1 free to mean null in integer_or_null.
    if (value.get(n) != simdjson::SUCCESS || n < 0) bad(field, "is not a whole number from 0");
    return n;
  }
  int64_t integer(element object, const std::string& parent, const char* key) const {
    return integer(member(object, parent, key), parent + "." + key);
  }
  /// A whole number that may be null: -1 then.
  int64_t integer_or_null(element object, const std::string& parent, const char* key) const {
    element value = member(object, parent, key);
    return value.is_null() ? -1 : integer(value, parent + "." + key);
  }
  /// A whole number of any sign (a setting such as -length, which may be negative).
  int64_t signed_integer(element object, const std::string& parent, const char* key) const {
    int64_t n = 0;
    if (member(object, parent, key).get(n) != simdjson::SUCCESS)
      bad(parent + "." + key, "is not a whole number");
    return n;
  }
  double real(element object, const std::string& parent, const char* key) const {
    double x = 0;
    // simdjson converts whole numbers on this call, so a setting written as 1 is read as 1.0.
    if (member(object, parent, key).get(x) != simdjson::SUCCESS)
      bad(parent + "." + key, "is not a number");
    return x;
  }
  bool boolean(element object, const std::string& parent, const char* key) const {
    bool b = false;
    if (member(object, parent, key).get(b) != simdjson::SUCCESS)
      bad(parent + "." + key, "is not true or false");
    return b;
  }
  std::vector<std::string> texts(element object, const std::string& parent, const char* key) const {
    const std::string field = parent + "." + key;
    simdjson::dom::array array;
    if (member(object, parent, key).get(array) != simdjson::SUCCESS) bad(field, "is not a list");
    std::vector<std::string> list;
    // simdjson caps the size it reports for very long arrays, so it serves only to reserve room;
    // the loop decides how many entries are read.
    list.reserve(array.size());
    // An entry that is not a text is reported under the list's name, without its position.
    for (element e : array) list.push_back(text(e, field));
    return list;
  }
  /// A SHA-256 digest in hex (either case, kept in lower case), or null: "".
  std::string digest_or_null(element object, const std::string& parent, const char* key) const {
    std::string hex = text_or_null(object, parent, key);
    // An empty text ends up the same as null, and check_recorded_file takes both as "no checksum
    // recorded".
    if (hex.empty()) return hex;
    bool digest = hex.size() == 64;
    for (char& c : hex) {
      // Folding to lower case comes before the range test, so "AB" passes as "ab".
      // check_recorded_file compares digests as plain texts, where a difference in case would
      // count as a different file.
      if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
      digest = digest && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    }
    if (!digest) bad(parent + "." + key, "is not a SHA-256 digest in hex");
    return hex;
  }
  RecordedFile file(element value, const std::string& field) const {
    RecordedFile f;
    f.path = text(value, field, "path");
    // Null gives -1 here and "" for the checksum below; check_recorded_file relies on these two
    // values to know what it can compare.
    f.bytes = integer_or_null(value, field, "bytes");
    f.sha256 = digest_or_null(value, field, "sha256");
    return f;
  }
};

/// A setting's value as a person reads it.
std::string setting_text(element value) {
  // Each value() call is reached only once the type is known to match, so it has no error to
  // throw. simdjson reports UINT64 only for numbers too large for int64_t. Lists and objects fall
  // to the default.
  switch (value.type()) {
    case simdjson::dom::element_type::STRING: return std::string(value.get_string().value());
    case simdjson::dom::element_type::BOOL: return value.get_bool().value() ? "true" : "false";
    case simdjson::dom::element_type::INT64: return std::to_string(value.get_int64().value());
    case simdjson::dom::element_type::UINT64: return std::to_string(value.get_uint64().value());
    case simdjson::dom::element_type::DOUBLE: return shortest_decimal(value.get_double().value());
    case simdjson::dom::element_type::NULL_VALUE: return "";
    default: return "(not shown)";
  }
}

// Reads the settings twice over: first every key as display text, then the known ones into typed
// fields. A key this program does not know is therefore still shown and does not fail the read,
// while a known one that is missing or of the wrong type does.
void read_settings(const Reader& r, element root, RecordedRun& rec) {
  const element settings = r.member(root, "", "settings");
  if (!settings.is_object()) r.bad("settings", "is not an object");
  // Goes through the keys in the order they have in the record, so settings_shown keeps that
  // order.
  for (auto [key, value] : settings.get_object()) {
    rec.settings_shown.emplace_back(std::string(key), setting_text(value));
  }
  const std::string p = "settings";
  Settings& s = rec.settings;
  s.input_path = r.text(settings, p, "i");
  s.template_list_path = r.text(settings, p, "templates");
  s.zirk_url = r.text(settings, p, "url");
  s.slice = r.boolean(settings, p, "slice");
  s.filter = r.real(settings, p, "filter");
  s.restraints.equivalence_threshold = r.real(settings, p, "threshold");
  s.restraints.equivalence_scale = r.real(settings, p, "scale");
  s.restraints.minimum_segment_length = r.signed_integer(settings, p, "length");
  s.restraints.equivalence_lookaround = r.signed_integer(settings, p, "lookaround");
  s.blosum_alpha = r.real(settings, p, "alpha");
  s.structure_only = r.boolean(settings, p, "structure_only");
  s.hat3_output_path = r.text(settings, p, "hat3");
  s.sequences_output_path = r.text(settings, p, "sequences");
  s.alignments_output_path = r.text(settings, p, "alignments");
}

void read_counts(const Reader& r, element root, RecordedCounts& c) {
  const element counts = r.member(root, "", "counts");
  // Pairs each key with the place its number goes. All of these keys are required, and a count
  // added to RecordedCounts stays unread until it has a row here.
  const std::pair<const char*, int64_t*> fields[] = {
      {"queries", &c.queries},
      {"hits", &c.hits},
      {"templates", &c.templates},
      {"templates_kept", &c.templates_kept},
      {"templates_dropped", &c.templates_dropped},
      {"domains", &c.domains},
      {"domain_pairs", &c.domain_pairs},
      {"alignments", &c.alignments},
      {"template_pairs", &c.template_pairs},
      {"pairs_joined", &c.pairs_joined},
      {"restraint_lines", &c.restraint_lines},
      {"templates_with_restraints", &c.templates_with_restraints},
      {"filter_cutoff", &c.filter_cutoff}};
  for (const auto& [name, value] : fields) *value = r.integer(counts, "counts", name);
}

// Reads the templates and checks that each agrees with itself, with its place in the list and with
// the totals. It needs rec.counts filled already, so read_counts must run first.
void read_templates(const Reader& r, element root, RecordedRun& rec) {
  simdjson::dom::array templates;
  if (r.member(root, "", "templates").get(templates) != simdjson::SUCCESS) {
    r.bad("templates", "is not a list");
  }
  int64_t kept = 0;
  for (element t : templates) {
    // The size before push_back is the position of the current template, so the first one is named
    // "templates[0]".
    const std::string p = "templates[" + std::to_string(rec.templates.size()) + "]";
    RecordedTemplate rt;
    rt.label = r.text(t, p, "label");
    rt.chain = r.text(t, p, "chain");
    rt.start = r.integer(t, p, "start");
    rt.end = r.integer(t, p, "end");
    rt.index = r.integer(t, p, "index");
    rt.domains = r.texts(t, p, "domains");
    rt.partners = r.integer(t, p, "partners");
    rt.final_index = r.integer_or_null(t, p, "final_index");
    rt.dropped = r.text_or_null(t, p, "dropped");
    const element share = r.member(t, p, "share");
    // A null share differs from a share of 0, hence the separate flag; rt.share means something
    // only when the flag is set.
    rt.share_known = !share.is_null();
    if (rt.share_known && share.get(rt.share) != simdjson::SUCCESS)
      r.bad(p + ".share", "is not a number");
    const bool kept_here = r.boolean(t, p, "kept");
    if (rt.index != static_cast<int64_t>(rec.templates.size()))
      r.bad(p + ".index", "is out of order");
    // final_index is -1 when null, so a kept template must have a number and a dropped one must
    // have null.
    if (kept_here != (rt.final_index >= 0)) r.bad(p + ".kept", "disagrees with its final_index");
    // The kept templates keep their order: the k-th one kept is number k.
    if (kept_here && rt.final_index != kept++) r.bad(p + ".final_index", "is out of order");
    const bool reason_known = rt.dropped == "filter" || rt.dropped == "no_restraints";
    // A null reason was read as "", which is what a kept template must have; a dropped one must
    // give one of the two known reasons.
    if (kept_here ? !rt.dropped.empty() : !reason_known) {
      r.bad(p + ".dropped", kept_here ? "names a reason for a kept template"
                                      : "is not \"filter\" or \"no_restraints\"");
    }
    rec.templates.push_back(std::move(rt));
  }
  const RecordedCounts& c = rec.counts;
  // Three templates with two kept must be recorded as 3, 2 and 1 dropped; any other combination
  // ends the read.
  if (c.templates != static_cast<int64_t>(rec.templates.size()) || c.templates_kept != kept ||
      c.templates_dropped != c.templates - kept) {
    r.bad("counts", "do not count its templates (" + std::to_string(rec.templates.size()) + ", " +
                        std::to_string(kept) + " kept)");
  }
}

}  // namespace

std::string run_record_path(std::string_view hat3_path) {
  return std::string(hat3_path) + ".run.json";
}

RecordedRun run_record_from_text(const std::string& text, const std::string& path) {
  const Reader r{path};
  // Owns the memory that root and every element taken from it point into, so it has to live until
  // the last field is read. The returned RecordedRun holds copies only.
  simdjson::dom::parser parser;
  element root;
  if (parser.parse(simdjson::padded_string(text)).get(root) != simdjson::SUCCESS ||
      !root.is_object()) {
    fatal("run record " + quoted_text(path) + " is not one JSON object");
  }
  element name;
  std::string_view name_text;
  // Tested before any other field, so that an unrelated JSON file is reported as such and not as a
  // run record with something missing.
  if (root["record"].get(name) != simdjson::SUCCESS || name.get(name_text) != simdjson::SUCCESS ||
      name_text != RunRecordName) {
    fatal("run record " + quoted_text(path) +
          " is not a run record of torve_client (its \"record\" is not \"" +
          std::string(RunRecordName) + "\")");
  }
  const int64_t version = r.integer(r.member(root, "", "record_version"), "record_version");
  // Refused before the rest is read, since a newer layout could otherwise fail with a misleading
  // message about some field. Equal and lower numbers go on to the field checks.
  if (version > RunRecordVersion) {
    fatal("run record " + quoted_text(path) + " has record_version " + std::to_string(version) +
          ", newer than " + std::to_string(RunRecordVersion) +
          ", the one this program reads: read it with the programs of the torve_client release "
          "that made the run");
  }
  RecordedRun rec;
  rec.path = path;
  rec.version = r.text(r.member(root, "", "program"), "program", "version");
  rec.started = r.text(root, "", "started");
  rec.finished = r.text(root, "", "finished");
  const element service = r.member(root, "", "service");
  rec.service_url = r.text(service, "service", "url");
  rec.offline = r.boolean(service, "service", "offline");
  read_settings(r, root, rec);

  const element input = r.member(root, "", "input");
  rec.input_kind = r.text(input, "input", "kind");
  if (rec.input_kind != "fasta" && rec.input_kind != "templates") {
    r.bad("input.kind", "is not \"fasta\" or \"templates\"");
  }
  rec.input = r.file(input, "input");
  rec.input_sequences = r.integer(input, "input", "sequences");
  const element list = r.member(root, "", "template_list");
  // The key itself must be present; null is how the record says there was no such list.
  rec.template_list_known = !list.is_null();
  if (rec.template_list_known) rec.template_list = r.file(list, "template_list");

  const element outputs = r.member(root, "", "outputs");
  rec.hat3 = r.file(r.member(outputs, "outputs", "hat3"), "outputs.hat3");
  rec.sequences = r.file(r.member(outputs, "outputs", "sequences"), "outputs.sequences");
  rec.alignments = r.file(r.member(outputs, "outputs", "alignments"), "outputs.alignments");

  // The counts come first because read_templates compares its list with them.
  read_counts(r, root, rec.counts);
  read_templates(r, root, rec);

  const element answers = r.member(root, "", "answers");
  rec.search_body_sha256 = r.digest_or_null(answers, "answers", "search_body_sha256");
  rec.chains = r.texts(answers, "answers", "chains");
  rec.domain_ids = r.texts(answers, "answers", "domain_ids");
  return rec;
}

RecordedRun read_run_record(const std::string& path, const Env& env) {
  struct stat st {};
  // Type and size are checked before reading, so a pipe, a device or an oversized file is never
  // loaded into memory.
  if (env.stat(path.c_str(), st) != 0) fatal(system_error_text("open", path));
  if (!S_ISREG(st.st_mode)) fatal("run record " + quoted_text(path) + " is not a regular file");
  if (st.st_size > MaxRunRecordBytes) {
    fatal("run record " + quoted_text(path) + " is larger than " +
          std::to_string(MaxRunRecordBytes >> 20) + " MiB, more than any run writes");
  }
  return run_record_from_text(read_whole_file(path, env), path);
}

// Finds where a recorded file should be now, given where the restraint file is now. With
// "out/seqs" recorded beside "out/hat3", and the restraint file now at /data/copy/out/hat3, the
// trailing "out" matches and the result is /data/copy/out/seqs, shown relative to the current
// folder. At /data/moved/hat3 nothing matches, and the result is /data/moved/seqs.
std::string recorded_path_now(const std::string& recorded, const std::string& recorded_hat3,
                              const std::string& hat3_path) {
  namespace fs = std::filesystem;
  const fs::path path(recorded);
  if (path.is_absolute()) return recorded;
  const fs::path here = fs::path(hat3_path).parent_path();
  // Works on the text of the path alone, without touching the disk: "a/../out" becomes "out", and
  // symbolic links are not followed.
  const fs::path recorded_folder = fs::path(recorded_hat3).parent_path().lexically_normal();
  if (!fs::path(recorded_hat3).is_absolute()) {
    // The run's folder: the restraint file's folder now, less the folder the
    // run recorded for it ("out" of "out/hat3"), when it ends in that.
    std::error_code error;
    // A bare file name has an empty parent, which stands for the current folder.
    fs::path base = fs::absolute(here.empty() ? fs::path(".") : here, error).lexically_normal();
    if (!error) {
      bool matches = true;
      std::vector<fs::path> parts;
      // A recorded "./hat3" leaves no parts, so the match succeeds at once and base stays the
      // restraint file's own folder.
      for (const fs::path& part : recorded_folder)
        if (part != "." && !part.empty()) parts.push_back(part);
      // Compares from the innermost folder outwards, taking one level off base per match, so base
      // ends as the folder the run's relative paths started from. A leading ".." never matches,
      // because base is already normalized, and leads to the fallback.
      for (auto it = parts.rbegin(); matches && it != parts.rend(); ++it) {
        std::string name = base.filename().string();
        // A normalized folder path may end in a slash, which makes its last name empty; one step
        // up reaches the real name.
        if (name.empty()) base = base.parent_path(), name = base.filename().string();
        matches = name == it->string();
        base = base.parent_path();
      }
      if (matches) {
        // Shown relative to where the restraint file was named from, when it can be.
        const fs::path resolved = (base / path).lexically_normal();
        // The second use of error covers the current folder; if that fails, or no relative form
        // exists, the absolute path is returned.
        const fs::path relative =
            resolved.lexically_relative(fs::absolute(".", error).lexically_normal());
        return (!error && !relative.empty() ? relative : resolved).string();
      }
    }
  }
  // Reached when the recorded restraint path was absolute, its folders do not match, or the
  // current folder could not be found. Only the file name is kept, so the file is looked for
  // beside the restraint file.
  return (here / path.filename()).string();
}

void check_recorded_file(const std::string& path, const RecordedFile& recorded,
                         const RecordedRun& record, std::string_view role, const Env& env) {
  // With neither size nor checksum there is nothing to compare, and the file need not even exist.
  if (recorded.bytes < 0 && recorded.sha256.empty()) return;
  const std::string tail = " where the run's record " + quoted_text(record.path) + " says ";
  const std::string not_it = ": it is not the file " + std::string(role) +
                             " (was it changed since, or made by another run?)";
  struct stat st {};
  if (env.stat(path.c_str(), st) != 0) fatal(system_error_text("open", path));
  // A file that was not a regular one (a pipe, a device) has the bytes the
  // run wrote to it and no checksum: a regular file there now must have as
  // many bytes.
  if (S_ISREG(st.st_mode) && recorded.bytes >= 0 && st.st_size != recorded.bytes) {
    fatal(quoted_text(path) + " has " + std::to_string(st.st_size) + " bytes" + tail +
          std::to_string(recorded.bytes) + not_it);
  }
  if (recorded.sha256.empty()) return;
  if (!S_ISREG(st.st_mode)) {
    fatal(quoted_text(path) + " is not a regular file, where the run's record " +
          quoted_text(record.path) + " has a checksum of it" + not_it);
  }
  int64_t bytes = 0;
  std::string hex;
  if (!file_sha256(path, bytes, hex, env)) fatal(system_error_text("read", path));
  // The bytes counted while hashing are compared too, so a file that changed size after the stat
  // above is also caught.
  if (bytes != recorded.bytes || hex != recorded.sha256) {
    fatal(quoted_text(path) + " has SHA-256 " + hex + tail + recorded.sha256 + not_it);
  }
}

}  // namespace torve
