# Register a library to be linked into the application executables.
function(hm_app_link)
  set_property(GLOBAL APPEND PROPERTY HM_APP_LIBS ${ARGN})
endfunction()

# A GoogleTest executable registered with CTest.
#   hm_add_gtest(name SOURCES a.cpp b.cpp LIBS x y [LABELS l] [TIMEOUT s])
function(hm_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# The product executable and, built from the same objects, a test build that
# lets WebKitWebDriver drive the window (only the shell differs).
function(hm_define_executables)
  get_property(_libs GLOBAL PROPERTY HM_APP_LIBS)
  add_executable(heliomark-control-center ${CMAKE_SOURCE_DIR}/src/main/main.cpp)
  target_link_libraries(heliomark-control-center PRIVATE hm_main ${_libs} hm_shell)
  add_executable(heliomark-control-center-automation ${CMAKE_SOURCE_DIR}/src/main/main.cpp)
  target_link_libraries(heliomark-control-center-automation PRIVATE hm_main ${_libs} hm_shell_automation)
endfunction()
