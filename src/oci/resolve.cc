/*
 * Fetches an image and then checks the platform its config declares, because FetchImage() accepts
 * a reference to a single image manifest without looking at the platform.
 */
#include "oci/resolve.h"

#include <fmt/format.h>

namespace calvane::oci {

Result<RemoteImagePtr> ResolveImage(const Ctx& ctx, const Reference& ref, const TransportPtr& transport,
                                    const Platform& platform) {
  auto img = FetchImage(ctx, transport, ref, platform);
  if (!img) return img;
  const auto& cfg = (*img)->config();
  // A field missing from the config is "" here and differs from any named platform.
  if (cfg.os != platform.os || cfg.architecture != platform.architecture) {
    return Fail(Error::WrapMessage(fmt::format("{}: got {}/{}, want {}/{}", kErrPlatformMismatch.message(), cfg.os,
                                               cfg.architecture, platform.os, platform.architecture),
                                   kErrPlatformMismatch));
  }
  return img;
}

}  // namespace calvane::oci
