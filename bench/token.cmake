# WriteKeysProc end to end on a SoftHSM2 token, beside the same PKCS#11 calls made directly.
if(TARGET brelo_testsupport)
  add_executable(bench_token ${CMAKE_CURRENT_LIST_DIR}/bench_token.cpp)
  target_link_libraries(bench_token PRIVATE brelo_token brelo_testsupport benchmark::benchmark)
  # The whole command is brelo-keytool itself, run on a key folder the test script makes.
  target_compile_definitions(bench_token PRIVATE
    BRELO_KEYTOOL="$<TARGET_FILE:brelo-keytool>"
    BRELO_MAKE_KEY_FOLDER="${PROJECT_SOURCE_DIR}/tests/support/make_key_folder.sh")
  add_dependencies(bench_token brelo-keytool)
endif()
