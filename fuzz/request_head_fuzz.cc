// Request heads as a client may send them: a head that is handed on has CRLF
// line ends and none of the stashed fields, and passes the check again as it
// is; a refusal always carries an error status and a message.
#include "fuzz/fuzz_util.h"
#include "http/request_head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace calvane;
  const std::vector<std::string_view> stash = {"Range"};
  auto raw = fuzz::Text(data, size);
  auto c = http::CheckRequestHead(raw, stash);
  if (c.status != 0) {
    fuzz::Check(c.status >= 400 && c.status < 600 && !c.message.empty(), "refusal status");
    return 0;
  }
  for (size_t i = 0; i < c.head.size(); i++) {
    if (c.head[i] == '\n') fuzz::Check(i > 0 && c.head[i - 1] == '\r', "CRLF line ends");
  }
  auto again = http::CheckRequestHead(c.head, stash);
  fuzz::Check(again.status == 0 && again.head == c.head && again.stashed.empty(), "a handed-on head passes again as it is");
  return 0;
}
