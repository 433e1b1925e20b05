#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the index page over the families of a workflow run.

Usage: make_index.py OUT/index.html FAMILY...
Reads OUT/FAMILY/coverage.tsv (torve_coverage's table: one row per query,
columns found by their header names `length` and `guided`) for every family
and writes one page: per family its queries, residues and guided residues,
with a link to its coverage page; and the families without a single guided
residue, named at the top.
"""
import csv
import html
import os
import sys
import urllib.parse


def family_counts(table):
    with open(table, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f, delimiter="\t"))
    if not rows:
        raise ValueError(table + ": empty")
    header = rows[0]
    try:
        length, guided = header.index("length"), header.index("guided")
    except ValueError:
        raise ValueError(table + ": no 'length' and 'guided' columns in " + repr(header))
    queries = residues = guided_residues = 0
    for row in rows[1:]:
        if not row:
            continue
        queries += 1
        residues += int(row[length])
        guided_residues += int(row[guided])
    return queries, residues, guided_residues


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    index, families = sys.argv[1], sys.argv[2:]
    out = os.path.dirname(index) or "."
    rows = []
    for family in families:
        rows.append((family,) + family_counts(os.path.join(out, family, "coverage.tsv")))
    unguided = [r[0] for r in rows if r[3] == 0]
    all_residues = sum(r[2] for r in rows)
    all_guided = sum(r[3] for r in rows)
    e = html.escape
    lines = [
        "<!DOCTYPE html>",
        '<html lang="en"><head><meta charset="utf-8">',
        '<meta name="viewport" content="width=device-width, initial-scale=1">',
        "<title>torve_client: %d families</title>" % len(rows),
        "<style>body{font-family:sans-serif;margin:1em;max-width:60em}"
        "table{border-collapse:collapse}td,th{padding:.2em .6em;border-bottom:1px solid #ccc}"
        "td.n{text-align:right;font-variant-numeric:tabular-nums}"
        "tr.none td{background:#f3f3f3;font-style:italic}"
        ".wide{overflow-x:auto}a{overflow-wrap:anywhere}</style>",
        "</head><body>",
        "<h1>%d families</h1>" % len(rows),
        "<p>%d of %d residues guided by structural restraints (%s).</p>"
        % (all_guided, all_residues, percent(all_guided, all_residues)),
    ]
    if unguided:
        lines.append("<p><strong>%d %s without a guided residue:</strong> %s.</p>" % (
            len(unguided), "family" if len(unguided) == 1 else "families",
            ", ".join(e(f) for f in unguided)))
    else:
        lines.append("<p>Every family has guided residues.</p>")
    lines += [
        '<div class="wide"><table>',
        "<tr><th>family</th><th>queries</th><th>residues</th><th>guided</th><th>share</th></tr>",
    ]
    for family, queries, residues, guided in rows:
        link = urllib.parse.quote(family) + "/coverage.html"
        lines.append(
            '<tr%s><td><a href="%s">%s</a></td><td class="n">%d</td><td class="n">%d</td>'
            '<td class="n">%d</td><td class="n">%s</td></tr>'
            % (' class="none"' if guided == 0 else "", e(link), e(family), queries, residues,
               guided, percent(guided, residues)))
    lines += ["</table></div>", "</body></html>", ""]
    tmp = index + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))
    os.replace(tmp, index)


def percent(part, whole):
    return "%.1f%%" % (100.0 * part / whole) if whole else "-"


if __name__ == "__main__":
    main()
