#include "platform/page/page_bridge.h"

#include <cctype>

#include <fmt/format.h>

namespace vesk::platform::page_bridge {

namespace {

// Runs first in the page. Messages go out one at a time, so they reach the program in the order posted;
// the scripts of the stream run only once the page's own scripts have (as a web view runs them after the
// load), each as a script element with the page's nonce, the only way the policy lets them run.
constexpr std::string_view kBridge = R"JS((function () {
  "use strict";
  var secret = "@SECRET@";
  var me = document.currentScript;
  var nonce = me ? me.nonce : "";
  // The one-time address is spent: a reload of it could only be refused.
  try { history.replaceState(null, "", "/"); } catch (e) {}
  var stopped = false;
  var outbox = [];
  var sending = false;
  var last = 0;
  var failures = 0;

  function headers(extra) {
    var h = extra || {};
    h["@SECRET_HEADER@"] = secret;
    return h;
  }

  function send() {
    if (sending || outbox.length === 0) return;
    sending = true;
    var text = outbox.shift();
    var done = function () { sending = false; send(); };
    fetch("@MESSAGE_PATH@", { method: "POST", body: text, cache: "no-store", credentials: "omit",
                              headers: headers({ "Content-Type": "text/plain;charset=UTF-8" }) })
      .then(function (r) { return r.arrayBuffer(); })
      .then(done, done);
  }

  window.ipc = Object.freeze({ postMessage: function (message) {
    if (stopped) return;
    outbox.push(String(message));
    send();
  } });

  function run(text) {
    var s = document.createElement("script");
    s.nonce = nonce;
    s.textContent = text;
    (document.head || document.documentElement).appendChild(s);
    s.remove();
  }

  function notice(text) {
    stopped = true;
    var d = document.createElement("div");
    d.setAttribute("role", "alert");
    d.id = "falandro-bridge-notice";
    d.textContent = text;
    var st = d.style;
    st.position = "fixed"; st.left = "0"; st.top = "0"; st.right = "0"; st.bottom = "0";
    st.zIndex = "2147483647"; st.display = "flex"; st.alignItems = "center"; st.justifyContent = "center";
    st.padding = "2em"; st.textAlign = "center"; st.font = "18px system-ui, sans-serif";
    st.background = "Canvas"; st.color = "CanvasText";
    (document.body || document.documentElement).appendChild(d);
  }

  function handle(name, id, data) {
    if (name === "script") {
      if (id <= last) return;
      last = id;
      var text;
      try { text = JSON.parse(data); } catch (e) { return; }
      try { run(text); } catch (e) { /* as in a web view: a failing script is the page's business */ }
    } else if (name === "replaced") {
      notice("Esta configuração foi aberta de novo em outra aba. Pode fechar esta.");
    } else if (name === "end") {
      notice("A configuração foi fechada. Pode fechar esta aba.");
      try { window.close(); } catch (e) { /* only the notice then */ }
    }
  }

  function again() {
    if (stopped) return;
    failures += 1;
    if (failures > 5) {
      notice("O Falandro não responde mais a esta página. Pode fechar esta aba.");
      return;
    }
    setTimeout(listen, 1000);
  }

  function listen() {
    if (stopped) return;
    fetch("@EVENTS_PATH@", { cache: "no-store", credentials: "omit",
                             headers: headers({ "@LAST_HEADER@": String(last) }) })
      .then(function (r) {
        if (!r.ok || !r.body) throw new Error("stream refused");
        failures = 0;
        var reader = r.body.getReader();
        var decoder = new TextDecoder();
        var pending = "";
        function pump() {
          return reader.read().then(function (chunk) {
            if (chunk.done) return;
            pending += decoder.decode(chunk.value, { stream: true });
            var cut;
            while ((cut = pending.indexOf("\n\n")) >= 0) {
              var block = pending.slice(0, cut);
              pending = pending.slice(cut + 2);
              var name = "message", id = 0, data = "";
              block.split("\n").forEach(function (line) {
                var colon = line.indexOf(":");
                if (colon <= 0) return;
                var field = line.slice(0, colon);
                var value = line.slice(colon + 1).replace(/^ /, "");
                if (field === "event") name = value;
                else if (field === "id") id = Number(value) || 0;
                else if (field === "data") data = value;
              });
              handle(name, id, data);
              if (stopped) { reader.cancel().catch(function () {}); return; }
            }
            return pump();
          });
        }
        return pump();
      })
      .then(again, again);
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", listen);
  else listen();
})();
)JS";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Where `tag` ("<head", "<script") opens an element at or after `from`, in any case.
std::size_t find_tag(std::string_view html, std::string_view tag, std::size_t from) {
    for (std::size_t at = from; at + tag.size() <= html.size(); ++at) {
        bool same = true;
        for (std::size_t i = 0; i < tag.size() && same; ++i) {
            same = lower(html[at + i]) == tag[i];
        }
        if (!same) {
            continue;
        }
        const std::size_t after = at + tag.size();
        if (after == html.size() || html[after] == '>' || std::isspace(static_cast<unsigned char>(html[after]))) {
            return at;
        }
    }
    return std::string_view::npos;
}

// A script's text inside a script element: "</script" would end the element early, "<!--" changes how
// the rest is read. Both only occur inside string literals of the scripts the program writes, where the
// escaped forms mean the same.
std::string inline_safe(std::string_view script) {
    std::string text;
    text.reserve(script.size());
    for (std::size_t i = 0; i < script.size(); ++i) {
        const char c = script[i];
        text.push_back(c);
        if (c == '<' && i + 1 < script.size() && (script[i + 1] == '/' || script[i + 1] == '!')) {
            text.push_back('\\');
        }
    }
    return text;
}

}  // namespace

std::string compose(std::string_view html, std::string_view init_script, std::string_view secret,
                    std::string_view nonce) {
    std::string bridge(kBridge);
    replace_all(bridge, "@SECRET@", secret);
    replace_all(bridge, "@SECRET_HEADER@", kSecretHeader);
    replace_all(bridge, "@LAST_HEADER@", kLastHeader);
    replace_all(bridge, "@MESSAGE_PATH@", kMessagePath);
    replace_all(bridge, "@EVENTS_PATH@", kEventsPath);
    std::string head = fmt::format("<script nonce=\"{}\">{}</script>", nonce, bridge);
    if (!init_script.empty()) {
        head += fmt::format("<script nonce=\"{}\">{}</script>", nonce, inline_safe(init_script));
    }

    // The page's own scripts get the nonce.
    std::string page;
    page.reserve(html.size() + 64);
    std::size_t copied = 0;
    for (std::size_t at = find_tag(html, "<script", 0); at != std::string_view::npos;
         at = find_tag(html, "<script", at + 1)) {
        page.append(html.substr(copied, at + 7 - copied));
        page += fmt::format(" nonce=\"{}\"", nonce);
        copied = at + 7;
    }
    page.append(html.substr(copied));

    // Before everything else the page holds: right after <head>, else after <html>, else first.
    std::size_t insert_at = 0;
    for (std::string_view tag : {std::string_view("<head"), std::string_view("<html")}) {
        const std::size_t at = find_tag(page, tag, 0);
        if (at == std::string::npos) {
            continue;
        }
        const std::size_t end = page.find('>', at);
        if (end != std::string::npos) {
            insert_at = end + 1;
            break;
        }
    }
    page.insert(insert_at, head);
    return page;
}

std::string content_security_policy(std::string_view nonce) {
    // The page's styles are inline and its images data: addresses; it fetches only from the program.
    return fmt::format(
        "default-src 'none'; script-src 'nonce-{}'; style-src 'unsafe-inline'; img-src data:; "
        "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
        nonce);
}

std::string event(std::string_view name, std::uint64_t id, std::string_view data) {
    // `data` is one line (a JSON text), so every event is three lines and a blank one.
    return fmt::format("event: {}\nid: {}\ndata: {}\n\n", name, id, data);
}

}  // namespace vesk::platform::page_bridge
