# The real window's test hooks (see src/platform/test_hooks.h) exist only in builds with the tests.
if(CORVEXA_TESTS)
  target_compile_definitions(corvexa_lib PUBLIC CORVEXA_TEST_HOOKS=1)
endif()
