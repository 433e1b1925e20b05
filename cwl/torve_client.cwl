#!/usr/bin/env cwl-runner
# torve_client on one FASTA file, against the service at `url`; the program is
# called by name from PATH. The outputs are those of a run by hand in an
# empty folder: the restraint file, the merged sequence file, the alignment
# listing and the run record.
cwlVersion: v1.2
class: CommandLineTool
label: structure-guided restraints for the TORVE aligner, from the ZIRK service
doc: |
  Asks the ZIRK service for structural templates of the input sequences and
  writes a pairwise restraint file (hat3), the merged FASTA file for the
  aligner and a debug alignment listing, with the run record beside the
  restraint file. TORVE_THREADS follows the processors CWL gives the step;
  an answer store may be named with `store` (TORVE_ZIRK_CACHE).
baseCommand: torve_client
requirements:
  InlineJavascriptRequirement: {}
  EnvVarRequirement:
    envDef:
      TORVE_THREADS: $(String(runtime.cores))
      TORVE_ZIRK_CACHE: "$(inputs.store === null ? '' : inputs.store)"
hints:
  ResourceRequirement:
    coresMin: 1
inputs:
  input:
    type: File
    doc: FASTA file of at most 750 protein sequences
    inputBinding:
      prefix: -i
      position: 1
  url:
    type: string
    doc: the service's base URL, ending in "/"
    inputBinding:
      prefix: -url
      position: 2
  store:
    type: string?
    doc: folder of the answer store shared by runs (an absolute path); none by default
outputs:
  hat3:
    type: File
    outputBinding:
      glob: hat3
  sequences:
    type: File
    outputBinding:
      glob: zirk_sequences.fa
  alignments:
    type: File
    outputBinding:
      glob: zirk_alignments
  run_record:
    type: File
    outputBinding:
      glob: hat3.run.json
stdout: torve_client.out
stderr: torve_client.err
