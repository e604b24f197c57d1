// The gateway's requests as paths: which request a method and path make,
// and the session answer that names a session's own URLs. Header-only, so
// the test stand-in that answers the same requests shares it without the
// gateway's library.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"

namespace calvane::gateway {

inline constexpr std::string_view kSessionsPath = "/api/v1/sessions";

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
  if (action == "plan") {
    m.route = Route::kPlan;
    m.method_allowed = method == "GET";
  } else if (action == "archive") {
    m.route = Route::kArchive;
    m.method_allowed = method == "GET" || method == "HEAD";
  } else if (action == "complete") {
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
  j["session_id"] = std::string(id);
  j["download_url"] = SessionPath(id, "archive");
  j["plan_url"] = SessionPath(id, "plan");
  j["download_token"] = std::string(token);
  return j;
}

}  // namespace calvane::gateway
