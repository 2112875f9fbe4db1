// The module `orvik`: the core's calls as Python objects.
#include "convert.h"

PYBIND11_MODULE(orvik, module)
{
    orvik::python::AddBadDatFile(module);
    orvik::python::BindReading(module);
    orvik::python::BindWriting(module);
    module.attr("__version__") = ORVIK_VERSION;
}
