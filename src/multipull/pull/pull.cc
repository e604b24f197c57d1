#include "multipull/pull/pull.h"
#include "multipull/pull/summary.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "egress/transport.h"
#include "http/server.h"
#include "multipull/assist/session_server.h"
#include "multipull/assist/share_addr.h"
#include "multipull/engine/coordinator.h"
#include "multipull/engine/receiver.h"
#include "multipull/engine/round.h"
#include "multipull/engine/scheduler.h"
#include "multipull/engine/state.h"
#include "multipull/engine/tracker.h"
#include "multipull/upstream/direct.h"
#include "multipull/upstream/selection.h"
#include "platform/errors.h"
#include "platform/files.h"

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
  std::atomic<uint32_t> sinceSave{0};
  std::function<Result<void>()> save;

  Result<void> guarded() {
    std::lock_guard lock(mu);
    auto r = save();
    if (r) sinceSave.store(0);
    return r;
  }
};

// The size of a plain file; nullopt when it is missing or a directory.
std::optional<int64_t> PlainFileSize(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(st) || std::filesystem::is_directory(st)) return std::nullopt;
  auto n = std::filesystem::file_size(path, ec);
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

Result<http::ClientPtr> NewPullLaneClient(const egress::Lane& lane, bool insecure) {
  return egress::NewLaneClientTrustingEnvironment(lane, insecure);
}

namespace {

Error AnotherPullError(const std::string& output, const std::string& part) {
  return Error::New(fmt::format("another pull is already writing {} (its part file {} is locked)", output, part));
}

// Fills in the defaults and checks what needs no network.
Result<void> PrepareOptions(PullOptions& opts) {
  if (opts.Platform.empty()) opts.Platform = kDefaultPullPlatform;
  if (opts.ChunkSize < 1) opts.ChunkSize = kDefaultChunkSizeBytes;
  if (opts.StallTimeout < std::chrono::nanoseconds(1)) opts.StallTimeout = kStallTimeoutDefault;
  if (opts.ProbeSize < 1) opts.ProbeSize = kProbeSizeDefaultBytes;
  if (opts.LocalConcurrency == 0 && opts.ListenAddr.empty()) {
    return Fail("-c 0 requires -listen so assist workers can join");
  }
  if (!opts.ListenAddr.empty() && (!opts.RegistryUser.empty() || !opts.RegistryPassword.empty()) &&
      opts.Gateways.empty()) {
    return Fail("cannot share private registry credentials with assist; configure a gateway or omit -listen");
  }
  if (auto r = egress::CheckStreamCount(opts.Lanes.size(), opts.PerProxyConcurrency); !r) return r;
  // The archive and its part file are only ever regular files: a link,
  // device or FIFO of that name would get the archive (or be replaced by it).
  const std::string part = opts.OutputPath + ".part";
  for (const auto& path : {opts.OutputPath, part, part + ".state.json"}) {
    if (auto r = platform::RefuseNonRegular(path); !r) return Fail(Error::Wrap("cannot write the archive", r.error()));
  }
  // A pull already writing this output is found before any network access;
  // the lock that decides is taken later, once the plan is known.
  if (auto f = platform::File::OpenRegular(part, O_RDWR, 0); f) {
    if (auto held = f->TryLockRange(0, 0); !held && held.error().Is(platform::kErrLocked)) {
      return Fail(AnotherPullError(opts.OutputPath, part));
    }
  }
  return Ok();
}

// One plan that could size memory or disk without bound is refused first.
Result<void> CheckPlanLimits(const Plan& plan, int64_t chunkSize) {
  if (plan.Layers.size() > kMaxPlanLayers) {
    return Fail(fmt::format("image has {} layers, more than the {} this client accepts", plan.Layers.size(),
                            kMaxPlanLayers));
  }
  if (plan.Total < 0 || plan.Total > kMaxPlanTotalBytes) {
    return Fail(fmt::format("image archive of {} bytes is larger than the {} this client accepts", plan.Total,
                            FormatBytes(kMaxPlanTotalBytes)));
  }
  const int64_t chunks = plan.Total == 0 ? 0 : (plan.Total - 1) / chunkSize + 1;
  if (chunks > kMaxPlanChunks) {
    return Fail(fmt::format("image archive needs {} chunks of {} bytes, more than {}; use a larger -chunk-size",
                            chunks, chunkSize, kMaxPlanChunks));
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
    if (srv) (void)srv->Shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(kAssistShutdownLimit));
  }
};

// One pull, stage by stage. Members are declared in the order the stages
// create them, so they are torn down in reverse: the assist server stops
// before the receiver closes, and the lane clients drop their idle
// connections last.
class PullRun {
 public:
  PullRun(const Ctx& c, PullOptions o, Writer& w) : ctx(c), opts(std::move(o)), out(w), startedAt(Clock::now()) {}
  PullRun(const PullRun&) = delete;
  PullRun& operator=(const PullRun&) = delete;

  Result<void> run() {
    if (auto r = MakeLaneClients(); !r) return r;
    if (auto r = ChooseUpstreams(); !r) return r;
    if (auto r = CheckPlanLimits(plan, opts.ChunkSize); !r) return r;
    BuildUpstreamTables();
    if (auto r = MakeStreamLanes(); !r) return r;
    Print(out, fmt::format("ready: {} ({}, {} layers) | {}\n", plan.Reference, FormatBytes(plan.Total),
                           plan.Layers.size(), Join(display, ", ")));
    if (auto r = DecideResume(); !r) return r;
    if (auto r = OpenPartFile(); !r) return r;
    if (auto r = StartAssistServer(); !r) return r;
    PrepareRound();
    if (auto r = DownloadAndVerify(); !r) return r;
    return complete();
  }

 private:
  // Lanes, and one client pair per configured lane.
  Result<void> MakeLaneClients() {
    lanes = opts.Lanes;
    if (lanes.empty()) lanes.push_back(egress::SystemRouteLane());
    for (const auto& lane : lanes) {
      auto pair = MakePair(lane);
      if (!pair) return Fail(pair.error());
      gatewayClients.push_back(pair->first);
      registryClients.push_back(pair->second);
    }
    return Ok();
  }

  Result<std::pair<http::ClientPtr, http::ClientPtr>> MakePair(const egress::Lane& lane) {
    auto gw = NewPullLaneClient(lane, false);
    if (!gw) return Fail(gw.error());
    closer.clients.push_back(*gw);
    http::ClientPtr reg = *gw;
    if (opts.Insecure) {
      auto r = NewPullLaneClient(lane, true);
      if (!r) return Fail(r.error());
      closer.clients.push_back(*r);
      reg = *r;
    }
    return std::pair{*gw, reg};
  }

  // Upstreams and plan, and what assist nodes may use.
  Result<void> ChooseUpstreams() {
    Print(out, fmt::format("initializing {} ({})...\n", opts.Image, opts.Platform));
    SelectionOptions sel;
    sel.Image = opts.Image;
    sel.Platform = opts.Platform;
    sel.RegistryUser = opts.RegistryUser;
    sel.RegistryPassword = opts.RegistryPassword;
    sel.Mirrors = opts.Mirrors;
    sel.Insecure = opts.Insecure;
    sel.Gateways = opts.Gateways;
    auto chosen = Initialize(ctx, gatewayClients, registryClients, sel);
    if (!chosen) return Fail(chosen.error());
    plan = chosen->plan;
    upstreams = chosen->upstreams;
    descriptors = Shareable(upstreams);
    if (!opts.ListenAddr.empty() && descriptors.empty()) {
      return Fail("assist requires a gateway or an anonymous registry without -insecure");
    }
    return Ok();
  }

  // Upstream tables. A receive-only target has no local stream that could
  // use a registry's credentials or its unverified TLS.
  void BuildUpstreamTables() {
    for (const auto& u : upstreams) {
      if (opts.LocalConcurrency == 0 && u->Kind() == UpstreamKind::kDirect && !u->Shareable()) continue;
      order.push_back(u->ID());
      display.push_back(fmt::format("{} (P{})", u->Name(), u->Priority()));
      labels[u->ID()] = u->Name();
      table[u->ID()] = u;
      priorities[u->ID()] = u->Priority();
    }
  }

  // Streams per lane; every stream beyond its lane's first has its own pool.
  Result<void> MakeStreamLanes() {
    streams = opts.PerProxyConcurrency;
    if (streams < 1) {
      if (lanes.size() == 1) {
        streams = lanes[0].Direct ? kStreamsLoneDirectLane : kStreamsPerLaneOtherwise;
      } else {
        streams = kStreamsPerLaneOtherwise;
      }
    }
    streamLanes = egress::ExpandConcurrency(lanes, streams);
    if (opts.LocalConcurrency >= 0 && static_cast<size_t>(opts.LocalConcurrency) < streamLanes.size()) {
      streamLanes.resize(static_cast<size_t>(opts.LocalConcurrency));
    }
    for (size_t i = 0; i < streamLanes.size(); ++i) {
      egress::Lane& lane = streamLanes[i];
      if (lane.NodeID.empty()) lane.NodeID = std::string(egress::kLocalNodeID);
      http::ClientPtr gw, reg;
      if (i % static_cast<size_t>(streams) == 0) {
        size_t base = i / static_cast<size_t>(streams);
        gw = gatewayClients[base];
        reg = registryClients[base];
      } else {
        auto pair = MakePair(lane);
        if (!pair) return Fail(pair.error());
        gw = pair->first;
        reg = pair->second;
      }
      gatewayByLane[lane.Key()] = gw;
      registryByLane[lane.Key()] = reg;
    }
    return Ok();
  }

  // Resume decision: keep the chunks of a matching earlier attempt, or set
  // a foreign part file aside.
  Result<void> DecideResume() {
    partPath = opts.OutputPath + ".part";
    statePath = partPath + ".state.json";
    if (auto r = LockPartFile(); !r) return r;
    (void)RemoveStaleStateTemps(statePath);
    std::optional<ResumeState> state;
    if (auto loaded = LoadResumeState(statePath); !loaded) {
      Print(out, fmt::format("warning: ignoring unreadable resume state ({})\n", loaded.error().message()));
    } else {
      state = *loaded;
    }
    std::optional<int64_t> partSize = PlainFileSize(partPath);
    bool resuming = state && state->MatchesPlan(&plan, opts.ChunkSize) && partSize && *partSize == plan.Total;
    if (resuming) {
      for (int64_t c : state->CompletedChunks) restore.push_back(static_cast<int>(c));
      Print(out, fmt::format("resuming {}: {} completed chunk(s) preserved\n", partPath, restore.size()));
    } else if (partSize && *partSize > 0) {
      auto [moved, err] = QuarantinePartial(partPath, statePath);
      if (err) return Fail(err);
      orphan = moved;
      // The lock went along with the file set aside; the new one gets its own.
      if (!orphan.empty()) {
        if (auto r = LockPartFile(); !r) return r;
      }
      if (!orphan.empty()) {
        Print(out,
              fmt::format("existing partial file does not match current image plan; preserved as {}\n", orphan));
      }
    }
    return Ok();
  }

  // The part file, held locked for the whole run (until the archive is
  // installed), so one output gets one pull at a time. The lock belongs to
  // this open of the file; the name must still lead to the locked file.
  Result<void> LockPartFile() {
    auto f = multipull::OpenPartFile(partPath);
    if (!f) return Fail(f.error());
    if (auto held = f->TryLockRange(0, 0); !held) {
      if (held.error().Is(platform::kErrLocked)) return Fail(AnotherPullError(opts.OutputPath, partPath));
      return Fail(held.error());
    }
    struct stat byFd {}, byName {};
    if (::fstat(f->fd(), &byFd) != 0 || ::lstat(partPath.c_str(), &byName) != 0 || byFd.st_dev != byName.st_dev ||
        byFd.st_ino != byName.st_ino) {
      return Fail(AnotherPullError(opts.OutputPath, partPath));
    }
    partLock = std::move(*f);
    return Ok();
  }

  // This run's resume record, without its completed chunks.
  ResumeState StateRecord() const {
    ResumeState st;
    st.Image = opts.Image;
    st.Platform = opts.Platform;
    st.ResolvedDigest = plan.ResolvedDigest;
    st.ETag = plan.ETag;
    st.Total = plan.Total;
    st.PlanHash = plan.PlanHash;
    st.Layers = plan.Layers;
    st.ChunkSize = opts.ChunkSize;
    return st;
  }

  // The whole archive's disk space, and the resume state's, are taken now,
  // so a full disk shows in the first second rather than hours in, and the
  // state can still be saved once other writers fill the disk.
  Result<void> ReserveSpace() {
    const ResumeState shape = StateRecord();
    const int64_t chunks = plan.Total == 0 ? 0 : (plan.Total - 1) / opts.ChunkSize + 1;
    // Twice the largest state: once the reserve is given up, each save
    // still needs room for the new file while the old one exists.
    const int64_t stateBytes = 2 * MaxResumeStateBytes(shape, chunks);
    std::string dir = std::filesystem::path(partPath).parent_path().string();
    if (dir.empty()) dir = ".";
    auto held = partLock.AllocatedBytes();
    if (!held) return Fail(held.error());
    const int64_t needed = std::max<int64_t>(0, plan.Total - *held) + stateBytes;
    auto noSpace = [&]() -> Error {
      auto free = platform::FreeSpace(dir);
      return Error::New(fmt::format("not enough disk space for {}: {} needed, {} free", opts.OutputPath,
                                    FormatBytes(needed), free ? FormatBytes(*free) : std::string("unknown")));
    };
    if (auto free = platform::FreeSpace(dir); free && *free < needed) return Fail(noSpace());
    auto isFull = [](const Error& e) {
      int n = platform::ErrnoOf(e);
      return n == ENOSPC || n == EDQUOT;
    };
    if (auto r = partLock.Allocate(plan.Total); !r) {
      if (isFull(r.error())) return Fail(noSpace());
      return Fail(Error::Wrap(fmt::format("cannot reserve {} for {}", FormatBytes(plan.Total), partPath), r.error()));
    }
    auto reserve = StateReserve::Create(statePath, stateBytes);
    if (!reserve) {
      if (isFull(reserve.error())) return Fail(noSpace());
      return Fail(reserve.error());
    }
    stateReserve = std::move(*reserve);
    return Ok();
  }

  // Scheduler, save machinery and the receiver with its part file, sized to
  // the total; the first save follows.
  Result<void> OpenPartFile() {
    auto sched = NewScheduler(
        {.Total = plan.Total, .GatewayIDs = order, .Priorities = priorities, .ChunkSize = opts.ChunkSize});
    if (!sched) return Fail(sched.error());
    scheduler = *sched;
    if (!restore.empty()) {
      if (auto r = scheduler->Restore(restore); !r) return Fail(r.error());
    }

    // Set once the receiver exists: a save first makes the part file durable,
    // so the state never claims chunks that a power loss could take back.
    saver->save = [this, part = partFile]() -> Result<void> {
      ResumeState st = StateRecord();
      for (int c : scheduler->CompletedChunks()) st.CompletedChunks.push_back(c);
      if (Receiver* r = part->load()) {
        if (auto synced = r->Sync(); !synced) return Fail(Error::Wrap("sync partial file", synced.error()));
      }
      return SaveResumeStateReserved(statePath, &st, stateReserve.get());
    };
    std::weak_ptr<SaveMachine> weakSaver = saver;
    CompletionCallback onComplete = [weakSaver](int64_t) {
      auto s = weakSaver.lock();
      if (!s) return;
      if (s->sinceSave.fetch_add(1) + 1 == kSaveEveryChunks) (void)s->guarded();
    };

    if (auto r = ReserveSpace(); !r) return r;
    auto file = partLock.Duplicate();
    if (!file) return Fail(Error::Wrap(fmt::format("open part file {}", Quote(partPath)), file.error()));
    auto recv = NewReceiverWithFile(std::move(*file), plan.Total, scheduler, onComplete);
    if (!recv) return Fail(recv.error());
    receiver = *recv;
    closeReceiver.r = receiver;
    partFile->store(receiver.get());
    auto layout = ExpectedLayout();
    if (!layout) return Fail(layout.error());
    receiver->SetLayout(*layout);
    receiver->StartVerifying(plan.Layers, restore);
    if (auto r = saver->guarded(); !r) return Fail(r.error());
    tracker = std::make_shared<LaneTracker>();
    return Ok();
  }

  // What the non-layer bytes must be: the tar plan of any direct upstream
  // (all of them match the winner's plan hash), else rebuilt from the
  // layer list of a gateway's plan.
  Result<ArchiveLayoutPtr> ExpectedLayout() const {
    for (const auto& u : upstreams) {
      auto* d = dynamic_cast<DirectUpstream*>(u.get());
      if (d == nullptr) continue;
      if (auto tp = d->TarPlan()) return archiveLayout::FromTarPlan(tp);
    }
    return archiveLayout::FromPlan(plan);
  }

  Result<void> StartAssistServer() {
    if (opts.ListenAddr.empty()) return Ok();
    auto id = NewAssistSessionID();
    if (!id) return Fail(id.error());
    auto srv = NewSessionServer(*id, plan, descriptors, scheduler, receiver, tracker, kAssistUploadLimit);
    if (!srv) return Fail(srv.error());
    session = *srv;
    http::ServerOptions so;
    so.read_header_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kAssistReadHeaderTimeout);
    so.write_timeout = std::chrono::milliseconds(0);
    so.idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kAssistIdleTimeout);
    so.read_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kAssistBodyStallTimeout);
    so.max_connections = kAssistMaxConnections;
    auto listener = http::Server::Listen(opts.ListenAddr, session->Handler(), so);
    if (!listener) return Fail(Error::Wrap("listen assist server on " + opts.ListenAddr, listener.error()));
    assistHTTP.srv = std::move(*listener);
    std::string url = ShareURL(ResolveAssistAddr(assistHTTP.srv->Addr()), *id);
    Print(out, fmt::format("assist enabled! Share with teammates:\n  calvane-client assist {}\n", url));
    if (opts.OnAssistReady) opts.OnAssistReady(url);
    return Ok();
  }

  // Coordinator, progress printer and the inputs of every round.
  void PrepareRound() {
    coordinator = std::make_shared<LocalCoordinator>(scheduler, receiver, tracker);
    for (const auto& lane : streamLanes) tracker->RegisterLane(lane);

    printer = NewProgressPrinter(&out, scheduler->Progress().doneBytes, labels);
    printer->report = opts.OnProgress;
    if (opts.OnProgress && lanes.size() > 1) {
      printer->streams = streams;
      std::map<std::string, int> seen;
      for (const auto& lane : lanes) {
        std::string name = RouteName(lane);
        int n = ++seen[name];
        if (n > 1) name = fmt::format("{} ({})", name, n);
        printer->routes.push_back(std::make_shared<RouteMeter>(name));
      }
    }
    printer->restored = static_cast<int>(restore.size());
    printer->orphan = orphan;

    round.scheduler = scheduler;
    round.receiver = receiver;
    round.tracker = tracker;
    round.printer = printer.get();
    round.save = [saver = saver] { return saver->guarded(); };
    round.streamLanes = streamLanes;
    round.gatewayClients = gatewayByLane;
    round.registryClients = registryByLane;
    round.upstreams = table;
    round.upstreamOrder = order;
    round.coordinator = coordinator;
    round.settings = RoundSettings{opts.ProbeSize, opts.StallTimeout, !opts.ListenAddr.empty(),
                                   std::max(opts.NoProgressTimeout, Duration::zero())};
  }

  void SetPhase(const std::string& phase) {
    printer->phase = phase;
    if (opts.OnProgress) {
      Progress p = printer->snapshot(*scheduler, receiver.get(), *tracker, false);
      p.Bytes = p.Saved;
      opts.OnProgress(p);
    }
  }

  Result<void> interrupted() {
    if (session) {
      session->MarkFinished();
      if (assistHTTP.srv) assistHTTP.srv->Close();
    }
    if (auto r = receiver->Close(); !r) return Fail(r.error());
    if (auto r = saver->guarded(); !r) return Fail(r.error());
    SetPhase("paused");
    Print(out, fmt::format("\ninterrupted; progress saved to {} \u2014 re-run the same command to resume\n",
                           statePath));
    return Fail(ctx->Err());
  }

  // Rounds, verification and at most one repair.
  Result<void> DownloadAndVerify() {
    bool repairing = false;
    while (true) {
      if (!scheduler->Done()) {
        SetPhase(repairing ? "repairing" : "downloading");
        auto r = RunDownloadRound(ctx, round);
        if (!r) {
          if (ctx->Done()) return interrupted();
          auto saved = saver->guarded();
          return Fail(Error::Join({r.error(), ErrorOf(saved)}));
        }
      }
      if (auto r = saver->guarded(); !r) return Fail(r.error());
      SetPhase("verifying");
      Print(out, fmt::format("verifying {} layer SHA-256 digest(s)...\n", plan.Layers.size()));
      auto verified = receiver->VerifyArchive(ctx, [this](int64_t hashed, int64_t total) {
        verifyShown = PrintVerifyProgress(out, hashed, total) || verifyShown;
      });
      if (verifyShown) {
        ClearVerifyProgress(out);
        verifyShown = false;
      }
      if (ctx->Done()) return interrupted();
      if (!verified) return Fail(verified.error());
      const std::vector<LayerInfo>& failed = verified->damaged;
      const Error& metadata = verified->metadata;
      if (failed.empty() && !metadata) return Ok();
      if (repairing) {
        if (failed.empty()) {
          return Fail(fmt::format("{} after retry; partial file retained at {}", metadata.message(), partPath));
        }
        return Fail(fmt::format(
            "layer SHA-256 verification failed after retry ({} corrupt layer(s)); partial file retained at {}",
            failed.size(), partPath));
      }
      std::set<std::string> configured;
      for (const auto& g : opts.Gateways) configured.insert(g.ID);
      int reset = failed.empty() ? 0 : receiver->ResetRegions(failed, configured);
      int metadataReset = 0;
      if (metadata) {
        std::vector<LayerInfo> regions;
        for (const auto& r : verified->metadataRegions) regions.push_back({"", r.Length, r.Offset});
        metadataReset = receiver->ResetRegions(regions, configured);
      }
      if (auto r = saver->guarded(); !r) return Fail(r.error());
      if (!failed.empty()) {
        Print(out, fmt::format("warning: {} layer(s) failed SHA-256 check; re-downloading {} affected chunk(s)\n",
                               failed.size(), reset));
      }
      if (metadata) {
        Print(out, fmt::format("warning: {}; re-downloading {} affected chunk(s)\n", metadata.message(),
                               metadataReset));
      }
      repairing = true;
    }
  }

  // Install the archive, tell the upstreams, print how to load it.
  Result<void> complete() {
    if (session) session->MarkFinished();
    if (auto r = receiver->Sync(); !r) return Fail(Error::Wrap("sync partial file", r.error()));
    if (auto r = receiver->Close(); !r) return Fail(Error::Wrap("close partial file", r.error()));
    auto installed =
        opts.NoOverwrite ? PublishNewFile(partPath, opts.OutputPath) : InstallFinalFile(partPath, opts.OutputPath);
    if (!installed) return Fail(installed.error());
    (void)platform::Remove(statePath);
    {
      auto [cctx, cancel] = WithTimeout(Background(), kCompleteUpstreamsTimeout);
      CancelGuard guard(cancel);
      CompleteUpstreams(cctx, upstreams, gatewayClients);
    }
    if (session && session->HasJoinedLanes()) ctx->WaitFor(kAssistFinishGrace);
    PullSummary summary{plan, opts.OutputPath, opts.stdout_writer != nullptr, Clock::now() - startedAt,
                        plan.Total - printer->initialBytes, ""};
    if (plan.Reference.find('@') != std::string::npos) summary.imageID = ArchiveImageID(opts.OutputPath).value_or("");
    if (opts.stdout_writer != nullptr) {
      if (auto r = DeliverArchive(opts.OutputPath, *opts.stdout_writer); !r) return Fail(r.error());
    }
    Print(out, ClosingLines(summary));
    return Ok();
  }

  const Ctx& ctx;
  const PullOptions opts;
  Writer& out;
  const Clock::time_point startedAt;

  std::vector<egress::Lane> lanes;
  ClientCloser closer;
  std::vector<http::ClientPtr> gatewayClients, registryClients;

  Plan plan;
  std::vector<UpstreamPtr> upstreams;
  std::vector<UpstreamDescriptor> descriptors;
  std::vector<std::string> order, display;
  std::map<std::string, std::string> labels;
  std::map<std::string, UpstreamPtr> table;
  std::map<std::string, int> priorities;

  int streams = 0;
  std::vector<egress::Lane> streamLanes;
  std::map<std::string, http::ClientPtr> gatewayByLane, registryByLane;

  std::string partPath, statePath;
  std::vector<int> restore;
  std::string orphan;
  platform::File partLock;
  std::unique_ptr<StateReserve> stateReserve;

  SchedulerPtr scheduler;
  std::shared_ptr<SaveMachine> saver = std::make_shared<SaveMachine>();
  std::shared_ptr<std::atomic<Receiver*>> partFile = std::make_shared<std::atomic<Receiver*>>(nullptr);
  ReceiverPtr receiver;
  ReceiverCloser closeReceiver;
  std::shared_ptr<LaneTracker> tracker;

  SessionServerPtr session;
  StoppingServer assistHTTP;
  std::shared_ptr<LocalCoordinator> coordinator;
  std::unique_ptr<ProgressPrinter> printer;
  bool verifyShown = false;
  RoundInputs round;
};

}  // namespace

Result<void> RunPull(const Ctx& ctx, PullOptions opts) {
  DiscardWriter discard;
  Writer& out = opts.stderr_writer != nullptr ? *opts.stderr_writer : discard;
  if (auto r = PrepareOptions(opts); !r) return r;
  PullRun run(ctx, std::move(opts), out);
  return run.run();
}

}  // namespace calvane::multipull
