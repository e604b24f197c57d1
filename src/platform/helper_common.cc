#include "platform/helper.h"

namespace calvane::platform {

const Error kErrProgramNotFound = Error::Sentinel("program not found");

}  // namespace calvane::platform
