# The end-to-end suite needs the binary built against the loopback test site (scripts/e2e.sh does that in
# build/e2e). In a build folder configured that way, `ctest -L e2e` runs it too.
if(VELMORA_GTK AND VELMORA_SITE_ADDRESS STREQUAL "http://127.0.0.1:47613")
  find_program(VELMORA_XVFB_RUN xvfb-run)
  find_program(VELMORA_DBUS_RUN_SESSION dbus-run-session)
  if(VELMORA_XVFB_RUN AND VELMORA_DBUS_RUN_SESSION)
    add_test(NAME e2e
             COMMAND ${VELMORA_XVFB_RUN} -a -s "-screen 0 1600x1000x24 -nolisten tcp" ${VELMORA_DBUS_RUN_SESSION} --
                     /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/run_e2e.py --build ${PROJECT_BINARY_DIR})
    set_tests_properties(e2e PROPERTIES LABELS e2e TIMEOUT 1800)
  endif()
endif()
