# Test code is compiled without optimisation: the code under test keeps its
# build type's flags (and its sanitizers), while the test sources, which
# spend most of their compile time in GoogleTest's macros and gain nothing
# at run time from -O2, build several times faster. Applied after every
# directory is added, to every source under a tests/ folder, so a new test
# binary or test-support library gets it by being declared.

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
