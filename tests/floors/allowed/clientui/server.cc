#include "sse/broker.h"
#include "multipull/engine/progress.h"
