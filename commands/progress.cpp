// Progress lines.
#include "progress.h"

#include <cstdio>

#include "fatal.h"
#include "platform.h"

// Long enough for any name a command shows in full.
static const std::size_t kShownName = 256;

void PrintProgress(const char* verb, const char* name)
{
    char shown[kShownName];
    orvik::MakePrintableName(name, shown, sizeof shown);
    char line[kShownName + 64];
    static_cast<void>(std::snprintf(line, sizeof line, "%s %13s ... ", verb, shown));
    WriteStdout(line);
}

void PrintDone()
{
    WriteStdout("DONE\n");
}
