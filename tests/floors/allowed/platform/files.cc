// The platform folder is where the system headers belong.
#include <unistd.h>
#include <windows.h>

#include "base/error.h"
