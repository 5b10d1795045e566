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
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL add_test NAME lx_platform COMMAND $<TARGET_FILE:velmora_lx_tests>)
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL set_tests_properties lx_platform PROPERTIES LABELS unit)
  endif()
endif()
