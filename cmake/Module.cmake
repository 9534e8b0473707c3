# torvane_module(NAME DEPS...): a static library of every .cpp in the current folder.
# Sources are globbed so that adding a file needs no edit here.
function(torvane_module name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT sources)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARGN})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARGN})
endfunction()

# torvane_test(PREFIX DEPS...): one GoogleTest program for each *_test.cpp in the current folder,
# named PREFIX_<file stem>, so that one unfinished test file never stops the others from building.
function(torvane_test prefix)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  include(GoogleTest)
  foreach(source ${sources})
    get_filename_component(stem ${source} NAME_WE)
    set(name ${prefix}_${stem})
    add_executable(${name} ${source})
    torvane_sanitizer_defaults(${name})
    target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    target_compile_definitions(${name} PRIVATE
      TORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      TORVANE_BINARY_DIR="${PROJECT_BINARY_DIR}"
      TORVANE_PLUGIN_PATH="$<TARGET_FILE:Torvane>")
    # Only programs that load the plug-in wait for it, so a broken plug-in link stops no other test.
    file(READ ${source} text)
    string(FIND "${text}" "TORVANE_PLUGIN_PATH" uses_plugin)
    if(NOT uses_plugin EQUAL -1)
      add_dependencies(${name} Torvane)
    endif()
    # A program that drives many real peers at once (GStreamer pipelines, encoders) says so with the
    # marker "heavy peer test"; ctest then runs it alone, so the load of others cannot starve its peers.
    string(FIND "${text}" "heavy peer test" heavy)
    if(heavy EQUAL -1)
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
    else()
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
    endif()
  endforeach()
endfunction()
