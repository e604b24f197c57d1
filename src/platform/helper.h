// Running a small helper program that answers one question on standard
// output (credential helpers).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace calvane::platform {

struct HelperOutput {
  int exit_code = 0;
  std::string out;  // standard output, at most the limit asked for
};

// "program not found": argv[0] is nowhere on PATH.
extern const Error kErrProgramNotFound;

// Runs argv[0] (searched on PATH) with input on its standard input and its
// standard error discarded. Output beyond max_out bytes is dropped; after
// timeout the program is killed and the run fails.
Result<HelperOutput> RunHelper(const std::vector<std::string>& argv, std::string_view input, size_t max_out,
                               std::chrono::milliseconds timeout);

}  // namespace calvane::platform
