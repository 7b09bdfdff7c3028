# The crash soak: a plain program (not Google Benchmark) whose children are killed while they
# save, pack and switch Secure Mode, or (--mode=mail) while they queue and send to the SMTP test
# peer; the database is checked with the store tests' image checker. Its short versions are tests.
add_executable(crash_soak ${CMAKE_CURRENT_LIST_DIR}/crash_soak.cpp ${CMAKE_CURRENT_LIST_DIR}/soak.h
  ${PROJECT_SOURCE_DIR}/tests/store/imagecheck.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/gpghome.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/testutil.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/coreenv.cpp)
target_link_libraries(crash_soak PRIVATE vnocore Qt6::Widgets ZLIB::ZLIB)
target_include_directories(crash_soak PRIVATE ${PROJECT_SOURCE_DIR}/tests
  ${PROJECT_SOURCE_DIR}/tests/store ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(crash_soak PRIVATE VNO_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}/tests"
  VNO_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/data/remailer" VNO_PYTHON="/usr/bin/python3")
if(VNO_BUILD_TESTS)
  add_test(NAME CrashSoak.TwentyKills COMMAND crash_soak --rounds=20 --messages=2000 --seed=7)
  set_tests_properties(CrashSoak.TwentyKills PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen" LABELS "soak" TIMEOUT 600)
  add_test(NAME CrashSoak.MailKills COMMAND crash_soak --mode=mail --rounds=10 --window-ms=6000 --seed=7)
  set_tests_properties(CrashSoak.MailKills PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen" LABELS "net;soak" TIMEOUT 600)
endif()
