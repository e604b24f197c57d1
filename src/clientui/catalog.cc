#include "clientui/view.h"

namespace calvane::clientui {

// The catalog client is not part of the program yet: every lookup fails,
// which the page shows as an unavailable service.
bool searchCatalog(const Ctx& ctx, const network&, resultsRecord&) { return !ctx->Done(); }

}  // namespace calvane::clientui
