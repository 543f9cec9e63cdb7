# The real executable polling a libmodbus slave through data items. The
# slave program is built with the MODBUS module's tests where libmodbus-dev
# is installed; without it the test skips (and fails under CI). One test
# also runs node-opcua against the executable's OPC UA endpoint.
scada_add_e2e_test(modbus_e2e_tests SOURCES modbus_e2e_test.cc
  LIBS server_testing server_sessions common_testing
  DEFINITIONS ${scada_modbus_peer_definitions}
  DEPENDS ${scada_modbus_peer_depends}
  TIMEOUT 120)
