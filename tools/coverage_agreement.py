#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""How well torve_coverage's hits agree with known template hits.

Runs torve_coverage on a finished run for several -min-score values and
compares its hits (hits.tsv) with a table of the queries' real template hits
(examples/sample/queries_hits.tsv: query, rank, template, start, end, ...,
query_start, query_end). A query-template pair counts once per chain: the run
holds one template per hit range, several per chain. For each score it prints
the precision and recall of the query-chain pairs and, over the pairs both
find, how far the query ranges overlap (intersection over union; mean and
lowest).

Usage: tools/coverage_agreement.py PROGRAM RUN_DIR QUERIES_FA HITS_TSV [-evalue|-min-score] [VALUE...]
"""
import csv
import os
import subprocess
import sys
import tempfile


def read_truth(path):
    truth = {}
    with open(path, newline="") as f:
        for row in csv.DictReader(f, delimiter="\t"):
            truth[(row["query"], row["template"])] = (int(row["query_start"]), int(row["query_end"]))
    return truth


def read_hits(path):
    best = {}
    with open(path, newline="") as f:
        for row in csv.DictReader(f, delimiter="\t"):
            query = row["query"].split("|")[0]
            chain = row["template"].split("||")[0]
            start, end = map(int, row["query_range"].split("-"))
            score = int(row["score"])
            key = (query, chain)
            if key not in best or score > best[key][0]:
                best[key] = (score, (start, end))
    return {k: v[1] for k, v in best.items()}


def overlap(a, b):
    inter = max(0, min(a[1], b[1]) - max(a[0], b[0]) + 1)
    union = max(a[1], b[1]) - min(a[0], b[0]) + 1
    return inter / union


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    program, run_dir, queries, truth_path = sys.argv[1:5]
    program = os.path.abspath(program)
    option = "-evalue"
    values = sys.argv[5:]
    if values and values[0] in ("-evalue", "-min-score"):
        option, values = values[0], values[1:]
    scores = values or (["10", "1", "0.1", "0.01", "0.001", "1e-4", "1e-5", "1e-6", "1e-8", "1e-10", "1e-12"]
                        if option == "-evalue" else ["30", "40", "50", "55", "60", "70", "80", "100", "120"])
    truth = read_truth(truth_path)
    print(option[1:] + "\tpredicted\tprecision\trecall\tmean_overlap\tlowest_overlap")
    with tempfile.TemporaryDirectory() as out:
        for score in scores:
            subprocess.run([program, "-i", os.path.abspath(queries), option, score, "-o", out],
                           cwd=run_dir, check=True, stderr=subprocess.DEVNULL)
            hits = read_hits(os.path.join(out, "hits.tsv"))
            both = [k for k in hits if k in truth]
            precision = len(both) / len(hits) if hits else 1.0
            recall = len(both) / len(truth)
            overlaps = [overlap(hits[k], truth[k]) for k in both]
            mean = sum(overlaps) / len(overlaps) if overlaps else 0.0
            low = min(overlaps) if overlaps else 0.0
            print(f"{score}\t{len(hits)}\t{precision:.3f}\t{recall:.3f}\t{mean:.3f}\t{low:.3f}")


if __name__ == "__main__":
    main()
