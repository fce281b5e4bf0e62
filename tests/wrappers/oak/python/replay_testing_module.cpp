// Test-only module: the configuration text that murvex.Replay hands to the engine builder.
#include <pybind11/pybind11.h>

#include "wrappers/oak/python/configuration_yaml.hpp"

PYBIND11_MODULE(murvex_replay_testing, module) { module.def("configurationYaml", &python::configurationYaml); }
