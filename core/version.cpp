// The library's version at run time.
#include "orvik/version.h"

namespace orvik {

const char* GetVersion()
{
    return ORVIK_VERSION_STRING;
}

} // namespace orvik
