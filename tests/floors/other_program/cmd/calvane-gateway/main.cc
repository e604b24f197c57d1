#include "gateway/server.h"
#include "multipull/engine/receiver.h"
