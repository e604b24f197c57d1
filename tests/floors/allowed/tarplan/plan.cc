#include "tarplan/plan.h"
#include "oci/image.h"
#include <vector>
