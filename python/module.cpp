// The extension `orvik._orvik`: the core's calls as Python objects, which
// the package `orvik` gives their public names.
#include "convert.h"

PYBIND11_MODULE(_orvik, module)
{
    // Each docstring begins with its signature as Python writes one, which
    // help() and inspect.signature() read; pybind11's own would name the
    // C++ types (handle, object).
    pybind11::options options;
    options.disable_function_signatures();
    orvik::python::AddBadDatFile(module);
    orvik::python::BindReading(module);
    orvik::python::BindWriting(module);
    module.attr("__version__") = ORVIK_VERSION;
}
