#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Plain, slow re-implementation of a whole client run, used as a test oracle.

It reads a stand-in dataset directory (chains.jsonl, domains.jsonl,
alignments.jsonl) and a template list, and writes the three output files that
the client would write for a "-templates" run (optionally with a FASTA file of
user sequences): the merged sequence file, the debug alignment listing and the
filtered restraint file. Everything is written the straightforward way (seven
full matrices for the alignment), so that the C++ client can be compared with
an independent version of the same rules.
"""
import argparse
import json
import math
import re
import sys


# The classic BLOSUM62 matrix, read from parasail's C header (Debian's
# libparasail-dev). It is checked against the classic matrix's telling entries
# first: the later NCBI revision (with J) scores B and Z differently.
TELLING = {("A", "A"): 4, ("C", "C"): 9, ("W", "W"): 11, ("H", "H"): 8, ("P", "P"): 7,
           ("A", "R"): -1, ("W", "N"): -4, ("B", "D"): 4, ("Z", "E"): 4, ("B", "N"): 3,
           ("Z", "Q"): 3, ("B", "Z"): 1}


def blosum62(path):
    text = open(path).read()
    start = "parasail_blosum62_[] = {"
    body = text[text.index(start) + len(start):]
    body = re.sub(r"/\*.*?\*/", " ", body[:body.index("};")], flags=re.S)
    numbers = [int(v) for v in re.findall(r"-?\d+", body)]
    cols = "ARNDCQEGHILKMFPSTWYVBZX*"
    assert len(numbers) == len(cols) ** 2, path
    letters = set("ARNDCQEGHILKMFPSTWYVBZ")
    table = {}
    for r, a in enumerate(cols):
        for c, b in enumerate(cols):
            if a in letters and b in letters:
                table[(a, b)] = float(numbers[r * len(cols) + c])
    for (a, b), score in TELLING.items():
        if table[(a, b)] != score or table[(b, a)] != score:
            sys.exit("%s is not the classic BLOSUM62 matrix (%s%s)" % (path, a, b))
    return table


def trim(s):
    return s.strip(" \t\n\r\v\f")


def parse_fasta(text):
    records, buf, label = [], "", ""
    for line in text.split("\n"):
        line = trim(line)
        if not line:
            continue
        if line[0] == '>':
            if buf:
                records.append((label, buf))
            buf = ""
            label = line[1:]
        else:
            buf += line
    if buf:
        records.append((label, buf))
    return records


def residue_numbers(text):
    out = []
    for rng in text.split("; "):
        parts = rng.split("-")
        first = int(parts[0])
        last = int(parts[1]) if len(parts) > 1 else first
        out.extend(range(first, last + 1))
    return out


def clean(s):
    return s.upper().replace("U", "X").replace("J", "X").replace("O", "X")


def dummy_prims(prims, start, end):
    res = ["-"] * len(prims)
    count, si, ei = 0, -1, -1
    for j, ch in enumerate(prims):
        if count > end:
            break
        if ch != '-':
            count += 1
        if ch != '-' and start <= count <= end:
            res[j] = ch
        if count == start and si == -1:
            si = j
        if count == end and ei == -1:
            ei = j
    return "".join(res), si, ei + 1


def slice_alignment(a, qs, qe, ss, se):
    p1, s1, e1 = dummy_prims(a["PRIMS1"], qs, qe)
    p2, s2, e2 = dummy_prims(a["PRIMS2"], ss, se)
    s, e = min(s1, s2), max(e1, e2)
    out = dict(a)
    out["PRIMS1"], out["PRIMS2"] = p1[s:e], p2[s:e]
    out["SECOS1"], out["SECOS2"] = a["SECOS1"][s:e], a["SECOS2"][s:e]
    eq = a["EQUIVALENCE"][s:e]
    new = "".join(eq[i] if out["PRIMS1"][i] != '-' and out["PRIMS2"][i] != '-' else '0'
                  for i in range(len(eq)))
    out["EQUIVALENCE"] = new
    out["SCORE"] = sum(int(c) for c in new)
    return out


def align_matrix(m):
    M = len(m)
    N = len(m[0])
    D = [[0.0] * (N + 1) for _ in range(M + 1)]
    E = [[0.0] * (N + 1) for _ in range(M + 1)]
    F = [[0.0] * (N + 1) for _ in range(M + 1)]
    pE = [[0] * (N + 1) for _ in range(M + 1)]
    pF = [[0] * (N + 1) for _ in range(M + 1)]
    P1 = [[0] * (N + 1) for _ in range(M + 1)]
    P2 = [[0] * (N + 1) for _ in range(M + 1)]
    for i in range(M + 1):
        E[i][N] = F[i][N] = -2000.0
    for j in range(N + 1):
        E[M][j] = F[M][j] = -2000.0
    for i in range(M):
        for j in range(N):
            D[i][j] = m[i][j]
    for i in range(M - 1, -1, -1):
        for j in range(N - 1, -1, -1):
            a_open, a_ext = (0.0, 0.0) if j == 0 else (5.0, 1.0)
            b_open, b_ext = (0.0, 0.0) if i == 0 else (5.0, 1.0)
            ext, opn = E[i + 1][j] - a_ext, D[i + 1][j] - a_open
            if ext > opn:
                E[i][j], pE[i][j] = ext, pE[i + 1][j]
            else:
                E[i][j], pE[i][j] = opn, i + 1
            ext, opn = F[i][j + 1] - b_ext, D[i][j + 1] - b_open
            if ext > opn:
                F[i][j], pF[i][j] = ext, pF[i][j + 1]
            else:
                F[i][j], pF[i][j] = opn, j + 1
            if E[i][j] > F[i][j]:
                gap, P1[i][j], P2[i][j] = E[i][j], pE[i][j], j
            else:
                gap, P1[i][j], P2[i][j] = F[i][j], i, pF[i][j]
            pair = D[i][j] + D[i + 1][j + 1]
            if pair >= gap:
                D[i][j], P1[i][j], P2[i][j] = pair, i + 1, j + 1
            else:
                D[i][j] = gap
    path, c, d = [], 0, 0
    while c < M and d < N:
        p1, p2 = P1[c][d], P2[c][d]
        if p1 == c:
            path += [(-1, k) for k in range(d, p2)]
        elif p2 == d:
            path += [(k, -1) for k in range(c, p1)]
        else:
            path.append((c, d))
        c, d = p1, p2
    if c == M and d < N:
        path += [(-1, k) for k in range(d, N)]
    elif c < M and d == N:
        path += [(k, -1) for k in range(c, M)]
    return [(a, b, m[a][b] if a != -1 and b != -1 else -1.0) for a, b in path]


def listing(a):
    first = "Query %s Template %s" % (a["ID1"], a["ID2"])
    if a["LOWSIMILARITY"]:
        first += " lowsimilarity"
    lines = [first, "QUERY           " + a["PRIMS1"], "QUERY           " + a["SECOS1"],
             "TEMPL           " + a["PRIMS2"], "TEMPL           " + a["SECOS2"],
             "Equivalence     " + a["EQUIVALENCE"], ""]
    return "\n".join(lines)


def hat3_lines(qi, ti, query, templ, eq, t, s, min_len, look):
    n = len(query)
    values = [0.0] * n
    for i in range(n):
        d = int(eq[i])
        if d >= t:
            values[i] = (((d - t) + 1) / ((9 - t) + 1)) * 9 * s
    mask = [False] * n
    last = -1
    for i in range(n):
        if values[i] <= 0:
            if i - last - 1 >= min_len:
                for k in range(last + 1, i):
                    mask[k] = True
            last = i
        elif i == n - 1:
            if n - last - 1 >= min_len:
                for k in range(last + 1, n):
                    mask[k] = True
    out, q, p = [], -1, -1
    for i in range(n):
        if query[i] != '-':
            q += 1
        if templ[i] != '-':
            p += 1
        # Columns with a gap on either side never give a restraint line.
        if mask[i] and query[i] != '-' and templ[i] != '-':
            if look == 0:
                v = values[i]
            else:
                lo, hi = max(0, i - look), min(n - 1, i + look)
                vals = [values[k] for k in range(lo, hi + 1) if values[k] > 0]
                v = sum(vals) / len(vals)
            out.append("%d %d 1 %0.5f %d %d %d %d k" % (qi, ti, v, q, q, p, p))
    return "".join(l + "\n" for l in out)


def filter_files(seq_text, hat3_text, percent):
    lines = seq_text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    data = []
    for k in range(0, len(lines), 2):
        label = trim(lines[k])[1:]
        seq = trim(lines[k + 1]) if k + 1 < len(lines) else ""
        data.append([label, seq])
    partners, prev = {}, (-1, -1)
    for line in hat3_text.split("\n"):
        line = trim(line)
        if not line:
            continue
        f = line.split()
        q, s = int(f[0]), int(f[1])
        if (q, s) == prev:
            continue
        partners.setdefault(q, []).append(s)
        partners.setdefault(s, []).append(q)
        prev = (q, s)
    for idx, lst in partners.items():
        data[idx][0] += "||%d" % len(lst)
    cutoff = int((len(partners) * percent) / 100)
    survivors = sorted(i for i, lst in partners.items() if len(lst) >= cutoff)
    new = {old: k for k, old in enumerate(survivors)}
    out_hat3 = ""
    for line in hat3_text.split("\n"):
        line = trim(line)
        if not line:
            continue
        f = line.split()
        q, s = int(f[0]), int(f[1])
        if q in new and s in new:
            f[0], f[1] = str(new[q]), str(new[s])
            out_hat3 += " ".join(f) + "\n"
    out_seq = "".join(">%s\n%s\n" % (data[i][0], data[i][1]) for i in survivors)
    return out_seq, out_hat3


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--data", required=True)
    ap.add_argument("--templates", required=True)
    ap.add_argument("--input", default="")
    ap.add_argument("--out", required=True)
    ap.add_argument("--alpha", type=float, default=0.75)
    ap.add_argument("--threshold", type=float, default=1.0)
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--length", type=int, default=5)
    ap.add_argument("--lookaround", type=int, default=0)
    ap.add_argument("--filter", type=float, default=22.5)
    ap.add_argument("--no-slice", action="store_true")
    ap.add_argument("--blosum", default="/usr/include/parasail/matrices/blosum62.h")
    args = ap.parse_args()
    blosum = blosum62(args.blosum)

    chains = {}
    for line in open(args.data + "/chains.jsonl"):
        r = json.loads(line)
        chains[r["PDBID"]] = r
    domains_by_chain = {}
    for line in open(args.data + "/domains.jsonl"):
        r = json.loads(line)
        domains_by_chain.setdefault(r["PDBID"], []).append(r)
    stored = {}
    for line in open(args.data + "/alignments.jsonl"):
        r = json.loads(line)
        stored[r["ID1"] + "_" + r["ID2"]] = r

    templates, seen = [], set()
    for raw in open(args.templates).read().split("\n"):
        line = trim(raw)
        if not line:
            continue
        pid, start, end = line.split("||")
        fid = "%s||%d||%d" % (pid, int(start), int(end))
        if fid in seen:
            continue
        seen.add(fid)
        templates.append({"PDBID": pid, "FullID": fid, "Start": int(start), "End": int(end)})
    templates.sort(key=lambda t: t["FullID"].encode())

    ids, seen_ids = [], set()
    for k, t in enumerate(templates):
        t["Hat3Index"] = k
        kept = {}
        order = []
        for d in domains_by_chain.get(t["PDBID"], []):
            nums = residue_numbers(d["ResidueNumbers"])
            if any(t["Start"] <= n <= t["End"] for n in nums) and d["DomainID"] not in kept:
                kept[d["DomainID"]] = dict(d, ResidueNumberInts=nums)
                order.append(d["DomainID"])
        t["Domains"] = [kept[i] for i in order]
        for i in order:
            if i not in seen_ids:
                seen_ids.add(i)
                ids.append(i)

    seq_file, listing_file = "", ""
    for t in templates:
        seq = clean(chains[t["PDBID"]]["Sequence"])
        n = len(chains[t["PDBID"]]["Sequence"])
        a = {"StatusCode": 0, "StatusMessage": "", "SCORE": 0, "ID1": t["PDBID"], "ID2": t["PDBID"],
             "PRIMS1": seq, "SECOS1": " " * n, "PRIMS2": seq, "SECOS2": " " * n,
             "EQUIVALENCE": "9" * n, "LOWSIMILARITY": False}
        if not args.no_slice:
            a = slice_alignment(a, t["Start"], t["End"], t["Start"], t["End"])
        t["Sequence"] = a["PRIMS1"]
        seq_file += ">ZIRK_%s\n%s\n" % (t["FullID"], t["Sequence"])
        a["ID1"] = a["ID2"] = t["FullID"]
        listing_file += listing(a) + "\n"

    downloaded = {}
    for x in range(len(ids)):
        for y in range(x + 1, len(ids)):
            for key in (ids[x] + "_" + ids[y], ids[y] + "_" + ids[x]):
                r = stored.get(key)
                if r is not None and r["StatusCode"] == -1:
                    r = dict(r, PRIMS1=clean(r["PRIMS1"]), PRIMS2=clean(r["PRIMS2"]))
                    downloaded[r["ID1"] + "_" + r["ID2"]] = r

    hat3 = ""
    for x in range(len(templates)):
        for y in range(x + 1, len(templates)):
            A, B = templates[x], templates[y]
            la, lb = len(A["Sequence"]), len(B["Sequence"])
            m = [[0.0] * lb for _ in range(la)]
            for i in range(la):
                for j in range(lb):
                    s = blosum.get((A["Sequence"][i], B["Sequence"][j]), 0.0)
                    if s > 0:
                        m[i][j] = s / 11.0 * 9.999 * args.alpha
            low = True
            for da in A["Domains"]:
                for db in B["Domains"]:
                    al = downloaded.get(da["DomainID"] + "_" + db["DomainID"])
                    if al is None:
                        al = downloaded.get(db["DomainID"] + "_" + da["DomainID"])
                        if al is None:
                            continue
                        al = dict(al, PRIMS1=al["PRIMS2"], PRIMS2=al["PRIMS1"])
                    ia = ib = -1
                    for i in range(len(al["PRIMS1"])):
                        if al["PRIMS1"][i] != '-':
                            ia += 1
                        if al["PRIMS2"][i] != '-':
                            ib += 1
                        if al["PRIMS1"][i] == '-' or al["PRIMS2"][i] == '-':
                            continue
                        r = da["ResidueNumberInts"][ia] - A["Start"]
                        c = db["ResidueNumberInts"][ib] - B["Start"]
                        e = int(al["EQUIVALENCE"][i])
                        if 0 <= r < la and 0 <= c < lb:
                            m[r][c] = float(e)
                    low = False
            cols = align_matrix(m) if la > 0 else [(-1, j, -1.0) for j in range(lb)]
            L = len(cols)
            p1, p2, eq = ["-"] * L, ["-"] * L, ["0"] * L
            for r, (a, b, sc) in enumerate(cols):
                if a != -1 and b != -1:
                    eq[r] = str(int(math.trunc(sc)))[0]
                if a != -1:
                    p1[r] = A["Sequence"][a]
                if b != -1:
                    p2[r] = B["Sequence"][b]
            rec = {"ID1": A["FullID"], "ID2": B["FullID"], "PRIMS1": "".join(p1),
                   "PRIMS2": "".join(p2), "SECOS1": " " * L, "SECOS2": " " * L,
                   "EQUIVALENCE": "".join(eq), "LOWSIMILARITY": low}
            listing_file += listing(rec) + "\n"
            if not low:
                hat3 += hat3_lines(A["Hat3Index"], B["Hat3Index"], rec["PRIMS1"], rec["PRIMS2"],
                                   rec["EQUIVALENCE"], args.threshold, args.scale, args.length,
                                   args.lookaround)

    seq_out, hat3_out = filter_files(seq_file, hat3, args.filter)
    merged = "".join(">%s\n%s\n" % r for r in parse_fasta(seq_out))
    if args.input:
        merged += "".join(">%s\n%s\n" % r for r in parse_fasta(open(args.input).read()))
    with open(args.out + "/zirk_sequences.fa", "w") as f:
        f.write(merged)
    with open(args.out + "/zirk_alignments", "w") as f:
        f.write(listing_file)
    with open(args.out + "/hat3", "w") as f:
        f.write(hat3_out)
    # The run's size, as the client's size line gives it.
    print("templates %d domains %d" % (len(templates), len(ids)))


if __name__ == "__main__":
    main()
