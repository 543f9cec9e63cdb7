# The default configuration driver ("configuration.gb") under real processes:
# the server executable, a driver program that streams changes through the
# database until it is killed, and an in-process server beside SQLite.
add_executable(configuration_change_driver
  ${CMAKE_CURRENT_LIST_DIR}/configuration_change_driver.cc)
target_link_libraries(configuration_change_driver PRIVATE
  server_storage_configuration)
scada_add_e2e_test(configuration_store_e2e_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/configuration_store_e2e_test.cc
  LIBS server_testing server_node_managers server_storage_configuration
    server_storage_objectdb common_testing
  DEFINITIONS
    CONFIGURATION_CHANGE_DRIVER_PATH="$<TARGET_FILE:configuration_change_driver>"
  DEPENDS configuration_change_driver
  TIMEOUT 300)
