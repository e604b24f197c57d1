// The gateway protocol, as the client's gateway upstream, the gateway server
// and the tests' stand-in all speak it: the paths and which request a method
// and path make, the fields of the session form and of the session answer,
// and the credentials each request carries. Header-only, so the stand-in
// shares it without the gateway's library.
//
//   POST SESSIONS                 basic auth, form kForm*: opens a session,
//                                 answers SessionResponseJson
//   GET  SESSIONS/ID/plan         Authorization: Bearer TOKEN: the plan
//                                 (GatewayPlanResponseJson)
//   GET  SESSIONS/ID/archive      Bearer TOKEN, Range: the archive's bytes
//   POST SESSIONS/ID/complete     basic auth: the client is done
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace calvane::gateway {

inline constexpr std::string_view kSessionsPath = "/api/v1/sessions";

// A session's own requests: SESSIONS/ID/ACTION.
inline constexpr const char* kActionPlan = "plan";
inline constexpr const char* kActionArchive = "archive";
inline constexpr const char* kActionComplete = "complete";

// The session form (application/x-www-form-urlencoded, keys sorted).
inline constexpr const char* kFormReference = "reference";
inline constexpr const char* kFormPlatform = "platform";
inline constexpr const char* kFormRegistryUser = "registry_user";  // with the password, or neither
inline constexpr const char* kFormRegistryPassword = "registry_password";
inline constexpr const char* kFormResolvedDigest = "resolved_digest";  // optional: pins the image

// The session answer's keys.
inline constexpr const char* kSessionIdKey = "session_id";
inline constexpr const char* kDownloadUrlKey = "download_url";
inline constexpr const char* kPlanUrlKey = "plan_url";
inline constexpr const char* kDownloadTokenKey = "download_token";

// The scheme of the session token in Authorization (and in the challenge).
inline constexpr const char* kBearerScheme = "Bearer";

enum class Route { kNone, kOpenSession, kPlan, kArchive, kComplete };

struct RouteMatch {
  Route route = Route::kNone;
  std::string session;           // the session of a session's own request
  bool method_allowed = false;   // false: a known path with another method
};

// POST the sessions path opens a session; SESSION/plan (GET), SESSION/archive
// (GET, HEAD) and SESSION/complete (POST) are the session's own. Anything
// else is kNone.
inline RouteMatch MatchRoute(std::string_view method, std::string_view path) {
  RouteMatch m;
  if (path == kSessionsPath) {
    m.route = Route::kOpenSession;
    m.method_allowed = method == "POST";
    return m;
  }
  if (!path.starts_with(kSessionsPath) || path.size() <= kSessionsPath.size() || path[kSessionsPath.size()] != '/') {
    return m;
  }
  std::string_view rest = path.substr(kSessionsPath.size() + 1);
  auto slash = rest.find('/');
  if (slash == 0 || slash == std::string_view::npos) return m;
  std::string_view action = rest.substr(slash + 1);
  if (action == kActionPlan) {
    m.route = Route::kPlan;
    m.method_allowed = method == "GET";
  } else if (action == kActionArchive) {
    m.route = Route::kArchive;
    m.method_allowed = method == "GET" || method == "HEAD";
  } else if (action == kActionComplete) {
    m.route = Route::kComplete;
    m.method_allowed = method == "POST";
  } else {
    return m;
  }
  m.session = std::string(rest.substr(0, slash));
  return m;
}

// "/api/v1/sessions/ID/ACTION".
inline std::string SessionPath(std::string_view id, std::string_view action) {
  std::string out(kSessionsPath);
  out += '/';
  out += id;
  out += '/';
  out += action;
  return out;
}

// The answer to an opened session: its ID, its URLs (relative to the
// gateway's base) and the token that opens its plan and archive.
inline Json SessionResponseJson(std::string_view id, std::string_view token) {
  Json j = Json::object();
  j[kSessionIdKey] = std::string(id);
  j[kDownloadUrlKey] = SessionPath(id, kActionArchive);
  j[kPlanUrlKey] = SessionPath(id, kActionPlan);
  j[kDownloadTokenKey] = std::string(token);
  return j;
}

}  // namespace calvane::gateway
