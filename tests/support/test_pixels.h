#pragma once

// The pixels of the tests' photos are made optimised and uninstrumented in every build: under the
// sanitizers the tests' own code is compiled without optimisation, and a 48 MP photo took 16 s there
// (none of the program's code runs in these loops).
#if defined(__GNUC__) && !defined(__clang__)
#define CORVEXA_TEST_PIXELS __attribute__((optimize("O2"), no_sanitize("address", "undefined")))
#else
#define CORVEXA_TEST_PIXELS __attribute__((no_sanitize("address", "undefined")))
#endif
