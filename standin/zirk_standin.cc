// zirk_standin: a small local stand-in for the ZIRK web service.
//
// It serves a dataset directory (chains.jsonl, domains.jsonl, alignments.jsonl)
// under /zirk/REST1.0/ with the service's four endpoints: the chain search (a
// real Smith-Waterman search with libssw and BLOSUM62), a chain's domains, a
// chain, and domain alignments. It listens on 127.0.0.1 only, optionally over
// HTTPS, can log every request, stops by itself after a set time, and can
// inject faults (error statuses, broken or slow bodies, odd JSON) per endpoint
// for the client's tests.
#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <ssw.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "fasta.h"
#include "service.h"

namespace {

// Printed word for word by --help and after option errors. Nothing ties it to the code, so a new
// option or fault action has to be added here by hand as well as in parse_options() or
// PlainActions.
const char* const Usage = R"(usage: zirk_standin --data DIR [options]

Serves the dataset in DIR (chains.jsonl, domains.jsonl, alignments.jsonl) as a
local ZIRK service under http://127.0.0.1:PORT/zirk/REST1.0/ and prints
"listening on 127.0.0.1:PORT" as its first line on standard output.

options:
  --data DIR            dataset directory (required)
  --port N              port to listen on; 0 (default) picks a free port
  --cert FILE           serve HTTPS with this PEM certificate (needs --key)
  --key FILE            PEM private key of the certificate
  --log FILE            append a record of every request to FILE
  --exit-after SECONDS  stop by itself after this many seconds (default 600)
  --fault SPEC          inject faults, see below (may be repeated)
  --faults FILE         fault control file, re-read before every request
  --help                show this text

Endpoints (all under /zirk/REST1.0/):
  POST chain_search_sequence?limit=N   FASTA body; up to N hits per query
  GET  domains?format=JSON&filter=pdbid=ID
  GET  chains?format=JSON&filter=pdbid=ID
  POST domain_alignments?format=JSON   body lines "ID1_ID2"

Faults. A SPEC is "ENDPOINT: ACTION ACTION ...", ENDPOINT one of search,
domains, chains, alignments or any. Every request to an endpoint takes the
next action of the "any" list, or when that is empty, of its own list; a
request that finds both lists empty is answered normally. "ACTION*N" stands
for N copies of ACTION. The control file holds one SPEC per line ('#' starts
a comment); whenever its content changes, the lists of the endpoints it names
are replaced by its new lists.

Actions:
  ok                normal answer (also: 200)
  NNN               answer with status NNN: 2xx codes carry the normal body
                    (204 none), other codes a short text body
  close-mid-body    declare the full length, send half the body, close
  reset             send half the body, then reset the connection (RST)
  stall:SECONDS     send nothing for SECONDS, then answer normally
  trickle:MS        send the body in 20 pieces, MS milliseconds apart
  malformed-line    a truncated JSON line after the first line
                    (the chain answer itself is cut in half)
  blank-line        an empty line after the first line
  long-line         the first record padded with a 4 MB unknown key
  wrong-type        the first StatusCode sent as a string
  crlf              lines end with CR LF
  upper-keys        every key in upper case (lower-keys: lower case)
  unknown-keys      extra keys, with nested values, in every record
  redirect          302 to the same URL (redirect307: 307, keeps POST)
  redirect-loop     302 to the same URL with a marker; marked requests are
                    always redirected again (the client gives up)
  error-record      a single record with an error status
  gzip              the body gzip-compressed with Content-Encoding: gzip
  bad-gzip          Content-Encoding: gzip with a body that is not gzip

Example: --fault "search: 503 ok" --fault "chains: stall:3 close-mid-body"

Request log: for every request
  >>> REQUEST <n>
  METHOD <method>
  TARGET <path with query>
  HEADER <name>: <value>      (one line per header)
  ACTION <action>             (the fault action applied, ok when none)
  BODY <length>
  <exactly length bytes of body>
  <<< END
)";

constexpr const char* BasePath = "/zirk/REST1.0/";

// ---------------------------------------------------------------------------
// Small helpers.

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot open " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) fail("cannot read " + path);
  return text.str();
}

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::vector<std::string> split_lines(const std::string& body) {
  std::vector<std::string> lines;
  torve::for_each_line(body, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines, const char* end = "\n") {
  std::string body;
  for (const std::string& line : lines) body += line + end;
  return body;
}

/// Decodes a query-string value: %XX escapes and '+' as a space.
std::string decode_query_value(std::string_view text) {
  // An escape that is cut short or has no two hex digits is copied as it stands, so "100%"
  // survives while "a%3Db+c" becomes "a=b c".
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

/// The query parameters of a request target, split at the first '=' of each.
std::multimap<std::string, std::string> query_parameters(const std::string& target) {
  std::multimap<std::string, std::string> params;
  size_t question = target.find('?');
  if (question == std::string::npos) return params;
  // Splitting comes before decoding, so an encoded '&' or '=' inside a value does not separate
  // anything. "filter=pdbid=1abc" gives the key "filter" and the value "pdbid=1abc", since later
  // '=' signs stay in the value.
  for (std::string_view part : torve::split_at(std::string_view(target).substr(question + 1), "&")) {
    if (part.empty()) continue;
    size_t equals = part.find('=');
    std::string key = decode_query_value(part.substr(0, equals));
    std::string value = equals == std::string_view::npos ? "" : decode_query_value(part.substr(equals + 1));
    params.emplace(key, value);
  }
  return params;
}

std::string gzip_compress(const std::string& data, int level = Z_DEFAULT_COMPRESSION) {
  z_stream stream{};
  // 15 asks for the largest window, and adding 16 makes zlib write a gzip header and trailer
  // instead of its own format, as Content-Encoding: gzip requires.
  if (deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    fail("deflateInit2 failed");
  }
  // The buffer is sized for the worst case up front, so that one deflate() call with Z_FINISH can
  // take the whole input and no output loop is needed.
  std::string out(deflateBound(&stream, data.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int result = deflate(&stream, Z_FINISH);
  // total_out is read before deflateEnd() releases the stream, and the result is judged after it,
  // so a failure does not leak zlib's state.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) fail("deflate failed");
  return out;
}

// ---------------------------------------------------------------------------
// BLOSUM62 (the NCBI matrix) and the chain search.

const char* const Blosum62Text = R"(   A  R  N  D  C  Q  E  G  H  I  L  K  M  F  P  S  T  W  Y  V  B  J  Z  X  *
A  4 -1 -2 -2  0 -1 -1  0 -2 -1 -1 -1 -1 -2 -1  1  0 -3 -2  0 -2 -1 -1 -1 -4
R -1  5  0 -2 -3  1  0 -2  0 -3 -2  2 -1 -3 -2 -1 -1 -3 -2 -3 -1 -2  0 -1 -4
N -2  0  6  1 -3  0  0  0  1 -3 -3  0 -2 -3 -2  1  0 -4 -2 -3  4 -3  0 -1 -4
D -2 -2  1  6 -3  0  2 -1 -1 -3 -4 -1 -3 -3 -1  0 -1 -4 -3 -3  4 -3  1 -1 -4
C  0 -3 -3 -3  9 -3 -4 -3 -3 -1 -1 -3 -1 -2 -3 -1 -1 -2 -2 -1 -3 -1 -3 -1 -4
Q -1  1  0  0 -3  5  2 -2  0 -3 -2  1  0 -3 -1  0 -1 -2 -1 -2  0 -2  4 -1 -4
E -1  0  0  2 -4  2  5 -2  0 -3 -3  1 -2 -3 -1  0 -1 -3 -2 -2  1 -3  4 -1 -4
G  0 -2  0 -1 -3 -2 -2  6 -2 -4 -4 -2 -3 -3 -2  0 -2 -2 -3 -3 -1 -4 -2 -1 -4
H -2  0  1 -1 -3  0  0 -2  8 -3 -3 -1 -2 -1 -2 -1 -2 -2  2 -3  0 -3  0 -1 -4
I -1 -3 -3 -3 -1 -3 -3 -4 -3  4  2 -3  1  0 -3 -2 -1 -3 -1  3 -3  3 -3 -1 -4
L -1 -2 -3 -4 -1 -2 -3 -4 -3  2  4 -2  2  0 -3 -2 -1 -2 -1  1 -4  3 -3 -1 -4
K -1  2  0 -1 -3  1  1 -2 -1 -3 -2  5 -1 -3 -1  0 -1 -3 -2 -2  0 -3  1 -1 -4
M -1 -1 -2 -3 -1  0 -2 -3 -2  1  2 -1  5  0 -2 -1 -1 -1 -1  1 -3  2 -1 -1 -4
F -2 -3 -3 -3 -2 -3 -3 -3 -1  0  0 -3  0  6 -4 -2 -2  1  3 -1 -3  0 -3 -1 -4
P -1 -2 -2 -1 -3 -1 -1 -2 -2 -3 -3 -1 -2 -4  7 -1 -1 -4 -3 -2 -2 -3 -1 -1 -4
S  1 -1  1  0 -1  0  0  0 -1 -2 -2  0 -1 -2 -1  4  1 -3 -2 -2  0 -2  0 -1 -4
T  0 -1  0 -1 -1 -1 -1 -2 -2 -1 -1 -1 -1 -2 -1  1  5 -2 -2  0 -1 -1 -1 -1 -4
W -3 -3 -4 -4 -2 -2 -3 -2 -2 -3 -2 -3 -1  1 -4 -3 -2 11  2 -3 -4 -2 -2 -1 -4
Y -2 -2 -2 -3 -2 -1 -2 -3  2 -1 -1 -2 -1  3 -3 -2 -2  2  7 -1 -3 -1 -2 -1 -4
V  0 -3 -3 -3 -1 -2 -2 -3 -3  3  1 -2  1 -1 -2 -2  0 -3 -1  4 -3  2 -2 -1 -4
B -2 -1  4  4 -3  0  1 -1  0 -3 -4  0 -3 -3 -2  0 -1 -4 -3 -3  4 -3  0 -1 -4
J -1 -2 -3 -3 -1 -2 -3 -4 -3  3  3 -3  2  0 -3 -2 -1 -2 -1  2 -3  3 -3 -1 -4
Z -1  0  0  1 -3  4  4 -2  0 -3 -3  1 -1 -3 -1  0 -1 -2 -2 -2  0 -3  4 -1 -4
X -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -1 -4
* -4 -4 -4 -4 -4 -4 -4 -4 -4 -4 -4 -4 -4 -4 -4 -4 -4 -4 -4 -4 -4 -4 -4 -4  1
)";

// A gap of length k costs 11 + k: libssw charges the opening weight for the
// first gap position and the extension weight for each further one.
constexpr uint8_t GapOpen = 12;
// With both weights, a gap of three positions costs 12 + 1 + 1 = 14, which is 11 + 3.
constexpr uint8_t GapExtend = 1;
// A raw alignment score, not a statistical measure. Five matching tryptophans (5 x 11 = 55) would
// miss it and six would reach it.
constexpr int MinimumHitScore = 60;

// The position of a letter in `letters` is its residue code, its row and its column alike.
// Sequences are stored as these codes, so chains and queries must be encoded with the same matrix.
struct ScoringMatrix {
  std::string letters;
  std::vector<int8_t> scores;  ///< letters.size() squared, row by row
  int8_t code[256];            ///< letter -> row; anything unknown scores as X
};

ScoringMatrix make_blosum62() {
  ScoringMatrix m;
  // The matrix literal starts right after its opening parenthesis, so row 0 is the header of
  // column letters. A line break there would make the first row empty and shift everything.
  std::vector<std::string> rows = split_lines(Blosum62Text);
  for (std::string_view letter : torve::split_fields(rows[0])) m.letters += letter[0];
  const size_t n = m.letters.size();
  for (size_t r = 1; r < rows.size(); ++r) {
    std::vector<std::string_view> fields = torve::split_fields(rows[r]);
    // Field 0 is the letter naming the row, so the scores start at field 1. The rows must come in
    // the order of the header letters, because a score is found by position alone.
    for (size_t c = 1; c <= n; ++c) {
      m.scores.push_back(static_cast<int8_t>(std::stoi(std::string(fields[c]))));
    }
  }
  // X has index 23. The whole table is filled with it before the known letters are entered, so a
  // letter the matrix lacks is scored as an unknown residue instead of reading outside the matrix.
  auto x = static_cast<int8_t>(m.letters.find('X'));
  std::fill(std::begin(m.code), std::end(m.code), x);
  for (size_t i = 0; i < n; ++i) {
    auto upper = static_cast<unsigned char>(m.letters[i]);
    m.code[upper] = static_cast<int8_t>(i);
    // Lower-case letters get the same code, which makes the search ignore case. For '*' tolower
    // changes nothing and the entry is simply written twice.
    m.code[std::tolower(upper)] = static_cast<int8_t>(i);
  }
  return m;
}

std::vector<int8_t> encode_sequence(const ScoringMatrix& m, std::string_view sequence) {
  std::vector<int8_t> codes(sequence.size());
  // The cast to unsigned char keeps the table index within 0 to 255; a plain char may be negative.
  for (size_t i = 0; i < sequence.size(); ++i) codes[i] = m.code[static_cast<unsigned char>(sequence[i])];
  return codes;
}

// ---------------------------------------------------------------------------
// Dataset.

struct Dataset {
  std::vector<std::string> chain_ids;  ///< in file order
  // Runs parallel to chain_ids: entry c of both describes the same chain, and a search hit refers
  // to a chain by this index. Both hold chains with status -1 and no others.
  std::vector<std::vector<int8_t>> chain_codes;
  // Lines are kept as they stood in the file, without the line ending, so answers reproduce the
  // dataset's own key order and spelling. Chains with an error status are here too.
  std::unordered_map<std::string, std::string> chain_lines;
  std::unordered_map<std::string, std::vector<std::string>> domain_lines;
  std::unordered_map<std::string, std::string> alignment_lines;  ///< by "ID1_ID2"
};

// Decodes one line into a record of type R, or fails with a message in the form "PATH:LINE:
// reason". The callers count lines from 1.
template <class R>
R decode_dataset_line(const std::string& path, size_t number, std::string_view line) {
  R record;
  std::string error;
  if (!torve::decode_record(line, record, error)) {
    fail(path + ":" + std::to_string(number) + ": " + error);
  }
  return record;
}

// Reads chains first, because the domain check needs the chain lengths. Chain and domain lines are
// checked here, before the server listens, so an inconsistent dataset stops the start and does not
// surface in some later answer.
Dataset load_dataset(const std::string& dir, const ScoringMatrix& matrix) {
  Dataset data;
  std::unordered_map<std::string, size_t> chain_length;

  std::string path = dir + "/chains.jsonl";
  size_t number = 0;
  // The file's text is a temporary that lives until this call returns. The views handed to the
  // callback point into it, so whatever is kept must be copied into a std::string.
  torve::for_each_line(read_text_file(path), [&](std::string_view line) {
    auto chain = decode_dataset_line<torve::RESTChain>(path, ++number, line);
    if (data.chain_lines.count(chain.PDBID)) {
      fail(path + ":" + std::to_string(number) + ": chain " + chain.PDBID + " appears twice");
    }
    data.chain_lines.emplace(chain.PDBID, std::string(line));
    // Noted for chains of any status, so a domain may also refer to a chain that has an error
    // record and is not searchable.
    chain_length[chain.PDBID] = chain.Sequence.size();
    if (chain.StatusCode == -1) {
      data.chain_ids.push_back(chain.PDBID);
      data.chain_codes.push_back(encode_sequence(matrix, chain.Sequence));
    }
  });

  path = dir + "/domains.jsonl";
  number = 0;
  torve::for_each_line(read_text_file(path), [&](std::string_view line) {
    auto domain = decode_dataset_line<torve::RESTDomain>(path, ++number, line);
    std::string where = path + ":" + std::to_string(number) + ": domain " + domain.DomainID;
    // Domain records with another status are stored unchecked, so a dataset can hold error records
    // whose chain or residue numbers make no sense.
    if (domain.StatusCode == -1) {
      auto chain = chain_length.find(domain.PDBID);
      if (chain == chain_length.end()) fail(where + " names the unknown chain " + domain.PDBID);
      std::vector<int64_t> numbers;
      try {
        numbers = torve::parse_residue_numbers(domain.ResidueNumbers);
      } catch (const torve::FatalError& error) {
        fail(where + ": " + error.message);
      }
      for (int64_t n : numbers) {
        // Residues count from 1: in a chain of length 120, both 1 and 120 are accepted, 0 and 121
        // are not.
        if (n < 1 || n > static_cast<int64_t>(chain->second)) {
          fail(where + ": residue " + std::to_string(n) + " lies outside chain " + domain.PDBID +
               " of length " + std::to_string(chain->second));
        }
      }
    }
    // A chain can have several domains, which are answered in file order. Error records join the
    // same list.
    data.domain_lines[domain.PDBID].emplace_back(line);
  });

  path = dir + "/alignments.jsonl";
  number = 0;
  torve::for_each_line(read_text_file(path), [&](std::string_view line) {
    auto alignment = decode_dataset_line<torve::RESTAlignment>(path, ++number, line);
    // Assignment makes a later line with the same pair replace the earlier one, unlike chains,
    // where a repetition is an error.
    data.alignment_lines[alignment.ID1 + "_" + alignment.ID2] = std::string(line);
  });
  return data;
}

struct Hit {
  int score;
  size_t chain;
  int64_t start;
  int64_t end;
};

/// Aligns every query of the FASTA text against every chain and answers the
/// best `limit` hits (score at least MinimumHitScore) per query, best first,
/// ties in chain order, queries in input order.
std::string search(const Dataset& data, const ScoringMatrix& matrix, const std::string& fasta,
                   int64_t limit) {
  // Collects the JSON lines of all queries. Stays empty if nothing reaches the minimum score, and
  // the request then gets an empty body with status 200.
  std::string body;
  const auto n = static_cast<int32_t>(matrix.letters.size());
  for (const torve::FASTASequence& query : torve::parse_fasta_text(fasta)) {
    if (query.Sequence.empty()) continue;
    std::vector<int8_t> read = encode_sequence(matrix, query.Sequence);
    const auto read_length = static_cast<int32_t>(read.size());
    // The profile is prepared once per query and reused for all chains; 2 lets libssw work with
    // either score width, as the score is not known beforehand. It refers to `read`, which must
    // therefore stay unchanged until init_destroy().
    s_profile* profile = ssw_init(read.data(), read_length, matrix.scores.data(), n, 2);
    std::vector<Hit> hits;
    for (size_t c = 0; c < data.chain_codes.size(); ++c) {
      const std::vector<int8_t>& ref = data.chain_codes[c];
      if (ref.empty()) continue;
      // The flag 0x08 asks for the start position of the alignment too; without it just the end
      // would be known. Half the query length, but at least 15, is the distance libssw keeps
      // between the best and the second-best alignment, which is not used here.
      s_align* result = ssw_align(profile, ref.data(), static_cast<int32_t>(ref.size()), GapOpen,
                                  GapExtend, 0x08, 0, 0, std::max(15, read_length / 2));
      if (result->score1 >= MinimumHitScore) {
        // libssw counts positions from 0 and both ends are inclusive, so adding 1 gives residue
        // numbers: 0 to 59 is reported as 1 to 60.
        hits.push_back({result->score1, c, result->ref_begin1 + 1, result->ref_end1 + 1});
      }
      align_destroy(result);
    }
    init_destroy(profile);
    // The hits were gathered in chain order, and a stable sort keeps that order among equal
    // scores, so the same request gives the same answer.
    std::stable_sort(hits.begin(), hits.end(),
                     [](const Hit& a, const Hit& b) { return a.score > b.score; });
    // A limit of 0 yields no hits. Comparing as signed 64-bit numbers avoids mixing signed and
    // unsigned values.
    for (size_t k = 0; k < hits.size() && static_cast<int64_t>(k) < limit; ++k) {
      torve::RESTSearch record{-1, "", data.chain_ids[hits[k].chain], hits[k].start, hits[k].end};
      body += torve::encode_json(record) + "\n";
    }
  }
  return body;
}

// ---------------------------------------------------------------------------
// Faults.

enum Endpoint { Search, Domains, Chains, Alignments, Any, EndpointCount };
// Indexed by Endpoint, so the order must follow the enum. EndpointCount stands last there to give
// the size of this array and of the queues.
const char* const EndpointNames[EndpointCount] = {"search", "domains", "chains", "alignments", "any"};

// One step of a fault list. `text()` turns it back into the form it is written in, for the request
// log: {"stall", 3} gives "stall:3" and {"status", 503} gives "503".
struct Action {
  std::string name;  ///< "ok", "status", "stall", "trickle", or a fault name
  int number = 0;    ///< status code, seconds or milliseconds
  std::string text() const {
    if (name == "status") return std::to_string(number);
    if (name == "stall" || name == "trickle") return name + ":" + std::to_string(number);
    return name;
  }
};

// The actions written as a bare word. Status codes, stall and trickle are missing because they
// carry a number and are parsed separately. A name added here also needs a branch in handle(), or
// the normal body goes out with just another content type.
const char* const PlainActions[] = {
    "ok",         "close-mid-body", "reset",        "malformed-line", "blank-line",
    "long-line",  "wrong-type",     "crlf",         "upper-keys",     "lower-keys",
    "unknown-keys", "redirect",     "redirect307",  "redirect-loop",  "error-record",
    "gzip",       "bad-gzip"};

// Accepts 1 to 6 digits and no sign, so the value is at most 999999 and std::stoi can neither fail
// nor overflow. `token` is passed along just for the message.
int parse_count(const std::string& text, const std::string& token) {
  if (text.empty() || text.size() > 6 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    fail("bad number in fault action \"" + token + "\"");
  }
  return std::stoi(text);
}

Action parse_action(const std::string& token) {
  Action action;
  size_t colon = token.find(':');
  std::string name = token.substr(0, colon);
  if (colon != std::string::npos) {
    if (name != "stall" && name != "trickle") fail("fault action \"" + token + "\" takes no value");
    action.name = name;
    action.number = parse_count(token.substr(colon + 1), token);
    return action;
  }
  // Exactly three digits make a status code. 200 becomes "ok", so it also appears as "ok" in the
  // request log and takes the normal path through handle().
  if (name.size() == 3 && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    action.number = std::stoi(name);
    if (action.number < 100 || action.number > 599) fail("bad status in fault action \"" + token + "\"");
    action.name = action.number == 200 ? "ok" : "status";
    return action;
  }
  for (const char* plain : PlainActions) {
    if (name == plain) {
      action.name = name;
      return action;
    }
  }
  // Checked after the plain names to give a more helpful message than "unknown" when the value is
  // missing.
  if (name == "stall" || name == "trickle") fail("fault action \"" + token + "\" needs a value, e.g. " + name + ":2");
  fail("unknown fault action \"" + token + "\"");
}

/// Parses "ENDPOINT: ACTION ..." into the endpoint and its action list.
std::pair<Endpoint, std::deque<Action>> parse_fault_spec(std::string_view spec) {
  // The first colon ends the endpoint name; later ones belong to the actions, as in "chains:
  // stall:3".
  size_t colon = spec.find(':');
  if (colon == std::string_view::npos) fail("fault \"" + std::string(spec) + "\" lacks \"ENDPOINT:\"");
  std::string name(torve::trim_space(spec.substr(0, colon)));
  int endpoint = -1;
  for (int e = 0; e < EndpointCount; ++e) {
    if (name == EndpointNames[e]) endpoint = e;
  }
  if (endpoint < 0) fail("unknown endpoint \"" + name + "\" in fault \"" + std::string(spec) + "\"");
  std::deque<Action> actions;
  for (std::string_view field : torve::split_fields(spec.substr(colon + 1))) {
    std::string token(field);
    int repeat = 1;
    size_t star = token.rfind('*');
    if (star != std::string::npos) {
      // The count is read before the token is cut at the star: "503*2" gives 2 and leaves "503". A
      // count of 0 is allowed and adds nothing.
      repeat = parse_count(token.substr(star + 1), token);
      token.resize(star);
    }
    Action action = parse_action(token);
    for (int k = 0; k < repeat; ++k) actions.push_back(action);
  }
  return {static_cast<Endpoint>(endpoint), std::move(actions)};
}

// Parses the whole text before returning anything. A bad line throws, so a caller never sees half
// of a file's rules.
std::vector<std::pair<Endpoint, std::deque<Action>>> parse_fault_file(const std::string& text) {
  std::vector<std::pair<Endpoint, std::deque<Action>>> specs;
  torve::for_each_line(text, [&](std::string_view line) {
    size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    line = torve::trim_space(line);
    if (!line.empty()) specs.push_back(parse_fault_spec(line));
  });
  return specs;
}

// The pending actions, consumed from the front as requests arrive. Requests run on several
// threads, so next() holds the mutex from reading the control file until the action is taken;
// otherwise two requests could get the same action.
struct Faults {
  std::mutex mutex;
  std::deque<Action> queues[EndpointCount];
  std::string control_path;
  std::string control_text;

  /// Takes the next action for a request to `endpoint`, after applying a
  /// changed control file.
  Action next(Endpoint endpoint) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!control_path.empty()) {
      // A control file that is absent reads as empty text. That names no endpoint, so the queues
      // stay as they are, and the rules apply once the file appears.
      std::ifstream in(control_path, std::ios::binary);
      std::ostringstream text;
      if (in) text << in.rdbuf();
      if (text.str() != control_text) {
        // Remembered before parsing, so a faulty file is reported once and then left alone until
        // its content changes again.
        control_text = text.str();
        try {
          // Parsing finishes before the first assignment, so a faulty file changes no queue. If an
          // endpoint is named on two lines, the later line wins, because each assignment replaces
          // the list.
          for (auto& [e, actions] : parse_fault_file(control_text)) queues[e] = std::move(actions);
        } catch (const std::exception& error) {
          std::fprintf(stderr, "zirk_standin: %s: %s (file ignored)\n", control_path.c_str(), error.what());
        }
      }
    }
    // The "any" list is used up across all endpoints before an endpoint's own list gets its turn.
    for (std::deque<Action>* queue : {&queues[Any], &queues[endpoint]}) {
      if (!queue->empty()) {
        Action action = queue->front();
        queue->pop_front();
        return action;
      }
    }
    return Action{"ok"};
  }
};

// Body transformations of the fault actions.

/// Applies `change` to the text of every object key of a JSON line.
std::string transform_keys(const std::string& line, int (*change)(int)) {
  // Walks from string to string and changes those followed by a colon, since in JSON these are the
  // keys. In {"Id":"a:B"} Id is changed, while the value stays as it is in spite of its colon.
  // Nested objects need no special care.
  std::string out = line;
  size_t i = 0;
  while (i < out.size()) {
    if (out[i] != '"') {
      ++i;
      continue;
    }
    // Finds the closing quote. A backslash skips the character after it, so an escaped quote does
    // not end the string.
    size_t end = i + 1;
    while (end < out.size() && out[end] != '"') end += out[end] == '\\' ? 2 : 1;
    size_t next = end + 1;
    while (next < out.size() && std::isspace(static_cast<unsigned char>(out[next]))) ++next;
    if (next < out.size() && out[next] == ':') {
      for (size_t k = i + 1; k < end && k < out.size(); ++k) {
        out[k] = static_cast<char>(change(static_cast<unsigned char>(out[k])));
      }
    }
    // Continues behind the closing quote. Starting at the quote itself would take the text between
    // two strings for a string.
    i = end + 1;
  }
  return out;
}

/// Inserts `fields` (ending with a comma) right after the opening brace.
std::string insert_after_brace(const std::string& line, const std::string& fields) {
  size_t brace = line.find('{');
  if (brace == std::string::npos) return line;
  return line.substr(0, brace + 1) + fields + line.substr(brace + 1);
}

// Builds the single record that stands for an error, with the fields of the endpoint's own record
// type. The identifier asked for appears in the domain and chain records, the two requests that
// name one.
std::string error_record(Endpoint endpoint, const std::string& id) {
  switch (endpoint) {
    case Search:
      return R"({"StatusCode":2,"StatusMessage":"injected error","ID":"","Start":0,"End":0})";
    case Domains:
      return R"({"StatusCode":2,"StatusMessage":"injected error","DomainID":"","PDBID":)" + json_string(id) + "}";
    case Chains:
      return R"({"StatusCode":2,"StatusMessage":"injected error","PDBID":)" + json_string(id) + "}";
    default:
      return R"({"StatusCode":3,"StatusMessage":"injected error","ID1":"","ID2":""})";
  }
}

// ---------------------------------------------------------------------------
// Serving.

struct Server {
  // `data` and `matrix` are filled before listening starts and only read afterwards, so requests
  // share them without a lock. The fault queues and the log have a mutex each.
  Dataset data;
  ScoringMatrix matrix;
  Faults faults;
  std::mutex log_mutex;
  std::FILE* log = nullptr;
  // Guarded by log_mutex, as the number must match the order of the records in the log.
  size_t request_count = 0;
  // Set when the time is up or listening ends. Stalled and trickling answers look at it, so they
  // do not hold up the shutdown.
  std::atomic<bool> stopping{false};
};

struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::string id;  ///< the chain asked for, for error records
};

/// Answers a request without faults.
Answer normal_answer(Server& server, Endpoint endpoint, const httplib::Request& req) {
  Answer answer;
  // Works on the raw request target, so the decoding rules are those of query_parameters() and not
  // the library's.
  auto params = query_parameters(req.target);
  auto param = [&](const char* key) -> const std::string* {
    auto it = params.find(key);
    return it == params.end() ? nullptr : &it->second;
  };
  auto bad_request = [&](const std::string& why) {
    answer.status = 400;
    answer.body = why + "\n";
    answer.content_type = "text/plain";
    return answer;
  };
  const bool is_get = endpoint == Domains || endpoint == Chains;
  // Both methods are routed to the same handler, so the wrong one is caught here and gets 405
  // instead of the library's 404.
  if (req.method != (is_get ? "GET" : "POST")) {
    answer.status = 405;
    answer.body = "method not allowed\n";
    answer.content_type = "text/plain";
    return answer;
  }
  switch (endpoint) {
    case Search: {
      int64_t limit = 5;
      if (const std::string* text = param("limit")) {
        std::string error;
        // A missing limit means 5, but one that is present must be a whole number from 0 up;
        // "limit=" with no value is answered with 400.
        if (!torve::parse_int64(*text, limit, error) || limit < 0) return bad_request("bad limit: " + *text);
      }
      answer.body = search(server.data, server.matrix, req.body, limit);
      return answer;
    }
    case Domains:
    case Chains: {
      const std::string* format = param("format");
      const std::string* filter = param("filter");
      if (!format || *format != "JSON") return bad_request("format=JSON is required");
      // rfind with position 0 tests for a prefix. The prefix has six characters, which the substr
      // below cuts off to leave the identifier.
      if (!filter || filter->rfind("pdbid=", 0) != 0) return bad_request("filter=pdbid=ID is required");
      answer.id = filter->substr(6);
      if (endpoint == Domains) {
        auto lines = server.data.domain_lines.find(answer.id);
        // A chain without domains, known or not, gets an empty body with status 200.
        if (lines != server.data.domain_lines.end()) answer.body = join_lines(lines->second);
      } else {
        auto line = server.data.chain_lines.find(answer.id);
        // An unknown chain is also answered with status 200; the error shows in the record's
        // StatusCode of 2. The record is sent without a line end, unlike the lists of the other
        // endpoints.
        answer.body = line != server.data.chain_lines.end()
                          ? line->second
                          : R"({"StatusCode":2,"StatusMessage":"chain not found","PDBID":)" +
                                json_string(answer.id) + R"(,"DepositionDate":"","Sequence":"","Length":0})";
      }
      return answer;
    }
    default: {
      const std::string* format = param("format");
      if (!format || *format != "JSON") return bad_request("format=JSON is required");
      const auto& stored = server.data.alignment_lines;
      torve::for_each_line(req.body, [&](std::string_view pair) {
        // The pair is tried as sent first. For "a_b_c" the loop below then tries "b_c_a" and
        // "c_a_b", so it is also found if stored as the pair of "c" and "a_b".
        auto found = stored.find(std::string(pair));
        // Otherwise the pair may be stored the other way round; identifiers
        // may themselves hold underscores, so try every split.
        for (size_t p = pair.find('_'); found == stored.end() && p != std::string_view::npos;
             p = pair.find('_', p + 1)) {
          found = stored.find(std::string(pair.substr(p + 1)) + "_" + std::string(pair.substr(0, p)));
        }
        // Pairs that are not in the dataset are left out silently, so the answer may have fewer
        // lines than the request.
        if (found != stored.end()) answer.body += found->second + "\n";
      });
      return answer;
    }
  }
}

/// Finds the socket of the request's connection (by its two port numbers) so
/// that it can be reset.
int find_connection_socket(const httplib::Request& req) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* entry = readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    // The standard streams are passed over. Other descriptors that are no IPv4 sockets drop out at
    // getsockname(), and the listening socket at getpeername(), as it has no peer.
    if (fd <= 2) continue;
    sockaddr_in local{}, peer{};
    socklen_t size = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 || local.sin_family != AF_INET) continue;
    size = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) continue;
    // The socket functions give ports in network byte order, hence ntohs. The server listens on
    // one address, so the client's port is what tells its connections apart.
    if (ntohs(local.sin_port) == req.local_port && ntohs(peer.sin_port) == req.remote_port) {
      found = fd;
      break;
    }
  }
  closedir(dir);
  return found;
}

/// Sleeps, waking early when the server stops.
void pause_for(Server& server, std::chrono::milliseconds duration) {
  // A steady clock is used so that setting the system time cannot stretch or cut the pause.
  // Sleeping in steps of 20 ms bounds how long a stop goes unnoticed.
  auto deadline = std::chrono::steady_clock::now() + duration;
  while (!server.stopping && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void log_request(Server& server, const httplib::Request& req, const Action& action) {
  std::lock_guard<std::mutex> lock(server.log_mutex);
  // Counted even without a log file, and under the lock, so that numbers and records stay in the
  // same order.
  ++server.request_count;
  if (!server.log) return;
  std::string record = ">>> REQUEST " + std::to_string(server.request_count) + "\nMETHOD " + req.method +
                       "\nTARGET " + req.target + "\n";
  for (const auto& [name, value] : req.headers) {
    // httplib adds the peer's address as a header of its own; it was not sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    record += "HEADER " + name + ": " + value + "\n";
  }
  record += "ACTION " + action.text() + "\nBODY " + std::to_string(req.body.size()) + "\n";
  // The body follows its length and is written unchanged. A reader must go by that length, because
  // the body may itself contain a line like "<<< END".
  record += req.body;
  record += "\n<<< END\n";
  std::fwrite(record.data(), 1, record.size(), server.log);
  // Flushed after each record: the watchdog ends the process with _Exit, which writes out no
  // buffers, and a test may read the log while the server runs.
  std::fflush(server.log);
}

void handle(Server& server, Endpoint endpoint, const httplib::Request& req, httplib::Response& res) {
  // A request that follows a redirect loop is known by the marker in its URL. It is redirected
  // again without taking an action from the queues, so the loop leaves the faults meant for later
  // requests untouched.
  const bool looping = req.target.find("redirect-loop=1") != std::string::npos;
  Action action = looping ? Action{"redirect-loop"} : server.faults.next(endpoint);
  // Logged before any delay or answer, so requests that are stalled or cut off are on record as
  // well.
  log_request(server, req, action);
  const std::string& name = action.name;

  if (name == "redirect" || name == "redirect307" || name == "redirect-loop") {
    std::string location = req.target;
    // The marker is added on the first redirect alone; marked requests go back to the same URL.
    // "chains?format=JSON" becomes "chains?format=JSON&redirect-loop=1".
    if (name == "redirect-loop" && !looping) location += (location.find('?') == std::string::npos ? "?" : "&") + std::string("redirect-loop=1");
    res.status = name == "redirect307" ? 307 : 302;
    res.set_header("Location", location);
    res.set_content("redirected\n", "text/plain");
    return;
  }
  // After the pause a stalled request runs through the normal path and reaches the same final
  // branches as "ok".
  if (name == "stall") pause_for(server, std::chrono::seconds(action.number));

  Answer answer = normal_answer(server, endpoint, req);
  // A faulty request gets its 400 or 405 whatever the action says. The action has already been
  // taken from the queue and is used up.
  if (answer.status != 200) {
    res.status = answer.status;
    res.set_content(answer.body, answer.content_type);
    return;
  }
  // Bodies changed by a fault go out byte for byte, never recompressed.
  const std::string raw_type = "application/x-ndjson";
  std::string& body = answer.body;
  if (name == "status") {
    res.status = action.number;
    // 204 means "no content", so the answer goes out without a body. Other 2xx codes carry the
    // normal one.
    if (action.number == 204) return;
    if (action.number / 100 == 2) {
      res.set_content(body, answer.content_type);
    } else {
      res.set_content("injected status " + std::to_string(action.number) + "\n", "text/plain");
    }
    return;
  }
  if (name == "malformed-line" || name == "blank-line") {
    if (endpoint == Chains && name == "malformed-line") {
      // A chain answer is a single record, so an extra line after it would leave it intact; it is
      // cut in half instead, 10 bytes to 5.
      body = body.substr(0, body.size() / 2);
    } else {
      std::vector<std::string> lines = split_lines(body);
      // The new line goes after the first one, or to the front if there are no lines; the minimum
      // keeps the position valid for an empty body.
      lines.insert(lines.begin() + std::min<size_t>(1, lines.size()),
                   name == "blank-line" ? "" : R"({"StatusCode":-1,"StatusMessage":)");
      body = join_lines(lines);
    }
  } else if (name == "long-line") {
    std::vector<std::string> lines = split_lines(body);
    if (!lines.empty()) lines[0] = insert_after_brace(lines[0], "\"Padding\":\"" + std::string(4 << 20, 'x') + "\",");
    body = join_lines(lines);
  } else if (name == "wrong-type") {
    size_t key = body.find("\"StatusCode\":");
    if (key != std::string::npos) {
      // 13 is the length of the key with its quotes and colon. In {"A":1,"StatusCode":-1} the key
      // is at 7, the value runs from 20 up to the brace at 22, and -1 becomes "-1". Later records
      // keep their integer.
      size_t start = key + 13;
      size_t end = body.find_first_of(",}", start);
      body = body.substr(0, start) + "\"" + body.substr(start, end - start) + "\"" + body.substr(end);
    }
  } else if (name == "crlf") {
    body = join_lines(split_lines(body), "\r\n");
  } else if (name == "upper-keys" || name == "lower-keys") {
    std::vector<std::string> lines = split_lines(body);
    for (std::string& line : lines) line = transform_keys(line, name == "upper-keys" ? ::toupper : ::tolower);
    body = join_lines(lines);
  } else if (name == "unknown-keys") {
    std::vector<std::string> lines = split_lines(body);
    for (std::string& line : lines) {
      line = insert_after_brace(line, R"("Extra":{"nested":[1,2.5,-3e2,{"deep":null}],"flag":true},"Note":"x\"y",)");
    }
    body = join_lines(lines);
  } else if (name == "error-record") {
    // Replaces the whole body, so normal records never appear beside the error record.
    body = error_record(endpoint, answer.id) + "\n";
  }

  if (name == "gzip" || name == "bad-gzip") {
    res.set_header("Content-Encoding", "gzip");
    res.set_content(name == "gzip" ? gzip_compress(body) : std::string("this is not gzip data"), raw_type);
    return;
  }
  if (name == "close-mid-body" || name == "reset") {
    // Looked up now because the request is at hand here; the provider below runs later, when the
    // body is sent. If no socket is found, -1 turns the reset into a plain close.
    int fd = name == "reset" ? find_connection_socket(req) : -1;
    // The provider is called after this function has returned, so it shares ownership of the body
    // instead of referring to the local one.
    auto shared = std::make_shared<std::string>(std::move(body));
    size_t half = shared->size() / 2;
    res.set_content_provider(
        shared->size(), raw_type, [shared, half, fd](size_t offset, size_t, httplib::DataSink& sink) {
          // The full size was declared, but just the first half is written: 50 bytes of 101. The
          // next call finds the offset at `half` and breaks off the answer.
          if (offset < half) {
            sink.write(shared->data() + offset, half - offset);
            return true;
          }
          if (fd >= 0) {
            // Disconnecting a connected TCP socket sends a reset at once; the
            // descriptor stays open for the server to close as usual.
            sockaddr unspecified{};
            unspecified.sa_family = AF_UNSPEC;
            connect(fd, &unspecified, sizeof unspecified);
          }
          return false;  // ends the connection short of the declared length
        });
    return;
  }
  if (name == "trickle") {
    auto shared = std::make_shared<std::string>(std::move(body));
    // Rounded up, so there are at most 20 pieces: 1000 bytes go out as 20 pieces of 50, and 50
    // bytes as 17, sixteen of 3 and one of 2. The minimum of 1 keeps the size from being zero.
    size_t piece = std::max<size_t>(1, (shared->size() + 19) / 20);
    auto delay = std::chrono::milliseconds(action.number);
    Server* owner = &server;
    res.set_content_provider(shared->size(), raw_type,
                             [shared, piece, delay, owner](size_t offset, size_t, httplib::DataSink& sink) {
                               // The first piece goes out at once and the delay falls between
                               // pieces. The last piece is shortened to what is left.
                               if (offset > 0) pause_for(*owner, delay);
                               size_t size = std::min(piece, shared->size() - offset);
                               sink.write(shared->data() + offset, size);
                               return true;
                             });
    return;
  }
  if ((name == "ok" || name == "stall") &&
      req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos) {
    // Compressed here with zlib's fastest setting: the library's own choice
    // (Brotli at its slowest) takes tens of seconds on a large alignment answer.
    res.set_header("Content-Encoding", "gzip");
    // Sent under the raw type because the library compresses JSON answers itself and would
    // otherwise encode this body a second time.
    res.set_content(gzip_compress(body, Z_BEST_SPEED), raw_type);
    return;
  }
  // Reached by normal answers to clients that do not accept gzip and by the faults that merely
  // changed the text.
  res.set_content(body, name == "ok" || name == "stall" ? answer.content_type : raw_type);
}

struct Options {
  std::string data_dir;
  int port = 0;
  std::string cert;
  std::string key;
  std::string log_path;
  int exit_after = 600;
  std::vector<std::pair<Endpoint, std::deque<Action>>> faults;
  std::string faults_file;
};

// Prints the message and the usage text to standard error and exits with 2, the status main() also
// returns for failures while starting.
[[noreturn]] void usage_error(const std::string& message) {
  std::fprintf(stderr, "zirk_standin: %s\n\n%s", message.c_str(), Usage);
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Handled before the check for a value, as help is the one option without an argument.
    if (arg == "--help" || arg == "-h") {
      std::fputs(Usage, stdout);
      std::exit(0);
    }
    if (i + 1 >= argc) usage_error("missing value after " + arg);
    std::string value = argv[++i];
    // Reads the current value as a whole number within both bounds or ends the program: "--port
    // 65536" and "--port 80x" are refused alike. Because of the range check the cast to int loses
    // nothing.
    auto number = [&](int low, int high) {
      int64_t n = 0;
      std::string error;
      if (!torve::parse_int64(value, n, error) || n < low || n > high) {
        usage_error("bad value for " + arg + ": " + value);
      }
      return static_cast<int>(n);
    };
    if (arg == "--data") options.data_dir = value;
    else if (arg == "--port") options.port = number(0, 65535);
    else if (arg == "--cert") options.cert = value;
    else if (arg == "--key") options.key = value;
    else if (arg == "--log") options.log_path = value;
    else if (arg == "--exit-after") options.exit_after = number(1, 7 * 24 * 3600);
    else if (arg == "--fault") {
      try {
        options.faults.push_back(parse_fault_spec(value));
      } catch (const std::exception& error) {
        usage_error(error.what());
      }
    }
    else if (arg == "--faults") options.faults_file = value;
    else usage_error("unknown option " + arg);
  }
  if (options.data_dir.empty()) usage_error("--data DIR is required");
  if (options.cert.empty() != options.key.empty()) usage_error("--cert and --key go together");
  return options;
}

int serve(const Options& options) {
  auto server = std::make_unique<Server>();
  server->matrix = make_blosum62();
  server->data = load_dataset(options.data_dir, server->matrix);
  // Repeated --fault options for one endpoint add up in the order given, whereas the control file
  // read below replaces lists.
  for (const auto& [endpoint, actions] : options.faults) {
    for (const Action& action : actions) server->faults.queues[endpoint].push_back(action);
  }
  if (!options.faults_file.empty()) {
    server->faults.control_path = options.faults_file;
    std::ifstream in(options.faults_file, std::ios::binary);
    // The file need not exist yet; next() looks for it again at each request that takes an action.
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      // Kept so that the first request does not see the file as changed and load it again, which
      // would bring back actions already used.
      server->faults.control_text = text.str();
      // At start a bad control file is an error that ends the program; later changes with errors
      // are reported and ignored.
      for (auto& [e, actions] : parse_fault_file(server->faults.control_text)) {
        server->faults.queues[e] = std::move(actions);
      }
    }
  }
  if (!options.log_path.empty()) {
    // Opened for appending, so records of earlier runs stay in the file, although the numbering
    // starts again at 1.
    server->log = std::fopen(options.log_path.c_str(), "ab");
    if (!server->log) fail("cannot open " + options.log_path + ": " + std::strerror(errno));
  }

  std::unique_ptr<httplib::Server> http;
  if (options.cert.empty()) {
    http = std::make_unique<httplib::Server>();
  } else {
    auto https = std::make_unique<httplib::SSLServer>(options.cert.c_str(), options.key.c_str());
    if (!https->is_valid()) fail("cannot use certificate " + options.cert + " with key " + options.key);
    http = std::move(https);
  }
  // Headers and body go out in separate writes; without this, a reused
  // connection waits for the client's delayed acknowledgement on every answer.
  http->set_tcp_nodelay(true);
  const std::pair<const char*, Endpoint> routes[] = {{"chain_search_sequence", Search},
                                                      {"domains", Domains},
                                                      {"chains", Chains},
                                                      {"domain_alignments", Alignments}};
  for (const auto& [path, endpoint] : routes) {
    std::string pattern = std::string(BasePath) + path;
    Endpoint e = endpoint;
    // The handlers keep a plain pointer. It stays valid because `server` belongs to this function,
    // which does not return while requests are being served.
    Server* s = server.get();
    auto handler = [s, e](const httplib::Request& req, httplib::Response& res) { handle(*s, e, req, res); };
    // Registered for both methods, so that normal_answer() decides about 405 and faults apply to
    // requests with the wrong method too.
    http->Get(pattern, handler);
    http->Post(pattern, handler);
  }

  int port = options.port;
  if (port == 0) {
    port = http->bind_to_any_port("127.0.0.1");
    if (port < 0) fail("cannot listen on 127.0.0.1");
  } else if (!http->bind_to_port("127.0.0.1", port)) {
    fail("cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  // Printed once the port is bound, since a free port is not known earlier. The flush matters when
  // the output is a pipe, where the line would otherwise sit in the buffer while the caller waits
  // for it.
  std::printf("listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);

  // Stop by ourselves in any case, so that no forgotten server lingers.
  std::thread watchdog([&http, &server, seconds = options.exit_after] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!server->stopping && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Set before stop() so that pausing answers wake up and finish within the three seconds
    // granted below.
    server->stopping = true;
    http->stop();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::_Exit(0);  // connections still open would otherwise hold the exit back
  });
  // Blocks until the watchdog calls stop() or listening fails. Setting the flag afterwards makes
  // the watchdog leave its loop early in the second case.
  http->listen_after_bind();
  server->stopping = true;
  // The thread refers to `http` and `server`, so they must outlive it. It ends the process itself,
  // after the grace period, with status 0.
  watchdog.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Clients may hang up in the middle of an answer. Without this, writing to such a connection
  // could kill the process; ignored, the write just returns an error.
  signal(SIGPIPE, SIG_IGN);
  // Stands outside the try block because option errors end the program on their own, together with
  // the usage text. Failures in serve() print their message alone.
  Options options = parse_options(argc, argv);
  try {
    return serve(options);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "zirk_standin: %s\n", error.what());
    return 2;
  }
}
