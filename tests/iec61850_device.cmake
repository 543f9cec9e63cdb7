# IEC 61850 devices of the real executable against the scripted MMS server:
# association, report control blocks, reconnection, and a stop while the
# server stalls an association.
scada_add_e2e_test(iec61850_device_e2e_tests SOURCES iec61850_device_e2e_test.cc
  LIBS server_testing mms_testing common_testing SQLite::SQLite3
  TIMEOUT 90)
