# The IPv4 settings talk to NetworkManager over D-Bus with sdbus-c++.
find_package(sdbus-c++ REQUIRED)
target_link_libraries(recorder_core PUBLIC SDBusCpp::sdbus-c++)
target_link_libraries(recorder_core_checked PUBLIC SDBusCpp::sdbus-c++)
