# Writes the man page quillon_simple-acme(1) from man/quillon_simple-acme.1.in
# and the option tables of man/options.md: each row becomes an entry of
# OPTIONS, each row's variables an entry of ENVIRONMENT, and the page is
# dated with the build's moment (cmake/source_date.cmake).
#
#   cmake -DSRC=SOURCE_DIR -DOUT=FILE -DVERSION=0.10.0 [-DGROFF=groff] -P cmake/manpage.cmake
#
# With GROFF, the page is also rendered as plain UTF-8 text into FILE.txt,
# as the Windows zip has it.
#
# The tables are Markdown: | `-c`, `--config PATH` | `QUILLON_CONFIG`, … | none | meaning |.
# Code spans become bold (an option's value word italic), and the rest is
# escaped for roff. The file is written only when its text changes.
cmake_minimum_required(VERSION 3.25)  # "@NAME@" is plain text, as in the page
include(${CMAKE_CURRENT_LIST_DIR}/source_date.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/write_if_changed.cmake)

# CMake lists are split at ";" and hold "[" and "]" specially: those three
# stand for themselves in the tables, so they travel as these markers.
set(semicolon "@QUILLON_SEMICOLON@")
set(open_bracket "@QUILLON_OPEN_BRACKET@")
set(close_bracket "@QUILLON_CLOSE_BRACKET@")

# Roff for plain Markdown text: backslashes escaped, code spans in bold with
# their hyphens as minus signs (so that an option copies as typed); an
# option's value word (`--config PATH`) in italics.
function(quillon_roff_text text out)
  string(REPLACE "\\" "\\e" text "${text}")
  set(result "")
  while(text MATCHES "^([^`]*)`([^`]*)`(.*)$")
    set(before "${CMAKE_MATCH_1}")
    set(code "${CMAKE_MATCH_2}")
    set(text "${CMAKE_MATCH_3}")
    string(REPLACE "-" "\\-" code "${code}")
    if(code MATCHES "^(\\\\-[^ ]*) (.+)$")
      set(code "\\fB${CMAKE_MATCH_1}\\fR \\fI${CMAKE_MATCH_2}\\fR")
    else()
      set(code "\\fB${code}\\fR")
    endif()
    string(APPEND result "${before}${code}")
  endwhile()
  if(text MATCHES "`")
    message(FATAL_ERROR "man page: an unclosed code span in the options table: ${text}")
  endif()
  string(APPEND result "${text}")
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# A full stop at the end: the entry's further lines are sentences.
function(quillon_sentence text out)
  if(NOT text MATCHES "[.]$")
    string(APPEND text ".")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

file(READ "${SRC}/man/options.md" tables)
string(REPLACE ";" "${semicolon}" tables "${tables}")
string(REPLACE "[" "${open_bracket}" tables "${tables}")
string(REPLACE "]" "${close_bracket}" tables "${tables}")
string(REPLACE "\n" ";" lines "${tables}")

# The entries of each "## " section's table, by the section's number.
set(section 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^## ")
    math(EXPR section "${section} + 1")
    set(options_${section} "")
    set(environment_${section} "")
    continue()
  endif()
  if(NOT line MATCHES "^\\|" OR line MATCHES "^\\| Option \\|" OR line MATCHES "^\\|---")
    continue()
  endif()
  if(section EQUAL 0)
    message(FATAL_ERROR "man page: a table row before the first section of man/options.md: ${line}")
  endif()
  string(REGEX REPLACE "^\\|(.*)\\|$" "\\1" cells "${line}")
  string(REPLACE "|" ";" cells "${cells}")
  list(LENGTH cells count)
  if(NOT count EQUAL 4)
    message(FATAL_ERROR "man page: not a row of four cells in man/options.md: ${line}")
  endif()
  set(index 0)
  foreach(cell option variables default meaning)
    list(GET cells ${index} ${cell})
    string(STRIP "${${cell}}" ${cell})
    math(EXPR index "${index} + 1")
  endforeach()

  quillon_roff_text("${option}" option_roff)
  quillon_sentence("${meaning}" meaning)
  quillon_roff_text("${meaning}" meaning_roff)
  set(entry ".TP\n${option_roff}\n\\&${meaning_roff}\n")
  if(NOT default STREQUAL "")
    quillon_roff_text("${default}" default_roff)
    string(APPEND entry ".br\nDefault: ${default_roff}.\n")
  endif()
  if(NOT variables STREQUAL "")
    quillon_roff_text("${variables}" variables_roff)
    string(APPEND entry ".br\nEnvironment: ${variables_roff}.\n")
    # The option by its long name alone, for the list of variables.
    if(NOT option MATCHES "`(--[a-z0-9-]+)")
      message(FATAL_ERROR "man page: no long option name in man/options.md: ${line}")
    endif()
    quillon_roff_text("`${CMAKE_MATCH_1}`" long_roff)
    string(APPEND environment_${section} ".TP\n${variables_roff}\nAs ${long_roff}.\n")
  endif()
  string(APPEND options_${section} "${entry}")
endforeach()

if(NOT section EQUAL 2)
  message(FATAL_ERROR "man page: man/options.md has ${section} sections, not two (every command, doctor)")
endif()

quillon_source_date_epoch("${SRC}" epoch)
set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
string(TIMESTAMP date "%Y-%m-%d" UTC)

file(READ "${SRC}/man/quillon_simple-acme.1.in" page)
foreach(placeholder OPTIONS DOCTOR_OPTIONS ENVIRONMENT)
  if(NOT page MATCHES "\n@${placeholder}@\n")
    message(FATAL_ERROR "man page: man/quillon_simple-acme.1.in lacks the line @${placeholder}@")
  endif()
endforeach()
string(REGEX REPLACE "\n+$" "" common_options "${options_1}")
string(REGEX REPLACE "\n+$" "" doctor_options "${options_2}")
string(REGEX REPLACE "\n+$" "" environment "${environment_1}${environment_2}")
string(REPLACE "@OPTIONS@" "${common_options}" page "${page}")
string(REPLACE "@DOCTOR_OPTIONS@" "${doctor_options}" page "${page}")
string(REPLACE "@ENVIRONMENT@" "${environment}" page "${page}")
string(REPLACE "@DATE@" "${date}" page "${page}")
string(REPLACE "@VERSION@" "${VERSION}" page "${page}")
string(REPLACE "${semicolon}" ";" page "${page}")
string(REPLACE "${open_bracket}" "[" page "${page}")
string(REPLACE "${close_bracket}" "]" page "${page}")

quillon_write_if_changed("${OUT}" "${page}")

if(GROFF)
  # -k reads the page as UTF-8, -ww reports every warning, and -P-cbou
  # leaves out colours and overstrikes (bold, underline) for plain text.
  execute_process(COMMAND "${GROFF}" -k -man -Tutf8 -P-cbou -ww "${OUT}"
                  OUTPUT_VARIABLE text ERROR_VARIABLE warnings RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "man page: groff failed on ${OUT} (status ${rc}):\n${warnings}")
  endif()
  quillon_write_if_changed("${OUT}.txt" "${text}")
endif()
