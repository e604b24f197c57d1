#pragma once

#include "base/context.h"
#include "base/error.h"
#include "oci/platform.h"
#include "oci/reference.h"
#include "oci/registry.h"
#include "oci/transport.h"

namespace calvane::oci {

// The platform image of ref. The transport is treated as already
// authenticated (wrap it with AuthenticatedTransport otherwise). The
// config's os and architecture must be the platform's (the variant is not
// compared); otherwise the error wraps ErrPlatformMismatch as
// "image platform mismatch: got OS/ARCH, want PLATFORM".
Result<RemoteImagePtr> ResolveImage(const Ctx& ctx, const Reference& ref, const TransportPtr& transport,
                                    const Platform& platform);

}  // namespace calvane::oci
