// The whole platform layer, for the programs: the file layer the core stands
// on and the console and process layer only the programs use.
#pragma once

#include "files.h"
#include "process.h"
