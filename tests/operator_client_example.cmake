# The operator client example of the docs (docs/examples/operator_client.py)
# against the real executable. Needs python3 with Debian's python3-protobuf
# and protoc; without them the test skips (and fails under CI).
scada_add_e2e_test(operator_client_example_e2e_tests
  SOURCES operator_client_example_e2e_test.cc
  LIBS common_testing SQLite::SQLite3
  TIMEOUT 180)
