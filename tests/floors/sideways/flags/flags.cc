#include "dotenv/dotenv.h"
