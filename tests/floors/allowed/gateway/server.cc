#include "gateway/server.h"
#include "upstream/upstream.h"
#include "tarplan/range.h"
