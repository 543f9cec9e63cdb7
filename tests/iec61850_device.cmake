# IEC 61850 devices of the real executable against the scripted MMS server:
# association, report control blocks, reconnection, a stop while the server
# stalls an association, and an operator client on the device's model.
scada_add_e2e_test(iec61850_device_e2e_tests SOURCES iec61850_device_e2e_test.cc
  LIBS server_testing server_sessions mms_testing common_testing
    SQLite::SQLite3
  TIMEOUT 90)
