# Shared helpers of the build.

# Adds every direct subdirectory of the current source directory that has a
# CMakeLists.txt, in name order.
function(velkor_add_subdirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# Stops the configuration when a target that the current directory needs is
# missing, so that no suite is left out without a word.
#   velkor_require_targets(TARGET ...)
function(velkor_require_targets)
  foreach(t IN LISTS ARGN)
    if(NOT TARGET ${t})
      message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR} needs the target ${t}, "
                          "which the build does not define")
    endif()
  endforeach()
endfunction()

# Registers a framework test program with CTest: it runs from its own build
# directory with a fresh work directory, and a program that passes with
# skipped test cases shows as skipped (run-tp.sh exits 77 for it).
# TIMEOUT is in seconds for the normal build (see "Test timeouts" below).
#   velkor_add_tp(TARGET [NAME test-name] [ARGS arg ...] [LABELS l ...]
#                 TIMEOUT seconds)
# The test's TIMEOUT must hold the time-outs that the test cases it runs
# declare (see "Test timeouts" below).
function(velkor_add_tp target)
  cmake_parse_arguments(TP "" "NAME;TIMEOUT" "ARGS;LABELS" ${ARGN})
  if(NOT TP_NAME)
    set(TP_NAME ${target})
  endif()
  add_test(NAME ${TP_NAME}
           COMMAND ${VELKOR_RUN_TP} $<TARGET_FILE:${target}> ${TP_ARGS})
  set_tests_properties(${TP_NAME} PROPERTIES SKIP_RETURN_CODE 77)
  # The test cases named among the arguments, else all of them.
  set(cases "")
  set(skip_next OFF)
  foreach(a IN LISTS TP_ARGS)
    if(skip_next)
      set(skip_next OFF)
    elseif(a MATCHES "^-[rsvw]$")
      set(skip_next ON)
    elseif(NOT a MATCHES "^-")
      list(APPEND cases ${a})
    endif()
  endforeach()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  velkor_case_timeouts(declared ${source_dir} "${sources}" "${cases}")
  set_tests_properties(${TP_NAME} PROPERTIES VELKOR_CASE_TIMEOUTS "${declared}")
  if(TP_TIMEOUT)
    set_tests_properties(${TP_NAME} PROPERTIES TIMEOUT ${TP_TIMEOUT})
  endif()
  if(TP_LABELS)
    set_tests_properties(${TP_NAME} PROPERTIES LABELS "${TP_LABELS}")
  endif()
endfunction()

# The time-outs that test cases declare in the sources of a test program,
# read from the text: a head (C: VUP_TC_HEAD(NAME, ...), C++:
# VUP_CXX_TC_HEAD(NAME) or a class vupu_tc_NAME) and the literal seconds
# its "timeout" is set to after it, up to the next head.  OUT is set to a
# list of NAME=SECONDS, of the CASES named (all when CASES is empty).  A
# time-out computed at run time is not seen, and one in a macro that makes
# several test cases counts once: give their TIMEOUT by hand.
#   velkor_case_timeouts(OUT SOURCE_DIR SOURCES CASES)
function(velkor_case_timeouts out source_dir sources cases)
  set(found "")
  foreach(src IN LISTS sources)
    if(src MATCHES "^\\$<")
      continue()
    endif()
    if(NOT IS_ABSOLUTE ${src})
      set(src ${source_dir}/${src})
    endif()
    if(NOT EXISTS ${src})
      continue()
    endif()
    file(READ ${src} text)
    string(REGEX MATCHALL
      "VUP_TC_HEAD\\([A-Za-z0-9_]+|VUP_CXX_TC_HEAD\\([A-Za-z0-9_]+|class vupu_tc_[A-Za-z0-9_]+|\"timeout\", *\"[0-9]+\""
      marks "${text}")
    set(tc "")
    foreach(m IN LISTS marks)
      if(m MATCHES "^\"timeout\", *\"([0-9]+)\"$")
        if(tc AND (NOT cases OR tc IN_LIST cases))
          list(APPEND found "${tc}=${CMAKE_MATCH_1}")
        endif()
      elseif(m MATCHES "([A-Za-z0-9_]+)$")
        string(REGEX REPLACE "^(VUP_TC_HEAD\\(|VUP_CXX_TC_HEAD\\(|class vupu_tc_)" "" tc "${m}")
      endif()
    endforeach()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Where the self-test and helper programs are installed.
set(VELKOR_TESTS_INSTALL_DIR ${CMAKE_INSTALL_LIBEXECDIR}/vup/tests)
# Where the kernel stand-in (libvelkor-kernel.so) and the kernel modules are
# installed: one directory, which the installed vkfs finds from its own.
set(VELKOR_KERNEL_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/velkor)

# ---- Test timeouts -----------------------------------------------------------
# Every test carries a TIMEOUT property, so that a test that hangs fails by
# its name within minutes instead of stalling the whole run (CTest's own
# default is 25 minutes).  Give it in seconds as the test needs it in the
# normal build, a few times its usual time:
#   set_tests_properties(NAME PROPERTIES TIMEOUT 30)
# or velkor_add_tp(... TIMEOUT 30).  At the end of each directory the
# timeouts of its tests are multiplied by VELKOR_TIMEOUT_SCALE, the slowness
# of the flavour (the sanitizer build, the emulated target), and a test
# without a TIMEOUT stops the configuration with its name
# (velkor_check_test_timeouts, called at the end of the top-level file).

# add_test as CMake has it, and one check at the end of the directory that
# calls it.  TIMEOUT of a test can only be read in the directory that
# defines it, hence the check runs there, deferred until the directory's
# file has set every property.
function(add_test)
  set(args "")
  if(ARGC GREATER 0)
    math(EXPR last "${ARGC} - 1")
    foreach(i RANGE ${last})
      string(APPEND args " [==[${ARGV${i}}]==]")
    endforeach()
  endif()
  cmake_language(EVAL CODE "_add_test(${args})")
  get_property(armed DIRECTORY PROPERTY VELKOR_TIMEOUTS_ARMED)
  if(NOT armed)
    set_property(DIRECTORY PROPERTY VELKOR_TIMEOUTS_ARMED ON)
    cmake_language(DEFER CALL _velkor_directory_timeouts)
  endif()
endfunction()

# Scales the timeouts of the current directory's tests and notes the tests
# that have none.
function(_velkor_directory_timeouts)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(t IN LISTS tests)
    get_test_property(${t} TIMEOUT timeout)
    if(NOT timeout)
      set_property(GLOBAL APPEND PROPERTY VELKOR_TESTS_WITHOUT_TIMEOUT
                   "${t} (${CMAKE_CURRENT_SOURCE_DIR})")
      continue()
    elseif(NOT timeout MATCHES "^[0-9]+$" OR timeout EQUAL 0)
      set_property(GLOBAL APPEND PROPERTY VELKOR_TESTS_WITHOUT_TIMEOUT
                   "${t} (${CMAKE_CURRENT_SOURCE_DIR}): TIMEOUT \"${timeout}\"")
      continue()
    endif()
    # The cases' own time-outs run out in the same seconds in every
    # flavour: the normal build's TIMEOUT holds their sum.
    get_test_property(${t} VELKOR_CASE_TIMEOUTS declared)
    if(declared)
      set(sum 0)
      foreach(d IN LISTS declared)
        string(REGEX REPLACE "^.*=" "" secs "${d}")
        math(EXPR sum "${sum} + ${secs}")
      endforeach()
      if(timeout LESS sum)
        list(JOIN declared ", " text)
        set_property(GLOBAL APPEND PROPERTY VELKOR_TESTS_SHORT_TIMEOUT
                     "${t} (${CMAKE_CURRENT_SOURCE_DIR}): TIMEOUT ${timeout}, "
                     "its test cases declare ${sum} s (${text})")
      endif()
    endif()
    math(EXPR timeout "${timeout} * ${VELKOR_TIMEOUT_SCALE}")
    set_tests_properties(${t} PROPERTIES TIMEOUT ${timeout})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY VELKOR_TIMEOUT_DIRS ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

# Walks every directory's tests: a test without a whole number of seconds
# as its TIMEOUT, or one that bypassed the check above, stops the
# configuration.
function(velkor_check_test_timeouts)
  get_property(missing GLOBAL PROPERTY VELKOR_TESTS_WITHOUT_TIMEOUT)
  get_property(checked GLOBAL PROPERTY VELKOR_TIMEOUT_DIRS)
  set(dirs ${CMAKE_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(sub DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${sub})
    get_property(tests DIRECTORY ${dir} PROPERTY TESTS)
    if(tests AND NOT dir IN_LIST checked)
      foreach(t IN LISTS tests)
        list(APPEND missing "${t} (${dir}: its TIMEOUT was not checked)")
      endforeach()
    endif()
  endwhile()
  get_property(short GLOBAL PROPERTY VELKOR_TESTS_SHORT_TIMEOUT)
  if(missing OR short)
    set(text "")
    if(missing)
      list(JOIN missing "\n  " m)
      string(APPEND text "these tests have no TIMEOUT (set one, whole seconds "
                         "for the normal build; see cmake/Velkor.cmake):\n  ${m}\n")
    endif()
    if(short)
      list(JOIN short "\n  " m)
      string(APPEND text "the TIMEOUT of these tests does not hold the time-outs "
                         "their test cases declare (see cmake/Velkor.cmake):\n  ${m}\n")
    endif()
    message(FATAL_ERROR "${text}")
  endif()
endfunction()

# Stops the configuration unless time_t and off_t have 64 bits in C and in
# C++ with the given definitions, so that no flavour builds with a 32-bit
# time or file offset.
#   velkor_check_wide_types(DEFINITION ...)
function(velkor_check_wide_types)
  include(CheckCSourceCompiles)
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_DEFINITIONS "")
  foreach(d IN LISTS ARGN)
    list(APPEND CMAKE_REQUIRED_DEFINITIONS -D${d})
  endforeach()
  set(src "#include <sys/types.h>
#include <time.h>
typedef char velkor_time_has_64_bits[sizeof(time_t) == 8 ? 1 : -1];
typedef char velkor_off_has_64_bits[sizeof(off_t) == 8 ? 1 : -1];
int main(void) { return 0; }
")
  check_c_source_compiles("${src}" VELKOR_C_WIDE_TYPES)
  check_cxx_source_compiles("${src}" VELKOR_CXX_WIDE_TYPES)
  if(NOT VELKOR_C_WIDE_TYPES OR NOT VELKOR_CXX_WIDE_TYPES)
    message(FATAL_ERROR "time_t and off_t must have 64 bits with ${ARGN}: "
                        "the C library of ${CMAKE_C_COMPILER} does not give them")
  endif()
endfunction()
