// Drives the browser interface in Chromium. Started by browser_test.cc,
// which runs the servers and the client and passes their addresses in the
// environment; one scenario per run. Exit 0: passed; anything else: failed
// (a Chromium that cannot start included).
import { createRequire } from "node:module";
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";

const require = createRequire(process.env.CALVANE_NODE_MODULES + "/");
const { chromium } = require("playwright-core");

const env = process.env;
const scenario = process.argv[2];
const STEP_MS = Number(env.CALVANE_STEP_MS || 120000);

function fail(msg) {
  console.error("FAIL: " + msg);
  process.exit(1);
}
function check(cond, msg) {
  if (!cond) fail(msg);
}

function chromiumPath() {
  return execFileSync("sh", ["-c", "command -v chromium"], { encoding: "utf8" }).trim();
}

let browser;
try {
  browser = await chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    // Chromium's sandbox refuses to run as root; anyone else keeps it.
    args: ["--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run",
           "--disable-quic", ...(process.getuid() === 0 ? ["--no-sandbox"] : [])],
  });
} catch (e) {
  fail("chromium could not start: " + e.message);
}

const origin = new URL(env.CALVANE_UI_URL).origin;
const context = await browser.newContext();
await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin });
// Every "state" event the page has handled, recorded after the page's own
// listener has run, so a scenario can wait for snapshots instead of time.
await context.addInitScript(() => {
  const Native = window.EventSource;
  window.__states = [];
  window.EventSource = class extends Native {
    addEventListener(type, fn, opts) {
      super.addEventListener(type, fn, opts);
      if (type === "state") super.addEventListener(type, (e) => window.__states.push(JSON.parse(e.data)));
    }
  };
});
const page = await context.newPage();
page.setDefaultTimeout(STEP_MS);
const pageErrors = [];
page.on("pageerror", (e) => pageErrors.push(e.message));
// The policy blocks inline handlers, but one being tried means markup was
// made from text, so a violation fails the scenario.
page.on("console", (m) => {
  if (m.text().includes("Content Security Policy")) pageErrors.push("console: " + m.text());
});
page.on("dialog", (d) => {
  pageErrors.push("unexpected dialog: " + d.message());
  d.dismiss();
});

// Every answer to a POST, printed when the scenario fails.
const answers = [];
page.on("response", async (r) => {
  if (r.request().method() !== "POST") return;
  let text = "";
  try {
    text = (await r.text()).slice(0, 200);
  } catch {}
  answers.push(new URL(r.url()).pathname + " " + r.status() + " " + text.trim());
});

// Only loopback: anything else the page asks for is refused and reported.
await context.route((url) => !url.hostname.startsWith("127."), (route) => {
  pageErrors.push("request outside loopback: " + route.request().url());
  route.abort();
});

const article = (id) => page.locator("#t-" + id);

// Waits until fn, run in the page with arg, returns true. The page reacts to
// events in tasks of its own (a dialog's close handler, a swap), so a state
// is waited for rather than read once right after the action.
async function until(what, fn, arg) {
  try {
    await page.waitForFunction(fn, arg);
  } catch (e) {
    throw new Error("FAIL: " + what + " (" + e.message.split("\n")[0] + ")");
  }
}

async function addTask(image, platform) {
  await page.fill("#image", image);
  if (platform) await page.selectOption("#platform", platform);
  const answer = page.waitForResponse((r) => r.url().endsWith("/tasks") && r.request().method() === "POST");
  await page.click("#submit-task");
  const r = await answer;
  return { status: r.status(), id: r.headers()["x-task"] || "", text: await r.text() };
}

async function waitState(id, state) {
  await page.waitForSelector(`#t-${id}[data-state="${state}"]`, { state: "attached" });
}

// Adds a task that is to fail, and checks the sentence its row shows.
async function addFailing(image, want, platform) {
  const r = await addTask(image, platform);
  check(r.status === 204, "add answered " + r.status + " " + r.text);
  await waitState(r.id, "failed");
  const said = await article(r.id).locator(".error").textContent();
  check(said === want, image + " failed with: " + said);
  return r;
}

async function run() {
  const open = await page.goto(env.CALVANE_UI_URL);
  check(open.ok(), "entry link answered " + open.status());
  check(new URL(page.url()).pathname === "/", "entry link lands on / but is at " + page.url());
  check((await page.title()) === "Calvane · 镜像下载", "title");
  const cookies = await context.cookies();
  const session = cookies.find((c) => c.name === "cv-" + new URL(origin).port);
  check(session && session.httpOnly && session.sameSite === "Strict", "session cookie " + JSON.stringify(cookies));
  // The first snapshot the page has handled shows the event stream is open;
  // the connection line alone starts empty.
  await until("the event stream opened", () => window.__states.length > 0 && document.getElementById("connection").textContent === "");

  if (scenario === "download") await download();
  else if (scenario === "private") await privateTask();
  else if (scenario === "settings") await settings();
  else if (scenario === "hostile") await hostile();
  else if (scenario === "quit") await quit();
  else if (scenario === "search") await search();
  else if (scenario === "retry") await retry();
  else if (scenario === "insecure") await insecure();
  else if (scenario === "platform") await changePlatform();
  else if (scenario === "fixtag") await fixTag();
  else if (scenario === "midchunk") await midChunk();
  else fail("unknown scenario " + scenario);
  check(pageErrors.length === 0, "page errors: " + pageErrors.join("; "));
}

// With CALVANE_SCREENSHOTS set to a folder, the download scenario leaves
// pictures of the page there for a person to look at (so do the other
// scenarios).
async function screenshot(name) {
  // The caret stays: hiding it takes a style element the page's policy refuses.
  if (env.CALVANE_SCREENSHOTS) {
    await page.screenshot({ path: env.CALVANE_SCREENSHOTS + "/" + name + ".png", fullPage: true, caret: "initial" });
  }
}

// The page as it is, then at a phone's width.
async function screenshots(name) {
  await screenshot(name);
  if (!env.CALVANE_SCREENSHOTS) return;
  const size = page.viewportSize();
  await page.setViewportSize({ width: 420, height: 800 });
  await screenshot(name + "-narrow");
  await page.setViewportSize(size);
}

async function download() {
  await screenshot("main");
  // One request per double submission.
  let posts = 0;
  page.on("request", (r) => {
    if (r.method() === "POST" && new URL(r.url()).pathname === "/tasks") posts++;
  });
  await page.fill("#image", env.CALVANE_IMAGE);
  await page.evaluate(() => {
    const f = document.getElementById("new-task");
    f.requestSubmit();
    f.requestSubmit();
  });
  await page.waitForSelector("#pending article", { state: "attached" });
  const id = (await page.locator("#pending article").first().getAttribute("id")).slice(2);
  check(posts === 1, "two quick submissions sent " + posts + " requests");
  await page.waitForFunction(() => document.getElementById("image").value === "");

  // The bar moves without the list being reloaded.
  await waitState(id, "downloading");
  const bar = article(id).locator("progress.bar");
  await page.waitForFunction((sel) => {
    const b = document.querySelector(sel);
    return b && b.value > 0;
  }, `#t-${id} progress.bar`);
  const marker = await article(id).evaluate((a) => { a.dataset.marker = "kept"; return true; });
  check(marker, "marker");
  const first = Number(await bar.getAttribute("value")) || (await bar.evaluate((b) => b.value));
  await page.waitForFunction(([sel, v]) => document.querySelector(sel).value > v, [`#t-${id} progress.bar`, first]);
  check((await article(id).getAttribute("data-marker")) === "kept", "live progress replaced the article");
  check(/^\d+\.\d%$/.test(await article(id).locator(".pct").textContent()), "percentage text");

  // Snapshots for another state than the article shows leave it alone.
  const held = await article(id).evaluate((a) => {
    a.dataset.state = "paused";
    return a.querySelector("progress.bar").value;
  });
  const seen = await page.evaluate(() => window.__states.length);
  await page.waitForFunction(([n, v]) => {
    const s = window.__states;
    return s.length >= n + 2 && s[s.length - 1].State === "downloading" && s[s.length - 1].Progress.Bytes > v;
  }, [seen, held]);
  check((await article(id).getAttribute("data-marker")) === "kept", "the list was reloaded meanwhile");
  check((await bar.evaluate((b) => b.value)) === held, "a snapshot for another state moved the bar");
  await article(id).evaluate((a) => { a.dataset.state = "downloading"; });
  await page.waitForFunction(([sel, v]) => document.querySelector(sel).value > v, [`#t-${id} progress.bar`, held]);
  await article(id).locator(".details-toggle").click();
  await page.waitForSelector(`#t-${id} .sources:not([hidden])`, { state: "attached" });
  await screenshots("pulling");
  await article(id).locator(".details-toggle").click();

  // Pause and resume.
  await article(id).getByRole("button", { name: "暂停", exact: true }).click();
  await waitState(id, "paused");
  check((await article(id).locator(".status").textContent()).startsWith("已暂停"), "paused label");
  const kept = await article(id).locator(".bytes").textContent();
  check(/^已保存 \d+(\.\d)? (B|KiB|MiB) \/ \d+\.\d MiB$/.test(kept), "a paused task shows what is kept: " + kept);
  await screenshots("paused");
  await article(id).getByRole("button", { name: "继续", exact: true }).click();
  await page.waitForSelector(`#completed #t-${id}`, { state: "attached", timeout: 2 * STEP_MS });

  // A notice names the finished image; the completed tab lists it.
  await page.waitForFunction(() => document.querySelector("#notice .notice-text").textContent.startsWith("下载完成 · "));
  await page.click("#tab-completed");
  const done = page.locator(`#completed #t-${id}`);
  await done.waitFor({ state: "visible" });
  await screenshot("completed");
  check((await page.locator("#tab-completed .count").textContent()) === "1", "completed count");
  const output = env.CALVANE_OUTPUT;
  check((await done.locator(".path").textContent()) === output, "output path shown");
  await done.getByRole("button", { name: "复制导入命令", exact: true }).click();
  await page.waitForFunction(() => document.querySelector("#notice .notice-text").textContent === "已复制");
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  check(copied === "docker load -i '" + output.replaceAll("'", "''") + "'", "clipboard holds " + copied);
}

// The harness cuts the registry off when told (a file), and lets it back the
// same way: meanwhile the row shows the wait for the next try.
async function retry() {
  const r = await addTask(env.CALVANE_IMAGE);
  check(r.status === 204, "add answered " + r.status + " " + r.text);
  await waitState(r.id, "downloading");
  await page.waitForFunction((sel) => {
    const b = document.querySelector(sel);
    return b && b.value > 0;
  }, `#t-${r.id} progress.bar`);
  writeFileSync(env.CALVANE_CUT_FILE, "cut");
  await until("the row shows the next try", (id) => {
    const eta = document.querySelector(`#t-${id} .eta`);
    return eta && /^(\d+ 分 )?\d+ 秒后重试$/.test(eta.textContent);
  }, r.id);
  await article(r.id).locator(".details-toggle").click();
  await screenshots("retrying");
  writeFileSync(env.CALVANE_BACK_FILE, "back");
  await page.waitForSelector(`#completed #t-${r.id}`, { state: "attached", timeout: 4 * STEP_MS });
}

// A registry over plain HTTP: refused with a hint, then pulled once the
// task allows it.
async function insecure() {
  const refused = await addFailing(env.CALVANE_IMAGE,
    "仓库使用 HTTP 或证书无法校验。如信任此仓库，请勾选“允许 HTTP / 不校验证书”后重新添加。");
  await page.fill("#image", env.CALVANE_IMAGE);
  await page.check("#insecure");
  await screenshots("insecure-form");
  const allowed = await addTask(env.CALVANE_IMAGE);
  check(allowed.status === 204, "add answered " + allowed.status + " " + allowed.text);
  check(!(await page.isChecked("#insecure")), "the option stays on for the next task");
  await page.waitForSelector("#t-" + refused.id, { state: "detached" });
  await page.waitForSelector(`#completed #t-${allowed.id}`, { state: "attached", timeout: 2 * STEP_MS });
}

// A task for a platform the image lacks is retried for the one it has.
async function changePlatform() {
  const r = await addFailing(env.CALVANE_IMAGE, "此镜像不支持所选平台，请更换平台。", "linux/arm64");
  await until("the next entry starts from linux/amd64", () => document.getElementById("platform").value === "linux/amd64");
  await article(r.id).locator("select.retry-platform").selectOption("linux/amd64");
  await screenshots("platform-retry");
  await article(r.id).getByRole("button", { name: "重试", exact: true }).click();
  await page.waitForSelector(`#completed #t-${r.id}`, { state: "attached", timeout: 2 * STEP_MS });
  check((await page.locator(`#completed #t-${r.id} .platform`).textContent()) === "linux/amd64", "finished platform");
}

// A task for a tag the registry lacks is fixed in its row and retried. What
// the user types there survives the list being drawn again meanwhile (a
// second task added from elsewhere), focus and platform choice included.
async function fixTag() {
  const bad = await addFailing(env.CALVANE_MISSING_IMAGE, "没有找到镜像，请检查名称和版本。");
  await article(bad.id).locator(".details-toggle").click();
  check((await article(bad.id).locator(".details .reason .mono").textContent()).length > 0, "details show the error line");

  const field = "#ri-" + bad.id, choice = "#rp-" + bad.id;
  check((await page.inputValue(field)) === env.CALVANE_MISSING_IMAGE, "the row holds the image it failed with");
  await page.fill(field, env.CALVANE_IMAGE);
  await page.selectOption(choice, "linux/arm64");
  await page.focus(field);
  const revision = await page.evaluate(() => document.querySelector("[data-revision]").dataset.revision);
  // Another task, added without touching this page's controls.
  const other = await page.evaluate(async (image) => {
    const body = new URLSearchParams({ image, platform: "linux/amd64", directory: document.getElementById("directory").value });
    const r = await fetch("/tasks", { method: "POST", body });
    return r.headers.get("X-Task");
  }, env.CALVANE_OTHER_MISSING_IMAGE);
  check(other, "the second task was not added");
  await waitState(other, "failed");
  await until("the list was drawn again", (r) => document.querySelector("[data-revision]").dataset.revision !== r, revision);
  check((await page.inputValue(field)) === env.CALVANE_IMAGE, "the edited image was put back: " + (await page.inputValue(field)));
  check((await page.inputValue(choice)) === "linux/arm64", "the platform choice was put back");
  check(await page.evaluate((id) => document.activeElement && document.activeElement.id === id, "ri-" + bad.id),
        "the image field lost the focus");
  check(await article(bad.id).locator(".details").isVisible(), "the details closed");
  await screenshots("failed-edited");

  await page.selectOption(choice, "linux/amd64");
  await page.press(field, "Enter");
  await page.waitForSelector(`#completed #t-${bad.id}`, { state: "attached", timeout: 2 * STEP_MS });
  check((await page.locator(`#completed #t-${bad.id} .image`).textContent()) === env.CALVANE_IMAGE, "finished image");
  check((await page.locator(`#completed #t-${bad.id} .path`).textContent()) === env.CALVANE_OUTPUT, "finished path");
  check((await page.inputValue("#ri-" + other)) === env.CALVANE_OTHER_MISSING_IMAGE, "the other row kept its image");
}

// Ids of the pending rows, top to bottom.
async function pendingOrder() {
  return page.evaluate(() => Array.from(document.querySelectorAll("#pending article")).map((a) => a.id.slice(2)));
}

// One stream, so chunks arrive one after another through a slow front: the
// row counts the bytes of a chunk still arriving, and a pause in the middle
// of a chunk shows the whole chunks kept on disk. Rows keep their order
// through pause and resume, next to a failed task.
async function midChunk() {
  const chunk = 8 * 1024 * 1024;
  await page.click("#settings-button");
  const dialog = page.locator("#settings");
  await dialog.waitFor({ state: "visible" });
  await page.fill("#streams", "1");
  await screenshots("settings-open");
  await dialog.getByRole("button", { name: "保存", exact: true }).click();
  await dialog.waitFor({ state: "hidden" });

  const missing = await addFailing(env.CALVANE_MISSING_IMAGE, "没有找到镜像，请检查名称和版本。");
  const big = await addTask(env.CALVANE_BIG_IMAGE);
  const small = await addTask(env.CALVANE_IMAGE);
  check(big.status === 204 && small.status === 204, "adds answered " + big.status + " " + small.status);
  const order = [missing.id, big.id, small.id];

  await waitState(big.id, "downloading");
  await until("a chunk on its way shows on the row", (id) => {
    const s = window.__states[window.__states.length - 1];
    const a = document.getElementById("t-" + id);
    if (!s || s.ID !== id || !a || a.dataset.state !== "downloading") return false;
    const p = s.Progress;
    const bar = a.querySelector("progress.bar");
    return p.Saved === 0 && p.Bytes > 0 && bar.value === p.Bytes && a.querySelector(".pct").textContent !== "0.0%";
  }, big.id);
  await until("a chunk is done and the next one on its way", ([id, size]) => {
    const s = window.__states[window.__states.length - 1];
    return s && s.ID === id && s.Progress.Saved >= size && s.Progress.Bytes > s.Progress.Saved && s.Progress.Saved < s.Progress.Total;
  }, [big.id, chunk]);
  await article(big.id).getByRole("button", { name: "暂停", exact: true }).click();
  await waitState(big.id, "paused");

  const row = await article(big.id).evaluate((a) => ({
    kept: a.querySelector("progress.bar").value,
    total: a.querySelector("progress.bar").max,
    bytes: a.querySelector(".bytes").textContent,
    pct: a.querySelector(".pct").textContent,
  }));
  check(row.kept > 0 && row.kept % chunk === 0 && row.kept < row.total, "kept bytes are whole chunks: " + JSON.stringify(row));
  const mib = (n) => (n / 1048576).toFixed(1) + " MiB";
  check(row.bytes === "已保存 " + mib(row.kept) + " / " + mib(row.total), "a paused task shows what is kept: " + row.bytes);
  check(row.pct === (100 * row.kept / row.total).toFixed(1) + "%", "paused percentage: " + row.pct);
  check(JSON.stringify(await pendingOrder()) === JSON.stringify(order), "pausing moved a row: " + (await pendingOrder()));

  await waitState(small.id, "downloading");
  await article(big.id).locator(".details-toggle").click();
  await article(small.id).locator(".details-toggle").click();
  await article(missing.id).locator(".details-toggle").click();
  // The paused task's details name the sources its pull used.
  const used = await article(big.id).locator(".ended-sources tbody td").allTextContents();
  check(JSON.stringify(used) === JSON.stringify([env.CALVANE_SOURCE, "正常", "—"]), "sources of the paused pull: " + used);
  if (env.CALVANE_SCREENSHOTS) {
    await page.waitForSelector(`#t-${small.id} .sources:not([hidden])`, { state: "attached" });
    await screenshots("queue-details");
  }
  await article(big.id).getByRole("button", { name: "继续", exact: true }).click();
  await until("the task resumed", (id) => document.getElementById("t-" + id).dataset.state !== "paused", big.id);
  check(JSON.stringify(await pendingOrder()) === JSON.stringify(order), "resuming moved a row: " + (await pendingOrder()));
  await page.waitForSelector(`#completed #t-${small.id}`, { state: "attached", timeout: 2 * STEP_MS });
  await page.waitForSelector(`#completed #t-${big.id}`, { state: "attached", timeout: 2 * STEP_MS });
  check(JSON.stringify(await pendingOrder()) === JSON.stringify([missing.id]), "the failed task is left");
}

async function privateTask() {
  // The target registry follows the image's first part.
  const cases = [
    ["registry.example:5000/team/app:1", "registry.example:5000"],
    ["localhost/app", "localhost"],
    ["team/app:1", "Docker Hub (docker.io)"],
    ["ubuntu", "Docker Hub (docker.io)"],
  ];
  for (const [image, want] of cases) {
    await page.fill("#image", image);
    await page.click("#auth-toggle");
    await page.locator("#credentials").waitFor({ state: "visible" });
    await until(image + " names " + want, (w) => document.getElementById("target-registry").textContent === w, want);
    await page.type("#image", "x");
    await until("typing closes the credentials panel", () => document.getElementById("credentials").hidden);
  }
  // Credentials entered, then the image edited: the panel closes and the
  // task goes out without them, so its retry does not ask for any.
  await page.fill("#image", env.CALVANE_PRIVATE_IMAGE);
  await page.click("#auth-toggle");
  await page.locator("#credentials").waitFor({ state: "visible" });
  await page.fill("#username", env.CALVANE_PRIVATE_USER);
  await page.fill("#password", env.CALVANE_PRIVATE_PASSWORD);
  await page.fill("#image", env.CALVANE_PRIVATE_IMAGE);
  await until("editing the image closes the credentials panel", () => document.getElementById("credentials").hidden);
  const sent = page.waitForRequest((r) => r.url().endsWith("/tasks") && r.method() === "POST");
  const plain = await addTask(env.CALVANE_PRIVATE_IMAGE);
  const body = new URLSearchParams((await sent).postData() || "");
  check(!body.has("username") && !body.has("password") && !body.has("authTarget"), "credentials sent: " + [...body.keys()]);
  check(plain.status === 204, "add answered " + plain.status + " " + plain.text);
  await waitState(plain.id, "failed");
  // The registry asked for a login: the task says so and its retry asks for one.
  check((await article(plain.id).locator(".error").textContent()) === "访问被拒绝，请检查仓库权限和认证信息。",
        "login failure message: " + (await article(plain.id).locator(".error").textContent()));
  await article(plain.id).locator(".details-toggle").click();
  const reason = await article(plain.id).locator(".details .reason .mono").textContent();
  check(reason.includes("needs a login"), "details show the error line: " + reason);
  await article(plain.id).getByRole("button", { name: "重试", exact: true }).click();
  await page.locator("#reauth").waitFor({ state: "visible" });
  await page.locator("#reauth").getByRole("button", { name: "取消", exact: true }).click();
  await page.locator("#reauth").waitFor({ state: "hidden" });

  // A registry that does not answer is named.
  const silent = await addTask(env.CALVANE_SILENT_IMAGE);
  check(silent.status === 204, "add answered " + silent.status + " " + silent.text);
  await waitState(silent.id, "failed");
  const said = await article(silent.id).locator(".error").textContent();
  check(said === "无法连接 " + env.CALVANE_SILENT_HOST + "，请检查网络、代理设置和仓库地址后重试。", "silent registry: " + said);
  await article(silent.id).locator(".details-toggle").click();
  await screenshots("failed-silent");
  await article(silent.id).getByRole("button", { name: "移除", exact: true }).click();
  await page.waitForSelector("#t-" + silent.id, { state: "detached" });

  // Wrong password: the task fails, and its retry asks for credentials.
  await page.fill("#image", env.CALVANE_PRIVATE_IMAGE);
  await page.click("#auth-toggle");
  await page.fill("#username", env.CALVANE_PRIVATE_USER);
  await page.fill("#password", "wrong-password");
  const answer = page.waitForResponse((r) => r.url().endsWith("/tasks") && r.request().method() === "POST");
  await page.click("#submit-task");
  const replacing = await answer;
  const id = replacing.headers()["x-task"];
  check(replacing.status() === 204 && id, "adding over the failed task answered " + replacing.status());
  // The failed task of the same path gives the new one its row.
  await page.waitForSelector("#t-" + plain.id, { state: "detached" });
  await waitState(id, "failed");
  check((await article(id).locator(".error").textContent()) === "访问被拒绝，请检查仓库权限和认证信息。", "failure message");
  check(!(await article(id).locator(".details .reason").textContent()).includes("wrong-password"), "password shown");
  // The login asked for goes with the image the row would retry.
  const edited = env.CALVANE_PRIVATE_IMAGE.replace(/:v1$/, ":v2");
  await page.fill("#ri-" + id, edited);
  await article(id).getByRole("button", { name: "重试", exact: true }).click();
  const dialog = page.locator("#reauth");
  await dialog.waitFor({ state: "visible" });
  check((await page.textContent("#auth-image")) === edited, "dialog names the edited image");
  await dialog.getByRole("button", { name: "取消", exact: true }).click();
  await dialog.waitFor({ state: "hidden" });
  await page.fill("#ri-" + id, env.CALVANE_PRIVATE_IMAGE);
  await article(id).getByRole("button", { name: "重试", exact: true }).click();
  await dialog.waitFor({ state: "visible" });
  check((await page.textContent("#auth-image")) === env.CALVANE_PRIVATE_IMAGE, "dialog names the image");
  await screenshot("reauth");
  await dialog.locator('input[name="username"]').fill(env.CALVANE_PRIVATE_USER);
  await dialog.locator('input[name="password"]').fill(env.CALVANE_PRIVATE_PASSWORD);
  await dialog.getByRole("button", { name: "继续下载", exact: true }).click();
  await dialog.waitFor({ state: "hidden" });
  await page.waitForSelector(`#completed #t-${id}`, { state: "attached", timeout: 2 * STEP_MS });
}

async function settings() {
  await page.click("#settings-button");
  const dialog = page.locator("#settings");
  await dialog.waitFor({ state: "visible" });
  check((await page.inputValue("#proxies")) === "", "system route shows as empty text");
  await screenshot("settings");
  await page.fill("#streams", "2000");
  await dialog.getByRole("button", { name: "保存", exact: true }).click();
  await page.waitForFunction(() => document.querySelector("#settings .error").textContent === "请输入正整数，总并发不能超过 1024。");
  await page.fill("#proxies", "direct\nsocks5h://user:pw@127.0.0.1:1");
  await page.fill("#streams", "3");
  await dialog.getByRole("button", { name: "保存", exact: true }).click();
  await dialog.waitFor({ state: "hidden" });
  await page.waitForFunction(() => document.querySelector("#notice .notice-text").textContent === "网络设置已保存");
  // Emptied, so the form seen next is the one the client sends again.
  await until("saving empties the dialog", () => document.getElementById("settings").childElementCount === 0);
  await page.click("#settings-button");
  await dialog.waitFor({ state: "visible" });
  check((await page.inputValue("#proxies")) === "direct\nsocks5h://127.0.0.1:1", "saved proxies: " + (await page.inputValue("#proxies")));
  check((await page.inputValue("#streams")) === "3", "saved streams");
  check(await page.locator('input[name="clearProxyAuth"]').isVisible(), "credentials can be cleared");
  await dialog.getByRole("button", { name: "取消", exact: true }).click();
  await dialog.waitFor({ state: "hidden" });
  await until("closing empties the dialog", () => document.getElementById("settings").childElementCount === 0);
}

async function hostile() {
  await page.click("#edit-path");
  await page.fill("#path-input", env.CALVANE_HOSTILE_DIR);
  await page.locator("#path-form").getByRole("button", { name: "应用", exact: true }).click();
  await page.locator("#path-form").waitFor({ state: "hidden" });
  check((await page.textContent("#path")) === env.CALVANE_HOSTILE_DIR, "folder shown as text");
  const r = await addTask(env.CALVANE_IMAGE);
  check(r.status === 204, "add answered " + r.status + " " + r.text);
  await article(r.id).locator(".details-toggle").click();
  const shown = await article(r.id).locator(".details .mono").first().textContent();
  check(shown === env.CALVANE_OUTPUT, "output shown as text: " + shown);
  check(await page.evaluate(() => window.__calvaneInjected === undefined), "markup from the path ran");
  check((await page.locator("img[src=x]").count()) === 0, "markup from the path became elements");
  // Names are lower-case, and the message says so.
  const upper = await addTask("Ubuntu:24.04");
  check(upper.status === 422, "upper-case name answered " + upper.status);
  await until("the name message", () => document.querySelector("#new-task .error").textContent === "请检查镜像名，名称须为小写，例如 ubuntu:24.04。");
  // A second add to the same folder is refused with the queue's message.
  const again = await addTask(env.CALVANE_IMAGE);
  check(again.status === 422 && again.id === r.id, "conflict answered " + again.status + " " + again.id + " " + again.text);
  await page.waitForFunction(() => document.querySelector("#new-task .error").textContent === "已有任务使用此路径，请查看任务列表。");
}

async function quit() {
  if (!env.CALVANE_IMAGE) {
    // Nothing pending: no question, the client stops at once.
    await page.click("#quit");
    await page.waitForFunction(() => document.body.textContent.includes("客户端已退出"));
    check(await page.locator("#exit").isHidden(), "asked although nothing was pending");
    return;
  }
  const r = await addTask(env.CALVANE_IMAGE);
  check(r.status === 204, "add answered " + r.status);
  // The page asks first only once it lists the task.
  await page.waitForSelector("#pending #t-" + r.id, { state: "attached" });
  await page.click("#quit");
  const dialog = page.locator("#exit");
  await dialog.waitFor({ state: "visible" });
  await screenshot("exit-dialog");
  await dialog.getByRole("button", { name: "确认退出", exact: true }).click();
  await page.waitForFunction(() => document.body.textContent.includes("客户端已退出"));
  check(await page.locator("#footer").isHidden(), "footer hidden");
  check(await page.locator("#settings-button").isHidden(), "settings hidden");
  check((await page.textContent("#main")).includes("可以关闭此页面了。"), "exit text");
  await screenshot("exited");
}

// At each width, the buttons of the results keep their labels on one line
// and inside them, and a tag name that fits its cell is not broken: long
// descriptions and narrow windows take the room from the text around them.
async function checkResultsLayout(what) {
  for (const width of [1280, 420]) {
    await page.setViewportSize({ width, height: 800 });
    await screenshot(what + "-" + width);
    const squeezed = await page.evaluate(() => {
      const rects = (el) => {
        const r = document.createRange();
        r.selectNodeContents(el);
        return Array.from(r.getClientRects());
      };
      const lines = (el) => new Set(rects(el).map((b) => Math.round(b.top))).size;
      const out = [];
      for (const b of document.querySelectorAll("#results button")) {
        if (lines(b) > 1 || b.scrollWidth > b.clientWidth) out.push(b.textContent + " " + Math.round(b.getBoundingClientRect().width) + "px");
      }
      for (const td of document.querySelectorAll("#results td.mono")) {
        const style = getComputedStyle(td);
        const room = td.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        const width = rects(td).reduce((sum, b) => sum + b.width, 0);
        if (lines(td) > 1 && width <= room) out.push("tag " + td.textContent + " in " + Math.round(room) + "px");
      }
      return out;
    });
    check(squeezed.length === 0, what + " at " + width + " px squeezes " + squeezed.join(", "));
  }
  await page.setViewportSize({ width: 1280, height: 720 });
}

async function search() {
  await page.click("#search-toggle");
  await page.fill("#keyword", env.CALVANE_SEARCH);
  await page.locator("#search").getByRole("button", { name: "搜索", exact: true }).click();
  const repo = page.locator("#results .repo").first();
  await repo.waitFor({ state: "visible" });
  check((await repo.locator("strong").textContent()) === env.CALVANE_SEARCH_REPO, "first repository");
  await checkResultsLayout("repositories");
  await repo.getByRole("button", { name: "查看版本", exact: true }).click();
  const cell = page.locator(`#results button.pick[data-platform="linux/arm64"]`).first();
  await cell.waitFor({ state: "visible" });
  await checkResultsLayout("versions");
  const hostileTag = page.locator("#results td.mono", { hasText: "<script>" });
  check((await hostileTag.count()) === 1, "a hostile tag name is shown as text");
  // Only a platform with an image can be picked: two, two and one.
  check((await page.locator("#results button.pick").count()) === 5, "cells without an image are buttons");
  await cell.click();
  await until("picking closes the search", () => document.getElementById("catalog").hidden);
  await until("image filled with " + env.CALVANE_SEARCH_PICK, (want) => document.getElementById("image").value === want,
              env.CALVANE_SEARCH_PICK);
  await until("platform filled", () => document.getElementById("platform").value === "linux/arm64");
  check(await page.evaluate(() => window.__calvaneInjected === undefined), "markup from a tag ran");
}

try {
  await run();
} catch (e) {
  console.error(e.stack || String(e));
  try {
    console.error("POST answers:\n  " + answers.join("\n  "));
    console.error("page text: " + (await page.locator("body").innerText()).slice(0, 3000));
  } catch {}
  await browser.close();
  process.exit(1);
}
await browser.close();
console.log("ok " + scenario);
