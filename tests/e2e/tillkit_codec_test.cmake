# cmake -DTILLKIT=<tillkit program> [-DEMULATOR=<runner>] -DWORK=<scratch folder>
#       -P tillkit_codec_test.cmake
# Runs the built tillkit: byte-exact compressed streams for small inputs, round trips of
# text and binary files through compress and decompress, and the exit codes and messages
# for damaged input and bad command lines.
cmake_minimum_required(VERSION 3.20)

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

function(fail text)
  message(SEND_ERROR "${text}")
endfunction()

# run(<expected exit code> <stdin file> <stdout file> args...): stderr lands in RUN_ERR.
function(run expect in out)
  execute_process(COMMAND ${EMULATOR} "${TILLKIT}" ${ARGN}
                  INPUT_FILE "${in}" OUTPUT_FILE "${out}"
                  ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 120)
  if(NOT rc STREQUAL "${expect}")
    fail("tillkit ${ARGN} < ${in}: exit code ${rc}, expected ${expect}\nstderr: ${err}")
  endif()
  set(RUN_ERR "${err}" PARENT_SCOPE)
endfunction()

function(expect_same_files a b what)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${a}" "${b}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    fail("${what}: ${b} differs from ${a}")
  endif()
endfunction()

# Compresses text and expects the stream given in hex (block length little-endian, then the
# block). The inputs and streams are collected for one decompress run at the end (each run of
# the program costs seconds under an emulator).
function(expect_stream name text hex)
  set(base "${WORK}/${name}")
  file(WRITE "${base}.in" "${text}")
  run(0 "${base}.in" "${base}.z" compress)
  file(READ "${base}.z" got HEX)
  string(REPLACE " " "" hex "${hex}")
  string(TOLOWER "${hex}" hex)
  if(NOT got STREQUAL hex)
    fail("${name}: compressed to ${got}, expected ${hex}")
  endif()
  set_property(GLOBAL APPEND PROPERTY STREAM_INPUTS "${base}.in")
  set_property(GLOBAL APPEND PROPERTY STREAM_BLOCKS "${base}.z")
endfunction()

function(expect_round_trip name file)
  run(0 "${file}" "${WORK}/${name}.z" compress)
  run(0 "${WORK}/${name}.z" "${WORK}/${name}.out" decompress)
  expect_same_files("${file}" "${WORK}/${name}.out" "${name}")
endfunction()

function(expect_failure name content message)
  file(WRITE "${WORK}/${name}" "${content}")
  run(1 "${WORK}/${name}" "${WORK}/${name}.out" decompress)
  string(FIND "${RUN_ERR}" "${message}" at)
  if(at EQUAL -1)
    fail("${name}: stderr lacks '${message}': ${RUN_ERR}")
  endif()
endfunction()

# --- byte-exact streams
string(REPEAT "A" 20 a20)
string(REPEAT "x" 4096 x4096)
expect_stream(empty "" "")
expect_stream(one_byte "A" "02000000 80 41")
expect_stream(stored "abc" "04000000 80 61 62 63")
expect_stream(back_reference "abcabcabc" "08000000 40 10 00 61 62 63 00 33")
expect_stream(run "${a20}" "07000000 40 80 00 00 00 04 41")
expect_stream(longest_run "${x4096}" "08000000 40 80 00 00 0F EF 78 78")
expect_stream(two_chunks "${x4096}y" "08000000 40 80 00 00 0F EF 78 78 02000000 80 79")

# All example streams in a row decompress to all inputs in a row.
get_property(inputs GLOBAL PROPERTY STREAM_INPUTS)
get_property(blocks GLOBAL PROPERTY STREAM_BLOCKS)
execute_process(COMMAND "${CMAKE_COMMAND}" -E cat ${inputs} OUTPUT_FILE "${WORK}/examples.in")
execute_process(COMMAND "${CMAKE_COMMAND}" -E cat ${blocks} OUTPUT_FILE "${WORK}/examples.z")
run(0 "${WORK}/examples.z" "${WORK}/examples.out" decompress)
expect_same_files("${WORK}/examples.in" "${WORK}/examples.out" "examples")

# --- round trips
foreach(len 100 4097 20000)
  string(RANDOM LENGTH ${len} ALPHABET "abcdefgh ijklm\nnopqrstuvwxyz0123456789{}();" text)
  file(WRITE "${WORK}/text_${len}.in" "${text}")
  expect_round_trip(text_${len} "${WORK}/text_${len}.in")
endforeach()
# A binary file with every byte value: the program itself.
expect_round_trip(program "${TILLKIT}")

# --- damaged input and bad command lines
expect_failure(cut_length "ab" "input ends inside a block length")
expect_failure(oversized_length "zzzzzzzz" "exceeds 4097")
file(WRITE "${WORK}/empty" "")
run(2 "${WORK}/empty" "${WORK}/usage.out" no-such-command)
run(2 "${WORK}/empty" "${WORK}/usage.out" compress extra-argument)
run(2 "${WORK}/empty" "${WORK}/usage.out")
run(0 "${WORK}/empty" "${WORK}/help.out" --help)
file(READ "${WORK}/help.out" help)
string(FIND "${help}" "decompress" at)
if(at EQUAL -1)
  fail("--help does not list decompress: ${help}")
endif()
