#include "multipull/pull/pull.h"
#include "multipull/pull/summary.h"
#include "multipull/pull/from_store.h"


#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/fs_path.h"
#include "base/sha256.h"
#include "base/text.h"
#include "egress/transport.h"
#include "http/server.h"
#include "multipull/assist/session_server.h"
#include "multipull/assist/share_addr.h"
#include "multipull/engine/coordinator.h"
#include "multipull/engine/receiver.h"
#include "multipull/engine/receiver_hash.h"
#include "multipull/engine/round.h"
#include "multipull/engine/scheduler.h"
#include "multipull/engine/state.h"
#include "multipull/engine/tracker.h"
#include "upstream/direct.h"
#include "upstream/selection.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/paths.h"

namespace calvane::multipull {

namespace {

// Idle connections of every client the run made are closed on every way out.
struct ClientCloser {
  std::vector<http::ClientPtr> clients;
  ~ClientCloser() {
    for (const auto& c : clients) c->CloseIdleConnections();
  }
};

// The resume save, shared with the receiver's completion callback, which may
// run on any stream or assist upload task.
struct SaveMachine {
  std::mutex mu;  // the save lock
  std::atomic<uint32_t> since_save{0};
  std::function<Result<void>()> save;

  Result<void> Guarded() {
    std::lock_guard lock(mu);
    // Completions that land while the state is written may be missing
    // from it: they stay counted, so the next timer save writes them.
    const uint32_t seen = since_save.load();
    auto r = save();
    if (r) since_save.fetch_sub(seen);
    return r;
  }
};

// The size of a plain file; nullopt when it is missing or a directory.
std::optional<int64_t> PlainFileSize(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::status(Utf8Path(path), ec);
  if (ec || !std::filesystem::exists(st) || std::filesystem::is_directory(st)) return std::nullopt;
  auto n = std::filesystem::file_size(Utf8Path(path), ec);
  if (ec) return std::nullopt;
  return static_cast<int64_t>(n);
}

void Print(Writer& w, std::string_view s) {
  // Console lines have nowhere to report a failed write.
  (void)WriteString(w, s);
}

}  // namespace

std::string ShellQuoteOutput(std::string_view path) {
  if (path.find_first_of(" \t\n") == std::string_view::npos) return std::string(path);
  std::string out = "\"";
  for (char c : path) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

Result<std::string> DefaultCacheDir() {
  auto cache = platform::UserCacheDir();
  if (!cache) return Fail(cache.error());
  return platform::JoinPath(platform::JoinPath(*cache, "calvane"), "blobs");
}

Result<CacheChoice> ChooseCache(std::string_view dir, int64_t size) {
  CacheChoice c;
  if (size < kMinCacheSizeBytes) return Fail("-cache-size must be at least 1MiB (use -cache off to go without it)");
  c.size = size;
  if (EqualFold(dir, "off")) return c;
  if (!dir.empty()) {
    c.dir = std::string(dir);
    return c;
  }
  auto d = DefaultCacheDir();
  if (!d) return Fail(Error::Wrap("local cache folder (set -cache DIR or -cache off)", d.error()));
  c.dir = *d;
  return c;
}

Result<http::ClientPtr> NewPullLaneClient(const egress::Lane& lane, bool insecure) {
  return egress::NewLaneClientTrustingEnvironment(lane, insecure);
}

namespace {

Error AnotherPullError(const std::string& output, const std::string& part) {
  return Error::New(fmt::format("another pull is already writing {} (its part file {} is locked)", output, part));
}

// Fills in the defaults and checks what needs no network.
Result<void> PrepareOptions(PullOptions& opts) {
  if (opts.platform.empty()) opts.platform = kDefaultPullPlatform;
  if (!opts.images.empty()) {
    for (auto& img : opts.images) {
      if (img.platform.empty()) img.platform = kDefaultPullPlatform;
    }
    auto distinct = DistinctImages(opts.images);
    if (!distinct) return Fail(distinct.error());
    opts.images = std::move(*distinct);
    if (opts.images.size() == 1) {
      // One image after all: the archive is that of a pull of it alone.
      PullImage only = std::move(opts.images.front());
      opts.images.clear();
      opts.image = std::move(only.image);
      opts.platform = std::move(only.platform);
      opts.registry_user = std::move(only.registry_user);
      opts.registry_password = std::move(only.registry_password);
    } else if (!opts.listen_addr.empty()) {
      // Nodes serve one image each: chunks that span two images, and the
      // bundle's own manifest.json, need a stream of the target's own.
      if (opts.local_concurrency == 0) {
        return Fail("-c 0 takes one image: with several in one archive the target fetches the chunks that span two "
                    "images itself");
      }
      for (const auto& img : opts.images) {
        if ((!img.registry_user.empty() || !img.registry_password.empty()) && opts.gateways.empty()) {
          return Fail(
              "cannot share private registry credentials with assist; configure a gateway or omit -listen");
        }
      }
    }
  }
  if (opts.chunk_size < 1) opts.chunk_size = settings::kChunkSizeDefaultBytes;
  if (opts.stall_timeout < std::chrono::nanoseconds(1)) opts.stall_timeout = kStallTimeoutDefault;
  if (opts.probe_size < 1) opts.probe_size = kProbeSizeDefaultBytes;
  if (opts.local_concurrency == 0 && opts.listen_addr.empty()) {
    return Fail("-c 0 requires -listen so assist workers can join");
  }
  if (!opts.listen_addr.empty() && (!opts.registry_user.empty() || !opts.registry_password.empty()) &&
      opts.gateways.empty()) {
    return Fail("cannot share private registry credentials with assist; configure a gateway or omit -listen");
  }
  if (auto r = egress::CheckStreamCount(opts.lanes.size(), opts.per_proxy_concurrency); !r) return r;
  // A folder that is not there is a typing mistake, found before any request.
  const std::string folder = Utf8Path(opts.output_path).parent_path().string();
  if (!folder.empty() && !platform::IsDir(folder)) {
    std::error_code ec;
    if (std::filesystem::exists(Utf8Path(folder), ec)) {
      return Fail(fmt::format("cannot write the archive: {} is not a folder", Quote(folder)));
    }
    return Fail(fmt::format("cannot write the archive: folder {} does not exist", Quote(folder)));
  }
  // The archive and its part file are only ever regular files: a link,
  // device or FIFO of that name would get the archive (or be replaced by it).
  const std::string part = opts.output_path + ".part";
  for (const auto& path : {opts.output_path, part, part + ".state.json"}) {
    if (auto r = platform::RefuseNonRegular(path); !r) return Fail(Error::Wrap("cannot write the archive", r.error()));
  }
  if (auto r = platform::CheckReplaceable(opts.output_path); !r) {
    return Fail(Error::Wrap("cannot write the archive", r.error()));
  }
  // A pull already writing this output is found before any network access;
  // the lock that decides is taken later, once the plan is known.
  if (auto f = platform::File::OpenRegular(part, platform::kOpenReadWrite, 0); f) {
    if (auto held = f->TryLockRange(0, 0); !held && held.error().Is(platform::kErrLocked)) {
      return Fail(AnotherPullError(opts.output_path, part));
    }
  }
  return Ok();
}

// One plan that could size memory or disk without bound is refused first.
Result<void> CheckPlanLimits(const ArchiveSummary& plan, int64_t chunk_size) {
  if (plan.layers.size() > kMaxPlanLayers) {
    return Fail(
        fmt::format("image has {} layers, more than the {} this client accepts", plan.layers.size(), kMaxPlanLayers));
  }
  if (plan.total < 0 || plan.total > kMaxPlanTotalBytes) {
    return Fail(fmt::format("image archive of {} bytes is larger than the {} this client accepts", plan.total,
                            FormatBytes(kMaxPlanTotalBytes)));
  }
  // A layer said to be empty has no bytes to hash, so its digest is the
  // only witness: it must be that of empty content.
  const std::string empty = Sha256Digest("");
  for (const auto& layer : plan.layers) {
    if (layer.size == 0 && layer.digest != empty) {
      return Fail(fmt::format("layer {} is declared with size 0, but its digest is not that of empty content ({})",
                              layer.digest, empty));
    }
  }
  const int64_t chunks = plan.total == 0 ? 0 : (plan.total - 1) / chunk_size + 1;
  if (chunks > kMaxPlanChunks) {
    return Fail(fmt::format("image archive needs {} chunks of {} bytes, more than {}; use a larger -chunk-size", chunks,
                            chunk_size, kMaxPlanChunks));
  }
  return Ok();
}

struct ReceiverCloser {
  ReceiverPtr r;
  ~ReceiverCloser() {
    if (r) (void)r->Close();
  }
};

struct StoppingServer {
  std::unique_ptr<http::Server> srv;
  ~StoppingServer() {
    if (srv) (void)srv->Shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(settings::kAssistShutdownLimit));
  }
};

// One pull, stage by stage. Members are declared in the order the stages
// create them, so they are torn down in reverse: the assist server stops
// before the receiver closes, and the lane clients drop their idle
// connections last.
class PullRun {
 public:
  PullRun(const Ctx& c, PullOptions o, Writer& w) : ctx_(c), opts_(std::move(o)), out_(w), started_at_(Now()) {}
  PullRun(const PullRun&) = delete;
  PullRun& operator=(const PullRun&) = delete;

  Result<void> Run() {
    if (auto r = Prepare(); !r) return r;
    return Finish();
  }

  // "image IMAGE (PLATFORM)", naming this run among several.
  std::string Label() const { return fmt::format("image {} ({})", opts_.image, opts_.platform); }
  // A prepared run that will not download tells its sources so.
  void Abandon() { CompleteAll(); }

  // Everything up to a known plan and its sources; no layer byte yet. A
  // run that fails after its sources were chosen tells them it is over,
  // or a gateway keeps its session until it idles out.
  Result<void> Prepare() {
    auto r = PrepareSteps();
    if (!r) Abandon();
    return r;
  }
  Result<void> Finish() {
    auto r = FinishSteps();
    if (!r) Abandon();
    return r;
  }

 private:
  Result<void> PrepareSteps() {
    if (auto r = MakeLaneClients(); !r) return r;
    if (auto r = opts_.images.empty() ? ChooseUpstreams() : ChooseBundle(); !r) return r;
    return CheckPlanLimits(plan_, opts_.chunk_size);
  }

  Result<void> FinishSteps() {
    BuildUpstreamTables();
    WarnLeftOutGateways();
    if (auto r = MakeStreamLanes(); !r) return r;
    if (auto r = OpenStore(); !r) return r;
    Print(out_, fmt::format("ready: {}{} ({}, {} layers) | {}{}\n", plan_.reference, bundle_ ? " in one archive" : "",
                            FormatBytes(plan_.total), plan_.layers.size(), Join(display_, ", "), StoreReadyText()));
    if (auto up = ExistingArchiveIsCurrent(); !up) {
      return Fail(up.error());
    } else if (*up) {
      Print(out_, fmt::format("{} is up to date ({})\n", opts_.output_path,
                              bundle_ ? plan_.reference : PinnedReference(plan_)));
      StoreLayersOf(opts_.output_path);
      CompleteAll();
      return Ok();
    }
    if (auto r = DecideResume(); !r) return r;
    if (auto r = OpenPartFile(); !r) return r;
    if (auto r = StartAssistServer(); !r) return r;
    PrepareRound();
    if (auto r = DownloadAndVerify(); !r) return r;
    return Complete();
  }

  // Lanes, and one client pair per configured lane.
  Result<void> MakeLaneClients() {
    lanes_ = opts_.lanes;
    if (lanes_.empty()) lanes_.push_back(egress::SystemRouteLane());
    for (const auto& lane : lanes_) {
      auto pair = MakePair(lane);
      if (!pair) return Fail(pair.error());
      gateway_clients_.push_back(pair->first);
      registry_clients_.push_back(pair->second);
    }
    return Ok();
  }

  Result<std::pair<http::ClientPtr, http::ClientPtr>> MakePair(const egress::Lane& lane) {
    auto gw = NewPullLaneClient(lane, false);
    if (!gw) return Fail(gw.error());
    closer_.clients.push_back(*gw);
    http::ClientPtr reg = *gw;
    if (opts_.insecure) {
      auto r = NewPullLaneClient(lane, true);
      if (!r) return Fail(r.error());
      closer_.clients.push_back(*r);
      reg = *r;
    }
    return std::pair{*gw, reg};
  }

  // Upstreams and plan, and what assist nodes may use.
  // One image's sources and plan, as the selection finds them.
  Result<Selection> Select(const PullImage& img) {
    Print(out_, fmt::format("initializing {} ({})...\n", img.image, img.platform));
    SelectionOptions sel;
    sel.image = img.image;
    sel.platform = img.platform;
    sel.registry_user = img.registry_user;
    sel.registry_password = img.registry_password;
    sel.mirrors = opts_.mirrors;
    sel.insecure = opts_.insecure;
    sel.gateways = opts_.gateways;
    return Initialize(ctx_, gateway_clients_, registry_clients_, sel);
  }

  Result<void> ChooseUpstreams() {
    auto chosen = Select({opts_.image, opts_.platform, opts_.registry_user, opts_.registry_password});
    if (!chosen) return Fail(chosen.error());
    plan_ = chosen->plan;
    upstreams_ = chosen->upstreams;
    left_out_ = chosen->left_out;
    descriptors_ = Shareable(upstreams_);
    if (!opts_.listen_addr.empty() && descriptors_.empty()) {
      return Fail("assist requires a gateway or an anonymous registry without -insecure");
    }
    return Ok();
  }

  // Every image is resolved as for a pull of its own, all before any
  // download; the bundle's sources serve the images' archives.
  Result<void> ChooseBundle() {
    std::vector<Selection> selections;
    // Sessions the images already opened are closed when the bundle fails.
    auto give_up = [&](const PullImage& img, const Error& err) {
      std::vector<UpstreamPtr> opened;
      for (const auto& sel : selections) opened.insert(opened.end(), sel.upstreams.begin(), sel.upstreams.end());
      CompleteAll(opened);
      return Fail(Error::Wrap(fmt::format("image {} ({})", img.image, img.platform), err));
    };
    for (const auto& img : opts_.images) {
      auto chosen = Select(img);
      if (!chosen) return give_up(img, chosen.error());
      selections.push_back(std::move(*chosen));
    }
    std::vector<tarplan::PlanPtr> plans;
    auto client_for = [this](const Upstream& u) {
      return u.Kind() == UpstreamKind::kDirect ? registry_clients_.front() : gateway_clients_.front();
    };
    for (size_t i = 0; i < selections.size(); ++i) {
      auto tp = TarPlanOf(ctx_, selections[i], client_for, opts_.stall_timeout);
      if (!tp) return give_up(opts_.images[i], tp.error());
      plans.push_back(*tp);
    }
    // What assist nodes of each image get: its own plan and sources.
    if (!opts_.listen_addr.empty()) {
      std::set<std::string> seen;
      for (size_t i = 0; i < selections.size(); ++i) {
        auto descriptors = Shareable(selections[i].upstreams);
        // The same image under two tags is one session.
        if (descriptors.empty() || !seen.insert(plans[i]->plan_hash).second) continue;
        const PullImage& img = opts_.images[i];
        shares_.push_back({fmt::format("{} ({})", img.image, img.platform), selections[i].plan,
                           std::move(descriptors), plans[i]});
      }
    }
    auto composed = ComposeBundle(opts_.images, std::move(selections), std::move(plans));
    if (!composed) return Fail(composed.error());
    plan_ = std::move(composed->plan);
    upstreams_ = std::move(composed->upstreams);
    left_out_ = std::move(composed->left_out);
    bundle_ = std::move(composed->bundle);
    if (!opts_.listen_addr.empty() && shares_.empty()) {
      return Fail("assist requires a gateway or an anonymous registry without -insecure");
    }
    return Ok();
  }

  // Upstream tables. A receive-only target has no local stream that could
  // use a registry's credentials or its unverified TLS.
  void BuildUpstreamTables() {
    for (const auto& u : upstreams_) {
      if (opts_.local_concurrency == 0 && u->Kind() == UpstreamKind::kDirect && !u->Shareable()) continue;
      order_.push_back(u->ID());
      display_.push_back(fmt::format("{} (P{})", u->Name(), u->Priority()));
      labels_[u->ID()] = u->Name();
      table_[u->ID()] = u;
      priorities_[u->ID()] = u->Priority();
    }
  }

  // A gateway the pull goes on without is never passed over in silence.
  void WarnLeftOutGateways() {
    std::vector<std::string> sources;
    for (const auto& id : order_) sources.push_back(labels_[id]);
    for (const auto& g : left_out_) {
      Print(out_, fmt::format("warning: gateway {} left out ({}); the pull goes on from {}\n", EscapeControl(g.name),
                              EscapeControl(g.cause.message()), EscapeControl(Join(sources, ", "))));
    }
  }

  // Streams per lane; every stream beyond its lane's first has its own pool.
  Result<void> MakeStreamLanes() {
    streams_ = opts_.per_proxy_concurrency;
    if (streams_ < 1) {
      if (lanes_.size() == 1) {
        streams_ = lanes_[0].direct ? settings::kStreamsLoneDirectLane : settings::kStreamsPerLaneOtherwise;
      } else {
        streams_ = settings::kStreamsPerLaneOtherwise;
      }
    }
    stream_lanes_ = egress::ExpandConcurrency(lanes_, streams_);
    if (opts_.local_concurrency >= 0 && static_cast<size_t>(opts_.local_concurrency) < stream_lanes_.size()) {
      stream_lanes_.resize(static_cast<size_t>(opts_.local_concurrency));
    }
    for (size_t i = 0; i < stream_lanes_.size(); ++i) {
      egress::Lane& lane = stream_lanes_[i];
      if (lane.node_id.empty()) lane.node_id = std::string(egress::kLocalNodeID);
      http::ClientPtr gw, reg;
      if (i % static_cast<size_t>(streams_) == 0) {
        size_t base = i / static_cast<size_t>(streams_);
        gw = gateway_clients_[base];
        reg = registry_clients_[base];
      } else {
        auto pair = MakePair(lane);
        if (!pair) return Fail(pair.error());
        gw = pair->first;
        reg = pair->second;
      }
      gateway_by_lane_[lane.Key()] = gw;
      registry_by_lane_[lane.Key()] = reg;
    }
    return Ok();
  }

  // Whether the output already holds this plan's archive: the same size,
  // every byte outside the layers as the plan has them (the config and
  // manifest.json through the plan hash), and every layer's digest, hashed
  // in place. Only the interrupt is an error; a file that cannot be read or
  // differs is simply replaced by the pull.
  Result<bool> ExistingArchiveIsCurrent() {
    if (opts_.no_overwrite || opts_.stdout_writer != nullptr) return false;
    if (PlainFileSize(opts_.output_path) != plan_.total) return false;
    auto file = platform::File::OpenRegular(opts_.output_path, platform::kOpenReadOnly);
    if (!file) return false;
    auto layout = ExpectedLayout();
    if (!layout) return false;
    auto read_at = FileReadAt(*file);
    auto stored = (*layout)->CheckStored(read_at, 0, plan_.total);
    if (!stored || !stored->empty() || (*layout)->CheckHashedRegions(read_at)) return false;
    // A big file takes seconds to hash; the console says why it waits.
    Print(out_, fmt::format("checking {} in place: {} layer SHA-256 digest(s)...\n", opts_.output_path,
                            plan_.layers.size()));
    const unsigned threads = std::min(std::max(1u, std::thread::hardware_concurrency()), kVerifyMaxParallelLayers);
    LayerHasher hasher(*file, plan_.total, opts_.chunk_size, plan_.layers, nullptr, threads);
    auto verified = hasher.Finish(ctx_, [this](int64_t hashed, int64_t total) {
      verify_shown_ = PrintVerifyProgress(out_, hashed, total) || verify_shown_;
    });
    if (verify_shown_) {
      ClearVerifyProgress(out_);
      verify_shown_ = false;
    }
    if (ctx_->Done()) return Fail(ctx_->Err());
    return verified && verified->damaged.empty();
  }

  // Tells the upstreams the pull is over, within its own time limit; once.
  void CompleteAll() {
    if (std::exchange(upstreams_told_, true)) return;
    CompleteAll(upstreams_);
  }
  void CompleteAll(const std::vector<UpstreamPtr>& upstreams) {
    auto [cctx, cancel] = WithTimeout(Background(), settings::kCompleteUpstreamsTimeout);
    CancelGuard guard(cancel);
    CompleteUpstreams(cctx, upstreams, gateway_clients_);
  }

  // Resume decision: keep the chunks of a matching earlier attempt, or set
  // a foreign part file aside.
  Result<void> DecideResume() {
    part_path_ = opts_.output_path + ".part";
    state_path_ = part_path_ + ".state.json";
    if (auto r = LockPartFile(); !r) return r;
    (void)RemoveStaleStateTemps(state_path_);
    std::optional<ResumeState> state;
    if (auto loaded = LoadResumeState(state_path_); !loaded) {
      Print(out_, fmt::format("warning: ignoring unreadable resume state ({})\n", loaded.error().message()));
    } else {
      state = *loaded;
    }
    std::optional<int64_t> part_size = PlainFileSize(part_path_);
    bool resuming = state && state->MatchesPlan(&plan_, opts_.chunk_size) && part_size && *part_size == plan_.total;
    if (resuming) {
      for (int64_t c : state->completed_chunks) restore_.push_back(static_cast<int>(c));
      Print(out_, fmt::format("resuming {}: {} completed chunk(s) preserved\n", part_path_, restore_.size()));
    } else if (part_size && *part_size > 0) {
      auto [moved, err] = QuarantinePartial(part_path_, state_path_);
      if (err) return Fail(err);
      orphan_ = moved;
      // The lock went along with the file set aside; the new one gets its own.
      if (!orphan_.empty()) {
        if (auto r = LockPartFile(); !r) return r;
      }
      if (!orphan_.empty()) {
        Print(out_, fmt::format("existing partial file does not match current image plan; preserved as {} ({} on disk)\n",
                                orphan_, FormatBytes(*part_size)));
      }
    }
    return Ok();
  }

  // The part file, held locked for the whole run (until the archive is
  // installed), so one output gets one pull at a time. The lock belongs to
  // this open of the file; the name must still lead to the locked file.
  Result<void> LockPartFile() {
    part_fresh_ = PlainFileSize(part_path_).value_or(0) == 0;
    auto f = multipull::OpenPartFile(part_path_);
    if (!f) return Fail(f.error());
    if (auto held = f->TryLockRange(0, 0); !held) {
      if (held.error().Is(platform::kErrLocked)) return Fail(AnotherPullError(opts_.output_path, part_path_));
      return Fail(held.error());
    }
    if (!f->IsAt(part_path_)) return Fail(AnotherPullError(opts_.output_path, part_path_));
    part_lock_ = std::move(*f);
    return Ok();
  }

  // A part file this run created holds nothing before the first chunk; when
  // the run ends that early it leaves none behind. Only the name that still
  // leads to the locked file is removed.
  void DropFreshPartFile() {
    if (!part_fresh_ || !part_lock_.is_open()) return;
    if (part_lock_.IsAt(part_path_)) (void)platform::Remove(part_path_);
    (void)part_lock_.Close();
  }

  // The local blob store, when one is set; a store that cannot be opened
  // is one warning, and the pull goes on without it.
  Result<void> OpenStore() {
    if (opts_.cache_dir.empty()) return Ok();
    auto store = blobstore::Store::Open(opts_.cache_dir, opts_.cache_size);
    if (!store) {
      Print(out_, fmt::format("warning: local cache {} is unusable ({}); going on without it\n",
                              Quote(opts_.cache_dir), EscapeControl(store.error().message())));
      return Ok();
    }
    store_ = *store;
    auto layout = ExpectedLayout();
    if (!layout) return Fail(layout.error());
    layout_ = *layout;
    return Ok();
  }

  std::string StoreReadyText() const {
    if (!store_) return "";
    int64_t bytes = PlanStoreFill(*store_, plan_, *layout_, opts_.chunk_size).bytes;
    return bytes > 0 ? fmt::format(", {} from local cache", FormatBytes(bytes)) : "";
  }

  // Chunks the store holds are written into the part file and count as
  // done; the receiver hashes them with the restored ones.
  Result<std::vector<int>> FillFromLocalCache() {
    if (!store_) return restore_;
    std::vector<int> skip = restore_;
    std::sort(skip.begin(), skip.end());
    auto fill = FillFromStore(ctx_, *store_, plan_, *layout_, opts_.chunk_size, skip, part_lock_);
    receiver_->MarkWritten();
    if (!fill) return Fail(Error::Wrap("fill from local cache", fill.error()));
    if (auto r = scheduler_->Restore(fill->chunks); !r) return Fail(r.error());
    cached_bytes_ = fill->bytes;
    from_store_ = std::move(fill->layers);
    std::vector<int> landed = skip;
    landed.insert(landed.end(), fill->chunks.begin(), fill->chunks.end());
    std::sort(landed.begin(), landed.end());
    return landed;
  }

  // A verified archive's layers and config go into the store.
  void StoreLayersOf(const std::string& archive) {
    if (!store_) return;
    std::string w = StoreArchiveBlobs(*store_, plan_, bundle_ ? bundle_->images.front() : AnyTarPlan(), archive);
    // A bundle's other configs; its layers went in with the first.
    for (size_t i = 1; bundle_ && w.empty() && i < bundle_->images.size(); ++i) {
      w = StoreArchiveBlobs(*store_, ArchiveSummary{}, bundle_->images[i], archive);
    }
    if (!w.empty()) Print(out_, EscapeControl(w) + "\n");
  }

  tarplan::PlanPtr AnyTarPlan() const {
    for (const auto& u : upstreams_) {
      if (auto tp = u->TarPlan()) return tp;
    }
    return nullptr;
  }

  // This run's resume record, without its completed chunks.
  ResumeState StateRecord() const {
    ResumeState st;
    st.image = bundle_ ? plan_.image : opts_.image;
    st.platform = bundle_ ? plan_.platform : opts_.platform;
    st.resolved_digest = plan_.resolved_digest;
    st.etag = plan_.etag;
    st.total = plan_.total;
    st.plan_hash = plan_.plan_hash;
    st.layers = plan_.layers;
    st.chunk_size = opts_.chunk_size;
    return st;
  }

  // The whole archive's disk space, and the resume state's, are taken now,
  // so a full disk shows in the first second rather than hours in, and the
  // state can still be saved once other writers fill the disk.
  Result<void> ReserveSpace() {
    const ResumeState shape = StateRecord();
    const int64_t chunks = plan_.total == 0 ? 0 : (plan_.total - 1) / opts_.chunk_size + 1;
    // Twice the largest state: once the reserve is given up, each save
    // still needs room for the new file while the old one exists.
    const int64_t state_bytes = 2 * MaxResumeStateBytes(shape, chunks);
    std::string dir = Utf8Path(part_path_).parent_path().string();
    if (dir.empty()) dir = ".";
    auto held = part_lock_.AllocatedBytes();
    if (!held) return Fail(held.error());
    const int64_t needed = std::max<int64_t>(0, plan_.total - *held) + state_bytes;
    auto no_space = [&]() -> Error {
      auto free = platform::FreeSpace(dir);
      return Error::New(fmt::format("not enough disk space for {}: {} needed, {} free", opts_.output_path,
                                    FormatBytes(needed), free ? FormatBytes(*free) : std::string("unknown")));
    };
    if (auto free = platform::FreeSpace(dir); free && *free < needed) return Fail(no_space());
    if (auto r = part_lock_.Allocate(plan_.total); !r) {
      if (platform::IsNoSpace(r.error())) return Fail(no_space());
      return Fail(
          Error::Wrap(fmt::format("cannot reserve {} for {}", FormatBytes(plan_.total), part_path_), r.error()));
    }
    auto reserve = StateReserve::Create(state_path_, state_bytes);
    if (!reserve) {
      if (platform::IsNoSpace(reserve.error())) return Fail(no_space());
      return Fail(reserve.error());
    }
    state_reserve_ = std::move(*reserve);
    return Ok();
  }

  // Scheduler, save machinery and the receiver with its part file, sized to
  // the total; the first save follows.
  Result<void> OpenPartFile() {
    auto sched = NewScheduler(
        {.total = plan_.total, .gateway_ids = order_, .priorities = priorities_, .chunk_size = opts_.chunk_size});
    if (!sched) return Fail(sched.error());
    scheduler_ = *sched;

    // Set once the receiver exists: a save first makes the part file durable,
    // so the state never claims chunks that a power loss could take back.
    saver_->save = [this, part = part_file_]() -> Result<void> {
      ResumeState st = StateRecord();
      for (int c : scheduler_->CompletedChunks()) st.completed_chunks.push_back(c);
      // A state that claims no chunk needs none of the part file's bytes.
      Receiver* r = st.completed_chunks.empty() ? nullptr : part->load();
      if (r != nullptr) {
        if (auto synced = r->Sync(); !synced) return Fail(Error::Wrap("sync partial file", synced.error()));
      }
      return SaveResumeStateReserved(state_path_, &st, state_reserve_.get());
    };
    std::weak_ptr<SaveMachine> weak_saver = saver_;
    CompletionCallback on_complete = [weak_saver, fetched = fetched_](int64_t credited) {
      // Every chunk this run completes, those of the repair round included.
      fetched->fetch_add(credited);
      auto s = weak_saver.lock();
      if (!s) return;
      if (s->since_save.fetch_add(1) + 1 == settings::kSaveEveryChunks) (void)s->Guarded();
    };

    if (auto r = ReserveSpace(); !r) {
      DropFreshPartFile();
      return r;
    }
    auto file = part_lock_.Duplicate();
    if (!file) return Fail(Error::Wrap(fmt::format("open part file {}", Quote(part_path_)), file.error()));
    auto recv = NewReceiverWithFile(std::move(*file), plan_.total, scheduler_, on_complete);
    if (!recv) return Fail(recv.error());
    receiver_ = *recv;
    close_receiver_.r = receiver_;
    part_file_->store(receiver_.get());
    if (!layout_) {
      auto layout = ExpectedLayout();
      if (!layout) return Fail(layout.error());
      layout_ = *layout;
    }
    receiver_->SetLayout(layout_);
    if (auto r = KeepSoundRestored(); !r) return r;
    auto landed = FillFromLocalCache();
    if (!landed) return Fail(landed.error());
    receiver_->StartVerifying(plan_.layers, *landed);
    if (auto r = saver_->Guarded(); !r) return Fail(r.error());
    tracker_ = std::make_shared<LaneTracker>();
    return Ok();
  }

  // Restored chunks count as done only when their bytes outside the layers
  // are the plan's (layers are hashed anyway); the others are fetched again.
  Result<void> KeepSoundRestored() {
    if (restore_.empty()) return Ok();
    auto unsound = receiver_->UnsoundChunks(restore_);
    if (!unsound) return Fail(unsound.error());
    if (!unsound->empty()) {
      std::erase_if(restore_, [&](int c) { return std::binary_search(unsound->begin(), unsound->end(), c); });
      Print(out_, fmt::format("warning: {} restored chunk(s) differ from the image plan; fetching them again\n",
                              unsound->size()));
    }
    if (restore_.empty()) return Ok();
    return scheduler_->Restore(restore_);
  }

  // What the non-layer bytes must be: the tar plan of any direct upstream
  // (all of them match the winner's plan hash), else rebuilt from the
  // layer list of a gateway's plan.
  Result<ArchiveLayoutPtr> ExpectedLayout() const {
    if (bundle_) return ArchiveLayout::FromBundle(bundle_);
    if (auto tp = AnyTarPlan()) return ArchiveLayout::FromTarPlan(tp);
    return ArchiveLayout::FromPlan(plan_);
  }

  Result<void> StartAssistServer() {
    if (opts_.listen_addr.empty()) return Ok();
    if (bundle_) return StartBundleAssistServer();
    auto id = NewAssistSessionID();
    if (!id) return Fail(id.error());
    auto srv =
        NewSessionServer(*id, plan_, descriptors_, scheduler_, receiver_, tracker_, settings::kAssistUploadLimit);
    if (!srv) return Fail(srv.error());
    sessions_.push_back(*srv);
    auto url = ListenAssist(sessions_.front()->Handler(), {*id});
    if (!url) return Fail(url.error());
    Print(out_, fmt::format("assist enabled! Share with teammates:\n  calvane-client assist {}\n", url->front()));
    if (opts_.on_assist_ready) opts_.on_assist_ready(url->front());
    return Ok();
  }

  // One session per image, each with that image's own plan and sources, on
  // one listener: a node fetches ranges of one image's archive as for a
  // pull of it alone, and the target lands them in the bundle.
  Result<void> StartBundleAssistServer() {
    auto router = std::make_shared<http::Router>();
    std::vector<std::string> ids;
    const int slots = std::max(1, settings::kAssistUploadLimit / static_cast<int>(shares_.size()));
    for (const auto& share : shares_) {
      auto id = NewAssistSessionID();
      if (!id) return Fail(id.error());
      auto srv = NewSessionServer(*id, share.plan, share.descriptors, scheduler_, receiver_, tracker_, slots);
      if (!srv) return Fail(srv.error());
      (*srv)->ServeOneImage(
          std::make_shared<const std::vector<int64_t>>(ImageChunkShifts(*bundle_, *share.tar_plan, opts_.chunk_size)));
      (*srv)->Mount(*router);
      sessions_.push_back(*srv);
      ids.push_back(*id);
    }
    auto urls = ListenAssist([router](http::ServerRequest& req, http::ServerResponse& resp) { (*router)(req, resp); },
                             ids);
    if (!urls) return Fail(urls.error());
    std::string text = "assist enabled! Share with teammates, one command per image:\n";
    for (size_t i = 0; i < urls->size(); ++i) {
      text += fmt::format("  {}:\n  calvane-client assist {}\n", shares_[i].label, (*urls)[i]);
    }
    Print(out_, text);
    if (opts_.on_assist_ready) {
      for (const auto& url : *urls) opts_.on_assist_ready(url);
    }
    return Ok();
  }

  // The assist listener; the share URL of each session ID.
  Result<std::vector<std::string>> ListenAssist(http::Handler handler, const std::vector<std::string>& ids) {
    http::ServerOptions so;
    so.read_header_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(settings::kAssistReadHeaderTimeout);
    so.write_timeout = std::chrono::milliseconds(0);
    so.idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(settings::kAssistIdleTimeout);
    so.read_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kAssistBodyStallTimeout);
    so.max_connections = kAssistMaxConnections;
    auto listener = http::Server::Listen(opts_.listen_addr, std::move(handler), so);
    if (!listener) return Fail(Error::Wrap("listen assist server on " + opts_.listen_addr, listener.error()));
    assist_http_.srv = std::move(*listener);
    const std::string addr = ResolveAssistAddr(assist_http_.srv->Addr());
    std::vector<std::string> urls;
    for (const auto& id : ids) urls.push_back(ShareURL(addr, id));
    return urls;
  }

  void FinishSessions() {
    for (const auto& s : sessions_) s->MarkFinished();
  }
  bool NodesJoined() const {
    return std::any_of(sessions_.begin(), sessions_.end(), [](const SessionServerPtr& s) { return s->HasJoinedLanes(); });
  }

  // Coordinator, progress printer and the inputs of every round.
  void PrepareRound() {
    coordinator_ = std::make_shared<LocalCoordinator>(scheduler_, receiver_, tracker_);
    for (const auto& lane : stream_lanes_) tracker_->RegisterLane(lane);

    printer_ = NewProgressPrinter(&out_, scheduler_->Progress().done_bytes, labels_);
    printer_->report = opts_.on_progress;
    if (opts_.on_progress && lanes_.size() > 1) {
      printer_->streams = streams_;
      std::map<std::string, int> seen;
      for (const auto& lane : lanes_) {
        std::string name = RouteName(lane);
        int n = ++seen[name];
        if (n > 1) name = fmt::format("{} ({})", name, n);
        printer_->routes.push_back(std::make_shared<RouteMeter>(name));
      }
    }
    printer_->restored = static_cast<int>(restore_.size());
    printer_->orphan = orphan_;

    round_.scheduler = scheduler_;
    round_.receiver = receiver_;
    round_.tracker = tracker_;
    round_.printer = printer_.get();
    // The round's timer saves only what changed: a second without a
    // completed chunk (an outage) writes nothing.
    round_.save = [saver = saver_]() -> Result<void> {
      if (saver->since_save.load() == 0) return Ok();
      return saver->Guarded();
    };
    round_.stream_lanes = stream_lanes_;
    round_.gateway_clients = gateway_by_lane_;
    round_.registry_clients = registry_by_lane_;
    round_.upstreams = table_;
    round_.upstream_order = order_;
    round_.coordinator = coordinator_;
    round_.notice = [this](const std::string& line) { Print(out_, line + "\n"); };
    round_.named_drops = std::make_shared<std::set<std::string>>();
    round_.settings = RoundSettings{opts_.probe_size, opts_.stall_timeout, !opts_.listen_addr.empty(),
                                    std::max(opts_.no_progress_timeout, Duration::zero())};
    MarkPlanSourcesReady();
  }

  // A source that has just answered the plan's requests on a route starts
  // ready on that route's streams, without a probe, when the whole archive
  // is no larger than a probe: each range request is then a probe itself
  // and held to a probe's deadline, and one that fails cools down as any
  // ready source. Only when no gateway serves beside it: a gateway is
  // probed before it serves, and a registry with a head start would leave
  // it nothing.
  void MarkPlanSourcesReady() {
    if (plan_.total > opts_.probe_size) return;
    for (const auto& [id, up] : table_) {
      if (up->Kind() == UpstreamKind::kGateway) return;
    }
    const auto& health = scheduler_->Health();
    const Instant now = scheduler_->clock().Now();
    for (size_t i = 0; i < stream_lanes_.size(); ++i) {
      const size_t base = i / static_cast<size_t>(std::max(streams_, 1));
      if (base >= registry_clients_.size()) break;
      for (const auto& [id, up] : table_) {
        const http::Client* through = up->PlanAnsweredThrough();
        if (through != nullptr &&
            (through == registry_clients_[base].get() || through == gateway_clients_[base].get())) {
          health->MarkReady(stream_lanes_[i].Key(), id, now);
        }
      }
    }
  }

  void SetPhase(const std::string& phase) {
    printer_->phase = phase;
    if (opts_.on_progress) {
      Progress p = printer_->Snapshot(*scheduler_, receiver_.get(), *tracker_, false);
      p.bytes = p.saved;
      opts_.on_progress(p);
    }
  }

  Result<void> interrupted() {
    if (!sessions_.empty()) {
      FinishSessions();
      if (assist_http_.srv) assist_http_.srv->Close();
    }
    if (auto r = receiver_->Close(); !r) return Fail(r.error());
    if (auto r = saver_->Guarded(); !r) return Fail(r.error());
    SetPhase("paused");
    Print(out_,
          fmt::format("\ninterrupted; progress saved to {} \u2014 re-run the same command to resume\n", state_path_));
    return Fail(ctx_->Err());
  }

  // Rounds, verification and at most one repair.
  Result<void> DownloadAndVerify() {
    bool repairing = false;
    while (true) {
      if (!scheduler_->Done()) {
        SetPhase(repairing ? "repairing" : "downloading");
        auto r = RunDownloadRound(ctx_, round_);
        if (!r) {
          if (ctx_->Done()) return interrupted();
          auto saved = saver_->Guarded();
          return Fail(Error::Join({r.error(), ErrorOf(saved)}));
        }
      }
      if (auto r = saver_->Guarded(); !r) return Fail(r.error());
      SetPhase("verifying");
      Print(out_, fmt::format("verifying {} layer SHA-256 digest(s)...\n", plan_.layers.size()));
      auto verified = receiver_->VerifyArchive(ctx_, [this](int64_t hashed, int64_t total) {
        verify_shown_ = PrintVerifyProgress(out_, hashed, total) || verify_shown_;
      });
      if (verify_shown_) {
        ClearVerifyProgress(out_);
        verify_shown_ = false;
      }
      if (ctx_->Done()) return interrupted();
      if (!verified) return Fail(verified.error());
      const std::vector<LayerInfo>& failed = verified->damaged;
      const Error& metadata = verified->metadata;
      for (const auto& l : failed) {
        if (from_store_.contains(l.digest)) store_->Discard(l.digest);
      }
      if (failed.empty() && !metadata) return Ok();
      // Chunks that failed a check never stay recorded as completed, not
      // even when the pull gives up: a rerun fetches them again.
      std::set<std::string> configured;
      for (const auto& g : opts_.gateways) configured.insert(g.id);
      int reset = failed.empty() ? 0 : receiver_->ResetRegions(failed, configured);
      int metadata_reset = 0;
      if (metadata) {
        std::vector<LayerInfo> regions;
        for (const auto& r : verified->metadata_regions) regions.push_back({"", r.length, r.offset});
        metadata_reset = receiver_->ResetRegions(regions, configured);
      }
      if (auto r = saver_->Guarded(); !r) return Fail(r.error());
      if (repairing) {
        if (failed.empty()) {
          return Fail(fmt::format("{} after retry; partial file retained at {}", metadata.message(), part_path_));
        }
        return Fail(fmt::format(
            "layer SHA-256 verification failed after retry ({} corrupt layer(s)); partial file retained at {}",
            failed.size(), part_path_));
      }
      if (!failed.empty()) {
        Print(out_, fmt::format("warning: {} layer(s) failed SHA-256 check; re-downloading {} affected chunk(s)\n",
                                failed.size(), reset));
      }
      if (metadata) {
        Print(out_,
              fmt::format("warning: {}; re-downloading {} affected chunk(s)\n", metadata.message(), metadata_reset));
      }
      repairing = true;
    }
  }

  // Install the archive, tell the upstreams, print how to load it.
  Result<void> Complete() {
    FinishSessions();
    if (auto r = receiver_->Sync(); !r) return Fail(Error::Wrap("sync partial file", r.error()));
    if (auto r = receiver_->Close(); !r) return Fail(Error::Wrap("close partial file", r.error()));
    auto installed = opts_.no_overwrite ? PublishNewFile(part_path_, opts_.output_path)
                                        : InstallFinalFile(part_path_, opts_.output_path);
    if (!installed) return Fail(installed.error());
    (void)platform::Remove(state_path_);
    CompleteAll();
    if (NodesJoined()) ctx_->WaitFor(settings::kAssistFinishGrace);
    PullSummary summary{plan_,
                        opts_.output_path,
                        opts_.stdout_writer != nullptr,
                        Now() - started_at_,
                        fetched_->load(),
                        cached_bytes_,
                        "",
                        {}};
    for (const auto& img : opts_.images) summary.images.push_back(fmt::format("{} ({})", img.image, img.platform));
    if (!bundle_ && plan_.reference.find('@') != std::string::npos)
      summary.image_id = ArchiveImageID(opts_.output_path).value_or("");
    StoreLayersOf(opts_.output_path);
    if (opts_.stdout_writer != nullptr) {
      if (auto r = DeliverArchive(opts_.output_path, *opts_.stdout_writer); !r) return Fail(r.error());
    }
    for (size_t i = 0; i < sessions_.size(); ++i) {
      if (!sessions_[i]->HasJoinedLanes()) continue;
      // How the lease route kept up with the nodes, for sizing a LAN.
      auto line = sessions_[i]->LeaseLatency().Summary("lease answers");
      if (line.empty()) continue;
      Print(out_, "assist: " + line + (shares_.empty() ? "" : " for " + shares_[i].label) + "\n");
    }
    Print(out_, ClosingLines(summary));
    return Ok();
  }

  const Ctx& ctx_;
  const PullOptions opts_;
  Writer& out_;
  const Instant started_at_;

  std::vector<egress::Lane> lanes_;
  ClientCloser closer_;
  std::vector<http::ClientPtr> gateway_clients_, registry_clients_;

  ArchiveSummary plan_;
  std::shared_ptr<const tarplan::Bundle> bundle_;  // set for several images in one archive
  // A bundle's images that assist nodes may fetch, each with its own plan
  // and shareable sources.
  struct ImageShare {
    std::string label;  // "IMAGE (PLATFORM)"
    ArchiveSummary plan;
    std::vector<UpstreamDescriptor> descriptors;
    tarplan::PlanPtr tar_plan;
  };
  std::vector<ImageShare> shares_;
  std::vector<UpstreamPtr> upstreams_;
  bool upstreams_told_ = false;  // told that the pull is over
  std::vector<UpstreamDescriptor> descriptors_;
  std::vector<LeftOutGateway> left_out_;
  std::vector<std::string> order_, display_;
  std::map<std::string, std::string> labels_;
  std::map<std::string, UpstreamPtr> table_;
  std::map<std::string, int> priorities_;

  int streams_ = 0;
  std::vector<egress::Lane> stream_lanes_;
  std::map<std::string, http::ClientPtr> gateway_by_lane_, registry_by_lane_;

  std::string part_path_, state_path_;
  std::vector<int> restore_;
  std::string orphan_;
  platform::File part_lock_;
  bool part_fresh_ = false;  // the part file was missing or empty before this run
  std::unique_ptr<StateReserve> state_reserve_;

  blobstore::StorePtr store_;
  ArchiveLayoutPtr layout_;
  int64_t cached_bytes_ = 0;
  std::set<std::string> from_store_;

  SchedulerPtr scheduler_;
  std::shared_ptr<SaveMachine> saver_ = std::make_shared<SaveMachine>();
  std::shared_ptr<std::atomic<int64_t>> fetched_ = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<std::atomic<Receiver*>> part_file_ = std::make_shared<std::atomic<Receiver*>>(nullptr);
  ReceiverPtr receiver_;
  ReceiverCloser close_receiver_;
  std::shared_ptr<LaneTracker> tracker_;

  std::vector<SessionServerPtr> sessions_;  // one, or one per image of a bundle
  StoppingServer assist_http_;
  std::shared_ptr<LocalCoordinator> coordinator_;
  std::unique_ptr<ProgressPrinter> printer_;
  bool verify_shown_ = false;
  RoundInputs round_;
};

}  // namespace

Result<void> RunPull(const Ctx& ctx, PullOptions opts) {
  DiscardWriter discard;
  Writer& out = opts.stderr_writer != nullptr ? *opts.stderr_writer : discard;
  if (auto r = PrepareOptions(opts); !r) return r;
  PullRun run(ctx, std::move(opts), out);
  return run.Run();
}

Result<void> RunPulls(const Ctx& ctx, std::vector<PullOptions> pulls) {
  DiscardWriter discard;
  std::vector<std::unique_ptr<PullRun>> runs;
  std::set<std::string> outputs;
  for (auto& opts : pulls) {
    if (auto r = PrepareOptions(opts); !r) return r;
    // Two images that land in one file would leave only the last.
    if (!outputs.insert(opts.output_path).second) continue;
    Writer& out = opts.stderr_writer != nullptr ? *opts.stderr_writer : discard;
    runs.push_back(std::make_unique<PullRun>(ctx, std::move(opts), out));
  }
  // Runs that will not download release what they opened.
  auto abandon = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) runs[i]->Abandon();
  };
  for (size_t i = 0; i < runs.size(); ++i) {
    if (auto r = runs[i]->Prepare(); !r) {
      abandon(0, i);
      return Fail(Error::Wrap(runs[i]->Label(), r.error()));
    }
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    if (auto r = runs[i]->Finish(); !r) {
      abandon(i + 1, runs.size());
      return r;
    }
  }
  return Ok();
}

}  // namespace calvane::multipull
