# Monitored items of the real executable's OPC UA endpoint with node-opcua:
# a configured simulation signal, a missing node, deletion of items,
# subscriptions and the session, with a tshark check of the exchange; and a
# client's whole walk of a configured plant's address space.
scada_add_e2e_test(opcua_monitored_item_e2e_tests
  SOURCES opcua_monitored_item_e2e_test.cc
  LIBS server_testing server_opcua_stack_testing common_testing
  TIMEOUT 120)
