# A smoke run of the crowd harness (scripts/crowd/crowd.py) against the real
# executable: the idle shape for a few seconds, root and honest clients at
# both doors. It needs a python3 that imports Debian's python3-protobuf, and
# protoc; without them the test is not defined.
find_program(SCADA_CROWD_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT SCADA_CROWD_PYTHON3)
  find_program(SCADA_CROWD_PYTHON3 python3)
endif()
find_program(SCADA_CROWD_PROTOC protoc)
if(SCADA_CROWD_PYTHON3 AND SCADA_CROWD_PROTOC)
  execute_process(COMMAND ${SCADA_CROWD_PYTHON3} -c "import google.protobuf"
                  RESULT_VARIABLE scada_crowd_protobuf OUTPUT_QUIET
                  ERROR_QUIET)
  if(scada_crowd_protobuf EQUAL 0)
    add_test(NAME crowd_harness_smoke
             COMMAND ${SCADA_CROWD_PYTHON3}
                     ${PROJECT_SOURCE_DIR}/scripts/crowd/crowd.py
                     --server $<TARGET_FILE:scada_server>
                     --quick --only idle --expect)
    set_tests_properties(crowd_harness_smoke PROPERTIES TIMEOUT 60
      LABELS e2e FIXTURES_REQUIRED default_ports_held)
  endif()
endif()
