// Tools that tests run as peers (registries, proxies, image tools).
#pragma once

#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

namespace calvane::testing {

// Success when every tool is on PATH; otherwise names the missing ones. The
// install script provides them all, so a test that needs one fails without
// it rather than pass as skipped: REQUIRE_TOOLS("curl", "openssl").
::testing::AssertionResult ToolsInstalled(std::initializer_list<std::string> names);
#define REQUIRE_TOOLS(...) ASSERT_TRUE(::calvane::testing::ToolsInstalled({__VA_ARGS__}))

}  // namespace calvane::testing
