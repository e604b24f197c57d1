/*
 * Stores the progress of a partly fetched file as JSON and moves the part file to its final or
 * set-aside name. A save encodes the record, writes it to a temporary file in the same folder and
 * renames that onto the state path. A load decodes the text, checks the chunk indices against the
 * record's own layout and then checks the version. The disk reserve lives in the same folder and
 * is given up when a save fails for lack of space. Failures come back as results naming the step
 * that failed.
 */
#include "multipull/engine/state.h"


#include <algorithm>

#include <chrono>
#include <filesystem>

#include <fmt/core.h>

#include "base/clock.h"
#include "base/fs_path.h"
#include "base/json.h"
#include "base/json_field.h"
#include "base/text.h"
#include "platform/errors.h"
#include "platform/files.h"

namespace calvane::multipull {

// Completed chunks are stored as indices, so they stand for the same bytes only while the total
// and the chunk size stay the same. Version, image, platform and layers are not compared;
// LoadResumeState has already refused other versions. A null plan matches nothing.
bool ResumeState::MatchesPlan(const ArchiveSummary* plan, int64_t want_chunk_size) const {
  if (!plan) return false;
  return resolved_digest == plan->resolved_digest && etag == plan->etag && total == plan->total &&
         plan_hash == plan->plan_hash && chunk_size == want_chunk_size;
}

// MaxResumeStateBytes measures a record with this function and counts the bytes per index from its
// indentation, so a change of layout here has to be carried over there.
std::string EncodeResumeState(const ResumeState& st) {
  Json j = Json::object();
  j["version"] = st.version;
  j["image"] = st.image;
  j["platform"] = st.platform;
  j["resolved_digest"] = st.resolved_digest;
  j["etag"] = st.etag;
  j["total"] = st.total;
  j["plan_hash"] = st.plan_hash;
  j["chunk_size"] = st.chunk_size;
  Json layers = Json::array();
  for (const auto& l : st.layers) layers.push_back(LayerInfoToJson(l));
  j["layers"] = layers;
  Json chunks = Json::array();
  for (auto c : st.completed_chunks) chunks.push_back(c);
  j["completed_chunks"] = chunks;
  return EncodeJSONIndented(j, "", "  ");
}

namespace {

// Field decoding in the manner of a lenient JSON decoder: missing keys stay
// zero, a value of the wrong type or out of its field's range is an error.
Result<void> DecodeState(const Json& j, ResumeState& st) {
  if (!j.is_object()) return Fail("json: cannot unmarshal " + std::string(JsonKind(j)) + " into resume state");
  JsonFields f(j, "");
  // The braces build the whole list first, so all eight fields are decoded before the first result
  // is looked at. The error returned is the first in list order, and st may be partly filled by
  // then.
  for (auto r :
       {f.Optional("version", st.version), f.Optional("image", st.image), f.Optional("platform", st.platform),
        f.Optional("resolved_digest", st.resolved_digest), f.Optional("etag", st.etag), f.Optional("total", st.total),
        f.Optional("plan_hash", st.plan_hash), f.Optional("chunk_size", st.chunk_size)}) {
    if (!r) return r;
  }
  auto layers = f.Array("layers");
  if (!layers) return Fail(layers.error());
  // The check above catches a failed read of the key; this one covers the case of no array, which
  // leaves layers empty.
  if (*layers) {
    for (const auto& l : **layers) {
      auto li = LayerInfoFromJson(l);
      if (!li) return Fail(li.error());
      st.layers.push_back(*li);
    }
  }
  auto completed = f.Array("completed_chunks");
  if (!completed) return Fail(completed.error());
  if (!*completed) return Ok();
  // Chunk indices are 32-bit everywhere else; one the record's own layout
  // cannot hold would otherwise wrap or fail every later run.
  const int64_t chunks = st.chunk_size > 0 && st.total > 0 ? (st.total - 1) / st.chunk_size + 1 : 0;
  size_t at = 0;
  for (const auto& c : **completed) {
    auto index = JsonIntegerAt<int64_t>(c, f.ElementPath("completed_chunks", at++));
    if (!index) return Fail(index.error());
    // With a total of 10 and a chunk size of 4, chunks is (10 - 1) / 4 + 1 = 3, so indices 0 to 2
    // pass and 3 fails. If either number is zero or less, chunks is 0 and any listed index is an
    // error, while an empty list still loads. Dividing total - 1 avoids the overflow that adding
    // chunk_size to total could cause.
    if (*index < 0 || *index > INT32_MAX || *index >= chunks) {
      return Fail(fmt::format("completed chunk {} out of range ({} chunks of {} bytes in {} bytes)", *index, chunks,
                              st.chunk_size, st.total));
    }
    st.completed_chunks.push_back(*index);
  }
  return Ok();
}

bool IsPlainNonEmptyFile(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(Utf8Path(path), ec)) return false;
  const auto size = std::filesystem::file_size(Utf8Path(path), ec);
  // A failed file_size returns the largest possible value, which would pass the size test, so ec
  // has to be tested as well.
  return !ec && size > 0;
}

Result<void> RemoveIgnoringMissing(const std::string& path) {
  auto r = platform::Remove(path);
  if (!r && !r.error().Is(platform::kErrNotExist)) return r;
  return Ok();
}

}  // namespace

Result<std::optional<ResumeState>> LoadResumeState(const std::string& path) {
  auto data = platform::ReadRegularFile(path, kResumeStateMaxBytes);
  if (!data) {
    if (data.error().Is(platform::kErrNotExist)) return std::optional<ResumeState>();
    return Fail(Error::WrapMessage(fmt::format("read resume state {}: {}", Quote(path), data.error().message()),
                                   data.error()));
  }
  auto j = ParseJSON(*data);
  ResumeState st;
  // Parse errors and field errors are folded into one result, so both get the same message with
  // the path below.
  Result<void> decoded = j ? DecodeState(*j, st) : Result<void>(Fail(j.error()));
  if (!decoded) {
    return Fail(Error::WrapMessage(
        fmt::format("decode resume state {}: {}", Quote(path), decoded.error().message()), decoded.error()));
  }
  // A record without a version key still has the initial 0 and is refused here.
  if (st.version != kResumeStateVersion) {
    return Fail(fmt::format("unsupported resume state version {} in {}", st.version, Quote(path)));
  }
  return std::optional<ResumeState>(std::move(st));
}

Result<void> SaveResumeState(const std::string& path, ResumeState* st) {
  if (!st || path.empty()) return Ok();
  st->version = kResumeStateVersion;
  std::string data = EncodeResumeState(*st);
  std::filesystem::path p = Utf8Path(path);
  std::string dir = p.parent_path().string();
  // A bare file name has an empty parent path, which means the current folder. The temporary file
  // must share the folder of the target, because a rename cannot cross file systems.
  if (dir.empty()) dir = ".";
  if (auto r = platform::MkdirAll(dir, 0755); !r) return Fail(Error::Wrap("create resume state directory", r.error()));
  auto tmp = platform::CreateTemp(dir, p.filename().string() + ".tmp-*");
  if (!tmp) return Fail(Error::Wrap("create temporary resume state", tmp.error()));
  std::string tmp_path = tmp->path();
  // Removes the temporary file on every return from here on. After a successful rename the name is
  // gone and the ignored removal finds nothing. Locals are destroyed in reverse order, so this
  // runs before tmp is destroyed; the failure paths therefore close the file themselves first.
  struct RemoveTemp {
    std::string path;
    ~RemoveTemp() { (void)platform::Remove(path); }
  } cleanup{tmp_path};
  if (auto r = tmp->SetMode(0600); !r) {
    (void)tmp->Close();
    return Fail(Error::Wrap("chmod resume state", r.error()));
  }
  if (auto r = tmp->Write(std::span<const char>(data.data(), data.size())); !r) {
    (void)tmp->Close();
    return Fail(Error::Wrap("write resume state", r.error()));
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // empty or partial file.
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

// Closing a file that has no name gives its blocks back to the file system. A second call finds it
// closed and does nothing.
void StateReserve::Release() {
  if (file_.is_open()) (void)file_.Close();
}

// The file is placed beside the state file so that the space it frees is on the file system the
// save writes to. It is handed to the reserve only after Allocate succeeds, so a caller gets no
// reserve without its space. Unlike SaveResumeState, this does not call MkdirAll for the folder.
Result<std::unique_ptr<StateReserve>> StateReserve::Create(const std::string& state_path, int64_t bytes) {
  std::filesystem::path p = Utf8Path(state_path);
  std::string dir = p.parent_path().string();
  if (dir.empty()) dir = ".";
  auto r = std::make_unique<StateReserve>();
  auto f = platform::CreateUnnamed(dir);
  if (!f) return Fail(Error::Wrap("reserve space for resume state", f.error()));
  if (auto a = f->Allocate(bytes); !a) return Fail(Error::Wrap("reserve space for resume state", a.error()));
  r->file_ = std::move(*f);
  return r;
}

// Encodes the record without its indices and adds the widest possible line for each chunk. For
// 1000 chunks the digit count is 4, one more than the largest index 999 needs, so the indices are
// counted as 1000 * (4 + 6) = 10000 bytes, plus 16384 for rounding.
int64_t MaxResumeStateBytes(const ResumeState& st, int64_t chunks) {
  ResumeState empty = st;
  empty.completed_chunks.clear();
  empty.version = kResumeStateVersion;
  const int64_t digits = static_cast<int64_t>(std::to_string(std::max<int64_t>(chunks, 1)).size());
  // Each index takes a line of its own: a newline, four blanks, the digits and a comma.
  constexpr int64_t kPerIndexExtra = 6;
  constexpr int64_t kRounding = 16 << 10;
  return static_cast<int64_t>(EncodeResumeState(empty).size()) + chunks * (digits + kPerIndexExtra) + kRounding;
}

// The first try runs with the reserve still held, and other errors than a full disk leave it
// untouched. The failed try has removed its own temporary file before the second one starts. The
// reserve is not created again, so a later full disk is reported at once.
Result<void> SaveResumeStateReserved(const std::string& path, ResumeState* st, StateReserve* reserve) {
  auto r = SaveResumeState(path, st);
  if (r || reserve == nullptr || !reserve->held()) return r;
  if (!platform::IsNoSpace(r.error())) return r;
  reserve->Release();
  return SaveResumeState(path, st);
}

namespace {

// Removes the plain files whose paths are path_prefix followed by at least
// one character, except keep; returns how many went.
int RemovePlainFilesStartingWith(const std::string& path_prefix, const std::string& keep) {
  // The prefix is split into a folder to list and the start of a name: "/d/a.part.orphan-" lists
  // "/d" for names starting with "a.part.orphan-". A listing error ends the loop, and the count so
  // far is returned.
  std::filesystem::path p = Utf8Path(path_prefix);
  std::filesystem::path dir = p.parent_path();
  if (dir.empty()) dir = ".";
  const std::string prefix = p.filename().string();
  const std::string kept = Utf8Path(keep).filename().string();
  int removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || name.size() == prefix.size() || (!keep.empty() && name == kept)) continue;
    // Only plain files: a link of that name may point anywhere.
    std::error_code sec;
    // is_regular_file follows links and is true for a link to a plain file, hence the separate
    // link test.
    if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
    if (platform::Remove(it->path().string())) ++removed;
  }
  return removed;
}

}  // namespace

// The suffix must stay the same as the one SaveResumeState gives to CreateTemp, or leftovers are
// no longer found.
int RemoveStaleStateTemps(const std::string& state_path) {
  return RemovePlainFilesStartingWith(state_path + ".tmp-", "");
}

// The part file moves first. If that fails, the state file is still there and goes on describing
// the part file. A missing or empty part file is not moved, but its state file is removed all the
// same. Older set-aside files go only after the new one has its name, so a failed move costs none
// of them.
std::pair<std::string, Error> QuarantinePartial(const std::string& part_path, const std::string& state_path) {
  std::string moved;
  if (IsPlainNonEmptyFile(part_path)) {
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(WallNow().time_since_epoch()).count();
    std::string target = part_path + ".orphan-" + std::to_string(nanos);
    if (auto r = platform::RenameReplace(part_path, target); !r) {
      return {"", Error::Wrap("quarantine partial file", r.error())};
    }
    moved = target;
    // One set-aside file per output is enough to recover from; older ones
    // would only hold the disk.
    RemovePlainFilesStartingWith(part_path + ".orphan-", moved);
  }
  if (!state_path.empty()) {
    if (auto r = RemoveIgnoringMissing(state_path); !r) {
      return {moved, Error::Wrap("remove stale resume state", r.error())};
    }
  }
  return {moved, Error()};
}

Result<void> InstallFinalFile(const std::string& part_path, const std::string& output_path) {
  // rename replaces a file in one step; whatever makes it fail, removing the
  // old output first would only lose that file too (and a link or device in
  // its place must stay as it is).
  if (auto r = platform::RefuseNonRegular(output_path); !r) {
    return Fail(Error::Wrap(fmt::format("replace output {}", output_path), r.error()));
  }
  if (auto r = platform::RenameReplace(part_path, output_path); !r) {
    return Fail(Error::Wrap(fmt::format("install output {}", output_path), r.error()));
  }
  return Ok();
}

Result<void> PublishNewFile(const std::string& part_path, const std::string& output_path) {
  // A std::string can hold a NUL, but system calls end a path there: "a", NUL, "b" would act on
  // "a", a different file.
  if (part_path.find('\0') != std::string::npos || output_path.find('\0') != std::string::npos) {
    return Fail("invalid argument: path contains a NUL character");
  }
  return platform::MoveNoReplace(part_path, output_path);
}

}  // namespace calvane::multipull
