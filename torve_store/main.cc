// SPDX-License-Identifier: MIT
// torve_store: the answer store's own program. `export RECORD FOLDER` copies
// the answers one run used into a store folder of their own; this unit reads
// the command line.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "env.h"
#include "options.h"
#include "printed.h"
#include "record_store.h"
#include "report.h"
#include "store_export.h"

namespace {

const char* const Usage =
    "usage: torve_store export [--store DIR] RECORD FOLDER\n"
    "       torve_store --version\n"
    "Copies from the answer store (TORVE_ZIRK_CACHE, or --store DIR) exactly the answers of the\n"
    "run whose run record is RECORD into FOLDER, a new store folder. Given as TORVE_ZIRK_CACHE,\n"
    "with TORVE_ZIRK_OFFLINE=1, to a run with the same -url and input, it replays that run\n"
    "without the service.\n"
    "\n"
    "options:\n"
    "  --store DIR   the answer store to export from (default: TORVE_ZIRK_CACHE)\n"
    "  --version     print the version and exit\n"
    "  --help        show this text\n";

// Exits with 2, which sets a wrong command line apart from the 1 that main returns for a failed
// export. std::exit does not unwind the stack, so call this only before there is anything to clean
// up.
[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "torve_store: %s\n%s", message.c_str(), Usage);
  std::exit(2);
}

int run(const std::vector<std::string>& args, const torve::Env& env) {
  if (args.empty()) usage_error("no command given");
  // Only the first argument is tested here; after export, --version is an unknown option.
  if (args[0] == "--version") {
    std::puts(torve::shortest_decimal(torve::VersionNumber).c_str());
    return 0;
  }
  if (args[0] == "--help" || args[0] == "-h") {
    std::fputs(Usage, stdout);
    return 0;
  }
  if (args[0] != "export") usage_error("unknown command " + args[0]);
  const char* cache = env.variable(torve::CacheVariable);
  // An unset variable becomes "", which export_answers refuses with its own message unless --store
  // replaces it.
  std::string store = cache ? cache : "";
  std::vector<std::string> operands;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--store") {
      if (i + 1 >= args.size()) usage_error("missing value after --store");
      // The next argument is taken as it stands, even with a leading dash. When --store is
      // repeated, the last one counts.
      store = args[++i];
    } else if (args[i].size() > 1 && args[i][0] == '-') {
      usage_error("unknown option " + args[i]);
    } else {
      // Operands may stand before or after options, and a lone "-" counts as one.
      operands.push_back(args[i]);
    }
  }
  if (operands.size() != 2) usage_error("export takes a run record and a folder");
  // The record is read before export_answers creates anything, so an unreadable record leaves no
  // folder behind.
  const torve::RecordedRun answers = torve::read_run_record(operands[0], env);
  const torve_store::ExportCounts counts =
      torve_store::export_answers(answers, store, operands[1], env);
  std::printf(
      "exported to %s: %lld chain search, %lld domain answers, %lld chain answers, "
      "%lld domain pair answers\n",
      operands[1].c_str(), static_cast<long long>(counts.searches),
      static_cast<long long>(counts.domain_lists), static_cast<long long>(counts.chains),
      static_cast<long long>(counts.pairs));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Skips the program name; with an argc of 0 the list is simply empty, which run() reports as a
  // missing command.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    // Catching the exceptions here also makes sure that the stack is unwound, which C++ does not
    // promise for uncaught ones; export_answers relies on that to remove a partial folder.
    return run(args, torve::system_env());
  } catch (const torve::FatalError& error) {
    std::fprintf(stderr, "torve_store: %s\n", error.message.c_str());
  } catch (const std::bad_alloc&) {
    // Has to come before std::exception, its base class, which would otherwise catch it.
    std::fprintf(stderr, "torve_store: out of memory\n");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "torve_store: %s\n", error.what());
  }
  return 1;
}
