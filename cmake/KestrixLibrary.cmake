# kestrix_add_library(name SOURCES file... DEPENDS lib...)
# Builds the static library kestrix_<name> from the listed sources of the calling folder.
function(kestrix_add_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
    add_library(kestrix_${name} STATIC ${ARG_SOURCES})
    target_include_directories(kestrix_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(kestrix_${name} PUBLIC ${ARG_DEPENDS})
endfunction()

# kestrix_add_tests(TESTS tst_name... DEPENDS lib... [NEEDS target...])
# Each listed tst_<name>.cpp of the calling folder becomes one QtTest program and one CTest
# test; the helpers of tests/common are on its include path, and every target in NEEDS is
# built before it (the program itself, for tests that run it as a process).
# The programs land beside kestrix, zip, unzip and kestrix.ini in the build directory.
function(kestrix_add_tests)
    cmake_parse_arguments(ARG "" "" "TESTS;DEPENDS;NEEDS" ${ARGN})
    foreach(test_name ${ARG_TESTS})
        add_executable(${test_name} ${test_name}.cpp)
        target_link_libraries(${test_name} PRIVATE ${ARG_DEPENDS} Qt5::Test)
        target_include_directories(${test_name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)
        if(ARG_NEEDS)
            add_dependencies(${test_name} ${ARG_NEEDS})
        endif()
        add_test(NAME ${test_name} COMMAND ${test_name})
        # The settings of the program under test (the window's place) never are the user's.
        set_tests_properties(${test_name} PROPERTIES
            ENVIRONMENT "QT_QPA_PLATFORM=offscreen;XDG_CONFIG_HOME=${PROJECT_BINARY_DIR}/test-settings"
            TIMEOUT 600)
    endforeach()
endfunction()
