# The examples of docs/configuring.md applied to a fresh database of the real
# executable, against a libmodbus slave, an IEC 60870-5-104 station and the
# scripted MMS server. Without libmodbus-dev the test skips (and fails under
# CI).
scada_add_e2e_test(configuring_guide_e2e_tests
  SOURCES configuring_guide_e2e_test.cc
  LIBS server_device_iec60870 server_testing server_sessions mms_testing
    common_testing SQLite::SQLite3
  DEFINITIONS ${scada_modbus_peer_definitions}
  DEPENDS ${scada_modbus_peer_depends}
  TIMEOUT 120)
