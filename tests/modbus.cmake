# The real executable polling a libmodbus slave through data items. The
# slave program is built with the MODBUS module's tests where libmodbus-dev
# is installed; without it the test skips (and fails under CI).
set(scada_modbus_e2e_definitions)
set(scada_modbus_e2e_depends)
if(TARGET modbus_peer)
  set(scada_modbus_e2e_definitions
    MODBUS_PEER_PATH="$<TARGET_FILE:modbus_peer>")
  set(scada_modbus_e2e_depends modbus_peer)
endif()
scada_add_e2e_test(modbus_e2e_tests SOURCES modbus_e2e_test.cc
  LIBS server_testing server_sessions common_testing
  DEFINITIONS ${scada_modbus_e2e_definitions}
  DEPENDS ${scada_modbus_e2e_depends})
