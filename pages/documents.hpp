#pragma once

#include <cstddef>
#include <string_view>

#include "http/response_writer.hpp"

namespace linkgauge::pages {

// Each document fits the writer's buffer, so it goes out as one reply with a Content-Length, never chunked.
inline constexpr std::size_t maxDocumentBytes = http::bufferBeforeChunking;

// The sign-in page: one form posting username and password to /api/login, urlencoded.
// A fixed text with static storage; the same bytes for every request, no external reference.
inline constexpr std::string_view loginDocument = R"html(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1"><title>linkgauge login</title><style>
body{margin:0;font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;background:#111827;color:#e5e7eb}
.box{max-width:360px;margin:12vh auto;padding:24px;border:1px solid #374151}
input,button{display:block;box-sizing:border-box;width:100%;margin-top:12px;padding:10px;border:1px solid #4b5563;color:#e5e7eb;background:#030712}
button{background:#0f766e;border-color:#14b8a6;cursor:pointer}
</style></head><body><form class="box" method="POST" action="/api/login"><h1>linkgauge</h1><input type="text" name="username" placeholder="username" autocomplete="username"><input type="password" name="password" placeholder="password" autocomplete="current-password"><button type="submit">Login</button></form></body></html>
)html";

// The signed-in page: buttons that call the API by relative path and put the reply body into #out as text.
// A fixed text with static storage; the same bytes for every request, no external reference.
// Neighbouring buttons have no whitespace between them so their borders touch. A request that fails in the
// network leaves the output as it was, and a failed logout leaves the window where it is.
inline constexpr std::string_view dashboardDocument = R"html(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1"><title>linkgauge</title><style>
body{margin:0;font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;background:#0b1020;color:#d1d5db}
.wrap{max-width:960px;margin:0 auto;padding:24px}
.bar{display:flex;justify-content:space-between;align-items:center;padding-bottom:12px;border-bottom:1px solid #374151}
.grid{margin-top:20px;display:grid;grid-template-columns:repeat(auto-fit,minmax(260px,1fr));gap:16px}
.panel{border:1px solid #374151;padding:16px;background:#111827}
button{margin:0;padding:9px 12px;border:1px solid #14b8a6;background:#0f766e;color:#fff;cursor:pointer}
pre{white-space:pre-wrap;overflow-wrap:anywhere;padding:12px;border:1px solid #374151;background:#030712;min-height:120px}
</style></head><body><div class="wrap"><div class="bar"><b>linkgauge</b><button onclick="logout()">Logout</button></div><div class="grid"><div class="panel"><h2>WAN</h2><button onclick="post('/api/wan/start')">Start WAN Test</button><button onclick="get('/api/wan/result')">Result</button></div><div class="panel"><h2>LAN</h2><button onclick="post('/api/lan/server/start')">Start LAN Server</button><button onclick="post('/api/lan/client/start')">Start LAN Client</button><button onclick="get('/api/lan/result')">Result</button></div><div class="panel"><h2>Status</h2><button onclick="get('/api/config')">Config</button><button onclick="get('/api/status')">Status</button></div></div><pre id="out"></pre></div><script>
async function post(u){try{await show(await fetch(u,{method:'POST'}))}catch(e){}}
async function get(u){try{await show(await fetch(u))}catch(e){}}
async function logout(){try{await fetch('/api/logout',{method:'POST'});location='/login'}catch(e){}}
async function show(r){document.getElementById('out').textContent=await r.text()}
</script></body></html>
)html";

static_assert(loginDocument.size() <= maxDocumentBytes);
static_assert(dashboardDocument.size() <= maxDocumentBytes);

}  // namespace linkgauge::pages
