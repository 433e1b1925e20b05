// SPDX-License-Identifier: MIT
#include "command_line.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "option_table.h"
#include "printed.h"
#include "text.h"

namespace torve_coverage {

const char* const Usage =
    "usage: torve_coverage [-hat3 path] [options]\n"
    "Reads a finished torve_client run and writes, for each query, which residues its templates\n"
    "cover and which the structural restraints guide. The run's record (the restraint file's\n"
    "path with .run.json appended) gives its files and settings.\n"
    "  -hat3 path        the run's restraint file (default ./hat3)\n"
    "  -i path           the FASTA file the run was made on (default: as its record says;\n"
    "                    required for a run without a record)\n"
    "  -sequences path   the run's sequence file (default: as its record says, else\n"
    "                    ./zirk_sequences.fa)\n"
    "  -alignments path  the run's alignment listing, for the dropped templates' sequences\n"
    "                    (default: as its record says, else ./zirk_alignments)\n"
    "  -o dir            where the outputs go (default: the folder of the restraint file)\n"
    "  -threshold real, -scale real, -length int, -lookaround int, -filter real\n"
    "                    for a run without a record only: its own settings (defaults 1, 1, 5,\n"
    "                    0, 22.5), with which the listing tells the dropped templates' partners\n"
    "  -evalue real      the most chance hits a hit may be expected to have (default 0.001)\n"
    "  -min-score int    a fixed lowest score for a hit instead of -evalue\n"
    "  -bars int         template chains drawn per query in the page (default 10)\n"
    "  -structure-url pattern\n"
    "                    the address of a chain's structure entry, {pdb} and {chain} standing\n"
    "                    for its parts (default https://www.rcsb.org/structure/{pdb}; \"\": none)\n"
    "  -threads int      alignment threads (default: TORVE_THREADS, else one per processor)\n"
    "  -version          print the version\n"
    "  -help             print this summary\n";

void usage_error(const std::string& message) {
  std::fprintf(stderr, "torve_coverage: %s\n%s", message.c_str(), Usage);
  std::exit(2);
}

namespace {

using torve::OptionValue;
using Option = torve::DeclaredOption<Options>;

std::string evalue_problem(const OptionValue& v) {
  if (v.real > 0) return "";
  return "-evalue takes a number above 0 (got " + torve::quoted_text(v.text) + ")";
}

std::string structure_url_problem(const OptionValue& v) {
  const std::string_view url = v.text;
  if (!url.empty() && !url.starts_with("https://") && !url.starts_with("http://")) {
    return "-structure-url takes an address beginning https:// or http:// (got " +
           torve::quoted_text(url) + ")";
  }
  if (torve::find_control_or_space(url) != std::string_view::npos)
    return "-structure-url holds a space or control character";
  return "";
}

const std::vector<Option>& option_table() {
  static const std::vector<Option> table = {
      Option::on_off("help", torve::field<&Options::help>),
      Option::on_off("h", torve::field<&Options::help>),
      Option::on_off("version", torve::field<&Options::version>),
      Option::text("i", [](Options& o) -> std::string& { return o.paths.queries; }),
      Option::text("sequences", [](Options& o) -> std::string& { return o.paths.sequences; }),
      Option::text("hat3", [](Options& o) -> std::string& { return o.paths.hat3; }),
      Option::text("alignments", [](Options& o) -> std::string& { return o.paths.alignments; }),
      Option::text("o", torve::field<&Options::output_dir>),
      Option::real("threshold",
                   [](Options& o) -> double& { return o.paths.restraint.equivalence_threshold; }),
      Option::real("scale",
                   [](Options& o) -> double& { return o.paths.restraint.equivalence_scale; }),
      Option::integer(
          "length", [](Options& o) -> int64_t& { return o.paths.restraint.minimum_segment_length; },
          "", 0, 1000000),
      Option::integer(
          "lookaround",
          [](Options& o) -> int64_t& { return o.paths.restraint.equivalence_lookaround; }, "", 0,
          1000000),
      Option::real("filter", [](Options& o) -> double& { return o.paths.filter_percent; }),
      Option::integer("min-score", torve::field<&Options::min_score>, "", 1, 65535),
      Option::integer("bars", torve::field<&Options::bars>, "", 0, 100000),
      Option::integer("threads", torve::field<&Options::threads>, "", 1, MaxThreads),
      Option::real("evalue", torve::field<&Options::evalue>).checked_by(evalue_problem),
      Option::text("structure-url", torve::field<&Options::structure_url>)
          .checked_by(structure_url_problem),
  };
  return table;
}

// This program's option values: on/off options switched on by their names
// (whatever follows "="), decimal whole numbers, finite reals.
constexpr torve::OptionForms CoverageForms{torve::OptionForms::Switches::Presence,
                                           torve::NumberForm::Decimal,
                                           torve::OptionForms::Reals::Finite};

std::string complaint_of(const torve::OptionsRead& read) {
  using torve::OptionFault;
  switch (read.fault) {
    case OptionFault::BadSyntax:
    case OptionFault::Unknown: return "unknown option -" + torve::escaped_text(read.name);
    case OptionFault::NoValue: return "-" + read.name + " needs a value";
    case OptionFault::BadValue:
      if (!read.complaint.empty()) return read.complaint;
      if (read.option->kind == torve::OptionKind::Integer) {
        return "-" + read.name + " takes a whole number from " +
               std::to_string(read.option->lowest) + " to " + std::to_string(read.option->highest) +
               " (got " + torve::quoted_text(read.value) + ")";
      }
      return "-" + read.name + " takes a finite number (got " + torve::quoted_text(read.value) +
             ")";
    case OptionFault::None: break;
  }
  return "";
}

}  // namespace

Options parse_command_line(const std::vector<std::string>& args) {
  Options o;
  o.paths.sequences = "./zirk_sequences.fa";
  o.paths.hat3 = "./hat3";
  o.paths.alignments = "./zirk_alignments";
  const torve::OptionsRead read = torve::read_options(option_table(), CoverageForms, args, o);
  if (read.fault != torve::OptionFault::None) usage_error(complaint_of(read));
  // The program reads no words but options, also none after "--".
  if (!read.rest.empty()) usage_error("unexpected word " + torve::quoted_text(read.rest.front()));
  for (const auto& [name, value] : read.values) {
    if (name == "i") o.queries_given = true;
    if (name == "sequences") o.sequences_given = true;
    if (name == "alignments") o.alignments_given = true;
    if (name == "threshold" || name == "scale" || name == "length" || name == "lookaround" ||
        name == "filter") {
      o.run_settings_given.push_back("-" + name + " " + value);
    }
  }
  return o;
}

}  // namespace torve_coverage
