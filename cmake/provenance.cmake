# Writes the build provenance line into a header, rewriting it only when the line changes.
# Inputs: SOURCE_DIR, OUTPUT.
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD
                OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rev_rc ERROR_QUIET)
if(NOT rev_rc EQUAL 0 OR NOT revision MATCHES "^[0-9a-f]+$")
  set(revision "0000000000000000000000000000000000000000")
  set(dirty "true")
else()
  execute_process(COMMAND git -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
                  OUTPUT_VARIABLE changes OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(changes STREQUAL "")
    set(dirty "false")
  else()
    set(dirty "true")
  endif()
endif()

# The digest covers every built source: its path and its content digest, in path order.
file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}"
     "${SOURCE_DIR}/src/*" "${SOURCE_DIR}/native/*" "${SOURCE_DIR}/crates/*" "${SOURCE_DIR}/CMakeLists.txt")
list(SORT sources)
set(manifest "")
foreach(f ${sources})
  file(SHA256 "${SOURCE_DIR}/${f}" h)
  string(APPEND manifest "${f} ${h}\n")
endforeach()
string(SHA256 source_digest "${manifest}")

set(line "revision=${revision} dirty=${dirty} source-sha256=${source_digest} build=cmake")
set(content "#pragma once\n#define QOV_PROVENANCE \"${line}\"\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
