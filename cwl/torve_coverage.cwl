#!/usr/bin/env cwl-runner
# torve_coverage on a finished torve_client run: which residues of each input
# sequence the templates cover and the restraints guide. Called by name from PATH.
cwlVersion: v1.2
class: CommandLineTool
label: structural coverage of a torve_client run
baseCommand: torve_coverage
requirements:
  InlineJavascriptRequirement: {}
  EnvVarRequirement:
    envDef:
      TORVE_THREADS: $(String(runtime.cores))
hints:
  ResourceRequirement:
    coresMin: 1
arguments:
  - prefix: -o
    valueFrom: $(runtime.outdir)
    position: 5
inputs:
  input:
    type: File
    doc: the FASTA file the run was made on
    inputBinding:
      prefix: -i
      position: 1
  sequences:
    type: File
    doc: the run's merged sequence file (zirk_sequences.fa)
    inputBinding:
      prefix: -sequences
      position: 2
  hat3:
    type: File
    doc: the run's restraint file, with its run record (hat3.run.json) beside it, which gives the
      run's settings and what the filter made of each template and proves each file by its SHA-256
    secondaryFiles:
      - pattern: .run.json
        required: false
    inputBinding:
      prefix: -hat3
      position: 3
  alignments:
    type: File?
    doc: the run's alignment listing (without it the dropped templates are not known)
    inputBinding:
      prefix: -alignments
      position: 4
outputs:
  coverage_table:
    type: File
    outputBinding:
      glob: coverage.tsv
  coverage_page:
    type: File
    outputBinding:
      glob: coverage.html
  files:
    type: File[]
    doc: every file torve_coverage wrote (tables, feature file, page)
    outputBinding:
      glob: ["*.tsv", "*.features", "*.html"]
stdout: torve_coverage.out
stderr: torve_coverage.err
