# kestrix_add_library(name DEPENDS lib...)
# Builds the static library kestrix_<name> from every source of the calling folder.
function(kestrix_add_library name)
    cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
                                        ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    add_library(kestrix_${name} STATIC ${sources})
    target_include_directories(kestrix_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(kestrix_${name} PUBLIC ${ARG_DEPENDS})
endfunction()

# kestrix_add_tests(DEPENDS lib...)
# Every tst_*.cpp of the calling folder becomes one QtTest program and one CTest test; the
# helpers of tests/common are on its include path.
# The programs land beside kestrix, zip, unzip and kestrix.ini in the build directory.
function(kestrix_add_tests)
    cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tst_*.cpp)
    foreach(test_source ${tests})
        get_filename_component(test_name ${test_source} NAME_WE)
        add_executable(${test_name} ${test_source})
        target_link_libraries(${test_name} PRIVATE ${ARG_DEPENDS} Qt5::Test)
        target_include_directories(${test_name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)
        add_test(NAME ${test_name} COMMAND ${test_name})
        set_tests_properties(${test_name} PROPERTIES
            ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
            TIMEOUT 600)
    endforeach()
endfunction()
