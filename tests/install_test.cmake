# SPDX-License-Identifier: MIT
# Installs the build in BUILD_DIR into a scratch prefix under SCRATCH, then
# checks what landed and runs the installed program:
#   cmake -DBUILD_DIR=... -DSCRATCH=... [-DEMULATOR="program options"] -P install_test.cmake
# EMULATOR, when given, runs the installed program (a cross build's).
# The program and its manual page are installed, the stand-in is not; -help
# ends with status 0 and the option summary, a bad option with status 2.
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
execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${manual}"
                        "${CMAKE_CURRENT_LIST_DIR}/../man/torve_client.1"
                RESULT_VARIABLE differs)
if(NOT differs EQUAL 0)
  message(FATAL_ERROR "the installed manual page differs from man/torve_client.1")
endif()
if(EXISTS "${prefix}/bin/zirk_standin")
  message(FATAL_ERROR "the stand-in must not be installed")
endif()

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
file(REMOVE_RECURSE "${SCRATCH}")
