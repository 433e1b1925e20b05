#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks torve_coverage's page against its hits table and prints what it shows.

Usage: check_page.py coverage.html hits.tsv

The page must parse as XML. In every query's drawing the residue track runs
from x 170 over a width of 790 for the query's length; each template bar and
each stretch of the guided/covered strip must start and end where its residue
range says (to the 0.1 the page rounds to), and the bars must be the query's
first hits in hits.tsv, in order. Prints one line per query: its number, the
strip as state+range words (g guided, c covered only, u not covered) and the
bars as template:range words. Exits 1 on the first mismatch.
"""
import csv
import sys
import xml.etree.ElementTree as ET

SVG = "{http://www.w3.org/2000/svg}"
LEFT, WIDTH = 170.0, 790.0


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(1)


def check_span(element, start, end, length, what):
    x, w = float(element.get("x")), float(element.get("width"))
    want_x = LEFT + (start - 1) * WIDTH / length
    want_end = LEFT + end * WIDTH / length
    if abs(x - want_x) > 0.051 or abs(x + w - want_end) > 0.11:
        fail(f"{what} {start}-{end} of {length}: x {x} width {w}, expected x {want_x:.2f} to {want_end:.2f}")


def main():
    page, hits_path = sys.argv[1:3]
    root = ET.parse(page).getroot()
    hits = {}
    with open(hits_path, newline="") as f:
        for row in csv.DictReader(f, delimiter="\t"):
            hits.setdefault(row["query"], []).append(row)
    titles = [h.text for h in root.iter("{http://www.w3.org/1999/xhtml}h3")] or [h.text for h in root.iter("h3")]
    drawings = [s for s in root.iter() if s.tag in ("svg", SVG + "svg") and s.get("data-query")]
    if len(drawings) != len(titles):
        fail(f"{len(drawings)} drawings for {len(titles)} query headings")
    for svg, title in zip(drawings, titles):
        number = svg.get("data-query")
        length = int(svg.get("data-length"))
        label = title.split(". ", 1)[1]
        strip = []
        bars = []
        for element in svg.iter():
            tag = element.tag.replace(SVG, "")
            if tag == "rect" and element.get("data-range"):
                start, end = map(int, element.get("data-range").split("-"))
                check_span(element, start, end, length, f"query {number} strip")
                strip.append(element.get("class") + element.get("data-range"))
            if tag == "g":
                rect = [e for e in element if e.tag.replace(SVG, "") == "rect" and e.get("data-query")]
                name = [e for e in element if e.tag.replace(SVG, "") == "title"]
                if len(rect) != 1 or len(name) != 1:
                    fail(f"query {number}: a bar group without its one bar and title")
                start, end = map(int, rect[0].get("data-query").split("-"))
                check_span(rect[0], start, end, length, f"query {number} bar")
                template = name[0].text.split(": ", 1)[0]
                bars.append((template, f"{start}-{end}"))
        expected = [(h["template"], h["query_range"]) for h in hits.get(label, [])][: len(bars)]
        if bars != expected:
            fail(f"query {number}: bars {bars}, hits.tsv says {expected}")
        print(number, " ".join(strip), " ".join(f"{t}:{r}" for t, r in bars))


if __name__ == "__main__":
    main()
