# Instrumented builds, each in its own build folder.
#
# TORVANE_SANITIZE: every program and library of ours with AddressSanitizer, UndefinedBehaviorSanitizer
# and leak detection; any report ends the program with a failure (no recovery), so ctest fails on it.
# Peers we do not build (GStreamer, ffmpeg, Python) run uninstrumented.
#
# TORVANE_FUZZ: the libFuzzer targets under tests/fuzz, built with clang (CC=clang CXX=clang++).
# Every library is compiled with -fsanitize=fuzzer-no-link for coverage; only the fuzz programs
# link libFuzzer's main.
option(TORVANE_SANITIZE "Build with AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer" OFF)
option(TORVANE_FUZZ "Build the libFuzzer targets instead of the tests (needs clang)" OFF)

set(TORVANE_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

# Every program of ours gets the sanitizers' start options compiled in (see the file).
set(TORVANE_SANITIZER_DEFAULTS ${CMAKE_CURRENT_LIST_DIR}/SanitizerDefaults.cpp)
function(torvane_sanitizer_defaults target)
  if(TORVANE_SANITIZE OR TORVANE_FUZZ)
    target_sources(${target} PRIVATE ${TORVANE_SANITIZER_DEFAULTS})
  endif()
endfunction()

if(TORVANE_SANITIZE AND TORVANE_FUZZ)
  message(FATAL_ERROR "TORVANE_SANITIZE and TORVANE_FUZZ go in separate build folders")
endif()

if(TORVANE_SANITIZE)
  add_compile_options(${TORVANE_SANITIZERS})
  # GCC's flow analysis sees the sanitizers' checks as paths on which values stay unset and warns
  # about std::function inside <regex>; the plain build keeps the warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  add_link_options(-fsanitize=address,undefined)
endif()

if(TORVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TORVANE_FUZZ needs clang: configure with CC=clang CXX=clang++")
  endif()
  add_compile_options(${TORVANE_SANITIZERS} -fsanitize=fuzzer-no-link)
  add_link_options(-fsanitize=address,undefined)
endif()
