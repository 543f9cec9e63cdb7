# Node management through an operator client and the password file at
# start-up, on the real executable.
scada_add_e2e_test(node_management_e2e_tests
  SOURCES node_management_e2e_test.cc
  LIBS server_testing server_sessions
  TIMEOUT 120)
