#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes a large synthetic dataset for zirk_standin, for scale runs of the client.

The dataset imitates a real structure collection: families of related chains
(mutated copies of one ancestor), one or two domains per chain, and an
alignment record for every unordered pair of domains -- residue-by-residue
alignments with high equivalence digits inside a family and mostly
low-similarity records between families. It also writes a template list with
several hit ranges per chain, so that templates share domains.

Usage: make_synthetic_dataset.py OUT_DIR [--families 20] [--chains 5]
       [--ranges 3] [--seed 1] [--family-heavy]
Writes OUT_DIR/chains.jsonl, domains.jsonl, alignments.jsonl, templates.txt.
The defaults give 100 chains, 150 domains (11175 alignment records, two
download requests) and 300 templates of 150 to 400 residues.

--family-heavy aligns every pair of domains structurally, as within one
family, whatever their family and domain index. With `--families 1 --chains
255 --family-heavy` it gives 255 chains of one family split into two domains
each: 510 domains whose 129795 pairs are all structurally aligned (13 download
requests), and 765 templates.

Chains are named s<family><letters>: A to Z for the first 26 chains of a
family, then AA, AB, ... (so families may hold any number of chains).
"""
import argparse
import json
import os
import random

AMINO = "ACDEFGHIKLMNPQRSTVWY"
LETTERS = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"

# Digits of paired columns: drawn uniformly from these, by position.
FAMILY_DIGITS = "9988765420"
OTHER_DIGITS = "0001234"
SECONDARY = "HHHEEC"


def mutate(rng, seq, rate):
    return "".join(rng.choice(AMINO) if rng.random() < rate else c for c in seq)


def dumps(record):
    return json.dumps(record, separators=(",", ":"))


def chain_letters(c):
    """A..Z for 0..25, then AA, AB, ...: distinct for every c."""
    text = LETTERS[c % 26]
    c //= 26
    while c:
        c -= 1
        text = LETTERS[c % 26] + text
        c //= 26
    return text


def alignment_line(rng, d1, d2, same_family):
    """One alignment record (a JSON line): columns pairing the residues of two
    domains, with gaps and digits.

    The random draws are those of random.choice and random.random in a fixed
    order (a choice over n items takes getrandbits(n.bit_length()) until the
    result is below n), written out inline because this loop makes nearly all of
    the dataset; the same seed and options give the same file byte for byte."""
    getrandbits = rng.getrandbits
    uniform = rng.random
    s1, s2 = d1["Sequence"], d2["Sequence"]
    n1, n2 = len(s1), len(s2)
    p1, p2, e = [], [], []
    i = j = 0
    score = 0
    offset = 0 if same_family else rng.randint(0, 10)
    # Leading residues of the second domain set against gaps.
    for _ in range(min(offset, n2)):
        p1.append("-"); p2.append(s2[j]); e.append("0"); j += 1
    if same_family:
        digits, bits = FAMILY_DIGITS, 4
    else:
        digits, bits = OTHER_DIGITS, 3
    count = len(digits)
    while i < n1 or j < n2:
        r = uniform()
        if i < n1 and j < n2 and r < 0.92:
            p1.append(s1[i]); p2.append(s2[j])
            k = getrandbits(bits)
            while k >= count:
                k = getrandbits(bits)
            digit = digits[k]
            e.append(digit)
            score += ord(digit) - 48
            i += 1; j += 1
        elif i < n1 and (j >= n2 or r < 0.96):
            p1.append(s1[i]); p2.append("-"); e.append("0"); i += 1
        else:
            p1.append("-"); p2.append(s2[j]); e.append("0"); j += 1

    def secondary(p):
        out = []
        for c in p:
            if c == "-":
                out.append("-")
            else:
                k = getrandbits(3)
                while k >= 6:
                    k = getrandbits(3)
                out.append(SECONDARY[k])
        return "".join(out)

    if same_family:
        status = -1
    else:
        status = 17 if uniform() < 0.8 else -1
    secos1 = secondary(p1)
    secos2 = secondary(p2)
    # Identifiers and texts hold no character JSON escapes: the line is written
    # directly, exactly as json.dumps with compact separators would write it.
    return ('{"StatusCode":%d,"StatusMessage":"","SCORE":%d,"ID1":"%s","ID2":"%s",'
            '"PRIMS1":"%s","SECOS1":"%s","PRIMS2":"%s","SECOS2":"%s","EQUIVALENCE":"%s",'
            '"LOWSIMILARITY":%s}\n') % (
        status, score, d1["DomainID"], d2["DomainID"], "".join(p1), secos1, "".join(p2), secos2,
        "".join(e), "true" if status == 17 else "false")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--families", type=int, default=20)
    ap.add_argument("--chains", type=int, default=5)
    ap.add_argument("--ranges", type=int, default=3)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--family-heavy", action="store_true",
                    help="align every pair of domains structurally")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    os.makedirs(args.out, exist_ok=True)

    chains, domains, templates = [], [], []
    for f in range(args.families):
        length = rng.randint(150, 400)
        ancestor = "".join(rng.choice(AMINO) for _ in range(length))
        split = rng.randint(length // 3, 2 * length // 3) if f % 2 == 0 else None
        for c in range(args.chains):
            pdb = "s%03d%s" % (f, chain_letters(c))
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
    with open(os.path.join(args.out, "alignments.jsonl"), "w", buffering=1 << 20) as out:
        for x in range(len(domains)):
            d1 = domains[x]
            for y in range(x + 1, len(domains)):
                d2 = domains[y]
                same = args.family_heavy or (d1["_family"] == d2["_family"] and
                                             d1["_index"] == d2["_index"])
                out.write(alignment_line(rng, d1, d2, same))
    with open(os.path.join(args.out, "templates.txt"), "w") as out:
        out.write("\n".join(templates) + "\n")


if __name__ == "__main__":
    main()
