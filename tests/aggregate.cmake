# Aggregates over real history, subscribed by an operator client of the
# real executable.
scada_add_e2e_test(aggregate_e2e_tests SOURCES aggregate_e2e_test.cc
  LIBS server_testing server_sessions)
