"use strict";
// The live page of lumplg serve. The token comes in the address's fragment, which no request
// carries; it is kept in this script's memory and taken out of the address bar and history.
(() => {
  const token = new URLSearchParams(location.hash.slice(1)).get("token") || "";
  history.replaceState(null, "", location.pathname);

  const byId = (id) => document.getElementById(id);
  const strips = new Map();  // channel key -> {row, canvas, name, meta, last}
  let socket = null;
  let status = null;
  let windowSeconds = Number(byId("window").value);
  let sentColumns = 0;

  function element(tag, className, text) {
    const made = document.createElement(tag);
    if (className) made.className = className;
    if (text !== undefined) made.textContent = text;
    return made;
  }

  function tell(text, isError) {
    const message = byId("message");
    message.textContent = text;
    message.className = isError ? "message error" : "message";
  }

  async function call(method, path, body) {
    const answer = await fetch("/api/v1" + path, {
      method,
      headers: {"Authorization": "Bearer " + token, "Content-Type": "application/json"},
      body: body === undefined ? undefined : JSON.stringify(body),
      cache: "no-store",
    });
    const json = await answer.json().catch(() => ({}));
    if (!answer.ok) throw new Error(json.error || answer.status + " " + answer.statusText);
    return json;
  }

  function clock(seconds) {
    if (typeof seconds !== "number" || !isFinite(seconds)) return "–";
    const whole = Math.max(0, Math.floor(seconds));
    const minutes = Math.floor(whole / 60);
    return String(minutes).padStart(2, "0") + ":" + String(whole % 60).padStart(2, "0");
  }

  function number(value) {
    if (typeof value !== "number") return "–";
    return Math.abs(value) >= 1e4 || (value !== 0 && Math.abs(value) < 1e-3)
        ? value.toExponential(3) : String(Number(value.toPrecision(4)));
  }

  function columns() {
    const width = byId("channels").clientWidth || byId("events").clientWidth || 600;
    const stripWidth = Math.max(0, width - 210);
    return Math.max(10, Math.min(300, Math.floor(stripWidth / 2)));
  }

  function askForView() {
    if (!socket || socket.readyState !== WebSocket.OPEN) return;
    sentColumns = columns();
    socket.send(JSON.stringify({view: {seconds: windowSeconds, columns: sentColumns}}));
  }

  // The buttons that the state allows: a marker only while it records.
  function showState(state) {
    const badge = byId("state");
    badge.textContent = state;
    badge.className = "badge " + state;
    const running = !["idle", "finished", "failed"].includes(state);
    byId("start").disabled = running;
    byId("stop").disabled = !running;
    byId("marker").disabled = state !== "recording";
  }

  function showStatus(recording, serverState) {
    showState(recording ? recording.state : (serverState || "idle"));
    if (recording) {
      byId("elapsed").textContent = clock(recording.elapsed_s);
      byId("folder").textContent = recording.folder || "";
      const problems = byId("problems");
      problems.replaceChildren();
      const all = [].concat(recording.outages || [], recording.write_errors || [],
                            recording.problems || [], recording.error ? [recording.error] : []);
      for (const problem of all) problems.append(element("li", "", problem));
    }
  }

  function place(seconds, from, to) {
    return ((seconds - from) / (to - from)) * 100;
  }

  function showEvents(view) {
    const lane = byId("events");
    lane.replaceChildren();
    const from = view.from_s;
    const to = view.to_s;
    for (const state of view.states) {
      const left = Math.max(0, place(state.time_s, from, to));
      const right = state.to_s === null ? 100 : Math.min(100, place(state.to_s, from, to));
      const span = element("div", state.to_s === null ? "state open" : "state");
      span.style.left = left + "%";
      span.style.width = Math.max(0.3, right - left) + "%";
      span.title = state.plugin + ": " + state.name + (state.third ? " / " + state.third : "") +
                   (state.items ? " — " + state.items : "");
      span.append(element("span", "", state.name));
      lane.append(span);
    }
    for (const point of view.points) {
      const mark = element("div", point.plugin === "Markers" ? "mark marker" : "mark");
      mark.style.left = place(point.time_s, from, to) + "%";
      mark.title = point.plugin + ": " + point.name + (point.third ? " / " + point.third : "") +
                   (point.items ? " — " + point.items : "") +
                   (point.comment ? " (" + point.comment + ")" : "");
      mark.append(element("span", "", point.name));
      lane.append(mark);
    }
    for (const time of outageTimes(view)) {
      const mark = element("div", "mark outage");
      mark.style.left = place(time, from, to) + "%";
      mark.title = "outage";
      mark.append(element("span", "", "outage"));
      lane.append(mark);
    }
  }

  function outageTimes(view) {
    const times = (view.recording && view.recording.outage_times_s) || [];
    return times.filter((time) => time >= view.from_s && time <= view.to_s);
  }

  function stripFor(channel, index) {
    const key = channel.plugin + "\u0000" + channel.name + "\u0000" + index;
    let strip = strips.get(key);
    if (strip) return strip;
    const row = element("div", "channel");
    const label = element("div", "label");
    const name = element("div", "name", channel.name || "(no name)");
    const meta = element("div", "meta");
    meta.textContent = (channel.unit ? channel.unit + " · " : "") + number(channel.rate) + " Hz · " +
                       channel.plugin;
    const last = element("div", "last");
    label.append(name, meta, last);
    const canvas = element("canvas", "strip");
    row.append(label, canvas);
    byId("channels").append(row);
    strip = {row, canvas, last};
    strips.set(key, strip);
    return strip;
  }

  function drawStrip(strip, channel, view) {
    strip.last.textContent = "last " + number(channel.last) +
                             (channel.least !== null ? "  [" + number(channel.least) + " … " +
                                                       number(channel.greatest) + "]" : "");
    const canvas = strip.canvas;
    const ratio = window.devicePixelRatio || 1;
    const width = canvas.clientWidth;
    const height = canvas.clientHeight;
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
    const context = canvas.getContext("2d");
    context.setTransform(ratio, 0, 0, ratio, 0, 0);
    context.clearRect(0, 0, width, height);
    const span = view.to_s - view.from_s;
    const x = (seconds) => ((seconds - view.from_s) / span) * width;
    context.fillStyle = "rgba(152, 162, 179, 0.35)";  // stretches without values
    for (const [from, to] of channel.gaps) context.fillRect(x(from), 0, x(to) - x(from), height);
    context.strokeStyle = "#d92d20";
    context.setLineDash([3, 3]);
    for (const time of outageTimes(view)) {
      context.beginPath();
      context.moveTo(x(time), 0);
      context.lineTo(x(time), height);
      context.stroke();
    }
    context.setLineDash([]);
    const count = channel.low.length;
    const columnWidth = width / count;
    const y = (level) => height - 3 - (level / 1000) * (height - 6);
    // Columns further apart than two samples have a stretch without data between them.
    const joined = Math.max(1, Math.ceil((2 / channel.rate) / (span / count)));
    context.strokeStyle = "#1f6feb";
    context.lineWidth = 1;
    context.beginPath();
    let previous = null;
    for (let column = 0; column < count; ++column) {
      const low = channel.low[column];
      const high = channel.high[column];
      if (low === null) continue;
      const middle = (column + 0.5) * columnWidth;
      if (previous !== null && column - previous.column <= joined) {
        context.moveTo(previous.x, y(previous.level));
        context.lineTo(middle, y((low + high) / 2));
      }
      context.moveTo(middle, y(low));
      context.lineTo(middle, y(high) - 0.5);
      previous = {column, x: middle, level: (low + high) / 2};
    }
    context.stroke();
  }

  function showAxis(view) {
    const axis = byId("axis");
    axis.replaceChildren();
    const span = view.to_s - view.from_s;
    const step = span <= 5 ? 1 : span <= 10 ? 2 : span <= 30 ? 5 : 10;
    for (let tick = Math.ceil(view.from_s / step) * step; tick <= view.to_s; tick += step) {
      if (tick < 0) continue;
      const label = element("span", "", clock(tick));
      label.style.left = place(tick, view.from_s, view.to_s) + "%";
      axis.append(label);
    }
  }

  function showView(view) {
    if (view.recording) showStatus(view.recording);
    showEvents(view);
    view.channels.forEach((channel, index) => drawStrip(stripFor(channel, index), channel, view));
    showAxis(view);
    if (columns() !== sentColumns) askForView();
  }

  function handle(message) {
    switch (message.type) {
      case "hello":
        status = message.status;
        showStatus(status.recording, status.server.state);
        break;
      case "view":
        showView(message);
        break;
      case "state":
        showState(message.state);
        if (message.state === "starting") {
          strips.clear();
          byId("channels").replaceChildren();
        }
        break;
      case "marker":
        tell("marker " + message.marker.name + " at " + number(message.marker.time_s) + " s");
        break;
      case "outage":
        tell("outage: " + message.plugin + ": " + message.what, true);
        break;
      case "ended":
        tell(message.error ? "the recording did not start: " + message.error
                           : "saved; exit status " + message.exit_status, Boolean(message.error));
        break;
      case "error":
        tell(message.error, true);
        break;
    }
  }

  function connect() {
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    socket = new WebSocket(scheme + "//" + location.host + "/api/v1/events");
    socket.onopen = () => {
      byId("connection").textContent = "connected";
      byId("connection").className = "badge";
      sentColumns = columns();
      socket.send(JSON.stringify({token, view: {seconds: windowSeconds, columns: sentColumns}}));
    };
    socket.onmessage = (event) => handle(JSON.parse(event.data));
    socket.onclose = () => {
      byId("connection").textContent = "not connected";
      byId("connection").className = "badge off";
      setTimeout(connect, 2000);
    };
  }

  async function listPlugins() {
    const box = byId("plugins");
    try {
      const plugins = (await call("GET", "/plugins")).plugins;
      box.replaceChildren();
      for (const plugin of plugins) {
        const label = element("label");
        const check = element("input");
        check.type = "checkbox";
        check.value = plugin.progid || plugin.clsid;
        label.append(check, " " + (plugin.display_name || plugin.class_name || check.value));
        box.append(label);
      }
      if (plugins.length === 0) box.textContent = "no plug-ins registered";
    } catch (error) {
      box.textContent = "plug-ins: " + error.message;
    }
  }

  async function act(what, method, path, body) {
    try {
      await call(method, path, body);
      tell(what);
    } catch (error) {
      tell(error.message, true);
    }
  }

  byId("start").addEventListener("click", () => {
    const plugins = [...byId("plugins").querySelectorAll("input:checked")].map((c) => c.value);
    const body = {plugins};
    if (byId("name").value.trim()) body.name = byId("name").value.trim();
    const seconds = Number(byId("seconds").value);
    if (byId("seconds").value.trim() && seconds > 0) body.seconds = seconds;
    act("started", "POST", "/recordings", body);
  });
  byId("stop").addEventListener("click", () => {
    tell("stopping; saving…");
    act("stopped and saved", "POST", "/recordings/current/stop", {});
  });
  byId("marker").addEventListener("click", () => {
    act("marker sent", "POST", "/recordings/current/markers",
        {name: byId("marker-name").value || "Marker"});
  });
  byId("window").addEventListener("change", () => {
    windowSeconds = Number(byId("window").value);
    askForView();
  });
  window.addEventListener("resize", askForView);

  if (!token) {
    tell("no token: open the address that lumplg serve printed (…/#token=…)", true);
    return;
  }
  connect();
  listPlugins();
})();
