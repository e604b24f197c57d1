// A file outside the platform folder that calls the system directly.
#include <sys/stat.h>

#include <string>
