// Builds the precompiled header that every test reuses (see murvex_add_test); holds no tests.
