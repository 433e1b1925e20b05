# SPDX-License-Identifier: MIT
# Installs the build in BUILD_DIR into a scratch prefix under SCRATCH, then
# checks what landed and runs the installed program:
#   cmake -DBUILD_DIR=... -DSCRATCH=... -DVERSION=1.2.0 [-DINSTALL_STANDIN=ON]
#         [-DCOVERAGE=ON] [-DEMULATOR="program options"] -P install_test.cmake
# EMULATOR, when given, runs the installed programs (a cross build's).
# The program and its manual page are installed; the stand-in, its manual page
# and the sample dataset only with INSTALL_STANDIN. Every manual page names the
# project's version. -help ends with status 0 and the option summary, a bad
# option with status 2. With COVERAGE, torve_coverage and its manual page are
# installed too, and its -help ends with status 0.
set(prefix "${SCRATCH}/prefix")
separate_arguments(emulator UNIX_COMMAND "${EMULATOR}")
file(REMOVE_RECURSE "${SCRATCH}")

execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}):\n${out}${err}")
endif()

set(program "${prefix}/bin/torve_client")
set(manual "${prefix}/share/man/man1/torve_client.1")
foreach(path IN ITEMS "${program}" "${manual}")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()
set(source "${CMAKE_CURRENT_LIST_DIR}/..")
# installed_as_in_source(INSTALLED SOURCE): the file is there, byte for byte.
function(installed_as_in_source installed in_source)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${installed}" "${source}/${in_source}"
                  RESULT_VARIABLE differs)
  if(NOT differs EQUAL 0)
    message(FATAL_ERROR "${installed} is missing or differs from ${in_source}")
  endif()
endfunction()
installed_as_in_source("${manual}" man/torve_client.1)

set(standin "${prefix}/bin/zirk_standin")
set(sample "${prefix}/share/zirk-standin/sample")
if(INSTALL_STANDIN)
  if(NOT EXISTS "${standin}")
    message(FATAL_ERROR "not installed: ${standin}")
  endif()
  installed_as_in_source("${prefix}/share/man/man1/zirk_standin.1" man/zirk_standin.1)
  foreach(file IN ITEMS chains.jsonl domains.jsonl alignments.jsonl queries.fa queries_hits.tsv)
    installed_as_in_source("${sample}/${file}" "examples/sample/${file}")
  endforeach()
  installed_as_in_source("${prefix}/share/doc/zirk-standin/README.sample.md" examples/sample/README.md)
  execute_process(COMMAND ${emulator} "${standin}" --help WORKING_DIRECTORY "${SCRATCH}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT out MATCHES "^usage: zirk_standin --data DIR")
    message(FATAL_ERROR "installed zirk_standin --help: status ${status}\n${out}${err}")
  endif()
elseif(EXISTS "${standin}" OR EXISTS "${sample}")
  message(FATAL_ERROR "the stand-in and its sample must not be installed without INSTALL_STANDIN")
endif()

# The manual pages name the release in their title line.
file(GLOB manuals "${prefix}/share/man/man1/*.1")
foreach(page IN LISTS manuals)
  file(STRINGS "${page}" title REGEX "^\\.TH " LIMIT_COUNT 1)
  if(NOT title MATCHES " \"torve_client ${VERSION}\" ")
    message(FATAL_ERROR "${page}: the .TH line does not name \"torve_client ${VERSION}\": ${title}")
  endif()
endforeach()

execute_process(COMMAND ${emulator} "${program}" -help WORKING_DIRECTORY "${SCRATCH}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT out MATCHES "TORVE-ZIRK Client v 1.2" OR NOT err MATCHES "  -i string\n")
  message(FATAL_ERROR "installed torve_client -help: status ${status}\n${out}${err}")
endif()
execute_process(COMMAND ${emulator} "${program}" -no-such-option WORKING_DIRECTORY "${SCRATCH}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 2 OR NOT err MATCHES "^flag provided but not defined: -no-such-option\n")
  message(FATAL_ERROR "installed torve_client -no-such-option: status ${status}\n${out}${err}")
endif()
if(COVERAGE)
  set(coverage "${prefix}/bin/torve_coverage")
  if(NOT EXISTS "${coverage}")
    message(FATAL_ERROR "not installed: ${coverage}")
  endif()
  installed_as_in_source("${prefix}/share/man/man1/torve_coverage.1" man/torve_coverage.1)
  execute_process(COMMAND ${emulator} "${coverage}" -help WORKING_DIRECTORY "${SCRATCH}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT out MATCHES "^usage: torve_coverage \\[-hat3 path\\]")
    message(FATAL_ERROR "installed torve_coverage -help: status ${status}\n${out}${err}")
  endif()
endif()
set(store_program "${prefix}/bin/torve_store")
installed_as_in_source("${prefix}/share/man/man1/torve_store.1" man/torve_store.1)
execute_process(COMMAND ${emulator} "${store_program}" --version WORKING_DIRECTORY "${SCRATCH}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REGEX MATCH "^[0-9]+\\.[0-9]+" short_version "${VERSION}")
if(NOT status EQUAL 0 OR NOT out STREQUAL "${short_version}\n")
  message(FATAL_ERROR "installed torve_store --version: status ${status}\n${out}${err}")
endif()
file(REMOVE_RECURSE "${SCRATCH}")
