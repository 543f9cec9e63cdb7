# IEC 60870-5-104 links of the real executable against stations and a
# master built from our own engines, with a tshark check of the exchange.
scada_add_e2e_test(iec60870_e2e_tests SOURCES iec60870_e2e_test.cc
  LIBS server_device_iec60870 server_testing server_sessions common_testing
    SQLite::SQLite3
  TIMEOUT 120)
