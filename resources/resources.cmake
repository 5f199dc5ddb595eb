# Built-in resources: generated sources appended to VODRA_RESOURCE_SOURCES.
#
# Included from the top CMakeLists.txt, this file sets up the build rules. The same
# file also serves as the cmake -P script that turns an assembled binary into a C++
# byte array (script mode, with INPUT, OUTPUT, SYMBOL and SIZE defined).

if(CMAKE_SCRIPT_MODE_FILE)
  file(SIZE "${INPUT}" input_size)
  if(NOT input_size EQUAL SIZE)
    message(FATAL_ERROR "${INPUT} holds ${input_size} bytes; ${SIZE} expected")
  endif()
  file(READ "${INPUT}" hex HEX)
  # Sixteen bytes to a line.
  string(LENGTH "${hex}" hex_length)
  set(bytes "")
  set(at 0)
  while(at LESS hex_length)
    string(SUBSTRING "${hex}" ${at} 32 line)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " line "${line}")
    string(STRIP "${line}" line)
    string(APPEND bytes "    ${line}\n")
    math(EXPR at "${at} + 32")
  endwhile()
  get_filename_component(input_name "${INPUT}" NAME)
  file(WRITE "${OUTPUT}.tmp"
       "// Generated from ${input_name} during the build; do not edit.\n"
       "#include \"base/types.h\"\n\n"
       "extern const u8 ${SYMBOL}Data[];\n"
       "extern const u32 ${SYMBOL}Size;\n\n"
       "const u8 ${SYMBOL}Data[] = {\n${bytes}};\n"
       "const u32 ${SYMBOL}Size = ${SIZE};\n")
  file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
  return()
endif()

set(VODRA_RESOURCE_SOURCES)
set(VODRA_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${VODRA_GENERATED_DIR})

find_program(VODRA_NASM nasm)
if(NOT VODRA_NASM)
  message(FATAL_ERROR
          "nasm was not found. It assembles the built-in MBR template "
          "(resources/mbr.asm); install it (e.g. apt-get install nasm) or pass "
          "-DVODRA_NASM=/path/to/nasm.")
endif()

# The MBR template, "Binary" resource 105. nasm stops with an error when the boot
# code grows into the partition table.
set(VODRA_MBR_SOURCE ${CMAKE_CURRENT_LIST_DIR}/mbr.asm)
set(VODRA_MBR_BINARY ${VODRA_GENERATED_DIR}/mbr_template.bin)
set(VODRA_MBR_CPP ${VODRA_GENERATED_DIR}/mbr_template.cpp)
add_custom_command(
  OUTPUT ${VODRA_MBR_BINARY}
  COMMAND ${VODRA_NASM} -f bin -w+error -o ${VODRA_MBR_BINARY} ${VODRA_MBR_SOURCE}
  DEPENDS ${VODRA_MBR_SOURCE}
  COMMENT "Assembling the MBR template"
  VERBATIM)
add_custom_command(
  OUTPUT ${VODRA_MBR_CPP}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${VODRA_MBR_BINARY} -DOUTPUT=${VODRA_MBR_CPP}
          -DSYMBOL=kMbrTemplate -DSIZE=512 -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${VODRA_MBR_BINARY} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Embedding the MBR template"
  VERBATIM)
list(APPEND VODRA_RESOURCE_SOURCES ${VODRA_MBR_CPP})
