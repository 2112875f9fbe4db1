// The extension `orvik._orvik`: the core's calls as Python objects, which
// the package `orvik` gives their public names.
#include "convert.h"

PYBIND11_MODULE(_orvik, module)
{
    orvik::python::AddBadDatFile(module);
    orvik::python::BindReading(module);
    orvik::python::BindWriting(module);
    module.attr("__version__") = ORVIK_VERSION;
}
