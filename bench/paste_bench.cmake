# Pasting one unbroken line of 2 MB into the compose window under X11 (an X server such as Xvfb,
# real key events from xdotool): how soon the paste is answered, the delays of the keys typed
# meanwhile and after, and the real program ended by SIGTERM while the paste is answered (its
# recovery copy on disk, its end). Run under xvfb-run (see the program's head).
add_executable(paste_bench ${CMAKE_CURRENT_LIST_DIR}/paste_bench.cpp)
target_link_libraries(paste_bench PRIVATE vnocore Qt6::Widgets)
target_include_directories(paste_bench PRIVATE ${PROJECT_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
target_compile_definitions(paste_bench PRIVATE VNO_PROGRAM="$<TARGET_FILE:vno>")
add_dependencies(paste_bench vno)
