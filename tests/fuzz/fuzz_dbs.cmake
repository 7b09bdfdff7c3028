# Opening and walking a database image (store engine only).
vno_add_fuzzer(fuzz_dbs
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_dbs.cpp ${PROJECT_SOURCE_DIR}/src/store/dbs.cpp
    ${PROJECT_SOURCE_DIR}/src/store/dbscheck.cpp ${PROJECT_SOURCE_DIR}/src/store/dbsformat.cpp
    ${PROJECT_SOURCE_DIR}/src/store/dbsindex.cpp ${PROJECT_SOURCE_DIR}/src/store/dbsmem.cpp
    ${PROJECT_SOURCE_DIR}/src/store/dbsread.cpp ${PROJECT_SOURCE_DIR}/src/store/dbstrail.cpp
    ${PROJECT_SOURCE_DIR}/src/store/dbswalk.cpp
  LIBS vno_ui vno_text ZLIB::ZLIB)
set_target_properties(fuzz_dbs PROPERTIES AUTOMOC OFF AUTOUIC OFF)
