#include "multipull/engine/state.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <fmt/core.h>

#include "base/json.h"
#include "base/text.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace calvane::multipull {

bool ResumeState::MatchesPlan(const Plan* plan, int64_t chunk_size) const {
  if (!plan) return false;
  return ResolvedDigest == plan->ResolvedDigest && ETag == plan->ETag && Total == plan->Total &&
         PlanHash == plan->PlanHash && ChunkSize == chunk_size;
}

std::string EncodeResumeState(const ResumeState& st) {
  Json j = Json::object();
  j["version"] = st.Version;
  j["image"] = st.Image;
  j["platform"] = st.Platform;
  j["resolved_digest"] = st.ResolvedDigest;
  j["etag"] = st.ETag;
  j["total"] = st.Total;
  j["plan_hash"] = st.PlanHash;
  j["chunk_size"] = st.ChunkSize;
  Json layers = Json::array();
  for (const auto& l : st.Layers) layers.push_back(LayerInfoToJson(l));
  j["layers"] = layers;
  Json chunks = Json::array();
  for (auto c : st.CompletedChunks) chunks.push_back(c);
  j["completed_chunks"] = chunks;
  return GoJSONMarshalIndent(j, "", "  ");
}

namespace {

// Field decoding in the manner of a lenient JSON decoder: missing keys stay
// zero, a value of the wrong type is an error.
Result<void> DecodeState(const Json& j, ResumeState& st) {
  if (!j.is_object()) return Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into resume state");
  auto str = [&](const char* key, std::string& out) -> Result<void> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return Ok();
    if (!it->is_string()) return Fail(fmt::format("json: cannot unmarshal {} into field {}", it->type_name(), key));
    out = it->get<std::string>();
    return Ok();
  };
  auto num = [&](const char* key, int64_t& out) -> Result<void> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return Ok();
    if (!it->is_number_integer()) {
      return Fail(fmt::format("json: cannot unmarshal {} into field {}", it->type_name(), key));
    }
    out = it->get<int64_t>();
    return Ok();
  };
  int64_t version = 0;
  for (auto r : {num("version", version), str("image", st.Image), str("platform", st.Platform),
                 str("resolved_digest", st.ResolvedDigest), str("etag", st.ETag), num("total", st.Total),
                 str("plan_hash", st.PlanHash), num("chunk_size", st.ChunkSize)}) {
    if (!r) return r;
  }
  st.Version = static_cast<int>(version);
  if (auto it = j.find("layers"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("json: cannot unmarshal layers");
    for (const auto& l : *it) {
      auto li = LayerInfoFromJson(l);
      if (!li) return Fail(li.error());
      st.Layers.push_back(*li);
    }
  }
  if (auto it = j.find("completed_chunks"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("json: cannot unmarshal completed_chunks");
    for (const auto& c : *it) {
      if (!c.is_number_integer()) return Fail("json: cannot unmarshal completed_chunks element");
      st.CompletedChunks.push_back(c.get<int64_t>());
    }
  }
  return Ok();
}

bool IsPlainNonEmptyFile(const std::string& path) {
  struct stat sb {};
  if (stat(path.c_str(), &sb) != 0) return false;
  return !S_ISDIR(sb.st_mode) && sb.st_size > 0;
}

Result<void> RemoveIgnoringMissing(const std::string& path) {
  auto r = platform::Remove(path);
  if (!r && !r.error().Is(platform::ErrNotExist)) return r;
  return Ok();
}

}  // namespace

Result<std::optional<ResumeState>> LoadResumeState(const std::string& path) {
  auto data = platform::ReadFile(path);
  if (!data) {
    if (data.error().Is(platform::ErrNotExist)) return std::optional<ResumeState>();
    return Fail(Error::WrapMessage(fmt::format("read resume state {}: {}", Quote(path), data.error().message()),
                                   data.error()));
  }
  auto j = ParseJSON(*data);
  ResumeState st;
  Result<void> decoded = j ? DecodeState(*j, st) : Result<void>(Fail(j.error()));
  if (!decoded) {
    return Fail(Error::WrapMessage(
        fmt::format("decode resume state {}: {}", Quote(path), decoded.error().message()), decoded.error()));
  }
  if (st.Version != kResumeStateVersion) {
    return Fail(fmt::format("unsupported resume state version {} in {}", st.Version, Quote(path)));
  }
  return std::optional<ResumeState>(std::move(st));
}

Result<void> SaveResumeState(const std::string& path, ResumeState* st) {
  if (!st || path.empty()) return Ok();
  st->Version = kResumeStateVersion;
  std::string data = EncodeResumeState(*st);
  std::filesystem::path p(path);
  std::string dir = p.parent_path().string();
  if (dir.empty()) dir = ".";
  if (auto r = platform::MkdirAll(dir, 0755); !r) return Fail(Error::Wrap("create resume state directory", r.error()));
  auto tmp = platform::CreateTemp(dir, p.filename().string() + ".tmp-*");
  if (!tmp) return Fail(Error::Wrap("create temporary resume state", tmp.error()));
  std::string tmp_path = tmp->path();
  struct RemoveTemp {
    std::string path;
    ~RemoveTemp() { (void)platform::Remove(path); }
  } cleanup{tmp_path};
  if (fchmod(tmp->fd(), 0600) != 0) {
    int e = errno;
    (void)tmp->Close();
    return Fail(Error::Wrap("chmod resume state", platform::PathError("chmod", tmp_path, e)));
  }
  if (auto r = tmp->Write(std::span<const char>(data.data(), data.size())); !r) {
    (void)tmp->Close();
    return Fail(Error::Wrap("write resume state", r.error()));
  }
  if (auto r = tmp->Sync(); !r) {
    (void)tmp->Close();
    return Fail(Error::Wrap("sync resume state", r.error()));
  }
  if (auto r = tmp->Close(); !r) return Fail(Error::Wrap("close resume state", r.error()));
  if (auto r = platform::RenameReplace(tmp_path, path); !r) {
    if (auto rm = RemoveIgnoringMissing(path); !rm) return Fail(Error::Wrap("replace resume state", rm.error()));
    if (auto r2 = platform::RenameReplace(tmp_path, path); !r2) {
      return Fail(Error::Wrap("install resume state", r2.error()));
    }
  }
  return Ok();
}

std::pair<std::string, Error> QuarantinePartial(const std::string& part_path, const std::string& state_path) {
  std::string moved;
  if (IsPlainNonEmptyFile(part_path)) {
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    std::string target = part_path + ".orphan-" + std::to_string(nanos);
    if (auto r = platform::RenameReplace(part_path, target); !r) {
      return {"", Error::Wrap("quarantine partial file", r.error())};
    }
    moved = target;
  }
  if (!state_path.empty()) {
    if (auto r = RemoveIgnoringMissing(state_path); !r) {
      return {moved, Error::Wrap("remove stale resume state", r.error())};
    }
  }
  return {moved, Error()};
}

Result<void> installFinalFile(const std::string& part_path, const std::string& output_path) {
  if (platform::RenameReplace(part_path, output_path)) return Ok();
  if (auto r = RemoveIgnoringMissing(output_path); !r) {
    return Fail(Error::Wrap(fmt::format("replace output {}", output_path), r.error()));
  }
  if (auto r = platform::RenameReplace(part_path, output_path); !r) {
    return Fail(Error::Wrap(fmt::format("install output {}", output_path), r.error()));
  }
  return Ok();
}

Result<void> publishNewFile(const std::string& part_path, const std::string& output_path) {
  if (part_path.find('\0') != std::string::npos || output_path.find('\0') != std::string::npos) {
    return Fail("invalid argument: path contains a NUL character");
  }
  return platform::MoveNoReplace(part_path, output_path);
}

}  // namespace calvane::multipull
