#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the files of a large finished torve_client run, for timing torve_coverage.

The files are made directly, without the client: QUERIES queries of LENGTH
residues (queries.fa) and, per query, a family of templates cut from it and
mutated (a share of residues substituted, a few short insertions and
deletions), one of each family dropped by the filter; the merged sequence file
(kept templates, then the queries), a restraint file with a block of lines for
every pair of kept templates of a family, and a listing with every template's
self entry and the pairs within each family (a real listing also holds every
other pair, millions of them, which the program streams through).
It also writes the run's record, hat3.run.json (with the run's -filter 0.1,
with which the partners match the cutoff), so `torve_coverage` needs no
option there; --no-record leaves it out, as an older client's run.

Usage: tools/make_coverage_run.py OUT_DIR [--queries 750] [--length 400]
       [--family 5] [--seed 1] [--no-record]
"""
import argparse
import json
import os
import random

LETTERS = "ACDEFGHIKLMNPQRSTVWY"
# Residue frequencies of real proteins (Robinson and Robinson), so that
# unrelated sequences score as unrelated proteins do; uniform letters would
# make W and C far too common.
WEIGHTS = [7.8, 1.9, 5.4, 6.3, 3.9, 7.4, 2.2, 5.1, 5.7, 9.0, 2.2, 4.5, 5.2, 4.3, 5.2, 7.1, 5.9, 6.4, 1.3, 3.2]


def residues(rng, n):
    return "".join(rng.choices(LETTERS, WEIGHTS, k=n))


def mutate(rng, seq, rate):
    out = []
    for c in seq:
        r = rng.random()
        if r < rate:
            out.append(residues(rng, 1))
        elif r < rate + 0.01:
            continue  # a deletion
        else:
            out.append(c)
        if rng.random() < 0.005:
            out.append(residues(rng, 1))  # an insertion
    return "".join(out)


def write_record(out, templates, index, family_kept, restraint_lines):
    """The run's record, with the fields torve_coverage reads (no times or checksums)."""
    with_restraints = sum(len(m) - 1 > 0 for m in family_kept.values() for _ in m)
    records = []
    for k, t in enumerate(templates):
        chain, start, end = t[0].split("||")
        partners = 0 if t[3] else len(family_kept[t[2]]) - 1
        records.append({"label": t[0], "chain": chain, "start": int(start), "end": int(end), "index": k,
                        "domains": [], "partners": partners, "kept": not t[3],
                        "final_index": None if t[3] else index[t[0]],
                        "dropped": "no_restraints" if t[3] else None,
                        "share": 100 * partners / with_restraints if with_restraints else None})
    size = lambda name: os.path.getsize(os.path.join(out, name))
    record = {
        "record": "torve-run-record", "record_version": 1,
        "program": {"name": "torve_client", "version": "1.2"},
        "settings": {"i": "queries.fa", "templates": "", "slice": True, "filter": 0.1, "threshold": 1,
                     "scale": 1, "length": 5, "lookaround": 0, "alpha": 0.75, "structure_only": False,
                     "hat3": "./hat3", "sequences": "./zirk_sequences.fa", "alignments": "./zirk_alignments"},
        "environment": {},
        "input": {"path": "queries.fa", "kind": "fasta", "bytes": size("queries.fa"), "sha256": None},
        "outputs": {name: {"path": "./" + file, "bytes": size(file), "sha256": None}
                    for name, file in (("hat3", "hat3"), ("sequences", "zirk_sequences.fa"),
                                       ("alignments", "zirk_alignments"))},
        "counts": {"restraint_lines": restraint_lines},
        "templates": records,
    }
    with open(os.path.join(out, "hat3.run.json"), "w") as f:
        json.dump(record, f, indent=2)
        f.write("\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--queries", type=int, default=750)
    parser.add_argument("--length", type=int, default=400)
    parser.add_argument("--family", type=int, default=5)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--no-record", action="store_true")
    a = parser.parse_args()
    rng = random.Random(a.seed)
    os.makedirs(a.out, exist_ok=True)
    queries = [residues(rng, a.length) for _ in range(a.queries)]
    templates = []  # (id, sequence, family, dropped)
    for q, query in enumerate(queries):
        for k in range(a.family):
            span = rng.randint(min(150, a.length), a.length)
            start = rng.randint(0, a.length - span)
            seq = mutate(rng, query[start:start + span], rng.uniform(0.05, 0.6))
            templates.append((f"t{q:04d}{k}A||{start + 1}||{start + len(seq)}", seq, q, k == a.family - 1))
    templates.sort(key=lambda t: t[0].encode())
    kept = [t for t in templates if not t[3]]
    index = {t[0]: i for i, t in enumerate(kept)}
    family_kept = {}
    for t in kept:
        family_kept.setdefault(t[2], []).append(t)
    with open(os.path.join(a.out, "queries.fa"), "w") as f:
        for q, query in enumerate(queries):
            f.write(f">query{q:04d} synthetic\n{query}\n")
    with open(os.path.join(a.out, "zirk_sequences.fa"), "w") as f:
        for t in kept:
            f.write(f">ZIRK_{t[0]}||{len(family_kept[t[2]]) - 1}\n{t[1]}\n")
        for q, query in enumerate(queries):
            f.write(f">query{q:04d} synthetic\n{query}\n")
    restraint_lines = 0
    with open(os.path.join(a.out, "hat3"), "w") as f:
        lines = []
        for members in family_kept.values():
            for x in range(len(members)):
                for y in range(x + 1, len(members)):
                    i, j = index[members[x][0]], index[members[y][0]]
                    i, j = min(i, j), max(i, j)
                    n = min(len(kept[i][1]), len(kept[j][1]))
                    # Stretches of 24 equivalent residues, 8 without, as the
                    # client writes runs that reach its -length.
                    for r in (r for r in range(n) if r % 32 < 24):
                        lines.append(f"{i} {j} 1 {rng.randint(1, 9)}.00000 {r} {r} {r} {r} k\n")
            if len(lines) > 100000:
                restraint_lines += len(lines)
                f.write("".join(lines))
                lines = []
        restraint_lines += len(lines)
        f.write("".join(lines))
    with open(os.path.join(a.out, "zirk_alignments"), "w") as f:
        for t in templates:
            blank = " " * len(t[1])
            f.write(f"Query {t[0]} Template {t[0]}\nQUERY           {t[1]}\nQUERY           {blank}\n"
                    f"TEMPL           {t[1]}\nTEMPL           {blank}\nEquivalence     {'9' * len(t[1])}\n\n")
        by_family = {}
        for t in templates:
            by_family.setdefault(t[2], []).append(t)
        for members in by_family.values():
            for x in range(len(members)):
                for y in range(x + 1, len(members)):
                    s, u = members[x], members[y]
                    n = max(len(s[1]), len(u[1]))
                    tied = not s[3] and not u[3]
                    digits = ("9" * n) if tied else ("0" * n)
                    f.write(f"Query {s[0]} Template {u[0]}{'' if tied else ' lowsimilarity'}\n"
                            f"QUERY           {s[1].ljust(n, '-')}\nQUERY           {' ' * n}\n"
                            f"TEMPL           {u[1].ljust(n, '-')}\nTEMPL           {' ' * n}\n"
                            f"Equivalence     {digits}\n\n")
    if not a.no_record:
        write_record(a.out, templates, index, family_kept, restraint_lines)
    print(f"{len(queries)} queries, {len(templates)} templates ({len(kept)} kept) in {a.out}")


if __name__ == "__main__":
    main()
