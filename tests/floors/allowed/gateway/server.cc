#include "gateway/server.h"
#include "multipull/upstream/upstream.h"
#include "tarplan/range.h"
