# Start-up to the first window: the real program against a bare Qt program, both run as child
# processes with a preloaded library that reports the first painted window.
add_library(startup_shim MODULE ${CMAKE_CURRENT_LIST_DIR}/startup_shim.cpp)
target_link_libraries(startup_shim PRIVATE Qt6::Widgets)
add_executable(startup_bare ${CMAKE_CURRENT_LIST_DIR}/startup_bare.cpp)
target_link_libraries(startup_bare PRIVATE Qt6::Widgets)
vno_add_bench(startup_bench ${CMAKE_CURRENT_LIST_DIR}/startup_bench.cpp)
add_dependencies(startup_bench vno startup_bare startup_shim)
target_compile_definitions(startup_bench PRIVATE VNO_PROGRAM="$<TARGET_FILE:vno>"
  VNO_BARE_PROGRAM="$<TARGET_FILE:startup_bare>" VNO_STARTUP_SHIM="$<TARGET_FILE:startup_shim>")
