// An Environment for tests: variables from a map, deployment settings from
// a record, with a count of how often the deployment was read.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "cmd/calvane-client/cli.h"

namespace calvane::cli {

struct FakeEnv {
  std::map<std::string, std::string> vars;
  Deployment deployment;
  Error deployment_error;
  std::shared_ptr<int> deployment_reads = std::make_shared<int>(0);
  // What standard input holds; unset: nothing to read.
  std::optional<std::string> stdin_line;

  Environment Get() const {
    auto vars_copy = vars;
    auto d = deployment;
    auto e = deployment_error;
    auto reads = deployment_reads;
    auto line = stdin_line;
    return Environment{
        [vars_copy](const std::string& n) -> std::optional<std::string> {
          auto it = vars_copy.find(n);
          return it == vars_copy.end() ? std::nullopt : std::optional<std::string>(it->second);
        },
        [d, e, reads]() -> Result<Deployment> {
          ++*reads;
          if (e) return Fail(e);
          return d;
        },
        [line](std::string_view) -> Result<std::string> {
          if (!line) return Fail("read standard input: end of file");
          return *line;
        },
    };
  }
};

}  // namespace calvane::cli
