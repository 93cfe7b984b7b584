# The wizard's window: start-up to a visible window, and paint gaps during a slow token write.
if(TARGET brelo_testsupport AND TARGET brelo_wizard)
  find_package(Qt6 REQUIRED COMPONENTS Test)
  add_executable(bench_wizard ${CMAKE_CURRENT_LIST_DIR}/bench_wizard.cpp)
  target_link_libraries(bench_wizard PRIVATE brelo_transfer_services brelo_wizard brelo_testsupport Qt6::Test)
  target_compile_definitions(bench_wizard PRIVATE
    BRELO_MAKE_KEY_FOLDER="${PROJECT_SOURCE_DIR}/tests/support/make_key_folder.sh")
endif()
