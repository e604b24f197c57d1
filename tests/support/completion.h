// Runs a generated bash completion in bash itself, as a shell would on Tab.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "support/process.h"

namespace calvane::testing {

// Sources script in dir, sets the command line words (the last one being
// completed) and calls function; the words it offers.
inline std::vector<std::string> BashComplete(const std::filesystem::path& dir, const std::string& script,
                                             const std::string& function, const std::vector<std::string>& words) {
  std::string quoted;
  for (const auto& w : words) quoted += " '" + w + "'";
  std::string command = "cd '" + dir.string() + "' && source './" + script + "' && COMP_WORDS=(" + quoted +
                        ") && COMP_CWORD=" + std::to_string(words.size() - 1) + " && " + function +
                        " && printf '%s\\n' \"${COMPREPLY[@]}\"";
  auto r = Run({"bash", "--norc", "--noprofile", "-c", command});
  EXPECT_EQ(r.code, 0) << r.output;
  return Split(r.output, "\n");
}

}  // namespace calvane::testing
