// The IPC bridge. JSON invokes go through the script message handler "wevi"
// and come back as its reply; bytes answers and bytes payloads go through
// POST ipc://localhost/<command>. Both carry the bridge's key, which only
// the top frame's bridge holds: a call without it did not come from there.
#include <fmt/format.h>

#include <cstring>

#include "app/shell/app_impl.hpp"
#include "proto/json/writer.hpp"
#include "proto/policy/app_scheme.hpp"

namespace wevi_zivara_app_lib::shell {
namespace {

namespace ctx = wevi_zivara_app_lib::context;

std::string json_string(std::string_view text) {
  std::string out;
  wevi_proto::json::Writer(out).string(text);
  return out;
}

// How an answer reaches the page: the script message's reply, or the
// response of the ipc:// request. The answer is handed over: a bytes answer
// (a 1080p still is 8 MB) goes on to the response without a copy.
using Deliver = std::function<void(ipc::Answer)>;

// Answers on the main thread, once, and only while the web view lives.
ipc::Reply reply_on_main(const Window& w, Deliver deliver) {
  // Both closures share one Deliver, so whatever it captured (the held reply or request) stays
  // alive until the last Reply copy and the posted task are gone.
  auto shared = std::make_shared<Deliver>(std::move(deliver));
  return ipc::Reply([alive = w.alive, shared](ipc::Answer a) {
    // Without mutable the captured answer would be const, and the move below would quietly become
    // a copy of the whole body.
    post_to_main([alive, shared, a = std::move(a)]() mutable {
      // The flag is read when the task runs, not when it is posted, because the window can close
      // in between. The answer is then dropped and the Deliver destroyed uncalled.
      if (*alive) (*shared)(std::move(a));
    });
  });
}

// The gate, then the shell's own command, the dispatcher, or the refusal.
void handle_invoke(App::Impl& impl, Window& w, std::string command, ipc::Payload payload, bool from_bridge,
                   Deliver deliver) {
  const gchar* uri = webkit_web_view_get_uri(w.view);
  // WebKit gives a null URI for a view that has loaded nothing. It becomes an empty string here,
  // since a string cannot be built from null.
  const ctx::CallSite site{w.label, w.label, uri ? uri : "", from_bridge};
  const auto decision = ctx::gate(ctx::resolved_access_list(), command, site, impl.options.build);
  switch (decision.verdict) {
    case ctx::GateVerdict::Refused:
      // Refusals and built-in commands call deliver directly: this still runs inside WebKit's
      // callback, so no hop to the main thread is needed.
      deliver(ipc::Answer::error(decision.refusal));
      return;
    case ctx::GateVerdict::BuiltIn: {
      // Built-in commands read JSON arguments only, so a bytes payload counts as an empty object,
      // and so does an empty JSON text.
      const std::string args = payload.is_bytes ? std::string("{}") : payload.json;
      // The command may close the calling window, so nothing after this call uses w.
      auto got = run_builtin(impl, w, command, args.empty() ? "{}" : args);
      deliver(got ? ipc::Answer::json(std::move(*got)) : ipc::Answer::error(std::move(got.error())));
      return;
    }
    case ctx::GateVerdict::Application:
      break;
  }
  ipc::Invoke invoke;
  invoke.command = std::move(command);
  invoke.payload = std::move(payload);
  invoke.app = impl.app;
  invoke.window = ipc::CallingWindow{w.label};
  // The command may answer later or from another thread, so its reply goes through the main loop
  // and no longer depends on w itself.
  invoke.reply = reply_on_main(w, std::move(deliver));
  // A false result is taken as an unknown command. The refusal uses the same reply, so it is
  // posted like other answers. It reads the name from invoke, because command has been moved from.
  if (!impl.dispatcher->dispatch(invoke))
    invoke.reply.answer(ipc::Answer::error(fmt::format("Command {} not found", invoke.command)));
}

// Wraps an answer in the JSON text that the page's invoke parses and unpacks. A Json answer's text
// is inserted as it stands, so it must already be one complete JSON value.
std::string envelope(const ipc::Answer& a) {
  switch (a.kind) {
    case ipc::Answer::Kind::Json:
      return R"({"ok":true,"value":)" + a.text + "}";
    case ipc::Answer::Kind::Bytes: {
      std::string out = R"({"ok":true,"value":[)";
      // The inner += appends the separator and yields out again for the number: bytes 7, 0, 255
      // become "7,0,255", and no bytes leave an empty array.
      for (std::size_t i = 0; i < a.bytes.size(); ++i) (out += i ? "," : "") += std::to_string(a.bytes[i]);
      return out + "]}";
    }
    case ipc::Answer::Kind::Error:
      break;
  }
  return R"({"ok":false,"error":)" + json_string(a.text) + "}";
}

// A missing property, or one that is not a string, reads as an empty string. The text is copied
// before GLib's buffer is freed.
std::string string_property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  if (v && jsc_value_is_string(v)) {
    gchar* s = jsc_value_to_string(v);
    out = s;
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto& impl = *static_cast<App::Impl*>(data);
  // The signal passes the content manager, not the view, so the view is looked up under the
  // "wevi-view" key. If none was stored there, the call is answered with an error.
  auto* view = static_cast<WebKitWebView*>(g_object_get_data(G_OBJECT(manager), "wevi-view"));
  Window* w = view ? impl.find(view) : nullptr;
  if (!w || !jsc_value_is_object(message)) {
    webkit_script_message_reply_return_error_message(reply, "no window for this call");
    return TRUE;
  }
  // The comparison only records whether the key matched. What a call without it may do is left to
  // the gate in handle_invoke.
  const bool from_bridge = string_property(message, "key") == impl.key;
  std::string command = string_property(message, "cmd");
  // The bridge sends args already stringified, so this is JSON text and is passed on unparsed.
  std::string args = string_property(message, "args");
  // The command may answer after this handler has returned, so the reply needs a reference of its
  // own.
  webkit_script_message_reply_ref(reply);
  JSCContext* js = jsc_value_get_context(message);
  // The context is borrowed from the message and is needed later to build the reply string. Held
  // takes over this reference and the reply's.
  g_object_ref(js);
  // The reply and its context are held until the answer, or let go unanswered
  // when the web view is gone (the page's promise then fails on its own).
  struct Held {
    Held(WebKitScriptMessageReply* r, JSCContext* c) : reply(r), js(c) {}
    // A copy would release both references a second time.
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    ~Held() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    }
  };
  // std::function needs a copyable callable, and Held cannot be copied, so the lambda shares one
  // through a pointer.
  auto held = std::make_shared<Held>(reply, js);
  handle_invoke(impl, *w, std::move(command), ipc::Payload::from_json(std::move(args)), from_bridge,
                [held](ipc::Answer a) {
                  const std::string text = envelope(a);
                  // The page gets a JavaScript string and parses it. A failed command also comes
                  // back as a normal value with ok false, and the bridge turns that into a throw.
                  JSCValue* v = jsc_value_new_string(held->js, text.c_str());
                  webkit_script_message_reply_return_value(held->reply, v);
                  g_object_unref(v);
                });
  // TRUE tells WebKit that the message is handled here, even when the reply comes later.
  return TRUE;
}

// The query value of `name` in "a=1&b=2" (no decoding: the bridge sends plain tokens).
std::string query_value(std::string_view query, std::string_view name) {
  // For "kind" in "key=abc&kind=bytes", the first part fails the test, the query shrinks to
  // "kind=bytes", and "bytes" is returned. With a repeated name the first one wins.
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    // The size test keeps the index inside part, and the '=' test stops "keys=1" from matching
    // "key".
    if (part.size() > name.size() && part.starts_with(name) && part[name.size()] == '=')
      return std::string(part.substr(name.size() + 1));
    // The last part is handled apart because npos + 1 wraps to 0, which would keep the same query
    // and loop forever.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  return {};
}

std::string percent_decoded(std::string_view text) {
  // GLib returns null for a malformed escape, which becomes an empty string. The temporary string
  // supplies the terminating zero that a view may lack.
  gchar* s = g_uri_unescape_string(std::string(text).c_str(), nullptr);
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// An extra header for respond, which copies the name before it returns.
struct Header {
  const char* name;
  std::string value;  // not sent when empty
};

// Finishes a scheme request with `body`, typed `type`, and the headers given.
// Answers with the headers in the order given (those with an empty value
// left out); a "Content-Type" among them is also the response's type.
void respond_with(WebKitURISchemeRequest* request, int status, std::vector<std::uint8_t> body,
                  const std::vector<std::pair<std::string, std::string>>& headers) {
  // The stream reads this memory without copying it, so the vector moves to the heap and is tied
  // to the stream's lifetime. WebKit may still be reading after this function returns.
  auto* bytes = new std::vector<std::uint8_t>(std::move(body));
  GInputStream* stream =
      g_memory_input_stream_new_from_data(bytes->data(), static_cast<gssize>(bytes->size()), nullptr);
  g_object_set_data_full(G_OBJECT(stream), "wevi-body", bytes,
                         [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); });
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  SoupMessageHeaders* http = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    if (value.empty()) continue;
    // The name is matched in exactly this spelling.
    if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
    soup_message_headers_append(http, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, http);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // WebKit keeps what it needs of the response and its stream, so only this function's own
  // references are dropped.
  g_object_unref(response);
  g_object_unref(stream);
}

void respond(WebKitURISchemeRequest* request, int status, const std::string& type, std::vector<std::uint8_t> body,
             std::initializer_list<Header> headers) {
  std::vector<std::pair<std::string, std::string>> all{{"Content-Type", type}};
  for (const Header& h : headers) all.emplace_back(h.name, h.value);
  respond_with(request, status, std::move(body), all);
}

// An answer of the ipc:// scheme, readable by the calling page and never cached.
void finish(WebKitURISchemeRequest* request, int status, const char* type, std::string origin,
            std::vector<std::uint8_t> body) {
  respond(request, status, type, std::move(body),
          {{"Access-Control-Allow-Origin", std::move(origin)}, {"Cache-Control", "no-store"}});
}

std::vector<std::uint8_t> text_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Reads the request body, at most one byte past the payload bound.
std::optional<std::vector<std::uint8_t>> read_body(WebKitURISchemeRequest* request) {
  std::vector<std::uint8_t> out;
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  // A request without a body gives an empty vector. Only a failed read gives nullopt, which the
  // caller answers with status 400.
  if (!in) return out;
  std::uint8_t buf[65536];
  for (;;) {
    const gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    if (n < 0) {
      g_object_unref(in);
      return std::nullopt;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
    // The test follows the append, so the result can pass the bound by up to one buffer. It is
    // returned as it is, and the rest of the stream stays unread.
    if (out.size() > ipc::kMaxPayloadBytes) break;
  }
  g_object_unref(in);
  return out;
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& impl = *static_cast<App::Impl*>(data);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  Window* w = view ? impl.find(view) : nullptr;
  const gchar* page = view ? webkit_web_view_get_uri(view) : nullptr;
  // The origin is worked out before any check, so that the error answers below are readable by the
  // page too.
  std::string origin = page ? ctx::origin_of(page) : std::string();
  if (!w || std::strcmp(webkit_uri_scheme_request_get_http_method(request), "POST") != 0) {
    finish(request, 405, "application/json", origin, text_bytes(json_string("ipc calls are POST requests")));
    return;
  }
  const gchar* raw = webkit_uri_scheme_request_get_uri(request);
  // The ENCODED flag keeps the escapes in place, so the command is decoded just once, after the
  // URI has been split.
  GUri* uri = g_uri_parse(raw, G_URI_FLAGS_ENCODED, nullptr);
  std::string path = uri && g_uri_get_path(uri) ? g_uri_get_path(uri) : "";
  std::string query = uri && g_uri_get_query(uri) ? g_uri_get_query(uri) : "";
  if (uri) g_uri_unref(uri);
  // The bridge encodes the name with encodeURIComponent: "/plugin%3Awindow%7Ctitle" becomes
  // "plugin:window|title".
  const std::string command = percent_decoded(path.starts_with('/') ? path.substr(1) : path);
  const bool from_bridge = query_value(query, "key") == impl.key;
  auto body = read_body(request);
  if (!body) {
    finish(request, 400, "application/json", origin, text_bytes(json_string("the request body could not be read")));
    return;
  }
  // Any kind other than "bytes", or none at all, means the body is JSON text.
  ipc::Payload payload = query_value(query, "kind") == "bytes"
                             ? ipc::Payload::from_bytes(std::move(*body))
                             : ipc::Payload::from_json(std::string(body->begin(), body->end()));
  // WebKit's handler returns before a dispatched command answers. This reference keeps the request
  // alive, and the shared pointer's deleter gives it back.
  g_object_ref(request);
  auto held = std::shared_ptr<WebKitURISchemeRequest>(request, [](WebKitURISchemeRequest* r) { g_object_unref(r); });
  // The HTTP status plays the part of envelope's ok flag, so bytes travel raw. The origin is
  // captured by value because the view may have moved to another page by then.
  handle_invoke(impl, *w, command, std::move(payload), from_bridge, [held, origin](ipc::Answer a) {
    switch (a.kind) {
      case ipc::Answer::Kind::Bytes:
        finish(held.get(), 200, "application/octet-stream", origin, std::move(a.bytes));
        return;
      case ipc::Answer::Kind::Json:
        finish(held.get(), 200, "application/json", origin, text_bytes(a.text));
        return;
      case ipc::Answer::Kind::Error:
        finish(held.get(), 400, "application/json", origin, text_bytes(json_string(a.text)));
        return;
    }
  });
}

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& impl = *static_cast<App::Impl*>(data);
  const gchar* raw = webkit_uri_scheme_request_get_uri(request);
  GUri* uri = g_uri_parse(raw, G_URI_FLAGS_ENCODED, nullptr);
  const std::string host = uri && g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  const std::string path = uri && g_uri_get_path(uri) ? g_uri_get_path(uri) : "";
  if (uri) g_uri_unref(uri);
  std::optional<ctx::ServedAsset> asset;
  // Only the host "localhost" is served, and only when the shell was given assets. Everything else
  // fails the load with a not-found error.
  if (host == "localhost" && impl.options.assets) asset = ctx::serve_asset(*impl.options.assets, path);
  if (!asset) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such page");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  // An asset without a policy passes an empty value, and respond_with then leaves the header out.
  respond(request, 200, asset->content_type, std::move(asset->body),
          {{"Content-Security-Policy", asset->policy.value_or(std::string())}});
}

// The hot UI bundle's files, answered by the handler the shell was given.
void on_hot_ui_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& impl = *static_cast<App::Impl*>(data);
  const gchar* method = webkit_uri_scheme_request_get_http_method(request);
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  // Calling the handler unchecked relies on register_schemes, which registers this scheme only
  // when a handler is set.
  SchemeAnswer answer = impl.options.hot_ui_scheme(method ? method : "GET", uri ? uri : "");
  respond_with(request, answer.status, std::move(answer.body), answer.headers);
}

}  // namespace

// Doubled braces are fmt's escape for single ones; only {0} is replaced. The key lands unescaped
// in a string literal and in a query, so it must be a plain token without quotes, backslashes or
// '&'. emitted walks a copy of the listener set, so a callback may add or remove listeners while
// it runs, and one that throws does not stop the rest. Listeners live in the page and are lost
// when it reloads.
std::string bridge_script(std::string_view key) {
  // Top frames only, at document start, before any page script.
  return fmt::format(R"JS((() => {{
  const key = "{0}";
  const handler = window.webkit.messageHandlers.wevi;
  const listeners = new Map();
  const invoke = async (cmd, args) => {{
    const r = JSON.parse(await handler.postMessage({{ key, cmd, args: JSON.stringify(args ?? {{}}) }}));
    if (!r.ok) throw r.error;
    return r.value;
  }};
  const invokeBytes = async (cmd, body) => {{
    const bytes = body instanceof Uint8Array || body instanceof ArrayBuffer;
    const res = await fetch(`ipc://localhost/${{encodeURIComponent(cmd)}}?key=${{key}}&kind=${{bytes ? "bytes" : "json"}}`,
                            {{ method: "POST", body: bytes ? body : JSON.stringify(body ?? {{}}) }});
    if (!res.ok) throw JSON.parse(await res.text());
    if ((res.headers.get("content-type") || "").startsWith("application/octet-stream"))
      return new Uint8Array(await res.arrayBuffer());
    return JSON.parse(await res.text());
  }};
  const listen = (event, cb) => {{
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event).add(cb);
    return () => listeners.get(event)?.delete(cb);
  }};
  const emitted = (event, payload) => {{
    for (const cb of [...(listeners.get(event) ?? [])]) {{
      try {{ cb({{ event, payload }}); }} catch (e) {{ console.error(e); }}
    }}
  }};
  Object.defineProperty(window, "__WEVI__", {{
    value: Object.freeze({{ invoke, invokeBytes, listen, emitted }}),
    writable: false, configurable: false, enumerable: false,
  }});
}})();)JS",
                     key);
}

void install_bridge(App::Impl& impl, WebKitUserContentManager* manager) {
  // Connected before the handler is registered, so no message can arrive without a receiver. The
  // signal keeps a bare pointer, so impl must outlive the manager.
  g_signal_connect(manager, "script-message-with-reply-received::wevi", G_CALLBACK(on_script_message), &impl);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "wevi", nullptr);
  const std::string source = bridge_script(impl.key);
  // The two null lists put no limit on page addresses: the script runs in the top frame of
  // whatever the view loads.
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

void register_schemes(App::Impl& impl, WebKitWebContext* context) {
  const std::string app_scheme(wevi_proto::policy::kAppScheme);
  webkit_web_context_register_uri_scheme(context, app_scheme.c_str(), on_app_request, &impl, nullptr);
  webkit_web_context_register_uri_scheme(context, "ipc", on_ipc_request, &impl, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context);
  for (const char* s : {app_scheme.c_str(), "ipc"}) {
    webkit_security_manager_register_uri_scheme_as_secure(sm, s);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, s);
  }
  if (impl.options.hot_ui_scheme) {
    const std::string hot_ui(ctx::kHotUiScheme);
    webkit_web_context_register_uri_scheme(context, hot_ui.c_str(), on_hot_ui_request, &impl, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(sm, hot_ui.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, hot_ui.c_str());
  }
}

// Starts the script and returns without waiting. With no callback, its result and any exception
// are dropped. The -1 means the text ends at its first zero byte.
void evaluate(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace wevi_zivara_app_lib::shell
