# Opening and walking a database image (store engine only).
vno_add_fuzzer(fuzz_dbs
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_dbs.cpp ${PROJECT_SOURCE_DIR}/src/store/dbs.cpp
  LIBS vno_ui vno_text ZLIB::ZLIB)
set_target_properties(fuzz_dbs PROPERTIES AUTOMOC OFF AUTOUIC OFF)
