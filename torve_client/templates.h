// Template search and download: choosing the templates (chain search or a local
// list), completing them with domains and sequences, downloading the alignments
// of all domain pairs, and combining them per pair of templates into restraints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "driver.h"
#include "fasta.h"
#include "restraints.h"
#include "service.h"

namespace torve {

/// Largest number of domain pairs per download request, and the interval of the
/// combining phase's progress lines.
inline constexpr int64_t AlignmentLimit = 10000;

/// Chooses the templates: the list file when given, otherwise the chain search
/// with `sequences`. Distinct by FullID, sorted byte-wise by FullID.
std::vector<ZIRKInput> select_templates(const std::vector<FASTASequence>& sequences,
                                        const std::string& template_list_path,
                                        const std::string& zirk_url);

/// Reads search records, one JSON object per line, into sorted distinct templates.
std::vector<ZIRKInput> read_search_results(std::string_view stream, size_t reserve);

/// Sets Hat3Index and Domains of every template; returns the distinct domain ids in first-seen order.
std::vector<std::string> collect_template_domains(const std::string& zirk_url,
                                                  std::vector<ZIRKInput>& zirk_inputs);

/// Sets every template's Sequence and writes the template sequence file and listing entries.
void fetch_template_sequences(const std::string& zirk_url, std::vector<ZIRKInput>& zirk_inputs,
                              bool slice, OutputFile& sequences_output_file,
                              OutputFile& alignments_output_file);

/// What the combining phase keeps of one downloaded alignment: for every column
/// with residues on both sides, the ordinal residue numbers and the digit
/// (0xFF for a character that is not a digit, reported when the pair is combined).
struct StoredAlignment {
  struct Pair {
    uint32_t index_a;
    uint32_t index_b;
    uint8_t digit;
    unsigned char character;
  };
  std::vector<Pair> pairs;
  uint32_t residues_a = 0;  ///< residues of the first side
  uint32_t residues_b = 0;  ///< residues of the second side
};

/// The downloaded alignments keyed by "ID1_ID2" of each record.
using DomainAlignments = std::unordered_map<std::string, StoredAlignment>;

/// Downloads the alignments of every pair of distinct domain ids, in requests of
/// at most AlignmentLimit pairs, keeping status -1 records only.
DomainAlignments download_domain_alignments(const std::string& zirk_url,
                                            const std::vector<std::string>& zirk_domain_id_map,
                                            const std::unordered_map<std::string, size_t>& residue_counts);

/// Builds and aligns the equivalence matrix of every pair of templates and writes
/// the listing entries and restraint lines in pair order.
void combine_domain_alignments(const std::vector<ZIRKInput>& zirk_inputs,
                               const DomainAlignments& domain_alignments, double blosum_alpha,
                               const Hat3Settings& hat3_settings, OutputFile& hat3_output_file,
                               OutputFile& alignments_output_file);

}  // namespace torve
