# Test code is compiled without optimisation: the code under test keeps its
# build type's flags (and its sanitizers), while the test sources, which
# spend most of their compile time in GoogleTest's macros and gain nothing
# at run time from -O2, build several times faster. Applied after every
# directory is added, so a new test binary or test-support library gets it
# by being declared:
#   - a test binary (an executable linking GoogleTest) is compiled at -O0 as
#     a whole; one that links GoogleMock and has three or more C++ sources,
#     or has ten or more, precompiles GoogleTest (and GoogleMock) once for
#     all of them;
#   - any other source under a tests/ folder is compiled at -O0.

function(_lumivant_targets_of dir out)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(sub IN LISTS subdirs)
        _lumivant_targets_of(${sub} more)
        list(APPEND targets ${more})
    endforeach()
    set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(lumivant_unoptimised_test_code)
    _lumivant_targets_of(${CMAKE_SOURCE_DIR} targets)
    set(done "")
    foreach(t IN LISTS targets)
        get_target_property(type ${t} TYPE)
        if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY|MODULE_LIBRARY)$")
            continue()
        endif()
        get_target_property(srcs ${t} SOURCES)
        get_target_property(tdir ${t} SOURCE_DIR)
        get_target_property(libs ${t} LINK_LIBRARIES)
        if(NOT libs)
            set(libs "")
        endif()

        if(type STREQUAL "EXECUTABLE" AND libs MATCHES "(^|;)[^;]*(gtest|gmock)[^;]*")
            target_compile_options(${t} PRIVATE -O0)
            set(cxx 0)
            foreach(s IN LISTS srcs)
                if(s MATCHES "\\.(cc|cpp|cxx)$")
                    math(EXPR cxx "${cxx} + 1")
                endif()
            endforeach()
            # A precompiled header is read from disk (about 100 MB with the
            # sanitizers and debug info) by every source: it pays where
            # GoogleMock is parsed, or with many sources.
            set(heavy FALSE)
            if(libs MATCHES "gmock" AND cxx GREATER_EQUAL 3)
                set(heavy TRUE)
            elseif(cxx GREATER_EQUAL 10)
                set(heavy TRUE)
            endif()
            if(heavy)
                set(pch "$<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h>>")
                if(libs MATCHES "gmock")
                    list(APPEND pch "$<$<COMPILE_LANGUAGE:CXX>:<gmock/gmock.h>>")
                endif()
                target_precompile_headers(${t} PRIVATE ${pch})
            endif()
            continue()
        endif()

        foreach(s IN LISTS srcs)
            if(s MATCHES "^\\$<" OR NOT s MATCHES "\\.(c|cc|cpp|cxx)$")
                continue()
            endif()
            get_filename_component(abs ${s} ABSOLUTE BASE_DIR ${tdir})
            file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
            if(NOT rel MATCHES "^(tests|[^.][^/]*(/[^/]+)*/tests)/")
                continue()
            endif()
            # Source properties belong to a directory: once per directory.
            if("${tdir}|${abs}" IN_LIST done)
                continue()
            endif()
            list(APPEND done "${tdir}|${abs}")
            set_property(SOURCE ${abs} TARGET_DIRECTORY ${t} APPEND PROPERTY COMPILE_OPTIONS -O0)
        endforeach()
    endforeach()
endfunction()
