// Gateway lists: any text, with and without default credentials.
#include "fuzz/fuzz_util.h"
#include "upstream/gateway.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace calvane;
  auto text = fuzz::Text(data, size);
  // The first pass has no defaults, so an accepted list must bring credentials for each gateway
  // itself; in the second, "u" and "p" may fill the gaps.
  for (auto [user, password] : {std::pair{"", ""}, std::pair{"u", "p"}}) {
    if (auto list = multipull::ParseGatewayConfigs(text, user, password)) {
      for (const auto& g : *list) fuzz::Check(!g.user.empty() && !g.password.empty(), "every gateway has credentials");
    }
  }
  (void)multipull::SplitURLTokens(text);
  return 0;
}
