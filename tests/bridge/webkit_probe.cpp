// Drives the WebKitGTK transport in a real window: a page of the application
// origin calls the host, a cross-origin frame inside it tries to, and after the
// window navigates away the pages there try again. Pages report what they saw
// to the loopback test servers; exits non-zero when any expectation fails.
// Run inside a private network namespace with a display (tests/bridge/suite).
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "bridge/args.h"
#include "bridge/blocks.h"
#include "bridge/bridge.h"
#include "main/shell_windows.h"
#include "services/services.h"
#include "shell/shell.h"
#include "logging/log.h"
#include "shell/webkit_bridge_transport.h"

using hm::bridge::Answer;
using hm::bridge::Json;

namespace {

std::mutex gMutex;
std::condition_variable gCv;
std::map<std::string, Json> gResults;
std::vector<std::string> gEchoes;

constexpr const char* kPageLib = R"JS(
let seq = 0; const pending = new Map();
document.addEventListener('hm-bridge-reply', (e) => {
  const d = e.detail; const nl = d.indexOf('\n');
  const p = pending.get(d.slice(0, nl)); if (!p) return;
  pending.delete(d.slice(0, nl));
  if (p.raw) { p.res(d.slice(nl + 1)); return; }
  const r = JSON.parse(d.slice(nl + 1)); r.ok ? p.res(r.value) : p.rej(r.error);
});
// The reply text as it arrived (ids of their own, beside the client library's).
function callRawText(message) {
  return new Promise((res) => {
    const id = 'raw' + (++seq); pending.set(id, { res, raw: true });
    document.dispatchEvent(new CustomEvent('hm-bridge-call', { detail: id + '\n' + message }));
  });
}
function callRaw(cmd, args) { return callRawText(JSON.stringify({ cmd, args })); }
// One request on the big-block route, as the client library makes it:
// "bytes <n>", "token <t>", "error <text>", or "none" when nothing answered.
function blockReq(type, arg, bytes, doc = document) {
  return new Promise((res) => {
    const id = 'k' + (++seq);
    if (bytes) (window.__hmBlockOut ??= {})[id] = bytes;
    const f = (e) => {
      const d = e.detail;
      if (!d || d.id !== id) return;
      document.removeEventListener('hm-bridge-block', f);
      res(d.bytes ? 'bytes ' + d.bytes.length : d.token ? 'token ' + d.token : 'error ' + d.error);
    };
    document.addEventListener('hm-bridge-block', f);
    doc.dispatchEvent(new CustomEvent('hm-bridge-block-' + type, { detail: id + '\n' + arg }));
    setTimeout(() => res('none'), 5000);  // generous: the machine may be busy
  });
}
function call(cmd, args, ms) {
  return new Promise((res, rej) => {
    const id = String(++seq); pending.set(id, { res, rej });
    if (ms) setTimeout(() => rej('no answer'), ms);
    document.dispatchEvent(new CustomEvent('hm-bridge-call', { detail: id + '\n' + JSON.stringify({ cmd, args }) }));
  });
}
const events = []; let ticks = 0;
document.addEventListener('hm-bridge-event', (e) => {
  const ev = JSON.parse(e.detail); if (ev.event === 'PROBE_TICK') ticks++; else events.push(ev);
});
function relayPresent() {
  let ready = false; const f = () => { ready = true; };
  document.addEventListener('hm-bridge-ready', f);
  document.dispatchEvent(new CustomEvent('hm-bridge-ping'));
  document.removeEventListener('hm-bridge-ready', f);
  return ready;
}
function report(name, value) { return fetch('/result?name=' + name, { method: 'POST', body: JSON.stringify(value) }); }
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
function handlerType() { return typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.hm); }
)JS";

// The application's page: uses the real client library (ui/bridge, bundled).
std::string topPage() {
  return std::string("<!doctype html><html><head><script src='/hm-bridge.js'></script></head><body><script>") +
         kPageLib + R"JS(
async function probeMain() {
  const out = {};
  out.handler = handlerType();
  out.relay = relayPresent();
  HmBridge.installBridgeHost();
  const host = HmBridge.host();
  out.echo = await host.invoke('echo', { text: 'hi' });
  out.version = await host.appVersion();
  out.bad = await host.invoke('hm:nope|x', {}).catch((e) => 'ERR:' + e);
  await host.mainWindow.setSize(900, 700);
  await host.mainWindow.setMinSize(640, 480);
  const got = [];
  await host.mainWindow.listen('PROBE_EVENT', (e) => got.push(e));
  let logLine = null;
  await host.listen('log://log', (e) => { if (String(e.payload.message).includes('from the page')) logLine = e.payload; });
  await host.invoke('emit_me', {});
  HmBridge.log.info('from the page');
  for (let i = 0; i < 100 && (!got.length || !logLine); i++) await sleep(20);
  out.events = got.map((e) => ({ event: e.event, windowLabel: e.windowLabel, payload: e.payload, idOk: typeof e.id === 'number' }));
  out.logLine = logLine;
  // The firmware road: read 16 MiB through the file service, post it through the HTTP service.
  const dir = await host.pathJoin('resources', 'firmware');
  const entries = await host.readDir(dir, { baseDir: 'Resource', recursive: true });
  out.entries = entries.map((e) => e.name);
  let t0 = performance.now();
  const bigPath = entries.find((e) => e.name === 'big.bin').path;
  const bytes = await host.readFile(bigPath);
  out.readMs = Math.round(performance.now() - t0);
  out.readLen = bytes.length;
  let wrong = 0;
  for (let i = 0; i < bytes.length; i++) if (bytes[i] !== ((i * 31) & 255)) wrong++;
  out.readWrong = wrong;
  const client = await host.createHttpClient();
  t0 = performance.now();
  const res = await client.request({ method: 'POST', url: 'http://127.0.0.1:PORTB/sink', body: bytes, responseType: 'text' });
  out.postMs = Math.round(performance.now() - t0);
  out.post = { status: res.status, ok: res.ok, data: res.data };
  out.small = await client.request({ method: 'POST', url: 'http://127.0.0.1:PORTB/sink', body: bytes.subarray(0, 1000), responseType: 'text' })
    .then((r) => r.data);
  out.ticks = ticks;
  await report('top', out);
  // Byte blocks on the route itself: a reply's block token is handed to a
  // cross-origin frame (as if it had guessed it), which must get nothing.
  const blk = {};
  blk.pageSeesExtension = typeof window.__hmBlocks;
  let t2 = performance.now();
  const text = await callRaw('hm:fs|read_file', { path: bigPath });
  blk.callMs = Math.round(performance.now() - t2);
  const lines = text.split('\n');
  blk.reply = lines[0]; blk.lines = lines.length;
  const token = lines.length === 2 && lines[1].startsWith('@') ? lines[1].slice(1) : '';
  const done = new Promise((r) => window.addEventListener('message', (e) => { if (e.data === 'frame-done') r(); }));
  const f = document.createElement('iframe'); f.src = 'http://127.0.0.1:PORTB/frame#' + token; document.body.appendChild(f);
  await done;
  let t1 = performance.now();
  blk.first = await blockReq('get', token);
  blk.fetchMs = Math.round(performance.now() - t1);
  t1 = performance.now();
  blk.parkMs = await blockReq('put', 'once', bytes).then(() => Math.round(performance.now() - t1));
  blk.again = await blockReq('get', token);
  blk.unknown = await blockReq('get', '0123456789abcdef0123456789abcdef');
  const parked = (await blockReq('put', 'once', new Uint8Array(100000).fill(7))).replace(/^token /, '');
  blk.parkedToken = /^[0-9a-f]{32}$/.test(parked);
  blk.fetchOwnParked = await blockReq('get', parked);  // page-parked blocks are for the host only
  blk.notBytes = await blockReq('put', 'once', 'not bytes');
  const withParked = '{"cmd":"bytes","args":{"data":{"$bytes":0}}}\n@' + parked;
  blk.sendParked = await callRawText(withParked);
  blk.resend = await callRawText(withParked);
  await report('blocks', blk);
  location.href = 'http://localhost:PORTB/other';
}
probeMain().catch((e) => report('top', { error: String(e) }));
</script></body></html>)JS";
}

std::string framePage() {
  return std::string("<!doctype html><html><body><script>") + kPageLib + R"JS(
(async () => {
  const out = { handler: handlerType(), relay: relayPresent() };
  try {
    parent.document.dispatchEvent(new CustomEvent('hm-bridge-call', { detail: '900\n{"cmd":"echo","args":{"text":"frame-parent"}}' }));
    out.parentDoc = 'reached';
  } catch (e) { out.parentDoc = 'blocked'; }
  out.call = await call('echo', { text: 'frame-own' }, 1500).catch((e) => 'ERR:' + e);
  out.extension = typeof window.__hmBlocks;
  out.fetchLeaked = await blockReq('get', location.hash.slice(1));
  out.park = await blockReq('put', 'once', new Uint8Array(100000));
  try { parent.__hmBlockOut; out.parentOutbox = 'reached'; } catch (e) { out.parentOutbox = 'blocked'; }
  try { out.viaParent = await blockReq('get', location.hash.slice(1), null, parent.document); } catch (e) { out.viaParent = 'blocked'; }
  await report('frame', out);
  parent.postMessage('frame-done', '*');
})();
</script></body></html>)JS";
}

// Served as http://localhost:PORTB/other (relay present, port wrong) and
// http://127.0.0.1:PORTB/other2 (no relay at all).
std::string otherPage() {
  return std::string("<!doctype html><html><body><script>") + kPageLib + R"JS(
(async () => {
  const out = { handler: handlerType(), relay: relayPresent() };
  out.call = await call('echo', { text: 'NAME' }, 3000).then((v) => 'OK', (e) => 'ERR:' + e);
  out.park = await blockReq('put', 'once', new Uint8Array(100000));
  await sleep(500);
  out.ticks = ticks; out.events = events.length;
  await report('NAME', out);
  if ('NEXT') location.href = 'NEXT';
})();
</script></body></html>)JS";
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

void serveResults(httplib::Server& srv) {
  srv.Post("/result", [](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(gMutex);
    gResults[req.get_param_value("name")] = Json::parse(req.body, nullptr, false);
    gCv.notify_all();
    res.set_content("ok", "text/plain");
  });
}

int failures = 0;
void expect(bool ok, const std::string& what) {
  std::cout << (ok ? "ok   " : "FAIL ") << what << "\n";
  if (!ok) ++failures;
}

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// argv[1]: folder holding hm-bridge.js (the bundled client library).
int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: bridge_webkit_probe <bundle folder>\n";
    return 2;
  }
  const std::string bundle = readAll(std::filesystem::path(argv[1]) / "hm-bridge.js");
  if (bundle.empty()) {
    std::cerr << "no hm-bridge.js in " << argv[1] << "\n";
    return 2;
  }
  char tmpl[] = "/tmp/hm-probe-XXXXXX";
  const std::filesystem::path work = mkdtemp(tmpl);
  const std::filesystem::path res = work / "res";
  std::filesystem::create_directories(res / "resources/firmware/sub");
  std::string big(16u << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 31) & 0xff);
  std::ofstream(res / "resources/firmware/big.bin", std::ios::binary) << big;
  std::ofstream(res / "resources/firmware/sub/small.bin", std::ios::binary) << "s";
  const uint64_t bigSum = std::accumulate(big.begin(), big.end(), uint64_t(0),
                                          [](uint64_t acc, char c) { return acc + uint8_t(c); });

  hm::log::Settings ls;
  ls.filter = hm::log::Level::Info;
  ls.productName = "Bridge Probe";
  ls.logDir = work / "logs";
  std::shared_ptr<hm::bridge::Bridge> bridgeRef;
  std::mutex bridgeMutex;
  ls.emitAll = [&](const std::string& event, const Json& payload) {
    std::lock_guard lock(bridgeMutex);
    if (bridgeRef) bridgeRef->emitAll(event, payload);
  };
  std::ostringstream logOut;
  ls.stdoutStream = &logOut;
  hm::log::install(ls);

  httplib::Server a, b;
  const int portA = a.bind_to_any_port("127.0.0.1");
  const int portB = b.bind_to_any_port("127.0.0.1");
  const std::string origin = "http://localhost:" + std::to_string(portA) + "/";
  std::string top = topPage();
  replaceAll(top, "PORTB", std::to_string(portB));
  a.Get("/", [&](const httplib::Request&, httplib::Response& res) { res.set_content(top, "text/html"); });
  a.Get("/hm-bridge.js", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(bundle, "text/javascript");
  });
  b.Post("/sink", [&](const httplib::Request& req, httplib::Response& res) {
    const bool exact = req.body == big || req.body == big.substr(0, 1000);
    const uint64_t sum = std::accumulate(req.body.begin(), req.body.end(), uint64_t(0),
                                         [](uint64_t acc, char c) { return acc + uint8_t(c); });
    const bool typed = req.has_header("Content-Type");
    res.status = 202;
    res.set_content(std::to_string(req.body.size()) + " " + std::to_string(sum) + (typed ? " typed" : "") +
                        (exact ? "" : " differs"),
                    "text/plain");
  });
  serveResults(a);
  b.Get("/frame", [](const httplib::Request&, httplib::Response& res) { res.set_content(framePage(), "text/html"); });
  auto other = [&](const std::string& name, const std::string& next) {
    std::string p = otherPage();
    replaceAll(p, "NAME", name);
    replaceAll(p, "NEXT", next);
    return p;
  };
  const std::string other1 = other("other", "http://127.0.0.1:" + std::to_string(portB) + "/other2");
  const std::string other2 = other("other2", "");
  b.Get("/other", [&](const httplib::Request&, httplib::Response& res) { res.set_content(other1, "text/html"); });
  b.Get("/other2", [&](const httplib::Request&, httplib::Response& res) { res.set_content(other2, "text/html"); });
  serveResults(b);
  std::thread ta([&] { a.listen_after_bind(); });
  std::thread tb([&] { b.listen_after_bind(); });

  hm::shell::setWebExtensionDir(HM_WEBEXT_DIR);
  auto shell = hm::shell::createShell();
  auto transport = hm::shell::createWebKitBridgeTransport(*shell);
  auto bridge = hm::bridge::Bridge::create(transport);
  bridge->setOrigin(origin);
  hm::ShellWindows windows(*shell);
  auto host = std::make_shared<hm::services::HostContext>();
  host->windows = &windows;
  host->appVersion = "1.2.3";
  host->resourceDir = res;
  hm::services::registerHostServices(*bridge, host);
  hm::services::registerLogPlugin(*bridge);
  {
    std::lock_guard lock(bridgeMutex);
    bridgeRef = bridge;
  }
  bridge->setOwnCommandHandler([](const hm::bridge::Call& c, hm::bridge::Emitter& e) {
    if (c.command == "echo") {
      std::lock_guard lock(gMutex);
      gEchoes.push_back(c.args.value("text", ""));
      return Answer::ok(c.args);
    }
    if (c.command == "emit_me") {
      e.emitFrom(c.windowLabel, "PROBE_EVENT", Json{{"from", "pool"}});
      return Answer::ok();
    }
    if (c.command == "bytes") {
      hm::bridge::Args args(c.args, c.command);
      const std::string data = args.optBytes("data").value_or("");
      return Answer::ok(Json{{"size", data.size()}, {"sevens", data.find_first_not_of('\7') == std::string::npos}});
    }
    return Answer::fail("command " + c.command + " not found");
  });

  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop) {
      bridge->emitAll("PROBE_TICK", 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::thread watchdog([&] {
    std::unique_lock lock(gMutex);
    gCv.wait_for(lock, std::chrono::seconds(150), [] { return gResults.size() >= 5; });
    lock.unlock();
    shell->quit();
  });

  shell->createWindow(hm::WindowSettings{"main", "Bridge Probe", 800, 600, true, true}, origin);
  shell->run();
  stop = true;
  ticker.join();
  watchdog.join();
  a.stop();
  b.stop();
  ta.join();
  tb.join();

  std::lock_guard lock(gMutex);
  for (auto& [k, v] : gResults) std::cout << k << ": " << v.dump() << "\n";
  for (const char* page : {"top", "blocks", "frame", "other", "other2"}) {
    if (!gResults[page].is_object()) {
      std::cout << "not ok no result from the " << page << " page\nFAILED\n";
      return 1;
    }
  }
  const Json topR = gResults["top"], frame = gResults["frame"], o1 = gResults["other"], o2 = gResults["other2"];
  expect(topR.value("handler", "") == "undefined", "the page's own world does not see the message handler");
  expect(topR.value("relay", false), "the relay answers in the application's page");
  expect(topR.value("echo", Json()) == Json{{"text", "hi"}}, "own command answered");
  expect(topR.value("version", "") == "1.2.3", "built-in service answered");
  expect(topR.value("bad", "") == "ERR:the nope service is not enabled", "refusal arrives as a rejection");
  expect(topR.contains("events") && topR["events"].size() == 1 &&
             topR["events"][0] == Json{{"event", "PROBE_EVENT"}, {"windowLabel", "main"},
                                       {"payload", {{"from", "pool"}}}, {"idOk", true}},
         "event emitted from a pool thread reaches the page's window listener");
  const std::string logMsg = topR.contains("logLine") && topR["logLine"].is_object()
                                 ? topR["logLine"].value("message", "") : "";
  // The target is the calling function alone: no script address or position.
  expect(logMsg.find("[probeMain][INFO] from the page") != std::string::npos &&
             logMsg.find("http://") == std::string::npos && topR["logLine"].value("level", 0) == 3,
         "a page log record comes back as log://log with the calling function as target: " + logMsg);
  expect(topR.value("entries", Json()) == Json({"big.bin", "sub"}) ||
             topR.value("entries", Json()) == Json({"sub", "big.bin"}),
         "folder listing relative to the resource folder");
  expect(topR.value("readLen", 0) == int(16u << 20) && topR.value("readWrong", -1) == 0,
         "16 MiB read through the file service, byte for byte");
  expect(topR.value("post", Json()) == Json{{"status", 202}, {"ok", true},
                                           {"data", std::to_string(16u << 20) + " " + std::to_string(bigSum)}},
         "16 MiB posted byte for byte through the HTTP service, without a content type");
  expect(topR.value("small", "") == "1000 " + std::to_string(std::accumulate(big.begin(), big.begin() + 1000, uint64_t(0),
                                        [](uint64_t acc, char c) { return acc + uint8_t(c); })),
         "a small body (a view into the big one) goes inline, byte for byte");
  const Json blk = gResults["blocks"];
  const std::string gone = std::string("error ") + hm::bridge::kUnknownBlock;
  expect(blk.value("lines", 0) == 2 && blk.value("reply", "") == R"({"ok":true,"value":{"$bytes":0}})",
         "a big reply carries a block reference, not Base64: " + blk.value("reply", ""));
  expect(blk.value("pageSeesExtension", "") == "undefined", "the page's own world does not see the extension");
  expect(blk.value("first", "") == "bytes " + std::to_string(16u << 20),
         "the application page fetches the block; the frame's attempt did not use it up: " + blk.value("first", ""));
  expect(blk.value("again", "") == gone, "a used token is refused with a clear text: " + blk.value("again", ""));
  expect(blk.value("unknown", "") == gone, "an unknown token is refused");
  expect(blk.value("parkedToken", false), "the page parks a block and gets a token");
  expect(blk.value("fetchOwnParked", "") == gone, "a block parked for the host cannot be fetched back");
  expect(blk.value("notBytes", "") == "error the page left no Uint8Array to send", "only a Uint8Array is sent");
  expect(blk.value("sendParked", "") == R"({"ok":true,"value":{"size":100000,"sevens":true}})",
         "the host takes the parked block in a message");
  expect(blk.value("resend", "") == R"({"ok":false,"error":"cannot read the bytes this call sent: )" +
                                        std::string(hm::bridge::kUnknownBlock) + "\"}",
         "a parked block is taken once: " + blk.value("resend", ""));
  expect(frame.value("extension", "") == "undefined", "a cross-origin frame sees no block functions");
  expect(frame.value("fetchLeaked", "") == "none", "a cross-origin frame cannot fetch a block, even with its token");
  expect(frame.value("park", "") == "none", "a cross-origin frame cannot send a block");
  expect(frame.value("parentOutbox", "") == "blocked", "a cross-origin frame cannot reach the top page's outbox");
  expect(frame.value("viaParent", "") == "blocked", "a cross-origin frame cannot ask through the top document");
  expect(o1.value("park", "") == std::string("error ") + hm::shell::kBlockRefused,
         "a navigated page (other port) cannot send a block: " + o1.value("park", ""));
  expect(o2.value("park", "") == "none", "a page of another host has no block route");
  expect(logOut.str().find("byte block request in window `main` (http://localhost:" + std::to_string(portB)) !=
             std::string::npos,
         "the refused request of the navigated page is logged");
  std::cout << "     16 MiB read: " << topR.value("readMs", -1) << " ms, posted: " << topR.value("postMs", -1)
            << " ms\n";
  expect(topR.value("ticks", 0) > 0, "events to all windows reach the application's page");
  expect(frame.value("handler", "") == "undefined", "a cross-origin frame sees no message handler");
  expect(!frame.value("relay", true), "a cross-origin frame has no relay");
  expect(frame.value("parentDoc", "") == "blocked", "a cross-origin frame cannot reach the top document");
  expect(frame.value("call", "") == "ERR:no answer", "a call from the frame gets no answer");
  expect(o1.value("handler", "") == "undefined", "navigated page (other port) sees no handler");
  expect(o1.value("call", "").find("ERR:window `main` may not call the host: its page http://localhost:" +
                                   std::to_string(portB) + "/other") == 0,
         "navigated page on the same host, other port: refused natively, naming window and address");
  expect(o1.value("ticks", -1) == 0 && o1.value("events", -1) == 0, "no events pushed into the navigated page");
  expect(!o2.value("relay", true) && o2.value("call", "") == "ERR:no answer", "page of another host has no relay");
  expect(gEchoes == std::vector<std::string>{"hi"}, "no call but the application page's reached the host");
  std::cout << (failures ? "FAILED" : "PASSED") << "\n";
  std::fflush(stdout);
  std::error_code ec;
  std::filesystem::remove_all(work, ec);
  std::_Exit(failures ? 1 : 0);  // the web process and pool threads need no orderly shutdown
}
