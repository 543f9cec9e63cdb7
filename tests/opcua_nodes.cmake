# The OPC UA end-to-end tests write a configuration of a few thousand nodes
# straight into the SQLite file.
if(TARGET opcua_e2e_tests)
  target_link_libraries(opcua_e2e_tests PRIVATE SQLite::SQLite3)
endif()
