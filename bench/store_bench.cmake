vno_add_bench(store_bench ${CMAKE_CURRENT_LIST_DIR}/store_bench.cpp)
# The same work through SQLite in the same run, for comparison (the program does not use it).
find_package(SQLite3)
if(SQLite3_FOUND)
  target_link_libraries(store_bench PRIVATE SQLite::SQLite3)
  target_compile_definitions(store_bench PRIVATE VNO_SQLITE_PEER=1)
else()
  message(STATUS "store_bench: built without its SQLite peer (libsqlite3-dev is missing)")
endif()
