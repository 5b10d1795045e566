# Tests of the lx implementation. ".cxx" keeps them out of the other programs' source globs.
if(VELMORA_TESTS AND TARGET velmora_platform_lx)
  find_package(GTest)
  file(GLOB velmora_lx_test_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/unit/platform/gtk_lx_*.cxx)
  if(GTest_FOUND AND velmora_lx_test_sources)
    add_executable(velmora_lx_tests ${velmora_lx_test_sources})
    target_link_libraries(velmora_lx_tests PRIVATE velmora_platform_lx PkgConfig::GTK PkgConfig::WEBKIT GTest::gtest
                                                   GTest::gtest_main)
    velmora_target(velmora_lx_tests)
    target_compile_options(velmora_lx_tests PRIVATE ${VELMORA_GTK_RELAXED})
    # The bridge test needs a display and a session bus; they are made for it when the tools are there.
    find_program(VELMORA_LX_XVFB_RUN xvfb-run)
    find_program(VELMORA_LX_DBUS_RUN_SESSION dbus-run-session)
    if(VELMORA_LX_XVFB_RUN AND VELMORA_LX_DBUS_RUN_SESSION)
      set(VELMORA_LX_TEST_COMMAND ${VELMORA_LX_XVFB_RUN} -a -s "-screen 0 1280x1024x24 -nolisten tcp"
                                  ${VELMORA_LX_DBUS_RUN_SESSION} -- $<TARGET_FILE:velmora_lx_tests> CACHE INTERNAL "")
    else()
      set(VELMORA_LX_TEST_COMMAND $<TARGET_FILE:velmora_lx_tests> CACHE INTERNAL "")
    endif()
    # A deferred call reads variables where it runs, in the top directory: the command is kept in the cache.
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL add_test NAME lx_platform COMMAND ${VELMORA_LX_TEST_COMMAND})
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL set_tests_properties lx_platform PROPERTIES LABELS unit TIMEOUT 300)
  endif()
endif()
