/*
 * Serves the node's live state in two forms: a browser page that polls a JSON document, and a
 * Prometheus text exposition. The page script fetches status.json at load and then every 5
 * seconds, and render copies its fields into elements by id, so JSON keys, element ids and script
 * have to change together. Both the JSON and the exposition are built from one shared metrics
 * object at each request, so no reading is cached here.
 */
#include "node/status_page.h"

#include "common/json.h"
#include "net/serve_mux.h"

namespace bx::node {

namespace {

// The raw string ends at the first )HTML" so the script may use quotes and parentheses freely but
// must not contain that sequence. Sizes step by 1024: 1536 prints as 1.5 KiB, 512 as 512 B. A
// duration of 90061 seconds prints as 1d 1h 1m 1s, a latency of 2500 µs as 2.50 ms and 25000 as 25
// ms. A capacity of 0 reads as unlimited and leaves the bar empty, which also avoids dividing by
// it. Values go in through textContent, so HTML inside them shows as plain text. A failed fetch
// keeps the old figures and fills the error line.
constexpr std::string_view kPage = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Brindlebox storage node</title>
<style>
body{font:14px/1.45 system-ui,sans-serif;margin:0;background:#f4f5f7;color:#1d2330}
header{background:#1d2330;color:#fff;padding:14px 24px}
header h1{font-size:18px;margin:0}header small{color:#aab3c5}
main{display:grid;grid-template-columns:repeat(auto-fit,minmax(300px,1fr));gap:16px;padding:16px 24px}
section{background:#fff;border-radius:6px;padding:12px 16px;box-shadow:0 1px 2px #0002}
h2{font-size:13px;text-transform:uppercase;letter-spacing:.05em;color:#5a6478;margin:0 0 8px}
table{border-collapse:collapse;width:100%}td{padding:2px 0;vertical-align:top}td:first-child{color:#5a6478;width:45%}
.bar{height:14px;background:#e3e6ec;border-radius:7px;overflow:hidden;margin:6px 0}
.bar div{height:100%;background:#3a7bd5;width:0}
.ok{color:#1b873f}.bad{color:#c62828}.big{font-size:28px;font-weight:600}
ul{margin:0;padding-left:18px;max-height:260px;overflow:auto;font-family:monospace}
#err{color:#c62828;padding:0 24px}
</style></head><body>
<header><h1>Brindlebox storage node <span id="node_id"></span></h1>
<small>version <span id="version"></span> · up <span id="uptime"></span> · refreshed <span id="refreshed">never</span></small></header>
<div id="err"></div>
<main>
<section><h2>Node</h2><table>
<tr><td>API address</td><td id="api_address"></td></tr>
<tr><td>Health address</td><td id="health_address"></td></tr>
<tr><td>Master</td><td id="master"></td></tr>
<tr><td>Registered</td><td id="registered"></td></tr>
<tr><td>Last heartbeat</td><td id="heartbeat"></td></tr>
</table></section>
<section><h2>Space</h2><div class="big"><span id="chunks">-</span> chunks</div>
<div class="bar"><div id="space_bar"></div></div>
<div id="space_text"></div></section>
<section><h2>Requests, last minute</h2><table>
<tr><td>Requests per second</td><td id="rps"></td></tr>
<tr><td>Mean latency</td><td id="lat_mean"></td></tr>
<tr><td>Longest</td><td id="lat_max"></td></tr>
</table></section>
<section><h2>Last integrity pass</h2><table>
<tr><td>Started</td><td id="scan_started"></td></tr>
<tr><td>Took</td><td id="scan_took"></td></tr>
<tr><td>Chunks verified</td><td id="scan_verified"></td></tr>
<tr><td>Mismatches</td><td id="scan_mismatches"></td></tr>
<tr><td>Not verifiable</td><td id="scan_failures"></td></tr>
</table></section>
<section><h2>Damaged chunks: <span id="damaged_count">0</span></h2>
<ul id="damaged"></ul><div id="damaged_more"></div></section>
</main>
<script>
"use strict";
const $=id=>document.getElementById(id);
const set=(id,text,cls)=>{const e=$(id);e.textContent=text;if(cls!==undefined)e.className=cls;};
const bytes=n=>{const u=["B","KiB","MiB","GiB","TiB","PiB"];let i=0;while(n>=1024&&i<u.length-1){n/=1024;i++;}return (i?n.toFixed(1):n)+" "+u[i];};
const dur=s=>{if(s<60)return s.toFixed(s<10?2:1)+" s";const d=Math.floor(s/86400),h=Math.floor(s%86400/3600),m=Math.floor(s%3600/60);return (d?d+"d ":"")+(d||h?h+"h ":"")+m+"m "+Math.floor(s%60)+"s";};
const when=t=>t?new Date(t*1000).toLocaleString():"never";
const ms=us=>(us/1000).toFixed(us<10000?2:0)+" ms";
function render(s){
  set("node_id",s.node_id||"(no id)");set("version",s.version);set("uptime",dur(s.uptime_seconds));
  set("api_address",s.api_address);set("health_address",s.health_address);set("master",s.master);
  set("registered",s.heartbeat.registered?"yes":"no",s.heartbeat.registered?"ok":"bad");
  const hb=s.heartbeat.sent===0?"none sent yet":(s.heartbeat.last_ok?"succeeded":"failed")+" (last success "+when(s.heartbeat.last_success_unix)+"; "+s.heartbeat.failed+" of "+s.heartbeat.sent+" failed)";
  set("heartbeat",hb,s.heartbeat.sent===0?"":(s.heartbeat.last_ok?"ok":"bad"));
  set("chunks",String(s.chunks));
  const cap=s.space.capacity,used=s.space.used;
  $("space_bar").style.width=(cap>0?Math.min(100,used*100/cap):0)+"%";
  set("space_text",bytes(used)+" used of "+(cap>0?bytes(cap)+" ("+(used*100/cap).toFixed(1)+"%), "+bytes(s.space.available)+" free":"unlimited capacity"));
  const r=s.requests;set("rps",r.window_seconds?(r.count/r.window_seconds).toFixed(2):"0");
  set("lat_mean",r.count?ms(r.mean_latency_us):"-");set("lat_max",r.count?ms(r.max_latency_us):"-");
  const sc=s.scan;set("scan_started",sc.done?when(sc.started_unix):"no pass yet");
  set("scan_took",sc.done?dur(sc.duration_ms/1000):"-");set("scan_verified",sc.done?String(sc.verified):"-");
  set("scan_mismatches",sc.done?String(sc.mismatches):"-",sc.mismatches?"bad":"");set("scan_failures",sc.done?String(sc.failures):"-",sc.failures?"bad":"");
  set("damaged_count",String(s.damaged_count),s.damaged_count?"bad":"");
  const ul=$("damaged");ul.replaceChildren(...s.damaged.map(d=>{const li=document.createElement("li");li.textContent=d.chunk_id+" ("+d.reason.replace("_"," ")+")";return li;}));
  set("damaged_more",s.damaged_count>s.damaged.length?"… and "+(s.damaged_count-s.damaged.length)+" more":"");
  set("refreshed",new Date().toLocaleTimeString());set("err","");
}
async function refresh(){
  try{const resp=await fetch("status.json",{cache:"no-store"});if(!resp.ok)throw new Error("status "+resp.status);render(await resp.json());}
  catch(e){set("err","Cannot reach the node: "+e.message);}
}
refresh();setInterval(refresh,5000);
</script></body></html>
)HTML";

}  // namespace

// The view points at a string literal, which lives for the whole run, so a caller may keep it
// without copying.
std::string_view StatusPageHTML() {
  return kPage;
}

// Each handler sets its headers, then the status, then the body, the order in which HTTP sends
// them. The result of Write is dropped, because once the 200 has been given there is no other
// status left to report.
void RegisterMonitoringRoutes(api::Router& health, std::shared_ptr<const NodeMetrics> metrics) {
  // "/" is a subtree pattern: it would catch every path, so anything but
  // the root itself keeps the 404 it always had.
  health.Any("/", [](net::ResponseWriter& w, net::Request& r) {
    // A browser's own request for /favicon.ico, for example, matches no other route here, so it
    // lands on this line and gets the 404.
    if (r.Path != "/") return net::NotFound(w);
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    // Without this a browser could go on showing a stored page whose script expects the fields of
    // an older status document.
    w.Header().Set("Cache-Control", "no-store");
    w.WriteHeader(200);
    (void)w.Write(kPage);
  });
  // The lambda holds its own copy of the shared_ptr, so the metrics object lives at least as long
  // as this route's handler.
  health.Any("/status.json", [metrics](net::ResponseWriter& w, net::Request&) {
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.Header().Set("Cache-Control", "no-store");
    w.WriteHeader(200);
    (void)w.Write(json::Marshal(metrics->Status()));
  });
  health.Any("/metrics", [metrics](net::ResponseWriter& w, net::Request&) {
    // Version 0.0.4 is that of the Prometheus text format, by which a scraper picks its parser,
    // not that of the node.
    w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(metrics->Exposition());
  });
}

}  // namespace bx::node
