# Tests of this platform in a real web view. They link the toolkit, so they are built here and not with the
# toolkit-free platform tests; ".cc" keeps them out of that program's source glob.
if(VELMORA_TESTS AND TARGET velmora_platform_gtk)
  find_package(GTest)
  find_program(VELMORA_GTK_XVFB_RUN xvfb-run)
  find_program(VELMORA_GTK_DBUS_RUN_SESSION dbus-run-session)
  file(GLOB velmora_gtk_test_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/unit/platform/gtk_*.cc)
  if(GTest_FOUND AND velmora_gtk_test_sources AND VELMORA_GTK_XVFB_RUN AND VELMORA_GTK_DBUS_RUN_SESSION)
    add_executable(velmora_gtk_tests ${velmora_gtk_test_sources})
    target_link_libraries(velmora_gtk_tests PRIVATE velmora_platform_gtk GTest::gtest GTest::gtest_main)
    velmora_target(velmora_gtk_tests)
    # Registered on the top directory once it has enabled testing, which happens after the sources are read.
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL add_test NAME gtk_platform
                   COMMAND ${VELMORA_GTK_XVFB_RUN} -a -s "-screen 0 1280x1024x24 -nolisten tcp"
                           ${VELMORA_GTK_DBUS_RUN_SESSION} -- $<TARGET_FILE:velmora_gtk_tests>)
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL set_tests_properties gtk_platform
                   PROPERTIES LABELS unit TIMEOUT 300)
  endif()
endif()
