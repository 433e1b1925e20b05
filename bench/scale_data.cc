// SPDX-License-Identifier: MIT
#include "scale_data.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "report.h"
#include "service.h"
#include "templates.h"

namespace torve_bench {

QuietStdout::QuietStdout() {
  std::fflush(stdout);
  saved = dup(1);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);
  close(null);
}

QuietStdout::~QuietStdout() {
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
}

OneProcessor::OneProcessor() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread: threads already running keep their mask, those it starts later
  // inherit the narrowed one.
  sched_getaffinity(0, sizeof set, &set);
  saved.assign(reinterpret_cast<const char*>(&set),
               reinterpret_cast<const char*>(&set) + sizeof set);
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(c, &one);
      sched_setaffinity(0, sizeof one, &one);
      break;
    }
  }
}

OneProcessor::~OneProcessor() {
  cpu_set_t set;
  std::memcpy(&set, saved.data(), sizeof set);
  sched_setaffinity(0, sizeof set, &set);
}

// Sums the product of lengths over every unordered pair in one pass. Lengths 3, 4 and 5 give 0 +
// 3*4 + 7*5 = 47, the same as 12 + 15 + 20.
double pair_cells(const std::vector<torve::ZIRKInput>& templates) {
  double cells = 0;
  double before = 0;  // residues of the templates before the current one
  for (const torve::ZIRKInput& t : templates) {
    cells += before * static_cast<double>(t.Sequence.size());
    before += static_cast<double>(t.Sequence.size());
  }
  return cells;
}

ScaleData load_scale_data(const std::vector<std::string>& generator_args) {
  ScaleData data;
  // The result owns the directory, so the path in alignments_jsonl stays usable after the return.
  data.dir = std::make_unique<torve_test::TempDir>();
  const std::string dir = data.dir->path;
  std::vector<std::string> args{TORVE_SOURCE_DIR "/tools/make_synthetic_dataset.py", dir};
  args.insert(args.end(), generator_args.begin(), generator_args.end());
  torve_test::RunResult made = torve_test::run_program("/usr/bin/python3", args, "", {}, 600);
  if (made.status != 0) throw std::runtime_error("dataset generator failed: " + made.err);
  data.alignments_jsonl = dir + "/alignments.jsonl";

  torve_test::Standin standin({"--data", dir, "--exit-after", "3600"});
  QuietStdout quiet;
  torve::Service service(standin.base_url);
  data.templates =
      torve::select_templates({}, dir + "/templates.txt", service, torve::system_env());
  std::vector<std::string> domain_ids = torve::collect_template_domains(service, data.templates);
  torve::fetch_template_sequences(service, data.templates, true);
  // emplace keeps the first count when a DomainID occurs again.
  std::unordered_map<std::string, size_t> residue_counts;
  for (const torve::ZIRKInput& t : data.templates) {
    for (const torve::RESTDomain& d : t.Domains) {
      residue_counts.emplace(d.DomainID, d.ResidueNumberInts.size());
    }
  }
  data.alignments = torve::download_domain_alignments(service, domain_ids, residue_counts);
  return data;
}

}  // namespace torve_bench
