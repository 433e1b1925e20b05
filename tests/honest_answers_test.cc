// SPDX-License-Identifier: MIT
// Answers the service may honestly send pass every bound. Random scenarios,
// made from what the service may answer (one chain hit in several ranges, the
// same hit for several queries, hits under labels that were not sent, records
// that repeat a domain, keys in any case, keys the client does not know, line
// ends with a carriage return, a last line without one), go through the chain
// search (its answer arriving in small pieces), the domain and sequence
// phases and the size of the combining work, in process through a scripted
// transport. A few scenarios are of the largest run (750 queries).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "fasta.h"
#include "report.h"
#include "run_size.h"
#include "scripted_transport.h"
#include "service.h"
#include "templates.h"
#include "unit_support.h"

using namespace torve_test;

namespace {

struct Chain {
  std::string id;
  int64_t length = 0;
  std::string domain_answer;
  std::string chain_answer;
};

/// One scenario: the queries, the service's chains and its search answer.
struct Scenario {
  std::vector<torve::FASTASequence> queries;
  std::vector<Chain> chains;
  std::string search_answer;
  size_t distinct_chains_hit = 0;
};

class Generator {
 public:
  explicit Generator(uint64_t seed) : random_(seed) {}

  int64_t between(int64_t low, int64_t high) {
    return std::uniform_int_distribution<int64_t>(low, high)(random_);
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(random_); }

  /// A key as the service may spell it: the field's name in any case.
  std::string key(const std::string& name) {
    std::string k = name;
    const int64_t style = between(0, 5);
    for (char& c : k) {
      if (style == 1) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (style == 2) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return "\"" + k + "\":";
  }

  /// A line end: mostly "\n", sometimes "\r\n".
  std::string line_end() { return chance(0.1) ? "\r\n" : "\n"; }

  /// Chain lengths as in the structure collections: mostly 50 to 600
  /// residues, some long ones, rarely one as long as titin.
  int64_t chain_length() {
    if (chance(0.002)) return 34'350;
    if (chance(0.03)) return between(1'000, 5'000);
    return between(40, 600);
  }

  /// The chain's domain answer: contiguous stretches, some of two pieces,
  /// some residues in no domain; a few records repeated; rarely a chain of
  /// many domains (up to 300).
  std::string domain_answer(const std::string& chain, int64_t length) {
    int64_t count = 1 + (chance(0.5) ? 0 : between(1, 3));
    if (length > 2'000 && chance(0.5)) count = between(10, 300);
    count = std::min(count, length / 10 + 1);
    std::vector<std::string> lines;
    const int64_t step = length / count;
    for (int64_t d = 0; d < count; ++d) {
      const int64_t first = d * step + 1;
      const int64_t last = d + 1 == count ? length : (d + 1) * step;
      std::string residues =
          std::to_string(first + (chance(0.3) ? 1 : 0)) + "-" + std::to_string(last);
      if (chance(0.1) && last - first > 20) {
        const int64_t cut = first + (last - first) / 2;
        residues = std::to_string(first) + "-" + std::to_string(cut - 3) + "; " +
                   std::to_string(cut) + "-" + std::to_string(last);
      }
      std::string line = "{" + key("StatusCode") + "-1," + key("DomainID") + "\"" + chain + "_d" +
                         std::to_string(d) + "\"," + key("PDBID") + "\"" + chain + "\"," +
                         key("ResidueNumbers") + "\"" + residues + "\"," + key("Length") +
                         std::to_string(last - first + 1) + ",\"CATHClass\":\"3.40.50\"}";
      lines.push_back(line);
      if (chance(0.1)) lines.push_back(line);  // a domain repeated
    }
    std::shuffle(lines.begin(), lines.end(), random_);
    std::string body;
    for (size_t k = 0; k < lines.size(); ++k) {
      body += lines[k];
      if (k + 1 < lines.size() || chance(0.8)) body += line_end();
    }
    return body;
  }

  std::string chain_answer(const std::string& chain, int64_t length) {
    static constexpr char Letters[] = "ACDEFGHIKLMNPQRSTVWYXU";
    std::string sequence(static_cast<size_t>(length), 'A');
    for (char& c : sequence) c = Letters[between(0, 21)];
    return "{" + key("StatusCode") + "-1," + key("StatusMessage") + "\"ok\"," + key("PDBID") +
           "\"" + chain + "\"," + key("Sequence") + "\"" + sequence + "\"," + key("Length") +
           std::to_string(length) + "}";
  }

  /// A hit's range on a chain of `length` residues: the stretch a query of
  /// up to 1000 residues covers.
  std::pair<int64_t, int64_t> range(int64_t length) {
    const int64_t span = between(std::min<int64_t>(30, length), std::min<int64_t>(length, 1000));
    const int64_t start = between(1, length - span + 1);
    return {start, start + span - 1};
  }

  std::string hit_line(const std::string& label, const Chain& chain, int64_t start, int64_t end) {
    std::string line = "{" + key("StatusCode") + "-1," + key("StatusMessage") + "\"\"," +
                       key("ID") + "\"" + chain.id + "\"," + key("Start") + std::to_string(start) +
                       "," + key("End") + std::to_string(end);
    // Keys the client does not read: the query the hit is for, its scores.
    if (chance(0.5)) line += ",\"Query\":\"" + label + "\"";
    if (chance(0.5)) line += "," + key("EValue") + "1e-" + std::to_string(between(3, 80));
    return line + "}";
  }

  Scenario scenario(bool largest) {
    Scenario s;
    const int64_t queries = largest ? 750 : (chance(0.7) ? between(1, 5) : between(6, 60));
    for (int64_t q = 0; q < queries; ++q) {
      s.queries.push_back({"q" + std::to_string(q), std::string(200, 'M')});
    }
    // The chains the service knows: about five per query, some shared.
    const int64_t chain_count = std::max<int64_t>(1, queries * between(3, 6));
    for (int64_t c = 0; c < chain_count; ++c) {
      Chain chain;
      chain.id = "x" + std::to_string(c) + "A";
      chain.length = chain_length();
      s.chains.push_back(chain);
    }
    std::vector<std::string> lines;
    std::vector<bool> hit(s.chains.size(), false);
    auto hits_for = [&](const std::string& label) {
      // The largest run has every query answered in full.
      const int64_t count = largest ? torve::HitsPerQuery : between(0, torve::HitsPerQuery);
      for (int64_t h = 0; h < count; ++h) {
        const size_t c = static_cast<size_t>(between(0, chain_count - 1));
        hit[c] = true;
        // One chain in several ranges, each its own template.
        const int64_t ranges = chance(0.15) ? between(2, 4) : 1;
        for (int64_t r = 0; r < ranges; ++r) {
          const auto [start, end] = range(s.chains[c].length);
          const std::string line = hit_line(label, s.chains[c], start, end);
          lines.push_back(line);
          // The same hit again, as for a second query.
          if (chance(0.1)) lines.push_back(line);
        }
      }
    };
    for (const torve::FASTASequence& q : s.queries) hits_for(q.Label);
    // Hits under labels that were not sent.
    if (chance(0.1)) {
      for (int64_t extra = between(1, 3); extra > 0; --extra)
        hits_for("other" + std::to_string(extra));
    }
    std::shuffle(lines.begin(), lines.end(), random_);
    for (size_t k = 0; k < lines.size(); ++k) {
      s.search_answer += lines[k];
      if (k + 1 < lines.size() || chance(0.8)) s.search_answer += line_end();
    }
    for (size_t c = 0; c < s.chains.size(); ++c) {
      if (!hit[c]) continue;
      ++s.distinct_chains_hit;
      s.chains[c].domain_answer = domain_answer(s.chains[c].id, s.chains[c].length);
      s.chains[c].chain_answer = chain_answer(s.chains[c].id, s.chains[c].length);
    }
    return s;
  }

 private:
  std::mt19937_64 random_;
};

/// The service of one scenario: the search answer arrives through the
/// script in small pieces; every chain's answers come by URL.
torve::Transport scenario_service(const Scenario& s) {
  auto answers = std::make_shared<std::map<std::string, std::string>>();
  for (const Chain& c : s.chains) {
    (*answers)[torve::ZIRKChainDomainsURL("/", c.id)] = c.domain_answer;
    (*answers)[torve::ZIRKChainURL("/", c.id)] = c.chain_answer;
  }
  return [answers](const torve::AttemptRequest& request, const torve::HttpSettings&,
                   torve::AnswerBody& answer, std::string& why) {
    const std::string url = request.url.substr(request.url.find("/zirk/") + 5);
    const auto it = answers->find(url);
    if (it == answers->end()) {
      why = "no answer for " + url;
      return false;
    }
    if (!answer.add(it->second)) {
      why = answer.limit();
      return false;
    }
    return true;
  };
}

}  // namespace

TEST(HonestAnswers, PassEveryBound) {
  constexpr int Scenarios = 300;
  int64_t most_templates_per_query = 0, most_lines_per_query = 0, most_domains = 0;
  int64_t most_domain_pairs = 0, most_cells = 0, most_lookups = 0, most_listing = 0;
  const torve::WorkBounds work;
  const torve::AnswerBounds bounds;
  for (int k = 0; k < Scenarios; ++k) {
    SCOPED_TRACE("scenario " + std::to_string(k));
    Generator generate(static_cast<uint64_t>(k) + 1);
    // Scenarios 0, 100 and 200 are of the largest run.
    const Scenario s = generate.scenario(k % 100 == 0);
    ScriptedTransport script(scenario_service(s));
    script.plan("search", {ScriptedTransport::answer(s.search_answer)});
    FastRetries fast;
    fast.link.transport = script.transport();
    torve::Service service("http://127.0.0.1:1/zirk/", fast.link, {}, bounds);
    testing::internal::CaptureStdout();  // the progress lines
    std::string failure;
    try {
      std::vector<torve::ZIRKInput> templates =
          torve::select_templates(s.queries, "", service, torve::system_env());
      const std::vector<std::string> domains = torve::collect_template_domains(service, templates);
      torve::fetch_template_sequences(service, templates, true);
      const torve::RunSize size = torve::run_size(templates, {}, torve::Hat3Settings{});
      torve::check_work_bounds(size, static_cast<int64_t>(templates.size()), work);
      const auto queries = static_cast<int64_t>(s.queries.size());
      const auto n = static_cast<int64_t>(domains.size());
      const int64_t lines = std::count(s.search_answer.begin(), s.search_answer.end(), '\n') + 1;
      most_templates_per_query =
          std::max(most_templates_per_query, static_cast<int64_t>(templates.size()) / queries);
      most_lines_per_query = std::max(most_lines_per_query, lines / queries);
      most_domains = std::max(most_domains, n);
      most_domain_pairs = std::max(most_domain_pairs, n * (n - 1) / 2);
      most_cells = std::max(most_cells, size.matrix_cells);
      most_lookups = std::max(most_lookups, size.domain_lookups);
      most_listing = std::max(most_listing, size.listing_bytes_least);
    } catch (const torve::FatalError& error) {
      failure = error.message;
    }
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(failure, "");
  }
  // How far below the bounds the scenarios stayed.
  std::printf(
      "most per query: %lld templates, %lld lines; most domains %lld, domain pairs %lld; most "
      "cells %lld, domain lookups %lld, listing %lld bytes\n",
      static_cast<long long>(most_templates_per_query),
      static_cast<long long>(most_lines_per_query), static_cast<long long>(most_domains),
      static_cast<long long>(most_domain_pairs), static_cast<long long>(most_cells),
      static_cast<long long>(most_lookups), static_cast<long long>(most_listing));
  EXPECT_LT(most_domain_pairs, bounds.domain_pairs);
  EXPECT_LT(most_cells, work.matrix_cells);
}
