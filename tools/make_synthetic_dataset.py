#!/usr/bin/env python3
"""Writes a large synthetic dataset for zirk_standin, for scale runs of the client.

The dataset imitates a real structure collection: families of related chains
(mutated copies of one ancestor), one or two domains per chain, and an
alignment record for every unordered pair of domains -- residue-by-residue
alignments with high equivalence digits inside a family and mostly
low-similarity records between families. It also writes a template list with
several hit ranges per chain, so that templates share domains.

Usage: make_synthetic_dataset.py OUT_DIR [--families 20] [--chains 5]
       [--ranges 3] [--seed 1]
Writes OUT_DIR/chains.jsonl, domains.jsonl, alignments.jsonl, templates.txt.
The defaults give 100 chains, 150 domains (11175 alignment records, two
download requests) and 300 templates of 150 to 400 residues.
"""
import argparse
import json
import os
import random

AMINO = "ACDEFGHIKLMNPQRSTVWY"


def mutate(rng, seq, rate):
    return "".join(rng.choice(AMINO) if rng.random() < rate else c for c in seq)


def dumps(record):
    return json.dumps(record, separators=(",", ":"))


def alignment(rng, d1, d2, same_family):
    """Columns pairing the residues of two domains, with gaps and digits."""
    s1, s2 = d1["Sequence"], d2["Sequence"]
    p1, p2, e = [], [], []
    i = j = 0
    offset = 0 if same_family else rng.randint(0, 10)
    # Leading residues of the second domain set against gaps.
    for _ in range(min(offset, len(s2))):
        p1.append("-"); p2.append(s2[j]); e.append("0"); j += 1
    while i < len(s1) or j < len(s2):
        r = rng.random()
        if i < len(s1) and j < len(s2) and r < 0.92:
            p1.append(s1[i]); p2.append(s2[j])
            if same_family:
                e.append(str(rng.choice([9, 9, 8, 8, 7, 6, 5, 4, 2, 0])))
            else:
                e.append(str(rng.choice([0, 0, 0, 1, 2, 3, 4])))
            i += 1; j += 1
        elif i < len(s1) and (j >= len(s2) or r < 0.96):
            p1.append(s1[i]); p2.append("-"); e.append("0"); i += 1
        else:
            p1.append("-"); p2.append(s2[j]); e.append("0"); j += 1
    sec = lambda p: "".join("-" if c == "-" else rng.choice("HHHEEC") for c in p)
    if same_family:
        status = -1
    else:
        status = 17 if rng.random() < 0.8 else -1
    eq = "".join(e)
    return {"StatusCode": status, "StatusMessage": "", "SCORE": sum(int(c) for c in eq),
            "ID1": d1["DomainID"], "ID2": d2["DomainID"], "PRIMS1": "".join(p1),
            "SECOS1": sec(p1), "PRIMS2": "".join(p2), "SECOS2": sec(p2), "EQUIVALENCE": eq,
            "LOWSIMILARITY": status == 17}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--families", type=int, default=20)
    ap.add_argument("--chains", type=int, default=5)
    ap.add_argument("--ranges", type=int, default=3)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    os.makedirs(args.out, exist_ok=True)

    chains, domains, templates = [], [], []
    for f in range(args.families):
        length = rng.randint(150, 400)
        ancestor = "".join(rng.choice(AMINO) for _ in range(length))
        split = rng.randint(length // 3, 2 * length // 3) if f % 2 == 0 else None
        for c in range(args.chains):
            pdb = "s%03d%c" % (f, "ABCDEFGHIJKLMNOPQRSTUVWXYZ"[c % 26])
            seq = mutate(rng, ancestor, 0.3)
            chains.append({"StatusCode": -1, "StatusMessage": "", "PDBID": pdb,
                           "DepositionDate": "2020-01-01", "Sequence": seq, "Length": len(seq)})
            bounds = [(1, split), (split + 1, length)] if split else [(1, length)]
            for k, (a, b) in enumerate(bounds):
                domains.append({"StatusCode": -1, "StatusMessage": "",
                                "DomainID": "%s%02d" % (pdb, k + 1), "PDBID": pdb,
                                "Length": b - a + 1, "Sequence": seq[a - 1:b],
                                "Segments": "A:%d-%d" % (a, b), "ResidueNumbers": "%d-%d" % (a, b),
                                "Start": a, "End": b, "SliceStart": a - 1, "SliceEnd": b,
                                "_family": f, "_index": k})
            ranges = [(1, length), (1, length - 10), (5, length), (11, length - 5)]
            for a, b in ranges[:args.ranges]:
                templates.append("%s||%d||%d" % (pdb, a, b))

    with open(os.path.join(args.out, "chains.jsonl"), "w") as out:
        for c in chains:
            out.write(dumps(c) + "\n")
    with open(os.path.join(args.out, "domains.jsonl"), "w") as out:
        for d in domains:
            out.write(dumps({k: v for k, v in d.items() if not k.startswith("_")}) + "\n")
    with open(os.path.join(args.out, "alignments.jsonl"), "w") as out:
        for x in range(len(domains)):
            for y in range(x + 1, len(domains)):
                d1, d2 = domains[x], domains[y]
                same = d1["_family"] == d2["_family"] and d1["_index"] == d2["_index"]
                out.write(dumps(alignment(rng, d1, d2, same)) + "\n")
    with open(os.path.join(args.out, "templates.txt"), "w") as out:
        out.write("\n".join(templates) + "\n")


if __name__ == "__main__":
    main()
