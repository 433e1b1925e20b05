// SPDX-License-Identifier: MIT
#include "run_record.h"

#include <sys/stat.h>

#include <filesystem>
#include <simdjson.h>

#include "printed.h"
#include "report.h"
#include "text.h"

namespace torve_coverage {

namespace {

using simdjson::dom::element;
using torve::fatal;

// The largest record read: a run of 3,750 templates writes a few MB.
constexpr int64_t MaxRecordBytes = int64_t{256} << 20;
// Only a larger number is refused, so the reading below has to go on accepting records of this
// version and of smaller ones when the number is raised.
constexpr int64_t KnownRecordVersion = 1;

// Checked access to the parsed record. Each mismatch ends in bad(), which does not return, so
// callers use the results without testing them. The path is held by reference and has to outlive
// the reader.
struct Reader {
  const std::string& path;

  [[noreturn]] void bad(const std::string& why) const {
    fatal(path + ": " + why + " (is it the record of a torve_client run?)");
  }
  /// The value at `key`, or false when the object has none.
  bool find(element object, const char* key, element& value) const {
    // The object test comes first, so that any kind of element may be passed in. A key whose value
    // is null still counts as found; callers that allow null test for it themselves.
    return object.is_object() && object[key].get(value) == simdjson::SUCCESS;
  }
  element member(element object, const char* key) const {
    element value;
    if (!find(object, key, value)) bad(std::string("no \"") + key + "\"");
    return value;
  }
  std::string text(element value, const char* what) const {
    std::string_view s;
    if (value.get(s) != simdjson::SUCCESS) bad(std::string("\"") + what + "\" is not a text");
    // The view points into the parser's own buffer; the copy lets the text outlive the parser.
    return std::string(s);
  }
  /// A text that may be null or absent: "" then.
  std::string text_or_empty(element object, const char* key) const {
    element value;
    // Only a missing or null value becomes ""; a number or a list under the key still ends the
    // program in text().
    if (!find(object, key, value) || value.is_null()) return "";
    return text(value, key);
  }
  int64_t integer(element value, const char* what) const {
    int64_t n = 0;
    // A number written as 5.0 fails here, and so does one beyond the range of int64_t.
    if (value.get(n) != simdjson::SUCCESS) bad(std::string("\"") + what + "\" is not a whole number");
    return n;
  }
  double real(element value, const char* what) const {
    double x = 0;
    // Whole numbers are accepted too: a setting written as 1 is read as 1.0.
    if (value.get(x) != simdjson::SUCCESS) bad(std::string("\"") + what + "\" is not a number");
    return x;
  }
  RecordFile file(element object, const char* key) const {
    RecordFile f;
    element value, bytes;
    // A missing or null entry gives an empty path and bytes of -1, but an entry that is there has
    // to have a path.
    if (!find(object, key, value) || value.is_null()) return f;
    f.path = text(member(value, "path"), "path");
    if (find(value, "bytes", bytes) && !bytes.is_null()) f.bytes = integer(bytes, "bytes");
    return f;
  }
};

/// A setting's value as the page shows it.
std::string setting_text(element value) {
  // Each value() call is reached only for its own type, so it has no error to throw.
  switch (value.type()) {
    case simdjson::dom::element_type::STRING: return std::string(value.get_string().value());
    case simdjson::dom::element_type::BOOL: return value.get_bool().value() ? "true" : "false";
    case simdjson::dom::element_type::INT64: return std::to_string(value.get_int64().value());
    case simdjson::dom::element_type::UINT64: return std::to_string(value.get_uint64().value());
    case simdjson::dom::element_type::DOUBLE:
      return torve::shortest_decimal(value.get_double().value());
    case simdjson::dom::element_type::NULL_VALUE: return "";
    // Lists and objects end here, so a nested setting is shown as a placeholder and does not stop
    // the reading.
    default: return "(not shown)";
  }
}

}  // namespace

std::string record_path_for(const std::string& hat3_path) { return hat3_path + ".run.json"; }

RunRecord read_run_record(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) fatal(torve::system_error_text("open", path));
  // Tested before the file is opened, because reading a pipe could wait forever. stat follows
  // links, so a link to a regular file passes.
  if (!S_ISREG(st.st_mode)) fatal(path + " is not a regular file, so not a run record");
  if (st.st_size > MaxRecordBytes) {
    fatal(path + " is larger than " + std::to_string(MaxRecordBytes >> 20) +
          " MiB, which no run record is");
  }
  const std::string json = torve::read_whole_file(path);
  // The elements below refer to memory this parser owns, so it has to live, and parse nothing
  // else, until the record is filled.
  simdjson::dom::parser parser;
  element root;
  Reader r{path};
  if (parser.parse(json).get(root) != simdjson::SUCCESS || !root.is_object())
    r.bad("not one JSON object");
  if (r.text(r.member(root, "record"), "record") != "torve-run-record") {
    r.bad("\"record\" is not \"torve-run-record\"");
  }
  // The version is tested before the other fields, so that a later layout is reported as such and
  // not as a missing key.
  const int64_t version = r.integer(r.member(root, "record_version"), "record_version");
  if (version > KnownRecordVersion) {
    fatal(path + " is a run record of version " + std::to_string(version) +
          ", later than this torve_coverage reads (" + std::to_string(KnownRecordVersion) +
          "); use the torve_coverage of the torve_client that made the run");
  }
  RunRecord rec;
  rec.path = path;
  element program = r.member(root, "program");
  rec.version = r.text(r.member(program, "version"), "version");
  rec.started = r.text_or_empty(root, "started");
  rec.finished = r.text_or_empty(root, "finished");
  element service, offline;
  // The service part is optional: without it the address stays "" and offline stays false. An
  // "offline" that is not a boolean also counts as false.
  if (r.find(root, "service", service) && service.is_object()) {
    rec.service_url = r.text_or_empty(service, "url");
    rec.offline = r.find(service, "offline", offline) && offline.is_bool() && offline.get_bool().value();
  }
  element settings = r.member(root, "settings");
  if (!settings.is_object()) r.bad("\"settings\" is not an object");
  // The whole list is kept as text for showing; the five settings needed as numbers are read again
  // from the same object below, and each of them is required.
  for (auto [key, value] : settings.get_object()) {
    rec.settings.emplace_back(std::string(key), setting_text(value));
  }
  rec.filter = r.real(r.member(settings, "filter"), "filter");
  rec.threshold = r.real(r.member(settings, "threshold"), "threshold");
  rec.scale = r.real(r.member(settings, "scale"), "scale");
  rec.length = r.integer(r.member(settings, "length"), "length");
  rec.lookaround = r.integer(r.member(settings, "lookaround"), "lookaround");

  element input, bytes;
  if (r.find(root, "input", input) && input.is_object()) {
    rec.input_kind = r.text_or_empty(input, "kind");
    rec.input.path = r.text_or_empty(input, "path");
    // A size of another type is passed over here and stays -1, whereas Reader::file ends the
    // program on one.
    if (r.find(input, "bytes", bytes) && bytes.is_int64()) rec.input.bytes = bytes.get_int64().value();
  }
  element outputs = r.member(root, "outputs");
  rec.hat3 = r.file(outputs, "hat3");
  rec.sequences = r.file(outputs, "sequences");
  rec.alignments = r.file(outputs, "alignments");
  // Reader::file returns an empty path for a missing or null entry, so the two required files are
  // enforced here; the alignments may be absent.
  if (rec.hat3.path.empty() || rec.sequences.path.empty()) r.bad("no restraint or sequence file");

  element counts = r.member(root, "counts");
  rec.restraint_lines = r.integer(r.member(counts, "restraint_lines"), "restraint_lines");
  element count;
  // These two counts are optional and keep -1 when absent or not whole numbers.
  if (r.find(counts, "templates_with_restraints", count) && count.is_int64())
    rec.templates_with_restraints = count.get_int64().value();
  if (r.find(counts, "filter_cutoff", count) && count.is_int64())
    rec.filter_cutoff = count.get_int64().value();

  element templates = r.member(root, "templates");
  if (!templates.is_array()) r.bad("\"templates\" is not a list");
  for (element t : templates.get_array()) {
    RecordTemplate rt;
    rt.label = r.text(r.member(t, "label"), "label");
    rt.chain = r.text_or_empty(t, "chain");
    rt.start = r.integer(r.member(t, "start"), "start");
    rt.end = r.integer(r.member(t, "end"), "end");
    rt.index = r.integer(r.member(t, "index"), "index");
    rt.partners = r.integer(r.member(t, "partners"), "partners");
    element final_index = r.member(t, "final_index");
    // The key has to be present, but null is how a dropped template is written; it becomes -1.
    rt.final_index = final_index.is_null() ? -1 : r.integer(final_index, "final_index");
    rt.dropped = r.text_or_empty(t, "dropped");
    element share;
    if (r.find(t, "share", share) && share.is_number()) rt.share = r.real(share, "share");
    element kept = r.member(t, "kept");
    // The record says twice whether a template was kept. "kept" true with index 7 agrees, "kept"
    // true with null does not.
    if (!kept.is_bool() || kept.get_bool().value() != (rt.final_index >= 0))
      r.bad("template " + torve::escaped_text(rt.label) + ": \"kept\" and \"final_index\" disagree");
    // The list size is the count of templates read so far, so the indices have to run 0, 1, 2 and
    // so on, which makes each index the template's position in rec.templates.
    if (rt.index != static_cast<int64_t>(rec.templates.size()) || rt.partners < 0 ||
        rt.final_index < -1) {
      r.bad("template " + torve::escaped_text(rt.label) + ": numbers out of order");
    }
    if (rt.final_index < 0 && rt.dropped != "filter" && rt.dropped != "no_restraints") {
      r.bad("template " + torve::escaped_text(rt.label) + " is dropped without a known reason");
    }
    rec.templates.push_back(std::move(rt));
  }
  return rec;
}

// Example: "out/seqs", recorded beside "out/hat3", with the restraint file now at
// /data/run1/out/hat3. Taking "out" off /data/run1/out leaves /data/run1, so the file is
// /data/run1/out/seqs, returned as run1/out/seqs when the program runs in /data.
std::string recorded_path_now(const std::string& recorded, const std::string& recorded_hat3,
                              const std::string& hat3_path) {
  namespace fs = std::filesystem;
  const fs::path path(recorded);
  if (path.is_absolute()) return recorded;
  const fs::path here = fs::path(hat3_path).parent_path();
  const fs::path recorded_folder = fs::path(recorded_hat3).parent_path().lexically_normal();
  if (!fs::path(recorded_hat3).is_absolute()) {
    // The run's folder: the restraint file's folder now, less the folder the
    // run recorded for it ("out" of "out/hat3"), when it ends in that.
    std::error_code error;
    // A bare file name has no parent folder, so "." stands in for it. The error code form keeps a
    // failed lookup from throwing; the fallback at the end is used then.
    fs::path base = fs::absolute(here.empty() ? fs::path(".") : here, error).lexically_normal();
    if (!error) {
      bool matches = true;
      std::vector<fs::path> parts;
      for (const fs::path& part : recorded_folder)
        if (part != "." && !part.empty()) parts.push_back(part);
      // Folders are compared from the innermost outwards, and base loses one for each. With no
      // recorded folder, as for plain "hat3", the loop does not run and base stays the restraint
      // file's folder. A leading ".." matches no folder name and leads to the fallback.
      for (auto it = parts.rbegin(); matches && it != parts.rend(); ++it) {
        std::string name = base.filename().string();
        // A normalized path may end in a slash, as "/data/" does for ".", and its file name is
        // then empty; one step up gives "/data".
        if (name.empty()) base = base.parent_path(), name = base.filename().string();
        matches = name == it->string();
        base = base.parent_path();
      }
      if (matches) {
        // Shown relative to where the restraint file was named from, when it can be.
        const fs::path resolved = (base / path).lexically_normal();
        const fs::path relative =
            resolved.lexically_relative(fs::absolute(".", error).lexically_normal());
        // The resolved path is returned whole when the current folder is unknown or no relative
        // form exists.
        return (!error && !relative.empty() ? relative : resolved).string();
      }
    }
  }
  // Only the file name is kept: "out/seqs" beside /tmp/x/hat3 becomes /tmp/x/seqs.
  return (here / path.filename()).string();
}

}  // namespace torve_coverage
