"use strict";

(function () {
  const $ = (id) => document.getElementById(id);
  const board = $("board");
  const notice = $("notice");
  let events = null;
  let exited = false;
  let noticeTimer = 0;
  let lastSnapshot = null;
  let openDetails = new Set();
  let selectedTab = "pending";
  let jumpTo = "";
  let completedBefore = null;

  // Byte counts as the page shows them: "0 B", "1.5 KiB", ...
  function formatBytes(n) {
    if (!n || n <= 0) return "0 B";
    const units = ["B", "KiB", "MiB", "GiB", "TiB"];
    let u = 0;
    let v = n;
    while (v >= 1024 && u < units.length - 1) {
      v /= 1024;
      u++;
    }
    return (u === 0 ? String(Math.floor(v)) : v.toFixed(1)) + " " + units[u];
  }

  function formatRemaining(s) {
    if (s < 0) return "—";
    const h = Math.floor(s / 3600);
    const m = Math.floor(s / 60) % 60;
    let out = "";
    if (h > 0) out += h + " 小时 ";
    if (h > 0 || m > 0) out += m + " 分 ";
    return out + (s % 60) + " 秒";
  }

  // While every source waits for its next try, that wait instead of an estimate.
  function whenText(p) {
    if (p.RetryIn === 0) return "正在重试";
    if (p.RetryIn > 0) return formatRemaining(p.RetryIn) + "后重试";
    return "剩余 " + formatRemaining(p.ETA);
  }

  // As the console line counts: 100.0% only once every byte is there.
  function percent(bytes, total) {
    const pct = 100 * bytes / total;
    return (bytes < total ? Math.min(pct, 99.9) : pct).toFixed(1) + "%";
  }

  function setText(el, text) {
    if (el && el.textContent !== text) el.textContent = text;
  }

  // 5. Notices, with an optional path to copy.
  function showNotice(text, path) {
    const copy = notice.querySelector(".notice-copy");
    setText(notice.querySelector(".notice-text"), text);
    if (path) {
      copy.hidden = false;
      copy.dataset.copy = path;
    } else {
      copy.hidden = true;
      delete copy.dataset.copy;
    }
    notice.hidden = false;
    clearTimeout(noticeTimer);
    noticeTimer = setTimeout(() => { notice.hidden = true; }, path ? 15000 : 4500);
  }

  function revision() {
    const bar = board.querySelector("[data-revision]");
    return bar ? bar.dataset.revision : "";
  }

  // 2. Live fields of the active task's article.
  function fillTable(table, rows) {
    if (!table) return;
    const body = table.tBodies[0];
    const list = rows || [];
    while (body.rows.length > list.length) body.deleteRow(-1);
    while (body.rows.length < list.length) {
      const tr = body.insertRow(-1);
      for (let i = 0; i < 3; i++) tr.insertCell(-1);
    }
    list.forEach((r, i) => {
      const cells = body.rows[i].cells;
      let speed;
      if (r.Disabled) speed = "已停用";
      else if (r.Standby) speed = "待命";
      else if (!r.Speed && !r.InFlight) speed = "空闲";
      else speed = formatBytes(r.Speed) + "/s";
      setText(cells[0], r.Name);
      setText(cells[1], String(r.InFlight));
      setText(cells[2], speed);
    });
    table.hidden = list.length === 0;
  }

  function applyLive(s) {
    if (!s || !s.ID) return;
    const article = $("t-" + s.ID);
    if (!article || article.dataset.state !== s.State) return;
    const p = s.Progress || {};
    const bar = article.querySelector(".bar");
    if (bar && p.Total > 0) {
      bar.max = p.Total;
      bar.value = p.Bytes;
      setText(article.querySelector(".pct"), percent(p.Bytes, p.Total));
      setText(article.querySelector(".bytes"), formatBytes(p.Bytes) + " / " + formatBytes(p.Total));
    }
    setText(article.querySelector(".speed"), formatBytes(p.Speed) + "/s");
    setText(article.querySelector(".eta"), whenText(p));
    const errors = article.querySelector(".errors");
    if (errors) {
      errors.hidden = !p.Errors;
      setText(errors, p.Errors ? "分片请求失败 " + p.Errors + " 次" : "");
    }
    fillTable(article.querySelector(".sources"), p.Sources);
    fillTable(article.querySelector(".routes"), p.Routes);
  }

  // 1. The event stream.
  function connect() {
    events = new EventSource("/events");
    events.onopen = () => setText($("connection"), "");
    events.onerror = () => {
      if (!exited) setText($("connection"), "正在重新连接客户端…");
    };
    events.addEventListener("state", (e) => {
      let s;
      try {
        s = JSON.parse(e.data);
      } catch (err) {
        return;
      }
      if (s.Stopping) {
        showExit();
        return;
      }
      lastSnapshot = s;
      if (String(s.Revision) !== revision()) {
        htmx.trigger(board, "refresh");
      } else {
        applyLive(s);
      }
    });
  }

  function selectTab(name) {
    selectedTab = name;
    board.querySelectorAll(".tab").forEach((t) => t.setAttribute("aria-selected", String(t.dataset.tab === name)));
    board.querySelectorAll(".pane").forEach((p) => { p.hidden = p.id !== name; });
  }

  function recomputePercentages() {
    board.querySelectorAll("article").forEach((a) => {
      const bar = a.querySelector(".bar");
      const pct = a.querySelector(".pct");
      if (bar && pct && bar.max > 0) setText(pct, percent(bar.value, bar.max));
    });
  }

  function completedIDs() {
    return new Set(Array.from(board.querySelectorAll("#completed article")).map((a) => a.id));
  }

  // Where the focus was before a reload, so it can be given back.
  function focusKey() {
    const el = document.activeElement;
    if (!el || !board.contains(el) || el.tagName !== "BUTTON") return null;
    if (el.classList.contains("tab")) return { tab: el.dataset.tab };
    if (el.dataset.details) return { details: el.dataset.details };
    const article = el.closest("article");
    if (!article) return null;
    return { article: article.id, index: Array.from(article.querySelectorAll("button")).indexOf(el) };
  }

  let savedFocus = null;
  let savedFields = null;

  function beforeReload() {
    savedFocus = focusKey();
    completedBefore = completedIDs();
  }

  // A failed row's image and platform as the user changed them: a reload
  // draws the row afresh, which would put back what the server holds.
  function fieldDefault(el) {
    if (el.tagName !== "SELECT") return el.defaultValue;
    const chosen = Array.from(el.options).find((o) => o.defaultSelected) || el.options[0];
    return chosen ? chosen.value : "";
  }

  function saveFields() {
    const fields = [];
    board.querySelectorAll(".retry-image, .retry-platform").forEach((el) => {
      const focused = document.activeElement === el;
      if (el.value === fieldDefault(el) && !focused) return;
      const field = { id: el.id, value: el.value, was: fieldDefault(el), focused: focused };
      if (focused && el.tagName === "INPUT") {
        field.start = el.selectionStart;
        field.end = el.selectionEnd;
      }
      fields.push(field);
    });
    savedFields = fields;
  }

  // Only onto a row that still holds what it held: a task moved meanwhile
  // shows its new values.
  function restoreFields() {
    (savedFields || []).forEach((f) => {
      const el = $(f.id);
      if (!el || fieldDefault(el) !== f.was) return;
      el.value = f.value;
      if (f.focused && !document.querySelector("dialog[open]")) {
        el.focus();
        if (f.start !== undefined) el.setSelectionRange(f.start, f.end);
      }
    });
    savedFields = null;
  }

  // 4. After every reload of the board.
  function afterReload() {
    restoreFields();
    selectTab(selectedTab);
    openDetails.forEach((id) => {
      const d = $(id);
      const toggle = board.querySelector('[data-details="' + id + '"]');
      if (d && toggle && !d.closest(".finished")) {
        d.hidden = false;
        toggle.setAttribute("aria-expanded", "true");
      }
    });
    recomputePercentages();
    if (jumpTo) showTask(jumpTo);
    if (lastSnapshot && String(lastSnapshot.Revision) === revision()) applyLive(lastSnapshot);
    if (savedFocus && !document.querySelector("dialog[open]")) {
      let target = null;
      if (savedFocus.tab) target = board.querySelector('.tab[data-tab="' + savedFocus.tab + '"]');
      else if (savedFocus.details) target = board.querySelector('[data-details="' + savedFocus.details + '"]');
      else if (savedFocus.article) {
        const a = $(savedFocus.article);
        if (a) target = a.querySelectorAll("button")[savedFocus.index] || null;
      }
      if (target) target.focus();
    }
    savedFocus = null;
    if (completedBefore) {
      board.querySelectorAll("#completed article").forEach((a) => {
        if (!completedBefore.has(a.id)) {
          const image = a.querySelector(".image").textContent;
          const path = a.querySelector(".path").textContent;
          showNotice("下载完成 · " + image, path);
        }
      });
    }
    completedBefore = null;
  }

  function showTask(id) {
    const a = $("t-" + id);
    if (!a) return;
    jumpTo = "";
    selectTab(a.closest("#completed") ? "completed" : "pending");
    a.scrollIntoView({ block: "nearest" });
  }

  function errorLine(elt) {
    const form = elt && (elt.tagName === "FORM" ? elt : elt.closest("form"));
    return form ? form.querySelector(".error") : null;
  }

  // 7. The credentials panel.
  const DEFAULT_REGISTRY = "Docker Hub (docker.io)";
  function targetRegistry(image) {
    const slash = image.indexOf("/");
    if (slash > 0) {
      const head = image.slice(0, slash);
      if (head === "localhost" || head.includes(".") || head.includes(":")) return head;
    }
    return DEFAULT_REGISTRY;
  }

  function openCredentials() {
    const image = $("image");
    image.value = image.value.trim();
    $("auth-target").value = image.value;
    setText($("target-registry"), targetRegistry(image.value));
    $("username").value = "";
    $("password").value = "";
    const env = $("env-auth");
    if (env) env.checked = false;
    $("username").disabled = false;
    $("password").disabled = false;
    const c = $("credentials");
    c.hidden = false;
    c.disabled = false;
    $("auth-toggle").setAttribute("aria-expanded", "true");
  }

  function closeCredentials() {
    const c = $("credentials");
    c.hidden = true;
    c.disabled = true;
    $("auth-target").value = "";
    $("auth-toggle").setAttribute("aria-expanded", "false");
  }

  function openSearch() {
    $("catalog").hidden = false;
    $("search-toggle").setAttribute("aria-expanded", "true");
    $("keyword").focus();
  }

  function closeSearch() {
    const catalog = $("catalog");
    if (catalog.hidden) return;
    htmx.trigger($("search"), "htmx:abort");
    catalog.hidden = true;
    setText($("loading"), "");
    $("search-toggle").setAttribute("aria-expanded", "false");
    $("search-toggle").focus();
  }

  function openPathForm() {
    $("path-input").value = $("directory").value;
    $("path-form").hidden = false;
    $("submit-task").disabled = true;
    $("path-input").focus();
  }

  function closePathForm() {
    $("path-form").hidden = true;
    $("submit-task").disabled = false;
    setText(errorLine($("path-form")), "");
  }

  function copyText(text) {
    const done = () => showNotice("已复制");
    const manual = () => window.prompt("请手动复制", text);
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(text).then(done, manual);
    } else {
      manual();
    }
  }

  function anyPending() {
    return board.querySelectorAll("#pending article").length > 0;
  }

  // 9. The exit screen.
  function showExit() {
    if (exited) return;
    exited = true;
    if (events) events.close();
    document.querySelectorAll("dialog[open]").forEach((d) => d.close());
    const main = $("main");
    main.replaceChildren();
    const screen = document.createElement("div");
    screen.className = "exit-screen";
    const h = document.createElement("h1");
    h.textContent = "客户端已退出";
    const p = document.createElement("p");
    p.textContent = "可以关闭此页面了。";
    screen.append(h, p);
    main.append(screen);
    setText($("connection"), "");
    $("settings-button").hidden = true;
    $("footer").hidden = true;
  }

  function openReauth(button) {
    const dialog = $("reauth");
    const form = $("reauth-form");
    form.reset();
    form.dataset.path = button.dataset.reauth;
    const choice = button.dataset.choice ? $(button.dataset.choice) : null;
    $("auth-platform").value = choice ? choice.value : "";
    // The login goes with the image the dialog names: the one to retry.
    const imageChoice = button.dataset.imageChoice ? $(button.dataset.imageChoice) : null;
    const retryImage = $("auth-retry-image");
    retryImage.disabled = !imageChoice;
    retryImage.value = imageChoice ? imageChoice.value.trim() : "";
    setText($("auth-image"), imageChoice ? retryImage.value : (button.dataset.image || ""));
    setText(errorLine(form), "");
    dialog.showModal();
  }

  document.addEventListener("click", (e) => {
    const t = e.target.closest("button");
    if (!t) return;
    if (t.classList.contains("tab")) return selectTab(t.dataset.tab);
    if (t.dataset.details) {
      const d = $(t.dataset.details);
      if (!d) return;
      d.hidden = !d.hidden;
      t.setAttribute("aria-expanded", String(!d.hidden));
      if (d.hidden) openDetails.delete(d.id);
      else openDetails.add(d.id);
      return;
    }
    if (t.dataset.reauth) return openReauth(t);
    if (t.dataset.copy) return copyText(t.dataset.copy);
    if (t.classList.contains("pick")) {
      $("image").value = t.dataset.image;
      $("platform").value = t.dataset.platform;
      closeCredentials();
      closeSearch();
      $("image").focus();
      return;
    }
    if (t.classList.contains("direct-entry")) {
      closeSearch();
      $("image").focus();
      return;
    }
    if (t.classList.contains("cancel")) {
      const d = t.closest("dialog");
      if (d) d.close();
      return;
    }
    switch (t.id) {
      case "search-toggle": return $("catalog").hidden ? openSearch() : closeSearch();
      case "search-close": return closeSearch();
      case "edit-path": return openPathForm();
      case "cancel-path": return closePathForm();
      case "auth-toggle": return $("credentials").hidden ? openCredentials() : closeCredentials();
      case "quit":
        if (anyPending()) $("exit").showModal();
        else htmx.ajax("POST", "/shutdown", { swap: "none", source: t }).then(showExit, showExit);
        return;
    }
  });

  $("image").addEventListener("input", () => {
    if (!$("credentials").hidden) closeCredentials();
    setText(errorLine($("new-task")), "");
  });

  document.addEventListener("change", (e) => {
    if (e.target.id === "env-auth") {
      $("username").disabled = e.target.checked;
      $("password").disabled = e.target.checked;
    }
  });

  document.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && e.target.classList && e.target.classList.contains("retry-image")) {
      e.preventDefault();
      const go = e.target.closest("article").querySelector("button.continue");
      if (go) go.click();
      return;
    }
    if (e.key !== "Escape" || document.querySelector("dialog[open]")) return;
    if (!$("path-form").hidden) closePathForm();
    else if (!$("catalog").hidden) closeSearch();
    else if (!$("credentials").hidden) closeCredentials();
  });

  $("reauth-form").addEventListener("submit", (e) => {
    e.preventDefault();
    const form = e.target;
    setText(errorLine(form), "");
    htmx.ajax("POST", form.dataset.path, { source: form, swap: "none" });
  });
  $("reauth").addEventListener("close", () => $("reauth-form").reset());
  $("settings").addEventListener("close", () => $("settings").replaceChildren());

  // 6. Requests.
  document.body.addEventListener("htmx:beforeRequest", (e) => {
    const elt = e.detail.elt;
    if (elt.tagName === "FORM") setText(errorLine(elt), "");
    if (elt.id === "search" || elt.closest("#results")) {
      setText($("loading"), e.detail.pathInfo.requestPath === "/tags" ? "正在获取版本…" : "正在搜索…");
    }
    if (elt === board) beforeReload();
  });

  document.body.addEventListener("htmx:beforeSwap", (e) => {
    const xhr = e.detail.xhr;
    if (e.detail.target === board) saveFields();
    if (xhr.status === 422) {
      e.detail.shouldSwap = false;
      e.detail.isError = false;
    }
    // Even a swap of "none" parses the answer as markup (for out-of-band
    // parts); a plain-text answer such as a folder name must stay text.
    if (!(xhr.getResponseHeader("Content-Type") || "").startsWith("text/html")) e.detail.shouldSwap = false;
  });

  document.body.addEventListener("htmx:afterRequest", (e) => {
    const d = e.detail;
    const elt = d.elt;
    const xhr = d.xhr;
    const path = d.pathInfo ? d.pathInfo.requestPath : "";
    const verb = d.requestConfig ? d.requestConfig.verb : "";
    if (elt.id === "search" || elt.closest("#results")) setText($("loading"), "");
    if (!xhr) return;
    const task = xhr.getResponseHeader("X-Task");
    if (verb === "post" && path === "/tasks" && task) {
      jumpTo = task;
      showTask(task);
    }
    if (xhr.status >= 400) {
      const line = errorLine(elt);
      const text = xhr.responseText.trim();
      if (line) setText(line, text);
      else showNotice(text);
      return;
    }
    if (path === "/shutdown") return showExit();
    if (verb !== "post") return;
    if (path === "/tasks") {
      $("image").value = "";
      $("insecure").checked = false;
      // Each new entry starts from the usual platform.
      $("platform").value = "linux/amd64";
      closeCredentials();
      closeSearch();
      selectTab("pending");
    } else if (path === "/directory") {
      const dir = xhr.responseText;
      $("directory").value = dir;
      setText($("path"), dir);
      closePathForm();
    } else if (path === "/settings") {
      $("settings").close();
      showNotice("网络设置已保存");
    } else if (elt.id === "reauth-form") {
      $("reauth").close();
    }
  });

  document.body.addEventListener("htmx:afterSwap", (e) => {
    const target = e.detail.target;
    if (target === board) afterReload();
    if (target.id === "settings" && !target.open && target.childElementCount > 0) target.showModal();
  });

  selectTab("pending");
  recomputePercentages();
  connect();
})();
