#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks torve_coverage's page against its hits table and prints what it shows.

Usage: check_page.py coverage.html hits.tsv

The page must parse as XML and hold no script. Every query has a section
(id qN) with a "top" link, and one chart whose drawings are in residue units
(viewBox width = the query's length): each stretch of the guided/covered
strip and of each chain's row must start and end where its residue range
says, the strip must cover the query once, and the chain rows must be the
chains of the query's hits in hits.tsv, in the order of their best hits.
The lists at the top (no-template, no-guided) and the overview must link
to existing sections; the overview must name every query once, least
guided first.

Prints one line per query: its number, the strip as state+range words
(g guided, c covered only, u not covered) and the chain rows as
chain:state+range words; then the top lists and the overview's order.
Exits 1 on the first mismatch.
"""
import csv
import sys
import xml.etree.ElementTree as ET

SVG = "{http://www.w3.org/2000/svg}"


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(1)


def tag(element):
    return element.tag.replace(SVG, "").replace("{http://www.w3.org/1999/xhtml}", "")


def classes(element):
    return (element.get("class") or "").split()


def check_span(rect, start, end, what):
    x, w = float(rect.get("x")), float(rect.get("width"))
    if x != start - 1 or x + w != end:
        fail(f"{what} {start}-{end}: x {x} width {w}")


def text_of(element):
    return "".join(element.itertext())


def main():
    page, hits_path = sys.argv[1:3]
    root = ET.parse(page).getroot()
    if any(tag(e) == "script" for e in root.iter()):
        fail("the page holds a script")
    hits = {}
    with open(hits_path, newline="") as f:
        for row in csv.DictReader(f, delimiter="\t"):
            hits.setdefault(row["query"], []).append(row)
    by_id = {e.get("id"): e for e in root.iter() if e.get("id")}
    sections = [e for e in root.iter() if tag(e) == "section" and "q" in classes(e)]
    shares = {}
    for number, section in enumerate(sections, 1):
        if section.get("id") != f"q{number}":
            fail(f"section {number} has the id {section.get('id')}")
        if not any(tag(a) == "a" and a.get("href") == "#top" for a in section.iter()):
            fail(f"query {number}: no link to the top")
        title = text_of(next(e for e in section if tag(e) == "h3"))
        label = title.split(". ", 1)[1]
        charts = [e for e in section.iter() if "chart" in classes(e)]
        strip, rows = [], []
        guided = 0
        length = 0
        for chart in charts:
            length = int(chart.get("data-length"))
            for svg in chart.iter():
                if tag(svg) != "svg" or not svg.get("viewBox"):
                    continue
                if int(svg.get("viewBox").split()[2]) != length:
                    fail(f"query {number}: a drawing {svg.get('viewBox')} not in residue units")
            end = 0
            for rect in chart.iter():
                if tag(rect) == "rect" and rect.get("data-range"):
                    start, stop = map(int, rect.get("data-range").split("-"))
                    if start != end + 1:
                        fail(f"query {number}: the strip jumps from {end} to {start}")
                    end = stop
                    check_span(rect, start, stop, f"query {number} strip")
                    strip.append(rect.get("class") + rect.get("data-range"))
                    if rect.get("class") == "g":
                        guided += stop - start + 1
            if end != length:
                fail(f"query {number}: the strip ends at {end} of {length}")
            for row in chart.iter():
                if not row.get("data-chain"):
                    continue
                parts = []
                for rect in row.iter():
                    for state in ("g", "c"):  # guided, covered only
                        if tag(rect) == "rect" and rect.get("data-" + state):
                            start, stop = map(int, rect.get("data-" + state).split("-"))
                            check_span(rect, start, stop, f"query {number} chain {row.get('data-chain')}")
                            parts.append(state + rect.get("data-" + state))
                rows.append(row.get("data-chain") + ":" + ",".join(parts))
        chains = []
        for h in hits.get(label, []):
            chain = h["template"].split("||")[0]
            if chain not in chains:
                chains.append(chain)
        drawn = [r.split(":")[0] for r in rows]
        if drawn != chains[: len(drawn)]:
            fail(f"query {number}: chain rows {drawn}, hits.tsv says {chains}")
        shares[number] = guided / length if length else 0.0
        print(number, " ".join(strip), " ".join(rows))
    for list_id in ("no-template", "no-guided"):
        names = by_id.get(list_id)
        numbers = []
        if names is not None:
            for a in names.iter():
                if tag(a) == "a":
                    target = a.get("href")[1:]
                    if target not in by_id:
                        fail(f"{list_id}: a link to {target}, which is not on the page")
                    numbers.append(target[1:])
        print(f"top {list_id}:", " ".join(numbers))
    overview = [a for a in root.iter() if tag(a) == "a" and "o" in classes(a)]
    order = [int(a.get("href")[2:]) for a in overview]
    if sorted(order) != list(range(1, len(sections) + 1)):
        fail(f"the overview links {order}, not every query once")
    if any(shares[a] > shares[b] for a, b in zip(order, order[1:])):
        fail(f"the overview {order} is not least guided first")
    print("overview:", " ".join(map(str, order)))


if __name__ == "__main__":
    main()
