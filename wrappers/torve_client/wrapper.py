"""Snakemake wrapper for torve_client: structure-guided restraints for the
TORVE aligner, from the ZIRK service, for one FASTA file of sequences."""

__author__ = "The torve_client authors"
__license__ = "MIT"

import os
import shlex

from snakemake.shell import shell

log = snakemake.log_fmt_shell(stdout=True, stderr=True)
extra = snakemake.params.get("extra", "")
url = snakemake.params.get("url", "")
store = snakemake.params.get("store", None)

# The combining phase uses the job's threads and no more.
os.environ["TORVE_THREADS"] = str(snakemake.threads)
# Jobs share one answer store: each asks the service only for what no job
# has asked before.
# An empty store means none, whatever the environment says.
if store is not None:
    os.environ["TORVE_ZIRK_CACHE"] = str(store)

url_option = "-url " + shlex.quote(url) if url else ""
for name in ("hat3", "sequences", "alignments"):
    os.makedirs(os.path.dirname(os.path.abspath(snakemake.output[name])), exist_ok=True)

# The run record is written beside the restraint file (its path with
# ".run.json" appended); an output named "record" must be that path.
record = snakemake.output.get("record", None)
if record is not None and os.path.abspath(record) != os.path.abspath(
    snakemake.output.hat3 + ".run.json"
):
    raise ValueError("output 'record' must be the hat3 output's path with .run.json appended")

shell(
    "torve_client -i {snakemake.input[0]:q} {url_option}"
    " -hat3 {snakemake.output.hat3:q}"
    " -sequences {snakemake.output.sequences:q}"
    " -alignments {snakemake.output.alignments:q}"
    " {extra} {log}"
)
