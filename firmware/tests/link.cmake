# The link tests play Linux's end with linkpeer (sim/linkpeer).
target_link_libraries(fw_tests PRIVATE linkpeer_lib)
