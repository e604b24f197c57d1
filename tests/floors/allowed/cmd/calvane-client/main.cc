#include "clientui/server.h"
#include "multipull/pull/pull.h"
#include "httplib.h"
