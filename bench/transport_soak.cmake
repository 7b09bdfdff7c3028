# The transport soak: a plain program (not Google Benchmark) that runs the sending session
# against the fault-injecting SMTP peer; the remailer keys of the test network are cached in the
# build tree. Its 50-message version is a test.
add_executable(transport_soak ${CMAKE_CURRENT_LIST_DIR}/transport_soak.cpp ${CMAKE_CURRENT_LIST_DIR}/soak.h
  ${PROJECT_SOURCE_DIR}/tests/platform/mixlib/remailersim.cpp
  ${PROJECT_SOURCE_DIR}/tests/platform/net/netpeers.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/testutil.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/coreenv.cpp)
target_link_libraries(transport_soak PRIVATE vnocore Qt6::Widgets Qt6::Network)
target_include_directories(transport_soak PRIVATE ${PROJECT_SOURCE_DIR}/tests
  ${PROJECT_SOURCE_DIR}/tests/platform/net ${PROJECT_SOURCE_DIR}/src)
target_compile_definitions(transport_soak PRIVATE
  VNO_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}/tests"
  VNO_FIXTURES_DIR="${PROJECT_SOURCE_DIR}/tests/data/remailer"
  VNO_PYTHON="/usr/bin/python3"
  VNO_MIXLIB_KEYCACHE="${CMAKE_CURRENT_BINARY_DIR}/transport_soak-testkeys.pem")
if(VNO_BUILD_TESTS)
  # A short stall time-out keeps the stalls of the peer cheap; four jobs share the messages.
  add_test(NAME TransportSoak.FiftyMessages
    COMMAND transport_soak --messages=50 --seed=7 --timeout-ms=1000 --jobs=4)
  set_tests_properties(TransportSoak.FiftyMessages PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen" LABELS "net;soak" TIMEOUT 600)
endif()
