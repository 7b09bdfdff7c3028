# Typing into the program's compose window under X11 (an X server such as Xvfb, real key events
# from xdotool) while the database is written behind: each key's delay from its X time stamp to
# its handling, the whole-file writes and the bytes they wrote, and how soon after the last key
# the recovery copy is on disk. Run under xvfb-run (see the program's head).
add_executable(typing_bench ${CMAKE_CURRENT_LIST_DIR}/typing_bench.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/gpghome.cpp ${PROJECT_SOURCE_DIR}/tests/support/coreenv.cpp)
target_link_libraries(typing_bench PRIVATE vnocore Qt6::Widgets)
target_include_directories(typing_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
