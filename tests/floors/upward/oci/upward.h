#pragma once
#include "base/error.h"
#include "multipull/engine/scheduler.h"
