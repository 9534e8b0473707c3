# torvane_module(NAME DEPS... [SUBDIRS folder...]): a static library of every .cpp in the current
# folder and the named subfolders. Sources are globbed so that adding a file needs no edit here.
function(torvane_module name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SUBDIRS")
  set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(sub ${arg_SUBDIRS})
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${patterns})
  if(NOT sources)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${arg_UNPARSED_ARGUMENTS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${arg_UNPARSED_ARGUMENTS})
endfunction()

# torvane_test(PREFIX DEPS... [PLUGIN stem...] [HEAVY stem...]): one GoogleTest program for each
# *_test.cpp in the current folder, named PREFIX_<file stem>, so that one unfinished test file never
# stops the others from building. PLUGIN names the programs that load the plug-in: only they wait for
# it, so a broken plug-in link stops no other test. HEAVY names the programs that drive many real peers
# at once (GStreamer pipelines, encoders): ctest runs them alone, so the load of others cannot starve
# their peers.
function(torvane_test prefix)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "PLUGIN;HEAVY")
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  include(GoogleTest)
  set(stems)
  foreach(source ${sources})
    get_filename_component(stem ${source} NAME_WE)
    list(APPEND stems ${stem})
  endforeach()
  foreach(listed ${arg_PLUGIN} ${arg_HEAVY})
    if(NOT listed IN_LIST stems)
      message(FATAL_ERROR "torvane_test(${prefix}): no ${listed}.cpp in ${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
  endforeach()
  foreach(stem ${stems})
    set(name ${prefix}_${stem})
    add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/${stem}.cpp)
    torvane_sanitizer_defaults(${name})
    target_link_libraries(${name} PRIVATE ${arg_UNPARSED_ARGUMENTS} GTest::gtest GTest::gtest_main GTest::gmock
      Threads::Threads)
    target_compile_definitions(${name} PRIVATE
      TORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      TORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}"
      TORVANE_PLUGIN_PATH="$<TARGET_FILE:Torvane>")
    if(stem IN_LIST arg_PLUGIN)
      add_dependencies(${name} Torvane)
    endif()
    if(stem IN_LIST arg_HEAVY)
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
    else()
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    endif()
  endforeach()
endfunction()
